#include "ChildProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

extern char** environ;

namespace vpbc_test {

namespace {

using Clock = std::chrono::steady_clock;

// Where the child keeps the exec-error pipe until exec closes it (a
// successful exec reads as end of input in the parent). Descriptors the child
// moves into place are first parked at kParkedFds and up, clear of it.
constexpr int kExecErrorFd = 60;
constexpr int kParkedFds = 64;

[[noreturn]] void Throw(const std::string& what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int MillisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Waits until `fd` is readable (or hung up); false when `deadline` passes.
bool WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, MillisecondsUntil(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) Throw("poll");
  }
}

// In the child, between fork and exec: only async-signal-safe calls. Reports
// a failure as (stage, errno) on the exec-error pipe and ends the child.
[[noreturn]] void FailInChild(int stage) {
  int report[2] = {stage, errno};
  ssize_t ignored = ::write(kExecErrorFd, report, sizeof report);
  (void)ignored;
  ::_exit(127);
}

void CloseFrom(unsigned first, unsigned last) {
  if (first > last) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
  for (unsigned fd = first; fd <= last && fd < 65536; ++fd) ::close(static_cast<int>(fd));
}

const char* const kStageNames[] = {"", "preparing descriptors", "switching user", "executing"};

}  // namespace

std::string ExitStatus::ToString() const {
  if (exited) return "exit " + std::to_string(code);
  return "signal " + std::to_string(signal) + " (" + ::strsignal(signal) + ")";
}

ChildProcess::ChildProcess(const ChildOptions& options) {
  if (options.argv.empty()) throw std::invalid_argument("ChildProcess: no program");
  // Writing to the input of a child that has ended must fail with EPIPE, not
  // end the test process; the child gets the default disposition back.
  static std::once_flag ignoreSigpipe;
  std::call_once(ignoreSigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  // Everything the child needs is made before fork: after it, the child may
  // only make async-signal-safe calls (other threads may hold malloc's lock).
  std::vector<char*> argv;
  for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int ready[2] = {-1, -1};
  int execError[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, out, ready, execError}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
    CloseFd(stderr_);
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(execError, O_CLOEXEC) != 0 ||
      (options.readyPipe && ::pipe2(ready, O_CLOEXEC) != 0)) {
    int error = errno;
    closeAll();
    Throw("ChildProcess: pipe", error);
  }
  stderr_ = ::memfd_create("child-stderr", MFD_CLOEXEC);
  if (stderr_ < 0) {
    int error = errno;
    closeAll();
    Throw("ChildProcess: memfd_create", error);
  }
  sigset_t noSignals;
  sigemptyset(&noSignals);

  pid_ = ::fork();
  if (pid_ < 0) {
    int error = errno;
    closeAll();
    Throw("ChildProcess: fork", error);
  }
  if (pid_ == 0) {
    // Child. Park every descriptor high, then put each in its place: a
    // descriptor of the parent may sit on any of the target numbers.
    int parkedError = ::fcntl(execError[1], F_DUPFD_CLOEXEC, kParkedFds);
    if (parkedError < 0 || ::dup3(parkedError, kExecErrorFd, O_CLOEXEC) < 0) ::_exit(127);
    int parkedIn = ::fcntl(in[0], F_DUPFD_CLOEXEC, kParkedFds);
    int parkedOut = ::fcntl(out[1], F_DUPFD_CLOEXEC, kParkedFds);
    int parkedErr = ::fcntl(stderr_, F_DUPFD_CLOEXEC, kParkedFds);
    int parkedReady = options.readyPipe ? ::fcntl(ready[1], F_DUPFD_CLOEXEC, kParkedFds) : -1;
    if (parkedIn < 0 || parkedOut < 0 || parkedErr < 0 || (options.readyPipe && parkedReady < 0)) FailInChild(1);
    if (::dup2(parkedIn, 0) < 0 || ::dup2(parkedOut, 1) < 0 || ::dup2(parkedErr, 2) < 0 ||
        (options.readyPipe && ::dup2(parkedReady, 3) < 0))
      FailInChild(1);
    CloseFrom(options.readyPipe ? 4 : 3, kExecErrorFd - 1);
    CloseFrom(kExecErrorFd + 1, ~0u);
    ::signal(SIGPIPE, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
    if (options.uid) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(*options.uid) != 0 || ::setuid(*options.uid) != 0)
        FailInChild(2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    FailInChild(3);
  }

  // Parent. The pidfd becomes readable when the child ends, so Wait polls it
  // with a deadline instead of sleeping between waitpid calls.
  exitWatch_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  int pidfdError = errno;
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(ready[1]);
  CloseFd(execError[1]);
  std::swap(stdin_, in[1]);
  std::swap(stdout_.fd, out[0]);
  std::swap(ready_.fd, ready[0]);

  int report[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(execError[0], report, sizeof report);
  } while (got < 0 && errno == EINTR);
  CloseFd(execError[0]);
  if (got > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = ExitStatus{true, 127, 0};
    CloseDescriptors();
    int stage = report[0] >= 1 && report[0] <= 3 ? report[0] : 0;
    Throw("ChildProcess: " + options.argv[0] + ": " + kStageNames[stage], report[1]);
  }
  if (exitWatch_ < 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = ExitStatus{false, 0, SIGKILL};
    CloseDescriptors();
    Throw("ChildProcess: pidfd_open", pidfdError);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  CloseDescriptors();
}

void ChildProcess::CloseDescriptors() {
  CloseFd(stdin_);
  CloseFd(stdout_.fd);
  CloseFd(ready_.fd);
  CloseFd(stderr_);
  CloseFd(exitWatch_);
}

bool ChildProcess::WriteLine(const std::string& line) {
  if (stdin_ < 0) return false;
  std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcess::CloseStdin() { CloseFd(stdin_); }

bool ChildProcess::LineReader::Fill(Clock::time_point deadline) {
  if (ended || fd < 0) return false;
  if (!WaitReadable(fd, deadline)) return true;
  char chunk[4096];
  ssize_t n;
  do {
    n = ::read(fd, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    ended = true;
    return false;
  }
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> ChildProcess::LineReader::Next(Clock::time_point deadline) {
  for (;;) {
    std::size_t end = buffer.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    if (ended || fd < 0) {
      if (buffer.empty()) return std::nullopt;
      std::string last;
      last.swap(buffer);
      return last;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    Fill(deadline);
  }
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  return stdout_.Next(Clock::now() + timeout);
}

std::optional<std::string> ChildProcess::ReadReadyLine(std::chrono::milliseconds timeout) {
  return ready_.Next(Clock::now() + timeout);
}

std::string ChildProcess::ReadRemainingOutput(std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  while (stdout_.Fill(deadline) && Clock::now() < deadline) {
  }
  std::string all;
  all.swap(stdout_.buffer);
  return all;
}

std::string ChildProcess::Stderr() const {
  std::string all;
  char chunk[4096];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(stderr_, chunk, sizeof chunk, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
  return all;
}

void ChildProcess::Signal(int signal) {
  // Once reaped, the pid may already name another process.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

std::optional<ExitStatus> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (!WaitReadable(exitWatch_, Clock::now() + timeout)) return std::nullopt;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) Throw("ChildProcess: waitpid");
  if (WIFEXITED(status)) {
    status_ = ExitStatus{true, WEXITSTATUS(status), 0};
  } else {
    status_ = ExitStatus{false, 0, WTERMSIG(status)};
  }
  return status_;
}

std::vector<std::string> SocketEnvironment(const std::string& runtimeDir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("WIREX_TRANSPORT=", 0) == 0 || entry.rfind("WIREX_RUNTIME_DIR=", 0) == 0) continue;
    env.push_back(std::move(entry));
  }
  env.push_back("WIREX_RUNTIME_DIR=" + runtimeDir);
  return env;
}

std::string MakeTemporaryFolder(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  if (::mkdtemp(path.data()) == nullptr) Throw("mkdtemp " + pattern);
  return path.data();
}

void RemoveFolder(const std::string& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace vpbc_test
