/*
 * Runs the length-prefixed baseline exchange from both ends of a Unix stream socket. ServeRaw
 * accepts connections and gives each a detached thread, which loops over reading a request and
 * answering it; RawClient sends one fixed request per Call and blocks for the reply. Both ends
 * read in the way `reads` selects: through a RawInbox, which keeps surplus bytes for the next
 * message, or with ReadMessage. The two ways must not be mixed on one connection, since bytes
 * waiting in the inbox are invisible to ReadMessage.
 */
#include "RawExchange.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

namespace vpbc::bench {
namespace {

// Loops because a stream socket may deliver fewer bytes than asked for. False means the peer
// closed or an error came before `size` bytes; a size of 0 succeeds without a read.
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

// Loops over partial sends. MSG_NOSIGNAL turns a vanished peer into an error return instead of a
// SIGPIPE that would end the process.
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

// Least significant byte first, whatever the host's byte order: 9 becomes 09 00 00 00.
void PutLength(std::uint8_t* at, std::uint32_t length) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(length >> (8 * i));
}

std::uint32_t GetLength(const std::uint8_t* at) {
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= std::uint32_t{at[i]} << (8 * i);
  return length;
}

// Reads one framed message into `body` (at most `room` bytes): the prefix,
// then the body.
bool ReadMessage(int fd, std::uint8_t* body, std::size_t room) {
  std::uint8_t prefix[kRawPrefixBytes];
  if (!ReadExact(fd, prefix, sizeof prefix)) return false;
  const std::uint32_t length = GetLength(prefix);
  return length <= room && ReadExact(fd, body, length);
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the copy below includes.
  if (path.size() >= sizeof address.sun_path) throw std::system_error(ENAMETOOLONG, std::generic_category(), path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

// Messages read whole: each read takes what has arrived into the buffer, and
// messages are taken out of it, so a message that arrived whole costs one
// read.
class RawInbox {
 public:
  // The next message's body (valid until the next call), or nullptr once the
  // peer is gone or sent a message larger than the buffer.
  const std::uint8_t* Next(int fd, std::uint32_t& length) {
    for (;;) {
      const std::size_t have = end_ - begin_;
      if (have >= kRawPrefixBytes) {
        length = GetLength(bytes_ + begin_);
        // At most 252 bytes of body fit beside the prefix. A longer message could never become
        // whole, so the loop would not end.
        if (length > sizeof bytes_ - kRawPrefixBytes) return nullptr;
        // If two 13-byte requests arrive in one read, the first call returns one and sets begin_
        // to 13; the second call returns the other without a read.
        if (have >= kRawPrefixBytes + length) {
          const std::uint8_t* body = bytes_ + begin_ + kRawPrefixBytes;
          begin_ += kRawPrefixBytes + length;
          // Only the indexes go back to 0; the returned body stays intact until the next recv.
          if (begin_ == end_) begin_ = end_ = 0;
          return body;
        }
      }
      // Moves a partial message to the front. It is shorter than the buffer, so the recv below has
      // room for at least one byte.
      if (begin_ != 0) {
        std::memmove(bytes_, bytes_ + begin_, have);
        begin_ = 0;
        end_ = have;
      }
      const ssize_t n = ::recv(fd, bytes_ + end_, sizeof bytes_ - end_, 0);
      if (n > 0) {
        end_ += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return nullptr;
      }
    }
  }

 private:
  std::uint8_t bytes_[256];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

namespace {

void ServeConnection(int fd, RawReads reads) {
  std::uint8_t request[64];
  std::uint8_t reply[kRawPrefixBytes + kRawReplyBytes] = {};
  PutLength(reply, kRawReplyBytes);
  RawInbox inbox;
  for (;;) {
    const std::uint8_t* body = request;
    if (reads == RawReads::kOne) {
      std::uint32_t length = 0;
      body = inbox.Next(fd, length);
      if (body == nullptr || length < kRawReplyBytes) break;
    } else if (!ReadMessage(fd, request, sizeof request)) {
      break;
    }
    // The reply carries the request's first four bytes, as a reference would.
    std::memcpy(reply + kRawPrefixBytes, body, kRawReplyBytes);
    if (!WriteAll(fd, reply, sizeof reply)) break;
  }
  ::close(fd);
}

}  // namespace

RawClient::RawClient(const std::string& path, RawReads reads)
    : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)), reads_(reads), inbox_(std::make_unique<RawInbox>()) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  const sockaddr_un address = Address(path);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "connect " + path);
  }
}

RawClient::~RawClient() { ::close(fd_); }

bool RawClient::Call() {
  // After the prefix, the little-endian fields hold object id 7, module number 0 and method number
  // 2.
  std::uint8_t request[kRawPrefixBytes + kRawRequestBytes] = {0, 0, 0, 0, 7, 0, 0, 0, 0, 2, 0, 0, 0};
  PutLength(request, kRawRequestBytes);
  if (!WriteAll(fd_, request, sizeof request)) return false;
  if (reads_ == RawReads::kTwo) {
    std::uint8_t reply[kRawReplyBytes];
    return ReadMessage(fd_, reply, sizeof reply);
  }
  std::uint32_t length = 0;
  return inbox_->Next(fd_, length) != nullptr && length == kRawReplyBytes;
}

void ServeRaw(const std::string& path, int readyFd, RawReads reads) {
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
      // A client that gave up before it was accepted must not stop the server.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      throw std::system_error(errno, std::generic_category(), "accept");
    }
    // The thread owns `fd` from here and closes it when its loop ends.
    std::thread(ServeConnection, fd, reads).detach();
  }
}

}  // namespace vpbc::bench
