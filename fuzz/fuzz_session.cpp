// Arbitrary bytes from a peer into a server's socket session: a connector
// publishes the component's server, and every input is what a peer sends on
// a fresh connection handed to the connector as an accepted socket (one end
// of a socket pair). The input is written and the peer's side shut; the
// session must answer and then close, and leave nothing behind.
//
// Checked on every input, against a reading of the same bytes by
// Frame::Parse and Frame::DecodeHello:
//   - without a well-formed hello first, nothing is answered, but for a
//     well-formed join, which is refused (no connection gave its key);
//   - after one, the answer is a refusal and nothing more (a module list the
//     server cannot use), or the hello's acknowledgement and then exactly one
//     answer per request frame (a live-view request counts as one, and so
//     does a first lane key) up to the first frame out of protocol, each
//     carrying its request's call id (requests run concurrently, so their
//     answers may come in any order);
//   - afterwards no server connection, stub or counter is left.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CountedServer.h"
#include "FuzzSupport.h"
#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/Connector.h"
#include "brix/corekit/wirex/RuntimeStats.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"
#include "host/ServiceHost.h"
#include "transport/posix/UnixDataConnection.h"
#include "wire/Frame.h"

namespace {

using brix::corekit::wirex::ByteStream;
using brix::corekit::wirex::Frame;
using brix::corekit::wirex::FrameHeader;
using brix::corekit::wirex::FrameKind;
using brix::corekit::wirex::kFrameHeaderSize;
using brix::corekit::wirex::ReadStatus;
using brix::iface::vexoprinterbillingcounter::IServer;

constexpr std::size_t kMaxFrameBytes = 4096;
using vpbc::fuzz::LiveCounters;

// Publishes the server the way the component's connector does (its stub
// factory asks the broker for a ServerStub) and hands accepted sockets to
// the runtime through the listener operation.
class Publisher : public brix::corekit::wirex::Connector {
 public:
  void Publish() {
    auto brokers = brix::iface::vexoprinterbillingcounter::MakeInterfaceBrokers();
    brix::corekit::wirex::StubFactory factory =
        [brokers, server = server_](void* object, int id, std::shared_ptr<brix::corekit::wirex::ConnectionHandler> c) {
          return brokers->vexoprinterbillingcounterBroker->makeServerStub(object, id, std::move(c), brokers, server);
        };
    SetProtocolChecksum("0123456789ABCDEF0123456789ABCDEF");
    RegisterServerImpl("VEXOPRINTERBILLINGCOUNTER", false, "Server", server_.get(), std::move(factory),
                       {"vexoprinterbillingcounter", "vexo", "unitlink"});
  }

 private:
  std::shared_ptr<IServer> server_ = std::make_shared<vpbc::fuzz::FreshCounterServer>();
};

std::shared_ptr<Publisher>& ThePublisher() {
  static auto publisher = std::make_shared<Publisher>();
  return publisher;
}

struct ParsedFrame {
  FrameHeader header;
  std::vector<std::uint8_t> body;
};

// The whole frames at the front of `data`, up to the first that is not one.
std::vector<ParsedFrame> Frames(const std::uint8_t* data, std::size_t size, std::size_t maxFrameBytes) {
  std::vector<ParsedFrame> frames;
  std::size_t offset = 0;
  for (;;) {
    FrameHeader header{};
    std::size_t consumed = 0;
    if (Frame::Parse(data + offset, size - offset, maxFrameBytes, header, consumed) != ReadStatus::kOk) break;
    const std::uint8_t* body = data + offset + kFrameHeaderSize;
    frames.push_back({header, std::vector<std::uint8_t>(body, data + offset + consumed)});
    offset += consumed;
  }
  return frames;
}

void Fill(ByteStream& body, const ParsedFrame& frame) {
  if (!frame.body.empty()) body.Write(frame.body.data(), static_cast<unsigned>(frame.body.size()));
}

bool WellFormedHello(const ParsedFrame& frame) {
  if (frame.header.kind != FrameKind::kHello) return false;
  ByteStream body(frame.body.size());
  Fill(body, frame);
  std::vector<std::string> modules;
  return Frame::DecodeHello(body, modules);
}

// A join in place of the hello: on a fresh connection no connection of this
// process has given its key, so it is refused.
bool WellFormedJoin(const ParsedFrame& frame) {
  if (frame.header.kind != FrameKind::kJoin) return false;
  ByteStream body(frame.body.size());
  Fill(body, frame);
  std::string key;
  std::vector<std::string> modules;
  return Frame::DecodeJoin(body, key, modules);
}

// The session thread finishes on its own once it has closed the link; a
// session that never lets go shows as a libFuzzer timeout.
void WaitUntilIdle() {
  for (;;) {
    const auto stats = brix::corekit::wirex::GetRuntimeStats();
    if (stats.serverConnections == 0 && stats.stubs == 0 && LiveCounters().load() == 0) return;
    std::this_thread::yield();
  }
}

void Run(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  // Served as the runtime's own listener hands a peer over.
  brix::corekit::wirex::ServiceHost::Find("VEXOPRINTERBILLINGCOUNTER")
      ->Serve(std::make_shared<brix::corekit::wirex::UnixDataConnection>(fds[0]));

  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = vpbc::fuzz::Send(fds[1], data + written, size - written);
    if (n <= 0) break;  // the session closed early, as it may on bad input
    written += static_cast<std::size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  std::vector<std::uint8_t> answer;
  std::uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = vpbc::fuzz::Recv(fds[1], chunk, sizeof chunk);
    if (n <= 0) break;
    answer.insert(answer.end(), chunk, chunk + n);
  }
  close(fds[1]);

  const auto sent = Frames(data, size, kMaxFrameBytes);
  const auto answers = Frames(answer.data(), answer.size(), SIZE_MAX);
  std::size_t parsed = 0;
  for (const auto& f : answers) parsed += kFrameHeaderSize + f.body.size();
  FUZZ_CHECK(parsed == answer.size());  // only whole frames come back

  if (!sent.empty() && WellFormedJoin(sent[0])) {
    FUZZ_CHECK(answers.size() == 1);
    FUZZ_CHECK(answers[0].header.kind == FrameKind::kRefused);
    FUZZ_CHECK(answers[0].header.callId == sent[0].header.callId);
  } else if (sent.empty() || !WellFormedHello(sent[0])) {
    FUZZ_CHECK(answers.empty());
  } else {
    FUZZ_CHECK(!answers.empty());
    FUZZ_CHECK(answers[0].header.callId == sent[0].header.callId);
    if (answers[0].header.kind == FrameKind::kRefused) {
      FUZZ_CHECK(answers.size() == 1);
      return WaitUntilIdle();
    }
    FUZZ_CHECK(answers[0].header.kind == FrameKind::kHelloAck);
    // Answered: every request up to the first frame out of protocol, and the
    // first lane key of the right size (an empty reply); a second lane key,
    // or one of another size, is out of protocol.
    std::multiset<std::uint32_t> asked;
    std::multiset<std::uint32_t> answered;
    bool laneKey = false;
    for (std::size_t i = 1; i < sent.size(); ++i) {
      const ParsedFrame& frame = sent[i];
      // A request, or a look at the server's live tables: each answered
      // under its call id.
      if (frame.header.kind == FrameKind::kRequest || frame.header.kind == FrameKind::kLiveView) {
        asked.insert(frame.header.callId);
      } else if (frame.header.kind == FrameKind::kLaneKey && !laneKey &&
                 frame.body.size() == brix::corekit::wirex::kLaneKeyBytes) {
        laneKey = true;
        asked.insert(frame.header.callId);
      } else {
        break;
      }
    }
    FUZZ_CHECK(answers.size() == 1 + asked.size());
    for (std::size_t i = 1; i < answers.size(); ++i) {
      const FrameKind kind = answers[i].header.kind;
      FUZZ_CHECK(kind == FrameKind::kReply || kind == FrameKind::kNotHandled || kind == FrameKind::kFailed);
      answered.insert(answers[i].header.callId);
    }
    FUZZ_CHECK(asked == answered);
  }

  WaitUntilIdle();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No socket of its own (the sessions come from socket pairs), and a small
  // frame limit so a header announcing a big body costs nothing.
  setenv("WIREX_TRANSPORT", "inprocess", 1);
  setenv("WIREX_MAX_FRAME_BYTES", std::to_string(kMaxFrameBytes).c_str(), 1);
  vpbc::fuzz::InstallQuietSink();
  ThePublisher()->Publish();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run(data, size);
  return 0;
}
