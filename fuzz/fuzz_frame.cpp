// The runtime's frame reader on arbitrary bytes: Frame::Parse over a buffer,
// Frame::Read over an in-memory byte channel fed the same bytes, and
// Frame::DecodeHello and Frame::DecodeHelloAck on the body of every hello
// and acknowledgement frame.
//
// The first input byte picks the largest body accepted (0 to 1020 bytes, so
// the too-large path is reached often); the rest is what a peer sent.
// Checked on every input:
//   - every answer of Parse agrees with a plain model of the format;
//   - Read, frame by frame, gives what Parse gives for the same bytes;
//   - a frame that was accepted, written again with Frame::Write, gives back
//     exactly the bytes it was read from, in one write;
//   - DecodeHello agrees with a plain model of the hello (the features
//     block the last entry or none): it either leaves its outputs and the
//     read position alone, or gives the model's names and block, which
//     EncodeHello turns back into the very same body (a block as this
//     encoder writes it);
//   - DecodeHelloAck agrees with a plain model of the acknowledgement.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "FrameModel.h"
#include "FuzzSupport.h"
#include "MemoryConnection.h"
#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/Ipc/DataConnection.h"
#include "wire/Frame.h"

namespace {

using brix::corekit::wirex::ByteStream;
using brix::corekit::wirex::Frame;
using brix::corekit::wirex::FrameHeader;
using brix::corekit::wirex::FrameKind;
using brix::corekit::wirex::kFrameHeaderSize;
using brix::corekit::wirex::ProtocolFeatures;
using brix::corekit::wirex::ReadStatus;

using brix::testing::MemoryConnection;

void CheckHello(ByteStream& body) {
  std::vector<std::string> names{"untouched"};
  std::optional<ProtocolFeatures> features = ProtocolFeatures(9, 9);
  const std::size_t before = body.ReadPosition();
  const vpbc::fuzz::HelloModel model = vpbc::fuzz::ReadHelloModel(body.Data() + before, body.Size() - before);
  if (!Frame::DecodeHello(body, names, &features)) {
    FUZZ_CHECK(!model.ok);
    FUZZ_CHECK(names.size() == 1 && names[0] == "untouched");
    FUZZ_CHECK(features == ProtocolFeatures(9, 9));
    FUZZ_CHECK(body.ReadPosition() == before);
    return;
  }
  FUZZ_CHECK(model.ok);
  FUZZ_CHECK(body.ReadPosition() == body.Size());
  FUZZ_CHECK(names.size() == model.modules);
  FUZZ_CHECK(features.has_value() == model.block);
  if (features) {
    FUZZ_CHECK(features->Version() == model.features.version && features->Bits() == model.features.bits);
  }
  FUZZ_CHECK(names.size() + (features ? 1 : 0) <= brix::corekit::wirex::kMaxHelloModules);
  // Written again it is the same body, unless its block carried what this
  // encoder does not write (later fields, empty feature bytes).
  if (features && !model.features.canonical) return;
  ByteStream again;
  if (features) {
    Frame::EncodeHello(again, names, *features);
  } else {
    Frame::EncodeHello(again, names);
  }
  FUZZ_CHECK(again.Size() == body.Size() - before);
  FUZZ_CHECK(std::memcmp(again.Data(), body.Data() + before, again.Size()) == 0);
}

void CheckHelloAck(const ByteStream& body) {
  std::string checksum = "untouched";
  std::optional<ProtocolFeatures> offered = ProtocolFeatures(9, 9);
  const vpbc::fuzz::AckModel model = vpbc::fuzz::ReadAckModel(body.Data(), body.Size());
  if (!Frame::DecodeHelloAck(body, checksum, offered)) {
    FUZZ_CHECK(!model.ok);
    FUZZ_CHECK(checksum == "untouched" && offered == ProtocolFeatures(9, 9));
    return;
  }
  FUZZ_CHECK(model.ok);
  FUZZ_CHECK(checksum.size() == model.checksumBytes);
  FUZZ_CHECK(checksum.empty() || std::memcmp(checksum.data(), body.Data(), checksum.size()) == 0);
  FUZZ_CHECK(offered.has_value() == model.block);
  if (offered) FUZZ_CHECK(offered->Version() == model.features.version && offered->Bits() == model.features.bits);
}

void Run(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t maxFrameBytes = static_cast<std::size_t>(data[0]) * 4;
  ++data;
  --size;

  MemoryConnection channel(data, size);
  std::size_t offset = 0;
  for (;;) {
    FrameHeader parsed{};
    std::size_t consumed = 12345;
    const ReadStatus parseStatus = Frame::Parse(data + offset, size - offset, maxFrameBytes, parsed, consumed);
    vpbc::fuzz::CheckAgainstModel(data + offset, size - offset, maxFrameBytes, parseStatus, parsed);

    FrameHeader read{};
    ByteStream body;
    const ReadStatus readStatus = Frame::Read(channel, maxFrameBytes, read, body);
    vpbc::fuzz::CheckAgainstModel(data + offset, size - offset, maxFrameBytes, readStatus, read);

    if (parseStatus != ReadStatus::kOk) {
      FUZZ_CHECK(consumed == 0);
      FUZZ_CHECK(readStatus != ReadStatus::kOk);
      // Once the whole header is there, both readers see the same thing.
      if (size - offset >= kFrameHeaderSize) FUZZ_CHECK(readStatus == parseStatus);
      // A refused header is all that Read takes off the channel.
      if (readStatus == ReadStatus::kTooLarge || readStatus == ReadStatus::kMalformed)
        FUZZ_CHECK(channel.readAt == offset + kFrameHeaderSize);
      return;
    }

    FUZZ_CHECK(readStatus == ReadStatus::kOk);
    FUZZ_CHECK(consumed == kFrameHeaderSize + parsed.length - 5);
    FUZZ_CHECK(read.length == parsed.length && read.kind == parsed.kind && read.callId == parsed.callId);
    FUZZ_CHECK(body.Size() == parsed.length - 5 && body.ReadPosition() == 0);
    FUZZ_CHECK(body.Size() == 0 || std::memcmp(body.Data(), data + offset + kFrameHeaderSize, body.Size()) == 0);
    FUZZ_CHECK(channel.readAt == offset + consumed);

    // The frame written again is byte for byte what came in, in one write.
    channel.writes.clear();
    FUZZ_CHECK(Frame::Write(channel, read.kind, read.callId, body));
    FUZZ_CHECK(channel.writes.size() == 1);
    FUZZ_CHECK(channel.writes[0] == std::vector<std::uint8_t>(data + offset, data + offset + consumed));
    FUZZ_CHECK(body.Size() == parsed.length - 5 && body.ReadPosition() == 0);

    if (read.kind == FrameKind::kHello) CheckHello(body);
    if (read.kind == FrameKind::kHelloAck) CheckHelloAck(body);
    offset += consumed;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vpbc::fuzz::InstallQuietSink();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run(data, size);
  return 0;
}
