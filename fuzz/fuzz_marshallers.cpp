// Feeds arbitrary bytes to every decoder that reads peer-supplied message
// content: the runtime's primitive marshallers, ServerMarshaller and the
// sibling library's CounterServerMarshaller, on both ends of a connection.
//
// The input is a little program: each operation byte picks a decoder, which
// then reads its value straight from the rest of the input, so the decoders
// see arbitrary content, truncated content and sequences of references. The
// recording fake stands in for the two connection ends; its tables behave
// like the runtime's. Checked on every input:
//   - a decoder either consumes exactly its wire form or raises
//     RemoteCallError (the runtime's error for a malformed message) leaving
//     the read position where it was;
//   - re-encoding what was decoded gives back the bytes that were read;
//   - on the client end, one live proxy per object id, and an id whose live
//     proxy is of the other interface decodes to nothing, logged once;
//   - on the server end, an id stands for the published object or for
//     nothing, and "nothing" is logged exactly once;
//   - every reference the client end handed out is given back exactly once:
//     the counts of all release requests add up to the number of hand-outs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "RecordingConnection.h"
#include "brix/corekit/wirex/ByteMarshaller.h"
#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/IProxy.h"
#include "brix/corekit/wirex/IntMarshaller.h"
#include "brix/corekit/wirex/RemoteCallError.h"
#include "brix/corekit/wirex/StringMarshaller.h"
#include "brix/iface/vexo/CounterServerMarshaller.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"
#include "brix/iface/vexoprinterbillingcounter/ServerMarshaller.h"

namespace {

using brix::corekit::wirex::ByteMarshaller;
using brix::corekit::wirex::ByteStream;
using brix::corekit::wirex::IntMarshaller;
using brix::corekit::wirex::StringMarshaller;
using brix::iface::vexo::CounterServerMarshaller;
using brix::iface::vexo::ICounterServer;
using brix::iface::vexoprinterbillingcounter::IServer;
using brix::iface::vexoprinterbillingcounter::MakeInterfaceBrokers;
using brix::iface::vexoprinterbillingcounter::ServerMarshaller;
using brix::testing::RecordingConnection;

class Counter : public ICounterServer {
 public:
  std::int64_t GetCount() override { return 7; }
};

class Server : public IServer {
 public:
  std::shared_ptr<ICounterServer> get() override { return std::make_shared<Counter>(); }
};

constexpr std::size_t kMaxHeld = 16;
// Module numbers the fake gives (its default list).
constexpr std::uint8_t kComponentModule = 0;
constexpr std::uint8_t kSiblingModule = 1;

std::int32_t Le32(const std::uint8_t* b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                                   (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24));
}

std::vector<std::uint8_t> Content(const ByteStream& s) { return {s.Data(), s.Data() + s.Size()}; }

// Asserts that a decoder raised RemoteCallError without moving the stream.
template <typename F>
bool RaisesMalformedCleanly(ByteStream& stream, F&& decode) {
  const std::size_t before = stream.ReadPosition();
  try {
    decode();
  } catch (const brix::corekit::wirex::RemoteCallError&) {
    FUZZ_CHECK(stream.ReadPosition() == before);
    return true;
  }
  return false;
}

struct Held {
  std::int32_t id;
  std::shared_ptr<IServer> server;
};
struct HeldCounter {
  std::int32_t id;
  std::shared_ptr<ICounterServer> counter;
};

// Whether a reference with this id is still held (its proxy is then live:
// the held lists are the proxies' only owners).
template <typename List>
bool HoldsId(const List& list, std::int32_t id) {
  for (const auto& h : list)
    if (h.id == id) return true;
  return false;
}

// Sum of the counts of the release requests that went out on `connection`
// for proxies of the module `module`.
long ReleasedCount(const RecordingConnection& connection, std::uint8_t module) {
  long total = 0;
  for (const auto& call : connection.CallsOf("Send")) {
    const auto& b = call.bytes;
    if (b.size() == 13 && b[4] == module && Le32(b.data() + 5) == 1) total += Le32(b.data() + 9);
  }
  return total;
}

void Run(const std::uint8_t* data, std::size_t size) {
  auto input = std::make_shared<ByteStream>(size);
  input->Write(data, static_cast<unsigned>(size));

  auto client = RecordingConnection::Make(false);
  auto server = RecordingConnection::Make(true);
  auto brokers = MakeInterfaceBrokers();
  auto implementation = std::make_shared<Server>();
  auto counter = std::make_shared<Counter>();

  // Publish the implementation and a counter on the server end, as a
  // handshake and a get would.
  std::int32_t implementationId = 0;
  std::int32_t counterId = 0;
  {
    auto out = std::make_shared<ByteStream>(8);
    ServerMarshaller::Encode(out, implementation, server, brokers);
    CounterServerMarshaller::Encode(out, counter, server, brokers);
    FUZZ_CHECK(out->Size() == 8);
    implementationId = Le32(out->Data());
    counterId = Le32(out->Data() + 4);
    FUZZ_CHECK(implementationId != counterId);
  }

  std::vector<Held> held;
  std::vector<HeldCounter> heldCounters;
  long serverDecodes = 0;
  long counterDecodes = 0;

  bool more = true;
  while (more && input->Remaining() > 0) {
    const std::uint8_t op = *input->Read(1);
    const long logsBefore = vpbc::fuzz::Tally().entries;
    const std::size_t start = input->ReadPosition();
    switch (op % 9) {
      case 0: {  // an IServer reference arriving at the client
        std::shared_ptr<IServer> ref;
        if (RaisesMalformedCleanly(*input, [&] { ref = ServerMarshaller::Decode(input, client, brokers); })) {
          more = false;
          break;
        }
        FUZZ_CHECK(input->ReadPosition() == start + 4);
        const std::int32_t id = Le32(input->Data() + start);
        if (HoldsId(heldCounters, id)) {
          // The id is a counter's on this connection: not an IServer. The
          // runtime has still handed the counter's proxy out once more.
          FUZZ_CHECK(ref == nullptr);
          FUZZ_CHECK(vpbc::fuzz::Tally().entries == logsBefore + 1);
          ++counterDecodes;
          break;
        }
        FUZZ_CHECK(ref != nullptr);
        FUZZ_CHECK(vpbc::fuzz::Tally().entries == logsBefore);
        ++serverDecodes;
        for (const auto& h : held)
          if (h.id == id) FUZZ_CHECK(h.server == ref);
        auto out = std::make_shared<ByteStream>(4);
        ServerMarshaller::Encode(out, ref, client, brokers);
        FUZZ_CHECK(Content(*out) == std::vector<std::uint8_t>(input->Data() + start, input->Data() + start + 4));
        if (held.size() < kMaxHeld) held.push_back({id, std::move(ref)});
        break;
      }
      case 1: {  // drop a held reference
        if (input->Remaining() == 0) {
          more = false;
          break;
        }
        const std::uint8_t which = *input->Read(1);
        if (!held.empty()) held.erase(held.begin() + which % held.size());
        if (!heldCounters.empty() && (which & 0x80) != 0)
          heldCounters.erase(heldCounters.begin() + which % heldCounters.size());
        break;
      }
      case 2: {  // an IServer reference arriving back at the server
        std::shared_ptr<IServer> ref;
        if (RaisesMalformedCleanly(*input, [&] { ref = ServerMarshaller::Decode(input, server, brokers); })) {
          more = false;
          break;
        }
        FUZZ_CHECK(input->ReadPosition() == start + 4);
        const std::int32_t id = Le32(input->Data() + start);
        if (id == implementationId) {
          FUZZ_CHECK(ref == implementation);
          FUZZ_CHECK(vpbc::fuzz::Tally().entries == logsBefore);
        } else {
          FUZZ_CHECK(ref == nullptr);
          FUZZ_CHECK(vpbc::fuzz::Tally().entries == logsBefore + 1);
        }
        break;
      }
      case 3: {  // a counter reference arriving at the client
        std::shared_ptr<ICounterServer> ref;
        if (RaisesMalformedCleanly(*input,
                                    [&] { ref = CounterServerMarshaller::Decode(input, client, brokers); })) {
          more = false;
          break;
        }
        FUZZ_CHECK(input->ReadPosition() == start + 4);
        const std::int32_t id = Le32(input->Data() + start);
        if (id == -1) {
          FUZZ_CHECK(ref == nullptr);
          FUZZ_CHECK(vpbc::fuzz::Tally().entries == logsBefore);
          break;
        }
        if (HoldsId(held, id)) {
          FUZZ_CHECK(ref == nullptr);
          FUZZ_CHECK(vpbc::fuzz::Tally().entries == logsBefore + 1);
          ++serverDecodes;
          break;
        }
        FUZZ_CHECK(ref != nullptr);
        ++counterDecodes;
        for (const auto& h : heldCounters)
          if (h.id == id) FUZZ_CHECK(h.counter == ref);
        auto out = std::make_shared<ByteStream>(4);
        CounterServerMarshaller::Encode(out, ref, client, brokers);
        FUZZ_CHECK(Le32(out->Data()) == id);
        if (heldCounters.size() < kMaxHeld) heldCounters.push_back({id, std::move(ref)});
        break;
      }
      case 4: {  // a counter reference arriving back at the server
        std::shared_ptr<ICounterServer> ref;
        if (RaisesMalformedCleanly(*input,
                                    [&] { ref = CounterServerMarshaller::Decode(input, server, brokers); })) {
          more = false;
          break;
        }
        FUZZ_CHECK(input->ReadPosition() == start + 4);
        const std::int32_t id = Le32(input->Data() + start);
        if (id == counterId) {
          FUZZ_CHECK(ref == counter);
        } else {
          FUZZ_CHECK(ref == nullptr);
          FUZZ_CHECK(vpbc::fuzz::Tally().entries == logsBefore + (id == -1 ? 0 : 1));
        }
        break;
      }
      case 5: {  // a text
        std::string text;
        if (RaisesMalformedCleanly(*input, [&] { text = StringMarshaller::Decode(input, client); })) {
          more = false;
          break;
        }
        const std::size_t consumed = input->ReadPosition() - start;
        FUZZ_CHECK(consumed == static_cast<std::size_t>(StringMarshaller::SizeOf(text)));
        auto out = std::make_shared<ByteStream>(consumed);
        StringMarshaller::Encode(out, text, client);
        FUZZ_CHECK(out->Size() == consumed);
        FUZZ_CHECK(std::memcmp(out->Data(), input->Data() + start, consumed) == 0);
        break;
      }
      case 6: {  // a 32-bit integer
        std::int32_t value = 0;
        if (RaisesMalformedCleanly(*input, [&] { value = IntMarshaller::Decode(input, client); })) {
          more = false;
          break;
        }
        FUZZ_CHECK(value == Le32(input->Data() + start));
        auto out = std::make_shared<ByteStream>(4);
        IntMarshaller::Encode(out, value, client);
        FUZZ_CHECK(std::memcmp(out->Data(), input->Data() + start, 4) == 0);
        break;
      }
      case 7: {  // one byte
        std::uint8_t value = 0;
        if (RaisesMalformedCleanly(*input, [&] { value = ByteMarshaller::Decode(input, client); })) {
          more = false;
          break;
        }
        FUZZ_CHECK(value == input->Data()[start]);
        break;
      }
      case 8: {  // the server end publishes its object again: same id
        auto out = std::make_shared<ByteStream>(4);
        ServerMarshaller::Encode(out, implementation, server, brokers);
        FUZZ_CHECK(Le32(out->Data()) == implementationId);
        break;
      }
    }
  }

  held.clear();
  heldCounters.clear();
  FUZZ_CHECK(client->LiveProxyCount() == 0);
  FUZZ_CHECK(ReleasedCount(*client, kComponentModule) == serverDecodes);
  FUZZ_CHECK(ReleasedCount(*client, kSiblingModule) == counterDecodes);
  // The server end's stubs hold the server end: end them as the runtime does
  // when a connection closes.
  server->DropStubs();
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
