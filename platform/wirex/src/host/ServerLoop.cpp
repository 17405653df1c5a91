#include "host/ServerLoop.h"

#include <exception>
#include <string>

namespace brix::corekit::wirex {

ServerLoop::~ServerLoop() = default;

void ServerLoop::LogGuarded(const char* function, const char* what) {
  internal::LogError(__FILE__, __LINE__, function, internal::kLogThread,
                     std::string("serving a connection failed: ") + (what != nullptr ? what : "unknown exception"));
}

}  // namespace brix::corekit::wirex
