#include "brix/corekit/wirex/ConnectorOperations.h"

#include <mutex>
#include <utility>

namespace brix::corekit::wirex {

namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<ConnectorOperations> operations;
};

// Never destroyed: connectors live in static storage and may reach the slot
// from their destructors at exit, after a static slot would be gone.
Installed& Slot() {
  static Installed* const installed = new Installed;
  return *installed;
}

}  // namespace

ConnectorOperations::~ConnectorOperations() = default;

std::shared_ptr<ConnectorOperations> SetConnectorOperations(std::shared_ptr<ConnectorOperations> operations) {
  std::lock_guard<std::mutex> lock(Slot().mutex);
  Slot().operations.swap(operations);
  // The replaced one is released by the caller, outside the lock.
  return operations;
}

std::shared_ptr<ConnectorOperations> InstalledConnectorOperations() {
  std::lock_guard<std::mutex> lock(Slot().mutex);
  return Slot().operations;
}

}  // namespace brix::corekit::wirex
