// vpbc_demo_server: publishes the printer billing counter service and serves
// it until told to stop: by SIGINT or SIGTERM on POSIX systems; on Windows,
// which has no such signals, by the end of its standard input or a console
// control event (Ctrl+C, Ctrl+Break, the console closing).
//
//   vpbc_demo_server [--pages N] [--ready-fd FD]
//
// --pages N     the pages the billing counter reads (default 48213)
// --ready-fd FD once published, write "ready\n" to FD and close it (POSIX only;
//               on Windows the "publishing" line on standard output tells it)
// Exit status: 0 after a clean withdrawal, 1 when the service could not be
// published (or readiness not reported), 64 for a bad command line.

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#else
#include <signal.h>
#include <string.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <limits>
#include <string>

#include "BillingCounterServer.h"

namespace {

constexpr const char* kProgram = "vpbc_demo_server";
#ifdef _WIN32
constexpr const char* kUsage = " [--pages N]";
#else
constexpr const char* kUsage = " [--pages N] [--ready-fd FD]";
#endif

int Usage(const std::string& problem) {
  std::cerr << kProgram << ": " << problem << "\n"
            << "usage: " << kProgram << kUsage << "\n";
  return 64;
}

#ifdef _WIN32
// The reason to stop, set once by whichever comes first: the input watcher or
// a console control handler (each runs on a thread of its own). Once main has
// withdrawn it says so, so that a handler for the console closing (after
// which Windows ends the process) can wait for the withdrawal first.
class StopRequest {
 public:
  void Request(const char* reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reason_ == nullptr) reason_ = reason;
    changed_.notify_all();
  }
  const char* Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return reason_ != nullptr; });
    return reason_;
  }
  void Withdrawn() {
    std::lock_guard<std::mutex> lock(mutex_);
    withdrawn_ = true;
    changed_.notify_all();
  }
  void AwaitWithdrawn(std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return withdrawn_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const char* reason_ = nullptr;
  bool withdrawn_ = false;
};

// main removes the console handler before it returns, so no handler meets
// this object once it is destroyed at exit.
StopRequest& Stop() {
  static StopRequest stop;
  return stop;
}

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      Stop().Request("Ctrl+C");
      return TRUE;
    case CTRL_BREAK_EVENT:
      Stop().Request("Ctrl+Break");
      return TRUE;
    default:
      // The console closes, or the user logs off: Windows ends the process
      // once this returns, so the withdrawal goes first.
      Stop().Request("console closing");
      Stop().AwaitWithdrawn(std::chrono::seconds(4));
      return TRUE;
  }
}

// Reads standard input with the system call, not the C runtime's stream: a
// thread blocked in it holds no lock that exit needs.
void WatchInput(HANDLE input) {
  char chunk[256];
  DWORD got = 0;
  while (::ReadFile(input, chunk, sizeof chunk, &got, nullptr) && got > 0) {
  }
  Stop().Request("end of input");
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::int64_t pages = vpbc_demo::kDefaultPages;
#ifndef _WIN32
  std::int64_t readyFd = -1;
#endif
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << "usage: " << kProgram << kUsage << "\n";
      return 0;
    }
#ifdef _WIN32
    const bool valued = arg == "--pages";
#else
    const bool valued = arg == "--pages" || arg == "--ready-fd";
#endif
    if (valued && i + 1 >= argc) return Usage(arg + " needs a value");
    if (arg == "--pages") {
      if (!vpbc_demo::ParseInteger(argv[++i], 0, std::numeric_limits<std::int64_t>::max(), pages))
        return Usage("--pages wants a whole number of pages, not '" + std::string(argv[i]) + "'");
#ifndef _WIN32
    } else if (arg == "--ready-fd") {
      if (!vpbc_demo::ParseInteger(argv[++i], 0, std::numeric_limits<int>::max(), readyFd))
        return Usage("--ready-fd wants a file descriptor number, not '" + std::string(argv[i]) + "'");
#endif
    } else {
      return Usage("unknown argument '" + arg + "'");
    }
  }

#ifdef _WIN32
  // Installed before publishing, so that no stop request is lost; a request
  // that comes early is served once the service is up.
  if (!::SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    std::cerr << kProgram << ": cannot watch console events: error " << ::GetLastError() << "\n";
    return 1;
  }
#else
  // Blocked before the runtime starts any thread, so every thread inherits
  // the mask and the two signals reach only the sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (int rc = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); rc != 0) {
    std::cerr << kProgram << ": cannot block SIGINT/SIGTERM: " << strerror(rc) << "\n";
    return 1;
  }
#endif

  try {
    vpbc_demo::BillingCounterServer::Publish(pages);
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": cannot publish " << vpbc_demo::kServiceName << ": " << e.what() << "\n";
    return 1;
  }
  std::cout << kProgram << ": publishing " << vpbc_demo::kServiceName << " in " << vpbc_demo::RuntimeFolder()
            << " (pid " << vpbc_demo::ProcessId() << ", the billing counter reads " << pages << " pages)"
            << std::endl;

#ifdef _WIN32
  // The watcher is left blocked in its read when main returns; the process
  // ends it. Without a standard input only console events stop the server.
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input != nullptr && input != INVALID_HANDLE_VALUE) std::thread(WatchInput, input).detach();
  const char* reason = Stop().Wait();
  std::cout << kProgram << ": " << reason << ", withdrawing" << std::endl;
  vpbc_demo::BillingCounterServer::Withdraw();
  std::cout << kProgram << ": withdrawn" << std::endl;
  Stop().Withdrawn();
  ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  return 0;
#else
  if (readyFd >= 0) {
    int fd = static_cast<int>(readyFd);
    bool written = vpbc_demo::WriteAll(fd, "ready\n");
    int writeError = errno;
    close(fd);
    if (!written) {
      std::cerr << kProgram << ": cannot report readiness on fd " << fd << ": " << strerror(writeError) << "\n";
      vpbc_demo::BillingCounterServer::Withdraw();
      return 1;
    }
  }

  int received = 0;
  if (int rc = sigwait(&stopSignals, &received); rc != 0) {
    std::cerr << kProgram << ": sigwait failed: " << strerror(rc) << "\n";
    vpbc_demo::BillingCounterServer::Withdraw();
    return 1;
  }
  std::cout << kProgram << ": " << (received == SIGINT ? "SIGINT" : "SIGTERM") << " received, withdrawing"
            << std::endl;
  vpbc_demo::BillingCounterServer::Withdraw();
  std::cout << kProgram << ": withdrawn" << std::endl;
  return 0;
#endif
}
