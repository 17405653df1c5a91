// The process helper of the end-to-end tests. The child is this test program
// itself, told by VPBC_CHILD what to do before any test runs, so the same
// cases run on every platform; the POSIX-only parts (fd 3, descriptors left
// open) use /bin/sh.

#include "ChildProcess.h"

#ifdef _WIN32
#include "WindowsApi.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using vpbc_test::ChildOptions;
using vpbc_test::ChildProcess;
using namespace std::chrono_literals;

constexpr auto kBound = 30s;

// This program's path and arguments, read back from the system rather than
// from main (gtest_main owns it), so the child modes below can run before it.
std::string ThisProgram() {
#ifdef _WIN32
  char path[MAX_PATH + 1];
  DWORD n = ::GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, n);
#else
  std::vector<char> path(4096);
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string();
#endif
}

std::vector<std::string> TheseArguments() {
  std::vector<std::string> args;
#ifdef _WIN32
  for (int i = 0; i < __argc; ++i) args.push_back(__argv[i]);
#else
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
#endif
  return args;
}

// What this program does as a child, by VPBC_CHILD:
//   echo   reads a line, answers "got LINE $MARK", writes "oops" to stderr, exits 7
//   wait   says "waiting", reads a line, exits 0
//   drain  reads to the end of its input, says "done"
//   args   prints each argument after the program's path on a line of its own
int RunAsChild(const std::string& mode) {
  if (mode == "echo") {
    std::string line;
    std::getline(std::cin, line);
    const char* mark = std::getenv("MARK");
    std::cout << "got " << line << " " << (mark != nullptr ? mark : "(unset)") << std::endl;
    std::cerr << "oops" << std::endl;
    return 7;
  }
  if (mode == "wait") {
    std::cout << "waiting" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    return 0;
  }
  if (mode == "drain") {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    std::cout << "done" << std::endl;
    return 0;
  }
  if (mode == "args") {
    std::vector<std::string> args = TheseArguments();
    for (std::size_t i = 1; i < args.size(); ++i) std::cout << "[" << args[i] << "]" << std::endl;
    return 0;
  }
  std::cerr << "unknown VPBC_CHILD mode '" << mode << "'" << std::endl;
  return 64;
}

// Runs before main: a child of these tests never reaches the test runner.
const bool kRanAsChild = [] {
  const char* mode = std::getenv("VPBC_CHILD");
  if (mode == nullptr) return false;
  std::exit(RunAsChild(mode));
}();

// This program as a child in `mode`, with MARK set and VPBC_CHILD naming the mode.
ChildOptions Self(const std::string& mode, std::vector<std::string> args = {}) {
  ChildOptions options;
  options.argv = {ThisProgram()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = vpbc_test::SocketEnvironment("unused");
  options.env.push_back("VPBC_CHILD=" + mode);
  options.env.push_back("MARK=here");
  return options;
}

TEST(ChildProcessTest, PipesEnvironmentStderrAndExitStatus) {
  ChildProcess child(Self("echo"));
  ASSERT_TRUE(child.WriteLine("ping"));
  EXPECT_EQ(child.ReadLine(kBound), "got ping here");
  std::optional<vpbc_test::ExitStatus> status = child.Wait(kBound);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 7);
  EXPECT_EQ(status->ToString(), "exit 7");
  EXPECT_EQ(child.Stderr(), "oops\n");
  EXPECT_EQ(child.ReadLine(kBound), std::nullopt) << "output ended";
  std::optional<vpbc_test::ExitStatus> again = child.Wait(0ms);
  ASSERT_TRUE(again) << "the same status again";
  EXPECT_EQ(again->ToString(), "exit 7");
}

TEST(ChildProcessTest, WaitIsBoundedAndKillingEndsTheChild) {
  ChildProcess child(Self("wait"));
  // Killed only once it runs its own code: under wine a child killed while
  // it still starts can leave its console host behind, holding the child's
  // pipes (its input then takes writes, and the test's output never ends).
  ASSERT_EQ(child.ReadLine(kBound), "waiting");
  EXPECT_EQ(child.Wait(0ms), std::nullopt);
  EXPECT_EQ(child.ReadLine(10ms), std::nullopt);
  child.Signal(SIGKILL);
  std::optional<vpbc_test::ExitStatus> status = child.Wait(kBound);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(status->Succeeded());
  EXPECT_THAT(status->ToString(), HasSubstr("signal 9"));
  // Under wine the ended child's end of its input is closed a moment after
  // its end is reported: a write is taken until then.
  const auto giveUp = std::chrono::steady_clock::now() + kBound;
  bool refused = !child.WriteLine("too late");
  while (!refused && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(5ms);
    refused = !child.WriteLine("too late");
  }
  EXPECT_TRUE(refused) << "nobody reads the input of an ended child";
}

// A child that ended by itself keeps its own status when a kill comes late.
TEST(ChildProcessTest, KillAfterTheChildEndedKeepsItsExitStatus) {
  ChildProcess child(Self("wait"));
  ASSERT_TRUE(child.WriteLine("go"));
  EXPECT_EQ(child.ReadLine(kBound), "waiting");
  EXPECT_EQ(child.ReadRemainingOutput(kBound), "") << "the output ends with the child";
  child.Signal(SIGKILL);
  std::optional<vpbc_test::ExitStatus> status = child.Wait(kBound);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Succeeded()) << status->ToString();
}

TEST(ChildProcessTest, ChildEndsWhenItsInputEnds) {
  ChildProcess child(Self("drain"));
  child.CloseStdin();
  EXPECT_EQ(child.ReadLine(kBound), "done");
  std::optional<vpbc_test::ExitStatus> status = child.Wait(kBound);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Succeeded());
}

// Arguments reach the child as they were given, whatever the platform does
// to pass them (on Windows they travel as one quoted command line).
TEST(ChildProcessTest, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "plain", "two words", "", "quote\"inside", "trailing\\", "back\\\\slashes", "\\\"both\\", "tab\there",
  };
  ChildProcess child(Self("args", args));
  std::vector<std::string> seen;
  while (std::optional<std::string> line = child.ReadLine(kBound)) seen.push_back(*line);
  std::vector<std::string> expected;
  for (const std::string& a : args) expected.push_back("[" + a + "]");
  EXPECT_THAT(seen, ElementsAreArray(expected));
  ASSERT_TRUE(child.Wait(kBound));
}

TEST(ChildProcessTest, ProgramThatCannotRunIsReported) {
  ChildOptions options;
#ifdef _WIN32
  options.argv = {"C:\\nonexistent\\program.exe"};
#else
  options.argv = {"/nonexistent/program"};
#endif
  try {
    ChildProcess child(options);
    ADD_FAILURE() << "started a program that does not exist";
  } catch (const std::system_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(options.argv[0]));
#ifdef _WIN32
    EXPECT_THAT(e.code().value(), ::testing::AnyOf(ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND)) << e.what();
#else
    EXPECT_EQ(e.code().value(), ENOENT);
#endif
  }
}

TEST(ChildProcessTest, SocketEnvironmentReplacesTheRuntimeVariables) {
#ifdef _WIN32
  ASSERT_EQ(::_putenv_s("WIREX_TRANSPORT", "inprocess"), 0);
#else
  ::setenv("WIREX_TRANSPORT", "inprocess", 1);
#endif
  std::vector<std::string> env = vpbc_test::SocketEnvironment("/some/folder");
  int runtimeDirs = 0;
  for (const std::string& e : env) {
    EXPECT_NE(e.rfind("WIREX_TRANSPORT=", 0), 0u) << e;
    if (e.rfind("WIREX_RUNTIME_DIR=", 0) == 0) {
      ++runtimeDirs;
      EXPECT_EQ(e, "WIREX_RUNTIME_DIR=/some/folder");
    }
  }
  EXPECT_EQ(runtimeDirs, 1);
}

TEST(ChildProcessTest, TemporaryFolderIsNewAbsoluteAndRemovable) {
  std::string a = vpbc_test::MakeTemporaryFolder("vpbc-child-test");
  std::string b = vpbc_test::MakeTemporaryFolder("vpbc-child-test");
  EXPECT_NE(a, b);
#ifdef _WIN32
  // A drive letter path: the runtime takes no other as a location.
  ASSERT_GE(a.size(), 3u);
  EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(a[0])) && a[1] == ':' && a[2] == '\\') << a;
#else
  EXPECT_EQ(a.front(), '/') << a;
#endif
  { std::ofstream(a + "/inside.txt") << "x"; }
  vpbc_test::RemoveFolder(a);
  vpbc_test::RemoveFolder(b);
  std::ifstream gone(a + "/inside.txt");
  EXPECT_FALSE(gone.good()) << a;
  vpbc_test::RemoveFolder(a);  // harmless when gone
}

#ifdef _WIN32
// A handle of the test process inherited by a child would keep, say, a pipe
// to a server alive after the test closed it: with every writer but a leaked
// one closed, the pipe would not read as broken.
TEST(ChildProcessTest, ChildInheritsNoHandleOfTheTestProcess) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
  ChildProcess child(Self("wait"));
  ::CloseHandle(writeEnd);
  DWORD available = 0;
  EXPECT_FALSE(::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr)) << "the child holds the write end";
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  ::CloseHandle(readEnd);
  ASSERT_TRUE(child.WriteLine("done"));
  ASSERT_TRUE(child.Wait(kBound));
}
#else
ChildOptions Shell(const std::string& script) {
  ChildOptions options;
  options.argv = {"/bin/sh", "-c", script};
  options.env = {"PATH=/usr/bin:/bin", "MARK=here"};
  return options;
}

TEST(ChildProcessTest, ReadyPipeIsTheChildsFd3) {
  ChildOptions options = Shell("echo ready >&3; echo out");
  options.readyPipe = true;
  ChildProcess child(options);
  EXPECT_EQ(child.ReadReadyLine(kBound), "ready");
  EXPECT_EQ(child.ReadLine(kBound), "out");
  ASSERT_TRUE(child.Wait(kBound));
}

// A descriptor of the test process left open in a child would keep, say, a
// socket alive after the test closed it.
TEST(ChildProcessTest, ChildHasNoDescriptorOfTheTestProcess) {
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);  // deliberately without close-on-exec
  ChildProcess child(Shell("for fd in " + std::to_string(leaky[0]) + " " + std::to_string(leaky[1]) +
                           " 3; do if [ -e /dev/fd/$fd ]; then echo \"open $fd\"; fi; done; echo end"));
  EXPECT_EQ(child.ReadLine(kBound), "end");
  ASSERT_TRUE(child.Wait(kBound));
  ::close(leaky[0]);
  ::close(leaky[1]);
}
#endif

}  // namespace
