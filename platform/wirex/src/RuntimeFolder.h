#pragma once
// Where service sockets live, and the checks that keep that folder private to
// the user who runs the server.

#include <cstddef>
#include <string>

#include "Internal.h"

namespace brix::corekit::wirex {

class WIREX_INTERNAL_API RuntimeFolder {
 public:
  // Makes sure `folder` (Settings runtimeDir when empty) exists, is a
  // directory, belongs to this user and is usable for sockets; returns it
  // without trailing separators. A missing folder is created with mode 0700;
  // for the default folder missing parents are created too (mode 0700).
  // The default folder lives in a shared place, so it must not be a symbolic
  // link, and a wider mode is tightened to 0700. A folder given by the user
  // (WIREX_RUNTIME_DIR, or a location) keeps its mode: its owner chose it.
  // Throws std::runtime_error naming the folder when it is not a directory,
  // belongs to another user or cannot be created or opened.
  static std::string Ensure(const std::string& folder = std::string());

  // The socket path of `service` in `location` (Settings runtimeDir when
  // empty). Throws std::invalid_argument for a service name that is empty,
  // "." or "..", holds '/' or a NUL byte, or for a path that does not fit a
  // Unix socket address.
  static std::string SocketPath(const std::string& service, const std::string& location);

  // $XDG_RUNTIME_DIR/wirex when XDG_RUNTIME_DIR is an absolute path, else
  // /tmp/wirex-<effective uid>; read from the environment on every call.
  static std::string DefaultFolder();
  static bool IsAbsolute(const std::string& path);
  // `folder` without trailing separators ("/" stays "/").
  static std::string Normalize(const std::string& folder);
  // Longest path a Unix socket address holds (without its terminating NUL).
  static std::size_t MaxSocketPathLength();
};

}  // namespace brix::corekit::wirex
