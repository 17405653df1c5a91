// The message buffer: content, read position, growth and the frame headroom.
#include "brix/corekit/wirex/ByteStream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "brix/corekit/wirex/RemoteCallError.h"

namespace {

using brix::corekit::wirex::ByteStream;
using brix::corekit::wirex::RemoteCallError;

// Copies the whole content from Data(), whatever the read position, so a comparison neither
// depends on earlier reads nor moves the position.
std::vector<std::uint8_t> Content(const ByteStream& s) { return {s.Data(), s.Data() + s.Size()}; }

TEST(ByteStreamTest, ReadsWhatWasWrittenInOrder) {
  ByteStream s(8);
  const std::uint8_t a[] = {1, 2, 3};
  const std::uint8_t b[] = {4, 5};
  s.Write(a, 3);
  s.Write(b, 2);
  // A null source is accepted only because the length is 0; the same pointer with length 1 must
  // throw, as the last check here shows.
  s.Write(nullptr, 0);
  EXPECT_EQ(s.Size(), 5u);
  EXPECT_EQ(s.Remaining(), 5u);
  const std::uint8_t* first = s.Read(2);
  EXPECT_EQ(first[0], 1);
  EXPECT_EQ(first[1], 2);
  EXPECT_EQ(s.ReadPosition(), 2u);
  const std::uint8_t* rest = s.Read(3);
  EXPECT_EQ(std::vector<std::uint8_t>(rest, rest + 3), (std::vector<std::uint8_t>{3, 4, 5}));
  EXPECT_EQ(s.Remaining(), 0u);
  EXPECT_NO_THROW(s.Read(0));
  EXPECT_THROW(s.Write(nullptr, 1), std::invalid_argument);
}

// A read past the end is a malformed message of the peer's: a runtime error
// (what a client catching wirex::Error catches), never a logic error.
TEST(ByteStreamTest, ReadPastTheEndRaisesARuntimeErrorAndLeavesThePosition) {
  // The last row guards against wrap-around: 5 + 0xFFFFFFFF is 4 in 32 bits, which would pass a
  // check against size 9, so the request has to be refused against the 4 bytes that remain.
  const struct {
    unsigned content;
    unsigned readFirst;
    unsigned ask;
  } rows[] = {{0, 0, 1}, {3, 0, 4}, {4, 1, 4}, {9, 9, 1}, {9, 5, 0xFFFFFFFFu}};
  for (const auto& row : rows) {
    SCOPED_TRACE("content " + std::to_string(row.content) + ", at " + std::to_string(row.readFirst) + ", ask " +
                 std::to_string(row.ask));
    ByteStream s;
    std::vector<std::uint8_t> bytes(row.content, 7);
    // In the empty row bytes.data() may be null, which Write takes for a length of 0.
    s.Write(bytes.data(), row.content);
    s.Read(row.readFirst);
    // Caught by hand because the message is compared too; an exception of another type leaves the
    // test body and fails the test.
    try {
      s.Read(row.ask);
      ADD_FAILURE() << "no error";
    } catch (const RemoteCallError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(std::to_string(row.ask) + " bytes asked at offset " +
                                                 std::to_string(row.readFirst) + " of a " +
                                                 std::to_string(row.content) + "-byte message"));
    }
    EXPECT_EQ(s.ReadPosition(), row.readFirst);
    // Reading exactly what is left proves the refused read consumed nothing; where readFirst
    // equals content, this is a read of 0 bytes at the end.
    EXPECT_NO_THROW(s.Read(row.content - row.readFirst));
  }
}

TEST(ByteStreamTest, GrowsKeepingTheContentAndThePosition) {
  ByteStream s(4);
  std::vector<std::uint8_t> bytes(10000);
  std::iota(bytes.begin(), bytes.end(), 0);
  s.Write(bytes.data(), 3);
  s.Read(2);
  // After the first 3 bytes come ten pieces of 997, reaching 9973, and a last one of 27, so growth
  // happens with a read position of 2 already set.
  for (std::size_t at = 3; at < bytes.size(); at += 997) {
    const unsigned n = static_cast<unsigned>(std::min<std::size_t>(997, bytes.size() - at));
    s.Write(bytes.data() + at, n);
  }
  EXPECT_EQ(Content(s), bytes);
  EXPECT_GE(s.Capacity(), bytes.size());
  EXPECT_EQ(s.ReadPosition(), 2u);
  EXPECT_EQ(*s.Read(1), 2);
}

TEST(ByteStreamTest, SeekAndResize) {
  ByteStream s;
  const std::uint8_t a[] = {1, 2, 3, 4};
  s.Write(a, 4);
  s.Read(4);
  s.Seek(1);
  EXPECT_EQ(*s.Read(1), 2);
  // The end itself is a valid position: 4 of 4 is taken, 5 is refused and leaves the position at
  // 4.
  EXPECT_NO_THROW(s.Seek(4));
  EXPECT_THROW(s.Seek(5), std::out_of_range);
  EXPECT_EQ(s.ReadPosition(), 4u);

  // The position was 4 before this call, so the 0 expected below comes from Resize rewinding.
  std::uint8_t* body = s.Resize(200);
  EXPECT_EQ(s.Size(), 200u);
  EXPECT_EQ(s.ReadPosition(), 0u);
  EXPECT_EQ(body, s.MutableData());
  std::memset(body, 0x5A, 200);
  EXPECT_EQ(s.Read(200)[199], 0x5A);
}

TEST(ByteStreamTest, HeadroomSitsJustBeforeTheContentAndSurvivesGrowth) {
  for (std::size_t capacity : {std::size_t{0}, std::size_t{9}, std::size_t{4096}}) {
    SCOPED_TRACE(capacity);
    ByteStream s(capacity);
    const std::uint8_t a[] = {0xC0, 0xFF, 0xEE};
    s.Write(a, 3);
    for (std::size_t header : {std::size_t{1}, std::size_t{9}, ByteStream::kHeadroom}) {
      EXPECT_EQ(s.Header(header) + header, s.Data());
    }
    EXPECT_THROW(s.Header(ByteStream::kHeadroom + 1), std::invalid_argument);
    std::memset(s.Header(9), 0xAA, 9);
    EXPECT_EQ(Content(s), (std::vector<std::uint8_t>{0xC0, 0xFF, 0xEE})) << "header bytes never touch the content";
    // 3 + 5000 bytes exceed even the largest capacity asked for above, 4096.
    std::vector<std::uint8_t> more(5000, 1);
    s.Write(more.data(), 5000);
    // Header and Data are asked for again because growth may move the buffer, leaving earlier
    // pointers stale.
    EXPECT_EQ(s.Header(9) + 9, s.Data());
    EXPECT_EQ(s.Data()[0], 0xC0);
  }
}

}  // namespace
