#pragma once
// The framing on a data connection: every message between two ends of a
// connection travels as one frame
//   u32 LE length of (kind + call id + body) = 5 + body size
//   u8  kind
//   u32 LE call id
//   body
// Frames are validated before anything is allocated for them, so a peer can
// never make this end reserve more than the configured maximum.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/Ipc/DataConnection.h"
#include "wire/InternalApi.h"
#include "wire/ProtocolFeatures.h"

namespace brix::corekit::wirex {

// Kind bodies: kHello the module list (EncodeHello), its last entry the
// client's features block when it sends one; kHelloAck the protocol checksum
// text, then the server's features block when the hello had one
// (EncodeHelloAck); kRequest the request content, object id first; kReply the
// reply content; kNotHandled empty; kFailed and kRefused a text; kLaneKey
// the kLaneKeyBytes key under which further data connections (lanes) may
// join this one's server end, answered by an empty kReply; kJoin, the first
// frame of such a lane instead of the hello: the key, then the module list
// (EncodeJoin), answered by an acknowledgement with the checksum alone (the
// features were agreed on the first data connection), or refused; kLiveView,
// after the hello and on a data connection of its own, empty: the server's
// live tables, answered by a kReply whose body is LiveView::Encode's (a
// server that predates it closes the data connection, as for any unknown
// kind).
enum class FrameKind : std::uint8_t {
  kHello = 1,
  kHelloAck = 2,
  kRequest = 3,
  kReply = 4,
  kNotHandled = 5,
  kFailed = 6,
  kRefused = 7,
  kLaneKey = 8,
  kJoin = 9,
  kLiveView = 10,
};

struct FrameHeader {
  std::uint32_t length;  // kind + call id + body: 5 + body size
  FrameKind kind;
  std::uint32_t callId;
};

constexpr std::size_t kFrameHeaderSize = 9;
// The part of `length` that is not body: kind and call id.
constexpr std::size_t kFrameLengthOverhead = 5;
// Most modules a hello may name.
constexpr std::size_t kMaxHelloModules = 256;
// The size of a lane key: random bytes a client chooses once per connection.
constexpr std::size_t kLaneKeyBytes = 16;

// kClosed: end of stream at a frame boundary or inside a frame (truncated),
// or, for Parse, not yet a whole frame. kTooLarge: the body exceeds the
// maximum. kMalformed: a length below 5 or an unknown kind.
enum class ReadStatus { kOk, kClosed, kTooLarge, kMalformed };

WIREX_INTERNAL_API const char* ToText(ReadStatus status);
WIREX_INTERNAL_API const char* ToText(FrameKind kind);

class WIREX_INTERNAL_API Frame {
 public:
  // Sends `body`'s content as one frame. The header goes into the headroom in
  // front of the content, so header and body leave in ONE WriteAll and no
  // byte of the body is copied; the body's content and read position are not
  // changed. False when the data connection fails or the body cannot be
  // framed (larger than a u32 length allows). Callers writing from several
  // threads serialise their Writes: one frame must never interleave with
  // another.
  static bool Write(Ipc::DataConnection& dataConnection, FrameKind kind, std::uint32_t callId, ByteStream& body);
  // Write of a frame whose body is `text` (kFailed, kRefused).
  static bool WriteText(Ipc::DataConnection& dataConnection, FrameKind kind, std::uint32_t callId,
                        const std::string& text);
  // Writes the header into the headroom in front of `body`'s content and
  // returns where the whole frame starts (`size` its bytes), or nullptr when
  // the body is too large to be framed. What Write sends.
  static const std::uint8_t* Seal(FrameKind kind, std::uint32_t callId, ByteStream& body, std::size_t& size);

  // Reads one frame: the header, checked before any allocation, then the body
  // straight into body.Resize(body size) (read position 0). On kTooLarge and
  // kMalformed `out` holds the header as received and nothing more has been
  // read, so the stream is out of step: the caller closes the data connection.
  // `truncated`, when given, tells a kClosed inside a frame's body (a frame
  // cut short, `out` holding its header) from an end between frames.
  static ReadStatus Read(Ipc::DataConnection& dataConnection, std::size_t maxFrameBytes, FrameHeader& out,
                         ByteStream& body, bool* truncated = nullptr);

  // Decodes and checks the kFrameHeaderSize bytes at `header`; `out` is
  // filled whatever the verdict, so a caller can report what the peer sent.
  static ReadStatus DecodeHeader(const std::uint8_t* header, std::size_t maxFrameBytes, FrameHeader& out);

  // Pure parser over bytes in memory (for fuzzing and for callers that buffer
  // themselves). On kOk `out` is the header, the body is the
  // out.length - 5 bytes at data + kFrameHeaderSize, and `consumed` is the
  // size of the whole frame. Otherwise `consumed` is 0; kClosed means more
  // bytes are needed.
  static ReadStatus Parse(const std::uint8_t* data, std::size_t size, std::size_t maxFrameBytes,
                          FrameHeader& out, std::size_t& consumed);

  // Appends the hello body: u32 LE module count, then each name as a 4-byte
  // LE length and its bytes. Throws std::invalid_argument for more than
  // kMaxHelloModules names, a name too long to carry, or one that begins
  // with the features block's mark.
  static void EncodeHello(ByteStream& body, const std::vector<std::string>& modules);
  // The hello with `features` as one entry more, after the modules: what a
  // reader that knows no block takes for a module name no stub asks for.
  // Throws as above, and when the modules leave no room for the entry
  // (kMaxHelloModules of them): the caller then sends the plain hello.
  static void EncodeHello(ByteStream& body, const std::vector<std::string>& modules,
                          const ProtocolFeatures& features);
  // Reads a hello body from the read position to the end of the content.
  // False, leaving the outputs and the read position unchanged, on anything
  // malformed: a count over kMaxHelloModules, a count or a length that runs
  // past the body, bytes left over after the last name, an entry with the
  // block's mark that is not the last or not a well-formed block. A last
  // entry that is a block is not a module: it goes to `features` (when
  // given; otherwise it is dropped), which is left empty when there is none.
  static bool DecodeHello(ByteStream& body, std::vector<std::string>& out,
                          std::optional<ProtocolFeatures>* features = nullptr);
  // The hello acknowledgement: the checksum's bytes, then `offered`'s block
  // when given (only to a hello that carried a block: a peer that sent none
  // gets the acknowledgement it knows).
  static void EncodeHelloAck(ByteStream& body, const std::string& checksum, const ProtocolFeatures* offered);
  // Reads an acknowledgement: a body whose last byte is a size S and whose
  // last S bytes begin with the mark ends with a block, which must be
  // well-formed (false otherwise, the outputs left alone); any other body is
  // a checksum and nothing more (`offered` left empty).
  static bool DecodeHelloAck(const ByteStream& body, std::string& checksum, std::optional<ProtocolFeatures>& offered);
  // A join body: the kLaneKeyBytes of `key`, then the hello body.
  static void EncodeJoin(ByteStream& body, const std::string& key, const std::vector<std::string>& modules);
  // False, leaving the outputs and the read position unchanged, when the
  // body is shorter than a key or what follows is not a hello body.
  static bool DecodeJoin(ByteStream& body, std::string& key, std::vector<std::string>& modules);
};

}  // namespace brix::corekit::wirex
