#include "wire/FrameReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brix::corekit::wirex {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes FrameBytes(FrameKind kind, std::uint32_t callId, const Bytes& body) {
  Bytes out;
  const std::uint32_t length = static_cast<std::uint32_t>(5 + body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  out.push_back(static_cast<std::uint8_t>(kind));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(callId >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes Content(const ByteStream& s) { return Bytes(s.Data(), s.Data() + s.Size()); }

// The same stream of frames, however the transport cuts it, gives the same
// frames in the same order, each body whole and positioned at its start.
TEST(FrameReaderTest, FramesComeOutWholeInAnyPieces) {
  const Bytes big(200000, 0x42);  // held in pages while it arrives
  Bytes stream;
  for (const Bytes& frame : {FrameBytes(FrameKind::kRequest, 1, {1, 2, 3}), FrameBytes(FrameKind::kRequest, 2, {}),
                             FrameBytes(FrameKind::kRequest, 3, big), FrameBytes(FrameKind::kHello, 4, {9})}) {
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  for (const std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{5}, std::size_t{9}, std::size_t{4096},
                                  std::size_t{65536}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    FrameReader reader(1 << 20);
    std::vector<FrameReader::Whole> out;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      const std::size_t n = std::min(piece, stream.size() - at);
      ASSERT_EQ(reader.Take(stream.data() + at, n, out), ReadStatus::kOk);
    }
    EXPECT_EQ(reader.PendingBytes(), 0u);
    EXPECT_FALSE(reader.InFrame());
    ASSERT_EQ(out.size(), 4u);
    const std::uint32_t ids[] = {1, 2, 3, 4};
    const Bytes bodies[] = {{1, 2, 3}, {}, big, {9}};
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].header.callId, ids[i]);
      EXPECT_EQ(out[i].body->ReadPosition(), 0u);
      EXPECT_EQ(Content(*out[i].body), bodies[i]);
    }
    EXPECT_EQ(out[3].header.kind, FrameKind::kHello);
  }
}

// A frame announced at the limit and sent in part holds what was sent, not
// what was announced; past the limit, or out of protocol, nothing is kept
// and the reader takes nothing more, while the frames before still count.
TEST(FrameReaderTest, HoldsWhatArrivedAndRefusesBadHeadersBeforeKeepingAnything) {
  constexpr std::size_t kMax = 4 << 20;
  {
    FrameReader reader(kMax);
    std::vector<FrameReader::Whole> out;
    Bytes frame = FrameBytes(FrameKind::kRequest, 7, Bytes(kMax, 0));
    frame.resize(9 + 1000);
    ASSERT_EQ(reader.Take(frame.data(), frame.size(), out), ReadStatus::kOk);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(reader.InFrame());
    EXPECT_EQ(reader.PendingBytes(), 9u + 1000u);
    EXPECT_EQ(reader.Current().callId, 7u);
    reader.Clear();
    EXPECT_EQ(reader.PendingBytes(), 0u);
  }
  const struct {
    const char* name;
    Bytes header;
    ReadStatus status;
  } rows[] = {
      {"past the limit", FrameBytes(FrameKind::kRequest, 1, Bytes(65, 0)), ReadStatus::kTooLarge},
      {"length below 5", {4, 0, 0, 0, 3, 1, 0, 0, 0}, ReadStatus::kMalformed},
      {"unknown kind", {5, 0, 0, 0, 99, 1, 0, 0, 0}, ReadStatus::kMalformed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FrameReader reader(64);
    std::vector<FrameReader::Whole> out;
    Bytes stream = FrameBytes(FrameKind::kRequest, 5, {1});
    stream.insert(stream.end(), row.header.begin(), row.header.begin() + 9);
    EXPECT_EQ(reader.Take(stream.data(), stream.size(), out), row.status);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].header.callId, 5u);
    EXPECT_EQ(reader.PendingBytes(), 0u);
    const Bytes more = FrameBytes(FrameKind::kRequest, 6, {});
    EXPECT_NE(reader.Take(more.data(), more.size(), out), ReadStatus::kOk);
    EXPECT_EQ(out.size(), 1u);
  }
}

}  // namespace
}  // namespace brix::corekit::wirex
