// IServer's static surface on the real runtime (in-process transport): entry
// traces, and a registered implementation answering raw requests.
#include "brix/iface/vexoprinterbillingcounter/IServer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ServerDoubles.h"
#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/Connector.h"
#include "brix/corekit/wirex/RemoteCallError.h"
#include "brix/corekit/wirex/RuntimeStats.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"
#include "kovo/qel/CaptureSink.h"
#include "kovo/qel/Sink.h"

namespace brix::iface::vexoprinterbillingcounter {
namespace {

using corekit::wirex::ByteStream;
using corekit::wirex::ConnectionHandler;
using testing::Concat;
using testing::Le32;
using testing::TestServer;

// Restores the trace level when the test ends.
class TraceLevel {
 public:
  explicit TraceLevel(int level) : previous_(kovo::qel::SetTraceLevel(level)) {}
  ~TraceLevel() { kovo::qel::SetTraceLevel(previous_); }

 private:
  int previous_;
};

struct EntryRow {
  const char* function;
  std::function<void()> call;
};

// With no server published, both connect forms meet the runtime's error.
std::vector<EntryRow> TracedEntries() {
  return {
      {"brix::iface::vexoprinterbillingcounter::IServer::Connect",
       [] { EXPECT_THROW(IServer::Connect(), corekit::wirex::ConnectError); }},
      {"brix::iface::vexoprinterbillingcounter::IServer::ConnectUsingBrokers",
       [] { EXPECT_THROW(IServer::ConnectUsingBrokers(MakeInterfaceBrokers()), corekit::wirex::ConnectError); }},
      {"brix::iface::vexoprinterbillingcounter::IServer::UnregisterServer", [] { TestServer::UnregisterServer(); }},
  };
}

TEST(IServerEntryTrace, OffWritesNothing) {
  TraceLevel off(0);
  for (const auto& row : TracedEntries()) {
    SCOPED_TRACE(row.function);
    kovo::qel::CaptureSink sink;
    const long asked = kovo::qel::TraceQueries();
    row.call();
    EXPECT_EQ(kovo::qel::TraceQueries() - asked, 1);
    EXPECT_TRUE(sink.Traces().empty());
  }
}

TEST(IServerEntryTrace, OnWritesExactlyOneEntryWithTheQualifiedName) {
  TraceLevel on(2);
  for (const auto& row : TracedEntries()) {
    SCOPED_TRACE(row.function);
    kovo::qel::CaptureSink sink;
    row.call();
    const auto traces = sink.Traces();
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].function, row.function);
    EXPECT_EQ(traces[0].component, "VEXOPRINTERBILLINGCOUNTER");
    EXPECT_EQ(traces[0].text, "");
    EXPECT_NE(traces[0].file.find("IServer.cpp"), std::string::npos) << traces[0].file;
    EXPECT_GT(traces[0].line, 0);
  }
}

// The entry traces are level-2 records: level 1 leaves them out, every
// level from 2 up writes them.
TEST(IServerEntryTrace, WrittenFromLevelTwoUp) {
  struct Row {
    int level;
    std::size_t traces;
  };
  for (const Row row : {Row{1, 0}, Row{2, 1}, Row{3, 1}}) {
    TraceLevel level(row.level);
    for (const auto& entry : TracedEntries()) {
      SCOPED_TRACE(std::string(entry.function) + " at level " + std::to_string(row.level));
      kovo::qel::CaptureSink sink;
      entry.call();
      EXPECT_EQ(sink.Traces().size(), row.traces);
    }
  }
}

TEST(IServerEntryTrace, RegistrationNeverAsksForTracing) {
  TraceLevel on(2);
  auto server = std::make_shared<TestServer>();
  kovo::qel::CaptureSink sink;
  const long asked = kovo::qel::TraceQueries();
  TestServer::RegisterServer(server);
  TestServer::RegisterServerUsingBrokers(server, MakeInterfaceBrokers());
  EXPECT_EQ(kovo::qel::TraceQueries(), asked);
  EXPECT_TRUE(sink.Traces().empty());
  TestServer::UnregisterServer();
}

// An empty server or brokers reference is the caller's error: refused before
// anything changes, so nothing new is published and an earlier registration
// still answers.
TEST(IServerRegistration, AnEmptyReferenceIsRefusedAndChangesNothing) {
  struct Row {
    const char* name;
    std::function<void()> call;
  };
  const std::vector<Row> rows = {
      {"RegisterServer(empty)", [] { TestServer::RegisterServer(nullptr); }},
      {"RegisterServerUsingBrokers(empty, brokers)",
       [] { TestServer::RegisterServerUsingBrokers(nullptr, MakeInterfaceBrokers()); }},
      {"RegisterServerUsingBrokers(server, empty)",
       [] { TestServer::RegisterServerUsingBrokers(std::make_shared<TestServer>(), nullptr); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW(row.call(), std::invalid_argument);
    EXPECT_THROW(IServer::Connect(), corekit::wirex::ConnectError) << "nothing may be published";
  }

  auto server = std::make_shared<TestServer>();
  TestServer::RegisterServer(server);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " over a registration");
    EXPECT_THROW(row.call(), std::invalid_argument);
    std::shared_ptr<IServer> connected = IServer::Connect();
    ASSERT_TRUE(connected);
    const int before = server->getCalls;
    connected->get();
    EXPECT_EQ(server->getCalls, before + 1) << "the earlier server must still answer";
  }
  TestServer::UnregisterServer();
}

// A client of the runtime's own that sends hand-made requests.
class RawClient : public corekit::wirex::Connector {
 public:
  using Connector::ConnectImpl;
};

std::shared_ptr<ByteStream> Call(const std::shared_ptr<ConnectionHandler>& connection,
                                 const std::vector<std::uint8_t>& request) {
  auto stream = connection->Allocate(static_cast<int>(request.size()));
  stream->Write(request.data(), static_cast<unsigned>(request.size()));
  return connection->Send(std::move(stream), true);
}

std::vector<std::uint8_t> Content(const std::shared_ptr<ByteStream>& reply) {
  if (!reply) return {};
  return {reply->Data(), reply->Data() + reply->Size()};
}

TEST(IServerInProcess, ARegisteredServerAnswersRawRequests) {
  const std::size_t stubsBefore = corekit::wirex::GetRuntimeStats().stubs;
  auto server = std::make_shared<TestServer>();
  server->result = std::make_shared<testing::TestCounter>(0x0102030405060708);
  TestServer::RegisterServer(server);
  {
    auto client = std::make_shared<RawClient>();
    auto connection =
        client->ConnectImpl("VEXOPRINTERBILLINGCOUNTER", "", {"vexoprinterbillingcounter", "vexo", "unitlink"});
    const std::uint8_t module = connection->GetModuleId("vexoprinterbillingcounter");
    const std::uint8_t vexoModule = connection->GetModuleId("vexo");
    kovo::qel::CaptureSink sink;

    // Handshake: the registered object's id 0, then the version text.
    EXPECT_EQ(Content(Call(connection, Concat({Le32(0), {0}, Le32(0)}))),
              Concat({Le32(0), testing::TextBytes("18.0.0")}));

    // get: the counter's reference in the sibling form, a live id there.
    const auto got = Content(Call(connection, Concat({Le32(0), {module}, Le32(2)})));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(server->getCalls, 1);
    const std::int32_t counterId = static_cast<std::int32_t>(got[0] | (got[1] << 8) | (got[2] << 16) |
                                                             (static_cast<std::uint32_t>(got[3]) << 24));
    EXPECT_NE(counterId, 0);
    EXPECT_NE(counterId, -1);
    EXPECT_EQ(Content(Call(connection, Concat({Le32(counterId), {vexoModule}, Le32(2)}))),
              (std::vector<std::uint8_t>{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));

    // An unsupported method: the stub answers nothing, the runtime's Send
    // raises, and one entry is written.
    EXPECT_THROW(Call(connection, Concat({Le32(0), {module}, Le32(3)})), corekit::wirex::RemoteCallError);
    EXPECT_EQ(sink.CountText("Unsupported method"), 1u);
    EXPECT_EQ(server->getCalls, 1);

    // Release: a reply with no content; the count (1 after the handshake)
    // reaches 0 and the runtime drops the stub, so id 0 is gone.
    auto released = Call(connection, Concat({Le32(0), {module}, Le32(1), Le32(1)}));
    ASSERT_TRUE(released);
    EXPECT_EQ(released->Size(), 0u);
    EXPECT_THROW(Call(connection, Concat({Le32(0), {module}, Le32(0)})), corekit::wirex::RemoteCallError);
    EXPECT_EQ(sink.CountText("Negative reference count"), 0u);

    // Give the counter back too.
    EXPECT_EQ(Content(Call(connection, Concat({Le32(counterId), {vexoModule}, Le32(1), Le32(1)}))),
              std::vector<std::uint8_t>{});
  }
  TestServer::UnregisterServer();
  EXPECT_EQ(corekit::wirex::GetRuntimeStats().stubs, stubsBefore);
  EXPECT_EQ(server.use_count(), 1);
}

}  // namespace
}  // namespace brix::iface::vexoprinterbillingcounter
