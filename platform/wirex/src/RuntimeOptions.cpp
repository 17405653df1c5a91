/*
 * Supplies the runtime options in effect: the override if one is set, otherwise new options filled
 * from the current settings. A mutex guards the override, which is copied in and out, so callers
 * never hold a reference to it.
 */
#include "RuntimeOptions.h"

#include <memory>
#include <mutex>

namespace brix::corekit::wirex {
namespace {

std::mutex& OverrideMutex() {
  static std::mutex mutex;
  return mutex;
}

std::unique_ptr<RuntimeOptions>& Override() {
  static std::unique_ptr<RuntimeOptions> options;
  return options;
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
  // Null clears the override, and later reads use Settings again.
  Override() = options ? std::make_unique<RuntimeOptions>(*options) : nullptr;
}

}  // namespace brix::corekit::wirex
