// The sibling family's counter stub, reached through its broker: dispatch of
// release, GetCount and unknown method numbers, and its reference count.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "RecordingConnection.h"
#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/IStub.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexo/InterfaceBroker.h"
#include "brix/iface/vexo/InterfaceBrokers.h"
#include "kovo/qel/CaptureSink.h"

namespace {

using brix::corekit::wirex::ByteStream;
using brix::corekit::wirex::IStub;
using brix::testing::Bytes;
using brix::testing::RecordingConnection;
using Byte = std::uint8_t;

// The test sets the value to return and can hook in code that runs during the call, either to look
// at the connection at that moment or to throw.
struct Counter : brix::iface::vexo::ICounterServer {
  std::int64_t value = 0;
  int calls = 0;
  std::function<void()> onGetCount;
  std::int64_t GetCount() override {
    // Counted before the hook runs, so a call whose hook throws is counted as well.
    ++calls;
    if (onGetCount) onGetCount();
    return value;
  }
};

// A request as the runtime hands it to Receive: the object id already taken.
std::shared_ptr<ByteStream> Request(Byte module, std::int32_t method, const std::vector<Byte>& args = {}) {
  std::vector<Byte> bytes{module};
  // The unsigned form gives the shifts below a plain bit pattern for negative numbers: -1 becomes
  // four 0xFF bytes, and 256 becomes 0, 1, 0, 0.
  const auto m = static_cast<std::uint32_t>(method);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<Byte>(m >> (8 * i)));
  bytes.insert(bytes.end(), args.begin(), args.end());
  return RecordingConnection::Reply(bytes);
}

class CounterServerStubTest : public ::testing::Test {
 protected:
  CounterServerStubTest() {
    brokers->vexoBroker = std::make_unique<brix::iface::vexo::InterfaceBroker>();
    stub = brokers->vexoBroker->makeCounterServerStub(&object, 4, connection, brokers, counter);
    // With forwarding off, a release is recorded but does not lower the stub's own count.
    // Otherwise a release of 3 would take the starting count of 1 to -2 and log an error where the
    // test expects none.
    connection->forwardDecrease = false;
  }

  // The stub is given this variable's address as its object pointer, and the tests compare that
  // address without using the value. The implementation is passed separately, as counter.
  int object = 0;
  std::shared_ptr<RecordingConnection> connection = RecordingConnection::Make(true);
  std::shared_ptr<brix::iface::vexo::InterfaceBrokers> brokers = std::make_shared<brix::iface::vexo::InterfaceBrokers>();
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  std::shared_ptr<IStub> stub;
  kovo::qel::CaptureSink sink;
};

TEST_F(CounterServerStubTest, SlotsReportWhatTheStubWasMadeWith) {
  EXPECT_EQ(4, stub->GetId());
  EXPECT_EQ(&object, stub->GetObjectPointer());
  for (std::int32_t flag : {0, 1, -1}) EXPECT_TRUE(stub->QueryFlag(flag)) << flag;
  EXPECT_EQ(counter, brokers->vexoBroker->getCounterServerInstance(stub));
}

TEST_F(CounterServerStubTest, ReleasePassesTheCountToTheRuntimeAndRepliesWithNoContent) {
  // The stub passes the count on unchanged and does not judge it, so zero and negative counts go
  // through as well. -5 travels as FB FF FF FF and must arrive as -5.
  for (std::int32_t count : {3, 0, -5}) {
    SCOPED_TRACE("count " + std::to_string(count));
    connection->ClearCalls();
    auto request = Request(0, 1, {static_cast<Byte>(count), static_cast<Byte>(count >> 8),
                                  static_cast<Byte>(count >> 16), static_cast<Byte>(count >> 24)});
    auto reply = stub->Receive(request, connection);
    ASSERT_NE(nullptr, reply);
    // A reply without content is still a reply. A null pointer, as an unsupported method gives,
    // means there is none.
    EXPECT_EQ(0u, reply->Size());
    // Here the request goes back last, after the reply is allocated. GetCount does it the other
    // way round and frees the request first.
    EXPECT_EQ((std::vector<std::string>{"DecreaseStubReferenceCount", "Allocate", "Free"}), connection->Ops());
    const auto decrease = connection->CallsOf("DecreaseStubReferenceCount").at(0);
    EXPECT_EQ(stub.get(), decrease.pointer);
    EXPECT_EQ(count, decrease.id);
    EXPECT_EQ("CounterServer", decrease.text);
    EXPECT_EQ(0, connection->CallsOf("Allocate").at(0).size);
    EXPECT_EQ(request.get(), connection->CallsOf("Free").at(0).stream);
  }
  EXPECT_TRUE(sink.Logs().empty());
}

TEST_F(CounterServerStubTest, GetCountRepliesWithEightLittleEndianBytes) {
  struct Row {
    std::int64_t value;
    Byte module;
    std::vector<Byte> bytes;
  };
  // The module byte varies across the rows, up to 0xFF, to show that the stub reads past it and
  // does not choose the method by it.
  const Row rows[] = {
      {0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {1, 1, {1, 0, 0, 0, 0, 0, 0, 0}},
      {-1, 0xFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0x0102030405060708, 0, {8, 7, 6, 5, 4, 3, 2, 1}},
      {INT64_MAX, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {INT64_MIN, 0, {0, 0, 0, 0, 0, 0, 0, 0x80}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("value " + std::to_string(row.value) + " module " + std::to_string(row.module));
    connection->ClearCalls();
    counter->value = row.value;
    std::vector<std::string> opsAtCall;
    // The hook copies the list of calls at the moment the implementation runs, which the final
    // list alone could not show.
    counter->onGetCount = [&] { opsAtCall = connection->Ops(); };
    auto reply = stub->Receive(Request(row.module, 2), connection);
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ(row.bytes, Bytes(*reply));
    // The request goes back before the implementation runs.
    EXPECT_EQ(std::vector<std::string>{"Free"}, opsAtCall);
    EXPECT_EQ((std::vector<std::string>{"Free", "Allocate"}), connection->Ops());
    EXPECT_EQ(8, connection->CallsOf("Allocate").at(0).size);
  }
}

TEST_F(CounterServerStubTest, UnsupportedMethodLogsOnceAndGivesNoReply) {
  struct Row {
    const char* name;
    std::shared_ptr<ByteStream> request;
  };
  // 256 has a zero low byte and a one in the next, so all four bytes must be read. The last row
  // puts the 2 in the highest byte, giving 0x02000000; read in the opposite byte order it would
  // pass for GetCount.
  const Row rows[] = {
      {"0", Request(0, 0)},
      {"3", Request(0, 3)},
      {"-1", Request(0, -1)},
      {"256", Request(0, 256)},
      {"bytes 00 00 00 02", RecordingConnection::Reply({0, 0, 0, 0, 2})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("method ") + row.name);
    connection->ClearCalls();
    sink.Clear();
    EXPECT_EQ(nullptr, stub->Receive(row.request, connection));
    // On this path the stub does not free the request either, and it allocates no reply.
    EXPECT_TRUE(connection->Ops().empty());
    EXPECT_EQ(0, counter->calls);
    const auto logs = sink.Logs();
    ASSERT_EQ(1u, logs.size());
    EXPECT_EQ("Unsupported method", logs[0].text);
    EXPECT_EQ("VEXO", logs[0].component);
    EXPECT_EQ(1, logs[0].severity);
    EXPECT_EQ(11600, logs[0].code);
    EXPECT_EQ("brix::iface::vexo::CounterServerStub::Receive", logs[0].function);
  }
}

TEST_F(CounterServerStubTest, ImplementationFailureReachesTheRuntimeWithoutAReply) {
  counter->onGetCount = [] { throw std::runtime_error("counter broken"); };
  EXPECT_THROW(stub->Receive(Request(0, 2), connection), std::runtime_error);
  // The request was already given back when the implementation threw, and no reply had been
  // allocated, so nothing taken from the connection is left over.
  EXPECT_EQ(std::vector<std::string>{"Free"}, connection->Ops());
}

// As the server stub's get: the request goes back, then the call is refused
// rather than made on nothing.
TEST_F(CounterServerStubTest, AStubWithoutAnImplementationRefusesGetCount) {
  // Making a stub without an implementation is allowed. The refusal comes with the call that needs
  // one.
  auto empty = brokers->vexoBroker->makeCounterServerStub(&object, 5, connection, brokers, nullptr);
  EXPECT_THROW(empty->Receive(Request(0, 2), connection), std::invalid_argument);
  EXPECT_EQ(std::vector<std::string>{"Free"}, connection->Ops());
}

TEST_F(CounterServerStubTest, CountChangesAndNegativeCountsAreLoggedEveryTime) {
  // Each step: +1 raises the count; any other value is the argument of a
  // decrease, whose result and log are checked.
  struct Step {
    // When raise is set, the loop skips the checks, so the other three fields of that step have no
    // effect.
    bool raise;
    int decrease;
    int expected;
    bool logged;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  // A new stub starts at 1, so two raises and a decrease of 3 give 0, which is not logged. A
  // decrease of 2 gives -1, and a further decrease of 0 changes nothing but logs again. 1 -
  // INT_MIN would exceed the range and stops at INT_MAX, where a raise has no effect. Two
  // decreases by INT_MAX reach 1 - INT_MAX and then stop at INT_MIN.
  const Row rows[] = {
      {"raised twice, lowered by 3", {{true, 0, 0, false}, {true, 0, 0, false}, {false, 3, 0, false}}},
      {"below zero, reported again", {{false, 2, -1, true}, {false, 0, -1, true}}},
      {"negative decrease raises", {{false, -2, 3, false}}},
      {"no wrap above the largest count",
       {{false, INT_MIN, INT_MAX, false}, {true, 0, 0, false}, {false, INT_MAX, 0, false}}},
      {"no wrap below the smallest count", {{false, INT_MAX, 1 - INT_MAX, true}, {false, INT_MAX, INT_MIN, true}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs its own stub, because the steps build on the count left by the step before.
    auto fresh = brokers->vexoBroker->makeCounterServerStub(&object, 9, connection, brokers, counter);
    int index = 0;
    for (const Step& step : row.steps) {
      SCOPED_TRACE("step " + std::to_string(index++));
      sink.Clear();
      if (step.raise) {
        fresh->IncreaseReferenceCount();
        continue;
      }
      EXPECT_EQ(step.expected, fresh->DecreaseReferenceCount(step.decrease));
      EXPECT_EQ(step.logged ? 1u : 0u, sink.CountText("Negative reference count"));
    }
  }
}

TEST_F(CounterServerStubTest, ReleaseThroughTheRuntimeDropsTheStub) {
  connection->forwardDecrease = true;
  connection->AddStub(stub, &object, "CounterServer");
  // The weak pointer watches the stub without keeping it alive, so it can tell whether the last
  // owner has gone.
  std::weak_ptr<IStub> weak = stub;
  auto request = Request(0, 1, {1, 0, 0, 0});
  // The test's own reference still holds the stub during this call, although the release of 1
  // takes its count to 0 and removes it from the table while Receive is running.
  auto reply = connection->GetStub(4)->Receive(request, connection);
  // This was the last reference the test held. If the table or the reply still kept one, the weak
  // pointer below would not have expired.
  stub.reset();
  ASSERT_NE(nullptr, reply);
  EXPECT_EQ(0u, connection->StubCount());
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(sink.Logs().empty());
}

}  // namespace
