#pragma once
// Test-only relay between client processes and a real server: it listens on
// the service socket of one runtime folder (where the clients look), opens a
// connection to the server's socket in another folder for every client that
// connects, and forwards the runtime's frames one by one in both directions
//   u32 LE length of the rest, u8 kind, u32 LE call id, body
// counting them across all its connections. At a chosen frame it can cut the
// session: forward that frame whole (or only its first half), run the test's
// action (which kills a process), then stop listening and close every
// connection, as the death of either end would. Production code has no hook
// for any of this; the relay only sees bytes.
//
// Threading: one thread of its own does all the socket work and runs the
// action; the other members may be called from any thread.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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
  // Listens on `listenPath` at once; connects each accepted client to
  // `serverPath`. Throws std::system_error when it cannot listen.
  FrameRelay(std::string listenPath, std::string serverPath, RelayPlan plan)
      : listenPath_(std::move(listenPath)), serverPath_(std::move(serverPath)), plan_(std::move(plan)) {
    listen_ = ListenOn(listenPath_);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    thread_ = std::thread([this] { Loop(); });
  }

  ~FrameRelay() { Stop(); }
  FrameRelay(const FrameRelay&) = delete;
  FrameRelay& operator=(const FrameRelay&) = delete;

  // Stops the thread and closes everything; idempotent.
  void Stop() {
    if (thread_.joinable()) {
      const char byte = 1;
      ssize_t ignored = ::write(wake_[1], &byte, 1);
      (void)ignored;
      thread_.join();
    }
    CloseAll();
    for (int& fd : wake_) Close(fd);
  }

  std::vector<RelayedFrame> Frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

  // Waits until the cut has been made; false when it has not within `timeout`.
  bool WaitForCut(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return cutDone_; });
  }

  // Waits until `count` frames have been relayed or the relay stopped
  // relaying; false when neither happened within `timeout`.
  bool WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count || cutDone_; });
  }

 private:
  struct Pair {
    int index = 0;
    int client = -1;
    int server = -1;
    std::vector<std::uint8_t> toServer;  // bytes read from the client, not yet forwarded
    std::vector<std::uint8_t> toClient;
  };

  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  static sockaddr_un Address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
  }

  static int ListenOn(const std::string& path) {
    sockaddr_un address = Address(path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
      int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "listen on " + path);
    }
    return fd;
  }

  static int ConnectTo(const std::string& path) {
    sockaddr_un address = Address(path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static bool SendAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void CloseAll() {
    if (listen_ >= 0) {
      Close(listen_);
      ::unlink(listenPath_.c_str());
    }
    for (Pair& pair : pairs_) {
      Close(pair.client);
      Close(pair.server);
    }
    pairs_.clear();
  }

  // Forwards every whole frame buffered in `from`; false when the pair must
  // close (the other end is gone) or the session has been cut.
  bool Forward(Pair& pair, Direction direction) {
    std::vector<std::uint8_t>& buffer = direction == Direction::kToServer ? pair.toServer : pair.toClient;
    const int to = direction == Direction::kToServer ? pair.server : pair.client;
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
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(frame);
        index = static_cast<int>(frames_.size());
      }
      changed_.notify_all();
      if (index == plan_.frame) {
        const std::size_t part = plan_.cut == Cut::kWhole ? size : size / 2;
        SendAll(to, at, part);
        if (plan_.action) plan_.action();
        CloseAll();
        {
          std::lock_guard<std::mutex> lock(mutex_);
          cutDone_ = true;
        }
        changed_.notify_all();
        return false;
      }
      open = SendAll(to, at, size);
      offset += size;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
    return open;
  }

  void Loop() {
    for (;;) {
      std::vector<pollfd> polls{{wake_[0], POLLIN, 0}};
      if (listen_ >= 0) polls.push_back({listen_, POLLIN, 0});
      for (const Pair& pair : pairs_) {
        polls.push_back({pair.client, POLLIN, 0});
        polls.push_back({pair.server, POLLIN, 0});
      }
      if (::poll(polls.data(), polls.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (polls[0].revents != 0) return;
      std::size_t next = 1;
      if (listen_ >= 0) {
        if (polls[next++].revents != 0) Accept();
      }
      // Pairs accepted just now are not in `polls` yet; only the ones polled.
      const std::size_t polled = (polls.size() - next) / 2;
      for (std::size_t i = 0; i < polled && i < pairs_.size(); ++i) {
        Pair& pair = pairs_[i];
        bool open = true;
        if (polls[next + 2 * i].revents != 0) open = Pump(pair, pair.client, pair.toServer, Direction::kToServer);
        if (pairs_.empty()) break;  // cut: everything is closed
        if (open && polls[next + 2 * i + 1].revents != 0)
          open = Pump(pair, pair.server, pair.toClient, Direction::kToClient);
        if (pairs_.empty()) break;
        if (!open) {
          Close(pair.client);
          Close(pair.server);
        }
      }
      // Drop the pairs closed in this round.
      std::vector<Pair> live;
      for (Pair& pair : pairs_)
        if (pair.client >= 0) live.push_back(std::move(pair));
      pairs_.swap(live);
    }
  }

  void Accept() {
    int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    int server = ConnectTo(serverPath_);
    if (server < 0) {
      ::close(client);
      return;
    }
    Pair pair;
    pair.index = nextIndex_++;
    pair.client = client;
    pair.server = server;
    pairs_.push_back(std::move(pair));
  }

  // Reads what is there from `from` and forwards the whole frames; false
  // when the pair is to close.
  bool Pump(Pair& pair, int from, std::vector<std::uint8_t>& buffer, Direction direction) {
    std::uint8_t chunk[4096];
    ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    buffer.insert(buffer.end(), chunk, chunk + n);
    return Forward(pair, direction);
  }

  const std::string listenPath_;
  const std::string serverPath_;
  const RelayPlan plan_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int nextIndex_ = 0;
  std::vector<Pair> pairs_;  // relay thread only
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RelayedFrame> frames_;
  bool cutDone_ = false;
};

}  // namespace vpbc_reliability
