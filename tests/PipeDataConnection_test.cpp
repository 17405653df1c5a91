// A pipe end's traffic, its end and its bounds, with both ends in this
// process: a real listener hands over the server ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "PipeTestSupport.h"
#include "transport/windows/WindowsSecurity.h"

namespace {

using namespace pipe_test;
using wirex::PipeDataConnection;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 13));
  return bytes;
}

// Writes on its own thread, so that a write larger than the pipe's buffer
// can finish while the test thread reads.
std::future<bool> WriteAsync(std::shared_ptr<PipeDataConnection> link, const std::vector<std::uint8_t>& bytes) {
  return std::async(std::launch::async, [link, &bytes] { return link->WriteAll(bytes.data(), bytes.size()); });
}

// More than the pipe buffers hold, so a write of it waits for a reader.
constexpr std::size_t kLarge = std::size_t{6} << 20;

TEST(PipeDataConnectionTest, MessagesOfEverySizeTravelBothWaysAtOnce) {
  Served served;
  auto [client, server] = served.Pair();
  ASSERT_TRUE(server);
  for (const std::size_t size : {std::size_t{1}, std::size_t{9}, std::size_t{65536}, std::size_t{65537}, kLarge}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const auto up = Pattern(size, 1);
    const auto down = Pattern(size, 2);
    // Both ends write before either reads: full duplex, no end waits for
    // the other to drain first.
    auto upWritten = WriteAsync(client, up);
    auto downWritten = WriteAsync(server, down);
    std::vector<std::uint8_t> atServer(size);
    std::vector<std::uint8_t> atClient(size);
    auto serverRead = std::async(std::launch::async, [&] { return server->ReadExact(atServer.data(), size); });
    ASSERT_TRUE(client->ReadExact(atClient.data(), size));
    ASSERT_TRUE(serverRead.get());
    EXPECT_TRUE(upWritten.get());
    EXPECT_TRUE(downWritten.get());
    EXPECT_TRUE(atServer == up);
    EXPECT_TRUE(atClient == down);
  }
  // Byte mode: one write may be read in pieces and several writes in one.
  const auto bytes = Pattern(10, 7);
  ASSERT_TRUE(client->WriteAll(bytes.data(), 4));
  ASSERT_TRUE(client->WriteAll(bytes.data() + 4, 6));
  std::vector<std::uint8_t> got(10);
  ASSERT_TRUE(server->ReadExact(got.data(), 7));
  ASSERT_TRUE(server->ReadExact(got.data() + 7, 3));
  EXPECT_EQ(got, bytes);
}

// The end that goes away is either one; what it wrote before still arrives.
class PeerGoneTest : public ::testing::TestWithParam<bool> {};

TEST_P(PeerGoneTest, TheOtherEndReadsWhatWasSentThenFailsBothWays) {
  const bool clientGoes = GetParam();
  Served served;
  auto [client, server] = served.Pair();
  ASSERT_TRUE(server);
  auto& going = clientGoes ? client : server;
  std::shared_ptr<PipeDataConnection> staying = clientGoes ? server : client;
  const auto last = Pattern(100, 3);
  ASSERT_TRUE(going->WriteAll(last.data(), last.size()));
  going.reset();  // the last reference: the handle closes

  std::vector<std::uint8_t> got(last.size());
  ASSERT_TRUE(staying->ReadExact(got.data(), got.size()));
  EXPECT_EQ(got, last);
  std::uint8_t byte = 0;
  EXPECT_FALSE(staying->ReadExact(&byte, 1));
  EXPECT_FALSE(staying->WriteAll(&byte, 1));
  EXPECT_FALSE(staying->TimedOut());
}

INSTANTIATE_TEST_SUITE_P(EitherEnd, PeerGoneTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "ClientGoes" : "ServerGoes"; });

TEST(PipeDataConnectionTest, ShutdownFromAnotherThreadWakesABlockedReaderAndWriterAndEndsThePeer) {
  Served served;
  auto [client, server] = served.Pair();
  ASSERT_TRUE(server);
  std::atomic<bool> readStarted{false};
  std::uint8_t byte = 0;
  auto reader = std::async(std::launch::async, [&] {
    readStarted = true;
    return client->ReadExact(&byte, 1);
  });
  // Nobody reads at the server: this write waits for room in the pipe.
  const auto big = Pattern(kLarge, 4);
  auto writer = WriteAsync(client, big);
  while (!readStarted) std::this_thread::yield();
  // Whether the reader and writer are already blocked or not, both must
  // end with false once Shutdown has returned.
  client->Shutdown();
  EXPECT_EQ(reader.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(writer.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(reader.get());
  EXPECT_FALSE(writer.get());
  EXPECT_FALSE(client->ReadExact(&byte, 1));
  EXPECT_FALSE(client->WriteAll(&byte, 1));
  EXPECT_FALSE(client->TimedOut());
  client->Shutdown();  // again: nothing happens

  // The server sees the end once it has read what got through.
  std::size_t read = 0;
  while (read <= big.size() && server->ReadExact(&byte, 1)) ++read;
  EXPECT_LE(read, big.size()) << "the server's reads went on past what the client wrote";
}

// ReadSome hands over what has arrived, at most what it is asked for, waits
// for it only until its deadline, and tells the end of the pipe apart.
// BoundWrites makes a write that nobody reads give up.
TEST(PipeDataConnectionTest, ReadSomeTakesWhatHasArrivedAndWritesCanBeBounded) {
  using Outcome = wirex::LocalDataConnection::ReadOutcome;
  Served served;
  auto [client, server] = served.Pair();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WriteAll("abcdef", 6));
  char got[8] = {};
  std::size_t read = 0;
  EXPECT_EQ(client->ReadSome(got, 4, read, nullptr), Outcome::kRead);
  EXPECT_EQ(std::string(got, read), "abcd");
  EXPECT_EQ(client->ReadSome(got, sizeof got, read, nullptr), Outcome::kRead);
  EXPECT_EQ(std::string(got, read), "ef");
  EXPECT_FALSE(client->TimedOut());
  const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  EXPECT_EQ(client->ReadSome(got, sizeof got, read, &soon), Outcome::kTimedOut);
  EXPECT_TRUE(client->TimedOut());

  auto [other, otherServer] = served.Pair();
  ASSERT_TRUE(otherServer);
  otherServer->Shutdown();
  EXPECT_EQ(other->ReadSome(got, sizeof got, read, nullptr), Outcome::kEnded);

  // Far more than the pipe holds, and 20 ms and 1 ms per KiB (1 s) to go.
  auto [writer, idle] = served.Pair();
  ASSERT_TRUE(idle);
  writer->BoundWrites(20);
  const auto big = Pattern(std::size_t{1} << 20, 7);
  EXPECT_FALSE(writer->WriteAll(big.data(), big.size()));
  EXPECT_TRUE(writer->TimedOut());
}

// A bounded write has one deadline, its bound and 1 ms per KiB, for all its
// operations: a reader that takes a few KiB now and then does not get it
// all, one that keeps up does, though the write lasts longer than the bound
// (the reader first lets it wait).
TEST(PipeDataConnectionTest, ABoundedWriteEndsAtOneDeadlineForAllItsOperations) {
  using Outcome = wirex::LocalDataConnection::ReadOutcome;
  constexpr int kBoundMs = 20;
  // The trickling reader: 532 ms for 512 KiB, of which it takes 4 KiB per
  // 10 ms at most, half by then; a slow machine only slows it further. The
  // steady reader: 2068 ms for 2 MiB, of which it lets the first 100 ms go
  // by and then takes the rest as fast as it comes.
  const struct {
    const char* name;
    std::size_t size;
    std::size_t piece;
    int firstPauseMs;
    int pauseMs;
    bool written;
  } rows[] = {{"trickling reader", std::size_t{512} << 10, 4 << 10, 0, 10, false},
              {"steady reader", std::size_t{2} << 20, 64 << 10, 5 * kBoundMs, 0, true}};
  Served served;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto big = Pattern(row.size, 3);
    auto [client, server] = served.Pair();
    ASSERT_TRUE(server);
    server->BoundWrites(kBoundMs);
    std::atomic<bool> stop{false};
    std::thread reader([&, link = client] {
      std::this_thread::sleep_for(std::chrono::milliseconds(row.firstPauseMs));
      std::vector<std::uint8_t> piece(row.piece);
      std::size_t read = 0;
      while (!stop.load() && read < big.size()) {
        std::size_t got = 0;
        const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        if (link->ReadSome(piece.data(), piece.size(), got, &soon) == Outcome::kRead) read += got;
        if (row.pauseMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(row.pauseMs));
      }
    });
    EXPECT_EQ(server->WriteAll(big.data(), big.size()), row.written);
    EXPECT_EQ(server->TimedOut(), !row.written);
    stop = true;
    reader.join();
  }
}

TEST(PipeDataConnectionTest, ADeadlineEndsAWaitingReadOrWriteAndIsNotKeptAfterClear) {
  Served served;
  auto [client, server] = served.Pair();
  ASSERT_TRUE(server);
  std::uint8_t byte = 0;

  // Data already there is read before a deadline.
  ASSERT_TRUE(server->WriteAll("x", 1));
  client->SetDeadline(std::chrono::steady_clock::now() + kPatience);
  ASSERT_TRUE(client->ReadExact(&byte, 1));
  EXPECT_EQ(byte, 'x');
  EXPECT_FALSE(client->TimedOut());

  // Nothing comes: the read gives up at the deadline.
  client->SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  EXPECT_FALSE(client->ReadExact(&byte, 1));
  EXPECT_TRUE(client->TimedOut());

  // A write nobody reads gives up too (on a second pair: the first is spent).
  auto [writer, idle] = served.Pair();
  ASSERT_TRUE(idle);
  const auto big = Pattern(kLarge, 5);
  writer->SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  EXPECT_FALSE(writer->WriteAll(big.data(), big.size()));
  EXPECT_TRUE(writer->TimedOut());

  // A deadline already past fails at once, and ClearDeadline lifts it.
  auto [third, thirdServer] = served.Pair();
  ASSERT_TRUE(thirdServer);
  third->SetDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_FALSE(third->WriteAll("y", 1));
  EXPECT_TRUE(third->TimedOut());
  auto [fourth, fourthServer] = served.Pair();
  ASSERT_TRUE(fourthServer);
  fourth->SetDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  fourth->ClearDeadline();
  auto late = std::async(std::launch::async, [&] { return fourth->ReadExact(&byte, 1); });
  ASSERT_TRUE(fourthServer->WriteAll("z", 1));
  EXPECT_TRUE(late.get());
  EXPECT_FALSE(fourth->TimedOut());
}

// A server end tied to a completion port: only the read posted with
// StartRead completes there (its bytes, its OVERLAPPED, the end's key); the
// end's own writes and reads wait for themselves and queue nothing, and a
// Shutdown cancels the posted read, whose packet still comes, so its buffer
// can be freed then.
TEST(PipeDataConnectionTest, OnACompletionPortOnlyThePostedReadCompletesThere) {
  using Outcome = wirex::LocalDataConnection::ReadOutcome;
  Served served;
  auto [client, server] = served.Pair();
  ASSERT_TRUE(server);
  wirex::WindowsHandle port(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  ASSERT_TRUE(port);
  constexpr std::uintptr_t kKey = 0x5a5a0;
  unsigned long error = 0;
  ASSERT_TRUE(server->AttachToPort(port.get(), kKey, error)) << error;

  struct Packet {
    bool dequeued = false;
    bool ok = false;
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    DWORD error = 0;
  };
  const auto next = [&](DWORD waitMs) {
    Packet packet;
    packet.ok = ::GetQueuedCompletionStatus(port.get(), &packet.bytes, &packet.key, &packet.overlapped, waitMs);
    if (!packet.ok) packet.error = ::GetLastError();
    packet.dequeued = packet.ok || packet.overlapped != nullptr;
    return packet;
  };
  const DWORD patienceMs = static_cast<DWORD>(std::chrono::milliseconds(kPatience).count());

  // The end's own operations, each over before it returns: nothing queued.
  ASSERT_TRUE(server->WriteAll("ping", 4));
  char got[16] = {};
  ASSERT_TRUE(client->ReadExact(got, 4));
  ASSERT_TRUE(client->WriteAll("pong!", 5));
  std::size_t read = 0;
  ASSERT_EQ(server->ReadSome(got, sizeof got, read, nullptr), Outcome::kRead);
  EXPECT_EQ(std::string(got, read), "pong!");
  EXPECT_FALSE(next(0).dequeued) << "an operation that waits for itself reached the port";

  // The posted read: what is there now, and what arrives while it waits.
  struct Case {
    std::string message;
    bool sentBefore;  // else while the read waits
  };
  for (const Case& row : {Case{"abc", true}, Case{"defgh", false}}) {
    const std::string& message = row.message;
    SCOPED_TRACE(message);
    OVERLAPPED overlapped{};
    char buffer[16] = {};
    if (row.sentBefore) {
      ASSERT_TRUE(client->WriteAll(message.data(), message.size()));
    }
    ASSERT_TRUE(server->StartRead(&overlapped, buffer, sizeof buffer));
    if (!row.sentBefore) {
      ASSERT_TRUE(client->WriteAll(message.data(), message.size()));
    }
    const Packet packet = next(patienceMs);
    ASSERT_TRUE(packet.ok) << packet.error;
    EXPECT_EQ(packet.key, kKey);
    EXPECT_EQ(packet.overlapped, &overlapped);
    EXPECT_EQ(std::string(buffer, packet.bytes), message);
  }

  // Available tells what a read would take at once.
  ASSERT_TRUE(client->WriteAll("xyz", 3));
  std::size_t available = 0;
  ASSERT_TRUE(server->Available(available));
  EXPECT_EQ(available, 3u);
  ASSERT_EQ(server->ReadSome(got, sizeof got, read, nullptr), Outcome::kRead);
  EXPECT_EQ(std::string(got, read), "xyz");

  // A read waiting when the end shuts down is cancelled; its packet comes.
  OVERLAPPED overlapped{};
  char buffer[16] = {};
  ASSERT_TRUE(server->StartRead(&overlapped, buffer, sizeof buffer));
  server->Shutdown();
  const Packet cancelled = next(patienceMs);
  ASSERT_TRUE(cancelled.dequeued) << cancelled.error;
  EXPECT_EQ(cancelled.overlapped, &overlapped);
  EXPECT_FALSE(cancelled.ok && cancelled.bytes != 0);
  EXPECT_FALSE(server->StartRead(&overlapped, buffer, sizeof buffer));
  EXPECT_FALSE(server->Available(available));
  EXPECT_FALSE(next(0).dequeued);
  EXPECT_EQ(client->ReadSome(got, sizeof got, read, nullptr), Outcome::kEnded);
}

TEST(PipeDataConnectionTest, EachEndDescribesItsPeerAsThisProcessAndUser) {
  Served served;
  auto [client, server] = served.Pair();
  ASSERT_TRUE(server);
  const std::string user = wirex::WindowsSecurity::AccountName(wirex::WindowsSecurity::CurrentUserSid());
  const std::string expected = "pid " + std::to_string(::GetCurrentProcessId()) + " user " + user;
  EXPECT_EQ(server->PeerDescription(), expected);
  EXPECT_EQ(client->PeerDescription(), expected);
  EXPECT_EQ(server->PeerProcessId(), ::GetCurrentProcessId());
  EXPECT_TRUE(wirex::WindowsSecurity::Equal(server->PeerSid(), wirex::WindowsSecurity::CurrentUserSid()));
  // Still known after the link has ended.
  client->Shutdown();
  EXPECT_EQ(client->PeerDescription(), expected);
}

TEST(PipeDataConnectionTest, AdoptingNoHandleIsRefused) {
  EXPECT_THROW(PipeDataConnection(nullptr, 0, {}), std::invalid_argument);
  EXPECT_THROW(PipeDataConnection(INVALID_HANDLE_VALUE, 0, {}), std::invalid_argument);
}

}  // namespace
