// Arbitrary requests to a published server through the in-process runtime:
// an IServer implementation registers itself once, and every input opens a
// client connection with the runtime's ConnectImpl and sends it a series of
// raw requests, then drops the connection.
//
// Input: a series of requests, each one length byte and that many bytes of
// request content (object id first, as the runtime sends it). Checked:
//   - Send answers every request with a reply or a RemoteCallError; nothing
//     else escapes, nothing crashes or leaks;
//   - a request to an id that was never handed out is refused;
//   - replies that come back have the shape of their method: a handshake on
//     id 0 carries an id and the version "18.0.0", a release carries
//     nothing, a get carries one counter reference, a counter's GetCount
//     carries 8 bytes;
//   - once the connection is dropped, the runtime holds no stub and no
//     connection, and every counter handed out has been destroyed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CountedServer.h"
#include "FuzzSupport.h"
#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/ConnectionHandler.h"
#include "brix/corekit/wirex/Connector.h"
#include "brix/corekit/wirex/RemoteCallError.h"
#include "brix/corekit/wirex/RuntimeStats.h"

namespace {

using brix::corekit::wirex::ByteStream;
using brix::corekit::wirex::ConnectionHandler;
using brix::corekit::wirex::GetRuntimeStats;
using brix::corekit::wirex::RemoteCallError;

using vpbc::fuzz::kPages;
using vpbc::fuzz::LiveCounters;

// Opens raw client connections; the runtime's ConnectImpl is protected.
class RawConnector : public brix::corekit::wirex::Connector {
 public:
  std::shared_ptr<ConnectionHandler> Open() {
    return ConnectImpl("VEXOPRINTERBILLINGCOUNTER", "", {"vexoprinterbillingcounter", "vexo", "unitlink"});
  }
};

std::shared_ptr<RawConnector>& Connector() {
  static auto connector = std::make_shared<RawConnector>();
  return connector;
}

std::int32_t Le32(const std::uint8_t* b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                                   (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24));
}

void CheckReply(std::int32_t id, const std::vector<std::uint8_t>& request, const ByteStream& reply,
                bool toCounter, std::set<std::int32_t>& counterIds) {
  FUZZ_CHECK(reply.ReadPosition() == 0);
  if (request.size() < 9) return;  // the method number was cut short: a reply is the stub's business
  const std::int32_t method = Le32(request.data() + 5);
  if (method == 1) FUZZ_CHECK(reply.Size() == 0);
  if (toCounter) {
    if (method == 2) {
      FUZZ_CHECK(reply.Size() == 8);
      std::int64_t value = 0;
      for (int i = 7; i >= 0; --i) value = (value << 8) | reply.Data()[i];
      FUZZ_CHECK(value == kPages);
    }
    return;
  }
  if (id != 0) return;
  if (method == 0) {
    static const std::uint8_t kVersion[] = {6, 0, 0, 0, '1', '8', '.', '0', '.', '0'};
    FUZZ_CHECK(reply.Size() == 4 + sizeof kVersion);
    FUZZ_CHECK(Le32(reply.Data()) == 0);
    FUZZ_CHECK(std::memcmp(reply.Data() + 4, kVersion, sizeof kVersion) == 0);
  } else if (method == 2) {
    FUZZ_CHECK(reply.Size() == 4);
    counterIds.insert(Le32(reply.Data()));
  }
}

void Run(const std::uint8_t* data, std::size_t size) {
  std::set<std::int32_t> counterIds;
  {
    auto connection = Connector()->Open();
    std::size_t offset = 0;
    while (offset < size) {
      const std::size_t length = data[offset++];
      if (length > size - offset) break;
      std::vector<std::uint8_t> content(data + offset, data + offset + length);
      offset += length;

      auto request = connection->Allocate(static_cast<int>(length));
      if (length != 0) request->Write(content.data(), static_cast<unsigned>(length));
      const bool hasId = length >= 4;
      const std::int32_t id = hasId ? Le32(content.data()) : -1;
      const bool known = hasId && (id == 0 || counterIds.count(id) != 0);
      const bool toCounter = hasId && id != 0 && counterIds.count(id) != 0;
      std::shared_ptr<ByteStream> reply;
      bool refused = false;
      try {
        reply = connection->Send(std::move(request), true);
      } catch (const RemoteCallError&) {
        refused = true;
      }
      if (!known) FUZZ_CHECK(refused);
      if (refused) continue;
      // An in-process connection is never lost while both ends live.
      FUZZ_CHECK(reply != nullptr);
      CheckReply(id, content, *reply, toCounter, counterIds);
      connection->Free(std::move(reply));
    }
  }
  const auto stats = GetRuntimeStats();
  FUZZ_CHECK(stats.clientConnections == 0);
  FUZZ_CHECK(stats.serverConnections == 0);
  FUZZ_CHECK(stats.stubs == 0);
  FUZZ_CHECK(LiveCounters().load() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Publish in this process only: no socket, so parallel fuzzers never meet.
  setenv("WIREX_TRANSPORT", "inprocess", 1);
  vpbc::fuzz::InstallQuietSink();
  vpbc::fuzz::FreshCounterServer::Publish(std::make_shared<vpbc::fuzz::FreshCounterServer>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run(data, size);
  return 0;
}
