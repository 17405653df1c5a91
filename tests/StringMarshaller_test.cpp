// Texts in messages: a 4-byte little-endian length, then the bytes.
#include "brix/corekit/wirex/StringMarshaller.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/IntMarshaller.h"
#include "brix/corekit/wirex/RemoteCallError.h"

namespace {

using brix::corekit::wirex::ByteStream;
using brix::corekit::wirex::IntMarshaller;
using brix::corekit::wirex::StringMarshaller;

// Checks the wire form of texts from three sides: a round trip that ties SizeOf, Encode and Decode
// together, one exact byte sequence, and lengths that Decode has to refuse. Each case fills a
// ByteStream of its own, so no position or content carries over to the next.
std::vector<std::uint8_t> Content(const ByteStream& s) { return {s.Data(), s.Data() + s.Size()}; }

TEST(StringMarshallerTest, SizeOfIsWhatEncodeAppendsAndDecodeGivesTheTextBack) {
  const std::string rows[] = {"", "18.0.0", std::string("a\0b", 3), std::string(3, '\0'), std::string(5000, 'x'),
                              "\xFF\xFE quote\" end"};
  for (const auto& text : rows) {
    SCOPED_TRACE(testing::PrintToString(text.substr(0, 20)) + " of " + std::to_string(text.size()));
    auto stream = std::make_shared<ByteStream>();
    // A byte ahead of the text puts it at offset 1, which a marshaller counting from the front of
    // the stream would get wrong. For "18.0.0" the stream then holds 11 bytes and SizeOf has to
    // give 10: four of length and six of text.
    const std::uint8_t lead = 0x42;
    stream->Write(&lead, 1);
    StringMarshaller::Encode(stream, text, nullptr);
    EXPECT_EQ(static_cast<int>(stream->Size()) - 1, StringMarshaller::SizeOf(text));
    stream->Read(1);
    EXPECT_EQ(StringMarshaller::Decode(stream, nullptr), text);
    EXPECT_EQ(stream->Remaining(), 0u);
  }
}

TEST(StringMarshallerTest, GoldenBytes) {
  auto stream = std::make_shared<ByteStream>();
  StringMarshaller::Encode(stream, std::string("18\0", 3), nullptr);
  EXPECT_EQ(Content(*stream), (std::vector<std::uint8_t>{0x03, 0x00, 0x00, 0x00, '1', '8', 0x00}));
}

TEST(StringMarshallerTest, BadLengthRaisesAndReadsNothingBeyond) {
  const struct {
    const char* name;
    std::int32_t length;
    std::size_t bodyBytes;
  } rows[] = {
      {"negative", -1, 8},   {"most negative", INT32_MIN, 8}, {"one past the body", 5, 4},
      {"far past", INT32_MAX, 16}, {"length cut short", 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto stream = std::make_shared<ByteStream>();
    if (std::string(row.name) == "length cut short") {
      const std::uint8_t two[] = {1, 0};
      stream->Write(two, 2);
    } else {
      // The length is written on its own, so it can disagree with the body, such as 5 over 4
      // bytes.
      IntMarshaller::Encode(stream, row.length, nullptr);
      std::vector<std::uint8_t> body(row.bodyBytes, 'z');
      stream->Write(body.data(), static_cast<unsigned>(body.size()));
    }
    const std::size_t size = stream->Size();
    EXPECT_THROW(StringMarshaller::Decode(stream, nullptr), brix::corekit::wirex::RemoteCallError);
    // A refused text leaves even its length unread, so the position is where it was before the
    // call.
    EXPECT_EQ(stream->ReadPosition(), 0u);
    EXPECT_EQ(stream->Size(), size);
  }
}

}  // namespace
