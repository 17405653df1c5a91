#include "core/RuntimeOptions.h"

#include <memory>
#include <mutex>

namespace brix::corekit::wirex {
namespace {

// Never destroyed, so that a registration or connection made during static
// destruction still finds them.
std::mutex& OverrideMutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}

std::unique_ptr<RuntimeOptions>& Override() {
  static auto* const options = new std::unique_ptr<RuntimeOptions>;
  return *options;
}

}  // namespace

RuntimeOptions CurrentRuntimeOptions() {
  {
    std::lock_guard<std::mutex> lock(OverrideMutex());
    if (Override()) return *Override();
  }
  RuntimeOptions options;
  options.settings = Settings::Get();
  return options;
}

void OverrideRuntimeOptions(const RuntimeOptions* options) {
  std::lock_guard<std::mutex> lock(OverrideMutex());
  Override() = options ? std::make_unique<RuntimeOptions>(*options) : nullptr;
}

}  // namespace brix::corekit::wirex
