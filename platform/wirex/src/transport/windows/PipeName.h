#pragma once
// How a service is found on Windows: the pipe name of a service in a location.

#include <cstddef>
#include <string>

#include "core/Internal.h"

namespace brix::corekit::wirex {

// A location is a folder-like absolute path (C:\Users\x\Temp\vpbc-1, or
// \\server\share\x); nothing is created there: it only scopes pipe names, so
// that services of different locations never meet. Locations that name the
// same folder on Windows (differing in letter case of ASCII letters, '/'
// against '\', repeated or trailing separators) give the same names.
class WIREX_INTERNAL_API PipeName {
 public:
  // Longest pipe name the system accepts, in UTF-16 units, "\\.\pipe\" included.
  static constexpr std::size_t kMaxLength = 256;

  // \\.\wirex\<SID of the user running the process>: private to the user
  // however the environment is set, as a pipe's name and the user's SID
  // never change within a logon.
  static std::string DefaultLocation();
  // "X:\..." or "X:/..." (a drive letter), or "\\..." / "//..." (UNC or
  // device path). "C:foo" and "\foo" depend on the current drive of each
  // process, so they are not absolute.
  static bool IsAbsolute(const std::string& location);
  // `location` without trailing separators ("C:\" keeps its separator).
  static std::string Normalize(const std::string& location);

  // \\.\pipe\wirex-<location>/<service> with the location in its canonical
  // form (ASCII lowercase, '/' separators), or \\.\pipe\wirex#<digest>/<service>
  // when that is too long or not plain ASCII. The two forms never coincide.
  // `location` empty means Settings runtimeDir. Throws std::invalid_argument
  // for a service name that is empty, "." or "..", holds '/', '\' or a NUL
  // byte, for a location with a NUL byte, or when even the digest form does
  // not fit kMaxLength.
  static std::string Endpoint(const std::string& service, const std::string& location);

  // The name of the kernel object by which a server claims `endpoint` on
  // this machine, in every session ("Global\wirex-claim-<digest>").
  static std::string ClaimName(const std::string& endpoint);

  // The SHA-256 of `text` as 64 lowercase hexadecimal digits.
  static std::string Digest(const std::string& text);
};

}  // namespace brix::corekit::wirex
