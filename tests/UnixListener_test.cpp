#include "transport/posix/UnixListener.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brix/corekit/wirex/ConnectError.h"
#include "core/RuntimeOptions.h"
#include "kovo/qel/Sink.h"
#include "transport/posix/UnixDataConnection.h"

namespace brix::corekit::wirex {
namespace {

namespace fs = std::filesystem;

// Generous: only a broken listener ever waits this long.
constexpr auto kPatience = std::chrono::seconds(30);
// The other user of the tests that run as root.
constexpr uid_t kNobody = 65534;

// Keeps what the transport hands over, and lets a test wait for it.
class RecordingListener : public Ipc::IServerListener {
 public:
  void ClientConnected(std::shared_ptr<Ipc::DataConnection> connection) override {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(std::move(connection));
    changed_.notify_all();
  }
  void Disconnected() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++disconnected_;
    changed_.notify_all();
  }
  // Waits until at least `count` peers were handed over.
  bool WaitForConnections(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return connections_.size() >= count; });
  }
  std::shared_ptr<Ipc::DataConnection> Connection(std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.at(i);
  }
  std::size_t Connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
  }
  int Disconnects() {
    std::lock_guard<std::mutex> lock(mutex_);
    return disconnected_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Ipc::DataConnection>> connections_;
  int disconnected_ = 0;
};

// Log entries of the runtime, with a wait for one to arrive.
class WaitingSink {
 public:
  WaitingSink() {
    previous_ = kovo::qel::SetSink([this](const kovo::qel::Record& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(r);
      changed_.notify_all();
    });
  }
  ~WaitingSink() { kovo::qel::SetSink(std::move(previous_)); }
  bool WaitFor(const std::function<bool(const kovo::qel::Record&)>& match) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return CountLocked(match) > 0; });
  }
  std::size_t Count(const std::function<bool(const kovo::qel::Record&)>& match) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(match);
  }

 private:
  std::size_t CountLocked(const std::function<bool(const kovo::qel::Record&)>& match) const {
    std::size_t n = 0;
    for (const auto& r : records_) n += match(r) ? 1 : 0;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<kovo::qel::Record> records_;
  kovo::qel::Sink previous_;
};

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Leaves a socket file behind with no process listening on it, as a server
// that died does.
void MakeStaleSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const sockaddr_un address = AddressOf(path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// A scratch folder per test; the sockets live in a folder inside it that the
// listener has to create.
class UnixListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/wirex-listener-test-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    base_ = name;
    folder_ = base_ + "/sockets";
    path_ = folder_ + "/SERVICE";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  std::string base_;
  std::string folder_;
  std::string path_;
  RecordingListener recorder_;
};

TEST_F(UnixListenerTest, HandsOverConnectedPeersAndStopsCleanly) {
  UnixListener listener(path_, recorder_);
  listener.Start();
  EXPECT_EQ(StatOf(folder_).st_mode & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(StatOf(path_).st_mode));
  EXPECT_EQ(StatOf(path_).st_mode & 07777, 0600u);

  auto first = UnixDataConnection::Connect(path_);
  auto second = UnixDataConnection::Connect(path_);
  ASSERT_TRUE(recorder_.WaitForConnections(2));

  // Each handed-over end is wired to one client, and knows who is there.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto server = recorder_.Connection(i);
    EXPECT_EQ(server->PeerDescription(), "pid " + std::to_string(::getpid()) + " uid " + std::to_string(::geteuid()));
    const char ping = static_cast<char>('a' + i);
    ASSERT_TRUE(server->WriteAll(&ping, 1));
  }
  char a = 0;
  char b = 0;
  ASSERT_TRUE(first->ReadExact(&a, 1));
  ASSERT_TRUE(second->ReadExact(&b, 1));
  EXPECT_TRUE((a == 'a' && b == 'b') || (a == 'b' && b == 'a')) << a << b;

  listener.Stop();
  EXPECT_EQ(recorder_.Disconnects(), 1);
  EXPECT_FALSE(Exists(path_));
  EXPECT_THROW(UnixDataConnection::Connect(path_), ConnectError);
  // Peers already handed over are not the listener's to end.
  const char more = 'z';
  EXPECT_TRUE(recorder_.Connection(0)->WriteAll(&more, 1));

  listener.Stop();
  EXPECT_EQ(recorder_.Disconnects(), 1);
  EXPECT_EQ(recorder_.Connections(), 2u);
}

TEST_F(UnixListenerTest, CanStartAgainAfterStop) {
  UnixListener listener(path_, recorder_);
  listener.Start();
  EXPECT_THROW(listener.Start(), std::logic_error);
  listener.Stop();
  listener.Start();
  auto client = UnixDataConnection::Connect(path_);
  EXPECT_TRUE(recorder_.WaitForConnections(1));
}

TEST_F(UnixListenerTest, ConcurrentStopsDisconnectOnce) {
  UnixListener listener(path_, recorder_);
  listener.Start();
  std::thread other([&] { listener.Stop(); });
  listener.Stop();
  other.join();
  EXPECT_EQ(recorder_.Disconnects(), 1);
  EXPECT_FALSE(Exists(path_));
}

// Stopping from the accept thread (or from inside the accept step of a
// listener driven from outside) would wait for itself, so it is refused
// instead of hanging; the listener goes on.
TEST_F(UnixListenerTest, RefusesStopFromInsideClientConnected) {
  struct StoppingListener : RecordingListener {
    UnixListener* listener = nullptr;
    std::string refusal;
    void ClientConnected(std::shared_ptr<Ipc::DataConnection> connection) override {
      try {
        listener->Stop();
      } catch (const std::logic_error& e) {
        refusal = e.what();
      }
      RecordingListener::ClientConnected(std::move(connection));
    }
  };
  for (const bool driven : {false, true}) {
    SCOPED_TRACE(driven ? "driven from outside" : "accept thread");
    StoppingListener stopping;
    UnixListener listener(path_, stopping);
    stopping.listener = &listener;
    if (driven) {
      ASSERT_TRUE(listener.DriveFromOutside());
    }
    listener.Start();
    auto first = UnixDataConnection::Connect(path_);
    auto second = UnixDataConnection::Connect(path_);
    if (driven) {
      EXPECT_EQ(listener.AcceptWaiting(16, true), LocalListener::Accepting::kDrained);
    }
    ASSERT_TRUE(stopping.WaitForConnections(2));
    EXPECT_NE(stopping.refusal.find("accept thread"), std::string::npos) << stopping.refusal;
    listener.Stop();
    EXPECT_EQ(stopping.Disconnects(), 1);
  }
}

// Driven from outside: no thread accepts; each step takes at most its bound
// of the peers that wait, says whether more wait, and after Stop none runs.
TEST_F(UnixListenerTest, DrivenFromOutsideAcceptsInBoundedStepsUntilStopped) {
  using Accepting = LocalListener::Accepting;
  UnixListener listener(path_, recorder_);
  ASSERT_TRUE(listener.DriveFromOutside());
  listener.Start();
  ASSERT_GE(listener.ListeningFd(), 0);
  EXPECT_EQ(listener.AcceptWaiting(2, true), Accepting::kDrained);

  // A connect returns once the peer is in the backlog: all three wait.
  auto a = UnixDataConnection::Connect(path_);
  auto b = UnixDataConnection::Connect(path_);
  auto c = UnixDataConnection::Connect(path_);
  EXPECT_EQ(recorder_.Connections(), 0u);
  EXPECT_EQ(listener.AcceptWaiting(2, true), Accepting::kMore);
  EXPECT_EQ(recorder_.Connections(), 2u);
  EXPECT_EQ(listener.AcceptWaiting(2, true), Accepting::kDrained);
  EXPECT_EQ(recorder_.Connections(), 3u);

  // Readiness without input (an error state) pauses the driver, with one
  // entry however often it comes back.
  WaitingSink sink;
  const auto errorState = [](const kovo::qel::Record& r) {
    return r.component == "WIREX" && r.text.find("reports an error state") != std::string::npos;
  };
  EXPECT_EQ(listener.AcceptWaiting(2, false), Accepting::kPause);
  EXPECT_EQ(listener.AcceptWaiting(2, false), Accepting::kPause);
  EXPECT_EQ(sink.Count(errorState), 1u);

  listener.Stop();
  EXPECT_EQ(listener.ListeningFd(), -1);
  EXPECT_EQ(listener.AcceptWaiting(2, true), Accepting::kStopped);
  EXPECT_EQ(recorder_.Disconnects(), 1);
  EXPECT_FALSE(Exists(path_));
}

TEST_F(UnixListenerTest, RefusesAServiceALiveProcessServes) {
  UnixListener live(path_, recorder_);
  live.Start();
  const struct stat before = StatOf(path_);

  RecordingListener otherRecorder;
  {
    UnixListener duplicate(path_, otherRecorder);
    try {
      duplicate.Start();
      ADD_FAILURE() << "a second server took a live service";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), ("service socket " + path_ + " is already served by a live process (pid " +
                              std::to_string(::getpid()) + ")").c_str());
    }
  }
  EXPECT_EQ(otherRecorder.Disconnects(), 0);
  EXPECT_EQ(otherRecorder.Connections(), 0u);

  // The live server keeps its socket file and goes on accepting (the
  // refused start's probe was one peer already).
  EXPECT_EQ(StatOf(path_).st_ino, before.st_ino);
  auto client = UnixDataConnection::Connect(path_);
  EXPECT_TRUE(recorder_.WaitForConnections(2));
}

TEST_F(UnixListenerTest, TakesOverAStaleSocket) {
  ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  MakeStaleSocket(path_);
  EXPECT_THROW(UnixDataConnection::Connect(path_), ConnectError);

  UnixListener listener(path_, recorder_);
  listener.Start();
  auto client = UnixDataConnection::Connect(path_);
  EXPECT_TRUE(recorder_.WaitForConnections(1));
}

TEST_F(UnixListenerTest, RefusesAPathThatIsNotASocket) {
  ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  std::ofstream(path_) << "keep me";
  UnixListener listener(path_, recorder_);
  EXPECT_THROW(listener.Start(), std::runtime_error);
  std::string content;
  std::getline(std::ifstream(path_), content);
  EXPECT_EQ(content, "keep me");
}

TEST_F(UnixListenerTest, StopLeavesASocketThatIsNoLongerItsOwn) {
  UnixListener listener(path_, recorder_);
  listener.Start();
  // Someone replaced the file meanwhile (a server that took over).
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  MakeStaleSocket(path_);
  const struct stat replacement = StatOf(path_);

  listener.Stop();
  ASSERT_TRUE(Exists(path_));
  EXPECT_EQ(StatOf(path_).st_ino, replacement.st_ino);
  EXPECT_EQ(recorder_.Disconnects(), 1);
}

// The sanitizers' runtimes open descriptors of their own while checking (the
// undefined-behaviour checker probes memory through a pipe), so with none
// left they report faults that are not there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST_F(UnixListenerTest, RecoversWhenDescriptorsRunOut) {
  if (kSanitized) GTEST_SKIP() << "sanitizer runtimes need free descriptors themselves";
  UnixListener listener(path_, recorder_);
  listener.Start();
  WaitingSink sink;
  const auto shortage = [](const kovo::qel::Record& r) {
    return r.component == "WIREX" && r.severity == 2 && r.text.find("cannot accept") != std::string::npos;
  };

  // The client's socket exists before the limit drops to the lowest free
  // descriptor, so only the listener's accept runs out.
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const sockaddr_un address = AddressOf(path_);
  const int connected = ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const bool logged = sink.WaitFor(shortage);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);
  ASSERT_TRUE(logged);

  // Once descriptors are back the waiting peer is accepted; the shortage
  // was logged once, however often the listener retried.
  ASSERT_TRUE(recorder_.WaitForConnections(1));
  EXPECT_EQ(sink.Count(shortage), 1u);
  ::close(client);
}

// Driven from outside, a shortage makes the step ask for a pause (its
// driver stops watching the socket for a while) with one entry, and the
// peer that waited is taken once descriptors are back.
TEST_F(UnixListenerTest, DrivenFromOutsidePausesWhenDescriptorsRunOut) {
  if (kSanitized) GTEST_SKIP() << "sanitizer runtimes need free descriptors themselves";
  using Accepting = LocalListener::Accepting;
  UnixListener listener(path_, recorder_);
  ASSERT_TRUE(listener.DriveFromOutside());
  listener.Start();
  WaitingSink sink;
  const auto shortage = [](const kovo::qel::Record& r) {
    return r.component == "WIREX" && r.severity == 2 && r.text.find("cannot accept") != std::string::npos;
  };
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  const sockaddr_un address = AddressOf(path_);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const Accepting first = listener.AcceptWaiting(16, true);
  const Accepting again = listener.AcceptWaiting(16, true);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(first, Accepting::kPause);
  EXPECT_EQ(again, Accepting::kPause);
  EXPECT_EQ(sink.Count(shortage), 1u);

  EXPECT_EQ(listener.AcceptWaiting(16, true), Accepting::kDrained);
  EXPECT_EQ(recorder_.Connections(), 1u);
  ::close(client);
}

TEST_F(UnixListenerTest, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user (uid 65534)";
  // The other user must be able to reach the socket, so that the kernel's
  // peer credentials, not the file modes, are what refuses it.
  ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
  UnixListener listener(path_, recorder_);
  listener.Start();
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  WaitingSink sink;

  const sockaddr_un address = AddressOf(path_);
  int told[2];
  ASSERT_EQ(::pipe(told), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls in the child of a threaded process. The
    // alarm ends it should the listener keep the connection open.
    ::alarm(60);
    ::close(told[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) ::_exit(11);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(12);
    // Whatever the server says before it closes goes to the test.
    char bytes[512];
    for (;;) {
      const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
      if (n <= 0) break;
      if (::write(told[1], bytes, static_cast<std::size_t>(n)) != n) ::_exit(13);
    }
    ::_exit(0);
  }
  ::close(told[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(told[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(told[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0) << "child failed at step " << WEXITSTATUS(status);

  // One refusal frame (call id 0, the reason as text), then the end.
  const std::string reason = "the server serves only its own user (uid 0); this client runs as uid 65534";
  ASSERT_EQ(said.size(), 9 + reason.size()) << said;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(said[i]); };
  EXPECT_EQ(byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24, 5 + reason.size());
  EXPECT_EQ(byte(4), 7) << "kRefused";
  EXPECT_EQ(said.substr(5, 4), std::string(4, '\0')) << "call id 0";
  EXPECT_EQ(said.substr(9), reason);

  // The entry is written before the peer is told, so it is there now.
  const std::string pidText = "pid " + std::to_string(child) + " uid 65534";
  EXPECT_EQ(sink.Count([&](const kovo::qel::Record& r) {
              return r.kind == kovo::qel::Record::Kind::kLog && r.component == "WIREX" && r.severity == 2 &&
                     r.code == 3001 && r.text.find(pidText) != std::string::npos;
            }),
            1u);
  EXPECT_EQ(recorder_.Connections(), 0u);

  // The listener goes on serving its own user.
  auto client = UnixDataConnection::Connect(path_);
  EXPECT_TRUE(recorder_.WaitForConnections(1));
}


// The runtime options for one test, put back when it ends.
class OptionsForTest {
 public:
  explicit OptionsForTest(int connectTimeoutMs) : options_(CurrentRuntimeOptions()) {
    options_.settings.connectTimeoutMs = connectTimeoutMs;
    OverrideRuntimeOptions(&options_);
  }
  ~OptionsForTest() { OverrideRuntimeOptions(nullptr); }

 private:
  RuntimeOptions options_;
};

// Installs an after-bind hook for one test.
class AfterBind {
 public:
  explicit AfterBind(UnixListener::AfterBindHook hook) { UnixListener::SetAfterBindHookForTests(hook); }
  ~AfterBind() { UnixListener::SetAfterBindHookForTests(nullptr); }
};

// What the swap hooks work with; set by the test before Start.
std::string swapTarget;
mode_t modeAtBind = 0;
int strangerStatus = -1;

// The attack on a server that set the socket's mode by name after bind:
// the name is swapped for a link to another file right after bind.
void SwapInALink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) modeAtBind = st.st_mode & 07777;
  ::unlink(path.c_str());
  if (::symlink(swapTarget.c_str(), path.c_str()) != 0) modeAtBind = 0;
}

// The same attack by a real second user, in a sticky folder that user may
// write: it can neither remove the socket nor put a link in its place.
void StrangerTriesTheSwap(const std::string& path) {
  const char* name = path.c_str();
  const char* target = swapTarget.c_str();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    if (::unlink(name) == 0) ::_exit(11);
    if (errno != EPERM) ::_exit(12);
    if (::symlink(target, name) == 0) ::_exit(13);
    ::_exit(errno == EEXIST ? 0 : 14);
  }
  int status = 0;
  strangerStatus = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

TEST_F(UnixListenerTest, TheSocketIsPrivateFromBindAndANameSwappedRightAfterIsRefusedUntouched) {
  ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  swapTarget = base_ + "/not-yours";
  std::ofstream(swapTarget) << "keep my mode";
  ASSERT_EQ(::chmod(swapTarget.c_str(), 0644), 0);
  modeAtBind = 0;
  {
    AfterBind hook(SwapInALink);
    UnixListener listener(path_, recorder_);
    try {
      listener.Start();
      ADD_FAILURE() << "served on a swapped name";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), ("service socket " + path_ +
                              " was replaced or changed right after it was bound; refusing to serve on it")
                                 .c_str());
    }
  }
  // Private at its first moment: no mode step follows the bind.
  EXPECT_EQ(modeAtBind, 0600u);
  EXPECT_EQ(StatOf(swapTarget).st_mode & 07777, 0644u);
  EXPECT_TRUE(S_ISLNK(StatOf(path_).st_mode)) << "what is not the listener's is left alone";
  EXPECT_EQ(recorder_.Disconnects(), 0);

  // Once the link is gone, the next start serves as usual.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  UnixListener listener(path_, recorder_);
  listener.Start();
  EXPECT_EQ(StatOf(path_).st_mode & 07777, 0600u);
}

TEST_F(UnixListenerTest, AStrangerCannotSwapTheSocketInASharedStickyFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user (uid 65534)";
  ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder_.c_str(), 01777), 0);
  swapTarget = base_ + "/not-yours";
  std::ofstream(swapTarget) << "keep my mode";
  ASSERT_EQ(::chmod(swapTarget.c_str(), 0644), 0);
  strangerStatus = -1;
  AfterBind hook(StrangerTriesTheSwap);
  UnixListener listener(path_, recorder_);
  listener.Start();
  EXPECT_EQ(strangerStatus, 0) << "the stranger's step that did not fail as it should (see StrangerTriesTheSwap)";
  EXPECT_EQ(StatOf(swapTarget).st_mode & 07777, 0644u);
  EXPECT_TRUE(S_ISSOCK(StatOf(path_).st_mode));
  auto client = UnixDataConnection::Connect(path_);
  EXPECT_TRUE(recorder_.WaitForConnections(1));
}

TEST_F(UnixListenerTest, RefusesAFolderOthersMayWriteUnlessItIsSticky) {
  struct Row {
    mode_t mode;
    bool refused;
  };
  for (const Row row : {Row{0777, true}, Row{0770, true}, Row{0722, true}, Row{01777, false}, Row{01770, false},
                        Row{0755, false}}) {
    SCOPED_TRACE(std::to_string(row.mode));
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), row.mode), 0);
    UnixListener listener(path_, recorder_);
    if (row.refused) {
      try {
        listener.Start();
        ADD_FAILURE() << "served in a folder others may write";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("runtime folder " + folder_ + " can be written by other users"),
                  std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("not sticky"), std::string::npos) << e.what();
      }
      EXPECT_FALSE(Exists(path_));
    } else {
      listener.Start();
      EXPECT_EQ(StatOf(path_).st_mode & 07777, 0600u);
      listener.Stop();
    }
    EXPECT_EQ(StatOf(folder_).st_mode & 07777, row.mode) << "a folder the user named keeps its mode";
  }
}

// The lock file is private to the user, so another user's lock can only be
// on something the listener no longer locks (here the folder itself, as it
// once did); a lock the user's own process holds is waited for at most the
// connect timeout.
TEST_F(UnixListenerTest, TheFolderLockIsPrivateAndWaitedForWithABound) {
  OptionsForTest options(50);
  {
    UnixListener first(path_, recorder_);
    first.Start();  // creates the folder and its lock file
  }
  const std::string lockFile = folder_ + "/" + UnixListener::kLockFileName;
  EXPECT_EQ(StatOf(lockFile).st_mode & 07777, 0600u);

  const int held = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  {
    UnixListener blocked(path_, recorder_);
    try {
      blocked.Start();
      ADD_FAILURE() << "started while the lock was held";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), ("runtime folder " + folder_ + ": lock file " + lockFile +
                              " is held by another process of this user for more than 50 ms "
                              "(WIREX_CONNECT_TIMEOUT_MS); is another server starting there stuck?")
                                 .c_str());
    }
    EXPECT_FALSE(Exists(path_));
  }
  ::close(held);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold locks as another user (uid 65534)";
  ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  int report[2];
  int release[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(release), 0);
  const std::string folder = folder_;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(60);
    ::close(report[0]);
    ::close(release[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    char step = 'f';  // the folder could not be locked
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0 && ::flock(dir, LOCK_EX | LOCK_NB) == 0) {
      step = 'o';  // the lock file could be opened
      const int file = ::open(lockFile.c_str(), O_RDONLY);
      if (file < 0 && errno == EACCES) step = 'h';  // holding the folder, shut out of the lock file
    }
    if (::write(report[1], &step, 1) != 1) ::_exit(11);
    char byte;
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(release[0]);
  char step = 0;
  ASSERT_EQ(::read(report[0], &step, 1), 1);
  EXPECT_EQ(step, 'h') << "f: the stranger could not lock the folder; o: it could open the lock file";

  UnixListener listener(path_, recorder_);
  listener.Start();
  auto client = UnixDataConnection::Connect(path_);
  EXPECT_TRUE(recorder_.WaitForConnections(1));
  listener.Stop();
  EXPECT_FALSE(Exists(path_));

  ::close(release[1]);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace brix::corekit::wirex
