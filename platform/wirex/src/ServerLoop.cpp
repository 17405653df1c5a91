/*
 * Runs a task and turns whatever it throws into a log entry under the given function name, so a
 * failed connection does not unwind into the caller. An exception leaving a thread's top function
 * would end the process.
 */
#include "ServerLoop.h"

#include <exception>
#include <string>

namespace brix::corekit::wirex {

ServerLoop::~ServerLoop() = default;

void ServerLoop::RunGuarded(const std::function<void()>& task, const char* function) {
  try {
    task();
  } catch (const std::exception& e) {
    internal::LogError(__FILE__, __LINE__, function, internal::kLogThread,
                       std::string("serving a connection failed: ") + e.what());
  } catch (...) {
    internal::LogError(__FILE__, __LINE__, function, internal::kLogThread,
                       "serving a connection failed: unknown exception");
  }
}

}  // namespace brix::corekit::wirex
