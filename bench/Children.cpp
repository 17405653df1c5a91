/*
 * Starts a server as a child process, waits until it reports that it serves, stops it on
 * destruction, and reads a process's resident memory from /proc. The constructor gives the child
 * the write end of a pipe as fd 3 and blocks on the read end. A byte there means ready; end of
 * file or silence leads to kill, reap and an exception.
 */
#include "Children.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace vpbc::bench {

Child::Child(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> extraEnv) {
  // Everything the child needs is built before fork: between fork and exec
  // only async-signal-safe calls are allowed in a process with threads.
  std::vector<std::string> env;
  for (char** at = environ; *at != nullptr; ++at) {
    const std::string entry = *at;
    bool overridden = false;
    // Comparing the name together with its "=" keeps an override of "A" from also dropping an
    // inherited "AB=1".
    for (const auto& [name, value] : extraEnv) overridden |= entry.compare(0, name.size() + 1, name + "=") == 0;
    if (!overridden) env.push_back(entry);
  }
  for (const auto& [name, value] : extraEnv) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl call would send no death signal, so the child checks for
    // that itself.
    if (::getppid() != parent) ::_exit(127);
    // dup2 clears close-on-exec on the new descriptor.
    if (::dup2(ready[1], 3) < 0) ::_exit(127);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(ready[1]);
  // With the parent's write end closed, a child that exits without writing makes read return 0,
  // which counts as not served.
  pollfd wait{ready[0], POLLIN, 0};
  int polled;
  do {
    polled = ::poll(&wait, 1, 20000);
  } while (polled < 0 && errno == EINTR);
  char line[16];
  const bool served = polled == 1 && ::read(ready[0], line, sizeof line) > 0;
  ::close(ready[0]);
  // The destructor does not run when the constructor throws, so the child is reaped here.
  if (!served) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("child " + argv[0] + " did not start serving");
  }
}

Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::size_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (status >> word) {
    if (word == "VmRSS:") {
      // The kernel gives this field in units of 1024 bytes: 2048 becomes 2097152.
      std::size_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
}

}  // namespace vpbc::bench
