// The binding kernel's stub base through a small family of its own: a method
// table of two entries, the names of its binding that every log entry and the
// release carry, and the release it serves itself.
#include "brix/corekit/wirex/StubBase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "RecordingConnection.h"
#include "ServerDoubles.h"
#include "brix/corekit/wirex/ByteStream.h"
#include "kovo/qel/CaptureSink.h"

namespace {

using brix::corekit::wirex::ByteStream;
using brix::corekit::wirex::ConnectionHandler;
using brix::corekit::wirex::StubBase;
using brix::testing::Bytes;
using brix::testing::Concat;
using brix::testing::Le32;
using brix::testing::RecordingConnection;
using Byte = std::uint8_t;

// Method 5 answers 'A', method 7 answers 'B' followed by its one argument
// byte; both hand the request back first.
class LetterStub : public StubBase {
 public:
  // The base is given the family's static binding, from which it takes the method table and the
  // names seen in log entries and in the release.
  LetterStub(int id, std::shared_ptr<ConnectionHandler> connection)
      : StubBase(this, id, std::move(connection), kBinding) {}

  static const Method kMethods[];
  static const Binding kBinding;

 private:
  // The request goes back before the reply is allocated, an order the first test checks. The reply
  // is filled from a separate vector, so nothing here needs the request's bytes after Free.
  static std::shared_ptr<ByteStream> Letter(std::shared_ptr<ByteStream> request,
                                            std::shared_ptr<ConnectionHandler> connection, const std::vector<Byte>& out) {
    connection->Free(std::move(request));
    auto reply = connection->Allocate(static_cast<int>(out.size()));
    reply->Write(out.data(), static_cast<unsigned>(out.size()));
    return reply;
  }
  static std::shared_ptr<ByteStream> A(StubBase&, std::shared_ptr<ByteStream> request,
                                       std::shared_ptr<ConnectionHandler> connection) {
    return Letter(std::move(request), std::move(connection), {'A'});
  }
  static std::shared_ptr<ByteStream> B(StubBase&, std::shared_ptr<ByteStream> request,
                                       std::shared_ptr<ConnectionHandler> connection) {
    // The byte is copied out while the request is still held, because Letter gives the request
    // away. Receive has already read the module byte and the method number, so the next byte is
    // the argument.
    const Byte argument = *request->Read(1);
    return Letter(std::move(request), std::move(connection), {'B', argument});
  }
};

const StubBase::Method LetterStub::kMethods[] = {{5, &LetterStub::A}, {7, &LetterStub::B}};
// This has to follow the definition of kMethods: the class declares the array without a bound, and
// std::size needs the bound of 2 that the initialiser supplies.
const StubBase::Binding LetterStub::kBinding = {"test::LetterStub", "LETTERS", 4242, "Letters",
                                                kMethods, std::size(kMethods)};

// A request as the runtime hands it to Receive: module byte, method, arguments.
std::shared_ptr<ByteStream> Request(std::int32_t method, const std::vector<Byte>& arguments = {}) {
  return RecordingConnection::Reply(Concat({{0x09}, Le32(method), arguments}));
}

struct StubBaseTest : ::testing::Test {
  std::shared_ptr<RecordingConnection> connection = RecordingConnection::Make(true);
  // Built from the connection, so it must stay declared after it. GoogleTest makes a new fixture
  // for each test, which is why the tests can count calls and log entries from zero.
  std::shared_ptr<LetterStub> stub = std::make_shared<LetterStub>(3, connection);
  kovo::qel::CaptureSink sink;
  void SetUp() override { connection->forwardDecrease = false; }
};

TEST_F(StubBaseTest, TheTableSelectsTheHandlerByMethodNumber) {
  struct Row {
    const char* name;
    std::int32_t method;
    std::vector<Byte> arguments;
    std::vector<Byte> reply;
  };
  const Row rows[] = {
      {"first entry", 5, {}, {'A'}},
      {"second entry, its argument read", 7, {'x'}, {'B', 'x'}},
      {"bytes after the arguments ignored", 5, {1, 2, 3}, {'A'}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one connection; without this the second row would also see the Free and
    // Allocate of the first.
    connection->ClearCalls();
    auto reply = stub->Receive(Request(row.method, row.arguments), connection);
    ASSERT_TRUE(reply);
    EXPECT_EQ(Bytes(*reply), row.reply);
    EXPECT_EQ(connection->Ops(), (std::vector<std::string>{"Free", "Allocate"}));
  }
  EXPECT_TRUE(sink.Logs().empty());
}

TEST_F(StubBaseTest, ReleaseIsServedByTheBaseUnderTheFamilysInterfaceName) {
  // The argument 4 differs from the stub's own id 3, so the check of the recorded id shows that
  // the number from the request is passed on.
  auto reply = stub->Receive(Request(StubBase::kReleaseMethod, Le32(4)), connection);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Size(), 0u);
  const auto decrease = connection->CallsOf("DecreaseStubReferenceCount");
  ASSERT_EQ(decrease.size(), 1u);
  // Compared as the IStub part of the object, whose address need not be that of the whole
  // LetterStub.
  EXPECT_EQ(decrease[0].pointer, static_cast<brix::corekit::wirex::IStub*>(stub.get()));
  EXPECT_EQ(decrease[0].id, 4);
  EXPECT_EQ(decrease[0].text, "Letters");
}

TEST_F(StubBaseTest, LogEntriesNameTheFamilysClassComponentAndCode) {
  // 6 lies between the two table entries 5 and 7, so only an exact match of the number leads to a
  // handler. The result is a null reply, unlike the release, which answers with an empty one.
  EXPECT_FALSE(stub->Receive(Request(6), connection));
  EXPECT_TRUE(connection->Calls().empty());  // nothing allocated, the request not handed back
  EXPECT_EQ(stub->DecreaseReferenceCount(2), -1);
  const auto logs = sink.Logs();
  // This must stop the test on a mismatch, since the loop uses the log index for two arrays of two
  // entries. They follow the order of the calls above: Receive, then DecreaseReferenceCount.
  ASSERT_EQ(logs.size(), 2u);
  const std::string functions[] = {"test::LetterStub::Receive", "test::LetterStub::DecreaseReferenceCount"};
  const std::string texts[] = {"Unsupported method", "Negative reference count"};
  for (std::size_t i = 0; i < logs.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(logs[i].function, functions[i]);
    EXPECT_EQ(logs[i].text, texts[i]);
    EXPECT_EQ(logs[i].component, "LETTERS");
    EXPECT_EQ(logs[i].code, 4242);
    EXPECT_EQ(logs[i].severity, 1);
  }
}

}  // namespace
