#pragma once
// errno texts for the POSIX transport's messages.

#include <cstring>
#include <string>

namespace brix::corekit::wirex {

namespace posix_error_detail {
// strerror_r comes in two forms (GNU returns the text, XSI fills the buffer);
// overloads pick whichever the C library declares.
inline std::string FromResult(int, const char* buffer) { return buffer; }
inline std::string FromResult(const char* text, const char*) { return text; }
}  // namespace posix_error_detail

// The C library's text for an errno value; safe on any thread (strerror is not).
inline std::string ErrnoText(int error) {
  char buffer[256];
  buffer[0] = '\0';
  std::string text = posix_error_detail::FromResult(strerror_r(error, buffer, sizeof buffer), buffer);
  if (text.empty()) text = "error " + std::to_string(error);
  return text;
}

}  // namespace brix::corekit::wirex
