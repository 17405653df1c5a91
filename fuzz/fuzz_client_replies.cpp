// Every reply a client decodes, made of fuzzed bytes: the handshake, get,
// the counter's GetCount and the releases of both proxies, in any order on
// one connection, each answered with the input's bytes, a failure, or no
// reply at all (a lost connection). The recording fake stands in for the
// connection and the runtime's connector, so the input reaches the decoders
// without the framing in between (fuzz_client_session covers that path).
//
// The input is a little program: per step an operation byte, an answer byte
// and a length byte, then that many bytes of reply. Checked on every step:
//   - the call returns or raises one of the runtime's errors (a
//     wirex::Error); any other exception fails the input;
//   - a get whose reply is missing gives an empty reference and exactly one
//     fatal entry;
//   - once every reference is dropped the connection's proxy table holds no
//     live proxy.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "FakeConnector.h"
#include "FuzzSupport.h"
#include "RecordingConnection.h"
#include "brix/corekit/wirex/Error.h"
#include "brix/corekit/wirex/RemoteCallError.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexo/InterfaceBroker.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"
#include "vexoprinterbillingcounterconnector/IServerConnector.h"
#include "vexoprinterbillingcounterproxy/ServerProxy.h"

namespace {

namespace fake = brix::testing::fake_connector;
namespace wirex = brix::corekit::wirex;
using brix::iface::vexo::ICounterServer;
using brix::iface::vexoprinterbillingcounter::IServer;
using brix::iface::vexoprinterbillingcounter::IServerConnector;
using brix::iface::vexoprinterbillingcounter::MakeInterfaceBrokers;
using brix::iface::vexoprinterbillingcounter::ServerProxy;
using brix::testing::RecordingConnection;

constexpr std::size_t kMaxHeld = 8;

enum Answer : std::uint8_t { kBytes = 0, kFailure = 1, kLost = 2 };

[[noreturn]] void NotARuntimeError(const std::exception& e) {
  std::fprintf(stderr, "a reply raised %s, not a wirex::Error: %s\n", typeid(e).name(), e.what());
  FUZZ_CHECK(!"a reply raised an exception that is not a runtime error");
  std::abort();
}

void Run(const std::uint8_t* data, std::size_t size) {
  auto connection = RecordingConnection::Make(false);
  fake::OnConnect([&](const fake::ConnectorCall&) { return connection; });
  auto brokers = MakeInterfaceBrokers();
  std::vector<std::shared_ptr<IServer>> servers;
  std::vector<std::shared_ptr<ICounterServer>> counters;
  Answer answer = kBytes;
  RecordingConnection::Stream reply;
  connection->onSend = [&](const RecordingConnection::Stream&) -> RecordingConnection::Stream {
    if (answer == kFailure) throw wirex::RemoteCallError("remote call failed: fuzzed");
    return answer == kLost ? nullptr : reply;
  };

  std::size_t at = 0;
  while (size - at >= 3) {
    const std::uint8_t op = data[at] % 5;
    answer = static_cast<Answer>(data[at + 1] % 3);
    std::size_t length = data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    reply = RecordingConnection::Reply(std::vector<std::uint8_t>(data + at, data + at + length));
    at += length;
    const std::uint8_t pick = length > 0 ? data[at - 1] : 0;

    const long entriesBefore = vpbc::fuzz::Tally().entries;
    try {
      switch (op) {
        case 0: {
          auto server = std::make_shared<IServerConnector>()->Connect(brokers);
          if (server && servers.size() < kMaxHeld) servers.push_back(std::move(server));
          break;
        }
        case 1: {
          std::shared_ptr<IServer> on =
              servers.empty() ? std::make_shared<ServerProxy>(5, connection, brokers) : servers[pick % servers.size()];
          auto counter = on->get();
          if (answer == kLost) {
            FUZZ_CHECK(!counter);
            FUZZ_CHECK(vpbc::fuzz::Tally().entries == entriesBefore + 1);
          }
          if (counter && counters.size() < kMaxHeld) counters.push_back(std::move(counter));
          break;
        }
        case 2: {
          if (counters.empty()) {
            auto made = brokers->vexoBroker->makeCounterServerProxy(pick, connection, brokers);
            std::dynamic_pointer_cast<ICounterServer>(made)->GetCount();
          } else {
            counters[pick % counters.size()]->GetCount();
          }
          break;
        }
        case 3:
          // The release of a server proxy, when this was its last reference.
          if (!servers.empty()) servers.erase(servers.begin() + static_cast<long>(pick % servers.size()));
          break;
        case 4:
          if (!counters.empty()) counters.erase(counters.begin() + static_cast<long>(pick % counters.size()));
          break;
      }
    } catch (const wirex::Error&) {
      // A malformed or failed reply: the runtime's error, as it should be.
    } catch (const std::exception& e) {
      NotARuntimeError(e);
    }
  }
  // The releases of whatever is still held; a destructor raises nothing.
  answer = kBytes;
  servers.clear();
  counters.clear();
  FUZZ_CHECK(connection->LiveProxyCount() == 0);
  connection->DropStubs();
  // The fake connector's record of calls would grow from input to input.
  fake::Reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vpbc::fuzz::InstallQuietSink();
  static fake::Installed installed;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run(data, size);
  return 0;
}
