// Publishing a service on its named pipe: names per location, one server
// per name, connect failures, Stop; listener and clients in this process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "PipeTestSupport.h"
#include "brix/corekit/wirex/ConnectError.h"
#include "core/ConnectTimeout.h"
#include "kovo/qel/CaptureSink.h"
#include "transport/LocalTransport.h"
#include "transport/windows/WindowsSecurity.h"

namespace {

using namespace pipe_test;
using wirex::ConnectError;
using wirex::ConnectTimeout;
using wirex::LocalTransport;
using wirex::PipeDataConnection;
using wirex::PipeListener;
using wirex::PipeName;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The service answers on its pipe: a byte written by a client comes back.
void ExpectServes(Served& served) {
  // Opens a fresh client each time, so it can be called repeatedly on one listener. A failed
  // ASSERT in here leaves only this helper; the calling test goes on.
  auto [client, server] = served.Pair();
  ASSERT_TRUE(server) << "no connection handed over";
  ASSERT_TRUE(client->WriteAll("p", 1));
  char byte = 0;
  ASSERT_TRUE(server->ReadExact(&byte, 1));
  EXPECT_EQ(byte, 'p');
}

TEST(PipeNameTest, BadServiceNamesAreRefused) {
  // The explicit length 3 keeps the embedded NUL in the string; built from the literal alone it
  // would end after "a" and be a valid name.
  const std::vector<std::string> bad = {"", ".", "..", "a/b", "a\\b", "\\", "/", std::string("a\0b", 3),
                                        std::string(300, 'x')};
  for (const auto& service : bad) {
    SCOPED_TRACE("service \"" + service + "\"");
    EXPECT_THROW(LocalTransport::Endpoint(service, "C:\\loc"), std::invalid_argument);
  }
  // The location is checked as well as the service: six characters, with a NUL as the fifth.
  EXPECT_THROW(LocalTransport::Endpoint("svc", std::string("C:\\a\0b", 6)), std::invalid_argument);
  // Only the exact names "." and ".." are refused above; three dots, a leading dot, a space or a
  // colon are fine.
  for (const std::string service : {"svc", "...", ".x", "with space", "a:b"}) {
    SCOPED_TRACE("service \"" + service + "\"");
    EXPECT_NO_THROW(LocalTransport::Endpoint(service, "C:\\loc"));
  }
}

TEST(PipeNameTest, LocationsMeetExactlyWhenTheyNameTheSameFolder) {
  struct Row {
    std::string a;
    std::string b;
    bool same;
  };
  // 403 characters. The rows that append "b" or "c" to it differ only at the very end, so a name
  // made by cutting the location short would wrongly make them meet.
  const std::string longA = "C:\\" + std::string(400, 'a');
  const std::vector<Row> rows = {
      {"C:\\Users\\x\\Temp", "c:/users/X/temp/", true},
      {"C:\\Users\\x\\Temp", "C:\\Users\\\\x\\Temp\\\\", true},
      {"\\\\server\\share\\x", "//SERVER/share/x", true},
      {longA, "c:/" + std::string(400, 'A'), true},
      {"C:\\Users\\x\\Temp", "C:\\Users\\x\\Temp2", false},
      {"C:\\a", "D:\\a", false},
      {"C:\\a b", "C:\\a_b", false},
      {"C:\\a\\b", "C:\\a-b", false},
      {longA, longA + "b", false},
      {longA + "b", longA + "c", false},
      {"C:\\caf\xc3\xa9", "C:\\cafe", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.a.substr(0, 40) + " / " + row.b.substr(0, 40));
    const std::string a = LocalTransport::Endpoint("svc", row.a);
    const std::string b = LocalTransport::Endpoint("svc", row.b);
    EXPECT_EQ(a == b, row.same) << a << " / " << b;
    for (const auto& endpoint : {a, b}) {
      EXPECT_THAT(endpoint, StartsWith("\\\\.\\pipe\\wirex"));
      // Measured after widening, since the pipe is created under the wide name and a UTF-8 byte
      // count can be larger.
      EXPECT_LE(wirex::WindowsSecurity::Widen(endpoint).size(), std::size_t{PipeName::kMaxLength});
    }
  }
  // The service is part of the name too: one location can hold several services.
  EXPECT_NE(LocalTransport::Endpoint("one", "C:\\a"), LocalTransport::Endpoint("two", "C:\\a"));
}

TEST(PipeNameTest, LocationsAreAbsoluteOnlyWhenEveryProcessResolvesThemAlike) {
  for (const std::string location : {"C:\\x", "c:/x", "C:\\", "\\\\server\\share", "//server/share"}) {
    SCOPED_TRACE(location);
    EXPECT_TRUE(LocalTransport::IsAbsoluteLocation(location));
  }
  // "C:" and "C:x" depend on the drive's current directory, "\x" and "/x" on the current drive, so
  // two processes could resolve them differently.
  for (const std::string location : {"", "x", "C:", "C:x", "\\x", "/x", "\\\\\\x", ".\\x"}) {
    SCOPED_TRACE(location);
    EXPECT_FALSE(LocalTransport::IsAbsoluteLocation(location));
  }
  // All trailing separators go, except the one of a drive root: "C:" without it would no longer be
  // absolute. Forward slashes are kept as written.
  EXPECT_EQ(LocalTransport::NormalizeLocation("C:\\x\\\\"), "C:\\x");
  EXPECT_EQ(LocalTransport::NormalizeLocation("C:\\"), "C:\\");
  EXPECT_EQ(LocalTransport::NormalizeLocation("C:/x/"), "C:/x");

  const std::string fallback = LocalTransport::DefaultLocation();
  EXPECT_TRUE(LocalTransport::IsAbsoluteLocation(fallback));
  // The default location carries the user's SID, which keeps the defaults of different users
  // apart.
  EXPECT_THAT(fallback, HasSubstr(wirex::WindowsSecurity::Text(wirex::WindowsSecurity::CurrentUserSid())));
}

// Names of long locations and claims must be the same digest in every
// process and version: the standard SHA-256 values.
TEST(PipeNameTest, DigestIsSha256) {
  // The texts are 0, 3 and 56 bytes long. With 56 bytes the padding and length no longer fit the
  // first 64-byte block, so the last row also covers a digest over two blocks.
  const struct {
    const char* text;
    const char* digest;
  } rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& row : rows) EXPECT_EQ(PipeName::Digest(row.text), row.digest) << "of \"" << row.text << "\"";
}

TEST(PipeListenerTest, ConnectingToNothingNamesTheEndpoint) {
  const std::string endpoint = PipeName::Endpoint("nobody", TestLocation());
  for (const int timeoutMs : {0, 50}) {
    SCOPED_TRACE("timeout " + std::to_string(timeoutMs));
    try {
      PipeDataConnection::Connect(endpoint, timeoutMs);
      ADD_FAILURE() << "connected to nothing";
    } catch (const ConnectTimeout& e) {
      // Caught ahead of ConnectError, so that a timeout counts as a failure here and cannot pass
      // for the expected error.
      ADD_FAILURE() << "no server is not a slow server: " << e.what();
    } catch (const ConnectError& e) {
      EXPECT_THAT(e.what(), HasSubstr(endpoint));
      EXPECT_THAT(e.what(), HasSubstr("no server listens there"));
    }
  }
}

TEST(PipeListenerTest, ASecondServerForTheEndpointIsRefusedWhileTheFirstLives) {
  Served first;
  // The second listener reports to its own collector, so the counts below are not mixed with those
  // of the first.
  Collector collector;
  PipeListener second(first.endpoint, collector);
  try {
    second.Start();
    ADD_FAILURE() << "a second server took " << first.endpoint;
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("already served by a live process"));
    EXPECT_THAT(e.what(), HasSubstr(first.endpoint));
  }
  // The refused attempt must leave the running server untouched.
  ExpectServes(first);
  second.Stop();  // never started: nothing to do
  // A Start that failed is not a run, so no disconnect is reported for it.
  EXPECT_EQ(collector.Disconnects(), 0);

  // Nothing of the first is left once it stops: no stale endpoint.
  first.listener.Stop();
  // The same object that was refused before can be started now; its one completed run then gives
  // exactly one disconnect.
  second.Start();
  auto client = PipeDataConnection::Connect(first.endpoint, 0);
  EXPECT_TRUE(collector.Next());
  second.Stop();
  EXPECT_EQ(collector.Disconnects(), 1);
}

TEST(PipeListenerTest, ServersOfOneServiceInDifferentLocationsDoNotMeet) {
  Served a("svc", TestLocation("-a"));
  Served b("svc", TestLocation("-b"));
  // Both pairs are open before anything is sent, so a client that landed at the wrong server would
  // deliver the wrong letter.
  auto [toA, atA] = a.Pair();
  auto [toB, atB] = b.Pair();
  ASSERT_TRUE(atA);
  ASSERT_TRUE(atB);
  ASSERT_TRUE(toA->WriteAll("a", 1));
  ASSERT_TRUE(toB->WriteAll("b", 1));
  char byte = 0;
  ASSERT_TRUE(atA->ReadExact(&byte, 1));
  EXPECT_EQ(byte, 'a');
  ASSERT_TRUE(atB->ReadExact(&byte, 1));
  EXPECT_EQ(byte, 'b');
  EXPECT_THROW(PipeDataConnection::Connect(PipeName::Endpoint("svc", TestLocation("-c")), 0), ConnectError);
}

TEST(PipeListenerTest, AServiceInALongLocationIsServed) {
  Served served("svc", TestLocation("\\" + std::string(600, 'd')));
  EXPECT_LE(served.endpoint.size(), std::size_t{PipeName::kMaxLength});
  ExpectServes(served);
}

TEST(PipeListenerTest, ManyClientsAtOnceAreEachHandedOver) {
  Served served;
  constexpr int kClients = 8;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<PipeDataConnection>> clients(kClients);
  for (int i = 0; i < kClients; ++i) {
    // Each thread writes only its own element of a vector sized beforehand, so no lock is needed.
    // The index is captured by value because the loop changes it.
    threads.emplace_back([&, i] { clients[i] = PipeDataConnection::Connect(served.endpoint, 0); });
  }
  for (auto& t : threads) t.join();
  std::vector<std::shared_ptr<PipeDataConnection>> servers;
  for (int i = 0; i < kClients; ++i) {
    // Handover order need not match the client index, so the pairing is found out below by the
    // number each client sends.
    servers.push_back(served.collector.Next());
    ASSERT_TRUE(servers.back()) << "client " << i << " was not handed over";
  }
  // Each client reaches its own server end.
  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(clients[i]->WriteAll(&i, sizeof i));
  std::vector<bool> seen(kClients, false);
  for (auto& server : servers) {
    int i = -1;
    ASSERT_TRUE(server->ReadExact(&i, sizeof i));
    // The range is checked before the number is used as an index. Eight servers with eight
    // different numbers from 0 to 7 mean that every client was reached once.
    ASSERT_TRUE(i >= 0 && i < kClients);
    EXPECT_FALSE(seen[i]);
    seen[i] = true;
  }
}

TEST(PipeListenerTest, StopWithClientsConnectedReturnsAndLeavesThemAlone) {
  Served served;
  auto [client, server] = served.Pair();
  ASSERT_TRUE(server);
  served.listener.Stop();
  EXPECT_EQ(served.collector.Disconnects(), 1);
  served.listener.Stop();
  EXPECT_EQ(served.collector.Disconnects(), 1) << "Disconnected once per run";
  // The connection handed over still works both ways.
  ASSERT_TRUE(client->WriteAll("s", 1));
  char byte = 0;
  ASSERT_TRUE(server->ReadExact(&byte, 1));
  ASSERT_TRUE(server->WriteAll("t", 1));
  ASSERT_TRUE(client->ReadExact(&byte, 1));
  EXPECT_EQ(byte, 't');
  // Nothing takes new clients; the name lives on with the open instances,
  // so a client finds them all busy rather than no pipe.
  EXPECT_THROW(PipeDataConnection::Connect(served.endpoint, 20), ConnectError) << "nothing listens any more";
  // It can start again.
  served.listener.Start();
  // Works although the pair from the first run is still open.
  ExpectServes(served);
}

TEST(PipeListenerTest, StartTwiceIsALogicError) {
  Served served;
  // The second Start must throw without disturbing the run in progress, which the next line shows.
  EXPECT_THROW(served.listener.Start(), std::logic_error);
  ExpectServes(served);
}

TEST(PipeListenerTest, APeerTheListenerCannotTakeIsLoggedAndTheNextOneServed) {
  // Declared before the server, so it is already capturing when the listener starts and is
  // destroyed after it.
  kovo::qel::CaptureSink sink;
  Served served;
  // Set before connecting, so that this first handover is the one that throws.
  served.collector.throwOnConnect = true;
  auto refused = PipeDataConnection::Connect(served.endpoint, 0);
  // Its end closes: the client sees the end of the pipe.
  char byte = 0;
  EXPECT_FALSE(refused->ReadExact(&byte, 1));
  bool logged = false;
  for (const auto& record : sink.Logs()) {
    logged = logged || record.text.find("a peer could not be served: no room for this peer") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  served.collector.throwOnConnect = false;
  // One failed handover must not end the listener: the next client is served as usual.
  ExpectServes(served);
}

TEST(PipeListenerTest, AServerWithNoFreeInstanceTimesTheConnectOut) {
  // One instance only, taken by a first client: a second waits for a free
  // one that never comes.
  const std::string endpoint = PipeName::Endpoint("busy", TestLocation());
  const std::wstring name = wirex::WindowsSecurity::Widen(endpoint);
  // Made directly rather than by a PipeListener, to fix the instance limit at 1. A client can open
  // the instance as soon as it exists.
  wirex::WindowsHandle pipe(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(pipe);
  // Has to stay in scope: it occupies the only instance while the second connect waits.
  auto first = PipeDataConnection::Connect(endpoint, 0);
  try {
    PipeDataConnection::Connect(endpoint, 30);
    ADD_FAILURE() << "connected to a busy pipe";
  } catch (const ConnectTimeout& e) {
    EXPECT_THAT(e.what(), HasSubstr(endpoint));
    EXPECT_THAT(e.what(), HasSubstr("did not answer within 30 ms"));
  }
}

}  // namespace
