#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "brix/corekit/wirex/ByteStream.h"
#include "wire/Frame.h"
#include "wire/InternalApi.h"

namespace brix::corekit::wirex {

// Cuts the bytes of one data connection into frames as they arrive, whatever pieces the
// transport delivers them in: a reader of the data connection reads what is available
// (one read for any number of small frames) and hands it here.
//
// Bounds: a header is checked before anything is kept for its body, and a
// body is allocated as its bytes arrive, never at the size its header
// announces, so a peer that announces a large frame and stalls holds no more
// memory than it has sent. Not thread-safe: one reader at a time.
class WIREX_INTERNAL_API FrameReader {
 public:
  struct Whole {
    FrameHeader header;
    std::shared_ptr<ByteStream> body;  // read position 0
  };

  explicit FrameReader(std::size_t maxFrameBytes);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Takes [data, data + size): every frame it completes is appended to `out`
  // in arrival order. kOk, or, at the first header out of protocol,
  // kTooLarge or kMalformed, with BadHeader() the header as received: the
  // frames completed before it are in `out`, the data connection is out of step, and
  // the reader takes nothing more.
  ReadStatus Take(const std::uint8_t* data, std::size_t size, std::vector<Whole>& out);

  // Bytes held of the frame in progress (header and body so far); 0 between
  // frames.
  std::size_t PendingBytes() const { return headerHave_ + bodyHave_; }
  // True while a frame has begun and is not yet whole.
  bool InFrame() const { return headerHave_ != 0; }
  // The header of the frame in progress once it is whole (else zeros).
  const FrameHeader& Current() const { return current_; }
  const FrameHeader& BadHeader() const { return current_; }
  // Drops the frame in progress and its memory.
  void Clear();

 private:
  const std::size_t maxFrameBytes_;
  std::uint8_t header_[kFrameHeaderSize] = {};
  std::size_t headerHave_ = 0;
  FrameHeader current_{};
  std::size_t bodySize_ = 0;
  std::size_t bodyHave_ = 0;
  // The unfinished body: a large one in pages of its own straight from the
  // system (given back the moment the frame completes or the data connection goes, so
  // an attack of stalled frames leaves no memory behind in the heap), a
  // small one in a stream.
  std::shared_ptr<ByteStream> body_;
  std::uint8_t* pages_ = nullptr;
  std::size_t pagesSize_ = 0;
  bool failed_ = false;

  // Makes room for `needed` body bytes in pages_ (false: out of memory).
  bool GrowPages(std::size_t needed);
  void FreePages();
};

}  // namespace brix::corekit::wirex
