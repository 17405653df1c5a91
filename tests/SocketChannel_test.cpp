// The client side of the platform's transport against a peer driven by hand
// over a connected pair of its data connections: the hello, frames however
// the bytes arrive, the bounds of Connect and of calls (the call timeout, the
// thread's scoped deadline and the late replies it leaves), and what a lost
// or misbehaving peer does to a waiting call.
#include "client/SocketChannel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RuntimeTestObjects.h"
#include "TransportPair.h"
#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/RemoteCallError.h"
#include "brix/corekit/wirex/ReplyCarriesReferences.h"
#include "brix/corekit/wirex/ScopedCallDeadline.h"
#include "core/DeadlineNote.h"
#include "kovo/qel/CaptureSink.h"
#include "wire/Frame.h"

namespace {

using brix::corekit::wirex::CallDeadline;
using brix::corekit::wirex::ConnectError;
using brix::corekit::wirex::DeadlineNote;
using brix::corekit::wirex::Feature;
using brix::corekit::wirex::Frame;
using brix::corekit::wirex::FrameHeader;
using brix::corekit::wirex::FrameKind;
using brix::corekit::wirex::LocalDataConnection;
using brix::corekit::wirex::ProtocolFeatures;
using brix::corekit::wirex::ReadStatus;
using brix::corekit::wirex::RemoteCallError;
using brix::corekit::wirex::ReplyCarriesReferences;
using brix::corekit::wirex::ScopedCallDeadline;
using brix::corekit::wirex::SocketChannel;
using ::testing::HasSubstr;
using namespace wirex_test;

constexpr SocketChannel::Limits kLimits{1 << 20};
// The bound of the tests whose calls pass it. The test's own steps before it
// passes (starting the callers, reading their requests, answering one) take
// far less, under wine on a loaded machine too.
constexpr int kBoundMs = 1000;

// The far end of the link, driven by the test.
struct Peer {
  std::shared_ptr<LocalDataConnection> link;

  struct Received {
    FrameHeader header{};
    std::vector<std::uint8_t> body;
  };
  Received Read() {
    Received r;
    ByteStream body;
    EXPECT_EQ(Frame::Read(*link, 1 << 20, r.header, body), ReadStatus::kOk);
    r.body = Content(body);
    return r;
  }
  void Write(FrameKind kind, std::uint32_t callId, const std::vector<std::uint8_t>& body) {
    auto stream = Bytes(body);
    ASSERT_TRUE(Frame::Write(*link, kind, callId, *stream));
  }
  void WriteRaw(const std::vector<std::uint8_t>& bytes) { ASSERT_TRUE(link->WriteAll(bytes.data(), bytes.size())); }
};

struct Pair {
  std::shared_ptr<LocalDataConnection> client;
  Peer peer;
};

Pair MakePair() {
  vpbc_test::TransportPair pair = vpbc_test::MakeTransportPair();
  return Pair{pair.client, Peer{pair.server}};
}

std::vector<std::uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> Concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A channel whose hello the peer has already answered.
std::unique_ptr<SocketChannel> Opened(Pair& pair, SocketChannel::Limits limits = kLimits) {
  return std::make_unique<SocketChannel>(pair.client, limits, "CHECKSUM");
}

// A call of `body` on a thread of its own, under a ScopedCallDeadline of
// `scopeMs` (0: none) and marked as carrying references if `references`: its
// reply and the deadline note it left.
auto CallAside(SocketChannel& channel, std::vector<std::uint8_t> body, int scopeMs = 0, bool references = false) {
  return std::async(std::launch::async, [&channel, body = std::move(body), scopeMs, references] {
    std::optional<ReplyCarriesReferences> carries;
    if (references) carries.emplace();
    std::optional<ScopedCallDeadline> scope;
    if (scopeMs > 0) scope.emplace(std::chrono::milliseconds(scopeMs));
    auto request = Bytes(body);
    const Stream reply = channel.Call(request);
    return std::make_pair(reply, DeadlineNote::Take(DeadlineNote::KeyOf(*request)));
  });
}

// The hello names the modules and takes this runtime's features; what the
// server offers comes from its acknowledgement: nothing from today's (the
// checksum alone), and of a later server's offer only the features this
// runtime knows are used.
TEST(SocketChannelTest, HelloSendsTheModulesAndFeaturesAndKeepsWhatTheServerOffers) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> ack;
    ProtocolFeatures offered;
  } rows[] = {
      {"today's acknowledgement", Text("0123ABCD"), ProtocolFeatures()},
      {"lanes offered", Concat(Text("0123ABCD"), {0x00, 0x46, 0x02, 0x01, 0x01, 0x06}), ProtocolFeatures::Ours()},
      {"nothing offered", Concat(Text("0123ABCD"), {0x00, 0x46, 0x02, 0x00, 0x05}), ProtocolFeatures(2, 0)},
      {"a later server: lanes and feature 9", Concat(Text("0123ABCD"), {0x00, 0x46, 0x03, 0x02, 0x01, 0x02, 0x07}),
       ProtocolFeatures(3, 0x201)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Pair pair = MakePair();
    // The hello and the first request leave back to back; the answers come
    // in their order.
    auto answered = std::async(std::launch::async, [&] {
      Peer::Received hello = pair.peer.Read();
      const Peer::Received request = pair.peer.Read();
      EXPECT_EQ(request.header.kind, FrameKind::kRequest);
      pair.peer.Write(FrameKind::kHelloAck, hello.header.callId, row.ack);
      pair.peer.Write(FrameKind::kReply, request.header.callId, {7});
      return hello;
    });
    auto channel = SocketChannel::Open(pair.client, {"alpha", "beta"}, kLimits, "service S at /p");
    EXPECT_FALSE(channel->HelloAnswered());
    const Stream reply = channel->Call(Bytes({0, 0, 0, 0}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(Content(*reply), (std::vector<std::uint8_t>{7}));
    EXPECT_TRUE(channel->HelloAnswered());
    Peer::Received hello = answered.get();
    EXPECT_EQ(hello.header.kind, FrameKind::kHello);
    auto body = Bytes(hello.body);
    std::vector<std::string> modules;
    std::optional<ProtocolFeatures> taken;
    ASSERT_TRUE(Frame::DecodeHello(*body, modules, &taken));
    EXPECT_EQ(modules, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(taken, ProtocolFeatures::Ours());
    EXPECT_EQ(channel->PeerChecksum(), "0123ABCD");
    EXPECT_EQ(channel->Offered(), row.offered);
    EXPECT_EQ(channel->Offered().Has(Feature::kLanes), row.offered.Has(Feature::kLanes));
  }
}

// What goes on the wire, byte for byte (docs/protocol.md, "A connect in one
// round trip"): the hello and the first request leave in one write and are
// answered in that order; the lane key leaves ahead of the next call's
// request, in one write with it, only once the acknowledgement offered
// lanes, and the key's answer is told before the call's reply is read.
TEST(SocketChannelTest, TheHelloLeavesWithTheFirstRequestAndTheKeyWithTheNext) {
  const auto hex = [](const std::string& text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t at = 0; at < text.size();) {
      if (text[at] == ' ') {
        ++at;
      } else if (text[at] == '"') {
        const std::size_t end = text.find('"', at + 1);
        bytes.insert(bytes.end(), text.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                     text.begin() + static_cast<std::ptrdiff_t>(end));
        at = end + 1;
      } else {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(at, 2), nullptr, 16)));
        at += 2;
      }
    }
    return bytes;
  };
  const std::vector<std::uint8_t> firstWrite =
      hex("1E000000 01 00000000 03000000 02000000 \"ab\" 01000000 \"c\" 06000000 0046020101 06"
          "0A000000 03 01000000 00000000 01");
  const struct {
    const char* name;
    std::string answers;  // to the first write
    std::string secondWrite;
    std::string secondAnswers;
    std::optional<bool> told;  // what the key's answer told
  } rows[] = {
      {"lanes offered", "13000000 02 00000000 \"0123ABCD\" 004602010106  06000000 04 01000000 07",
       "15000000 08 02000000 \"0123456789ABCDEF\"  0A000000 03 03000000 00000000 02",
       "05000000 04 02000000  06000000 04 03000000 08", true},
      {"lanes refused", "13000000 02 00000000 \"0123ABCD\" 004602010106  06000000 04 01000000 07",
       "15000000 08 02000000 \"0123456789ABCDEF\"  0A000000 03 03000000 00000000 02",
       "0C000000 06 02000000 \"refused\"  06000000 04 03000000 08", false},
      {"no features block (a server of the first protocol)", "0D000000 02 00000000 \"0123ABCD\"  06000000 04 01000000 07",
       "0A000000 03 02000000 00000000 02", "06000000 04 02000000 08", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Pair pair = MakePair();
    auto channel = SocketChannel::Open(pair.client, {"ab", "c"}, kLimits, "service S at /p");
    auto first = std::async(std::launch::async, [&] { return channel->Call(Bytes({0, 0, 0, 0, 1})); });
    std::vector<std::uint8_t> got(firstWrite.size());
    ASSERT_TRUE(pair.peer.link->ReadExact(got.data(), got.size()));
    EXPECT_EQ(got, firstWrite);
    pair.peer.WriteRaw(hex(row.answers));
    const Stream reply = first.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(Content(*reply), (std::vector<std::uint8_t>{7}));

    std::optional<bool> told;
    auto second = std::async(std::launch::async, [&] {
      return channel->CallWithKey(Bytes({0, 0, 0, 0, 2}), "0123456789ABCDEF", [&](bool lanes) { told = lanes; });
    });
    const std::vector<std::uint8_t> secondWrite = hex(row.secondWrite);
    got.assign(secondWrite.size(), 0);
    ASSERT_TRUE(pair.peer.link->ReadExact(got.data(), got.size()));
    EXPECT_EQ(got, secondWrite);
    pair.peer.WriteRaw(hex(row.secondAnswers));
    const Stream again = second.get();
    ASSERT_TRUE(again);
    EXPECT_EQ(Content(*again), (std::vector<std::uint8_t>{8}));
    EXPECT_EQ(told, row.told);
  }
}

TEST(SocketChannelTest, HelloThatIsNotAcknowledgedRaisesConnectError) {
  const struct {
    const char* name;
    std::function<void(Peer&, std::uint32_t)> answer;
    std::string text;
  } rows[] = {
      {"refused", [](Peer& p, std::uint32_t id) { p.Write(FrameKind::kRefused, id, Text("not today")); },
       "refused the connection: not today"},
      {"wrong kind", [](Peer& p, std::uint32_t id) { p.Write(FrameKind::kReply, id, {}); }, "reply"},
      {"hung up", [](Peer& p, std::uint32_t) { p.link->Shutdown(); }, "no answer"},
      {"garbage", [](Peer& p, std::uint32_t) { p.WriteRaw({0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 0}); },
       "no answer"},
      {"malformed features block",
       [](Peer& p, std::uint32_t id) { p.Write(FrameKind::kHelloAck, id, {'A', 0x00, 0x46, 0x01, 0x00, 0x05}); },
       "the server's answer to the hello has a malformed features block (6 bytes)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Pair pair = MakePair();
    auto peer = std::async(std::launch::async, [&] { row.answer(pair.peer, pair.peer.Read().header.callId); });
    // Known only at the first call, which reads the answer to the hello
    // before its own: a refusal there is a ConnectError, never an empty reply.
    auto channel = SocketChannel::Open(pair.client, {"alpha"}, kLimits, "service S at /p");
    try {
      channel->Call(Bytes({0, 0, 0, 0}));
      ADD_FAILURE() << "no ConnectError";
    } catch (const ConnectError& e) {
      EXPECT_THAT(e.what(), HasSubstr("service S at /p"));
      EXPECT_THAT(e.what(), HasSubstr(row.text));
    }
    peer.get();
  }
}

// A server that refuses may write its reason and close before it reads the
// hello: the write of the hello and the first request then fails (a broken
// pipe), and the reason still reaches the caller.
TEST(SocketChannelTest, RefusalWrittenBeforeTheHelloIsReadStillGivesTheReason) {
  Pair pair = MakePair();
  pair.peer.Write(FrameKind::kRefused, 0, Text("the server is full"));
  pair.peer.link.reset();  // closed: the client's write meets a broken pipe
  auto channel = SocketChannel::Open(pair.client, {"alpha"}, kLimits, "service S at /p");
  try {
    channel->Call(Bytes({0, 0, 0, 0}));
    ADD_FAILURE() << "no ConnectError";
  } catch (const ConnectError& e) {
    EXPECT_THAT(e.what(), HasSubstr("service S at /p"));
    EXPECT_THAT(e.what(), HasSubstr("refused the connection: the server is full"));
  }
}

std::vector<std::uint8_t> FrameBytes(FrameKind kind, std::uint32_t callId, const std::vector<std::uint8_t>& body) {
  const std::uint32_t length = static_cast<std::uint32_t>(body.size() + 5);
  const std::uint8_t header[] = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                 static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24),
                                 static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(callId),
                                 static_cast<std::uint8_t>(callId >> 8), static_cast<std::uint8_t>(callId >> 16),
                                 static_cast<std::uint8_t>(callId >> 24)};
  // Sized once and filled in place: appending the body to the header by
  // insert trips a false -Warray-bounds of g++ 12 at -O3.
  std::vector<std::uint8_t> bytes(sizeof header + body.size());
  std::copy(std::begin(header), std::end(header), bytes.begin());
  std::copy(body.begin(), body.end(), bytes.begin() + sizeof header);
  return bytes;
}

// Replies are read in whatever pieces the link delivers: several frames in
// one read, a frame in many, a frame larger than the reader's buffer. The
// first call is given up at its scope; the peer answers the second and then
// the first (late) in the way of the row.
TEST(SocketChannelTest, FramesAreTakenWholeHoweverTheBytesArrive) {
  std::vector<std::uint8_t> large(10000);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  const struct {
    const char* name;
    std::vector<std::uint8_t> firstBody;
    std::vector<std::uint8_t> secondBody;
    std::vector<std::size_t> pieces;  // sizes of the writes; the rest in one
    // On the wire: the second call's reply, then the late one of the first,
    // given up at its scope, which the third call drops.
  } rows[] = {
      {"both in one write", {1, 2, 3}, {4}, {}},
      {"byte by byte", {1, 2, 3}, {4}, std::vector<std::size_t>(40, 1)},
      {"header split", {1, 2, 3}, {4}, {4, 3, 7}},
      {"a small one, then one larger than the buffer", large, {4}, {100, 5000}},
      {"one larger than the buffer, then a small one", {9}, large, {17, 3000}},
      {"empty bodies", {}, {}, {9}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Pair pair = MakePair();
    auto channel = Opened(pair);
    auto first = std::async(std::launch::async, [&] {
      const ScopedCallDeadline scope{std::chrono::milliseconds(100)};
      return channel->Call(Bytes({0, 0, 0, 0, 1}));
    });
    const Peer::Received firstRequest = pair.peer.Read();
    ASSERT_EQ(first.get(), nullptr);
    auto second = std::async(std::launch::async, [&] { return channel->Call(Bytes({0, 0, 0, 0, 2})); });
    const Peer::Received secondRequest = pair.peer.Read();
    std::vector<std::uint8_t> bytes = FrameBytes(FrameKind::kReply, secondRequest.header.callId, row.secondBody);
    const auto firstFrame = FrameBytes(FrameKind::kReply, firstRequest.header.callId, row.firstBody);
    bytes.insert(bytes.end(), firstFrame.begin(), firstFrame.end());
    std::size_t at = 0;
    for (std::size_t piece : row.pieces) {
      piece = std::min(piece, bytes.size() - at);
      if (piece == 0) break;
      pair.peer.WriteRaw(std::vector<std::uint8_t>(bytes.begin() + at, bytes.begin() + at + piece));
      at += piece;
    }
    if (at < bytes.size()) pair.peer.WriteRaw(std::vector<std::uint8_t>(bytes.begin() + at, bytes.end()));
    const Stream secondReply = second.get();
    ASSERT_TRUE(secondReply);
    EXPECT_EQ(Content(*secondReply), row.secondBody);
    // The link is in step afterwards: the late reply is dropped whole.
    auto again = std::async(std::launch::async, [&] { return channel->Call(Bytes({0, 0, 0, 0, 3})); });
    pair.peer.Write(FrameKind::kReply, pair.peer.Read().header.callId, {5, 6});
    const Stream againReply = again.get();
    ASSERT_TRUE(againReply);
    EXPECT_EQ(Content(*againReply), (std::vector<std::uint8_t>{5, 6}));
    EXPECT_EQ(channel->GivenUp(), 0u);
  }
}

// Past WIREX_CALL_TIMEOUT_MS a call ends as a lost connection does: it
// returns empty with the setting's note, later calls at once, the peer sees
// the link end, and one log entry names the bound.
TEST(SocketChannelTest, CallPastItsBoundLosesTheConnectionWithOneLogEntry) {
  {
    kovo::qel::CaptureSink sink;
    Pair pair = MakePair();
    auto channel = Opened(pair, {1 << 20, kBoundMs});
    auto call = CallAside(*channel, {0, 0, 0, 0});
    pair.peer.Read();  // never answered
    const auto [reply, note] = call.get();
    EXPECT_EQ(reply, nullptr);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->source, CallDeadline::Source::kCallTimeoutSetting);
    EXPECT_EQ(note->boundMs, kBoundMs);
    EXPECT_FALSE(channel->StillOpen());
    EXPECT_EQ(channel->Call(Bytes({0, 0, 0, 0})), nullptr);
    std::uint8_t byte = 0;
    EXPECT_FALSE(pair.peer.link->ReadExact(&byte, 1)) << "the link is closed";
    const auto logs = sink.Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].component, "WIREX");
    EXPECT_THAT(logs[0].text, HasSubstr("no reply within " + std::to_string(kBoundMs) + " ms (WIREX_CALL_TIMEOUT_MS)"));
  }
}

// Connect's bound covers the calls made before the first reply (the
// handshake): such a call still unanswered at the deadline raises
// ConnectError and ends the link. Once a reply came, later calls wait as
// long as their server takes.
TEST(SocketChannelTest, ConnectsBoundCoversTheFirstCallOnly) {
  using Clock = std::chrono::steady_clock;
  {
    SCOPED_TRACE("first call never answered");
    Pair pair = MakePair();
    pair.peer.Write(FrameKind::kHelloAck, 0, Text("C"));
    const auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
    auto channel = SocketChannel::Open(pair.client, {"alpha"}, kLimits, "service S at /p",
                                       SocketChannel::ConnectBound{deadline, kBoundMs});
    try {
      channel->Call(Bytes({0, 0, 0, 0}));
      ADD_FAILURE() << "no ConnectError";
    } catch (const ConnectError& e) {
      EXPECT_THAT(e.what(), HasSubstr("service S at /p"));
      EXPECT_THAT(e.what(), HasSubstr("within " + std::to_string(kBoundMs) + " ms"));
    }
    EXPECT_EQ(channel->Call(Bytes({0, 0, 0, 0})), nullptr);
  }
  {
    SCOPED_TRACE("first call answered, the second long after the deadline");
    Pair pair = MakePair();
    pair.peer.Write(FrameKind::kHelloAck, 0, Text("C"));
    const auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
    auto channel = SocketChannel::Open(pair.client, {"alpha"}, kLimits, "service S at /p",
                                       SocketChannel::ConnectBound{deadline, kBoundMs});
    auto first = std::async(std::launch::async, [&] { return channel->Call(Bytes({0, 0, 0, 0})); });
    pair.peer.Read();  // the hello
    pair.peer.Write(FrameKind::kReply, pair.peer.Read().header.callId, {1});
    ASSERT_TRUE(first.get());
    auto second = std::async(std::launch::async, [&] { return channel->Call(Bytes({0, 0, 0, 0})); });
    const Peer::Received request = pair.peer.Read();
    std::this_thread::sleep_until(deadline + std::chrono::milliseconds(100));
    pair.peer.Write(FrameKind::kReply, request.header.callId, {2});
    const Stream reply = second.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(Content(*reply), (std::vector<std::uint8_t>{2}));
  }
}

TEST(SocketChannelTest, AnswersOfTheServerReachTheCaller) {
  const struct {
    const char* name;
    FrameKind kind;
    std::vector<std::uint8_t> body;
    std::string error;  // empty: a reply
  } rows[] = {
      {"reply", FrameKind::kReply, {7, 8, 9}, ""},
      {"empty reply", FrameKind::kReply, {}, ""},
      {"not handled", FrameKind::kNotHandled, {}, "not handled"},
      {"failed", FrameKind::kFailed, Text("the stub said boom"), "the stub said boom"},
  };
  Pair pair = MakePair();
  auto channel = Opened(pair);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto request = Bytes({1, 0, 0, 0, 42});
    auto call = std::async(std::launch::async, [&] { return channel->Call(request); });
    Peer::Received received = pair.peer.Read();
    EXPECT_EQ(received.header.kind, FrameKind::kRequest);
    EXPECT_EQ(received.body, Content(*request));
    pair.peer.Write(row.kind, received.header.callId, row.body);
    if (row.error.empty()) {
      Stream reply = call.get();
      ASSERT_TRUE(reply);
      EXPECT_EQ(Content(*reply), row.body);
      EXPECT_EQ(reply->ReadPosition(), 0u);
    } else {
      try {
        call.get();
        ADD_FAILURE() << "no RemoteCallError";
      } catch (const RemoteCallError& e) {
        EXPECT_THAT(e.what(), HasSubstr(row.error));
      }
    }
  }
}

TEST(SocketChannelTest, LostPeerFailsTheWaitingCallAndLaterCallsAtOnce) {
  kovo::qel::CaptureSink sink;
  Pair pair = MakePair();
  auto channel = Opened(pair);
  auto call = std::async(std::launch::async, [&channel] { return channel->Call(Bytes({0, 0, 0, 0})); });
  pair.peer.Read();
  pair.peer.link->Shutdown();
  EXPECT_EQ(call.get(), nullptr);
  EXPECT_FALSE(channel->StillOpen());
  EXPECT_EQ(channel->Call(Bytes({0, 0, 0, 0})), nullptr);
  EXPECT_TRUE(sink.Logs().empty()) << "losing the peer is not a fault of this process";
}

TEST(SocketChannelTest, CloseFailsWaitingCalls) {
  Pair pair = MakePair();
  auto channel = Opened(pair);
  auto call = std::async(std::launch::async, [&channel] { return channel->Call(Bytes({0, 0, 0, 0})); });
  pair.peer.Read();
  channel->Close();
  EXPECT_EQ(call.get(), nullptr);
  EXPECT_EQ(channel->Call(Bytes({0, 0, 0, 0})), nullptr);
  // The peer sees the end of the link.
  std::uint8_t byte = 0;
  EXPECT_FALSE(pair.peer.link->ReadExact(&byte, 1));
}

TEST(SocketChannelTest, FrameOutOfProtocolEndsTheLinkWithOneLogEntry) {
  const struct {
    const char* name;
    std::function<void(Peer&, std::uint32_t)> answer;
  } rows[] = {
      {"unknown call id", [](Peer& p, std::uint32_t id) { p.Write(FrameKind::kReply, id + 1000, {}); }},
      {"request kind", [](Peer& p, std::uint32_t id) { p.Write(FrameKind::kRequest, id, {}); }},
      {"hello kind", [](Peer& p, std::uint32_t id) { p.Write(FrameKind::kHello, id, {}); }},
      {"over the limit", [](Peer& p, std::uint32_t id) { p.Write(FrameKind::kReply, id, std::vector<std::uint8_t>(65)); }},
      {"unknown kind", [](Peer& p, std::uint32_t) { p.WriteRaw({5, 0, 0, 0, 0x63, 1, 0, 0, 0}); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kovo::qel::CaptureSink sink;
    Pair pair = MakePair();
    auto channel = Opened(pair, {64});
    auto call = std::async(std::launch::async, [&channel] { return channel->Call(Bytes({0, 0, 0, 0})); });
    row.answer(pair.peer, pair.peer.Read().header.callId);
    EXPECT_EQ(call.get(), nullptr);
    EXPECT_EQ(channel->Call(Bytes({0, 0, 0, 0})), nullptr);
    auto logs = sink.Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].component, "WIREX");
    EXPECT_EQ(logs[0].severity, 2);
  }
}

// A call given up at its thread's scoped deadline, in each way it can end.
// Given up alone, the link stays: the late reply is dropped by the next call,
// which gets its own. With ReplyCarriesReferences the late reply cannot be
// dropped, so the link goes. Either way the call notes the scope's bound.
TEST(SocketChannelTest, ACallPastItsScopeIsGivenUpAloneUnlessItsReplyCarriesReferences) {
  constexpr int kScopeMs = 300;
  for (const bool references : {false, true}) {
    SCOPED_TRACE(references ? "reply carries references" : "plain reply");
    kovo::qel::CaptureSink sink;
    Pair pair = MakePair();
    auto channel = Opened(pair, {1 << 20, 60000});
    auto call = CallAside(*channel, {0, 0, 0, 0, 1}, kScopeMs, references);
    const Peer::Received given = pair.peer.Read();  // answered only after the scope
    const auto [reply, note] = call.get();
    EXPECT_EQ(reply, nullptr);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->source, CallDeadline::Source::kScope);
    EXPECT_EQ(note->boundMs, kScopeMs);
    if (references) {
      EXPECT_FALSE(channel->StillOpen());
      std::uint8_t byte = 0;
      EXPECT_FALSE(pair.peer.link->ReadExact(&byte, 1)) << "the link is closed";
      EXPECT_EQ(channel->Call(Bytes({0, 0, 0, 0})), nullptr);
      continue;
    }
    EXPECT_TRUE(channel->StillOpen());
    EXPECT_EQ(channel->GivenUp(), 1u);
    auto next = std::async(std::launch::async, [&] { return channel->Call(Bytes({0, 0, 0, 0, 2})); });
    const Peer::Received request = pair.peer.Read();
    EXPECT_NE(request.header.callId, given.header.callId);
    pair.peer.Write(FrameKind::kReply, given.header.callId, {0xEE});  // the late one, first
    pair.peer.Write(FrameKind::kReply, request.header.callId, {0x22});
    const Stream own = next.get();
    ASSERT_TRUE(own);
    EXPECT_EQ(Content(*own), (std::vector<std::uint8_t>{0x22}));
    EXPECT_EQ(channel->GivenUp(), 0u);
    EXPECT_TRUE(sink.Logs().empty());
  }
}

// A scope already past when the call starts sends nothing: the server never
// hears of the call, and the link carries the next one as if it had not been.
TEST(SocketChannelTest, ACallWhoseScopeHasPassedSendsNothing) {
  Pair pair = MakePair();
  auto channel = Opened(pair);
  {
    const ScopedCallDeadline scope{std::chrono::milliseconds(1)};
    std::this_thread::sleep_until(scope.Deadline() + std::chrono::milliseconds(2));
    auto request = Bytes({0, 0, 0, 0, 1});
    EXPECT_EQ(channel->Call(request), nullptr);
    const auto note = DeadlineNote::Take(DeadlineNote::KeyOf(*request));
    ASSERT_TRUE(note);
    EXPECT_EQ(note->source, CallDeadline::Source::kScope);
  }
  EXPECT_EQ(channel->GivenUp(), 0u);
  auto next = std::async(std::launch::async, [&] { return channel->Call(Bytes({0, 0, 0, 0, 2})); });
  const Peer::Received request = pair.peer.Read();
  EXPECT_EQ(request.body.at(4), 2) << "the first frame the server sees is the second call's";
  pair.peer.Write(FrameKind::kReply, request.header.callId, {0x22});
  EXPECT_TRUE(next.get());
}

// The late replies a link remembers are bounded: a call given up past
// kMaxGivenUp closes the link, with one entry, and still notes its scope.
TEST(SocketChannelTest, GivenUpCallsPastTheBoundCloseTheLink) {
  kovo::qel::CaptureSink sink;
  Pair pair = MakePair();
  auto channel = Opened(pair);
  for (std::size_t i = 0; i <= SocketChannel::kMaxGivenUp; ++i) {
    SCOPED_TRACE(i);
    auto call = CallAside(*channel, {0, 0, 0, 0}, 50);
    pair.peer.Read();  // never answered
    const auto [reply, note] = call.get();
    EXPECT_EQ(reply, nullptr);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->source, CallDeadline::Source::kScope);
    EXPECT_EQ(channel->StillOpen(), i < SocketChannel::kMaxGivenUp);
  }
  std::uint8_t byte = 0;
  EXPECT_FALSE(pair.peer.link->ReadExact(&byte, 1)) << "the link is closed";
  const auto logs = sink.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0].text, HasSubstr("given up at their scoped deadline"));
}

}  // namespace
