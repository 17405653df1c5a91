#pragma once
// Test-only: a server process for the reliability tests, and small waits.
// The server is the end-to-end tests' peer program (vpbc_test_peer server)
// or a reliability test binary in its server role (Roles.h): both publish in
// the runtime folder given by the test, say "publishing" once they do, and
// answer "stats" and "quit" on their input.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Watchdog.h"

namespace vpbc_reliability {

// Polls `done` until it holds or `bound` passes: for effects that another
// process or thread brings about in its own time (a server noticing that a
// client died). The pause between polls is no assertion about speed.
template <typename F>
bool Eventually(F&& done, std::chrono::milliseconds bound = kHungAfter) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class PeerServer {
 public:
  static constexpr const char* kIdle = "stubs=0 serverConnections=0 counters=0";

  // Starts `argv` publishing in `folder` and waits until it says it
  // publishes. With `ownsFolder` the folder is removed once the server has
  // ended.
  PeerServer(std::vector<std::string> argv, const std::string& folder, bool ownsFolder = false,
             std::vector<std::string> extraEnvironment = {})
      : folder_(folder), ownsFolder_(ownsFolder) {
    vpbc_test::ChildOptions options;
    options.argv = std::move(argv);
    options.env = vpbc_test::SocketEnvironment(folder);
    for (auto& e : extraEnvironment) options.env.push_back(std::move(e));
    child_ = std::make_unique<vpbc_test::ChildProcess>(options);
    published_ = child_->ReadLine(kHungAfter).value_or("").find("publishing") != std::string::npos;
  }

  ~PeerServer() {
    child_.reset();
    if (ownsFolder_) vpbc_test::RemoveFolder(folder_);
  }
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  bool Published() const { return published_; }
  vpbc_test::ChildProcess& Child() { return *child_; }
  std::string SocketPath() const { return folder_ + "/VEXOPRINTERBILLINGCOUNTER"; }

  // The peer's "stats" line, or "" when it does not answer.
  std::string Stats() {
    if (!child_->WriteLine("stats")) return "";
    return child_->ReadLine(kHungAfter).value_or("");
  }
  // True once the server holds nothing of any client.
  bool BecomesIdle() { return Becomes(kIdle); }
  // True once "stats" answers `line`.
  bool Becomes(const std::string& line) {
    return Eventually([&] { return Stats() == line; });
  }
  // Descriptors the server process has open (its /proc/<pid>/fd).
  std::size_t OpenDescriptors() const { return Entries("fd"); }
  // Threads the server process runs (its /proc/<pid>/task).
  std::size_t Threads() const { return Entries("task"); }
  // Stops the server with SIGSTOP and waits until every one of its threads
  // has stopped (the signal takes effect some time after kill returns).
  bool Freeze() {
    child_->Signal(SIGSTOP);
    return Eventually([&] { return AllThreadsStopped(); });
  }
  // Asks the server to withdraw and end; true when it ended with status 0.
  bool Quit() {
    if (!child_->WriteLine("quit")) return false;
    auto status = child_->Wait(kHungAfter);
    return status && status->Succeeded();
  }

 private:
  bool AllThreadsStopped() const {
    std::error_code error;
    std::size_t threads = 0;
    const std::string tasks = "/proc/" + std::to_string(child_->Pid()) + "/task";
    for (auto it = std::filesystem::directory_iterator(tasks, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      std::ifstream stat(it->path() / "stat");
      std::string line;
      std::getline(stat, line);
      // "pid (name) S ...": the state follows the last ')'.
      const auto close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size()) return false;
      const char state = line[close + 2];
      if (state != 'T' && state != 't') return false;
      ++threads;
    }
    return !error && threads > 0;
  }

  std::size_t Entries(const std::string& what) const {
    std::size_t n = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(child_->Pid()) + "/" + what, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
      ++n;
    return n;
  }

  std::string folder_;
  bool ownsFolder_;
  std::unique_ptr<vpbc_test::ChildProcess> child_;
  bool published_ = false;
};

}  // namespace vpbc_reliability
