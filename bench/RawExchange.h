#pragma once
// The baseline: a raw framed request and reply over a Unix stream socket,
// with the byte sizes of the component's get exchange. Each message is a
// 4-byte little-endian length prefix and its body, sent with one write. The
// receiver reads it whole with one read (what is there, into a buffer, and
// every whole message out of it), or, in the second variant, as a plain
// framed protocol does: the prefix, then the body.

#include <cstddef>
#include <memory>
#include <string>

namespace vpbc::bench {

// Content of a get request: object id (4), module number (1), method number (4).
constexpr std::size_t kRawRequestBytes = 9;
// Content of a get reply: one counter reference (4).
constexpr std::size_t kRawReplyBytes = 4;
constexpr std::size_t kRawPrefixBytes = 4;

enum class RawReads { kOne, kTwo };

// The buffer a reader of whole messages reads into.
class RawInbox;

// The client end of one raw connection. Not thread-safe: one caller at a time.
class RawClient {
 public:
  // Connects to the raw server's socket; throws std::system_error. Reads
  // each reply as `reads` says.
  explicit RawClient(const std::string& path, RawReads reads = RawReads::kOne);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // One blocking exchange. False once the server is gone.
  bool Call();

 private:
  int fd_;
  RawReads reads_;
  std::unique_ptr<RawInbox> inbox_;
};

// Serves the raw exchange on a new listening socket at `path`, reading each
// request as `reads` says: one thread per accepted connection. Writes one
// line to `readyFd` once it listens, then never returns; the process ends by
// signal.
[[noreturn]] void ServeRaw(const std::string& path, int readyFd, RawReads reads);

}  // namespace vpbc::bench
