// The process helper of the end-to-end tests, on /bin/sh children.

#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;
using vpbc_test::ChildOptions;
using vpbc_test::ChildProcess;
using namespace std::chrono_literals;

constexpr auto kBound = 30s;

ChildOptions Shell(const std::string& script) {
  ChildOptions options;
  options.argv = {"/bin/sh", "-c", script};
  options.env = {"PATH=/usr/bin:/bin", "MARK=here"};
  return options;
}

TEST(ChildProcessTest, PipesEnvironmentAndExitStatus) {
  ChildOptions options = Shell("read line; echo \"got $line $MARK\"; echo oops >&2; echo ready >&3; exit 7");
  options.readyPipe = true;
  ChildProcess child(options);
  ASSERT_TRUE(child.WriteLine("ping"));
  EXPECT_EQ(child.ReadLine(kBound), "got ping here");
  EXPECT_EQ(child.ReadReadyLine(kBound), "ready");
  std::optional<vpbc_test::ExitStatus> status = child.Wait(kBound);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 7);
  EXPECT_EQ(child.Stderr(), "oops\n");
  EXPECT_EQ(child.ReadLine(kBound), std::nullopt) << "output ended";
}

TEST(ChildProcessTest, WaitIsBoundedAndASignalEndsTheChild) {
  ChildProcess child(Shell("read line; exit 0"));
  EXPECT_EQ(child.Wait(0ms), std::nullopt);
  EXPECT_EQ(child.ReadLine(10ms), std::nullopt);
  child.Signal(SIGKILL);
  std::optional<vpbc_test::ExitStatus> status = child.Wait(kBound);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(status->Succeeded());
}

TEST(ChildProcessTest, ChildEndsWhenItsInputEnds) {
  ChildProcess child(Shell("cat >/dev/null; echo done"));
  child.CloseStdin();
  EXPECT_EQ(child.ReadLine(kBound), "done");
  std::optional<vpbc_test::ExitStatus> status = child.Wait(kBound);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Succeeded());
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

TEST(ChildProcessTest, ProgramThatCannotRunIsReported) {
  ChildOptions options;
  options.argv = {"/nonexistent/program"};
  try {
    ChildProcess child(options);
    ADD_FAILURE() << "started a program that does not exist";
  } catch (const std::system_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("/nonexistent/program"));
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST(ChildProcessTest, SocketEnvironmentReplacesTheRuntimeVariables) {
  ::setenv("WIREX_TRANSPORT", "inprocess", 1);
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

}  // namespace
