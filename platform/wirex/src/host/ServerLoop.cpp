/*
 * Gives loops that leave accepting to the listener their defaults, and logs what RunGuarded
 * catches.
 */
#include "host/ServerLoop.h"

#include <exception>
#include <stdexcept>
#include <string>

namespace brix::corekit::wirex {

ServerLoop::~ServerLoop() = default;

void ServerLoop::WatchListener(int, AcceptStep) {
  throw std::runtime_error("this platform's event loop does not take new connections itself");
}

// Nothing to undo, as the WatchListener above throws without registering anything.
void ServerLoop::UnwatchListener(int) {}

void ServerLoop::LogGuarded(const char* function, const char* what) {
  // Null is replaced first: appending a null pointer to a std::string is undefined.
  internal::LogError(__FILE__, __LINE__, function, internal::kLogThread,
                     std::string("serving a connection failed: ") + (what != nullptr ? what : "unknown exception"));
}

}  // namespace brix::corekit::wirex
