/*
 * Turns kinds, call ids and bodies into framed bytes and back, and codes the handshake bodies
 * carried in such frames. Sending goes through Seal, which completes the frame inside the body's
 * own buffer; receiving goes through DecodeHeader, whose verdict Read and Parse both obtain before
 * they deal with the body. The hello, acknowledgement and join decoders work on locals and hand
 * over results only once the body has been accepted. Nothing is kept between calls, so all state
 * lives in the caller's streams and outputs.
 */
#include "wire/Frame.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "brix/corekit/wirex/LittleEndian.h"

namespace brix::corekit::wirex {

namespace {

void PutU32(std::uint8_t* at, std::uint32_t value) { WriteLittleEndianUint32(value, at); }

std::uint32_t GetU32(const std::uint8_t* at) { return ReadLittleEndianUint32(at); }

// A range test, so it relies on the kinds being numbered without gaps. A kind added after
// kLiveView is refused as malformed until the upper bound here names it.
bool KnownKind(std::uint8_t kind) {
  return kind >= static_cast<std::uint8_t>(FrameKind::kHello) && kind <= static_cast<std::uint8_t>(FrameKind::kLiveView);
}

}  // namespace

ReadStatus Frame::DecodeHeader(const std::uint8_t* header, std::size_t maxFrameBytes, FrameHeader& out) {
  out.length = GetU32(header);
  out.kind = static_cast<FrameKind>(header[4]);
  out.callId = GetU32(header + 5);
  // Must come before the size test: with a length of 4 the subtraction below would wrap to a huge
  // value. A length of 5 is the smallest accepted and means an empty body.
  if (out.length < kFrameLengthOverhead || !KnownKind(header[4])) return ReadStatus::kMalformed;
  if (out.length - kFrameLengthOverhead > maxFrameBytes) return ReadStatus::kTooLarge;
  return ReadStatus::kOk;
}

const char* ToText(ReadStatus status) {
  switch (status) {
    case ReadStatus::kOk: return "ok";
    case ReadStatus::kClosed: return "closed";
    case ReadStatus::kTooLarge: return "too large";
    case ReadStatus::kMalformed: return "malformed";
  }
  // Reached only by a value outside the enumerators, since the switch has no default.
  return "unknown status";
}

const char* ToText(FrameKind kind) {
  switch (kind) {
    case FrameKind::kHello: return "hello";
    case FrameKind::kHelloAck: return "hello ack";
    case FrameKind::kRequest: return "request";
    case FrameKind::kReply: return "reply";
    case FrameKind::kNotHandled: return "not handled";
    case FrameKind::kFailed: return "failed";
    case FrameKind::kRefused: return "refused";
    case FrameKind::kLaneKey: return "lane key";
    case FrameKind::kJoin: return "join";
    case FrameKind::kLiveView: return "live view";
  }
  // DecodeHeader casts the received byte to FrameKind before judging it, so the header of a
  // malformed frame can bring such a value here.
  return "unknown kind";
}

bool Frame::WriteText(Ipc::DataConnection& dataConnection, FrameKind kind, std::uint32_t callId,
                      const std::string& text) {
  ByteStream body(text.size());
  body.Write(text.data(), static_cast<unsigned>(text.size()));
  return Write(dataConnection, kind, callId, body);
}

// The result points into the body's storage, so it holds only while the body lives and is not
// regrown. A 3-byte body gets a length field of 8 and a `size` of 12; on nullptr `size` is left as
// it was.
const std::uint8_t* Frame::Seal(FrameKind kind, std::uint32_t callId, ByteStream& body, std::size_t& size) {
  const std::size_t bodySize = body.Size();
  // Keeps length plus overhead within 32 bits, so the cast below cannot cut it.
  if (bodySize > std::numeric_limits<std::uint32_t>::max() - kFrameLengthOverhead) return nullptr;
  std::uint8_t* header = body.Header(kFrameHeaderSize);
  PutU32(header, static_cast<std::uint32_t>(bodySize + kFrameLengthOverhead));
  header[4] = static_cast<std::uint8_t>(kind);
  PutU32(header + 5, callId);
  size = kFrameHeaderSize + bodySize;
  return header;
}

bool Frame::Write(Ipc::DataConnection& dataConnection, FrameKind kind, std::uint32_t callId, ByteStream& body) {
  std::size_t size = 0;
  const std::uint8_t* frame = Seal(kind, callId, body, size);
  return frame != nullptr && dataConnection.WriteAll(frame, size);
}

ReadStatus Frame::Read(Ipc::DataConnection& dataConnection, std::size_t maxFrameBytes, FrameHeader& out,
                       ByteStream& body, bool* truncated) {
  if (truncated != nullptr) *truncated = false;
  std::uint8_t header[kFrameHeaderSize];
  // A stream that ends inside the header also lands here, with `truncated` still false: only a cut
  // within the body sets it.
  if (!dataConnection.ReadExact(header, sizeof header)) return ReadStatus::kClosed;
  const ReadStatus status = DecodeHeader(header, maxFrameBytes, out);
  if (status != ReadStatus::kOk) return status;
  const std::size_t bodySize = out.length - kFrameLengthOverhead;
  // Resize drops whatever the stream held, so a caller may pass the same body for frame after
  // frame.
  std::uint8_t* into = body.Resize(bodySize);
  if (bodySize != 0 && !dataConnection.ReadExact(into, bodySize)) {
    if (truncated != nullptr) *truncated = true;
    return ReadStatus::kClosed;
  }
  return ReadStatus::kOk;
}

ReadStatus Frame::Parse(const std::uint8_t* data, std::size_t size, std::size_t maxFrameBytes, FrameHeader& out,
                        std::size_t& consumed) {
  consumed = 0;
  if (data == nullptr || size < kFrameHeaderSize) return ReadStatus::kClosed;
  const ReadStatus status = DecodeHeader(data, maxFrameBytes, out);
  if (status != ReadStatus::kOk) return status;
  const std::size_t bodySize = out.length - kFrameLengthOverhead;
  // The subtraction cannot wrap, as a full header was required above. With a length field of 8 the
  // frame takes 12 bytes: given 11, this returns kClosed with `consumed` 0, although `out` is
  // already filled.
  if (size - kFrameHeaderSize < bodySize) return ReadStatus::kClosed;
  consumed = kFrameHeaderSize + bodySize;
  return ReadStatus::kOk;
}

namespace {

// `room` is the number of entries left for names: the full maximum for a plain hello, one less
// when a features block takes an entry too.
void CheckModules(const std::vector<std::string>& modules, std::size_t room) {
  if (modules.size() > room) {
    throw std::invalid_argument("hello: " + std::to_string(modules.size()) + " modules, at most " +
                                std::to_string(room) + " allowed");
  }
  for (const std::string& name : modules) {
    // Leaves room for the 4-byte length, so that a name and its prefix together fit a signed
    // 32-bit size.
    if (name.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) - 4) {
      throw std::invalid_argument("hello: module name too long");
    }
    // Such a name would be read back as a features block.
    if (ProtocolFeatures::Marked(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())) {
      throw std::invalid_argument("hello: a module name may not begin with the features block's mark");
    }
  }
}

void PutEntry(ByteStream& body, const std::string& name) {
  std::uint8_t word[4];
  PutU32(word, static_cast<std::uint32_t>(name.size()));
  body.Write(word, 4);
  body.Write(name.data(), static_cast<unsigned>(name.size()));
}

void PutHello(ByteStream& body, const std::vector<std::string>& modules, const std::string* block) {
  std::uint8_t word[4];
  // The block counts as an entry: two modules and a block are announced as 3.
  PutU32(word, static_cast<std::uint32_t>(modules.size() + (block != nullptr ? 1 : 0)));
  body.Write(word, 4);
  for (const std::string& name : modules) PutEntry(body, name);
  if (block != nullptr) PutEntry(body, *block);
}

}  // namespace

void Frame::EncodeHello(ByteStream& body, const std::vector<std::string>& modules) {
  // Runs before the first write, so a refused list adds nothing to the body.
  CheckModules(modules, kMaxHelloModules);
  PutHello(body, modules, nullptr);
}

void Frame::EncodeHello(ByteStream& body, const std::vector<std::string>& modules, const ProtocolFeatures& features) {
  CheckModules(modules, kMaxHelloModules - 1);
  const std::string block = features.Encode();
  PutHello(body, modules, &block);
}

void Frame::EncodeHelloAck(ByteStream& body, const std::string& checksum, const ProtocolFeatures* offered) {
  body.Write(checksum.data(), static_cast<unsigned>(checksum.size()));
  if (offered != nullptr) {
    const std::string block = offered->Encode();
    body.Write(block.data(), static_cast<unsigned>(block.size()));
  }
}

// The block is found from the end, because the checksum carries no length of its own. This looks
// at the whole content, whatever the read position.
bool Frame::DecodeHelloAck(const ByteStream& body, std::string& checksum, std::optional<ProtocolFeatures>& offered) {
  const std::uint8_t* data = body.Data();
  const std::size_t size = body.Size();
  // May just be the checksum's last character. A 40-byte checksum ending in '0' gives 48, more
  // than the body holds, so it is taken as plain text; where the size does fit, the mark decides.
  const std::size_t blockSize = size == 0 ? 0 : data[size - 1];
  if (blockSize >= ProtocolFeatures::kFixedBytes && blockSize <= size &&
      ProtocolFeatures::Marked(data + size - blockSize, blockSize)) {
    ProtocolFeatures read;
    if (!ProtocolFeatures::Decode(data + size - blockSize, blockSize, read)) return false;
    checksum.assign(reinterpret_cast<const char*>(data), size - blockSize);
    offered = read;
    return true;
  }
  checksum.assign(reinterpret_cast<const char*>(data), size);
  offered.reset();
  return true;
}

// Walks the bytes with `at` and `left`, which move together so that `left` is always what remains
// after `at`. For the single module "abc" the body is 11 bytes: 7 are left after the count, 3
// after the name's length and 0 after the name, which is what acceptance requires.
bool Frame::DecodeHello(ByteStream& body, std::vector<std::string>& out, std::optional<ProtocolFeatures>* features) {
  const std::size_t start = body.ReadPosition();
  const std::uint8_t* at = body.Data() + start;
  std::size_t left = body.Remaining();
  if (left < 4) return false;
  const std::uint32_t count = GetU32(at);
  at += 4;
  left -= 4;
  // Every name takes at least its 4-byte length, so a count the body cannot
  // hold is refused before anything is reserved for it.
  if (count > kMaxHelloModules || count > left / 4) return false;
  std::vector<std::string> modules;
  modules.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (left < 4) return false;
    const std::uint32_t length = GetU32(at);
    at += 4;
    left -= 4;
    // Compared with what is left rather than added to a position, so a huge length cannot
    // overflow.
    if (length > left) return false;
    modules.emplace_back(reinterpret_cast<const char*>(at), length);
    at += length;
    left -= length;
  }
  if (left != 0) return false;
  // A features block is the last entry or none: one anywhere else, or one
  // that does not read as a block, makes the hello malformed.
  std::optional<ProtocolFeatures> block;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    const auto* name = reinterpret_cast<const std::uint8_t*>(modules[i].data());
    if (!ProtocolFeatures::Marked(name, modules[i].size())) continue;
    ProtocolFeatures read;
    if (i + 1 != modules.size() || !ProtocolFeatures::Decode(name, modules[i].size(), read)) return false;
    block = read;
  }
  if (block) modules.pop_back();
  // From here on nothing is refused; the read position and the outputs change together.
  body.Seek(body.Size());
  out.swap(modules);
  // Assigned even when there is no block, which clears a value left from an earlier call.
  if (features != nullptr) *features = block;
  return true;
}

void Frame::EncodeJoin(ByteStream& body, const std::string& key, const std::vector<std::string>& modules) {
  // The key is written without a length, so DecodeJoin can find the module list only if the key
  // has exactly this size.
  if (key.size() != kLaneKeyBytes) throw std::invalid_argument("join: a lane key has " + std::to_string(kLaneKeyBytes) + " bytes");
  body.Write(key.data(), static_cast<unsigned>(key.size()));
  EncodeHello(body, modules);
}

bool Frame::DecodeJoin(ByteStream& body, std::string& key, std::vector<std::string>& modules) {
  const std::size_t start = body.ReadPosition();
  if (body.Remaining() < kLaneKeyBytes) return false;
  std::string read(reinterpret_cast<const char*>(body.Data() + start), kLaneKeyBytes);
  // DecodeHello starts at the read position, so the key has to be skipped first. It restores only
  // its own start, hence the second Seek when it fails.
  body.Seek(start + kLaneKeyBytes);
  // No place for features is passed, so a well-formed block at the end of the list is accepted and
  // dropped.
  if (!DecodeHello(body, modules)) {
    body.Seek(start);
    return false;
  }
  key.swap(read);
  return true;
}

}  // namespace brix::corekit::wirex
