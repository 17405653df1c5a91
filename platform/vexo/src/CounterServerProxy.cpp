/*
 * Turns a local GetCount into one blocking exchange and reads the signed 64-bit count from the
 * reply. Failures leave as exceptions, so no number ever stands in for a missing count.
 */
#include "CounterServerProxy.h"

#include <stdexcept>
#include <utility>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/ConnectionLostError.h"
#include "brix/corekit/wirex/DeadlineExceededError.h"
#include "brix/corekit/wirex/LittleEndian.h"

namespace brix::iface::vexo {

namespace {
// Must equal the number paired with GetCount in CounterServerStub's method table.
constexpr std::int32_t kGetCount = 2;
}  // namespace

CounterServerProxy::CounterServerProxy(int objectId, std::shared_ptr<corekit::wirex::ConnectionHandler> connection)
    : ProxyBase(objectId, std::move(connection), "vexo") {}

CounterServerProxy::~CounterServerProxy() = default;

std::int64_t CounterServerProxy::GetCount() {
  std::shared_ptr<corekit::wirex::ByteStream> reply;
  try {
    reply = Call(NewRequest(kGetCount));
  } catch (const corekit::wirex::DeadlineExceededError& e) {
    // The runtime names the call by its numbers; this side knows its name.
    throw corekit::wirex::DeadlineExceededError("CounterServer.GetCount", e.Deadline(), e.ConnectionClosed());
  }
  // An empty reply means the connection is gone; a recorded deadline tells this call's own timeout
  // from a loss caused elsewhere.
  if (!reply) {
    if (const auto deadline = LastCallDeadline()) {
      throw corekit::wirex::DeadlineExceededError("CounterServer.GetCount", *deadline);
    }
    throw corekit::wirex::ConnectionLostError(
        "The connection was lost unexpectedly during 'CounterServer.GetCount'; no count was received");
  }
  std::int64_t value = 0;
  try {
    // Read throws when fewer than 8 bytes remain, and the stream must go back to the connection
    // then too.
    value = corekit::wirex::ReadLittleEndianInt64(reply->Read(8));
  } catch (...) {
    Connection()->Free(std::move(reply));
    throw;
  }
  Connection()->Free(std::move(reply));
  return value;
}

}  // namespace brix::iface::vexo
