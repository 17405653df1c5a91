// 32-bit integers and single bytes in messages.
#include "brix/corekit/wirex/IntMarshaller.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <vector>

#include "brix/corekit/wirex/ByteMarshaller.h"
#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/RemoteCallError.h"

namespace {

using brix::corekit::wirex::ByteMarshaller;
using brix::corekit::wirex::ByteStream;
using brix::corekit::wirex::IntMarshaller;

// Copies the bytes out, so that a comparison goes by value. Both callers take the copy before
// anything is decoded.
std::vector<std::uint8_t> Content(const ByteStream& s) { return {s.Data(), s.Data() + s.Size()}; }

// The expected bytes are spelled out because a round trip alone would pass an encoder and a
// decoder that share the same mistake. The lowest byte goes first, and negatives are two's
// complement: -2 is 0xFFFFFFFE, so FE leads.
TEST(IntMarshallerTest, GoldenLittleEndianBytes) {
  const struct {
    std::int32_t value;
    std::vector<std::uint8_t> bytes;
  } rows[] = {
      {0, {0x00, 0x00, 0x00, 0x00}},         {1, {0x01, 0x00, 0x00, 0x00}},
      {-1, {0xFF, 0xFF, 0xFF, 0xFF}},        {-2, {0xFE, 0xFF, 0xFF, 0xFF}},
      {256, {0x00, 0x01, 0x00, 0x00}},       {0x12345678, {0x78, 0x56, 0x34, 0x12}},
      {INT_MAX, {0xFF, 0xFF, 0xFF, 0x7F}},   {INT_MIN, {0x00, 0x00, 0x00, 0x80}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    auto stream = std::make_shared<ByteStream>(4);
    IntMarshaller::Encode(stream, row.value, nullptr);
    EXPECT_EQ(Content(*stream), row.bytes);
    EXPECT_EQ(IntMarshaller::SizeOf(row.value), 4);
    EXPECT_EQ(IntMarshaller::Decode(stream, nullptr), row.value);
    EXPECT_EQ(stream->Remaining(), 0u);
  }
}

// The lengths are an empty stream, a single byte, and one byte short of the four needed.
TEST(IntMarshallerTest, ShortInputRaisesAndConsumesNothing) {
  for (std::size_t have : {0u, 1u, 3u}) {
    SCOPED_TRACE(have);
    auto stream = std::make_shared<ByteStream>();
    // Parentheses matter: they give `have` copies of 0x11, where braces would mean a list of two
    // elements.
    std::vector<std::uint8_t> bytes(have, 0x11);
    stream->Write(bytes.data(), static_cast<unsigned>(have));
    EXPECT_THROW(IntMarshaller::Decode(stream, nullptr), brix::corekit::wirex::RemoteCallError);
    // A decoder that took bytes before checking the length would leave the position at 1 or 3
    // here.
    EXPECT_EQ(stream->ReadPosition(), 0u);
  }
}

// 255 has the top bit set, so a signed reading would give -1. The fourth decode finds the stream
// used up and must raise.
TEST(ByteMarshallerTest, OneByteEachWay) {
  auto stream = std::make_shared<ByteStream>();
  for (std::uint8_t value : {std::uint8_t{0}, std::uint8_t{7}, std::uint8_t{255}}) {
    ByteMarshaller::Encode(stream, value, nullptr);
  }
  EXPECT_EQ(Content(*stream), (std::vector<std::uint8_t>{0, 7, 255}));
  EXPECT_EQ(ByteMarshaller::Decode(stream, nullptr), 0);
  EXPECT_EQ(ByteMarshaller::Decode(stream, nullptr), 7);
  EXPECT_EQ(ByteMarshaller::Decode(stream, nullptr), 255);
  EXPECT_THROW(ByteMarshaller::Decode(stream, nullptr), brix::corekit::wirex::RemoteCallError);
}

}  // namespace
