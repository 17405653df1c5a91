#pragma once
// Extension API: the message buffer of connections and marshallers.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

// A message buffer: content written at the write position (the end), read
// from a separate read position. It never hands out bytes beyond its content.
// Room for a transport header is kept in front of the content, so a frame can
// go out in one system call without copying the body.
// Not thread-safe: one message is used by one thread at a time.
class WIREX_API ByteStream {
 public:
  // Bytes of room kept before the content for the transport's frame header.
  static constexpr std::size_t kHeadroom = 16;

  // An empty stream with room for `capacity` bytes of content.
  explicit ByteStream(std::size_t capacity = 0);
  ~ByteStream();
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // Appends `size` bytes; grows when the room runs out (never truncates).
  // Throws std::length_error when the stream cannot grow that far.
  void Write(const void* data, unsigned size);
  // Address of the next `size` bytes; moves the read position past them.
  // Throws RemoteCallError (a wirex::Error), leaving the position unchanged,
  // when fewer than `size` bytes of content remain: a message shorter than
  // what is read from it is a malformed message of the peer's.
  const std::uint8_t* Read(unsigned size);

  std::size_t Size() const { return size_; }
  std::size_t Capacity() const { return capacity_; }
  std::size_t ReadPosition() const { return readPosition_; }
  std::size_t Remaining() const { return size_ - readPosition_; }
  const std::uint8_t* Data() const { return data_ + kHeadroom; }
  std::uint8_t* MutableData() { return data_ + kHeadroom; }

  // Moves the read position; throws std::out_of_range past the content.
  void Seek(std::size_t position);
  // Sets the content size to `size` (growing the room if needed, new bytes
  // unspecified) and the read position to 0; for transports that receive a
  // body straight into the stream.
  std::uint8_t* Resize(std::size_t size);
  // The `header` bytes (at most kHeadroom) just before the content.
  std::uint8_t* Header(std::size_t header);

 private:
  void Grow(std::size_t needed);

  static constexpr std::size_t kInline = 48;
  std::uint8_t* data_;  // kHeadroom bytes, then capacity_ bytes
  std::size_t size_ = 0;
  std::size_t capacity_;
  std::size_t readPosition_ = 0;
  std::unique_ptr<std::uint8_t[]> heap_;
  std::uint8_t inline_[kHeadroom + kInline];
};

}  // namespace brix::corekit::wirex
