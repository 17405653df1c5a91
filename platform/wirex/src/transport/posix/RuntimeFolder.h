#pragma once
// Where service sockets live, and the checks that keep that folder private to
// the user who runs the server, and that tell a client whether what it finds
// there can be trusted.

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "core/Internal.h"

namespace brix::corekit::wirex {

class WIREX_INTERNAL_API RuntimeFolder {
 public:
  // An open runtime folder: its descriptor (closed with this object) and
  // what it was when it was opened. Entries inside it are reached through
  // the descriptor (EntryAddress, the *at calls), never by its path again,
  // so a folder renamed or replaced meanwhile changes nothing.
  class Handle {
   public:
    Handle() = default;
    Handle(int fd, std::string path, bool isDefault, mode_t mode, uid_t owner);
    // The same, for a caller that has just examined `fd` (its device and
    // inode): the descriptor is not examined again.
    Handle(int fd, std::string path, bool isDefault, mode_t mode, uid_t owner, dev_t device, ino_t inode);
    ~Handle();
    Handle(Handle&& other) noexcept;
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // The folder the runtime picks when none is set (DefaultFolder).
    bool isDefault() const { return isDefault_; }
    mode_t mode() const { return mode_; }  // permission bits, sticky bit included
    uid_t owner() const { return owner_; }
    // Owned by this user (effective uid `self`, when the caller has read
    // it already), and no other user may add or remove entries.
    bool isPrivate() const;
    bool isPrivate(uid_t self) const;
    // "mode 0700, owner uid 0".
    std::string Describe() const;
    // The address that reaches `name` inside this folder: through
    // /proc/self/fd when the system offers it (so the folder is the one
    // this descriptor holds, whatever its path names by now), else the
    // folder's path and `name`. Empty when neither fits a socket address.
    std::string EntryAddress(const std::string& name) const;

   private:
    void CheckProcLink(dev_t device, ino_t inode);

    int fd_ = -1;
    std::string path_;
    bool isDefault_ = false;
    mode_t mode_ = 0;
    uid_t owner_ = 0;
    bool viaProc_ = false;
  };

  // Makes sure `folder` (Settings runtimeDir when empty) exists, is a
  // directory, belongs to this user and is usable for sockets; returns it
  // open. A missing folder is created with mode 0700; for the default folder
  // missing parents are created too (mode 0700). The default folder lives
  // in a shared place, so it must not be a symbolic link, and a wider mode
  // is tightened to 0700. A folder given by the user (WIREX_RUNTIME_DIR, or
  // a location) keeps its mode: its owner chose it; but one that other users
  // may write is refused unless it is sticky (then they cannot remove or
  // rename the server's entries). Throws std::runtime_error naming the folder
  // when it is not a directory, belongs to another user, is writable by
  // others without the sticky bit, or cannot be created or opened.
  static Handle OpenForServer(const std::string& folder = std::string());
  // OpenForServer, for callers that need only the folder's name.
  static std::string Ensure(const std::string& folder = std::string());

  // Opens `folder` for a client about to connect to a server in it. The
  // default folder must be a real directory (no symbolic link) of this user
  // that no other user may write: anything else there may have been planted
  // to pose as the server, and is refused with ServerNotTrusted. A folder the
  // user named is opened as it is (links followed); whether it is private
  // is for the caller to report, as the server's peer check decides then.
  // Throws ConnectError (naming the folder) when it cannot be opened.
  // `self` is this process's effective uid, read once by a caller that
  // checks its server too (so one Connect asks the kernel once).
  static Handle OpenForClient(const std::string& folder);
  static Handle OpenForClient(const std::string& folder, uid_t self);

  // The socket path of `service` in `location` (Settings runtimeDir when
  // empty). Throws std::invalid_argument for a service name that is empty,
  // "." or "..", holds '/' or a NUL byte, or for a path that does not fit a
  // Unix socket address.
  static std::string SocketPath(const std::string& service, const std::string& location);

  // $XDG_RUNTIME_DIR/wirex when XDG_RUNTIME_DIR is an absolute path, else
  // /tmp/wirex-<effective uid>; read from the environment on every call.
  // `self`: the effective uid, when the caller has read it already.
  static std::string DefaultFolder();
  static std::string DefaultFolder(uid_t self);
  static bool IsAbsolute(const std::string& path);
  // `folder` without trailing separators ("/" stays "/").
  static std::string Normalize(const std::string& folder);
  // Longest path a Unix socket address holds (without its terminating NUL).
  static std::size_t MaxSocketPathLength();
  // The folder part and the name part of a socket path ("/a/b" -> "/a", "b").
  static std::string FolderOf(const std::string& path);
  static std::string NameOf(const std::string& path);
};

}  // namespace brix::corekit::wirex
