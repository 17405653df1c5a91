#pragma once
// A program started by a test: its standard input and output are pipes to
// the test, its standard error is kept in memory, and every wait is bounded.
//
// On POSIX systems the child is made with fork and execve; on Windows with
// CreateProcessW, and there "signals" are emulated: any Signal ends the child
// at once (TerminateProcess), and Wait then reports it as ended by that
// signal, so a test's SIGKILL reads the same on both. Line ends the child
// writes as "\r\n" come back as "\n" on Windows.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#if defined(_WIN32) && !defined(SIGKILL)
// Windows has no SIGKILL; the number is the POSIX one, so that a test's
// Signal(SIGKILL) and its check of ExitStatus::signal read alike everywhere.
#define SIGKILL 9
#endif

namespace vpbc_test {

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise by a signal
  int code = 0;         // the exit code, when exited
  int signal = 0;       // the signal's number, when not exited

  bool Succeeded() const { return exited && code == 0; }
  // "exit 0", "exit 3", "signal 9 (Killed)".
  std::string ToString() const;
};

struct ChildOptions {
  // argv[0] is the program's path; no search on PATH.
  std::vector<std::string> argv;
  // The child's whole environment, as NAME=value.
  std::vector<std::string> env;
#ifndef _WIN32
  // Gives the child a fd 3 that writes to a pipe read by ReadReadyLine.
  bool readyPipe = false;
  // Switches to this uid (and the same gid, no supplementary groups) before
  // the program starts; only a root test process can do that.
  std::optional<uid_t> uid;
#endif
};

// One child process, used from one thread. The child starts with an empty
// signal mask and default signal dispositions, and with no descriptor of the
// test process beyond 0, 1, 2 (and 3 with readyPipe): a socket of the test
// must not stay open in a child, or a peer would not see it close. On
// Windows, likewise, the child inherits only its three standard handles, and
// it runs detached, with no console: a child killed while it still starts
// then holds no console of this process (under wine such a console, and the
// test's output with it, could stay open after this process ends).
class ChildProcess {
 public:
  // Starts the program. Throws std::system_error when the child cannot be
  // made or the program cannot be executed (the reason comes back from the
  // child before the constructor returns).
  explicit ChildProcess(const ChildOptions& options);
  // A child still running is killed with SIGKILL (TerminateProcess) and reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Writes `line` and a line end to the child's input; false once the child
  // no longer reads it.
  bool WriteLine(const std::string& line);
  // Ends the child's input.
  void CloseStdin();

  // The next line of the child's output (without the line end), or nothing
  // when the output ended or nothing came within `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
#ifndef _WIN32
  // The next line the child wrote to its fd 3 (needs readyPipe).
  std::optional<std::string> ReadReadyLine(std::chrono::milliseconds timeout);
#endif
  // The rest of the output up to its end, or what came within `timeout`.
  std::string ReadRemainingOutput(std::chrono::milliseconds timeout);

  // Everything the child wrote to its standard error so far; all of it once
  // Wait has seen the child end.
  std::string Stderr() const;

  // Sends `signal` unless the child has been reaped already. On Windows any
  // signal ends the child at once, as SIGKILL would.
  void Signal(int signal);
  // Signal(SIGKILL), but from any thread, also while another one waits for
  // the child (a relay that kills a peer at a chosen moment): never reaches
  // a process that took the pid of a child already reaped.
  void Kill();
  // Waits for the child to end and reaps it; nothing when it still runs
  // after `timeout`. After the first success, returns the same status.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);

 private:
#ifdef _WIN32
  // Drains one pipe of the child on a thread of its own: an anonymous pipe
  // has no wait with a deadline. Defined in ChildProcess.cpp.
  class Drain;

  void* process_ = nullptr;  // HANDLE of the child
  void* stdin_ = nullptr;    // HANDLE of the write end of the child's input
  int pid_ = -1;
  // The signal of the first TerminateProcess, set before the call: Wait may
  // see the child end before that call returns. Kill sets it from any thread.
  std::atomic<int> terminatedBy_{0};
  std::unique_ptr<Drain> stdout_;
  std::unique_ptr<Drain> stderr_;
  std::optional<ExitStatus> status_;
#else
  // Reads from one pipe, line by line, within deadlines.
  struct LineReader {
    int fd = -1;
    std::string buffer;
    bool ended = false;
    std::optional<std::string> Next(std::chrono::steady_clock::time_point deadline);
    // Reads whatever is ready until `deadline`; false once nothing more can come.
    bool Fill(std::chrono::steady_clock::time_point deadline);
  };

  void CloseDescriptors();

  pid_t pid_ = -1;
  // Held by Kill while it signals and by Wait while it reaps, so that a
  // signal never reaches a reused pid.
  std::mutex reapMutex_;
  bool reaped_ = false;
  int stdin_ = -1;
  int stderr_ = -1;     // memory file shared with the child
  int exitWatch_ = -1;  // pidfd, or the read end of a pipe the child holds until it ends
  LineReader stdout_;
  LineReader ready_;
  std::optional<ExitStatus> status_;
#endif
};

// What a child left once it ended: how, what it wrote to its standard output
// after the lines already read, and its standard error.
struct Finished {
  ExitStatus status;
  std::string output;
  std::string errors;
  // It had not ended within the bound, and was killed.
  bool killed = false;
};

std::ostream& operator<<(std::ostream& out, const Finished& finished);

// Waits up to `bound` for `child` to end; one that has not is killed
// (SIGKILL) and waited for again. Then collects its output.
Finished Finish(ChildProcess& child, std::chrono::milliseconds bound);

// This process's environment without the runtime layer's WIREX_TRANSPORT and
// WIREX_RUNTIME_DIR, and with WIREX_RUNTIME_DIR=`runtimeDir`: a child that
// registers then publishes on a socket (a named pipe on Windows) in that
// folder.
std::vector<std::string> SocketEnvironment(const std::string& runtimeDir);

// A new private folder with an absolute path: mkdtemp under $TMPDIR or /tmp
// on POSIX, a new folder in GetTempPath (a Windows path) on Windows. Throws
// on failure.
std::string MakeTemporaryFolder(const std::string& prefix);
// Removes a folder and everything in it; harmless when it is gone.
void RemoveFolder(const std::string& folder);

}  // namespace vpbc_test
