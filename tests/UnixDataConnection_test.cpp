#include "transport/posix/UnixDataConnection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "brix/corekit/wirex/ConnectError.h"

namespace brix::corekit::wirex {
namespace {

// Both ends of a socketpair, each adopted by a connection.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = std::make_shared<UnixDataConnection>(fds[0]);
    b = std::make_shared<UnixDataConnection>(fds[1]);
  }
  std::shared_ptr<UnixDataConnection> a;
  std::shared_ptr<UnixDataConnection> b;
};

TEST(UnixDataConnection, CarriesLargeMessagesBothWays) {
  Pair pair;
  // Far more than a socket buffer holds, so the writer's sends come back
  // short and have to be resumed while the reader drains.
  std::vector<std::uint8_t> sent(8 << 20);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
  bool wrote = false;
  std::thread writer([&] { wrote = pair.a->WriteAll(sent.data(), sent.size()); });
  std::vector<std::uint8_t> received(sent.size());
  EXPECT_TRUE(pair.b->ReadExact(received.data(), received.size()));
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(received, sent);

  const char reply[] = "ok";
  ASSERT_TRUE(pair.b->WriteAll(reply, 2));
  char got[2];
  ASSERT_TRUE(pair.a->ReadExact(got, 2));
  EXPECT_EQ(std::string(got, 2), "ok");
  EXPECT_TRUE(pair.a->ReadExact(got, 0));
}

TEST(UnixDataConnection, EndOfStreamFailsReadsAndWritesWithoutSignal) {
  Pair pair;
  ASSERT_TRUE(pair.a->WriteAll("abc", 3));
  pair.a.reset();  // closes its descriptor
  char got[4];
  // Three bytes are there, the fourth never comes.
  EXPECT_FALSE(pair.b->ReadExact(got, 4));
  EXPECT_FALSE(pair.b->ReadExact(got, 1));
  // The peer is gone: a write fails instead of raising SIGPIPE.
  EXPECT_FALSE(pair.b->WriteAll("x", 1));
}

// True once the kernel reports thread `tid` of this process as sleeping
// (blocked in a system call such as recv).
bool IsSleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

TEST(UnixDataConnection, ShutdownWakesABlockedReaderAndIsIdempotent) {
  Pair pair;
  bool read = true;
  std::atomic<pid_t> readerTid{0};
  std::thread reader([&] {
    readerTid = static_cast<pid_t>(::syscall(SYS_gettid));
    char byte;
    read = pair.a->ReadExact(&byte, 1);
  });
  // Wait until the reader is really blocked, so Shutdown has to wake it.
  while (readerTid == 0 || !IsSleeping(readerTid)) std::this_thread::yield();
  pair.a->Shutdown();
  reader.join();
  EXPECT_FALSE(read);
  pair.a->Shutdown();
  EXPECT_FALSE(pair.a->WriteAll("x", 1));
  char byte;
  EXPECT_FALSE(pair.a->ReadExact(&byte, 1));
  // The peer sees the end of the stream.
  EXPECT_FALSE(pair.b->ReadExact(&byte, 1));
}

TEST(UnixDataConnection, AdoptsTheDescriptorAndNamesItsPeer) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  int adopted = -1;
  {
    UnixDataConnection connection(fds[0]);
    adopted = connection.Fd();
    EXPECT_EQ(adopted, fds[0]);
    EXPECT_NE(::fcntl(adopted, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(connection.PeerDescription(),
              "pid " + std::to_string(::getpid()) + " uid " + std::to_string(::geteuid()));
    EXPECT_EQ(connection.Peer(), PeerIdentity::Of(::getpid(), std::to_string(::geteuid())));
  }
  EXPECT_EQ(::fcntl(adopted, F_GETFD), -1);  // closed by the destructor
  ::close(fds[1]);
  EXPECT_THROW(UnixDataConnection(-1), std::invalid_argument);
}

// A deadline already past: what the socket holds is still read, a read or
// write that would have to wait gives up at once, and once the deadline is
// cleared the link waits without bound again.
TEST(UnixDataConnection, DeadlineStopsOnlyWaitsAndClearingItEndsTheBound) {
  Pair pair;
  pair.b->SetDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  ASSERT_TRUE(pair.a->WriteAll("abc", 3));
  char got[4] = {};
  EXPECT_TRUE(pair.b->ReadExact(got, 3));
  EXPECT_FALSE(pair.b->TimedOut());
  EXPECT_FALSE(pair.b->ReadExact(got, 1));
  EXPECT_TRUE(pair.b->TimedOut());

  // A full send buffer: a bounded write stops instead of waiting for the
  // peer to read.
  Pair full;
  full.a->SetDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  const std::vector<std::uint8_t> big(8 << 20, 0x5A);
  EXPECT_FALSE(full.a->WriteAll(big.data(), big.size()));
  EXPECT_TRUE(full.a->TimedOut());

  pair.b->ClearDeadline();
  std::thread writer([&] { EXPECT_TRUE(pair.a->WriteAll("d", 1)); });
  EXPECT_TRUE(pair.b->ReadExact(got, 1)) << "a cleared deadline waits for the data";
  writer.join();
  EXPECT_EQ(got[0], 'd');
}

// ReadSome hands over what has arrived, at most what it is asked for, waits
// for the first byte only until its deadline (a deadline already past still
// takes what the socket holds), and tells the end of the stream apart.
// BoundWrites makes a write to a peer that stopped reading give up.
TEST(UnixDataConnection, ReadSomeTakesWhatHasArrivedAndWritesCanBeBounded) {
  using Outcome = LocalDataConnection::ReadOutcome;
  const auto now = [] { return std::chrono::steady_clock::now(); };
  Pair pair;
  ASSERT_TRUE(pair.a->WriteAll("abcdef", 6));
  char got[8] = {};
  std::size_t read = 0;
  EXPECT_EQ(pair.b->ReadSome(got, 4, read, nullptr), Outcome::kRead);
  EXPECT_EQ(std::string(got, read), "abcd");
  const auto past = now() - std::chrono::seconds(1);
  EXPECT_EQ(pair.b->ReadSome(got, sizeof got, read, &past), Outcome::kRead);
  EXPECT_EQ(std::string(got, read), "ef");
  EXPECT_FALSE(pair.b->TimedOut());
  const auto soon = now() + std::chrono::milliseconds(20);
  EXPECT_EQ(pair.b->ReadSome(got, sizeof got, read, &soon), Outcome::kTimedOut);
  EXPECT_TRUE(pair.b->TimedOut());
  pair.a.reset();
  EXPECT_EQ(pair.b->ReadSome(got, sizeof got, read, nullptr), Outcome::kEnded);

  // With ExpectReadDeadlines the wait for a deadline that far ahead is the
  // socket's own receive timeout: the same outcomes.
  Pair expecting;
  expecting.b->ExpectReadDeadlines(30);
  ASSERT_TRUE(expecting.a->WriteAll("g", 1));
  auto within = now() + std::chrono::milliseconds(30);
  EXPECT_EQ(expecting.b->ReadSome(got, sizeof got, read, &within), Outcome::kRead);
  EXPECT_EQ(std::string(got, read), "g");
  within = now() + std::chrono::milliseconds(30);
  EXPECT_EQ(expecting.b->ReadSome(got, sizeof got, read, &within), Outcome::kTimedOut);
  EXPECT_GE(now(), within) << "not before its deadline";

  // A socket filled to the brim, then a bounded write of 1 KiB into it.
  Pair full;
  const std::vector<std::uint8_t> filler(64 << 10, 0x5A);
  while (::send(full.a->Fd(), filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  full.a->BoundWrites(20);
  EXPECT_FALSE(full.a->WriteAll(filler.data(), 1024));
  EXPECT_TRUE(full.a->TimedOut());
}

// A bounded write has one deadline, its bound and 1 ms per KiB, for all its
// pieces: a reader that takes a few KiB now and then, often enough for each
// piece to find room within the bound, no longer keeps it alive; one that
// keeps up (the write lasting longer than the bound, as the reader first
// lets it wait) gets it all.
TEST(UnixDataConnection, ABoundedWriteEndsAtOneDeadlineForAllItsPieces) {
  constexpr int kBoundMs = 200;
  // The trickling reader: 1224 ms for 1 MiB, of which it takes 4 KiB per
  // 10 ms at most, less than half by then, though it makes room for a piece
  // well within each 200 ms; a slow machine only slows it further. The
  // steady reader: 4296 ms for 4 MiB, of which it lets the first 400 ms go
  // by and then takes the rest as fast as it comes.
  const struct {
    const char* name;
    std::size_t size;
    std::size_t piece;
    int firstPauseMs;
    int pauseMs;
    bool written;
  } rows[] = {{"trickling reader", 1 << 20, 4 << 10, 0, 10, false},
              {"steady reader", 4 << 20, 64 << 10, 2 * kBoundMs, 0, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::uint8_t> big(row.size, 0x5A);
    Pair pair;
    pair.a->BoundWrites(kBoundMs);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(row.firstPauseMs));
      std::vector<std::uint8_t> piece(row.piece);
      std::size_t read = 0;
      while (!stop.load() && read < big.size()) {
        std::size_t got = 0;
        const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        if (pair.b->ReadSome(piece.data(), piece.size(), got, &soon) == LocalDataConnection::ReadOutcome::kRead)
          read += got;
        if (row.pauseMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(row.pauseMs));
      }
    });
    EXPECT_EQ(pair.a->WriteAll(big.data(), big.size()), row.written);
    EXPECT_EQ(pair.a->TimedOut(), !row.written);
    stop = true;
    reader.join();
  }
}

// A listening socket in a private folder of its own, for Connect to reach.
class Served {
 public:
  Served() {
    char folder[] = "/tmp/wirex-udc-XXXXXX";
    EXPECT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/SERVICE";
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listenFd_, 8), 0);
  }
  ~Served() {
    ::close(listenFd_);
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
  }
  // Connect under `timeoutMs`, and the server's end of that connection.
  std::shared_ptr<UnixDataConnection> Connect(int timeoutMs, std::shared_ptr<UnixDataConnection>& server) {
    auto client = UnixDataConnection::Connect(path_, timeoutMs);
    server = std::make_shared<UnixDataConnection>(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
    return client;
  }

 private:
  std::string folder_;
  std::string path_;
  int listenFd_ = -1;
};

// Connect leaves its own send and receive timeouts on the socket (the
// hello and the handshake are read in a blocking recv under the latter).
// Neither may bound what comes after: a deadline is kept, not ended early,
// when the receive timeout runs out before it; a read without one, or with
// the calls' longer bound, goes on waiting; and a write without a bound
// waits as long as the peer takes to read. The peer answers only well after
// Connect's timeouts have run out.
TEST(UnixDataConnection, ConnectsTimeoutsBoundNothingAfterIt) {
  using Outcome = LocalDataConnection::ReadOutcome;
  using std::chrono::milliseconds;
  constexpr int kConnectMs = 200;
  const auto now = [] { return std::chrono::steady_clock::now(); };
  Served served;
  struct Row {
    const char* what;
    int callBoundMs;       // ExpectReadDeadlines; 0: not called
    int deadlineMs;        // the read's own; 0: none
    bool setDeadline;      // as SetDeadline (the hello's), not passed to ReadSome
    bool answered;         // the peer writes a byte after 3 connect bounds
  };
  const Row rows[] = {
      {"the hello's deadline, unanswered", 0, kConnectMs, true, false},
      {"a nearer call bound, unanswered", 50, 50, false, false},
      {"no deadline", 0, 0, false, true},
      {"the calls' longer bound", 60000, 60000, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::shared_ptr<UnixDataConnection> server;
    auto client = served.Connect(kConnectMs, server);
    if (row.callBoundMs > 0) client->ExpectReadDeadlines(row.callBoundMs);
    std::thread peer;
    if (row.answered) {
      peer = std::thread([&] {
        std::this_thread::sleep_for(milliseconds(3 * kConnectMs));
        EXPECT_TRUE(server->WriteAll("x", 1));
      });
    }
    const auto deadline = now() + milliseconds(row.deadlineMs);
    if (row.setDeadline) client->SetDeadline(deadline);
    char got[4] = {};
    std::size_t read = 0;
    const Outcome outcome =
        client->ReadSome(got, sizeof got, read, row.deadlineMs > 0 && !row.setDeadline ? &deadline : nullptr);
    if (peer.joinable()) peer.join();
    if (row.answered) {
      EXPECT_EQ(outcome, Outcome::kRead);
      EXPECT_EQ(std::string(got, read), "x");
    } else {
      EXPECT_EQ(outcome, Outcome::kTimedOut);
      EXPECT_GE(now(), deadline) << "not before its deadline";
    }
  }

  std::shared_ptr<UnixDataConnection> server;
  auto client = served.Connect(kConnectMs, server);
  const std::vector<std::uint8_t> big(8 << 20, 0x5A);
  std::thread reader([&] {
    std::this_thread::sleep_for(milliseconds(3 * kConnectMs));
    std::vector<std::uint8_t> got(big.size());
    EXPECT_TRUE(server->ReadExact(got.data(), got.size()));
  });
  EXPECT_TRUE(client->WriteAll(big.data(), big.size())) << "an unbounded write outlives Connect's send timeout";
  EXPECT_FALSE(client->TimedOut());
  reader.join();
}

TEST(UnixDataConnection, ConnectErrorNamesThePathAndTheReason) {
  const std::string path = "/tmp/wirex-no-such-folder-" + std::to_string(::getpid()) + "/SERVICE";
  try {
    UnixDataConnection::Connect(path);
    ADD_FAILURE() << "connected to a missing path";
  } catch (const ConnectError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find(path), std::string::npos) << text;
    EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
  }
  EXPECT_THROW(UnixDataConnection::Connect(std::string(200, 'x')), ConnectError);
}

}  // namespace
}  // namespace brix::corekit::wirex
