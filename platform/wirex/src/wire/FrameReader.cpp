/*
 * Reassembles frames from pieces of a byte stream cut at arbitrary points. Take copies a frame
 * that lies whole in its input straight out; otherwise it gathers the header in header_, then the
 * body in a stream or, when large, in pages from the system. The progress fields carry over from
 * call to call, and Clear resets them after each frame gathered that way. A refused header ends
 * the reader's use for good.
 */
#include "wire/FrameReader.h"

#include <algorithm>
#include <cstring>
#include <new>

#ifdef _WIN32
#include "wire/WindowsApi.h"
#else
#include <sys/mman.h>
#endif

namespace brix::corekit::wirex {

namespace {

// A body up to this size grows in a stream; a larger one in pages.
constexpr std::size_t kSmallBody = 64 * 1024;
// A growing body starts with this much room (or its whole size when
// smaller), then doubles: a stalled frame holds at most about twice what its
// peer sent.
constexpr std::size_t kFirstPiece = 4096;

}  // namespace

FrameReader::FrameReader(std::size_t maxFrameBytes) : maxFrameBytes_(maxFrameBytes) {}

FrameReader::~FrameReader() { FreePages(); }

void FrameReader::FreePages() {
  if (pages_ == nullptr) return;
#ifdef _WIN32
  ::VirtualFree(pages_, 0, MEM_RELEASE);
#else
  ::munmap(pages_, pagesSize_);
#endif
  // Pointer and size are cleared together, which makes a second call harmless and lets GrowPages
  // start afresh.
  pages_ = nullptr;
  pagesSize_ = 0;
}

bool FrameReader::GrowPages(std::size_t needed) {
  if (needed <= pagesSize_) return true;
  std::size_t size = std::max(needed, pagesSize_ == 0 ? kSmallBody : pagesSize_ * 2);
  // Never cuts below `needed`, which Take keeps within the body. A 200000-byte body arriving in
  // small pieces gets 65536 bytes, then 131072, then 200000 rounded up to 200704.
  size = std::min(size, bodySize_);
  constexpr std::size_t kPage = 4096;
  size = (size + kPage - 1) / kPage * kPage;
#ifdef _WIN32
  auto* grown = static_cast<std::uint8_t*>(::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (grown == nullptr) return false;
#else
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return false;
  auto* grown = static_cast<std::uint8_t*>(mapped);
#endif
  // The old pages must live until this copy is done; FreePages also zeroes the fields set
  // afterwards.
  if (bodyHave_ != 0) std::memcpy(grown, pages_, bodyHave_);
  FreePages();
  pages_ = grown;
  pagesSize_ = size;
  return true;
}

void FrameReader::Clear() {
  headerHave_ = 0;
  current_ = FrameHeader{};
  bodySize_ = 0;
  bodyHave_ = 0;
  body_.reset();
  FreePages();
}

ReadStatus FrameReader::Take(const std::uint8_t* data, std::size_t size, std::vector<Whole>& out) {
  // After a bad header the next frame's start is unknown. The first failure returns its own
  // status, later calls kMalformed; frames already put in `out` stay there.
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
      // Also taken when the header is complete but its body is not: it is then copied and decoded
      // again, this time into the state that outlasts the call.
      const std::size_t part = std::min(size, kFrameHeaderSize - headerHave_);
      std::memcpy(header_ + headerHave_, data, part);
      headerHave_ += part;
      data += part;
      size -= part;
      // Input is used up here. Going on would reach the completion test with both body counts at 0
      // and deliver a frame that has no header yet.
      if (headerHave_ < kFrameHeaderSize) break;
      const ReadStatus status = Frame::DecodeHeader(header_, maxFrameBytes_, current_);
      if (status != ReadStatus::kOk) {
        failed_ = true;
        return status;
      }
      bodySize_ = current_.length - kFrameLengthOverhead;
      bodyHave_ = 0;
      // Leaving body_ null for a larger body is what sends its bytes to the pages below.
      if (bodySize_ <= kSmallBody) body_ = std::make_shared<ByteStream>(std::min(bodySize_, kFirstPiece));
    } else {
      // Stops at this frame's end; any bytes beyond it go round the loop as the next header.
      const std::size_t part = std::min(size, bodySize_ - bodyHave_);
      if (body_) {
        // A part of a small body fits an unsigned.
        body_->Write(data, static_cast<unsigned>(part));
      } else {
        if (!GrowPages(bodyHave_ + part)) throw std::bad_alloc();
        std::memcpy(pages_ + bodyHave_, data, part);
      }
      bodyHave_ += part;
      data += part;
      size -= part;
    }
    // Tested after the header step too, so a frame with an empty body is delivered without waiting
    // for more input.
    if (bodyHave_ == bodySize_) {
      std::shared_ptr<ByteStream> body = std::move(body_);
      if (!body) {
        body = std::make_shared<ByteStream>(bodySize_);
        if (bodySize_ != 0) std::memcpy(body->Resize(bodySize_), pages_, bodySize_);
      }
      body->Seek(0);
      out.push_back(Whole{current_, std::move(body)});
      // Only after the push, which still needs current_.
      Clear();
    }
  }
  return ReadStatus::kOk;
}

}  // namespace brix::corekit::wirex
