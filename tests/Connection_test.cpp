// The runtime's connection ends: buffers, module numbers, and the stub and
// proxy tables with their counting rules.
#include "client/InProcessChannel.h"
#include "core/Connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "RuntimeTestObjects.h"
#include "brix/corekit/wirex/DeadlineExceededError.h"
#include "brix/corekit/wirex/IReceiver.h"
#include "brix/corekit/wirex/ReplyCarriesReferences.h"
#include "brix/corekit/wirex/RuntimeStats.h"
#include "core/DeadlineNote.h"
#include "kovo/qel/CaptureSink.h"

namespace {

using brix::corekit::wirex::CallDeadline;
using brix::corekit::wirex::Channel;
using brix::corekit::wirex::Connection;
using brix::corekit::wirex::DeadlineExceededError;
using brix::corekit::wirex::DeadlineNote;
using brix::corekit::wirex::ReplyCarriesReferences;
using brix::corekit::wirex::DispatchOutcome;
using brix::corekit::wirex::GetRuntimeStats;
using brix::corekit::wirex::IReceiver;
using brix::corekit::wirex::ProxyFactory;
using namespace wirex_test;

// A module's number is its index here, so "vexo" is 1 both for GetModuleId and in the request
// bytes built below. "vexo" is also the start of the first name, so a prefix match would wrongly
// give 0. Reordering the list breaks the tests that spell out these numbers.
const std::vector<std::string> kModules = {"vexoprinterbillingcounter", "vexo", "unitlink"};

// A channel that records what the client end sends through it.
class RecordingChannel : public Channel {
 public:
  // Both pointers are borrowed. The connection owns the channel and destroys it, so results have
  // to live outside it to be readable afterwards.
  explicit RecordingChannel(std::vector<const ByteStream*>* sent, bool* closed) : sent_(sent), closed_(closed) {}
  Stream Call(const Stream& request) override {
    // The address is kept, not the bytes, so a test can check that the very same stream reached
    // the channel. It is meant for comparing only and does not keep the stream alive.
    sent_->push_back(request.get());
    return Bytes({0xAB});
  }
  void Close() override { *closed_ = true; }

 private:
  std::vector<const ByteStream*>* sent_;
  bool* closed_;
};

// The vector and flag are static because the channel keeps pointers to them after this function
// returns. Every end made here shares them, so a test that looks at what was sent or closed builds
// its own RecordingChannel instead.
std::shared_ptr<Connection> ClientEnd() {
  static std::vector<const ByteStream*> sent;
  static bool closed = false;
  return Connection::MakeClientEnd(kModules, std::make_unique<RecordingChannel>(&sent, &closed));
}

// The end has no receiver, which is enough for tests of the stub table. Tests that call Dispatch
// pass a live receiver, because an end whose receiver is gone reports kClosed.
std::shared_ptr<Connection> ServerEnd(std::size_t maxStubs = 100) {
  return Connection::MakeServerEnd(kModules, std::weak_ptr<IReceiver>(), maxStubs);
}

// The returned factory keeps both raw pointers, so the counter and the vector must outlive it. The
// vector holds weak pointers so that recording a proxy never prolongs its life, which the proxy
// table tests depend on.
ProxyFactory CountingProxyFactory(int* calls, std::vector<std::weak_ptr<TestProxy>>* made = nullptr) {
  return [calls, made](int id, std::shared_ptr<ConnectionHandler> connection) {
    ++*calls;
    auto proxy = std::make_shared<TestProxy>(id, std::move(connection));
    if (made != nullptr) made->push_back(proxy);
    return std::shared_ptr<IProxy>(proxy);
  };
}

// The cast is to a reference, so a stub of another type raises std::bad_cast. The result owns
// nothing: the stub must be non-null and stay held elsewhere while the reference is used.
TestStub& AsTest(const std::shared_ptr<IStub>& stub) { return dynamic_cast<TestStub&>(*stub); }

TEST(ConnectionTest, AllocateGivesEmptyStreamsWithRoomAndFreeAcceptsEmpty) {
  for (auto end : {ClientEnd(), ServerEnd()}) {
    SCOPED_TRACE(end->IsServer() ? "server end" : "client end");
    for (int size : {0, 9, 1000}) {
      SCOPED_TRACE(size);
      auto stream = end->Allocate(size);
      ASSERT_TRUE(stream);
      EXPECT_EQ(stream->Size(), 0u);
      // Size counts the bytes in the stream and Capacity the room for them. Only a lower bound is
      // checked, so an end may hand out a larger buffer than was asked for.
      EXPECT_GE(stream->Capacity(), static_cast<std::size_t>(size));
      end->Free(stream);
    }
    // Neither stream is given back with Free and both pointers are alive during the comparison, so
    // equal ones would mean one buffer handed out twice.
    EXPECT_NE(end->Allocate(4), end->Allocate(4));
    EXPECT_THROW(end->Allocate(-1), std::invalid_argument);
    EXPECT_NO_THROW(end->Free(nullptr));
  }
}

TEST(ConnectionTest, ModuleNumbersFollowTheModuleList) {
  auto client = ClientEnd();
  auto server = ServerEnd();
  EXPECT_FALSE(client->IsServer());
  EXPECT_TRUE(server->IsServer());
  // The last three rows show that names must match exactly: another case, no name and a trailing
  // space are each refused with an exception, not answered with a number.
  const struct {
    std::string name;
    int id;  // -1: not in the list
  } rows[] = {{"vexoprinterbillingcounter", 0}, {"vexo", 1}, {"unitlink", 2},
              {"VEXO", -1},                     {"", -1},    {"vexo ", -1}};
  for (const auto& row : rows) {
    SCOPED_TRACE("module \"" + row.name + "\"");
    for (auto end : {client, server}) {
      if (row.id < 0) {
        EXPECT_THROW(end->GetModuleId(row.name), std::invalid_argument);
      } else {
        EXPECT_EQ(end->GetModuleId(row.name), row.id);
      }
    }
  }
  // The module number takes one byte in the nine-byte request used further down, which leaves room
  // for 0 to 255. A list of 257 names would need the number 256.
  EXPECT_THROW(Connection::MakeServerEnd(std::vector<std::string>(257, "m"), {}, 10), std::invalid_argument);
}

TEST(ConnectionTest, ClientEndSendsTheRequestItselfAndClosesItsChannelWhenDestroyed) {
  // These are declared before the client so that they outlive it. The channel's Close writes to
  // closed when the client is destroyed, even if a failed ASSERT leaves the test early.
  std::vector<const ByteStream*> sent;
  bool closed = false;
  auto client = Connection::MakeClientEnd(kModules, std::make_unique<RecordingChannel>(&sent, &closed));
  auto request = Bytes({1, 0, 0, 0});
  auto reply = client->Send(request, true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(Content(*reply), std::vector<std::uint8_t>{0xAB});
  EXPECT_EQ(sent, std::vector<const ByteStream*>{request.get()});
  EXPECT_THROW(client->Send(nullptr, true), std::invalid_argument);
  EXPECT_FALSE(closed);
  // This is the last reference, so the destructor runs here and closes the channel. The check just
  // before shows that sending alone, including a refused send, did not close it.
  client.reset();
  EXPECT_TRUE(closed);
}

// A channel that gives every call up as a channel does at a bound: an empty
// reply, after `note` (which may leave a DeadlineNote).
class GivingUpChannel : public Channel {
 public:
  explicit GivingUpChannel(std::function<void(const ByteStream& request)> note) : note_(std::move(note)) {}
  Stream Call(const Stream& request) override {
    // The note has to be left before the call returns, because the client end can only look for it
    // once it has the empty reply.
    note_(*request);
    return nullptr;
  }
  void Close() override {}

 private:
  std::function<void(const ByteStream& request)> note_;
};

// The client end turns an empty reply into DeadlineExceededError only when
// the channel noted a scope's bound for that very request: named as a
// failed call is (object, module, method), saying whether the connection
// was closed (a call whose reply carries references) and what to do. A note
// of WIREX_CALL_TIMEOUT_MS, another request's note, or none leave the empty
// reply, and the first note stays for the proxy.
TEST(ConnectionTest, AnEmptyReplyUnderAScopesNoteRaisesDeadlineExceeded) {
  // Both deadlines have the same bound of 300 ms, so only their source can explain why one raises
  // an error and the other leaves the reply empty.
  const CallDeadline scope{300, CallDeadline::Source::kScope};
  const CallDeadline setting{300, CallDeadline::Source::kCallTimeoutSetting};
  enum class Ends { kDeadline, kEmpty };
  const struct {
    const char* name;
    std::optional<CallDeadline> noted;
    // When false, the note is made under a different stream, so it must not be taken for this
    // request's.
    bool ownRequest;
    bool carriesReferences;
    Ends ends;
    // This and the expected text are compared only in rows that end in kDeadline, since the values
    // come from the caught error.
    bool closed;
    const char* says;
  } rows[] = {
      {"a scope's note", scope, true, false, Ends::kDeadline, false,
       "No reply to 'object 5, module \"vexo\", method 2' within 300 ms (the thread's ScopedCallDeadline): this "
       "call alone was given up and the connection stays usable (its late reply is dropped); call again, or give "
       "the scope more time"},
      {"a scope's note on a call that carries references", scope, true, true, Ends::kDeadline, true,
       "No reply to 'object 5, module \"vexo\", method 2' within 300 ms (the thread's ScopedCallDeadline): its "
       "reply would carry a reference the server counts for this connection, so the connection was closed; connect "
       "again, or give the scope more time"},
      {"the setting's note", setting, true, false, Ends::kEmpty, false, ""},
      {"a scope's note for another request", scope, false, false, Ends::kEmpty, false, ""},
      {"no note", std::nullopt, true, false, Ends::kEmpty, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Notes are reached through static functions and can outlive the client they were made for.
    // The row that notes another request does not take its note back, so each row starts by
    // clearing.
    DeadlineNote::Clear();
    ByteStream other;
    auto client = Connection::MakeClientEnd(kModules, std::make_unique<GivingUpChannel>([&](const ByteStream& r) {
                                              if (row.noted) DeadlineNote::Note(row.ownRequest ? r : other, *row.noted);
                                            }));
    // The bytes are object id 5 in four bytes with the lowest first, module number 1, then method
    // 2 in four bytes. Number 1 is "vexo" in kModules, which gives the "object 5, module "vexo",
    // method 2" of the expected messages.
    auto request = Bytes({5, 0, 0, 0, 1, 2, 0, 0, 0});
    // The same key serves both later lookups: a note that should still be there after an empty
    // reply, and one that must be gone after the error.
    const auto key = DeadlineNote::KeyOf(*request);
    std::optional<ReplyCarriesReferences> marker;
    // The optional lets the row decide whether a marker exists at all. It is declared outside the
    // try block so that it is alive throughout Send, and it ends with the iteration so the next
    // row starts without one.
    if (row.carriesReferences) marker.emplace();
    try {
      const Stream reply = client->Send(request, true);
      // Reaching this line in a kDeadline row means Send returned where it should have raised, so
      // the row's expectation is checked here as well as in the handler.
      EXPECT_EQ(row.ends, Ends::kEmpty) << "no error";
      EXPECT_FALSE(reply);
      if (row.noted && row.ownRequest) {
        // Left for the proxy, which asks for it once Send has returned.
        const std::optional<CallDeadline> left = DeadlineNote::Take(key);
        ASSERT_TRUE(left.has_value());
        EXPECT_EQ(left->source, row.noted->source);
      }
    } catch (const DeadlineExceededError& e) {
      ASSERT_EQ(row.ends, Ends::kDeadline) << e.what();
      EXPECT_EQ(std::string(e.what()), row.says);
      EXPECT_EQ(e.Deadline().source, CallDeadline::Source::kScope);
      EXPECT_EQ(e.Deadline().boundMs, 300);
      EXPECT_EQ(e.ConnectionClosed(), row.closed);
      EXPECT_FALSE(DeadlineNote::Take(key)) << "a note that was raised is not raised again";
    }
  }
  // The last row ends without a note, but clearing here keeps later tests independent of the order
  // and content of the rows.
  DeadlineNote::Clear();
}

TEST(ConnectionTest, OperationsOfTheOtherEndAreRefused) {
  auto client = ClientEnd();
  auto server = ServerEnd();
  StubMaker maker;
  int proxies = 0;
  int object = 0;
  EXPECT_THROW(client->GetOrCreateStub(&object, "I", maker.Factory()), std::logic_error);
  EXPECT_THROW(server->GetOrCreateProxy(1, CountingProxyFactory(&proxies)), std::logic_error);
  EXPECT_THROW(server->Send(Bytes({0, 0, 0, 0}), true), std::logic_error);
  // Asking the client end for a stub is not an error like the calls above: it has no stubs, so the
  // lookup comes back empty.
  EXPECT_FALSE(client->GetStub(0));
  // The refusals happen before any factory runs, so no stub or proxy is made and then thrown away.
  EXPECT_TRUE(maker.Snapshot().empty());
  EXPECT_EQ(proxies, 0);
}

TEST(ConnectionTest, StubsAreKeyedByObjectAndInterfaceAndRaisedWhenHandedOutAgain) {
  auto server = ServerEnd();
  StubMaker maker;
  int a = 0;
  int b = 0;
  auto first = server->GetOrCreateStub(&a, "I", maker.Factory());
  auto again = server->GetOrCreateStub(&a, "I", maker.Factory());
  auto otherInterface = server->GetOrCreateStub(&a, "J", maker.Factory());
  auto otherObject = server->GetOrCreateStub(&b, "I", maker.Factory());

  EXPECT_EQ(first, again);
  // A new stub starts with a count of 1 and the second hand-out raises it to 2. The stub for "J"
  // stays at 1 although it serves the same object, because each object and interface pair has its
  // own stub and count.
  EXPECT_EQ(AsTest(first).count, 2);
  EXPECT_EQ(AsTest(otherInterface).count, 1);
  auto made = maker.Snapshot();
  ASSERT_EQ(made.size(), 3u);
  // Four requests made three stubs, numbered in the order they were made. Numbering starts at 1
  // because id 0 belongs to the registered object, which this end does not have, so GetStub(0) is
  // empty below.
  const struct {
    void* object;
    int id;
  } expected[] = {{&a, 1}, {&a, 2}, {&b, 3}};
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(made[i].object, expected[i].object);
    EXPECT_EQ(made[i].id, expected[i].id);
    EXPECT_EQ(made[i].connection.lock(), server);
  }
  EXPECT_EQ(server->GetStub(1), first);
  EXPECT_EQ(server->GetStub(2), otherInterface);
  EXPECT_EQ(server->GetStub(3), otherObject);
  EXPECT_FALSE(server->GetStub(0));
  EXPECT_FALSE(server->GetStub(4));
  // The table holds the stubs and the stubs hold the server end, so dropping the local pointer
  // would free neither. Close empties the table and breaks that cycle, which is why tests that
  // leave stubs behind end with it.
  server->Close();
}

TEST(ConnectionTest, RegisteredStubIsIdZeroAndItsFirstHandOutLeavesTheCount) {
  auto server = ServerEnd();
  StubMaker maker;
  int object = 0;
  server->PublishRegistered(&object, "Server", maker.Factory());
  auto made = maker.Snapshot();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].id, 0);
  EXPECT_EQ(made[0].object, &object);
  auto registered = server->GetStub(0);
  ASSERT_TRUE(registered);
  // Publishing already counts 1 although no client has the object yet. The count then goes 1 at
  // the first hand-out, 2 at the second, and 0 when both references come back.
  EXPECT_EQ(AsTest(registered).count, 1);

  // The handshake's hand-out: the count stays 1, matching the client's new proxy.
  EXPECT_EQ(server->GetOrCreateStub(&object, "Server", maker.Factory()), registered);
  EXPECT_EQ(AsTest(registered).count, 1);
  // Every later hand-out raises it.
  EXPECT_EQ(server->GetOrCreateStub(&object, "Server", maker.Factory()), registered);
  EXPECT_EQ(AsTest(registered).count, 2);
  EXPECT_EQ(maker.Snapshot().size(), 1u);

  // The client gives both references back: the stub leaves the table.
  server->DecreaseStubReferenceCount(registered, 2, "Server");
  EXPECT_FALSE(server->GetStub(0));
  // A new stub for the same object takes a fresh id, never 0 again.
  server->GetOrCreateStub(&object, "Server", maker.Factory());
  EXPECT_EQ(maker.Snapshot().back().id, 1);
  server->Close();
}

TEST(ConnectionTest, StubLeavesTheTableWhenItsCountReachesZeroOrLess) {
  const struct {
    const char* name;
    // Hand-outs after the one that makes the stub, so the count before the decrease is 1 + raises.
    int raises;
    int decrease;
    bool dropped;
  } rows[] = {
      {"one of one", 0, 1, true},   {"one of two", 1, 1, false},  {"all of three", 2, 3, true},
      {"more than held", 0, 5, true}, {"zero", 0, 0, false},       {"negative raises", 0, -2, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto server = ServerEnd();
    StubMaker maker;
    int object = 0;
    bool destroyed = false;
    auto stub = server->GetOrCreateStub(&object, "I", maker.Factory());
    // The callback writes to a local of this iteration, so the stub must be destroyed before the
    // iteration ends. In rows that keep the stub, the Close at the bottom sees to that.
    AsTest(stub).onDestroy = [&destroyed] { destroyed = true; };
    for (int i = 0; i < row.raises; ++i) server->GetOrCreateStub(&object, "I", maker.Factory());

    server->DecreaseStubReferenceCount(stub, row.decrease, "I");
    // "All of three" gives 1 + 2 - 3 = 0 and "more than held" 1 + 0 - 5 = -4, and both leave the
    // table. A negative decrease adds: 1 + 0 + 2 = 3, so the stub stays. The count can be read
    // after a drop because the local pointer still holds the stub.
    EXPECT_EQ(AsTest(stub).count, 1 + row.raises - row.decrease);
    EXPECT_EQ(server->GetStub(1) == nullptr, row.dropped);
    EXPECT_EQ(server->StubCount(), row.dropped ? 0u : 1u);
    // The caller's reference keeps a dropped stub alive until it lets go.
    EXPECT_FALSE(destroyed);
    stub.reset();
    // For a dropped stub the local pointer was the last one, so it is destroyed at once. Otherwise
    // the table still holds it.
    EXPECT_EQ(destroyed, row.dropped);
    if (row.dropped) {
      server->GetOrCreateStub(&object, "I", maker.Factory());
      EXPECT_EQ(maker.Snapshot().back().id, 2) << "ids are not reused";
    }
    server->Close();
  }
}

TEST(ConnectionTest, DecreasingAStubOfAnotherConnectionLeavesThisTableAlone) {
  auto server = ServerEnd();
  auto other = ServerEnd();
  StubMaker maker;
  int object = 0;
  auto mine = server->GetOrCreateStub(&object, "I", maker.Factory());
  auto foreign = other->GetOrCreateStub(&object, "I", maker.Factory());
  // Each connection numbers its own stubs, so both have id 1. That makes the next step meaningful:
  // a removal that went by id alone would take out the wrong stub.
  ASSERT_EQ(mine->GetId(), foreign->GetId());
  server->DecreaseStubReferenceCount(foreign, 1, "I");
  // The foreign stub's own count does fall from 1 to 0. Only the table entry is protected, because
  // what is stored under id 1 here is a different stub.
  EXPECT_EQ(AsTest(foreign).count, 0);
  EXPECT_EQ(server->GetStub(1), mine);
  EXPECT_THROW(server->DecreaseStubReferenceCount(nullptr, 1, "I"), std::invalid_argument);
  server->Close();
  other->Close();
}

TEST(ConnectionTest, FactoriesAndStubDestructorsRunWithoutTheTableLock) {
  auto server = ServerEnd();
  StubMaker maker;
  int outer = 0;
  int inner = 0;
  std::shared_ptr<IStub> seenDuringFactory;
  // If the table lock were held while this runs, a non-recursive mutex would deadlock on the
  // nested calls. The nested hand-out also creates a stub of its own, so the table changes while
  // the outer call is still under way.
  auto reentrant = [&](void* object, int id, std::shared_ptr<ConnectionHandler> connection) {
    // Calls back into the same table while it makes the stub.
    seenDuringFactory = connection->GetStub(0);
    connection->GetOrCreateStub(&inner, "I", maker.Factory());
    return std::shared_ptr<IStub>(std::make_shared<TestStub>(id, object, connection));
  };
  server->PublishRegistered(&outer, "Server", maker.Factory());
  auto stub = server->GetOrCreateStub(&outer, "Other", reentrant);
  EXPECT_TRUE(seenDuringFactory);
  // The id is read from the stub and not written as a number, because the nested creation takes an
  // id too and the test does not fix which of the two comes first.
  ASSERT_TRUE(server->GetStub(stub->GetId()));

  std::shared_ptr<IStub> seenDuringDestructor = nullptr;
  bool destroyed = false;
  // The destructor looks up id 0, which is still in the table because the registered stub stays
  // until Close. The locals captured here must outlive the stub, which the reset below ensures.
  AsTest(stub).onDestroy = [&] {
    seenDuringDestructor = server->GetStub(0);
    destroyed = true;
  };
  server->DecreaseStubReferenceCount(stub, 1, "Other");
  stub.reset();
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(seenDuringDestructor);
  server->Close();
}

// The limit bounds the stubs a peer makes the server publish: the registered
// object's stub, there before the peer asks for anything, is not one of them.
TEST(ConnectionTest, StubLimitRefusesNewStubsWithOneLogEntry) {
  for (bool registered : {true, false}) {
    SCOPED_TRACE(registered ? "registered stub held" : "no registered stub");
    kovo::qel::CaptureSink sink;
    auto server = ServerEnd(3);
    StubMaker maker;
    // Only the addresses matter: each element stands for a different object and so needs its own
    // stub.
    int objects[5] = {};
    if (registered) server->PublishRegistered(&objects[0], "Server", maker.Factory());
    auto one = server->GetOrCreateStub(&objects[1], "I", maker.Factory());
    server->GetOrCreateStub(&objects[2], "I", maker.Factory());
    server->GetOrCreateStub(&objects[3], "I", maker.Factory());
    // With the limit of 3, the registered stub comes on top: 1 + 3 = 4 made in one case and 3 in
    // the other.
    const std::size_t made = registered ? 4u : 3u;
    ASSERT_EQ(maker.Snapshot().size(), made);
    EXPECT_TRUE(sink.Logs().empty());

    EXPECT_THROW(server->GetOrCreateStub(&objects[4], "I", maker.Factory()), std::runtime_error);
    EXPECT_EQ(maker.Snapshot().size(), made) << "no factory call over the limit";
    auto logs = sink.Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].component, "WIREX");
    EXPECT_EQ(logs[0].severity, 2);
    // The entry has to mention the limit, which is 3 for this end.
    EXPECT_THAT(logs[0].text, ::testing::HasSubstr("3"));

    // Stubs already held are still handed out at the limit, and a dropped one
    // makes room.
    EXPECT_EQ(server->GetOrCreateStub(&objects[1], "I", maker.Factory()), one);
    if (registered) {
      EXPECT_TRUE(server->GetOrCreateStub(&objects[0], "Server", maker.Factory()));
    }
    // This stub was handed out twice, once when made and once at the limit, so it takes a decrease
    // of 2 to reach 0. The local pointer keeps the object alive, yet the place is free because
    // only stubs in the table count.
    server->DecreaseStubReferenceCount(one, 2, "I");
    EXPECT_NO_THROW(server->GetOrCreateStub(&objects[4], "I", maker.Factory()));
    server->Close();
  }
}

TEST(ConnectionTest, CloseDropsEveryStubBreaksTheCycleAndRefusesNewStubs) {
  // The statistics cover the whole process, so other live objects may already be counted. The test
  // compares differences and expects the starting values back at the end.
  const auto before = GetRuntimeStats();
  std::weak_ptr<Connection> weakServer;
  std::vector<std::weak_ptr<TestStub>> stubs;
  {
    auto server = ServerEnd();
    weakServer = server;
    StubMaker maker;
    int objects[3] = {};
    server->PublishRegistered(&objects[0], "Server", maker.Factory());
    server->GetOrCreateStub(&objects[1], "I", maker.Factory());
    server->GetOrCreateStub(&objects[2], "I", maker.Factory());
    // Weak pointers let the test see later whether the stubs were destroyed without keeping them
    // alive itself.
    for (const auto& made : maker.Snapshot()) stubs.push_back(made.stub);
    EXPECT_EQ(GetRuntimeStats().stubs, before.stubs + 3);
    EXPECT_EQ(GetRuntimeStats().serverConnections, before.serverConnections + 1);

    server->Close();
    EXPECT_TRUE(server->IsClosed());
    EXPECT_FALSE(server->GetStub(0));
    // This object had a stub before Close. Its key is refused like a new one, since the closed end
    // no longer has anything to hand out for it.
    EXPECT_THROW(server->GetOrCreateStub(&objects[1], "I", maker.Factory()), std::runtime_error);
    EXPECT_NO_THROW(server->Close());
  }
  // The stubs held the server end; with them gone, nothing does.
  EXPECT_TRUE(weakServer.expired());
  for (const auto& stub : stubs) EXPECT_TRUE(stub.expired());
  const auto after = GetRuntimeStats();
  EXPECT_EQ(after.stubs, before.stubs);
  EXPECT_EQ(after.serverConnections, before.serverConnections);
}

TEST(ConnectionTest, ProxyTableHoldsProxiesWeaklyAndRaisesALiveOne) {
  const auto before = GetRuntimeStats();
  auto client = ClientEnd();
  int calls = 0;
  std::vector<std::weak_ptr<TestProxy>> made;
  auto first = client->GetOrCreateProxy(5, CountingProxyFactory(&calls, &made));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetId(), 5);
  EXPECT_EQ(made[0].lock()->Connection(), client);
  auto again = client->GetOrCreateProxy(5, CountingProxyFactory(&calls, &made));
  EXPECT_EQ(again, first);
  EXPECT_EQ(calls, 1);
  // The second request ran no factory; it found the live proxy and raised its count from 1 to 2.
  // Each hand-out is counted on the proxy, so its releases can match them.
  EXPECT_EQ(made[0].lock()->count.load(), 2);
  EXPECT_EQ(GetRuntimeStats().proxies, before.proxies + 1);

  // No shared reference in the table: dropping ours ends the proxy, which
  // leaves the table.
  first.reset();
  // Both pointers refer to the same proxy, so it ends only with this second reset.
  again.reset();
  EXPECT_TRUE(made[0].expired());
  EXPECT_EQ(client->ProxyEntryCount(), 0u);
  EXPECT_EQ(GetRuntimeStats().proxies, before.proxies);

  auto fresh = client->GetOrCreateProxy(5, CountingProxyFactory(&calls, &made));
  EXPECT_EQ(calls, 2);
  // The new proxy starts again at 1; nothing of the old one's count of 2 carries over to it.
  EXPECT_EQ(made[1].lock()->count.load(), 1);
  // A factory may return nothing. The caller then gets null and no entry is stored for id 6, so
  // the single entry counted next is the one for id 5, kept alive by the local pointer.
  EXPECT_EQ(client->GetOrCreateProxy(6, [](int, std::shared_ptr<ConnectionHandler>) { return nullptr; }), nullptr);
  EXPECT_EQ(client->ProxyEntryCount(), 1u);
}

TEST(ConnectionTest, RemoveProxyNeverRemovesANewerLiveProxy) {
  auto client = ClientEnd();
  int calls = 0;
  std::vector<std::weak_ptr<TestProxy>> made;
  auto old = client->GetOrCreateProxy(7, CountingProxyFactory(&calls, &made));
  // The old proxy is being destroyed but has not yet called RemoveProxy
  // when the id arrives again.
  made[0].lock()->removeOnDestroy = false;
  old.reset();
  auto newer = client->GetOrCreateProxy(7, CountingProxyFactory(&calls, &made));
  // The dead entry did not count as a proxy: the factory ran a second time and the new proxy took
  // over the id.
  EXPECT_EQ(calls, 2);
  // Removal checks whether the entry's proxy is still alive and not just the id. Otherwise this
  // call would drop the newer proxy and the next reference to id 7 would make a second one beside
  // it.
  client->RemoveProxy(7);  // the old proxy's late removal
  EXPECT_EQ(client->ProxyEntryCount(), 1u);
  EXPECT_EQ(client->GetOrCreateProxy(7, CountingProxyFactory(&calls, &made)), newer);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(made[1].lock()->count.load(), 2);
}

TEST(ConnectionTest, ProxyMadeWhileAnotherLiveProxyTookTheIdIsStillHandedOut) {
  auto client = ClientEnd();
  int calls = 0;
  std::vector<std::weak_ptr<TestProxy>> made;
  std::shared_ptr<IProxy> winner;
  // While the factory runs (without the lock), another decode of the same id
  // stores its proxy first.
  auto racing = [&](int id, std::shared_ptr<ConnectionHandler> connection) {
    // The nested call finishes and stores its proxy before the outer factory has returned, so the
    // outer call finds the id taken when it comes to store its own.
    winner = connection->GetOrCreateProxy(id, CountingProxyFactory(&calls, &made));
    return std::shared_ptr<IProxy>(std::make_shared<TestProxy>(id, connection));
  };
  auto loser = client->GetOrCreateProxy(8, racing);
  ASSERT_TRUE(winner);
  ASSERT_TRUE(loser);
  EXPECT_NE(loser, winner);
  // Each proxy keeps its own count of 1, so their releases add up to the two
  // hand-outs; the table keeps the first.
  EXPECT_EQ(client->GetOrCreateProxy(8, CountingProxyFactory(&calls, &made)), winner);
  loser.reset();
  // The loser's destruction removes id 8 by number, but the entry belongs to the live winner and
  // therefore stays.
  EXPECT_EQ(client->ProxyEntryCount(), 1u);
  EXPECT_EQ(client->GetOrCreateProxy(8, CountingProxyFactory(&calls, &made)), winner);
}

// A receiver that records what the connection tells it.
class ScriptedReceiver : public IReceiver {
 public:
  std::vector<const ConnectionHandler*> disconnected;
  int logged = 0;

  void LogCall(const ConnectionHandler&, int, const ByteStream&) override { ++logged; }
  Stream Receive(Stream, std::shared_ptr<ConnectionHandler>) override {
    ADD_FAILURE() << "the server end dispatches to its stubs itself";
    return nullptr;
  }
  void Disconnected(std::shared_ptr<ConnectionHandler> connection) override {
    // The pointer is recorded before the optional throw, so a notification counts even when the
    // receiver then fails. It serves for identity checks only and keeps no connection alive.
    disconnected.push_back(connection.get());
    if (raiseOnDisconnect) throw std::runtime_error("receiver gone wrong");
  }
  bool raiseOnDisconnect = false;
};

// The server end takes the object id off the request and hands the rest to
// that stub's Receive, without going through its receiver.
TEST(ConnectionTest, DispatchReachesTheStubByIdAndReportsEachOutcome) {
  using Kind = DispatchOutcome::Kind;
  using Receive = std::function<Stream(Stream)>;
  const struct {
    const char* name;
    // The first four bytes are the object id, lowest first, so {7, 0, 0, 0, 9} asks for object 7.
    // The 9 is what remains for the stub.
    std::vector<std::uint8_t> request;
    // Null in rows where no stub may be reached. If Dispatch called the stub anyway, the empty
    // function would raise and the recorded error would not match the row.
    Receive receive;
    Kind kind;
    std::string error;
  } rows[] = {
      {"reply", {0, 0, 0, 0, 9}, [](Stream) { auto r = Bytes({1, 2, 3}); r->Read(2); return r; }, Kind::kReply, ""},
      {"not handled", {0, 0, 0, 0, 9}, [](Stream) { return Stream(); }, Kind::kNotHandled, ""},
      {"raised", {0, 0, 0, 0, 9}, [](Stream) -> Stream { throw std::runtime_error("boom"); }, Kind::kFailed, "boom"},
      {"read past the end", {0, 0, 0, 0, 9}, [](Stream r) { r->Read(100); return r; }, Kind::kFailed,
       "ByteStream::Read"},
      {"raised a non-exception", {0, 0, 0, 0, 9}, [](Stream) -> Stream { throw 42; }, Kind::kFailed,
       "an exception not derived from std::exception"},
      {"unknown object", {7, 0, 0, 0, 9}, nullptr, Kind::kFailed, "no object with id 7 on this connection"},
      {"no object id", {0, 0}, nullptr, Kind::kFailed, "ByteStream::Read"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The server end takes its receiver as a weak pointer, so this local must stay alive for the
    // whole row; without it each outcome would be kClosed.
    auto receiver = std::make_shared<ScriptedReceiver>();
    auto server = Connection::MakeServerEnd(kModules, receiver, 10);
    StubMaker maker;
    int object = 0;
    // A start value that no row can produce, so a stub that was never called is not mistaken for
    // one that saw position 4.
    std::size_t readPositionSeen = 99;
    server->PublishRegistered(&object, "Server", maker.Factory([&](TestStub&, Stream request, std::shared_ptr<ConnectionHandler>) {
      readPositionSeen = request->ReadPosition();
      return row.receive(request);
    }));
    auto request = Bytes(row.request);
    // The request is read to its end first, for example to position 5 of 5. Dispatch must
    // therefore go back to the start itself before taking the id, or it would find no bytes left.
    request->Read(static_cast<unsigned>(row.request.size()));
    DispatchOutcome outcome = server->Dispatch(request);
    if (row.receive) {
      EXPECT_EQ(readPositionSeen, 4u) << "the stub sees the request after its object id";
    }
    EXPECT_EQ(outcome.kind, row.kind);
    EXPECT_THAT(outcome.error, ::testing::HasSubstr(row.error));
    if (row.kind == Kind::kReply) {
      ASSERT_TRUE(outcome.reply);
      // The stub had already read 2 of the reply's 3 bytes. Dispatch rewinds it, so whoever gets
      // the reply reads it from the first byte.
      EXPECT_EQ(outcome.reply->ReadPosition(), 0u);
    } else {
      EXPECT_FALSE(outcome.reply);
    }
    server->Close();
  }
}

TEST(ConnectionTest, ClosedServerEndDispatchesNothingAndTellsItsReceiverOnce) {
  auto receiver = std::make_shared<ScriptedReceiver>();
  int received = 0;
  auto server = Connection::MakeServerEnd(kModules, receiver, 10);
  StubMaker maker;
  int object = 0;
  server->PublishRegistered(&object, "Server", maker.Factory([&received](TestStub&, Stream, std::shared_ptr<ConnectionHandler>) {
    ++received;
    // An empty stream is still a reply. Only a null stream means the call was not handled, so this
    // gives kReply.
    return Bytes({});
  }));
  EXPECT_EQ(server->Dispatch(Bytes({0, 0, 0, 0})).kind, DispatchOutcome::Kind::kReply);
  server->Close();
  server->Close();
  // One entry after two calls of Close: the second finds the end closed and does not tell the
  // receiver again.
  EXPECT_EQ(receiver->disconnected, std::vector<const ConnectionHandler*>{server.get()});
  EXPECT_EQ(server->Dispatch(Bytes({0, 0, 0, 0})).kind, DispatchOutcome::Kind::kClosed);
  EXPECT_EQ(received, 1);

  // A receiver that is gone counts as a closed end too.
  auto orphan = Connection::MakeServerEnd(kModules, std::make_shared<ScriptedReceiver>(), 10);
  orphan->PublishRegistered(&object, "Server", maker.Factory());
  EXPECT_EQ(orphan->Dispatch(Bytes({0, 0, 0, 0})).kind, DispatchOutcome::Kind::kClosed);
  orphan->Close();
}

// Calls on one server end run at once on several threads: a call blocked in
// its stub does not hold up another call to the same end.
TEST(ConnectionTest, CallsOnOneServerEndRunConcurrently) {
  auto receiver = std::make_shared<ScriptedReceiver>();
  auto server = Connection::MakeServerEnd(kModules, receiver, 10);
  // The mutex guards both flags. The condition variable signals changes in both directions: the
  // slow call has arrived, and it may go on.
  std::mutex mutex;
  std::condition_variable changed;
  bool slowEntered = false;
  bool released = false;
  StubMaker maker;
  int object = 0;
  server->PublishRegistered(&object, "Server", maker.Factory([&](TestStub&, Stream request, std::shared_ptr<ConnectionHandler>) {
    // The object id has already been taken off, so this is the fifth byte of the request: 1 for
    // the call that waits, 2 for the one that passes through.
    std::uint8_t which = *request->Read(1);
    std::unique_lock<std::mutex> lock(mutex);
    if (which == 1) {
      slowEntered = true;
      changed.notify_all();
      // Waiting gives up the mutex, so the second call can take it in the same stub. The only
      // thing that could hold that call back is the server end itself, and then the test would
      // hang, since released is set after it.
      changed.wait(lock, [&] { return released; });
    }
    return Bytes({which});
  }));
  std::thread slow([&] { EXPECT_EQ(server->Dispatch(Bytes({0, 0, 0, 0, 1})).kind, DispatchOutcome::Kind::kReply); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is checked before sleeping, so it does not matter if the slow call gave its
    // signal before this thread got here.
    changed.wait(lock, [&] { return slowEntered; });
  }
  // The slow call is inside its stub; this one completes meanwhile.
  EXPECT_EQ(server->Dispatch(Bytes({0, 0, 0, 0, 2})).kind, DispatchOutcome::Kind::kReply);
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  changed.notify_all();
  // The thread uses the server end and the locals by reference, so it has to finish before Close
  // and before they go out of scope.
  slow.join();
  server->Close();
}

// Gets and releases of one object on two threads, each release racing the
// next hand-out: every hand-out is counted, a stub leaves the table exactly
// when its count reaches 0, and no count goes below it. (Under TSan this also
// shows that no stub's plain-integer count changes on two threads at once.)
TEST(ConnectionTest, ReleasesRacingHandOutsOfTheSameObjectKeepCountsExact) {
  auto server = ServerEnd();
  StubMaker maker;
  int object = 0;
  constexpr int kHandOuts = 4000;
  std::mutex mutex;
  std::condition_variable ready;
  // Each entry stands for one hand-out that still has to be released. The queue and the done flag
  // are touched only under the mutex.
  std::deque<std::shared_ptr<IStub>> handedOut;
  bool done = false;
  std::thread releaser([&] {
    for (;;) {
      std::shared_ptr<IStub> stub;
      {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [&] { return done || !handedOut.empty(); });
        // Being woken with an empty queue means done is set. Hand-outs still queued at that point
        // are released first, so none is lost at the end.
        if (handedOut.empty()) return;
        // Moving leaves no second reference in the queue, so a stub whose count reaches 0 can be
        // destroyed as soon as this thread lets go of it.
        stub = std::move(handedOut.front());
        handedOut.pop_front();
      }
      // The queue's mutex is no longer held here, nor is it held around the hand-out in the loop
      // below. Holding it in both places would put the two calls in turn and there would be no
      // race to test.
      server->DecreaseStubReferenceCount(stub, 1, "I");
    }
  });
  for (int i = 0; i < kHandOuts; ++i) {
    auto stub = server->GetOrCreateStub(&object, "I", maker.Factory());
    std::lock_guard<std::mutex> lock(mutex);
    handedOut.push_back(std::move(stub));
    ready.notify_one();
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  ready.notify_one();
  releaser.join();
  // 4000 hand-outs and 4000 releases of 1 each must cancel out exactly. An empty table also leaves
  // no cycle between stubs and server end, so this test needs no Close.
  EXPECT_EQ(server->StubCount(), 0u);
  for (const auto& made : maker.Snapshot()) {
    EXPECT_TRUE(made.stub.expired()) << "stub " << made.id << " outlived its last release";
  }
  // How many stubs were made depends on timing. If releases always lag behind, one stub serves all
  // hand-outs; if each comes before the next hand-out, there are 4000.
  EXPECT_GE(maker.Snapshot().size(), 1u);
}

TEST(ConnectionTest, ReceiverRaisingOnDisconnectIsLoggedAndCloseCompletes) {
  // The sink is set up before anything that can log, so the single entry expected at the end
  // covers the whole test.
  kovo::qel::CaptureSink sink;
  auto receiver = std::make_shared<ScriptedReceiver>();
  receiver->raiseOnDisconnect = true;
  auto server = Connection::MakeServerEnd(kModules, receiver, 10);
  StubMaker maker;
  int object = 0;
  server->PublishRegistered(&object, "Server", maker.Factory());
  // Closed through the in-process channel, as a client end's destructor does.
  auto client = Connection::MakeClientEnd(kModules, std::make_unique<brix::corekit::wirex::InProcessChannel>(server));
  // The client's destructor closes the channel, which closes the server end, which tells the
  // receiver, which throws. An exception leaving a destructor would normally end the process, so
  // it has to be caught on the way.
  EXPECT_NO_THROW(client.reset());
  EXPECT_TRUE(server->IsClosed());
  // The stubs are dropped even though the receiver failed. If the exception cut Close short before
  // that, the stubs and the server end would keep each other alive.
  EXPECT_TRUE(maker.Snapshot().at(0).stub.expired());
  ASSERT_EQ(sink.Logs().size(), 1u);
  EXPECT_THAT(sink.Logs()[0].text, ::testing::HasSubstr("receiver gone wrong"));
}

}  // namespace
