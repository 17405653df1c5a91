/*
 * Pins the wire format byte by byte and checks that reading undoes writing. Frames pass through a
 * MemoryConnection: what Frame::Write hands to it is compared with golden bytes, or copied to its
 * input and read back through Frame::Read, while Frame::Parse judges bytes already in memory. The
 * bodies of the hello, its acknowledgement and the join are encoded and decoded directly on a
 * ByteStream. Most tests run a table of rows, and outputs are often preset to stale values, to
 * show that success replaces them and failure leaves them alone.
 */
#include "wire/Frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "MemoryConnection.h"

namespace brix::corekit::wirex {
namespace {

using Bytes = std::vector<std::uint8_t>;

using ::brix::testing::MemoryConnection;

// Appends after what the stream already holds and leaves its read position where it was, so a test
// may call it twice to put a prefix before the bytes under test.
void Fill(ByteStream& stream, const Bytes& bytes) {
  stream.Write(bytes.data(), static_cast<unsigned>(bytes.size()));
}

// Copies the stream from its first byte, whatever the read position: bytes already read are still
// part of the result.
Bytes Content(const ByteStream& stream) { return Bytes(stream.Data(), stream.Data() + stream.Size()); }

// The first operand is taken by value and grown, so a shared prefix such as okHeader can be used
// in many rows unchanged.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FrameWrite, HeaderBytesAndOneWritePerFrame) {
  struct Row {
    const char* name;
    FrameKind kind;
    std::uint32_t callId;
    Bytes body;
    Bytes header;
  };
  // Nine header bytes: a four-byte length, one byte of kind, a four-byte call id, numbers low byte
  // first. The length counts the kind, the call id and the body, so it is the body's size plus 5:
  // three bytes give 0x08, sixteen give 0x15, and 0x1FB (507) gives 512, written 00 02 00 00.
  const std::vector<Row> rows = {
      {"empty hello ack", FrameKind::kHelloAck, 0, {}, {0x05, 0, 0, 0, 0x02, 0, 0, 0, 0}},
      {"request", FrameKind::kRequest, 1, {0xAA, 0xBB, 0xCC}, {0x08, 0, 0, 0, 0x03, 0x01, 0, 0, 0}},
      {"call id byte order", FrameKind::kReply, 0x12345678, {0x01}, {0x06, 0, 0, 0, 0x04, 0x78, 0x56, 0x34, 0x12}},
      {"largest call id", FrameKind::kRefused, 0xFFFFFFFFu, {}, {0x05, 0, 0, 0, 0x07, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"lane key", FrameKind::kLaneKey, 2, Bytes(16, 0x11), {0x15, 0, 0, 0, 0x08, 0x02, 0, 0, 0}},
      {"join", FrameKind::kJoin, 0, {0x22}, {0x06, 0, 0, 0, 0x09, 0, 0, 0, 0}},
      {"live view", FrameKind::kLiveView, 3, {}, {0x05, 0, 0, 0, 0x0A, 0x03, 0, 0, 0}},
      {"length byte order", FrameKind::kFailed, 7, Bytes(0x1FB, 0x5A), {0x00, 0x02, 0, 0, 0x06, 0x07, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryConnection connection;
    ByteStream body;
    Fill(body, row.body);
    // Moves the read position off the start, so the checks below show that Write sends the whole
    // body, not just the unread rest, and puts the position back or never moves it. An empty body
    // has no byte to read.
    if (!row.body.empty()) body.Read(1);
    const std::size_t position = body.ReadPosition();

    ASSERT_TRUE(Frame::Write(connection, row.kind, row.callId, body));

    // Header and body must reach the connection in a single write; two writes would let another
    // writer's bytes fall between them.
    ASSERT_EQ(connection.writes.size(), 1u);
    EXPECT_EQ(connection.writes[0], Concat(row.header, row.body));
    EXPECT_EQ(Content(body), row.body);
    EXPECT_EQ(body.ReadPosition(), position);
  }
}

TEST(FrameWrite, FailedWriteIsReported) {
  MemoryConnection connection;
  connection.failWrites = true;
  ByteStream body;
  Fill(body, {1, 2, 3});
  EXPECT_FALSE(Frame::Write(connection, FrameKind::kRequest, 9, body));
}

TEST(FrameReadWrite, RoundTripsEveryKindAndBodySize) {
  const std::vector<FrameKind> kinds = {FrameKind::kHello,      FrameKind::kHelloAck, FrameKind::kRequest,
                                        FrameKind::kReply,      FrameKind::kNotHandled, FrameKind::kFailed,
                                        FrameKind::kRefused};
  // The largest size needs a third length byte: 70000 + 5 is 0x11175. Size 0 covers a frame that
  // is a header alone.
  const std::vector<std::size_t> sizes = {0, 1, 47, 48, 49, 70000};
  std::uint32_t callId = 3;
  for (FrameKind kind : kinds) {
    for (std::size_t size : sizes) {
      SCOPED_TRACE(std::string(ToText(kind)) + ", body " + std::to_string(size));
      Bytes payload(size);
      // Neighbouring bytes differ by 31 modulo 256 and the start depends on the size, so a
      // shifted, swapped or dropped byte shows up in the comparison.
      for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + size);
      MemoryConnection connection;
      ByteStream out;
      Fill(out, payload);
      ASSERT_TRUE(Frame::Write(connection, kind, callId, out));
      connection.input = connection.writes.at(0);

      FrameHeader header{};
      ByteStream in;
      // Read must replace what the stream held: if it appended, these five bytes would stand
      // before the payload.
      in.Write("stale", 5);
      // The limit passed is exactly the body's size, which must still be accepted: it counts body
      // bytes without the header, so an empty body passes even with a limit of 0.
      ASSERT_EQ(Frame::Read(connection, size, header, in), ReadStatus::kOk);
      EXPECT_EQ(header.kind, kind);
      EXPECT_EQ(header.callId, callId);
      EXPECT_EQ(header.length, size + 5);
      EXPECT_EQ(Content(in), payload);
      EXPECT_EQ(in.ReadPosition(), 0u);
      EXPECT_EQ(connection.readAt, connection.input.size());
      ++callId;
    }
  }
}

// Read and Parse judge the same bytes alike; Read never asks for more than
// the header of a frame it refuses, nor allocates for it.
TEST(FrameReadParse, MalformedOversizedAndTruncatedInput) {
  // Applies to the body alone: a length of 0x15 (21) means 16 body bytes and passes, 0x16 means 17
  // and is too large.
  constexpr std::size_t kMax = 16;
  struct Row {
    const char* name;
    Bytes bytes;
    ReadStatus status;
    std::size_t consumed;  // Parse, on kOk
  };
  // Length 7 announces two body bytes, so the whole frame takes 9 + 2 = 11 bytes.
  const Bytes okHeader = {0x07, 0, 0, 0, 0x04, 0x2A, 0, 0, 0};
  // Input that ends early is kClosed for both functions, whether it stops in the header or in the
  // body. In the last row the kind and the length are both bad, and kMalformed must win over
  // kTooLarge. Lengths below 5 cannot even cover the kind and the call id.
  const std::vector<Row> rows = {
      {"nothing", {}, ReadStatus::kClosed, 0},
      {"half a header", {0x07, 0, 0, 0, 0x04}, ReadStatus::kClosed, 0},
      {"header, no body", okHeader, ReadStatus::kClosed, 0},
      {"body cut short", Concat(okHeader, {0x01}), ReadStatus::kClosed, 0},
      {"whole frame", Concat(okHeader, {0x01, 0x02}), ReadStatus::kOk, 11},
      {"frame then more", Concat(okHeader, {0x01, 0x02, 0x09, 0x09}), ReadStatus::kOk, 11},
      {"empty body", {0x05, 0, 0, 0, 0x05, 0, 0, 0, 0}, ReadStatus::kOk, 9},
      {"body at the maximum", Concat({0x15, 0, 0, 0, 0x03, 0, 0, 0, 0}, Bytes(16, 0xEE)), ReadStatus::kOk, 25},
      {"body one past the maximum", Concat({0x16, 0, 0, 0, 0x03, 0, 0, 0, 0}, Bytes(17, 0xEE)),
       ReadStatus::kTooLarge, 0},
      {"length near 4 GiB", {0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0, 0, 0, 0}, ReadStatus::kTooLarge, 0},
      {"length 0", {0x00, 0, 0, 0, 0x03, 0, 0, 0, 0}, ReadStatus::kMalformed, 0},
      {"length 4", {0x04, 0, 0, 0, 0x03, 0, 0, 0, 0}, ReadStatus::kMalformed, 0},
      {"kind 0", {0x05, 0, 0, 0, 0x00, 0, 0, 0, 0}, ReadStatus::kMalformed, 0},
      {"kind 10, the last known", {0x05, 0, 0, 0, 0x0A, 0, 0, 0, 0}, ReadStatus::kOk, 9},
      {"kind 11", {0x05, 0, 0, 0, 0x0B, 0, 0, 0, 0}, ReadStatus::kMalformed, 0},
      {"kind 255, huge length", {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0, 0, 0, 0}, ReadStatus::kMalformed, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FrameHeader parsed{};
    // A value no row expects, so that Parse is seen to set it, to 0 on each failure as well.
    std::size_t consumed = 99;
    EXPECT_EQ(Frame::Parse(row.bytes.data(), row.bytes.size(), kMax, parsed, consumed), row.status);
    EXPECT_EQ(consumed, row.status == ReadStatus::kOk ? row.consumed : 0u);

    MemoryConnection connection;
    connection.input = row.bytes;
    FrameHeader header{};
    ByteStream body;
    // Taken before the read, to show below that a refused frame's announced length caused no
    // allocation.
    const std::size_t capacity = body.Capacity();
    EXPECT_EQ(Frame::Read(connection, kMax, header, body), row.status);
    if (row.status == ReadStatus::kOk) {
      // For the row with more bytes after the frame, Read must stop at 11 and leave the rest for
      // the next call.
      EXPECT_EQ(connection.readAt, row.consumed);
      EXPECT_EQ(body.Size(), row.consumed - kFrameHeaderSize);
      EXPECT_EQ(header.length, parsed.length);
      EXPECT_EQ(header.callId, parsed.callId);
    }
    if (row.status == ReadStatus::kTooLarge || row.status == ReadStatus::kMalformed) {
      EXPECT_EQ(connection.readAt, kFrameHeaderSize);
      EXPECT_EQ(body.Capacity(), capacity);
      // The header is filled in even for a refused frame, so the caller can see the announced
      // length. The top byte is widened before its shift because 0xFF << 24 does not fit a signed
      // int.
      EXPECT_EQ(header.length, row.bytes[0] | row.bytes[1] << 8 | row.bytes[2] << 16 |
                                   static_cast<std::uint32_t>(row.bytes[3]) << 24);
    }
  }
}

TEST(FrameParse, FramesBackToBack) {
  MemoryConnection connection;
  // Each frame has as many body bytes as its id, all of that value, so frames of 10, 11 and 12
  // bytes follow each other and a wrong step lands on the wrong bytes.
  for (std::uint32_t id = 1; id <= 3; ++id) {
    ByteStream body;
    Bytes payload(id, static_cast<std::uint8_t>(id));
    Fill(body, payload);
    ASSERT_TRUE(Frame::Write(connection, FrameKind::kReply, id, body));
  }
  Bytes all;
  for (const Bytes& w : connection.writes) all = Concat(all, w);

  std::size_t at = 0;
  for (std::uint32_t id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    FrameHeader header{};
    std::size_t consumed = 0;
    // Parse gets all the remaining bytes, not one frame's worth, and must report through consumed
    // where the next frame begins.
    ASSERT_EQ(Frame::Parse(all.data() + at, all.size() - at, 64, header, consumed), ReadStatus::kOk);
    EXPECT_EQ(header.callId, id);
    EXPECT_EQ(Bytes(all.data() + at + kFrameHeaderSize, all.data() + at + consumed), Bytes(id, static_cast<std::uint8_t>(id)));
    at += consumed;
  }
  EXPECT_EQ(at, all.size());
}

TEST(FrameHello, RoundTrips) {
  // The lists cover no modules, an empty name, a name with a zero byte inside (its length, 10, is
  // given because a plain literal would end at the zero) and the largest number of modules
  // allowed.
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"vexoprinterbillingcounter", "vexo", "unitlink"},
      {"", std::string("nul\0inside", 10)},
      std::vector<std::string>(kMaxHelloModules, "m"),
  };
  for (const auto& modules : lists) {
    SCOPED_TRACE(modules.size());
    ByteStream body;
    Frame::EncodeHello(body, modules);
    // Decoding must replace the list rather than add to it.
    std::vector<std::string> decoded = {"stale"};
    ASSERT_TRUE(Frame::DecodeHello(body, decoded));
    EXPECT_EQ(decoded, modules);
    EXPECT_EQ(body.Remaining(), 0u);
  }
}

TEST(FrameHello, GoldenBody) {
  ByteStream body;
  Frame::EncodeHello(body, {"ab", "c"});
  // A four-byte count, then each name as a four-byte length and its bytes, with no terminator.
  EXPECT_EQ(Content(body), (Bytes{2, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 1, 0, 0, 0, 'c'}));
}

// The hello both ways, with and without the features block: each row's bytes
// are what EncodeHello writes (unless the row is only read: a later writer's
// block) and what DecodeHello reads back. Today's hello is the first row;
// every other's count is one more than its modules, its last entry the
// block, so today's reader takes it for one module more.
TEST(FrameHello, GoldenBodiesWithAndWithoutTheFeaturesBlock) {
  struct Row {
    const char* name;
    std::vector<std::string> modules;
    std::optional<ProtocolFeatures> features;
    Bytes bytes;
    bool readOnly;
  };
  const ProtocolFeatures lanes = ProtocolFeatures::Ours();
  // A block is 00 46, the version, the number of feature bytes, those bytes low first, any later
  // fields, and last its own total size. Features 0x201 need two bytes, 01 02, making 2 + 1 + 1 +
  // 2 + 1 = 7. In the version 3 row the size byte 8 lets the reader step over the two EE bytes. In
  // the last row nine feature bytes make 14, and the ninth is dropped because the features are
  // kept in 64 bits.
  const std::vector<Row> rows = {
      {"today's hello", {"ab", "c"}, std::nullopt, {2, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 1, 0, 0, 0, 'c'}, false},
      {"lanes taken",
       {"ab", "c"},
       lanes,
       {3, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 1, 0, 0, 0, 'c', 6, 0, 0, 0, 0x00, 0x46, 0x02, 0x01, 0x01, 0x06},
       false},
      {"no feature taken", {"ab"}, ProtocolFeatures(2, 0), {2, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 5, 0, 0, 0, 0x00, 0x46, 0x02, 0x00, 0x05}, false},
      {"no modules, lanes taken", {}, lanes, {1, 0, 0, 0, 6, 0, 0, 0, 0x00, 0x46, 0x02, 0x01, 0x01, 0x06}, false},
      {"feature 9 needs a second byte", {}, ProtocolFeatures(2, 0x201),
       {1, 0, 0, 0, 7, 0, 0, 0, 0x00, 0x46, 0x02, 0x02, 0x01, 0x02, 0x07}, false},
      {"a later version's field is skipped", {"ab"}, ProtocolFeatures(3, 1),
       {2, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 8, 0, 0, 0, 0x00, 0x46, 0x03, 0x01, 0x01, 0xEE, 0xEE, 0x08}, true},
      {"features past the 64th are not kept", {}, ProtocolFeatures(2, 1),
       {1, 0, 0, 0, 14, 0, 0, 0, 0x00, 0x46, 0x02, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x0E}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The read-only rows hold bytes that the encoder would not produce from the decoded features,
    // so only decoding is checked.
    if (!row.readOnly) {
      ByteStream written;
      if (row.features) {
        Frame::EncodeHello(written, row.modules, *row.features);
      } else {
        Frame::EncodeHello(written, row.modules);
      }
      EXPECT_EQ(Content(written), row.bytes);
    }
    ByteStream body;
    Fill(body, row.bytes);
    std::vector<std::string> modules;
    // Preset so that a hello without a block must clear it: left alone, it would pass for features
    // the peer never sent.
    std::optional<ProtocolFeatures> features = ProtocolFeatures(9, 9);
    ASSERT_TRUE(Frame::DecodeHello(body, modules, &features));
    EXPECT_EQ(modules, row.modules);
    EXPECT_EQ(features, row.features);
    EXPECT_EQ(body.Remaining(), 0u);
  }
}

TEST(FrameHello, EncodeRefusesTooManyModules) {
  ByteStream body;
  EXPECT_THROW(Frame::EncodeHello(body, std::vector<std::string>(kMaxHelloModules + 1, "m")),
               std::invalid_argument);
  // The block takes an entry: the largest list leaves no room for it.
  EXPECT_THROW(Frame::EncodeHello(body, std::vector<std::string>(kMaxHelloModules, "m"), ProtocolFeatures::Ours()),
               std::invalid_argument);
  // A name that would read back as a block.
  EXPECT_THROW(Frame::EncodeHello(body, {std::string("\0F\2\0\5", 5)}), std::invalid_argument);
  // The refusals come before anything is written, so a caller that catches the exception still has
  // an empty body.
  EXPECT_EQ(body.Size(), 0u);
}

TEST(FrameHello, DecodeRefusesMalformedBodies) {
  struct Row {
    const char* name;
    Bytes bytes;
  };
  // The count is 0x0101, low byte first. Nothing is cut short, so the number of modules is the
  // only thing wrong with this body.
  Bytes tooMany = {0x01, 0x01, 0, 0};  // 257 empty names, all present
  for (int i = 0; i < 257; ++i) tooMany = Concat(tooMany, {0, 0, 0, 0});
  // Each row breaks one rule. A block must be the last entry and the only one, of version 2 or
  // later, and at least 5 bytes long. Two feature bytes need a size of 7, so a block of 6 claiming
  // two is refused. The row with 33 feature bytes has a correct size, 4 + 33 + 1 = 38, so it is
  // their number that is refused.
  const std::vector<Row> rows = {
      {"empty body", {}},
      {"count cut short", {0x01, 0, 0}},
      {"count without names", {0x01, 0, 0, 0}},
      {"name length cut short", {0x01, 0, 0, 0, 0x02, 0}},
      {"name runs past the body", {0x01, 0, 0, 0, 0x03, 0, 0, 0, 'a', 'b'}},
      {"negative name length", {0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
      {"count beyond the body", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"second name missing", {0x02, 0, 0, 0, 0x01, 0, 0, 0, 'a'}},
      {"bytes after the last name", {0x01, 0, 0, 0, 0x01, 0, 0, 0, 'a', 'z'}},
      {"257 modules", tooMany},
      {"a block before a module", {0x02, 0, 0, 0, 0x05, 0, 0, 0, 0x00, 0x46, 0x02, 0x00, 0x05, 0x01, 0, 0, 0, 'a'}},
      {"two blocks", {0x02, 0, 0, 0, 0x05, 0, 0, 0, 0x00, 0x46, 0x02, 0x00, 0x05, 0x05, 0, 0, 0, 0x00, 0x46, 0x02,
                      0x00, 0x05}},
      {"a block of version 1", {0x01, 0, 0, 0, 0x05, 0, 0, 0, 0x00, 0x46, 0x01, 0x00, 0x05}},
      {"a block of version 0", {0x01, 0, 0, 0, 0x05, 0, 0, 0, 0x00, 0x46, 0x00, 0x00, 0x05}},
      {"a block whose size byte is not its size", {0x01, 0, 0, 0, 0x05, 0, 0, 0, 0x00, 0x46, 0x02, 0x00, 0x06}},
      {"a block whose features run past it", {0x01, 0, 0, 0, 0x06, 0, 0, 0, 0x00, 0x46, 0x02, 0x02, 0x01, 0x06}},
      {"a block shorter than its fixed part", {0x01, 0, 0, 0, 0x04, 0, 0, 0, 0x00, 0x46, 0x02, 0x04}},
      {"a block of 33 feature bytes", Concat(Concat({0x01, 0, 0, 0, 38, 0, 0, 0, 0x00, 0x46, 0x02, 33}, Bytes(33, 0)),
                                             {38})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ByteStream body;
    // One byte is put in front and read, so the body starts at position 1. A failed decode must
    // return there, which a plain rewind to 0 would not do.
    Fill(body, {0x77});
    Fill(body, row.bytes);
    body.Read(1);
    std::vector<std::string> out = {"kept"};
    std::optional<ProtocolFeatures> features = ProtocolFeatures(9, 9);
    EXPECT_FALSE(Frame::DecodeHello(body, out, &features));
    // On failure neither output may change, even where a good name came before the bad part.
    EXPECT_EQ(out, std::vector<std::string>{"kept"});
    EXPECT_EQ(features, ProtocolFeatures(9, 9));
    EXPECT_EQ(body.ReadPosition(), 1u);
  }
}

// The acknowledgement both ways: today's (the checksum alone) and with the
// server's offer after it. Each row's bytes are what EncodeHelloAck writes
// (unless only read) and what DecodeHelloAck reads; the rows that fail say
// so. Today's reader takes the whole body for the checksum text, which it
// never compares.
TEST(FrameHelloAck, GoldenBodiesWithAndWithoutTheFeaturesBlock) {
  struct Row {
    const char* name;
    std::string checksum;
    std::optional<ProtocolFeatures> offered;
    Bytes bytes;
    bool readOnly;
    bool valid;
  };
  const Bytes sum = {'0', '1', '2', '3', 'A', 'B', 'C', 'D'};
  // The acknowledgement has no count or lengths, so a block is found from the end: with lanes
  // offered the last byte, 6, leads back to 00 46 at offset 8, and what precedes it is the
  // checksum. In "AB\x03" the last byte leads to no such start, so the whole body is checksum.
  // Once 00 46 is found, a bad version or feature count fails the decode instead of passing as
  // checksum text.
  const std::vector<Row> rows = {
      {"today's acknowledgement", "0123ABCD", std::nullopt, sum, false, true},
      {"today's, empty checksum", "", std::nullopt, {}, false, true},
      {"lanes offered", "0123ABCD", ProtocolFeatures::Ours(), Concat(sum, {0x00, 0x46, 0x02, 0x01, 0x01, 0x06}), false,
       true},
      {"nothing offered", "0123ABCD", ProtocolFeatures(2, 0), Concat(sum, {0x00, 0x46, 0x02, 0x00, 0x05}), false, true},
      {"empty checksum, lanes offered", "", ProtocolFeatures::Ours(), {0x00, 0x46, 0x02, 0x01, 0x01, 0x06}, false,
       true},
      {"a later version with feature 9 and a field", "AB", ProtocolFeatures(7, 0x201),
       {'A', 'B', 0x00, 0x46, 0x07, 0x02, 0x01, 0x02, 0xEE, 0x08}, true, true},
      {"a checksum whose last byte is no block's size", "AB\x03", std::nullopt, {'A', 'B', 0x03}, true, true},
      {"a block of version 1", "", std::nullopt, Concat(sum, {0x00, 0x46, 0x01, 0x00, 0x05}), true, false},
      {"a block whose features run past it", "", std::nullopt, Concat(sum, {0x00, 0x46, 0x02, 0x09, 0x05}), true,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.readOnly) {
      ByteStream written;
      // A null pointer means no offer, and then the checksum is written alone.
      Frame::EncodeHelloAck(written, row.checksum, row.offered ? &*row.offered : nullptr);
      EXPECT_EQ(Content(written), row.bytes);
    }
    ByteStream body;
    Fill(body, row.bytes);
    std::string checksum = "kept";
    std::optional<ProtocolFeatures> offered = ProtocolFeatures(9, 9);
    ASSERT_EQ(Frame::DecodeHelloAck(body, checksum, offered), row.valid);
    if (row.valid) {
      EXPECT_EQ(checksum, row.checksum);
      EXPECT_EQ(offered, row.offered);
    } else {
      // The failing rows' own checksum and offer are not looked at: both outputs must keep their
      // presets.
      EXPECT_EQ(checksum, "kept");
      EXPECT_EQ(offered, ProtocolFeatures(9, 9));
    }
  }
}

TEST(FrameJoin, GoldenBodyRoundTripAndMalformed) {
  const std::string key(kLaneKeyBytes, '\x5A');
  ByteStream body;
  Frame::EncodeJoin(body, key, {"ab"});
  // The key stands first with no length before it, as its size is fixed; the rest is encoded like
  // a hello.
  EXPECT_EQ(Content(body), Concat(Bytes(kLaneKeyBytes, 0x5A), {1, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'}));
  std::string decodedKey;
  std::vector<std::string> modules;
  ASSERT_TRUE(Frame::DecodeJoin(body, decodedKey, modules));
  EXPECT_EQ(decodedKey, key);
  EXPECT_EQ(modules, std::vector<std::string>{"ab"});

  // A key of any other size would shift the module list for the reader, so it is refused when
  // encoding.
  EXPECT_THROW(Frame::EncodeJoin(body, "short", {}), std::invalid_argument);

  struct Row {
    const char* name;
    Bytes bytes;
  };
  // The second row fails because even an empty module list needs its four-byte count; the third
  // announces one module and ends there.
  const std::vector<Row> rows = {
      {"shorter than a key", Bytes(kLaneKeyBytes - 1, 0x01)},
      {"a key and nothing else", Bytes(kLaneKeyBytes, 0x01)},
      {"a key and a bad hello", Concat(Bytes(kLaneKeyBytes, 0x01), {0x01, 0, 0, 0})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ByteStream bad;
    Fill(bad, row.bytes);
    std::string outKey = "kept";
    std::vector<std::string> out = {"kept"};
    EXPECT_FALSE(Frame::DecodeJoin(bad, outKey, out));
    EXPECT_EQ(outKey, "kept");
    EXPECT_EQ(out, std::vector<std::string>{"kept"});
    // The position goes back to the start even when the key was complete and only the list after
    // it was bad.
    EXPECT_EQ(bad.ReadPosition(), 0u);
  }
}

}  // namespace
}  // namespace brix::corekit::wirex
