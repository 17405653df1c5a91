/*
 * Works out where service sockets live, then opens and vets that folder for a server or a client.
 * Both Open calls normalize the path, open it, examine the open descriptor rather than the name,
 * and pass the descriptor from an FdGuard to a Handle. The Handle keeps the mode and owner seen
 * then, and builds socket addresses that go through the descriptor where /proc allows. The server
 * side creates and tightens folders and refuses with std::runtime_error; the client side changes
 * nothing on disk and applies its ownership and mode checks to the default folder alone.
 */
#include "transport/posix/RuntimeFolder.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "core/ServerNotTrusted.h"
#include "core/Settings.h"
#include "transport/posix/PosixError.h"

namespace brix::corekit::wirex {

namespace {

constexpr mode_t kPrivateMode = 0700;

// Group or others may add and remove entries.
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

// "0755", "1777".
std::string OctalMode(mode_t mode) {
  char text[8];
  // The mask leaves at most four octal digits, so the text and its NUL take 5 of the 8 bytes.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool IsLink(const std::string& path) {
  struct stat entry {};
  // lstat examines the entry itself, where stat would follow the link. A failed lstat counts as
  // "no link".
  return ::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
}

[[noreturn]] void Refuse(const std::string& folder, const std::string& why) {
  throw std::runtime_error("runtime folder " + folder + " " + why);
}

// mkdir that treats an existing entry as success; the caller checks what it is.
// True when this call created the folder.
bool MakeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), kPrivateMode) == 0) return true;
  // Saved at once, since later library calls may overwrite errno.
  const int error = errno;
  if (error == EEXIST) return false;
  Refuse(folder, "cannot be created: " + ErrnoText(error));
}

// Creates the missing parents of `folder` (not the folder itself).
void MakeParents(const std::string& folder) {
  // The search starts at 1 to skip the root's slash. "/run/user/5/wirex" makes "/run", "/run/user"
  // and "/run/user/5"; no slash follows the last part, so that one is left to the caller.
  for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
    MakeFolder(folder.substr(0, slash));
  }
}

// Closes the descriptor on every way out of the Open calls, unless taken.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string RuntimeFolder::DefaultFolder() { return DefaultFolder(::geteuid()); }

std::string RuntimeFolder::DefaultFolder(uid_t self) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && IsAbsolute(xdg)) {
    const std::string base = Normalize(xdg);
    // A base of "/" is handled apart, as joining would give "//wirex".
    return base == "/" ? "/wirex" : base + "/wirex";
  }
  // The uid in the name gives each user a separate folder in the shared /tmp.
  return "/tmp/wirex-" + std::to_string(self);
}

bool RuntimeFolder::IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string RuntimeFolder::Normalize(const std::string& folder) {
  // Stops at one character, so "///" becomes "/" and "/a//" becomes "/a"; an empty path stays
  // empty.
  std::size_t end = folder.size();
  while (end > 1 && folder[end - 1] == '/') --end;
  return folder.substr(0, end);
}

std::size_t RuntimeFolder::MaxSocketPathLength() { return sizeof(sockaddr_un{}.sun_path) - 1; }

std::string RuntimeFolder::FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // A bare name lies in the current folder.
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string RuntimeFolder::NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // A path ending in '/' has an empty name, which UnixDataConnection::Connect rejects.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

RuntimeFolder::Handle::Handle(int fd, std::string path, bool isDefault, mode_t mode, uid_t owner)
    : fd_(fd), path_(std::move(path)), isDefault_(isDefault), mode_(mode), owner_(owner) {
  struct stat mine {};
  // If fstat fails, viaProc_ stays false and EntryAddress falls back to the path.
  if (::fstat(fd_, &mine) == 0) CheckProcLink(mine.st_dev, mine.st_ino);
}

RuntimeFolder::Handle::Handle(int fd, std::string path, bool isDefault, mode_t mode, uid_t owner, dev_t device,
                              ino_t inode)
    : fd_(fd), path_(std::move(path)), isDefault_(isDefault), mode_(mode), owner_(owner) {
  CheckProcLink(device, inode);
}

void RuntimeFolder::Handle::CheckProcLink(dev_t device, ino_t inode) {
  // The magic link is used only when it leads to this very folder: /proc
  // may be missing, or mounted for another process namespace.
  struct stat seen {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd_);
  // stat follows the link to the folder behind it. Both numbers are compared because an inode
  // number is unique only within its device.
  viaProc_ = ::stat(link.c_str(), &seen) == 0 && seen.st_dev == device && seen.st_ino == inode;
}

RuntimeFolder::Handle::~Handle() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor closes nothing. viaProc_ stays valid, because the
// descriptor keeps its number.
RuntimeFolder::Handle::Handle(Handle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      isDefault_(other.isDefault_),
      mode_(other.mode_),
      owner_(other.owner_),
      viaProc_(other.viaProc_) {}

RuntimeFolder::Handle& RuntimeFolder::Handle::operator=(Handle&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    isDefault_ = other.isDefault_;
    mode_ = other.mode_;
    owner_ = other.owner_;
    viaProc_ = other.viaProc_;
  }
  return *this;
}

bool RuntimeFolder::Handle::isPrivate() const { return isPrivate(::geteuid()); }

// The sticky bit does not help here: mode 1777 is not private even to its owner. 0755 is, since
// others may read but not write.
bool RuntimeFolder::Handle::isPrivate(uid_t self) const { return owner_ == self && (mode_ & kOthersWrite) == 0; }

std::string RuntimeFolder::Handle::Describe() const {
  return "mode " + OctalMode(mode_) + ", owner uid " + std::to_string(owner_);
}

std::string RuntimeFolder::Handle::EntryAddress(const std::string& name) const {
  if (viaProc_) {
    // Descriptor 7 and name "svc" give "/proc/self/fd/7/svc", which is short however long the
    // folder's path is. The address works only while this Handle keeps the descriptor open.
    std::string address = "/proc/self/fd/" + std::to_string(fd_) + "/" + name;
    if (address.size() <= MaxSocketPathLength()) return address;
  }
  std::string address = path_ == "/" ? "/" + name : path_ + "/" + name;
  return address.size() <= MaxSocketPathLength() ? address : std::string();
}

RuntimeFolder::Handle RuntimeFolder::OpenForServer(const std::string& folderArgument) {
  const std::string folder = Normalize(folderArgument.empty() ? Settings::Get().runtimeDir : folderArgument);
  if (folder.empty()) throw std::invalid_argument("runtime folder: empty path");
  // The system calls below take C strings, which end at the first NUL, so they would act on a
  // shorter path than the one given.
  if (folder.find('\0') != std::string::npos) throw std::invalid_argument("runtime folder: path holds a NUL byte");

  // Compared as text, so a caller that spells out the default path gets the default folder's
  // stricter rules too.
  const bool isDefault = folder == DefaultFolder();
  if (isDefault) MakeParents(folder);
  // Remembered because a folder made just now gets its mode set below, even when the user named
  // it.
  const bool created = MakeFolder(folder);

  // Checked and tightened through one descriptor, so what is checked is what
  // gets tightened and used, even if the name is replaced meanwhile.
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // Applies to the last path component only; links among the parents are still followed.
  if (isDefault) flags |= O_NOFOLLOW;
  FdGuard guard{::open(folder.c_str(), flags)};
  if (guard.fd < 0) {
    const int error = errno;
    // With O_DIRECTORY and O_NOFOLLOW together, Linux reports a link as ENOTDIR rather than ELOOP,
    // so the entry is looked at again to word the message.
    if (error == ENOTDIR) Refuse(folder, IsLink(folder) ? "is a symbolic link" : "is not a directory");
    if (error == ELOOP) Refuse(folder, "is a symbolic link");
    Refuse(folder, "cannot be opened: " + ErrnoText(error));
  }
  struct stat info {};
  if (::fstat(guard.fd, &info) != 0) Refuse(folder, "cannot be examined: " + ErrnoText(errno));
  if (!S_ISDIR(info.st_mode)) Refuse(folder, "is not a directory");
  const uid_t self = ::geteuid();
  // Comes before fchmod, which would succeed for root on another user's folder. Root gets no
  // exception: its server needs a folder owned by root.
  if (info.st_uid != self) {
    Refuse(folder, "belongs to uid " + std::to_string(info.st_uid) + ", not to this user (uid " +
                       std::to_string(self) + ")");
  }
  mode_t mode = info.st_mode & 07777;
  if ((created || isDefault) && (mode & 0777) != kPrivateMode) {
    if (::fchmod(guard.fd, kPrivateMode) != 0) Refuse(folder, "cannot be made private: " + ErrnoText(errno));
    mode = (mode & ~mode_t{0777}) | kPrivateMode;
  }
  // Other users could replace the service socket in it between the checks
  // of a start and the bind, or afterwards: only the sticky bit keeps them
  // from removing or renaming what is not theirs.
  if ((mode & kOthersWrite) != 0 && (mode & S_ISVTX) == 0) {
    // Mode 0777 ends here; 1777 passes because it is sticky, and 0755 because it has neither write
    // bit.
    Refuse(folder, "can be written by other users (mode " + OctalMode(mode) +
                       ") and is not sticky; use a folder private to this user (mode 0700), or make this one sticky "
                       "(chmod +t): it is this user's, so the sticky bit keeps other users from replacing its "
                       "socket");
  }
  const int fd = guard.fd;
  // The Handle closes the descriptor from now on; if the guard kept it too, it would be closed
  // twice.
  guard.fd = -1;
  return Handle(fd, folder, isDefault, mode, info.st_uid);
}

// The temporary Handle closes the folder once its path has been copied, so the checks hold for
// that moment only.
std::string RuntimeFolder::Ensure(const std::string& folder) { return OpenForServer(folder).path(); }

RuntimeFolder::Handle RuntimeFolder::OpenForClient(const std::string& folder) {
  return OpenForClient(folder, ::geteuid());
}

RuntimeFolder::Handle RuntimeFolder::OpenForClient(const std::string& folderArgument, uid_t self) {
  const std::string folder = Normalize(folderArgument);
  // Unlike OpenForServer, an empty folder is an error here and does not fall back to Settings.
  if (folder.empty() || folder.find('\0') != std::string::npos) {
    throw ConnectError("runtime folder \"" + folder + "\" is not a usable path");
  }
  const bool isDefault = folder == DefaultFolder(self);
  // Only builds the exception; the places that use it throw it.
  const auto untrusted = [&](const std::string& why) {
    return ServerNotTrusted("runtime folder " + folder + " " + why +
                            ", so a server found there cannot be trusted; remove it, or set WIREX_RUNTIME_DIR to "
                            "a folder of this user");
  };
  int flags = O_DIRECTORY | O_CLOEXEC;
#ifdef O_PATH
  // Needs no read permission on the folder: searching it is enough.
  flags |= O_PATH;
#else
  flags |= O_RDONLY;
#endif
  if (isDefault) flags |= O_NOFOLLOW;
  FdGuard guard{::open(folder.c_str(), flags)};
  if (guard.fd < 0) {
    const int error = errno;
    // A link in place of the default folder is a matter of trust, while a missing folder is an
    // ordinary ConnectError.
    if (isDefault && (error == ELOOP || (error == ENOTDIR && IsLink(folder)))) throw untrusted("is a symbolic link");
    throw ConnectError("runtime folder " + folder + " cannot be opened: " + ErrnoText(error));
  }
  struct stat info {};
  if (::fstat(guard.fd, &info) != 0) {
    throw ConnectError("runtime folder " + folder + " cannot be examined: " + ErrnoText(errno));
  }
  const int fd = guard.fd;
  guard.fd = -1;
  // Built before the trust checks, so a throw below closes the descriptor through the Handle.
  Handle handle(fd, folder, isDefault, info.st_mode & 07777, info.st_uid, info.st_dev, info.st_ino);
  if (isDefault && handle.owner() != self) {
    throw untrusted("belongs to uid " + std::to_string(handle.owner()) + ", not to this user (uid " +
                    std::to_string(self) + ")");
  }
  // The owner has matched by now, so only the write bits can fail this test and the message can
  // name them as the cause.
  if (isDefault && !handle.isPrivate(self)) {
    throw untrusted("can be written by other users (mode " + OctalMode(handle.mode()) + ")");
  }
  return handle;
}

std::string RuntimeFolder::SocketPath(const std::string& service, const std::string& location) {
  if (service.empty()) throw std::invalid_argument("service name is empty");
  if (service == "." || service == "..") throw std::invalid_argument("service name \"" + service + "\" is not a file name");
  if (service.find('\0') != std::string::npos) throw std::invalid_argument("service name holds a NUL byte");
  if (service.find('/') != std::string::npos) throw std::invalid_argument("service name \"" + service + "\" holds a '/'");
  // The extra byte is the '/' that precedes the name in even the shortest path. Where 107 bytes
  // fit, a 106-byte name passes here and a 107-byte one cannot fit in any folder.
  if (service.size() + 1 > MaxSocketPathLength()) {
    throw std::invalid_argument("service name is " + std::to_string(service.size()) +
                                " bytes long; too long for a Unix socket address");
  }
  if (location.find('\0') != std::string::npos) throw std::invalid_argument("socket folder holds a NUL byte");
  const std::string folder = location.empty() ? Settings::Get().runtimeDir : Normalize(location);
  const std::string path = folder == "/" ? "/" + service : folder + "/" + service;
  // With a limit of 107, the 17-byte folder "/run/user/5/wirex" leaves 89 bytes for the name after
  // the slash. The full path must fit even where EntryAddress could offer a shorter one.
  if (path.size() > MaxSocketPathLength()) {
    throw std::invalid_argument("socket path " + path + " is " + std::to_string(path.size()) + " bytes long; at most " +
                                std::to_string(MaxSocketPathLength()) + " fit a Unix socket address");
  }
  return path;
}

}  // namespace brix::corekit::wirex
