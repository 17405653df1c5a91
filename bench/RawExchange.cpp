#include "RawExchange.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

namespace vpbc::bench {
namespace {

bool ReadExact(int fd, void* data, std::size_t size) {
  auto* at = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, at, size, 0);
    if (n > 0) {
      at += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
    if (n > 0) {
      at += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

void PutLength(std::uint8_t* at, std::uint32_t length) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(length >> (8 * i));
}

std::uint32_t GetLength(const std::uint8_t* at) {
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= std::uint32_t{at[i]} << (8 * i);
  return length;
}

// Reads one framed message into `body` (at most `room` bytes).
bool ReadMessage(int fd, std::uint8_t* body, std::size_t room) {
  std::uint8_t prefix[kRawPrefixBytes];
  if (!ReadExact(fd, prefix, sizeof prefix)) return false;
  const std::uint32_t length = GetLength(prefix);
  return length <= room && ReadExact(fd, body, length);
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw std::system_error(ENAMETOOLONG, std::generic_category(), path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

void ServeConnection(int fd) {
  std::uint8_t request[64];
  std::uint8_t reply[kRawPrefixBytes + kRawReplyBytes] = {};
  PutLength(reply, kRawReplyBytes);
  while (ReadMessage(fd, request, sizeof request)) {
    // The reply carries the request's first four bytes, as a reference would.
    std::memcpy(reply + kRawPrefixBytes, request, kRawReplyBytes);
    if (!WriteAll(fd, reply, sizeof reply)) break;
  }
  ::close(fd);
}

}  // namespace

RawClient::RawClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  const sockaddr_un address = Address(path);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "connect " + path);
  }
}

RawClient::~RawClient() { ::close(fd_); }

bool RawClient::Call() {
  std::uint8_t request[kRawPrefixBytes + kRawRequestBytes] = {0, 0, 0, 0, 7, 0, 0, 0, 0, 2, 0, 0, 0};
  PutLength(request, kRawRequestBytes);
  std::uint8_t reply[kRawReplyBytes];
  return WriteAll(fd_, request, sizeof request) && ReadMessage(fd_, reply, sizeof reply);
}

void ServeRaw(const std::string& path, int readyFd) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = Address(path);
  ::unlink(path.c_str());
  if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 128) != 0) {
    throw std::system_error(errno, std::generic_category(), "listen " + path);
  }
  static const char kReady[] = "ready\n";
  if (::write(readyFd, kReady, sizeof kReady - 1) < 0) throw std::system_error(errno, std::generic_category(), "ready");
  ::close(readyFd);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      throw std::system_error(errno, std::generic_category(), "accept");
    }
    std::thread(ServeConnection, fd).detach();
  }
}

}  // namespace vpbc::bench
