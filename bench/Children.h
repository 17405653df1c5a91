#pragma once
// Child processes of the benchmark: the raw server and the bench server.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vpbc::bench {

// One child program, started with the benchmark's environment plus `extraEnv`
// and a pipe on its fd 3, on which it writes a line once it serves. The
// constructor returns only then (throws std::runtime_error when the child
// exits first or stays silent for 20 s). Destruction stops it with SIGTERM
// and reaps it. Start and stop children on the main thread only: the child
// is also told to die with the thread that started it, so that a crashed
// benchmark leaves no server behind.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> extraEnv = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The resident set size of a process, from /proc/<pid>/status (VmRSS), in
// bytes; throws std::runtime_error when it cannot be read.
std::size_t ResidentBytes(pid_t pid);

}  // namespace vpbc::bench
