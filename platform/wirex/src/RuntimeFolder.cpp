/*
 * Works out where a service's Unix socket lives and prepares the folder that holds it. Ensure
 * normalizes the path, creates what is missing, then checks type and owner, and where needed
 * tightens the mode, through one open descriptor. SocketPath only builds and validates the text of
 * a path and does not look at the folder itself. Both fall back to the runtimeDir setting when
 * given an empty folder. Trouble with the folder on disk throws std::runtime_error, an unusable
 * argument std::invalid_argument.
 */
#include "RuntimeFolder.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "PosixError.h"
#include "Settings.h"

namespace brix::corekit::wirex {

namespace {

constexpr mode_t kPrivateMode = 0700;

[[noreturn]] void Refuse(const std::string& folder, const std::string& why) {
  throw std::runtime_error("runtime folder " + folder + " " + why);
}

// mkdir that treats an existing entry as success; the caller checks what it is.
// True when this call created the folder.
bool MakeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), kPrivateMode) == 0) return true;
  // Saved at once, because building the message could overwrite errno.
  const int error = errno;
  if (error == EEXIST) return false;
  Refuse(folder, "cannot be created: " + ErrnoText(error));
}

// Creates the missing parents of `folder` (not the folder itself).
void MakeParents(const std::string& folder) {
  // Starting at index 1 skips the root slash: "/run/user/wirex" makes "/run" and then "/run/user".
  // A parent that exists but is no directory passes here and makes the next mkdir fail.
  for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
    MakeFolder(folder.substr(0, slash));
  }
}

// Closes the descriptor on every way out of Ensure.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string RuntimeFolder::DefaultFolder() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && IsAbsolute(xdg)) {
    const std::string base = Normalize(xdg);
    // Normalize keeps "/" as it is, so plain appending would give "//wirex".
    return base == "/" ? "/wirex" : base + "/wirex";
  }
  // The uid in the name keeps the folders of different users apart in the shared /tmp.
  return "/tmp/wirex-" + std::to_string(::geteuid());
}

bool RuntimeFolder::IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string RuntimeFolder::Normalize(const std::string& folder) {
  // Stopping at one character keeps the root: "/run//" becomes "/run" and "//" becomes "/". An
  // empty string stays empty, which Ensure tests for.
  std::size_t end = folder.size();
  while (end > 1 && folder[end - 1] == '/') --end;
  return folder.substr(0, end);
}

std::size_t RuntimeFolder::MaxSocketPathLength() { return sizeof(sockaddr_un{}.sun_path) - 1; }

std::string RuntimeFolder::Ensure(const std::string& folderArgument) {
  const std::string folder = Normalize(folderArgument.empty() ? Settings::Get().runtimeDir : folderArgument);
  if (folder.empty()) throw std::invalid_argument("runtime folder: empty path");
  // mkdir and open read a C string, so they would stop at the NUL and act on a shorter path than
  // the one named.
  if (folder.find('\0') != std::string::npos) throw std::invalid_argument("runtime folder: path holds a NUL byte");

  // Compared as normalized text, so a caller who spells out the default folder gets its stricter
  // rules too.
  const bool isDefault = folder == DefaultFolder();
  if (isDefault) MakeParents(folder);
  const bool created = MakeFolder(folder);

  struct stat entry {};
  if (::lstat(folder.c_str(), &entry) != 0) Refuse(folder, "cannot be examined: " + ErrnoText(errno));
  // Tested before the open to give a link its own message, since open with O_DIRECTORY and
  // O_NOFOLLOW may report a link as ENOTDIR.
  if (isDefault && S_ISLNK(entry.st_mode)) Refuse(folder, "is a symbolic link");
  // Checked and tightened through one descriptor, so what is checked is what
  // gets tightened even if the name is replaced meanwhile.
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // Makes the open fail if a link takes the folder's place after the lstat above.
  if (isDefault) flags |= O_NOFOLLOW;
  FdGuard guard{::open(folder.c_str(), flags)};
  if (guard.fd < 0) {
    const int error = errno;
    if (error == ENOTDIR) Refuse(folder, "is not a directory");
    if (error == ELOOP) Refuse(folder, "is a symbolic link");
    Refuse(folder, "cannot be opened: " + ErrnoText(error));
  }
  struct stat info {};
  if (::fstat(guard.fd, &info) != 0) Refuse(folder, "cannot be examined: " + ErrnoText(errno));
  if (!S_ISDIR(info.st_mode)) Refuse(folder, "is not a directory");
  const uid_t self = ::geteuid();
  if (info.st_uid != self) {
    Refuse(folder, "belongs to uid " + std::to_string(info.st_uid) + ", not to this user (uid " +
                       std::to_string(self) + ")");
  }
  // A folder made just now is included because mkdir applies the umask: with umask 0277 it would
  // come out as 0500. Only the nine permission bits are compared, so 01700 counts as private
  // already.
  if ((created || isDefault) && (info.st_mode & 0777) != kPrivateMode) {
    if (::fchmod(guard.fd, kPrivateMode) != 0) Refuse(folder, "cannot be made private: " + ErrnoText(errno));
  }
  return folder;
}

std::string RuntimeFolder::SocketPath(const std::string& service, const std::string& location) {
  if (service.empty()) throw std::invalid_argument("service name is empty");
  if (service == "." || service == "..") throw std::invalid_argument("service name \"" + service + "\" is not a file name");
  if (service.find('\0') != std::string::npos) throw std::invalid_argument("service name holds a NUL byte");
  if (service.find('/') != std::string::npos) throw std::invalid_argument("service name \"" + service + "\" holds a '/'");
  // The slash before the name needs a byte as well. Where the limit is 107, a name of 107 bytes is
  // refused here whatever the folder.
  if (service.size() + 1 > MaxSocketPathLength()) {
    throw std::invalid_argument("service name is " + std::to_string(service.size()) +
                                " bytes long; too long for a Unix socket address");
  }
  if (location.find('\0') != std::string::npos) throw std::invalid_argument("socket folder holds a NUL byte");
  const std::string folder = location.empty() ? Settings::Get().runtimeDir : Normalize(location);
  const std::string path = folder == "/" ? "/" + service : folder + "/" + service;
  if (path.size() > MaxSocketPathLength()) {
    throw std::invalid_argument("socket path " + path + " is " + std::to_string(path.size()) + " bytes long; at most " +
                                std::to_string(MaxSocketPathLength()) + " fit a Unix socket address");
  }
  return path;
}

}  // namespace brix::corekit::wirex
