#include "brix/corekit/wirex/ByteStream.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "brix/corekit/wirex/RemoteCallError.h"

namespace brix::corekit::wirex {

ByteStream::ByteStream(std::size_t capacity) : data_(inline_), capacity_(kInline) {
  if (capacity > kInline) Grow(capacity);
}

ByteStream::~ByteStream() = default;

void ByteStream::Grow(std::size_t needed) {
  if (needed <= capacity_) return;
  if (needed > std::numeric_limits<std::size_t>::max() / 2 - kHeadroom) throw std::length_error("ByteStream too large");
  std::size_t next = capacity_ * 2 > needed ? capacity_ * 2 : needed;
  std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[kHeadroom + next]);
  if (size_ != 0) std::memcpy(grown.get() + kHeadroom, data_ + kHeadroom, size_);
  heap_ = std::move(grown);
  data_ = heap_.get();
  capacity_ = next;
}

void ByteStream::Write(const void* data, unsigned size) {
  if (size == 0) return;
  if (data == nullptr) throw std::invalid_argument("ByteStream::Write: null data");
  if (size_ + size > capacity_) Grow(size_ + size);
  std::memcpy(data_ + kHeadroom + size_, data, size);
  size_ += size;
}

const std::uint8_t* ByteStream::Read(unsigned size) {
  if (size > size_ - readPosition_) {
    // Every message read comes from the other end: one shorter than its form
    // is the peer's fault, reported as the peer's failed call (on a server the
    // runtime answers the call with it). The framing is intact, so the
    // connection stays usable.
    throw RemoteCallError("ByteStream::Read: " + std::to_string(size) + " bytes asked at offset " +
                            std::to_string(readPosition_) + " of a " + std::to_string(size_) + "-byte message");
  }
  const std::uint8_t* at = data_ + kHeadroom + readPosition_;
  readPosition_ += size;
  return at;
}

void ByteStream::Seek(std::size_t position) {
  if (position > size_) {
    throw std::out_of_range("ByteStream::Seek: offset " + std::to_string(position) + " past a " +
                            std::to_string(size_) + "-byte message");
  }
  readPosition_ = position;
}

std::uint8_t* ByteStream::Resize(std::size_t size) {
  Grow(size);
  size_ = size;
  readPosition_ = 0;
  return data_ + kHeadroom;
}

std::uint8_t* ByteStream::Header(std::size_t header) {
  if (header > kHeadroom) throw std::invalid_argument("ByteStream::Header: header larger than the headroom");
  return data_ + kHeadroom - header;
}

}  // namespace brix::corekit::wirex
