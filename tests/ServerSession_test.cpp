// The server session's bounds on a peer driven by hand over a connected pair
// of the platform's data connections: what it logs about one peer, how far it
// reads ahead of its answers, how long a reply may wait for the peer and a
// hello for its end. The bounds that take a ServerLoop are served by a
// ServiceHost published in this process only, given the pair's server end as
// its listener would give it. Then the session's own part of those bounds
// over a fake data connection, with the test as its loop: what Take says at
// the read-ahead bound and at the replies' bound, when the pause ends, when
// the replies waiting are overdue (on times the test gives), what input out
// of protocol or past the frame limit does, and when a frame's deadline runs.
#include "host/ServerSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeDataConnection.h"
#include "RuntimeTestObjects.h"
#include "TransportPair.h"
#include "brix/corekit/wirex/IReceiver.h"
#include "UnboundedPeerEntries.h"
#include "host/ServiceHost.h"
#include "kovo/qel/CaptureSink.h"
#include "wire/Frame.h"

namespace brix::corekit::wirex {
namespace {

using namespace wirex_test;
using vpbc_test::MakeTransportPair;
using vpbc_test::TransportPair;

// Long enough for wine on a loaded machine; only ever waited out on a failure.
constexpr std::chrono::seconds kPatience{60};
// A peer bound the test never comes near.
constexpr int kNoDeadlineMs = 600000;

// Entries about one peer's bad input: the first few are written, the rest
// only counted, and summed up in one entry when the session closes.
TEST(ServerSessionTest, EntriesAboutOnePeerAreRateLimitedWithOneSummaryAtClose) {
  // The bound across peers is not this test's.
  vpbc_test::UnboundedPeerEntries unbounded;
  for (int written = 0; written <= ServerSession::kLoggedPeerEntries + 3; ++written) {
    SCOPED_TRACE(std::to_string(written) + " entries");
    TransportPair pair = MakeTransportPair();
    kovo::qel::CaptureSink sink;
    {
      auto session = std::make_shared<ServerSession>(pair.server, std::weak_ptr<ServiceHost>(), 64, 1);
      for (int i = 0; i < written; ++i) session->LogPeer("bad input " + std::to_string(i));
      session->Close();
      session->Close();
    }
    const int shown = std::min(written, ServerSession::kLoggedPeerEntries);
    const int left = written - shown;
    const auto logs = sink.Logs();
    ASSERT_EQ(logs.size(), static_cast<std::size_t>(shown + (left > 0 ? 1 : 0)));
    for (int i = 0; i < shown; ++i) {
      EXPECT_NE(logs[static_cast<std::size_t>(i)].text.find("bad input " + std::to_string(i) + "; closing the connection"),
                std::string::npos)
          << logs[static_cast<std::size_t>(i)].text;
    }
    if (left > 0) {
      EXPECT_NE(logs.back().text.find(" closed; " + std::to_string(left) + " more entries about its input were left out"),
                std::string::npos)
          << logs.back().text;
    }
    // Close shut the data connection: the peer sees its end.
    char byte = 0;
    EXPECT_FALSE(pair.client->ReadExact(&byte, 1));
  }
}

// The server ends report their close here; the stubs are the test's.
class QuietReceiver : public IReceiver {
 public:
  void LogCall(const ConnectionHandler&, int, const ByteStream&) override {}
  Stream Receive(Stream, std::shared_ptr<ConnectionHandler>) override { return nullptr; }
  void Disconnected(std::shared_ptr<ConnectionHandler>) override {}
};

// A host publishing a TestStub with `receive` under a service name of its own;
// withdrawn (its workers joined) when it goes.
struct Hosted {
  Hosted(int peerTimeoutMs, TestStub::ReceiveFn receive, ProtocolFeatures offered = ProtocolFeatures::Ours()) {
    static int made = 0;
    ServiceHost::Publication publication;
    publication.service = "ServerSessionTest" + std::to_string(++made);
    publication.objectName = "object";
    publication.checksum = "CHECKSUM";
    publication.object = &object;
    publication.factory = stubs.Factory(std::move(receive));
    publication.modules = {"module"};
    publication.serverThreads = 2;
    publication.peerTimeoutMs = peerTimeoutMs;
    publication.offered = offered;
    host->Publish(std::move(publication), receiver);
  }
  ~Hosted() { host->Withdraw(); }

  int object = 0;
  StubMaker stubs;
  std::shared_ptr<QuietReceiver> receiver = std::make_shared<QuietReceiver>();
  std::shared_ptr<ServiceHost> host = std::make_shared<ServiceHost>();
};

void Put32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

void AppendFrame(std::vector<std::uint8_t>& bytes, FrameKind kind, std::uint32_t callId,
                 const std::vector<std::uint8_t>& body) {
  Put32(bytes, static_cast<std::uint32_t>(body.size() + kFrameLengthOverhead));
  bytes.push_back(static_cast<std::uint8_t>(kind));
  Put32(bytes, callId);
  bytes.insert(bytes.end(), body.begin(), body.end());
}

std::vector<std::uint8_t> Hello() {
  ByteStream body(64);
  Frame::EncodeHello(body, {"module"});
  std::vector<std::uint8_t> bytes;
  AppendFrame(bytes, FrameKind::kHello, 0, Content(body));
  return bytes;
}

// Requests of the published object (id 0), call ids from `firstCallId` on,
// each carrying its call id: 17 bytes a request.
constexpr std::size_t kRequestBytes = kFrameHeaderSize + 8;
void AppendRequests(std::vector<std::uint8_t>& bytes, std::uint32_t firstCallId, int count) {
  for (int i = 0; i < count; ++i) {
    const std::uint32_t callId = firstCallId + static_cast<std::uint32_t>(i);
    std::vector<std::uint8_t> body = {0, 0, 0, 0};
    Put32(body, callId);
    AppendFrame(bytes, FrameKind::kRequest, callId, body);
  }
}

// The next frame from the server; kind 0 when the data connection ended first.
struct Answer {
  FrameKind kind = static_cast<FrameKind>(0);
  std::uint32_t callId = 0;
  std::vector<std::uint8_t> body;
};
Answer NextAnswer(LocalDataConnection& link) {
  Answer answer;
  FrameHeader header{};
  ByteStream body;
  if (Frame::Read(link, std::size_t{8} << 20, header, body) != ReadStatus::kOk) return answer;
  answer.kind = header.kind;
  answer.callId = header.callId;
  answer.body = Content(body);
  return answer;
}

// The log entries that contain `text`, once there are `count` of them (fewer
// after kPatience).
std::vector<std::string> AwaitEntries(const kovo::qel::CaptureSink& sink, const std::string& text, std::size_t count) {
  const auto giveUp = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    std::vector<std::string> found;
    for (const auto& log : sink.Logs()) {
      if (log.text.find(text) != std::string::npos) found.push_back(log.text);
    }
    if (found.size() >= count || std::chrono::steady_clock::now() > giveUp) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Holds every call of the stub until opened; opened at the latest when the
// test ends, before its host is withdrawn (whose workers it would hold).
struct Gate {
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex);
    opened.wait(lock, [this] { return open; });
  }
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
};
struct OpenAtEnd {
  std::shared_ptr<Gate> gate;
  ~OpenAtEnd() { gate->Open(); }
};

// A peer that pipelines more requests than the server reads ahead of their
// answers, none answered meanwhile: the read that reaches the bound is taken
// whole and the server reads no further, leaving the rest in the system's
// buffer; the pause is logged once, naming the requests read. Once the calls
// return, it reads on, and every request is answered once under its call id.
TEST(ServerSessionTest, PipelinedRequestsAreReadOnlyAsFarAheadAsTheBound) {
  // What one read of a server takes at most: a worker's buffer (64 KiB), on
  // Windows after the posted read's 4 KiB.
  constexpr std::size_t kOneRead = 68 * 1024;
  constexpr int kSecond = 200;
  kovo::qel::CaptureSink sink;
  auto gate = std::make_shared<Gate>();
  Hosted hosted(kNoDeadlineMs, [gate](TestStub& stub, Stream request, std::shared_ptr<ConnectionHandler> connection) {
    gate->Pass();
    return Echo(stub, std::move(request), std::move(connection));
  });
  OpenAtEnd openAtEnd{gate};
  TransportPair pair = MakeTransportPair();

  // All there before the session first reads (so its first read is a whole
  // one, whichever worker takes it): as much as the system's buffer takes,
  // where that is more than one read (on a socket pair).
  std::vector<std::uint8_t> bytes = Hello();
  const std::size_t helloBytes = bytes.size();
  const int first = static_cast<int>((vpbc_test::kUnreadRoom - helloBytes) / kRequestBytes);
  // A copy: the constant itself is the DLL's, which a reference would import.
  constexpr long kBound = ServerSession::kMaxUnanswered;
  ASSERT_GE(first, kBound);
  AppendRequests(bytes, 1, first);
  ASSERT_TRUE(pair.client->WriteAll(bytes.data(), bytes.size()));
  hosted.host->Serve(pair.server);
  const auto paused = AwaitEntries(sink, " of its requests wait for their answers, past the 256 read ahead of them", 1);
  ASSERT_EQ(paused.size(), 1u);
  // Whatever comes now stays where it is.
  std::vector<std::uint8_t> second;
  AppendRequests(second, static_cast<std::uint32_t>(first) + 1, kSecond);
  ASSERT_TRUE(pair.client->WriteAll(second.data(), second.size()));
  std::size_t unread = 0;
  ASSERT_TRUE(vpbc_test::UnreadBytes(*pair.server, unread));
  ASSERT_GE(bytes.size() + second.size(), unread);
  const std::size_t read = bytes.size() + second.size() - unread;
  EXPECT_LE(read, helloBytes + kOneRead) << "the server read on past its bound";
  // The entry names the requests read, all of them still unanswered.
  const std::size_t wholeRequests = (read - helloBytes) / kRequestBytes;
  EXPECT_GE(wholeRequests, static_cast<std::size_t>(kBound));
  EXPECT_NE(paused[0].find(": " + std::to_string(wholeRequests) + " of its requests wait"), std::string::npos)
      << paused[0] << "\n" << read << " bytes read";

  gate->Open();
  const int total = first + kSecond;
  ASSERT_EQ(NextAnswer(*pair.client).kind, FrameKind::kHelloAck);
  std::vector<int> answered(static_cast<std::size_t>(total) + 1, 0);
  for (int i = 0; i < total; ++i) {
    const Answer answer = NextAnswer(*pair.client);
    ASSERT_EQ(answer.kind, FrameKind::kReply) << "answer " << i;
    ASSERT_TRUE(answer.callId >= 1 && answer.callId <= static_cast<std::uint32_t>(total)) << answer.callId;
    std::vector<std::uint8_t> expected = {'R'};
    Put32(expected, answer.callId);
    EXPECT_EQ(answer.body, expected) << "call " << answer.callId;
    ++answered[answer.callId];
  }
  for (int id = 1; id <= total; ++id) EXPECT_EQ(answered[static_cast<std::size_t>(id)], 1) << "call " << id;
  // The connection serves on.
  std::vector<std::uint8_t> last;
  AppendRequests(last, static_cast<std::uint32_t>(total) + 1, 1);
  ASSERT_TRUE(pair.client->WriteAll(last.data(), last.size()));
  const Answer lastAnswer = NextAnswer(*pair.client);
  EXPECT_EQ(lastAnswer.kind, FrameKind::kReply);
  EXPECT_EQ(lastAnswer.callId, static_cast<std::uint32_t>(total) + 1);
  EXPECT_EQ(AwaitEntries(sink, "read ahead of them", 0).size(), 1u);
}

// Each write to the peer must be done within WIREX_CONNECT_TIMEOUT_MS and
// 1 ms per KiB of it: a peer that reads its reply at once gets it whole,
// though it is larger than the system's buffers; one that does not read is
// closed at the write's deadline, with one entry.
TEST(ServerSessionTest, AReplyThePeerDoesNotTakeClosesTheSessionAtTheWriteDeadline) {
  constexpr int kBoundMs = 1000;
  constexpr std::size_t kReplyBytes = std::size_t{1} << 20;
  kovo::qel::CaptureSink sink;
  Hosted hosted(kBoundMs, [](TestStub&, Stream, std::shared_ptr<ConnectionHandler> connection) {
    auto reply = connection->Allocate(static_cast<int>(kReplyBytes));
    const std::vector<std::uint8_t> bytes(kReplyBytes, 0x5A);
    reply->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
    return reply;
  });
  TransportPair pair = MakeTransportPair();
  // The hello is there before the session first reads: its own deadline
  // (the same bound) is no part of this test.
  std::vector<std::uint8_t> bytes = Hello();
  AppendRequests(bytes, 1, 1);
  ASSERT_TRUE(pair.client->WriteAll(bytes.data(), bytes.size()));
  hosted.host->Serve(pair.server);
  ASSERT_EQ(NextAnswer(*pair.client).kind, FrameKind::kHelloAck);
  const Answer taken = NextAnswer(*pair.client);
  ASSERT_EQ(taken.kind, FrameKind::kReply);
  EXPECT_EQ(taken.body.size(), kReplyBytes);

  bytes.clear();
  AppendRequests(bytes, 2, 1);
  ASSERT_TRUE(pair.client->WriteAll(bytes.data(), bytes.size()));
  const auto entries = AwaitEntries(
      sink, "did not take a reply within 1000 ms and 1 ms per KiB of it (WIREX_CONNECT_TIMEOUT_MS); closing", 1);
  ASSERT_EQ(entries.size(), 1u);
  // What the server wrote of the reply is there, then the end.
  EXPECT_EQ(NextAnswer(*pair.client).kind, static_cast<FrameKind>(0));
  std::uint8_t byte = 0;
  EXPECT_FALSE(pair.client->ReadExact(&byte, 1));
  EXPECT_EQ(sink.Logs().size(), 1u);
}

// A peer that has not finished its hello when WIREX_CONNECT_TIMEOUT_MS has
// passed since it was accepted is closed, with one entry each, whether it sent
// nothing or part of the hello; a peer that finished its hello in time is kept
// past that.
TEST(ServerSessionTest, APeerThatDoesNotFinishItsHelloInTimeIsClosed) {
  constexpr int kBoundMs = 1000;
  kovo::qel::CaptureSink sink;
  Hosted hosted(kBoundMs, Echo);
  TransportPair greeted = MakeTransportPair();
  // Its hello is there before the session first reads.
  const std::vector<std::uint8_t> hello = Hello();
  ASSERT_TRUE(greeted.client->WriteAll(hello.data(), hello.size()));
  hosted.host->Serve(greeted.server);
  ASSERT_EQ(NextAnswer(*greeted.client).kind, FrameKind::kHelloAck);

  const struct {
    const char* name;
    std::size_t sent;  // bytes of the hello
  } rows[] = {{"nothing sent", 0}, {"half a hello", hello.size() / 2}};
  std::vector<TransportPair> stalled;
  for (const auto& row : rows) {
    stalled.push_back(MakeTransportPair());
    if (row.sent != 0) {
      ASSERT_TRUE(stalled.back().client->WriteAll(hello.data(), row.sent));
    }
    hosted.host->Serve(stalled.back().server);
  }
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    std::uint8_t byte = 0;
    EXPECT_FALSE(stalled[i].client->ReadExact(&byte, 1)) << "closed without an answer";
  }
  const auto entries =
      AwaitEntries(sink, "it did not complete its hello within 1000 ms (WIREX_CONNECT_TIMEOUT_MS); closing", 2);
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(sink.Logs().size(), 2u);

  std::vector<std::uint8_t> request;
  AppendRequests(request, 7, 1);
  ASSERT_TRUE(greeted.client->WriteAll(request.data(), request.size()));
  const Answer answer = NextAnswer(*greeted.client);
  EXPECT_EQ(answer.kind, FrameKind::kReply);
  EXPECT_EQ(answer.callId, 7u);
}

// The hello is answered in the form it came in: today's hello (no features
// block) by the checksum alone, a hello with a block by the checksum and the
// host's offer. A host that does not offer lanes refuses a lane key with
// kFailed, saying so, and serves on; it refuses a join in place of a hello
// with kRefused and closes that data connection.
TEST(ServerSessionTest, TheHelloIsAnsweredInItsOwnFormAndLaneFramesNotOfferedAreRefused) {
  kovo::qel::CaptureSink sink;
  const ProtocolFeatures lanesOff(ProtocolFeatures::kVersion, 0);
  const auto chars = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  const std::vector<std::uint8_t> checksum = chars("CHECKSUM");
  const auto with = [&](std::vector<std::uint8_t> tail) {
    tail.insert(tail.begin(), checksum.begin(), checksum.end());
    return tail;
  };
  const struct {
    const char* name;
    ProtocolFeatures offered;
    bool block;  // the hello carries this runtime's features block
    std::vector<std::uint8_t> ack;
    Answer laneKey;  // what a lane key on the greeted connection gets
  } rows[] = {
      {"today's hello, lanes offered", ProtocolFeatures::Ours(), false, checksum, {FrameKind::kReply, 5, {}}},
      {"hello with a block, lanes offered", ProtocolFeatures::Ours(), true, with({0x00, 0x46, 0x02, 0x01, 0x01, 0x06}),
       {FrameKind::kReply, 5, {}}},
      {"today's hello, lanes off", lanesOff, false, checksum,
       {FrameKind::kFailed, 5, chars("lanes refused: the server does not offer lanes")}},
      {"hello with a block, lanes off", lanesOff, true, with({0x00, 0x46, 0x02, 0x00, 0x05}),
       {FrameKind::kFailed, 5, chars("lanes refused: the server does not offer lanes")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Hosted hosted(kNoDeadlineMs, Echo, row.offered);
    TransportPair pair = MakeTransportPair();
    ByteStream helloBody(64);
    if (row.block) {
      Frame::EncodeHello(helloBody, {"module"}, ProtocolFeatures::Ours());
    } else {
      Frame::EncodeHello(helloBody, {"module"});
    }
    std::vector<std::uint8_t> bytes;
    AppendFrame(bytes, FrameKind::kHello, 3, Content(helloBody));
    AppendFrame(bytes, FrameKind::kLaneKey, 5, std::vector<std::uint8_t>(kLaneKeyBytes, 0x4B));
    AppendRequests(bytes, 6, 1);
    ASSERT_TRUE(pair.client->WriteAll(bytes.data(), bytes.size()));
    hosted.host->Serve(pair.server);

    const Answer ack = NextAnswer(*pair.client);
    EXPECT_EQ(ack.kind, FrameKind::kHelloAck);
    EXPECT_EQ(ack.callId, 3u);
    EXPECT_EQ(ack.body, row.ack);
    const Answer laneKey = NextAnswer(*pair.client);
    EXPECT_EQ(laneKey.kind, row.laneKey.kind);
    EXPECT_EQ(laneKey.callId, row.laneKey.callId);
    EXPECT_EQ(laneKey.body, row.laneKey.body);
    // Served on either way: the request after it is answered.
    const Answer request = NextAnswer(*pair.client);
    EXPECT_EQ(request.kind, FrameKind::kReply);
    EXPECT_EQ(request.callId, 6u);

    if (row.offered.Has(Feature::kLanes)) continue;
    TransportPair lane = MakeTransportPair();
    ByteStream joinBody(64);
    Frame::EncodeJoin(joinBody, std::string(kLaneKeyBytes, '\x4B'), {"module"});
    std::vector<std::uint8_t> join;
    AppendFrame(join, FrameKind::kJoin, 9, Content(joinBody));
    ASSERT_TRUE(lane.client->WriteAll(join.data(), join.size()));
    hosted.host->Serve(lane.server);
    const Answer refused = NextAnswer(*lane.client);
    EXPECT_EQ(refused.kind, FrameKind::kRefused);
    EXPECT_EQ(refused.callId, 9u);
    EXPECT_EQ(refused.body, chars("the server does not offer lanes"));
    EXPECT_EQ(NextAnswer(*lane.client).kind, static_cast<FrameKind>(0)) << "the join's data connection stays open";
  }
  // The join was logged, once per host that refused it; the lane keys were not faults.
  EXPECT_EQ(AwaitEntries(sink, "a join refused: the server does not offer lanes; closing", 2).size(), 2u);
  EXPECT_EQ(sink.Logs().size(), 2u);
}

// A data connection of the platform that reports its peer as `peer`, as
// one of a system with getpeereid only (no pid) would; its text for log
// entries is `described`, which the join must not go by. Everything else is
// the real one's.
class ReportedPeer : public LocalDataConnection {
 public:
  ReportedPeer(std::shared_ptr<LocalDataConnection> real, PeerIdentity peer, std::string described)
      : real_(std::move(real)), peer_(std::move(peer)), described_(std::move(described)) {}
  PeerIdentity Peer() const override { return peer_; }
  std::string PeerDescription() const override { return described_; }
  bool WriteAll(const void* data, std::size_t size) override { return real_->WriteAll(data, size); }
  bool ReadExact(void* data, std::size_t size) override { return real_->ReadExact(data, size); }
  void Shutdown() override { real_->Shutdown(); }
  void SetDeadline(Clock::time_point deadline) override { real_->SetDeadline(deadline); }
  void ClearDeadline() override { real_->ClearDeadline(); }
  bool TimedOut() const override { return real_->TimedOut(); }
  ReadOutcome ReadSome(void* data, std::size_t size, std::size_t& read, const Clock::time_point* deadline) override {
    return real_->ReadSome(data, size, read, deadline);
  }
  void ExpectReadDeadlines(int timeoutMs) override { real_->ExpectReadDeadlines(timeoutMs); }
  void BoundWrites(int timeoutMs) override { real_->BoundWrites(timeoutMs); }

 private:
  const std::shared_ptr<LocalDataConnection> real_;
  const PeerIdentity peer_;
  const std::string described_;
};

// A lane joins only from the very process of its connection: with the
// process known on both it is taken; with the process unknown it is
// refused, though the connection's peer was just as unknown and everything
// else matches (the key, the user, the modules).
TEST(ServerSessionTest, AJoinWhosePeerProcessIsUnknownIsRefused) {
  const struct {
    const char* name;
    bool pidKnown;
    FrameKind answer;
  } rows[] = {{"the connection's own process", true, FrameKind::kHelloAck},
              {"pid unknown on both", false, FrameKind::kRefused}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kovo::qel::CaptureSink sink;
    Hosted hosted(kNoDeadlineMs, Echo);
    TransportPair first = MakeTransportPair();
    TransportPair lane = MakeTransportPair();
    const auto reported = [&row](const std::shared_ptr<LocalDataConnection>& end) -> std::shared_ptr<LocalDataConnection> {
      if (row.pidKnown) return end;
      const std::string user = end->Peer().user;
      return std::make_shared<ReportedPeer>(end, PeerIdentity::OfUser(user), "pid 0 uid " + user);
    };
    auto firstSession = std::make_shared<ServerSession>(reported(first.server), hosted.host, 1 << 20, 1);
    auto laneSession = std::make_shared<ServerSession>(reported(lane.server), hosted.host, 1 << 20, 2);

    const std::string key(kLaneKeyBytes, '\x5A');
    std::vector<std::uint8_t> opening = Hello();
    AppendFrame(opening, FrameKind::kLaneKey, 1, std::vector<std::uint8_t>(key.begin(), key.end()));
    std::vector<FrameReader::Whole> requests;
    ASSERT_EQ(firstSession->Take(opening.data(), opening.size(), requests), ServerSession::Taken::kReadOn);
    ASSERT_EQ(NextAnswer(*first.client).kind, FrameKind::kHelloAck);
    ASSERT_EQ(NextAnswer(*first.client).kind, FrameKind::kReply);

    ByteStream body(64);
    Frame::EncodeJoin(body, key, {"module"});
    std::vector<std::uint8_t> join;
    AppendFrame(join, FrameKind::kJoin, 0, Content(body));
    EXPECT_EQ(laneSession->Take(join.data(), join.size(), requests) == ServerSession::Taken::kReadOn, row.pidKnown);
    const Answer answer = NextAnswer(*lane.client);
    EXPECT_EQ(answer.kind, row.answer);
    if (!row.pidKnown) {
      EXPECT_EQ(std::string(answer.body.begin(), answer.body.end()),
                "a lane must come from the process of its connection");
    }
    laneSession->Close();
    firstSession->Close();
  }
}

// A session over a FakeDataConnection, the test being its loop: the hooks
// count the resumes and keep the replies' wish to be told of room.
struct FakeServed {
  explicit FakeServed(Hosted& hosted, std::size_t maxFrameBytes = std::size_t{1} << 20)
      : session(std::make_shared<ServerSession>(std::shared_ptr<LocalDataConnection>(link), hosted.host,
                                                maxFrameBytes, 1)) {
    session->Attach([this] { ++resumed; }, [this](bool want) { waiting = want; });
  }
  ~FakeServed() { session->Close(); }
  FakeServed(const FakeServed&) = delete;
  FakeServed& operator=(const FakeServed&) = delete;

  // `bytes` as one read.
  ServerSession::Taken Take(const std::vector<std::uint8_t>& bytes) {
    return session->Take(bytes.data(), bytes.size(), requests);
  }
  // Serves the oldest request taken; the units it held (ServerSession::Units).
  long ServeOne() {
    FrameReader::Whole request = std::move(requests.front());
    requests.erase(requests.begin());
    const long units = 1 + static_cast<long>(request.header.length >> 16);
    session->Serve(std::move(request));
    return units;
  }

  const std::shared_ptr<brix::testing::FakeDataConnection> link =
      std::make_shared<brix::testing::FakeDataConnection>();
  std::shared_ptr<ServerSession> session;
  std::vector<FrameReader::Whole> requests;
  std::atomic<int> resumed{0};
  std::atomic<bool> waiting{false};
};

// The frames in `bytes`, in order (one cut short at the end left out).
std::vector<Answer> Frames(const std::vector<std::uint8_t>& bytes) {
  const auto get32 = [&bytes](std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
  };
  std::vector<Answer> frames;
  std::size_t at = 0;
  while (bytes.size() - at >= kFrameHeaderSize) {
    const std::size_t body = get32(at) - kFrameLengthOverhead;
    if (bytes.size() - at - kFrameHeaderSize < body) break;
    Answer frame;
    frame.kind = static_cast<FrameKind>(bytes[at + 4]);
    frame.callId = get32(at + 5);
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(at + kFrameHeaderSize);
    frame.body.assign(begin, begin + static_cast<std::ptrdiff_t>(body));
    frames.push_back(std::move(frame));
    at += kFrameHeaderSize + body;
  }
  return frames;
}

// A request of the published object whose frame's length is `length`
// exactly (at least 13): the call id, then filler.
void AppendRequestOfLength(std::vector<std::uint8_t>& bytes, std::uint32_t callId, std::size_t length) {
  std::vector<std::uint8_t> body = {0, 0, 0, 0};
  Put32(body, callId);
  body.resize(length - kFrameLengthOverhead, 0x33);
  AppendFrame(bytes, FrameKind::kRequest, callId, body);
}

// The read that brings the requests unanswered to kMaxUnanswered pauses the
// session (a request counting once more for each 64 KiB of its frame), with
// one entry for the session's first pause only; the answer that leaves
// kResumeAt of them ends the pause, with one resume, and not one before it.
TEST(ServerSessionFakeTest, TakePausesAtTheReadAheadBoundAndTheAnswerThatLeavesHalfResumes) {
  constexpr long kBound = ServerSession::kMaxUnanswered;
  constexpr long kResume = ServerSession::kResumeAt;
  const struct {
    const char* name;
    int large;  // requests of a 64 KiB frame among the first
  } rows[] = {{"small requests", 0}, {"three of 64 KiB, counted twice", 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kovo::qel::CaptureSink sink;
    Hosted hosted(kNoDeadlineMs, Echo);
    FakeServed served(hosted);
    std::vector<std::uint8_t> bytes = Hello();
    std::uint32_t callId = 1;
    for (int i = 0; i < row.large; ++i) AppendRequestOfLength(bytes, callId++, std::size_t{64} << 10);
    AppendRequests(bytes, callId, static_cast<int>(kBound - 1 - 2 * row.large));
    callId += static_cast<std::uint32_t>(kBound - 1 - 2 * row.large);
    ASSERT_EQ(served.Take(bytes), ServerSession::Taken::kReadOn) << "one short of the bound";

    bytes.clear();
    AppendRequests(bytes, callId++, 1);
    ASSERT_EQ(served.Take(bytes), ServerSession::Taken::kPaused);
    const auto paused = AwaitEntries(sink, " of its requests wait for their answers, past the 256 read ahead of them", 0);
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_NE(paused[0].find("connection from pid 4242 uid 1000: 256 of its requests wait"), std::string::npos)
        << paused[0];

    long left = kBound;
    while (left > kResume) {
      EXPECT_EQ(served.resumed.load(), 0) << left << " unanswered";
      left -= served.ServeOne();
    }
    EXPECT_EQ(served.resumed.load(), 1) << "resumed by the answer that left " << left;
    served.ServeOne();
    EXPECT_EQ(served.resumed.load(), 1) << "one resume per pause";

    // Read again, up to the bound again: paused again, not logged again.
    bytes.clear();
    AppendRequests(bytes, callId, static_cast<int>(kBound - (left - 1)));
    EXPECT_EQ(served.Take(bytes), ServerSession::Taken::kPaused);
    EXPECT_EQ(AwaitEntries(sink, "read ahead of them", 0).size(), 1u);
    EXPECT_EQ(sink.Logs().size(), 1u);
  }
}

// At the bound, Take hands the requests out before the pause is in place:
// answers that come meanwhile (here, from inside the hand-out) find no pause
// to end, and when they leave the session below the bound it reads on; the
// pause the next read makes is taken whole, its requests handed out all the
// same.
TEST(ServerSessionFakeTest, AtTheBoundTheRequestsGoOutBeforeThePause) {
  constexpr long kBound = ServerSession::kMaxUnanswered;
  Hosted hosted(kNoDeadlineMs, Echo);
  FakeServed served(hosted);
  std::vector<std::uint8_t> bytes = Hello();
  AppendRequests(bytes, 1, static_cast<int>(kBound));
  std::vector<FrameReader::Whole> handed;
  bool answerInside = true;
  const auto handOut = [&] {
    for (auto& request : served.requests) handed.push_back(std::move(request));
    served.requests.clear();
    if (!answerInside) return;
    for (long i = 0; i < kBound - ServerSession::kResumeAt; ++i) {
      served.session->Serve(std::move(handed.front()));
      handed.erase(handed.begin());
    }
  };
  EXPECT_EQ(served.session->Take(bytes.data(), bytes.size(), served.requests, handOut), ServerSession::Taken::kReadOn);
  EXPECT_EQ(served.resumed.load(), 0);
  EXPECT_EQ(handed.size(), static_cast<std::size_t>(ServerSession::kResumeAt));

  answerInside = false;
  bytes.clear();
  AppendRequests(bytes, 1000, static_cast<int>(kBound - ServerSession::kResumeAt));
  EXPECT_EQ(served.session->Take(bytes.data(), bytes.size(), served.requests, handOut), ServerSession::Taken::kPaused);
  EXPECT_TRUE(served.requests.empty());
  EXPECT_EQ(handed.size(), static_cast<std::size_t>(kBound));
  for (auto& request : handed) served.session->Serve(std::move(request));
  EXPECT_EQ(served.resumed.load(), 1);
}

// Replies the peer does not take count against their own bound: once more
// than OutboundQueue::kMaxQueuedBytes wait, the next Take pauses the session
// however few requests wait, with one entry; it resumes only once the peer
// has taken them down to kResumeQueuedBytes, and every reply arrives whole,
// in the order written.
TEST(ServerSessionFakeTest, RepliesPastTheirBoundPauseTheReadingUntilThePeerTakesThem) {
  constexpr std::size_t kReplyBytes = 600 * 1024;
  kovo::qel::CaptureSink sink;
  Hosted hosted(kNoDeadlineMs, [](TestStub&, Stream, std::shared_ptr<ConnectionHandler> connection) {
    auto reply = connection->Allocate(static_cast<int>(kReplyBytes));
    const std::vector<std::uint8_t> bytes(kReplyBytes, 0x5A);
    reply->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
    return reply;
  });
  FakeServed served(hosted);
  std::vector<std::uint8_t> bytes = Hello();
  AppendRequests(bytes, 1, 2);
  ASSERT_EQ(served.Take(bytes), ServerSession::Taken::kReadOn);
  served.link->SetRoom(0);
  served.ServeOne();
  served.ServeOne();
  EXPECT_TRUE(served.waiting.load()) << "the loop is asked to tell of room";

  bytes.clear();
  AppendRequests(bytes, 3, 1);
  ASSERT_EQ(served.Take(bytes), ServerSession::Taken::kPaused);
  const auto entries = AwaitEntries(sink, " bytes of its replies wait for it to take them, past the 1048576 held", 0);
  ASSERT_EQ(entries.size(), 1u);
  served.ServeOne();
  EXPECT_EQ(served.resumed.load(), 0) << "no request waits, but the replies do";

  // The peer takes a part: more than kResumeQueuedBytes still wait.
  served.link->SetRoom(kReplyBytes);
  served.session->Writable();
  EXPECT_EQ(served.resumed.load(), 0);
  served.link->SetRoom(brix::testing::FakeDataConnection::kUnlimited);
  served.session->Writable();
  EXPECT_EQ(served.resumed.load(), 1);
  EXPECT_FALSE(served.waiting.load());
  const auto frames = Frames(served.link->Written());
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].kind, FrameKind::kHelloAck);
  for (std::uint32_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(frames[i].kind, FrameKind::kReply);
    EXPECT_EQ(frames[i].callId, i);
    EXPECT_EQ(frames[i].body.size(), kReplyBytes);
  }
  EXPECT_EQ(sink.Logs().size(), 1u);
}

// Replies that wait for the peer must be gone within the write bound and
// 1 ms per KiB of them, counted from the first wait, each reply that joins
// the wait adding its own KiB: overdue from then on, not a nanosecond sooner
// (the times are the test's; the wait starts between two clock reads).
TEST(ServerSessionFakeTest, RepliesThatWaitAreOverdueAtTheBoundAndOneMsPerKiB) {
  constexpr int kBoundMs = 1000;
  const struct {
    const char* name;
    std::vector<std::size_t> replies;  // the bodies, served in turn
  } rows[] = {
      {"one reply of a KiB", {1024 - kFrameHeaderSize}},
      {"one reply of a MiB and a byte", {(std::size_t{1} << 20) + 1}},
      {"a KiB, then 100 KiB joining the wait", {1024 - kFrameHeaderSize, 100 * 1024}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto sizes = std::make_shared<std::vector<std::size_t>>(row.replies);
    Hosted hosted(kBoundMs, [sizes](TestStub&, Stream, std::shared_ptr<ConnectionHandler> connection) {
      const std::size_t size = sizes->front();
      sizes->erase(sizes->begin());
      auto reply = connection->Allocate(static_cast<int>(size));
      const std::vector<std::uint8_t> bytes(size, 0x5A);
      reply->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
      return reply;
    });
    FakeServed served(hosted);
    served.session->BoundWrites(kBoundMs);
    EXPECT_EQ(served.link->WriteBoundMs(), kBoundMs);
    std::vector<std::uint8_t> bytes = Hello();
    AppendRequests(bytes, 1, static_cast<int>(row.replies.size()));
    ASSERT_EQ(served.Take(bytes), ServerSession::Taken::kReadOn);
    EXPECT_FALSE(served.session->WriteWaiting());
    served.link->SetRoom(0);

    const auto before = ServerSession::Clock::now();
    std::size_t frameBytes = 0;
    for (const std::size_t body : row.replies) {
      served.ServeOne();
      frameBytes += kFrameHeaderSize + body;
    }
    const auto after = ServerSession::Clock::now();
    ASSERT_TRUE(served.session->WriteWaiting());
    const auto allowed = std::chrono::milliseconds(kBoundMs + static_cast<long long>((frameBytes + 1023) / 1024));
    EXPECT_FALSE(served.session->WriteOverdue(before + allowed - std::chrono::nanoseconds(1)));
    EXPECT_TRUE(served.session->WriteOverdue(after + allowed));
    EXPECT_EQ(served.session->WriteTimedOut(),
              "it did not take a reply within 1000 ms and 1 ms per KiB of it (WIREX_CONNECT_TIMEOUT_MS)");
    // Taken at last: nothing waits, nothing is overdue.
    served.link->SetRoom(brix::testing::FakeDataConnection::kUnlimited);
    served.session->Writable();
    EXPECT_FALSE(served.session->WriteWaiting());
    EXPECT_FALSE(served.session->WriteOverdue(after + std::chrono::hours(1)));
  }
}

// Input out of protocol, or a frame past the body limit, closes the session
// with one entry that says why; requests that came before it in the same
// read are answered first. Take says kClosed, and the data connection is
// shut down.
TEST(ServerSessionFakeTest, InputOutOfProtocolOrPastTheFrameLimitClosesWithOneEntry) {
  constexpr std::size_t kLimit = 64;
  const auto request = [](std::uint32_t callId) {
    std::vector<std::uint8_t> bytes;
    AppendRequests(bytes, callId, 1);
    return bytes;
  };
  const struct {
    const char* name;
    bool greeted;  // a hello first
    std::vector<std::uint8_t> bad;
    std::string entry;
  } rows[] = {
      {"a frame past the body limit", true,
       [] {
         std::vector<std::uint8_t> bytes;
         AppendRequestOfLength(bytes, 9, kLimit + 1 + kFrameLengthOverhead);
         return bytes;
       }(),
       "a too large frame (length 70, kind 3, body limit 64)"},
      {"a frame of the limit is no fault", true,
       [] {
         std::vector<std::uint8_t> bytes;
         AppendRequestOfLength(bytes, 9, kLimit + kFrameLengthOverhead);
         return bytes;
       }(),
       ""},
      {"a reply where a request belongs", true,
       [] {
         std::vector<std::uint8_t> bytes;
         AppendFrame(bytes, FrameKind::kReply, 9, {});
         return bytes;
       }(),
       "a reply frame where a request belongs"},
      {"a request in place of the hello", false, request(9), "a request frame where the hello belongs"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    vpbc_test::UnboundedPeerEntries unbounded;
    kovo::qel::CaptureSink sink;
    Hosted hosted(kNoDeadlineMs, Echo);
    FakeServed served(hosted, kLimit);
    std::vector<std::uint8_t> bytes = row.greeted ? Hello() : std::vector<std::uint8_t>();
    if (row.greeted) {
      const std::vector<std::uint8_t> first = request(1);
      bytes.insert(bytes.end(), first.begin(), first.end());
    }
    bytes.insert(bytes.end(), row.bad.begin(), row.bad.end());
    const ServerSession::Taken taken = served.Take(bytes);
    if (row.entry.empty()) {
      EXPECT_EQ(taken, ServerSession::Taken::kReadOn);
      EXPECT_EQ(served.requests.size(), 2u);
      EXPECT_TRUE(sink.Logs().empty());
      continue;
    }
    EXPECT_EQ(taken, ServerSession::Taken::kClosed);
    EXPECT_TRUE(served.requests.empty()) << "answered on the reader's thread";
    EXPECT_TRUE(served.link->IsShutDown());
    const auto logs = sink.Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].text, "connection from pid 4242 uid 1000: " + row.entry + "; closing the connection");
    const auto frames = Frames(served.link->Written());
    if (row.greeted) {
      ASSERT_EQ(frames.size(), 2u);
      EXPECT_EQ(frames[0].kind, FrameKind::kHelloAck);
      EXPECT_EQ(frames[1].kind, FrameKind::kReply) << "the request before the fault is answered";
      EXPECT_EQ(frames[1].callId, 1u);
    } else {
      EXPECT_TRUE(frames.empty());
    }
  }
}

// A frame's deadline (ServiceHost's tick goes by InFrameSince, the hello's
// by AcceptedAt) runs from the read its frame began in, ends with the frame,
// stops while the session is paused (the server holds it up then, not the
// peer) and starts again at the resume.
TEST(ServerSessionFakeTest, AFramesDeadlineRunsFromItsFirstBytesAndStopsWhilePaused) {
  using Clock = ServerSession::Clock;
  constexpr long kBound = ServerSession::kMaxUnanswered;
  Hosted hosted(kNoDeadlineMs, Echo);
  const auto accepting = Clock::now();
  FakeServed served(hosted);
  EXPECT_GE(served.session->AcceptedAt(), accepting);
  EXPECT_LE(served.session->AcceptedAt(), Clock::now());
  Clock::time_point since;
  EXPECT_FALSE(served.session->InFrameSince(since));

  const std::vector<std::uint8_t> hello = Hello();
  const std::vector<std::uint8_t> half(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(hello.size() / 2));
  const std::vector<std::uint8_t> rest(hello.begin() + static_cast<std::ptrdiff_t>(hello.size() / 2), hello.end());
  const auto reading = Clock::now();
  ASSERT_EQ(served.Take(half), ServerSession::Taken::kReadOn);
  EXPECT_FALSE(served.session->Greeted());
  ASSERT_TRUE(served.session->InFrameSince(since));
  EXPECT_GE(since, reading);
  EXPECT_LE(since, Clock::now());
  ASSERT_EQ(served.Take(rest), ServerSession::Taken::kReadOn);
  EXPECT_TRUE(served.session->Greeted());
  EXPECT_FALSE(served.session->InFrameSince(since));

  // The bound reached, with a frame begun after the requests.
  std::vector<std::uint8_t> bytes;
  AppendRequests(bytes, 1, static_cast<int>(kBound));
  std::vector<std::uint8_t> next;
  AppendRequests(next, 1000, 1);
  bytes.insert(bytes.end(), next.begin(), next.begin() + 5);
  ASSERT_EQ(served.Take(bytes), ServerSession::Taken::kPaused);
  EXPECT_FALSE(served.session->InFrameSince(since)) << "no deadline while paused";
  for (long i = 0; i < kBound - ServerSession::kResumeAt - 1; ++i) served.ServeOne();
  EXPECT_FALSE(served.session->InFrameSince(since));
  const auto resuming = Clock::now();
  served.ServeOne();
  ASSERT_EQ(served.resumed.load(), 1);
  ASSERT_TRUE(served.session->InFrameSince(since));
  EXPECT_GE(since, resuming);
}

// A session closed while paused hands its reading back to its loop, once,
// through the resume hook (no answer may be left to end the pause); one
// closed while reading does not.
TEST(ServerSessionFakeTest, AClosePausedHandsTheReadingBackOnce) {
  for (const bool paused : {true, false}) {
    SCOPED_TRACE(paused ? "paused" : "reading");
    Hosted hosted(kNoDeadlineMs, Echo);
    FakeServed served(hosted);
    std::vector<std::uint8_t> bytes = Hello();
    AppendRequests(bytes, 1, static_cast<int>(paused ? ServerSession::kMaxUnanswered : 1));
    ASSERT_EQ(served.Take(bytes), paused ? ServerSession::Taken::kPaused : ServerSession::Taken::kReadOn);
    served.session->Close();
    served.session->Close();
    EXPECT_EQ(served.resumed.load(), paused ? 1 : 0);
    EXPECT_TRUE(served.link->IsShutDown());
    // The answers after it find no pause to end.
    while (!served.requests.empty()) served.ServeOne();
    EXPECT_EQ(served.resumed.load(), paused ? 1 : 0);
  }
}

}  // namespace
}  // namespace brix::corekit::wirex
