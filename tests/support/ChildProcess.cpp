#include "ChildProcess.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#ifdef _WIN32

#include "WindowsApi.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cwctype>
#include <stdexcept>
#include <thread>

namespace vpbc_test {

namespace {

using Clock = std::chrono::steady_clock;

// The exit code a child ended by Signal(n) gets, as a POSIX shell shows one.
DWORD TerminatedCode(int signal) { return 128u + static_cast<DWORD>(signal); }

[[noreturn]] void ThrowLastError(const std::string& what, DWORD error = ::GetLastError()) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) ThrowLastError("ChildProcess: not UTF-8: " + text);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(const wchar_t* text, std::size_t size) {
  if (size == 0) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), out.data(), n, nullptr, nullptr);
  return out;
}

// One argument as the C runtime's command line parser reads it back:
// quoted when it holds a blank or a quote (or is empty), a quote escaped by a
// backslash, and backslashes doubled only where a quote follows them.
std::wstring QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

// The environment block CreateProcessW takes: NAME=value entries, sorted by
// name without regard to case as Windows keeps them, each ended by a NUL,
// the whole by another.
std::wstring EnvironmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  for (const std::string& e : env) entries.push_back(Wide(e));
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return Upper(a.substr(0, a.find(L'=', 1))) < Upper(b.substr(0, b.find(L'=', 1)));
  });
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

void CloseHandleOnce(void*& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(static_cast<HANDLE>(handle));
  handle = nullptr;
}

// Owns a handle until released.
struct OwnedHandle {
  HANDLE handle = nullptr;
  OwnedHandle() = default;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
  HANDLE Release() { return std::exchange(handle, nullptr); }
};

// A pipe whose both ends are not inheritable; the child's end is made
// inheritable only while the child is created.
void MakePipe(OwnedHandle& readEnd, OwnedHandle& writeEnd) {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if (!::CreatePipe(&readEnd.handle, &writeEnd.handle, &attributes, 0)) ThrowLastError("ChildProcess: CreatePipe");
}

// Serialises the window in which the child's handles are inheritable, so
// that a child made by another thread meanwhile cannot inherit them (where
// the handle list below is not honoured).
std::mutex& CreationMutex() {
  static std::mutex mutex;
  return mutex;
}

// "\r\n" -> "\n", for text a child wrote in text mode.
std::string WithLineFeeds(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

// The state is shared with the draining thread, so that a thread still
// blocked on a pipe some other process keeps open (a grandchild, say) can be
// let go by the destructor instead of holding it up.
class ChildProcess::Drain {
 public:
  explicit Drain(HANDLE readEnd) : state_(std::make_shared<State>()) {
    state_->handle = readEnd;
    std::thread([state = state_] { Run(*state); }).detach();
  }
  // Waits a little for the pipe to end (the child has ended by then, so it
  // normally has); a pipe still open elsewhere is left to its thread.
  ~Drain() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return state_->ended; });
  }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // The next line (without its line end), the unfinished rest once the pipe
  // ended, or nothing once the deadline passes.
  std::optional<std::string> NextLine(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    for (;;) {
      std::size_t end = state_->buffer.find('\n');
      if (end != std::string::npos) {
        std::string line = state_->buffer.substr(0, end);
        state_->buffer.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (state_->ended) {
        if (state_->buffer.empty()) return std::nullopt;
        std::string last;
        last.swap(state_->buffer);
        return last;
      }
      if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline)
        return std::nullopt;
    }
  }

  // Waits for the pipe to end until `deadline`, then takes all it holds.
  std::string TakeAll(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait_until(lock, deadline, [&] { return state_->ended; });
    std::string all;
    all.swap(state_->buffer);
    return WithLineFeeds(std::move(all));
  }

  // All the pipe brought so far, kept; first waits until `deadline` for the
  // pipe to end (its thread may still be reading what an ended child wrote).
  std::string Copy(Clock::time_point deadline) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait_until(lock, deadline, [&] { return state_->ended; });
    return WithLineFeeds(state_->buffer);
  }

 private:
  struct State {
    HANDLE handle = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::string buffer;
    bool ended = false;
  };

  static void Run(State& state) {
    char chunk[4096];
    DWORD got = 0;
    while (::ReadFile(state.handle, chunk, sizeof chunk, &got, nullptr) && got > 0) {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.buffer.append(chunk, got);
      state.changed.notify_all();
    }
    ::CloseHandle(state.handle);
    std::lock_guard<std::mutex> lock(state.mutex);
    state.ended = true;
    state.changed.notify_all();
  }

  std::shared_ptr<State> state_;
};

std::string ExitStatus::ToString() const {
  if (exited) return "exit " + std::to_string(code);
  const char* name = signal == SIGKILL ? "Killed" : signal == SIGTERM ? "Terminated" : signal == SIGINT ? "Interrupt" : "ended";
  return "signal " + std::to_string(signal) + " (" + name + ")";
}

ChildProcess::ChildProcess(const ChildOptions& options) {
  if (options.argv.empty()) throw std::invalid_argument("ChildProcess: no program");
  std::wstring program = Wide(options.argv[0]);
  std::wstring commandLine;
  for (const std::string& a : options.argv) {
    if (!commandLine.empty()) commandLine.push_back(L' ');
    commandLine += QuoteArgument(Wide(a));
  }
  std::wstring environment = EnvironmentBlock(options.env);

  OwnedHandle inRead, inWrite, outRead, outWrite, errRead, errWrite;
  MakePipe(inRead, inWrite);
  MakePipe(outRead, outWrite);
  MakePipe(errRead, errWrite);

  // The child inherits exactly its three standard handles: the handle list
  // limits inheritance to them even while other handles of this process are
  // inheritable.
  HANDLE inherited[3] = {inRead.handle, outWrite.handle, errWrite.handle};
  SIZE_T listSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<unsigned char> listMemory(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &listSize))
    ThrowLastError("ChildProcess: InitializeProcThreadAttributeList");
  struct DeleteList {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~DeleteList() { ::DeleteProcThreadAttributeList(list); }
  } deleteList{list};
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr))
    ThrowLastError("ChildProcess: UpdateProcThreadAttribute");

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inRead.handle;
  startup.StartupInfo.hStdOutput = outWrite.handle;
  startup.StartupInfo.hStdError = errWrite.handle;
  startup.lpAttributeList = list;
  PROCESS_INFORMATION info{};
  {
    std::lock_guard<std::mutex> lock(CreationMutex());
    for (HANDLE h : inherited) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    BOOL created = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                    CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS,
                                    environment.data(), nullptr, &startup.StartupInfo, &info);
    DWORD error = ::GetLastError();
    for (HANDLE h : inherited) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    if (!created) ThrowLastError("ChildProcess: " + options.argv[0] + ": executing", error);
  }
  ::CloseHandle(info.hThread);
  process_ = info.hProcess;
  pid_ = static_cast<int>(info.dwProcessId);
  stdin_ = inWrite.Release();
  // The child's ends close here, so that each pipe ends when the child does.
  stdout_ = std::make_unique<Drain>(outRead.Release());
  stderr_ = std::make_unique<Drain>(errRead.Release());
}

ChildProcess::~ChildProcess() {
  if (process_ != nullptr && !status_) {
    ::TerminateProcess(static_cast<HANDLE>(process_), TerminatedCode(SIGKILL));
    ::WaitForSingleObject(static_cast<HANDLE>(process_), INFINITE);
  }
  CloseHandleOnce(stdin_);
  stdout_.reset();
  stderr_.reset();
  CloseHandleOnce(process_);
}

bool ChildProcess::WriteLine(const std::string& line) {
  if (stdin_ == nullptr) return false;
  std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    if (!::WriteFile(static_cast<HANDLE>(stdin_), text.data() + done, static_cast<DWORD>(text.size() - done),
                     &written, nullptr) ||
        written == 0)
      return false;
    done += written;
  }
  return true;
}

void ChildProcess::CloseStdin() { CloseHandleOnce(stdin_); }

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  return stdout_->NextLine(Clock::now() + timeout);
}

std::string ChildProcess::ReadRemainingOutput(std::chrono::milliseconds timeout) {
  return stdout_->TakeAll(Clock::now() + timeout);
}

// Once the child has ended, all it wrote is in the pipe: wait (bounded, as
// a grandchild may hold the pipe open) until the draining thread has read it.
std::string ChildProcess::Stderr() const {
  return stderr_->Copy(status_ ? Clock::now() + std::chrono::seconds(5) : Clock::now());
}

void ChildProcess::Signal(int signal) {
  if (process_ == nullptr || status_) return;
  int none = 0;
  if (!terminatedBy_.compare_exchange_strong(none, signal)) return;
  // Fails once the child has ended by itself: its own exit code then stands
  // (it is not the one TerminatedCode gives).
  ::TerminateProcess(static_cast<HANDLE>(process_), TerminatedCode(signal));
}

void ChildProcess::Kill() {
  // status_ is the waiting thread's; the handle lives as long as this object.
  if (process_ == nullptr) return;
  int none = 0;
  if (!terminatedBy_.compare_exchange_strong(none, SIGKILL)) return;
  ::TerminateProcess(static_cast<HANDLE>(process_), TerminatedCode(SIGKILL));
}

std::optional<ExitStatus> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto ms = std::max<std::chrono::milliseconds::rep>(0, timeout.count());
  DWORD wait = ms >= static_cast<std::chrono::milliseconds::rep>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
  DWORD result = ::WaitForSingleObject(static_cast<HANDLE>(process_), wait);
  if (result == WAIT_TIMEOUT) return std::nullopt;
  if (result != WAIT_OBJECT_0) ThrowLastError("ChildProcess: WaitForSingleObject");
  DWORD code = 0;
  if (!::GetExitCodeProcess(static_cast<HANDLE>(process_), &code)) ThrowLastError("ChildProcess: GetExitCodeProcess");
  const int terminatedBy = terminatedBy_.load();
  if (terminatedBy != 0 && code == TerminatedCode(terminatedBy)) {
    status_ = ExitStatus{false, 0, terminatedBy};
  } else {
    status_ = ExitStatus{true, static_cast<int>(code), 0};
  }
  return status_;
}

std::vector<std::string> SocketEnvironment(const std::string& runtimeDir) {
  std::vector<std::string> env;
  wchar_t* strings = ::GetEnvironmentStringsW();
  if (strings == nullptr) ThrowLastError("GetEnvironmentStringsW");
  for (const wchar_t* e = strings; *e != L'\0'; e += std::wcslen(e) + 1) {
    std::string entry = Narrow(e, std::wcslen(e));
    // Names are compared without regard to case, as Windows looks them up.
    std::string name = entry.substr(0, entry.find('=', 1));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    if (name == "WIREX_TRANSPORT" || name == "WIREX_RUNTIME_DIR") continue;
    env.push_back(std::move(entry));
  }
  ::FreeEnvironmentStringsW(strings);
  env.push_back("WIREX_RUNTIME_DIR=" + runtimeDir);
  return env;
}

std::string MakeTemporaryFolder(const std::string& prefix) {
  wchar_t base[MAX_PATH + 1];
  DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH) ThrowLastError("GetTempPathW");
  std::string folder = Narrow(base, length);
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder.push_back('\\');
  // A name no other process of this machine picks: its pid, a counter of
  // this process, and a retry when it exists all the same.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = folder + prefix + "." + std::to_string(::GetCurrentProcessId()) + "." +
                       std::to_string(counter.fetch_add(1)) + "." + std::to_string(::GetTickCount());
    if (::CreateDirectoryW(Wide(path).c_str(), nullptr)) return path;
    DWORD error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS) ThrowLastError("CreateDirectoryW " + path, error);
  }
  ThrowLastError("CreateDirectoryW " + folder + prefix, ERROR_ALREADY_EXISTS);
}

void RemoveFolder(const std::string& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::u8path(folder), ignored);
}

}  // namespace vpbc_test

#else

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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
  std::lock_guard<std::mutex> lock(reapMutex_);
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

void ChildProcess::Kill() { Signal(SIGKILL); }

std::optional<ExitStatus> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (!WaitReadable(exitWatch_, Clock::now() + timeout)) return std::nullopt;
  int status = 0;
  pid_t got;
  {
    // The child has ended: waitpid returns at once.
    std::lock_guard<std::mutex> lock(reapMutex_);
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    reaped_ = got == pid_;
  }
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

#endif  // _WIN32

namespace vpbc_test {

std::ostream& operator<<(std::ostream& out, const Finished& finished) {
  return out << finished.status.ToString() << "\n-- stdout:\n" << finished.output << "\n-- stderr:\n"
             << finished.errors;
}

Finished Finish(ChildProcess& child, std::chrono::milliseconds bound) {
  Finished finished;
  std::optional<ExitStatus> status = child.Wait(bound);
  if (!status) {
    finished.killed = true;
    child.Signal(SIGKILL);
    status = child.Wait(bound);
  }
  finished.status = status.value_or(ExitStatus{});
  finished.output = child.ReadRemainingOutput(bound);
  finished.errors = child.Stderr();
  return finished;
}

}  // namespace vpbc_test
