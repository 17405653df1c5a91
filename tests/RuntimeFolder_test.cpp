/*
 * Checks how socket paths are built from a service name and a folder, and how that folder is
 * created, vetted and opened. The path tests are plain tables, while the others work on real
 * directories in a scratch folder. Most of what they pin down is one distinction: the default
 * folder, which follows XDG_RUNTIME_DIR, is held to stricter rules than a folder the caller names.
 * Tests therefore set that variable before they ask for the default, and moving it turns the same
 * path from default into named.
 */
#include "transport/posix/RuntimeFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ServerNotTrusted.h"
#include "core/Settings.h"

namespace brix::corekit::wirex {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type but keeps the setuid, setgid and sticky bits: a directory's 040700 becomes 0700.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// False for a missing path, and also for a symbolic link to a directory, since lstat does not
// follow it.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A scratch folder per test, and XDG_RUNTIME_DIR pointed into it so the
// default folder lies there too; both are put back afterwards.
class RuntimeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/wirex-folder-test-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    base_ = name;
    // Only remembers the variable; a test that needs the default folder inside the scratch folder
    // sets it itself.
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR")) savedXdg_ = xdg;
  }
  void TearDown() override {
    if (savedXdg_) {
      ::setenv("XDG_RUNTIME_DIR", savedXdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  std::string Path(const std::string& relative) const { return base_ + "/" + relative; }

  std::string base_;

 private:
  // Empty means the variable was unset, which TearDown restores with unsetenv; a variable set to
  // an empty string is put back as such.
  std::optional<std::string> savedXdg_;
};

TEST(RuntimeFolderSocketPath, RefusesBadServiceNames) {
  const std::size_t max = RuntimeFolder::MaxSocketPathLength();
  struct Row {
    const char* name;
    std::string service;
    std::string location;
  };
  // The NUL rows pass explicit lengths, because a plain literal would end at the NUL and look
  // valid. For the limit row, "/run/x" and the joining slash take 7 bytes, so a name of max - 6
  // gives max + 1.
  const std::vector<Row> rows = {
      {"empty", "", "/run/x"},
      {"dot", ".", "/run/x"},
      {"dot dot", "..", "/run/x"},
      {"slash inside", "a/b", "/run/x"},
      {"leading slash", "/etc", "/run/x"},
      {"trailing slash", "name/", "/run/x"},
      {"NUL byte", std::string("na\0me", 5), "/run/x"},
      {"name alone too long", std::string(max, 'n'), "/"},
      {"path one past the limit", std::string(max - 6, 'n'), "/run/x"},
      {"NUL in the location", "name", std::string("/run\0x", 6)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW(RuntimeFolder::SocketPath(row.service, row.location), std::invalid_argument);
  }
}

TEST(RuntimeFolderSocketPath, JoinsFolderAndName) {
  const std::size_t max = RuntimeFolder::MaxSocketPathLength();
  struct Row {
    std::string service;
    std::string location;
    std::string path;
  };
  // Trailing slashes collapse into one separator, and the root stays a single slash. Dots are
  // refused only when they are the whole name. An empty location falls back to the configured
  // runtime folder. The last row is exactly max bytes long, one less than the row refused above.
  const std::vector<Row> rows = {
      {"VEXOPRINTERBILLINGCOUNTER", "/run/x", "/run/x/VEXOPRINTERBILLINGCOUNTER"},
      {"svc", "/run/x///", "/run/x/svc"},
      {"svc", "/", "/svc"},
      {".hidden", "/run/x", "/run/x/.hidden"},
      {"a..b", "/run/x", "/run/x/a..b"},
      {"svc", "", Settings::Get().runtimeDir + "/svc"},
      {std::string(max - 7, 'n'), "/run/x", "/run/x/" + std::string(max - 7, 'n')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.service + " in " + row.location);
    EXPECT_EQ(RuntimeFolder::SocketPath(row.service, row.location), row.path);
  }
}

TEST_F(RuntimeFolderTest, CreatesAGivenFolderPrivateButNotItsParents) {
  // The result comes back without the trailing slash that was passed in.
  EXPECT_EQ(RuntimeFolder::Ensure(Path("sockets") + "/"), Path("sockets"));
  EXPECT_TRUE(IsDirectory(Path("sockets")));
  EXPECT_EQ(ModeOf(Path("sockets")), 0700u);

  EXPECT_THROW(RuntimeFolder::Ensure(Path("missing/sockets")), std::runtime_error);
  EXPECT_FALSE(fs::exists(Path("missing")));
}

TEST_F(RuntimeFolderTest, KeepsTheModeOfAnExistingGivenFolder) {
  ASSERT_EQ(::mkdir(Path("shared").c_str(), 0700), 0);
  // chmod ignores the umask, whereas mkdir with 0755 could end up narrower and the test would then
  // prove less.
  ASSERT_EQ(::chmod(Path("shared").c_str(), 0755), 0);
  EXPECT_EQ(RuntimeFolder::Ensure(Path("shared")), Path("shared"));
  EXPECT_EQ(ModeOf(Path("shared")), 0755u);
}

TEST_F(RuntimeFolderTest, RefusesWhatIsNotAPrivateDirectoryOfOurs) {
  std::ofstream(Path("file")) << "x";
  try {
    RuntimeFolder::Ensure(Path("file"));
    ADD_FAILURE() << "a plain file was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(Path("file")), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("not a directory"), std::string::npos) << e.what();
  }

  // The plain file checks above have already run by now; only the ownership half is skipped
  // without root, which chown needs to give a folder away.
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to set up";
  ASSERT_EQ(::mkdir(Path("theirs").c_str(), 0700), 0);
  ASSERT_EQ(::chown(Path("theirs").c_str(), 65534, 65534), 0);
  try {
    RuntimeFolder::Ensure(Path("theirs"));
    ADD_FAILURE() << "a folder of another user was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("uid 65534"), std::string::npos) << e.what();
  }
}

TEST_F(RuntimeFolderTest, DefaultFolderIsCreatedWithParentsAndKeptPrivate) {
  ::setenv("XDG_RUNTIME_DIR", Path("run/user").c_str(), 1);
  const std::string folder = RuntimeFolder::DefaultFolder();
  ASSERT_EQ(folder, Path("run/user/wirex"));

  EXPECT_EQ(RuntimeFolder::Ensure(folder), folder);
  // The missing parents are made too, unlike for a named folder, and each new level must be
  // private, not just the last.
  for (const std::string& made : {Path("run"), Path("run/user"), folder}) {
    SCOPED_TRACE(made);
    EXPECT_TRUE(IsDirectory(made));
    EXPECT_EQ(ModeOf(made), 0700u);
  }

  // An existing default folder is tightened back to 0700, where a named one keeps the mode it has.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(RuntimeFolder::Ensure(folder), folder);
  EXPECT_EQ(ModeOf(folder), 0700u);
}

TEST_F(RuntimeFolderTest, DefaultFolderMustNotBeASymbolicLink) {
  ::setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
  ASSERT_EQ(::mkdir(Path("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(Path("elsewhere").c_str(), Path("wirex").c_str()), 0);
  EXPECT_THROW(RuntimeFolder::Ensure(RuntimeFolder::DefaultFolder()), std::runtime_error);

  // A folder the user names may be a link: the user chose it.
  ::setenv("XDG_RUNTIME_DIR", Path("elsewhere").c_str(), 1);
  // With the variable moved, the default is now elsewhere/wirex, so this same link counts as a
  // named folder. The returned path is the link's own, not its target's.
  EXPECT_EQ(RuntimeFolder::Ensure(Path("wirex")), Path("wirex"));
}

// The default folder lies in a shared place: a client trusts it only as a
// real directory of its own user that nobody else may write. A folder the
// user named is opened as it is; the server's peer check decides there.
TEST_F(RuntimeFolderTest, AClientRefusesADefaultFolderThatMayHaveBeenPlanted) {
  ::setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
  const std::string folder = RuntimeFolder::DefaultFolder();
  ASSERT_EQ(::mkdir(Path("elsewhere").c_str(), 0700), 0);
  const std::string advice =
      ", so a server found there cannot be trusted; remove it, or set WIREX_RUNTIME_DIR to a folder of this user";
  struct Row {
    const char* name;
    std::function<void()> plant;
    std::string why;  // empty: trusted
    // Set for rows whose setup changes the owner; without root they are passed over while the
    // others still run.
    bool needsRoot = false;
  };
  const std::vector<Row> rows = {
      {"private folder", [&] { ::mkdir(folder.c_str(), 0700); }, ""},
      {"symbolic link", [&] { ::symlink(Path("elsewhere").c_str(), folder.c_str()); }, "is a symbolic link"},
      {"open to all", [&] {
         ::mkdir(folder.c_str(), 0700);
         ::chmod(folder.c_str(), 0777);
       },
       "can be written by other users (mode 0777)"},
      {"group may write", [&] {
         ::mkdir(folder.c_str(), 0700);
         ::chmod(folder.c_str(), 0770);
       },
       "can be written by other users (mode 0770)"},
      {"another user's", [&] {
         ::mkdir(folder.c_str(), 0700);
         ::chown(folder.c_str(), 65534, 65534);
       },
       "belongs to uid 65534, not to this user (uid " + std::to_string(::geteuid()) + ")", true},
  };
  // Each row starts with nothing at the folder's path: rmdir clears a directory left by the
  // previous row, unlink clears a link, and the call that does not fit simply fails.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needsRoot && ::geteuid() != 0) continue;
    ::rmdir(folder.c_str());
    ::unlink(folder.c_str());
    row.plant();
    if (row.why.empty()) {
      const RuntimeFolder::Handle handle = RuntimeFolder::OpenForClient(folder);
      EXPECT_TRUE(handle.isPrivate());
      EXPECT_EQ(handle.Describe(), "mode 0700, owner uid " + std::to_string(::geteuid()));
      continue;
    }
    try {
      RuntimeFolder::OpenForClient(folder);
      ADD_FAILURE() << "trusted";
    } catch (const ServerNotTrusted& e) {
      // Compares the whole message, so the path, the reason and the advice are all fixed by this
      // test.
      EXPECT_EQ(e.what(), "runtime folder " + folder + " " + row.why + advice);
    }
  }

  // Named by the user, a link and a shared folder are opened as they are.
  ASSERT_EQ(::mkdir(Path("shared").c_str(), 0700), 0);
  // Set by chmod because the umask could strip the write bits. The sticky bit must show up in the
  // description as the leading 1.
  ASSERT_EQ(::chmod(Path("shared").c_str(), 01777), 0);
  const RuntimeFolder::Handle shared = RuntimeFolder::OpenForClient(Path("shared"));
  EXPECT_FALSE(shared.isPrivate());
  EXPECT_EQ(shared.Describe(), "mode 1777, owner uid " + std::to_string(::geteuid()));
  ::unlink(folder.c_str());
  ::rmdir(folder.c_str());
  ASSERT_EQ(::symlink(Path("elsewhere").c_str(), folder.c_str()), 0);
  ::setenv("XDG_RUNTIME_DIR", Path("elsewhere").c_str(), 1);
  // The default has moved to elsewhere/wirex, so the link is followed, and isPrivate describes the
  // 0700 directory behind it.
  EXPECT_TRUE(RuntimeFolder::OpenForClient(folder).isPrivate());

  // For a client a missing folder is a failed connection, whereas Ensure would create it.
  EXPECT_THROW(RuntimeFolder::OpenForClient(Path("missing")), ConnectError);
}

// Entries are reached through the folder's descriptor, so a folder renamed
// after it was opened is still the one used.
TEST_F(RuntimeFolderTest, EntriesAreReachedThroughTheOpenFolder) {
  ASSERT_EQ(::mkdir(Path("first").c_str(), 0700), 0);
  const RuntimeFolder::Handle handle = RuntimeFolder::OpenForClient(Path("first"));
  const std::string address = handle.EntryAddress("svc");
  // The address goes through this process's own descriptor table, so it means nothing in another
  // process or once the descriptor is closed.
  EXPECT_EQ(address, "/proc/self/fd/" + std::to_string(handle.fd()) + "/svc");
  ASSERT_EQ(::rename(Path("first").c_str(), Path("moved").c_str()), 0);
  // A decoy under the old name: an address built from the path would put the file here, and the
  // last check would catch it.
  ASSERT_EQ(::mkdir(Path("first").c_str(), 0700), 0);
  std::ofstream(address) << "x";
  EXPECT_TRUE(fs::exists(Path("moved/svc")));
  EXPECT_FALSE(fs::exists(Path("first/svc")));
}

}  // namespace
}  // namespace brix::corekit::wirex
