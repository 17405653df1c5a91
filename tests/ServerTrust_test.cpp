// A client checks who serves it before it sends anything. Each case is the
// attack of a real second user (uid 65534) on a client run by root: that
// user listens on a socket (the test peer's "listen" mode, which takes every
// connection and counts what it is sent) where root's client looks:
//   - the default folder made by that user first (as a folder of theirs, or
//     a symbolic link to one), as in a shared /tmp with XDG_RUNTIME_DIR unset;
//   - root's own default folder left open to all (0777), the stranger's
//     socket in it;
//   - a shared WIREX_RUNTIME_DIR with mode 1777, the stranger's socket in it.
// The default folder is $XDG_RUNTIME_DIR/wirex here, with XDG_RUNTIME_DIR a
// scratch folder that, like /tmp, every user may write (mode 1777), so that
// the tests never touch the machine's own /tmp/wirex-<uid>.
//
// Root's demo client must fail, naming why, and the stranger must have been
// sent nothing. Needs root (to be two users) and the programs; skipped
// otherwise.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ChildProcess.h"

extern char** environ;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vpbc_test::ChildOptions;
using vpbc_test::ChildProcess;
using vpbc_test::ExitStatus;
using vpbc_test::Finished;
using namespace std::chrono_literals;

constexpr auto kBound = 30s;
constexpr uid_t kStranger = 65534;
constexpr const char* kService = "VEXOPRINTERBILLINGCOUNTER";

#if defined(VPBC_DEMO_SERVER) && defined(VPBC_DEMO_CLIENT) && defined(VPBC_TEST_PEER)
constexpr bool kProgramsBuilt = true;
const std::string kDemoServer = VPBC_DEMO_SERVER;
const std::string kDemoClient = VPBC_DEMO_CLIENT;
const std::string kPeer = VPBC_TEST_PEER;
#else
constexpr bool kProgramsBuilt = false;
const std::string kDemoServer;
const std::string kDemoClient;
const std::string kPeer;
#endif


// This process's environment without the variables that pick the runtime
// folder or the transport, and with `settings` instead.
std::vector<std::string> Environment(const std::vector<std::string>& settings) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("WIREX_", 0) == 0 || entry.rfind("XDG_RUNTIME_DIR=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

// Runs `step` as the stranger in a child process; its status is the
// child's exit code (0: done). Only system calls in `step`: the child of a
// process with threads may not allocate.
int AsStranger(const std::function<int()>& step) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kStranger) != 0 || ::setuid(kStranger) != 0) ::_exit(100);
    ::_exit(step());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status);
}

class ServerTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kProgramsBuilt) GTEST_SKIP() << "the demo programs are not built";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run an impostor as uid 65534";
    base_ = vpbc_test::MakeTemporaryFolder("vpbc-trust");
    ASSERT_EQ(::chmod(base_.c_str(), 01777), 0);
    Finished help = Run({kPeer, "listen"}, {}, kStranger);
    if (help.status.code != 64) GTEST_SKIP() << "uid 65534 cannot run " << kPeer << ": " << help;
  }
  void TearDown() override {
    impostor_.reset();
    if (!base_.empty()) vpbc_test::RemoveFolder(base_);
  }

  static Finished Run(std::vector<std::string> argv, const std::vector<std::string>& settings,
                      std::optional<uid_t> uid = std::nullopt) {
    ChildOptions options;
    options.argv = std::move(argv);
    options.env = Environment(settings);
    options.uid = uid;
    ChildProcess child(options);
    Finished f = vpbc_test::Finish(child, kBound);
    if (f.killed) ADD_FAILURE() << "child " << child.Pid() << " did not end in time; killed";
    return f;
  }

  // The stranger's socket at `path`, taking every connection.
  void StartImpostor(const std::string& path) {
    ChildOptions options;
    options.argv = {kPeer, "listen", path};
    options.env = Environment({});
    options.uid = kStranger;
    impostor_ = std::make_unique<ChildProcess>(options);
    ASSERT_EQ(impostor_->ReadLine(kBound), "listening") << impostor_->Stderr();
  }

  // "connections=C bytes=B": what root's client did to the stranger.
  std::string ImpostorSaw() {
    if (!impostor_->WriteLine("report")) return "(the impostor is gone)";
    return impostor_->ReadLine(kBound).value_or("(no report)");
  }

  // A folder of the stranger's own.
  void MakeTheirFolder(const std::string& folder) {
    ASSERT_EQ(AsStranger([&] { return ::mkdir(folder.c_str(), 0700) == 0 ? 0 : 1; }), 0);
  }

  // Root's demo client, looking where `settings` say; it must fail before
  // reading anything from the impostor.
  Finished RefusedClient(const std::vector<std::string>& settings) {
    Finished client = Run({kDemoClient}, settings);
    EXPECT_TRUE(client.status.exited) << client;
    EXPECT_NE(client.status.code, 0) << client;
    EXPECT_THAT(client.output, Not(HasSubstr("connected"))) << client;
    return client;
  }

  std::string Theirs() const { return base_ + "/theirs"; }
  std::string Default() const { return base_ + "/wirex"; }
  std::string Xdg() const { return "XDG_RUNTIME_DIR=" + base_; }

  std::string base_;
  std::unique_ptr<ChildProcess> impostor_;
};

const std::string kNotTrusted = ", so a server found there cannot be trusted";

TEST_F(ServerTrustTest, ADefaultFolderAnotherUserMadeFirstIsRefused) {
  ASSERT_NO_FATAL_FAILURE(MakeTheirFolder(Default()));
  ASSERT_NO_FATAL_FAILURE(StartImpostor(Default() + "/" + kService));
  Finished client = RefusedClient({Xdg()});
  EXPECT_THAT(client.errors, HasSubstr("runtime folder " + Default() +
                                       " belongs to uid 65534, not to this user (uid 0)" + kNotTrusted))
      << client;
  EXPECT_EQ(ImpostorSaw(), "connections=0 bytes=0");
}

TEST_F(ServerTrustTest, ADefaultFolderThatIsALinkToAnotherUsersFolderIsRefused) {
  ASSERT_NO_FATAL_FAILURE(MakeTheirFolder(Theirs()));
  ASSERT_NO_FATAL_FAILURE(StartImpostor(Theirs() + "/" + kService));
  const std::string target = Theirs();
  const std::string link = Default();
  ASSERT_EQ(AsStranger([&] { return ::symlink(target.c_str(), link.c_str()) == 0 ? 0 : 1; }), 0);
  Finished client = RefusedClient({Xdg()});
  EXPECT_THAT(client.errors, HasSubstr("runtime folder " + Default() + " is a symbolic link" + kNotTrusted))
      << client;
  EXPECT_EQ(ImpostorSaw(), "connections=0 bytes=0");
}

TEST_F(ServerTrustTest, RootsOwnDefaultFolderLeftOpenIsRefusedWithTheStrangersSocketInIt) {
  ASSERT_EQ(::mkdir(Default().c_str(), 0700), 0);
  ASSERT_EQ(::chmod(Default().c_str(), 0777), 0);
  ASSERT_NO_FATAL_FAILURE(StartImpostor(Default() + "/" + kService));
  Finished client = RefusedClient({Xdg()});
  EXPECT_THAT(client.errors, HasSubstr("runtime folder " + Default() +
                                       " can be written by other users (mode 0777)" + kNotTrusted))
      << client;
  EXPECT_EQ(ImpostorSaw(), "connections=0 bytes=0");

  // Root's server tightens its folder, but the stranger's live socket keeps
  // the name: it does not start, and says whose socket is in the way.
  Finished server = Run({kDemoServer}, {Xdg()});
  EXPECT_EQ(server.status.code, 1) << server;
  EXPECT_THAT(server.errors, HasSubstr("is already served by a live process of another user (pid " +
                                       std::to_string(impostor_->Pid()) + " uid 65534)"))
      << server;
  struct stat folder {};
  ASSERT_EQ(::stat(Default().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);

  // The folder is private now, but the socket in it is still the
  // stranger's: the server's user is checked in every folder.
  Finished again = RefusedClient({Xdg()});
  EXPECT_THAT(again.errors, HasSubstr("cannot trust the server at " + Default() + "/" + kService + ": it is pid " +
                                      std::to_string(impostor_->Pid()) +
                                      " uid 65534, not this user (uid 0); runtime folder " + Default() +
                                      " (mode 0700, owner uid 0, private to this user); nothing was sent to it"))
      << again;
  EXPECT_EQ(ImpostorSaw(), "connections=2 bytes=0") << "the server's probe and this client, both silent";
}

// A folder the client is pointed at that is the stranger's own: the refusal
// says whose folder it is, not that it is shared.
TEST_F(ServerTrustTest, AStrangersServerInTheStrangersOwnFolderIsRefusedSayingWhoseFolderItIs) {
  const std::string theirs = base_ + "/theirs";
  ASSERT_NO_FATAL_FAILURE(MakeTheirFolder(theirs));
  const std::string socket = theirs + "/" + kService;
  ASSERT_NO_FATAL_FAILURE(StartImpostor(socket));
  Finished client = RefusedClient({"WIREX_RUNTIME_DIR=" + theirs});
  EXPECT_THAT(client.errors, HasSubstr(" uid 65534, not this user (uid 0); runtime folder " + theirs +
                                       " (mode 0700, owner uid 65534, another user's); nothing was sent to it"))
      << client;
}

TEST_F(ServerTrustTest, AStrangersServerInASharedFolderIsRefusedNamingItsPidAndUid) {
  const std::string shared = base_ + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string socket = shared + "/" + kService;
  ASSERT_NO_FATAL_FAILURE(StartImpostor(socket));
  Finished client = RefusedClient({"WIREX_RUNTIME_DIR=" + shared});
  EXPECT_THAT(client.errors,
              HasSubstr(std::string("cannot connect to service \"") + kService + "\": cannot trust the server at " +
                        socket + ": it is pid " + std::to_string(impostor_->Pid()) +
                        " uid 65534, not this user (uid 0); runtime folder " + shared +
                        " (mode 1777, owner uid 0, shared with other users); nothing was sent to it"))
      << client;
  EXPECT_EQ(ImpostorSaw(), "connections=1 bytes=0");

  // Root's own server in the same shared folder is the one root's client
  // reads, once the stranger's socket is out of the way.
  impostor_.reset();
  ASSERT_EQ(::unlink(socket.c_str()), 0);
  ChildOptions options;
  options.argv = {kDemoServer, "--ready-fd", "3", "--pages", "12"};
  options.env = Environment({"WIREX_RUNTIME_DIR=" + shared});
  options.readyPipe = true;
  ChildProcess server(options);
  ASSERT_EQ(server.ReadReadyLine(kBound), "ready") << server.Stderr();
  Finished reader = Run({kDemoClient}, {"WIREX_RUNTIME_DIR=" + shared});
  EXPECT_TRUE(reader.status.Succeeded()) << reader;
  EXPECT_THAT(reader.output, HasSubstr("the billing counter reads 12 pages")) << reader;
}

}  // namespace
