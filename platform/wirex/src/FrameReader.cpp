#include "FrameReader.h"

#include <algorithm>
#include <cstring>

namespace brix::corekit::wirex {

namespace {

// A body growing piece by piece starts with this much room (or its whole
// size when smaller), then doubles: a stalled frame holds at most about twice
// what its peer sent.
constexpr std::size_t kFirstPiece = 4096;

}  // namespace

FrameReader::FrameReader(std::size_t maxFrameBytes) : maxFrameBytes_(maxFrameBytes) {}

void FrameReader::Clear() {
  headerHave_ = 0;
  current_ = FrameHeader{};
  bodySize_ = 0;
  body_.reset();
}

ReadStatus FrameReader::Take(const std::uint8_t* data, std::size_t size, std::vector<Whole>& out) {
  if (failed_) return ReadStatus::kMalformed;
  while (size != 0) {
    if (headerHave_ < kFrameHeaderSize) {
      // A whole frame in the buffer is taken in one step: one allocation of
      // exactly its size, one copy.
      if (headerHave_ == 0 && size >= kFrameHeaderSize) {
        const ReadStatus status = Frame::DecodeHeader(data, maxFrameBytes_, current_);
        if (status != ReadStatus::kOk) {
          failed_ = true;
          return status;
        }
        const std::size_t bodySize = current_.length - kFrameLengthOverhead;
        if (size - kFrameHeaderSize >= bodySize) {
          auto body = std::make_shared<ByteStream>(bodySize);
          if (bodySize != 0) std::memcpy(body->Resize(bodySize), data + kFrameHeaderSize, bodySize);
          out.push_back(Whole{current_, std::move(body)});
          data += kFrameHeaderSize + bodySize;
          size -= kFrameHeaderSize + bodySize;
          current_ = FrameHeader{};
          continue;
        }
      }
      const std::size_t part = std::min(size, kFrameHeaderSize - headerHave_);
      std::memcpy(header_ + headerHave_, data, part);
      headerHave_ += part;
      data += part;
      size -= part;
      if (headerHave_ < kFrameHeaderSize) break;
      const ReadStatus status = Frame::DecodeHeader(header_, maxFrameBytes_, current_);
      if (status != ReadStatus::kOk) {
        failed_ = true;
        return status;
      }
      bodySize_ = current_.length - kFrameLengthOverhead;
      body_ = std::make_shared<ByteStream>(std::min(bodySize_, kFirstPiece));
    } else {
      const std::size_t part = std::min(size, bodySize_ - body_->Size());
      // Write appends at most an unsigned's worth; a part is below the frame
      // limit (at most 1 GiB).
      body_->Write(data, static_cast<unsigned>(part));
      data += part;
      size -= part;
    }
    if (body_->Size() == bodySize_) {
      body_->Seek(0);
      out.push_back(Whole{current_, std::move(body_)});
      Clear();
    }
  }
  return ReadStatus::kOk;
}

}  // namespace brix::corekit::wirex
