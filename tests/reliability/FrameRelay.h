#pragma once
// Test-only relay between client processes and a real server: it publishes
// the service's endpoint in one runtime folder (where the clients look),
// opens a connection to the server's endpoint in another folder for every
// client that connects, and forwards the runtime's frames one by one in both
// directions
//   u32 LE length of the rest, u8 kind, u32 LE call id, body
// counting them across all its connections. At a chosen frame it can cut the
// session: forward that frame whole (or only its first half), run the test's
// action (which kills a process), then stop listening and close every
// connection, as the death of either end would. Production code has no hook
// for any of this; the relay only sees bytes, over the platform's transport
// (Unix sockets, named pipes on Windows: TransportEndpoint).
//
// Threading: each direction of each relayed connection has a thread that
// reads it; frames are counted and forwarded under one lock, so the frames
// of all connections have one order and none goes out after the cut. The
// action runs under that lock, on the thread that read the cut frame. The
// other members may be called from any thread but the action's.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TransportEndpoint.h"

namespace vpbc_reliability {

enum class Direction { kToServer, kToClient };
enum class Cut { kWhole, kHalf };

struct RelayedFrame {
  int connection = 0;  // 0 for the first client connection, 1 for the next...
  Direction direction = Direction::kToServer;
  std::uint8_t kind = 0;
  std::size_t size = 0;  // the whole frame, header included
};

struct RelayPlan {
  // 1-based index of the frame at which to cut; 0 relays everything.
  int frame = 0;
  Cut cut = Cut::kWhole;
  // Runs on the relay's thread right after the cut frame (or its first half)
  // went out and before any connection is closed.
  std::function<void()> action;
};

class FrameRelay {
 public:
  // Publishes `listenEndpoint` at once; connects each accepted client to
  // `serverEndpoint`. Throws std::runtime_error when it cannot publish.
  FrameRelay(std::string listenEndpoint, std::string serverEndpoint, RelayPlan plan)
      : serverEndpoint_(std::move(serverEndpoint)), plan_(std::move(plan)) {
    endpoint_ = std::make_unique<vpbc_test::TransportEndpoint>(listenEndpoint,
                                                                [this](Link client) { Accept(std::move(client)); });
  }

  ~FrameRelay() { Stop(); }
  FrameRelay(const FrameRelay&) = delete;
  FrameRelay& operator=(const FrameRelay&) = delete;

  // Stops listening, closes every connection and joins the relay's threads;
  // idempotent.
  void Stop() {
    endpoint_->Stop();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(pairsMutex_);
      CloseAllLocked();
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }

  std::vector<RelayedFrame> Frames() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return frames_;
  }

  // Waits until the cut has been made; false when it has not within `timeout`.
  bool WaitForCut(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(stateMutex_);
    return changed_.wait_for(lock, timeout, [this] { return cutDone_; });
  }

  // Waits until `count` frames have been relayed or the relay stopped
  // relaying; false when neither happened within `timeout`.
  bool WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(stateMutex_);
    return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count || cutDone_; });
  }

 private:
  using Link = vpbc_test::TransportEndpoint::Link;

  struct Pair {
    int index = 0;
    Link client;
    Link server;
  };

  // On the endpoint's thread, which the cut stops (joins) under
  // forwardMutex_: so this takes pairsMutex_ only.
  void Accept(Link client) {
    Link server;
    try {
      server = vpbc_test::TransportEndpoint::Connect(serverEndpoint_);
    } catch (const std::exception&) {
      client->Shutdown();
      return;
    }
    std::lock_guard<std::mutex> lock(pairsMutex_);
    if (closed_) {
      client->Shutdown();
      server->Shutdown();
      return;
    }
    auto pair = std::make_shared<Pair>(Pair{nextIndex_++, std::move(client), std::move(server)});
    pairs_.push_back(pair);
    threads_.emplace_back([this, pair] { Pump(*pair, Direction::kToServer); });
    threads_.emplace_back([this, pair] { Pump(*pair, Direction::kToClient); });
  }

  // Reads one direction of `pair` and forwards its whole frames until either
  // end goes or the session is cut; then the pair closes as a whole.
  void Pump(Pair& pair, Direction direction) {
    const Link& from = direction == Direction::kToServer ? pair.client : pair.server;
    std::vector<std::uint8_t> buffer;
    std::uint8_t chunk[4096];
    for (;;) {
      std::size_t n = 0;
      if (from->ReadSome(chunk, sizeof chunk, n, nullptr) !=
          brix::corekit::wirex::LocalDataConnection::ReadOutcome::kRead)
        break;
      buffer.insert(buffer.end(), chunk, chunk + n);
      if (!Forward(pair, direction, buffer)) break;
    }
    pair.client->Shutdown();
    pair.server->Shutdown();
  }

  // Forwards every whole frame in `buffer`; false when the pair must close
  // (the other end is gone) or the session has been cut.
  bool Forward(Pair& pair, Direction direction, std::vector<std::uint8_t>& buffer) {
    std::lock_guard<std::mutex> forwarding(forwardMutex_);
    if (cut_) return false;
    const Link& to = direction == Direction::kToServer ? pair.server : pair.client;
    std::size_t offset = 0;
    bool open = true;
    while (open && buffer.size() - offset >= 4) {
      const std::uint8_t* at = buffer.data() + offset;
      const std::size_t length = static_cast<std::size_t>(at[0]) | (static_cast<std::size_t>(at[1]) << 8) |
                                 (static_cast<std::size_t>(at[2]) << 16) | (static_cast<std::size_t>(at[3]) << 24);
      const std::size_t size = 4 + length;
      if (buffer.size() - offset < size) break;
      RelayedFrame frame{pair.index, direction, length > 0 ? at[4] : std::uint8_t{0}, size};
      int index = 0;
      {
        std::lock_guard<std::mutex> lock(stateMutex_);
        frames_.push_back(frame);
        index = static_cast<int>(frames_.size());
      }
      changed_.notify_all();
      if (index == plan_.frame) {
        const std::size_t part = plan_.cut == Cut::kWhole ? size : size / 2;
        to->WriteAll(at, part);
        if (plan_.action) plan_.action();
        // Nobody may reach the server through the relay once it is cut:
        // listening ends before any connection does.
        cut_ = true;
        endpoint_->Stop();
        {
          std::lock_guard<std::mutex> lock(pairsMutex_);
          CloseAllLocked();
        }
        {
          std::lock_guard<std::mutex> lock(stateMutex_);
          cutDone_ = true;
        }
        changed_.notify_all();
        return false;
      }
      open = to->WriteAll(at, size);
      offset += size;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
    return open;
  }

  // Ends every connection; their threads leave their reads and end.
  void CloseAllLocked() {
    closed_ = true;
    for (const auto& pair : pairs_) {
      pair->client->Shutdown();
      pair->server->Shutdown();
    }
    pairs_.clear();
  }

  const std::string serverEndpoint_;
  const RelayPlan plan_;

  std::mutex forwardMutex_;  // taken before pairsMutex_; guards cut_
  bool cut_ = false;

  std::mutex pairsMutex_;  // guards the members below
  bool closed_ = false;
  int nextIndex_ = 0;
  std::vector<std::shared_ptr<Pair>> pairs_;
  std::vector<std::thread> threads_;

  mutable std::mutex stateMutex_;  // guards frames_ and cutDone_
  std::condition_variable changed_;
  std::vector<RelayedFrame> frames_;
  bool cutDone_ = false;

  // Made last: it hands peers to Accept as soon as it is there.
  std::unique_ptr<vpbc_test::TransportEndpoint> endpoint_;
};

}  // namespace vpbc_reliability
