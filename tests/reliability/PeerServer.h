#pragma once
// Test-only: a server process for the reliability tests, and small waits.
// The server is the end-to-end tests' peer program (vpbc_test_peer server)
// or a reliability test binary in its server role (Roles.h): both publish in
// the runtime folder given by the test, say "publishing" once they do, and
// answer "stats" and "quit" on their input.
//
// On Windows the service endpoint is a named pipe; a frozen server is one
// whose threads are all suspended (NtSuspendProcess), and the /proc counts
// do not exist.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "WindowsApi.h"
// After windows.h, which it needs.
#include <tlhelp32.h>
#endif

#include "ChildProcess.h"
#include "Watchdog.h"
#include "transport/LocalTransport.h"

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
  // The endpoint the server publishes on: its socket, or its pipe name on
  // Windows (what a raw client opens).
  std::string SocketPath() const {
#ifdef _WIN32
    return brix::corekit::wirex::LocalTransport::Endpoint("VEXOPRINTERBILLINGCOUNTER", folder_);
#else
    return folder_ + "/VEXOPRINTERBILLINGCOUNTER";
#endif
  }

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
#ifdef _WIN32
  // Threads the server process runs (a snapshot of the system's threads);
  // 0 when no snapshot can be taken.
  std::size_t Threads() const {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    std::size_t n = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID == static_cast<DWORD>(child_->Pid())) ++n;
      entry.dwSize = sizeof entry;
    }
    ::CloseHandle(snapshot);
    return n;
  }
#else
  // Descriptors the server process has open (its /proc/<pid>/fd).
  std::size_t OpenDescriptors() const { return Entries("fd"); }
  // Threads the server process runs (its /proc/<pid>/task).
  std::size_t Threads() const { return Entries("task"); }
  // The server's resident memory in bytes (VmRSS of /proc/<pid>/status), 0
  // when it cannot be read.
  std::size_t ResidentBytes() const {
    std::ifstream status("/proc/" + std::to_string(child_->Pid()) + "/status");
    std::string key;
    while (status >> key) {
      if (key == "VmRSS:") {
        std::size_t kib = 0;
        status >> kib;
        return kib * 1024;
      }
      status.ignore(4096, '\n');
    }
    return 0;
  }
#endif
  // Stops the server and waits until every one of its threads has stopped:
  // with SIGSTOP, which takes effect some time after kill returns. On
  // Windows every thread is suspended; a suspended thread leaves no wait it
  // is in, and one that runs stops before it runs on, so no answer comes
  // after this returns.
  bool Freeze() {
#ifdef _WIN32
    return SuspendOrResume("NtSuspendProcess");
#else
    child_->Signal(SIGSTOP);
    return Eventually([&] { return AllThreadsStopped(); });
#endif
  }
  // Lets a frozen server run on.
  bool Resume() {
#ifdef _WIN32
    return SuspendOrResume("NtResumeProcess");
#else
    child_->Signal(SIGCONT);
    return true;
#endif
  }
  // Asks the server to withdraw and end; true when it ended with status 0.
  bool Quit() {
    if (!child_->WriteLine("quit")) return false;
    auto status = child_->Wait(kHungAfter);
    return status && status->Succeeded();
  }

 private:
#ifdef _WIN32
  // Calls ntdll's NtSuspendProcess or NtResumeProcess on the child.
  bool SuspendOrResume(const char* function) {
    using Call = LONG(WINAPI*)(HANDLE);
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const auto call = ntdll ? reinterpret_cast<Call>(reinterpret_cast<void*>(::GetProcAddress(ntdll, function)))
                            : nullptr;
    if (call == nullptr) return false;
    const HANDLE process = ::OpenProcess(PROCESS_SUSPEND_RESUME, FALSE, static_cast<DWORD>(child_->Pid()));
    if (process == nullptr) return false;
    const bool done = call(process) >= 0;
    ::CloseHandle(process);
    return done;
  }
#else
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
#endif

  std::string folder_;
  bool ownsFolder_;
  std::unique_ptr<vpbc_test::ChildProcess> child_;
  bool published_ = false;
};

}  // namespace vpbc_reliability
