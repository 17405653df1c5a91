// Every reply a client decodes (get, GetCount, the releases, the handshake)
// against what a broken or hostile server can put where it belongs: nothing,
// too few bytes, a failure, a reference of another interface, bytes after
// the reply's form. Whatever comes, the caller sees the result the reply
// holds or one of the runtime's errors (a wirex::Error), never another
// exception; an undecodable reference keeps its fatal entry and gives an
// empty reference. First over the recording fake, one row per reply and
// malformation; then once against a real server process over the socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include "WindowsApi.h"
#endif

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "ChildProcess.h"
#include "FakeConnector.h"
#include "RecordingConnection.h"
#include "ServerDoubles.h"
#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/ConnectionLostError.h"
#include "brix/corekit/wirex/Error.h"
#include "brix/corekit/wirex/IProxy.h"
#include "brix/corekit/wirex/PublishError.h"
#include "brix/corekit/wirex/RemoteCallError.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexo/InterfaceBroker.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"
#include "kovo/qel/CaptureSink.h"
#include "reliability/PeerServer.h"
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
using brix::testing::Concat;
using brix::testing::Le32;
using brix::testing::RecordingConnection;
using brix::testing::TextBytes;
using Bytes = std::vector<std::uint8_t>;

// What a call raised: the runtime error's class, or, for anything else, a
// name no row expects. Empty when it returned.
struct Raised {
  std::string type;
  std::string what;
};

Raised RaisedBy(const std::function<void()>& call) {
  try {
    call();
  } catch (const wirex::ConnectError& e) {
    return {"ConnectError", e.what()};
  } catch (const wirex::ConnectionLostError& e) {
    return {"ConnectionLostError", e.what()};
  } catch (const wirex::RemoteCallError& e) {
    return {"RemoteCallError", e.what()};
  } catch (const wirex::PublishError& e) {
    return {"PublishError", e.what()};
  } catch (const wirex::Error& e) {
    return {"Error", e.what()};
  } catch (const std::exception& e) {
    return {std::string("not a runtime error: ") + typeid(e).name(), e.what()};
  } catch (...) {
    return {"not a runtime error: not even a std::exception", ""};
  }
  return {};
}

// A proxy of neither interface, in the connection's table under kSquatterId:
// a reply that names that id names an object of another kind.
constexpr int kSquatterId = 4;
struct Squatter : wirex::IProxy {
  int GetId() override { return kSquatterId; }
  void IncreaseReferenceCount() override {}
};

enum class Exchange { kGet, kGetCount, kRelease, kCounterRelease, kHandshake };

// What the server puts where the reply belongs: a reply holding `bytes`, or
// a failure (what the runtime's Send raises for a failed or unhandled call).
struct Answer {
  bool failure = false;
  Bytes bytes;
};
Answer Reply(Bytes bytes) { return {false, std::move(bytes)}; }
Answer Failure() { return {true, {}}; }

struct Row {
  const char* name;
  Exchange exchange;
  Answer answer;
  std::string raised;        // the error's class; "" when the call returns
  const char* text;          // part of the error's text, or nullptr
  std::string result;        // what a returning call gave
  std::vector<std::string> logged;  // every log entry, in order
  int readTo;                // the reply's read position afterwards; -1 with no reply
};

const char* const kShort = "bytes asked at offset 0 of a";

class MalformedRepliesTest : public ::testing::Test {
 protected:
  fake::Installed installed;
};

TEST_F(MalformedRepliesTest, EachReplyGivesItsResultOrARuntimeError) {
  const std::string failedCounter = "Failed to decode CounterServer";
  const std::string failedServer = "Failed to decode Server";
  const Bytes version = TextBytes("18.0.0");
  const std::vector<Row> rows = {
      {"get: empty reply", Exchange::kGet, Reply({}), "RemoteCallError", "4 bytes asked at offset 0 of a 0-byte", "",
       {}, 0},
      {"get: 3 of the reference's 4 bytes", Exchange::kGet, Reply({7, 0, 0}), "RemoteCallError", kShort, "", {}, 0},
      {"get: a failure where the reply belongs", Exchange::kGet, Failure(), "RemoteCallError", "not today", "", {},
       -1},
      {"get: a reference of another interface", Exchange::kGet, Reply(Le32(kSquatterId)), "", nullptr, "empty",
       {failedCounter}, 4},
      {"get: bytes after the reference", Exchange::kGet, Reply(Concat({Le32(7), {9, 9, 9}})), "", nullptr, "counter",
       {}, 4},

      {"GetCount: empty reply", Exchange::kGetCount, Reply({}), "RemoteCallError",
       "8 bytes asked at offset 0 of a 0-byte", "", {}, 0},
      {"GetCount: 3 of the count's 8 bytes", Exchange::kGetCount, Reply({1, 2, 3}), "RemoteCallError",
       "8 bytes asked at offset 0 of a 3-byte", "", {}, 0},
      {"GetCount: a failure where the reply belongs", Exchange::kGetCount, Failure(), "RemoteCallError", "not today",
       "", {}, -1},
      {"GetCount: bytes after the count", Exchange::kGetCount, Reply({5, 0, 0, 0, 0, 0, 0, 0, 9}), "", nullptr, "5",
       {}, 8},

      {"release: empty reply, its form", Exchange::kRelease, Reply({}), "", nullptr, "removed", {}, 0},
      {"release: bytes where none belong", Exchange::kRelease, Reply({1, 2, 3}), "", nullptr, "removed", {}, 0},
      // The release ends at the failing step; the destructor raises nothing.
      {"release: a failure where the reply belongs", Exchange::kRelease, Failure(), "", nullptr, "kept", {}, -1},
      {"counter release: empty reply, its form", Exchange::kCounterRelease, Reply({}), "", nullptr, "removed", {}, 0},
      {"counter release: bytes where none belong", Exchange::kCounterRelease, Reply({1, 2, 3}), "", nullptr,
       "removed", {}, 0},
      {"counter release: a failure where the reply belongs", Exchange::kCounterRelease, Failure(), "", nullptr,
       "kept", {}, -1},

      {"handshake: empty reply", Exchange::kHandshake, Reply({}), "ConnectError", "0 bytes, too short", "", {}, 0},
      {"handshake: the reference without the version", Exchange::kHandshake, Reply(Le32(0)), "ConnectError",
       "4 bytes, too short", "", {}, 0},
      {"handshake: a version text longer than the reply", Exchange::kHandshake,
       Reply(Concat({Le32(0), Le32(7), {'1', '8'}})), "ConnectError", "claims 7 bytes, 2 follow", "", {}, 0},
      {"handshake: a failure where the reply belongs", Exchange::kHandshake, Failure(), "ConnectError",
       "the server failed the handshake", "", {}, -1},
      {"handshake: a reference of another interface", Exchange::kHandshake,
       Reply(Concat({Le32(kSquatterId), version})), "", nullptr, "empty", {failedServer}, 14},
      {"handshake: bytes after the version", Exchange::kHandshake, Reply(Concat({Le32(0), version, {9, 9}})), "",
       nullptr, "proxy", {}, 14},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake::Reset();
    auto connection = RecordingConnection::Make(false);
    const RecordingConnection::Stream reply = row.answer.failure ? nullptr : RecordingConnection::Reply(row.answer.bytes);
    const bool failure = row.answer.failure;
    // Every exchange of the row, the releases that follow included, is
    // answered the same way.
    connection->onSend = [reply, failure](const RecordingConnection::Stream&) -> RecordingConnection::Stream {
      if (failure) throw wirex::RemoteCallError("remote call failed: not today");
      return reply;
    };
    auto squatter = connection->GetOrCreateProxy(kSquatterId, [](int, auto) { return std::make_shared<Squatter>(); });
    auto brokers = MakeInterfaceBrokers();
    kovo::qel::CaptureSink sink;
    std::string result;
    Raised raised;

    switch (row.exchange) {
      case Exchange::kGet: {
        auto proxy = std::make_shared<ServerProxy>(5, connection, brokers);
        raised = RaisedBy([&] { result = proxy->get() ? "counter" : "empty"; });
        break;
      }
      case Exchange::kGetCount: {
        auto counter = std::dynamic_pointer_cast<ICounterServer>(
            brokers->vexoBroker->makeCounterServerProxy(7, connection, brokers));
        ASSERT_NE(counter, nullptr);
        raised = RaisedBy([&] { result = std::to_string(counter->GetCount()); });
        break;
      }
      case Exchange::kRelease:
      case Exchange::kCounterRelease: {
        std::shared_ptr<void> proxy;
        if (row.exchange == Exchange::kRelease) {
          proxy = std::make_shared<ServerProxy>(5, connection, brokers);
        } else {
          proxy = brokers->vexoBroker->makeCounterServerProxy(7, connection, brokers);
        }
        connection->ClearCalls();
        raised = RaisedBy([&] { proxy.reset(); });
        result = connection->CallsOf("RemoveProxy").empty() ? "kept" : "removed";
        break;
      }
      case Exchange::kHandshake:
        fake::OnConnect([&](const fake::ConnectorCall&) { return connection; });
        raised = RaisedBy([&] { result = std::make_shared<IServerConnector>()->Connect(brokers) ? "proxy" : "empty"; });
        break;
    }

    EXPECT_EQ(raised.type, row.raised) << raised.what;
    if (row.text != nullptr) {
      EXPECT_THAT(raised.what, ::testing::HasSubstr(row.text));
    }
    if (row.raised.empty()) {
      EXPECT_EQ(result, row.result);
    }
    std::vector<std::string> logged;
    for (const auto& record : sink.Logs()) logged.push_back(record.text);
    EXPECT_EQ(logged, row.logged);
    if (reply) {
      EXPECT_EQ(static_cast<int>(reply->ReadPosition()), row.readTo);
    }
    fake::Reset();
  }
}

#if defined(VPBC_TEST_PEER)
#ifdef _WIN32
// The build names the peer by its path on the build machine; on Windows it
// sits beside this test program.
std::string BesideThisProgram(const std::string& buildPath) {
  char self[MAX_PATH + 1];
  const DWORD n = ::GetModuleFileNameA(nullptr, self, sizeof self);
  std::string folder(self, n);
  folder.erase(folder.find_last_of("\\/") + 1);
  return folder + buildPath.substr(buildPath.find_last_of("\\/") + 1);
}
#else
std::string BesideThisProgram(const std::string& buildPath) { return buildPath; }
#endif

std::string& RuntimeFolder() {
  static std::string folder;
  return folder;
}

// A real server process whose counter answers GetCount with 3 bytes: a
// client that catches wirex::Error, as the guide's does, catches it, and the
// connection goes on (a get after it is served, and every reference is
// given back).
TEST(MalformedReplyEndToEnd, AShortCountFromAServerProcessIsARemoteCallErrorAndTheConnectionGoesOn) {
  vpbc_reliability::PeerServer server({BesideThisProgram(VPBC_TEST_PEER), "shortreply"}, RuntimeFolder());
  ASSERT_TRUE(server.Published()) << server.Child().Stderr();
  auto proxy = IServer::Connect();
  ASSERT_NE(proxy, nullptr);
  auto counter = proxy->get();
  ASSERT_NE(counter, nullptr);
  std::string caught;
  try {
    counter->GetCount();
    ADD_FAILURE() << "a count was made up from 3 bytes";
  } catch (const wirex::Error& e) {
    EXPECT_NE(dynamic_cast<const wirex::RemoteCallError*>(&e), nullptr) << e.what();
    caught = e.what();
  }
  EXPECT_THAT(caught, ::testing::HasSubstr("8 bytes asked at offset 0 of a 3-byte message"));
  auto again = proxy->get();
  EXPECT_EQ(again, counter) << "one counter object, one proxy on the connection";
  again.reset();
  counter.reset();
  proxy.reset();
  EXPECT_TRUE(server.BecomesIdle()) << server.Stats();
  EXPECT_TRUE(server.Quit());
}
#endif

}  // namespace

int main(int argc, char** argv) {
#if defined(VPBC_TEST_PEER)
  // Read by this process once, at its first connection: set before any.
  RuntimeFolder() = vpbc_test::MakeTemporaryFolder("vpbc-malformed");
  ::setenv("WIREX_RUNTIME_DIR", RuntimeFolder().c_str(), 1);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
#if defined(VPBC_TEST_PEER)
  vpbc_test::RemoveFolder(RuntimeFolder());
#endif
  return status;
}
