/*
 * Checks how the runtime's settings come out of environment variables and of values given in code.
 * FromEnvironment is tested as the tolerant path, where an unusable variable yields a default or a
 * limit plus one warning. Check is the strict one, which throws for a bad value from code, and
 * Resolve combines both sources. The fixture clears the variables around each test, and a
 * CaptureSink made before the settings are read shows what was logged. Get and SetRuntimeSettings
 * act on state shared by the whole process, which the fixture does not reset, so tests that use
 * them depend on what ran earlier in the same process.
 */
#include "core/Settings.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "WindowsApi.h"
// After windows.h.
#include <sddl.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kovo/qel/CaptureSink.h"

namespace brix::corekit::wirex {
namespace {

// SetUp saves and clears these names, and ParsesEachVariable clears them again before each row of
// its table.
const char* const kVariables[] = {"WIREX_RUNTIME_DIR", "WIREX_TRANSPORT", "WIREX_MAX_FRAME_BYTES",
                                  "WIREX_MAX_STUBS",   "WIREX_MAX_CALLS", "WIREX_CONNECT_TIMEOUT_MS",
                                  "WIREX_CALL_TIMEOUT_MS", "WIREX_SERVER_THREADS", "WIREX_MAX_CONNECTIONS",
                                  "WIREX_MAX_PENDING_BYTES", "WIREX_LOG_CALLS", "WIREX_MAX_SERVER_THREADS",
                                  "WIREX_MAX_LANES", "XDG_RUNTIME_DIR"};

// Starts every test from an environment without the runtime's variables and
// puts the process's own values back afterwards.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      // The text is copied into saved_ before unsetenv runs, because the pointer from getenv may
      // not outlive a change to the environment. A null pointer becomes nullopt, which keeps a
      // variable that was unset apart from one that was set to nothing.
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    // A name with no saved value is unset rather than set to an empty string, so a variable that a
    // test added does not linger for the next one.
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // GoogleTest builds a new fixture object for each test, so this list starts empty and SetUp can
  // simply append.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Where services live by default: a folder named by the user id on POSIX
// systems; on Windows a pipe namespace named by the user's SID, read here
// from the process token rather than through the runtime.
std::string DefaultRuntimeDir() {
#ifdef _WIN32
  // A failure on the way yields a placeholder such as "(no token)" instead of an error, and it
  // then shows up in the comparison that uses the result. When the token cannot be opened there is
  // no handle to close, hence the early return.
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "(no token)";
  // Holds the TOKEN_USER structure and, behind it, the SID that its pointer refers to. The buffer
  // must therefore live until the SID has been turned into text. A SID takes at most 68 bytes, so
  // 512 is ample.
  std::vector<unsigned char> buffer(512);
  DWORD size = 0;
  std::string sid = "(no user)";
  if (::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
    char* text = nullptr;
    if (::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      // Copied first, since the text belongs to a LocalAlloc block that the next line releases.
      sid = text;
      ::LocalFree(text);
    }
  }
  ::CloseHandle(token);
  return "\\\\.\\wirex\\" + sid;
#else
  // Uses the effective user id, so a process running as uid 1000 gets /tmp/wirex-1000.
  return "/tmp/wirex-" + std::to_string(::geteuid());
#endif
}

// Keeps only entries of severity 3 from the component "WIREX", in the order they were logged.
// Anything else is dropped, so tests that must rule out other entries also look at sink.Logs()
// itself.
std::vector<kovo::qel::Record> Warnings(const kovo::qel::CaptureSink& sink) {
  std::vector<kovo::qel::Record> out;
  for (const auto& r : sink.Logs())
    if (r.severity == 3 && r.component == "WIREX") out.push_back(r);
  return out;
}

// Relies on SetUp having cleared the variables, so each value seen here is the built-in one.
TEST_F(SettingsTest, DefaultsWithoutEnvironment) {
  kovo::qel::CaptureSink sink;
  const Settings s = Settings::FromEnvironment();
  EXPECT_EQ(s.runtimeDir, DefaultRuntimeDir());
  EXPECT_FALSE(s.inprocessOnly);
  // 4 shifted left by 20 is 4194304 bytes, the number that ParsesEachVariable expects when the
  // frame size cannot be parsed.
  EXPECT_EQ(s.maxFrameBytes, std::size_t{4} << 20);
  EXPECT_EQ(s.maxStubsPerConnection, 100000u);
  EXPECT_EQ(s.maxCallsInFlight, 1024u);
  EXPECT_EQ(s.maxLanes, 32u);
  EXPECT_EQ(s.connectTimeoutMs, 10000);
  EXPECT_EQ(s.callTimeoutMs, 60000);
  // This default is computed at run time, so the test compares it with the function that supplies
  // it and then pins only its range, 2 to 64. Those are the same limits that WIREX_SERVER_THREADS
  // is held to.
  EXPECT_EQ(s.serverThreads, Settings::DefaultServerThreads());
  EXPECT_GE(s.serverThreads, 2u);
  EXPECT_LE(s.serverThreads, 64u);
  EXPECT_EQ(s.maxConnections, 4096u);
  EXPECT_EQ(s.maxPendingBytes, std::size_t{64} << 20);
  EXPECT_EQ(s.maxServerThreads, 128u);
  // Absent variables are normal and must not cause any log entry.
  EXPECT_TRUE(sink.Logs().empty());
}

// Runs a table of environments through FromEnvironment and compares one resulting field, as text,
// with the expected value. Each row also states whether a warning is due, so a value that is
// silently corrected fails just as a wrong result does.
TEST_F(SettingsTest, ParsesEachVariable) {
  using Field = std::function<std::string(const Settings&)>;
  // These readers turn a member into text, so that paths, flags and numbers of different types fit
  // one column of expected values.
  const Field dir = [](const Settings& s) { return s.runtimeDir; };
  const Field inprocess = [](const Settings& s) { return std::string(s.inprocessOnly ? "true" : "false"); };
  const Field frame = [](const Settings& s) { return std::to_string(s.maxFrameBytes); };
  const Field stubs = [](const Settings& s) { return std::to_string(s.maxStubsPerConnection); };
  const Field calls = [](const Settings& s) { return std::to_string(s.maxCallsInFlight); };
  const Field lanes = [](const Settings& s) { return std::to_string(s.maxLanes); };
  const Field timeout = [](const Settings& s) { return std::to_string(s.connectTimeoutMs); };
  const Field callTimeout = [](const Settings& s) { return std::to_string(s.callTimeoutMs); };
  const Field threads = [](const Settings& s) { return std::to_string(s.serverThreads); };
  const Field connections = [](const Settings& s) { return std::to_string(s.maxConnections); };
  const Field pending = [](const Settings& s) { return std::to_string(s.maxPendingBytes); };
  const Field mostThreads = [](const Settings& s) { return std::to_string(s.maxServerThreads); };
  // Rows whose fallback depends on the machine or the user take their expected value from here and
  // from tmpDefault instead of a literal.
  const std::string cpus = std::to_string(Settings::DefaultServerThreads());
  const std::string tmpDefault = DefaultRuntimeDir();
  struct Row {
    // The variable that a warning is about must come first, because the check below looks for the
    // name and value of entry 0. A row that expects a warning therefore needs at least one entry,
    // while a row without one may leave this empty.
    std::vector<std::pair<const char*, const char*>> env;
    Field field;
    std::string expected;
    bool warns;
  };
  // Text that is not plain digits, such as "4k", "+5", " 100" or "-5", gives the default. A number
  // above the top gives the top, even when it does not fit 64 bits: 18446744073709551616 is 2 to
  // the power 64 and yields 1073741824 for the frame size. Below the bottom it depends on the
  // variable: a frame size of 63 or 0 rises to 64, and 1 server thread rises to 2, but 0 server
  // threads or 0 stubs falls back to the default. Most ranges are probed at a limit and one step
  // beyond it.
  const std::vector<Row> rows = {
#ifdef _WIN32
      // XDG_RUNTIME_DIR means nothing there: the default stays the user's.
      {{{"XDG_RUNTIME_DIR", "C:\\run\\user\\5"}}, dir, tmpDefault, false},
      {{{"WIREX_RUNTIME_DIR", "C:\\srv\\sockets\\"}, {"XDG_RUNTIME_DIR", "C:\\run"}}, dir, "C:\\srv\\sockets", false},
      {{{"WIREX_RUNTIME_DIR", "c:/srv/sockets//"}}, dir, "c:/srv/sockets", false},
      {{{"WIREX_RUNTIME_DIR", "C:\\"}}, dir, "C:\\", false},
      {{{"WIREX_RUNTIME_DIR", "\\\\server\\share\\x\\"}}, dir, "\\\\server\\share\\x", false},
      {{{"WIREX_RUNTIME_DIR", "//server/share"}}, dir, "//server/share", false},
      {{{"WIREX_RUNTIME_DIR", "sockets"}}, dir, tmpDefault, true},
      // Relative to each process's current drive or folder.
      {{{"WIREX_RUNTIME_DIR", "C:sockets"}}, dir, tmpDefault, true},
      {{{"WIREX_RUNTIME_DIR", "\\sockets"}}, dir, tmpDefault, true},
      {{{"WIREX_RUNTIME_DIR", "/srv/sockets"}}, dir, tmpDefault, true},
      {{{"WIREX_RUNTIME_DIR", "\\\\\\x"}}, dir, tmpDefault, true},
#else
      {{{"XDG_RUNTIME_DIR", "/run/user/5"}}, dir, "/run/user/5/wirex", false},
      {{{"XDG_RUNTIME_DIR", "/run/user/5//"}}, dir, "/run/user/5/wirex", false},
      {{{"XDG_RUNTIME_DIR", "run/user/5"}}, dir, tmpDefault, false},
      {{{"XDG_RUNTIME_DIR", ""}}, dir, tmpDefault, false},
      {{{"WIREX_RUNTIME_DIR", "/srv/sockets/"}, {"XDG_RUNTIME_DIR", "/run/user/5"}}, dir, "/srv/sockets", false},
      {{{"WIREX_RUNTIME_DIR", ""}}, dir, tmpDefault, false},
      {{{"WIREX_RUNTIME_DIR", "sockets"}}, dir, tmpDefault, true},
#endif
      {{{"WIREX_TRANSPORT", "inprocess"}}, inprocess, "true", false},
      {{{"WIREX_TRANSPORT", ""}}, inprocess, "false", false},
      {{{"WIREX_TRANSPORT", "socket"}}, inprocess, "false", false},
      {{{"WIREX_TRANSPORT", "INPROCESS"}}, inprocess, "false", true},
      {{{"WIREX_TRANSPORT", "tcp"}}, inprocess, "false", true},
      {{{"WIREX_MAX_FRAME_BYTES", "1024"}}, frame, "1024", false},
      {{{"WIREX_MAX_FRAME_BYTES", "64"}}, frame, "64", false},
      {{{"WIREX_MAX_FRAME_BYTES", "1073741824"}}, frame, "1073741824", false},
      {{{"WIREX_MAX_FRAME_BYTES", "63"}}, frame, "64", true},
      {{{"WIREX_MAX_FRAME_BYTES", "0"}}, frame, "64", true},
      {{{"WIREX_MAX_FRAME_BYTES", "1073741825"}}, frame, "1073741824", true},
      {{{"WIREX_MAX_FRAME_BYTES", "4k"}}, frame, "4194304", true},
      {{{"WIREX_MAX_FRAME_BYTES", "-5"}}, frame, "4194304", true},
      {{{"WIREX_MAX_FRAME_BYTES", " 100"}}, frame, "4194304", true},
      {{{"WIREX_MAX_FRAME_BYTES", "99999999999999999999999"}}, frame, "1073741824", true},
      {{{"WIREX_MAX_FRAME_BYTES", "18446744073709551616"}}, frame, "1073741824", true},
      {{{"WIREX_MAX_STUBS", "5"}}, stubs, "5", false},
      {{{"WIREX_MAX_STUBS", "0"}}, stubs, "100000", true},
      {{{"WIREX_MAX_STUBS", "+5"}}, stubs, "100000", true},
      {{{"WIREX_MAX_STUBS", "16777216"}}, stubs, "16777216", false},
      {{{"WIREX_MAX_STUBS", "16777217"}}, stubs, "16777216", true},
      {{{"WIREX_MAX_STUBS", "99999999999999999999999"}}, stubs, "16777216", true},
      {{{"WIREX_MAX_CALLS", "1"}}, calls, "1", false},
      {{{"WIREX_MAX_CALLS", "0"}}, calls, "1024", true},
      {{{"WIREX_MAX_CALLS", "many"}}, calls, "1024", true},
      {{{"WIREX_MAX_CALLS", "1048576"}}, calls, "1048576", false},
      {{{"WIREX_MAX_CALLS", "1048577"}}, calls, "1048576", true},
      {{{"WIREX_MAX_LANES", "1"}}, lanes, "1", false},
      {{{"WIREX_MAX_LANES", "0"}}, lanes, "32", true},
      {{{"WIREX_MAX_LANES", "256"}}, lanes, "256", false},
      {{{"WIREX_MAX_LANES", "257"}}, lanes, "256", true},
      {{{"WIREX_CONNECT_TIMEOUT_MS", "250"}}, timeout, "250", false},
      {{{"WIREX_CONNECT_TIMEOUT_MS", "1"}}, timeout, "1", false},
      {{{"WIREX_CONNECT_TIMEOUT_MS", "600000"}}, timeout, "600000", false},
      {{{"WIREX_CONNECT_TIMEOUT_MS", "600001"}}, timeout, "600000", true},
      {{{"WIREX_CONNECT_TIMEOUT_MS", "99999999999999999999999"}}, timeout, "600000", true},
      {{{"WIREX_CONNECT_TIMEOUT_MS", "0"}}, timeout, "10000", true},
      {{{"WIREX_CONNECT_TIMEOUT_MS", "-1"}}, timeout, "10000", true},
      {{{"WIREX_CONNECT_TIMEOUT_MS", "5s"}}, timeout, "10000", true},
      // A bound by default; 0 asks for none. A value that cannot be used
      // gives the default, except one above the top, which gives the top.
      {{}, callTimeout, "60000", false},
      {{{"WIREX_CALL_TIMEOUT_MS", ""}}, callTimeout, "60000", false},
      {{{"WIREX_CALL_TIMEOUT_MS", "0"}}, callTimeout, "0", false},
      {{{"WIREX_CALL_TIMEOUT_MS", "00"}}, callTimeout, "0", false},
      {{{"WIREX_CALL_TIMEOUT_MS", "1"}}, callTimeout, "1", false},
      {{{"WIREX_CALL_TIMEOUT_MS", "30000"}}, callTimeout, "30000", false},
      {{{"WIREX_CALL_TIMEOUT_MS", "600000"}}, callTimeout, "600000", false},
      {{{"WIREX_CALL_TIMEOUT_MS", "600001"}}, callTimeout, "600000", true},
      {{{"WIREX_CALL_TIMEOUT_MS", "-1"}}, callTimeout, "60000", true},
      {{{"WIREX_CALL_TIMEOUT_MS", "-0"}}, callTimeout, "60000", true},
      {{{"WIREX_CALL_TIMEOUT_MS", "2m"}}, callTimeout, "60000", true},
      {{{"WIREX_CALL_TIMEOUT_MS", "99999999999999999999999"}}, callTimeout, "600000", true},
      {{{"WIREX_SERVER_THREADS", "8"}}, threads, "8", false},
      {{{"WIREX_SERVER_THREADS", "2"}}, threads, "2", false},
      {{{"WIREX_SERVER_THREADS", "64"}}, threads, "64", false},
      {{{"WIREX_SERVER_THREADS", "1"}}, threads, "2", true},
      {{{"WIREX_SERVER_THREADS", "65"}}, threads, "64", true},
      {{{"WIREX_SERVER_THREADS", "99999999999999999999999"}}, threads, "64", true},
      {{{"WIREX_SERVER_THREADS", "0"}}, threads, cpus, true},
      {{{"WIREX_SERVER_THREADS", "four"}}, threads, cpus, true},
      {{{"WIREX_MAX_CONNECTIONS", "1"}}, connections, "1", false},
      {{{"WIREX_MAX_CONNECTIONS", "1048576"}}, connections, "1048576", false},
      {{{"WIREX_MAX_CONNECTIONS", "1048577"}}, connections, "1048576", true},
      {{{"WIREX_MAX_CONNECTIONS", "0"}}, connections, "4096", true},
      {{{"WIREX_MAX_CONNECTIONS", "-3"}}, connections, "4096", true},
      {{{"WIREX_MAX_PENDING_BYTES", "65536"}}, pending, "65536", false},
      {{{"WIREX_MAX_PENDING_BYTES", "1073741824"}}, pending, "1073741824", false},
      {{{"WIREX_MAX_PENDING_BYTES", "65535"}}, pending, "65536", true},
      {{{"WIREX_MAX_PENDING_BYTES", "1073741825"}}, pending, "1073741824", true},
      {{{"WIREX_MAX_PENDING_BYTES", "64M"}}, pending, "67108864", true},
      // The most workers are never fewer than the core ones.
      {{{"WIREX_MAX_SERVER_THREADS", "200"}}, mostThreads, "200", false},
      {{{"WIREX_MAX_SERVER_THREADS", "1024"}}, mostThreads, "1024", false},
      {{{"WIREX_MAX_SERVER_THREADS", "1025"}}, mostThreads, "1024", true},
      {{{"WIREX_MAX_SERVER_THREADS", "0"}}, mostThreads, "128", true},
      {{{"WIREX_MAX_SERVER_THREADS", "8"}, {"WIREX_SERVER_THREADS", "8"}}, mostThreads, "8", false},
      {{{"WIREX_MAX_SERVER_THREADS", "4"}, {"WIREX_SERVER_THREADS", "8"}}, mostThreads, "8", true},
  };
  for (const Row& row : rows) {
    std::string label;
    // Shows the row's settings in failure messages, for example WIREX_MAX_STUBS="0", since all
    // rows share the same check lines.
    for (const auto& [name, value] : row.env) label += std::string(name) + "=\"" + value + "\" ";
    SCOPED_TRACE(label);
    // SetUp runs once per test, not per row, so without this the variables of the previous row
    // would still be set and could change this result.
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : row.env) ::setenv(name, value, 1);

    // A new sink for each row, created before the settings are read, so that the count below
    // covers this row alone.
    kovo::qel::CaptureSink sink;
    const Settings s = Settings::FromEnvironment();
    EXPECT_EQ(row.field(s), row.expected);
    const auto warnings = Warnings(sink);
    // Fatal on purpose: warnings[0] is read next and must exist. A mismatch ends the whole test,
    // so later rows are not tried.
    ASSERT_EQ(warnings.size(), row.warns ? 1u : 0u);
    if (row.warns) {
      // The entry names the variable and the value it could not use.
      EXPECT_NE(warnings[0].text.find(row.env[0].first), std::string::npos) << warnings[0].text;
      // The raw text is expected, not the corrected number: for "63" the entry must contain 63,
      // although 64 is what takes effect.
      EXPECT_NE(warnings[0].text.find(row.env[0].second), std::string::npos) << warnings[0].text;
    }
    // Equal sizes mean that nothing was logged besides the warnings already counted.
    EXPECT_EQ(sink.Logs().size(), warnings.size());
  }
}

// Three variables are bad in three ways: an unknown word, a non-number and a number below the
// range. Each must be reported by itself, with reading carried on after the first, and the frame
// size, which was not set, must keep its default.
TEST_F(SettingsTest, BadValuesWarnOncePerVariable) {
  ::setenv("WIREX_TRANSPORT", "tcp", 1);
  ::setenv("WIREX_MAX_STUBS", "x", 1);
  ::setenv("WIREX_MAX_CALLS", "0", 1);
  kovo::qel::CaptureSink sink;
  const Settings s = Settings::FromEnvironment();
  EXPECT_EQ(Warnings(sink).size(), 3u);
  EXPECT_EQ(s.maxFrameBytes, std::size_t{4} << 20);
}

TEST_F(SettingsTest, GetReadsTheEnvironmentOnce) {
  const Settings& first = Settings::Get();
  // Copied now because first and second should be the same object, and comparing that object with
  // itself would prove nothing.
  const std::size_t calls = first.maxCallsInFlight;
  ::setenv("WIREX_MAX_CALLS", calls == 7 ? "8" : "7", 1);
  // The variable has just been changed to a number that differs from calls: normally 7, or 8 if
  // calls is already 7. A Get that read the environment again would show it.
  const Settings& second = Settings::Get();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.maxCallsInFlight, calls);
  // Confirms that the change was visible to a fresh read, so the unchanged result above comes from
  // Get keeping its first answer.
  EXPECT_NE(Settings::FromEnvironment().maxCallsInFlight, calls);
}

// Settings from code fill in where the environment is silent; a variable
// that is set wins, as an operator's word does.
TEST_F(SettingsTest, CodeFillsInWhereTheEnvironmentIsSilentAndTheEnvironmentWins) {
#ifdef _WIN32
  // Written without a trailing separator, while the runtimeDir row adds a slash to it. That row
  // thus also checks that a folder given in code is trimmed as one from the environment is.
  const std::string codeDir = "C:\\from\\code", envDir = "C:\\from\\env";
#else
  const std::string codeDir = "/from/code", envDir = "/from/env";
#endif
  using Field = std::function<std::string(const Settings&)>;
  // One setting with both of its sources. The value from code and the one from the environment
  // must lead to different field texts, or the test could not tell which of them won.
  struct Row {
    const char* name;
    std::function<void(RuntimeSettings&)> set;
    const char* variable;
    std::string envValue;
    Field field;
    std::string fromCode;
  };
  // The values lie inside their ranges, because a warning would fail the check for an empty log.
  // The pairs for thread counts also avoid the rule that maxServerThreads is not below
  // serverThreads: 70 and 90 exceed the largest default of 64, and 3 and 9 stay under the default
  // maximum of 128.
  const std::vector<Row> rows = {
      {"runtimeDir", [&](RuntimeSettings& c) { c.runtimeDir = codeDir + "/"; }, "WIREX_RUNTIME_DIR", envDir,
       [](const Settings& s) { return s.runtimeDir; }, codeDir},
      {"transport", [](RuntimeSettings& c) { c.transport = "inprocess"; }, "WIREX_TRANSPORT", "socket",
       [](const Settings& s) { return std::string(s.inprocessOnly ? "inprocess" : "socket"); }, "inprocess"},
      {"connectTimeoutMs", [](RuntimeSettings& c) { c.connectTimeoutMs = 1234; }, "WIREX_CONNECT_TIMEOUT_MS", "99",
       [](const Settings& s) { return std::to_string(s.connectTimeoutMs); }, "1234"},
      {"callTimeoutMs", [](RuntimeSettings& c) { c.callTimeoutMs = 4321; }, "WIREX_CALL_TIMEOUT_MS", "99",
       [](const Settings& s) { return std::to_string(s.callTimeoutMs); }, "4321"},
      {"maxCalls", [](RuntimeSettings& c) { c.maxCalls = 7; }, "WIREX_MAX_CALLS", "99",
       [](const Settings& s) { return std::to_string(s.maxCallsInFlight); }, "7"},
      {"maxLanes", [](RuntimeSettings& c) { c.maxLanes = 5; }, "WIREX_MAX_LANES", "9",
       [](const Settings& s) { return std::to_string(s.maxLanes); }, "5"},
      {"serverThreads", [](RuntimeSettings& c) { c.serverThreads = 3; }, "WIREX_SERVER_THREADS", "9",
       [](const Settings& s) { return std::to_string(s.serverThreads); }, "3"},
      {"maxServerThreads", [](RuntimeSettings& c) { c.maxServerThreads = 70; }, "WIREX_MAX_SERVER_THREADS", "90",
       [](const Settings& s) { return std::to_string(s.maxServerThreads); }, "70"},
      {"maxConnections", [](RuntimeSettings& c) { c.maxConnections = 5; }, "WIREX_MAX_CONNECTIONS", "99",
       [](const Settings& s) { return std::to_string(s.maxConnections); }, "5"},
      {"maxPendingBytes", [](RuntimeSettings& c) { c.maxPendingBytes = 70000; }, "WIREX_MAX_PENDING_BYTES", "80000",
       [](const Settings& s) { return std::to_string(s.maxPendingBytes); }, "70000"},
      {"maxStubs", [](RuntimeSettings& c) { c.maxStubs = 11; }, "WIREX_MAX_STUBS", "99",
       [](const Settings& s) { return std::to_string(s.maxStubsPerConnection); }, "11"},
      {"maxFrameBytes", [](RuntimeSettings& c) { c.maxFrameBytes = 100; }, "WIREX_MAX_FRAME_BYTES", "99",
       [](const Settings& s) { return std::to_string(s.maxFrameBytes); }, "100"},
      {"logCalls", [](RuntimeSettings& c) { c.logCalls = true; }, "WIREX_LOG_CALLS", "",
       [](const Settings& s) { return std::string(s.logCalls ? "on" : "off"); }, "on"},
      {"logConnections", [](RuntimeSettings& c) { c.logConnections = true; }, "WIREX_LOG_CONNECTIONS", "",
       [](const Settings& s) { return std::string(s.logConnections ? "on" : "off"); }, "on"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RuntimeSettings code;
    row.set(code);
    // Shows that the value is acceptable to Check, so a wrong result further down concerns the
    // merging and not the range.
    ASSERT_NO_THROW(Settings::Check(code));
    kovo::qel::CaptureSink sink;
    ::unsetenv(row.variable);
    // The variable was unset just before, so the value from code has to come through.
    EXPECT_EQ(row.field(Settings::Resolve(code)), row.fromCode);
    if (!row.envValue.empty()) {
      ::setenv(row.variable, row.envValue.c_str(), 1);
      // With both sources present, the result must equal what the environment alone gives. For
      // maxCalls, code says 7 and the variable says 99, so both sides read 99.
      EXPECT_EQ(row.field(Settings::Resolve(code)), row.field(Settings::FromEnvironment()));
      // Guards the comparison above: if the two sources gave the same text, it would pass
      // whichever one was used.
      EXPECT_NE(row.field(Settings::Resolve(code)), row.fromCode);
      ::unsetenv(row.variable);
    }
    EXPECT_TRUE(sink.Logs().empty());
  }
}

// Values from code are not corrected as environment values are. A frame size of 63 becomes 64 with
// a warning when it comes from the variable, but here Check must throw, and its message must let
// the caller find the setting and its range.
TEST_F(SettingsTest, CodeValuesOutOfBoundsAreRefusedNamingTheSettingAndItsRange) {
  struct Row {
    std::function<void(RuntimeSettings&)> set;
    // Pieces of text that must all occur in the message. The first is also used as the trace
    // label, so the list may not be empty.
    std::vector<std::string> named;
  };
  const std::vector<Row> rows = {
      {[](RuntimeSettings& c) { c.runtimeDir = "relative/dir"; }, {"runtimeDir", "WIREX_RUNTIME_DIR", "absolute"}},
      {[](RuntimeSettings& c) { c.runtimeDir = ""; }, {"runtimeDir", "absolute"}},
      {[](RuntimeSettings& c) { c.transport = "tcp"; }, {"transport", "WIREX_TRANSPORT", "inprocess"}},
      {[](RuntimeSettings& c) { c.connectTimeoutMs = 0; }, {"connectTimeoutMs", "WIREX_CONNECT_TIMEOUT_MS", "[1, 600000]"}},
      {[](RuntimeSettings& c) { c.connectTimeoutMs = 600001; }, {"connectTimeoutMs", "[1, 600000]"}},
      {[](RuntimeSettings& c) { c.callTimeoutMs = -1; }, {"callTimeoutMs", "WIREX_CALL_TIMEOUT_MS", "[0, 600000]"}},
      {[](RuntimeSettings& c) { c.maxCalls = 0; }, {"maxCalls", "WIREX_MAX_CALLS", "[1, 1048576]"}},
      {[](RuntimeSettings& c) { c.maxLanes = 257; }, {"maxLanes", "WIREX_MAX_LANES", "[1, 256]"}},
      {[](RuntimeSettings& c) { c.serverThreads = 1; }, {"serverThreads", "WIREX_SERVER_THREADS", "[2, 64]"}},
      {[](RuntimeSettings& c) { c.serverThreads = 65; }, {"serverThreads", "[2, 64]"}},
      {[](RuntimeSettings& c) { c.maxConnections = 0; }, {"maxConnections", "WIREX_MAX_CONNECTIONS"}},
      {[](RuntimeSettings& c) { c.maxServerThreads = 1025; }, {"maxServerThreads", "WIREX_MAX_SERVER_THREADS", "[2, 1024]"}},
      {[](RuntimeSettings& c) {
         // Both numbers are within their own ranges, as 4 lies in [2, 1024]. Only their relation
         // is wrong, so the message has to quote the other setting and its value, 8.
         c.serverThreads = 8;
         c.maxServerThreads = 4;
       },
       {"maxServerThreads", "below serverThreads (8)"}},
      {[](RuntimeSettings& c) { c.maxPendingBytes = 65535; }, {"maxPendingBytes", "[65536, 1073741824]"}},
      {[](RuntimeSettings& c) { c.maxStubs = 16777217; }, {"maxStubs", "WIREX_MAX_STUBS", "[1, 16777216]"}},
      {[](RuntimeSettings& c) { c.maxFrameBytes = 63; }, {"maxFrameBytes", "WIREX_MAX_FRAME_BYTES", "[64, 1073741824]"}},
  };
  for (const Row& row : rows) {
    RuntimeSettings code;
    code.maxCalls = 5;  // a good value beside the bad one
    // Applied after the good value, so that the row testing maxCalls replaces the 5 with its 0.
    row.set(code);
    SCOPED_TRACE(row.named[0]);
    try {
      Settings::Check(code);
      // Reached only if Check returned normally. The failure is not fatal, so the remaining rows
      // still run.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      for (const std::string& part : row.named) EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  }
}

// SetRuntimeSettings counts until the runtime first reads its settings, and
// is refused after, so a program learns that its settings came too late.
TEST_F(SettingsTest, SettingsFromCodeAreInForceFromTheFirstUseAndRefusedAfter) {
  // Settings are fixed once per process and cannot be reset here. If an earlier test such as
  // GetReadsTheEnvironmentOnce has already called Get, the early phase this test needs is over.
  if (Settings::InForce()) GTEST_SKIP() << "this process read its settings before this test (run it alone)";
  RuntimeSettings bad;
  bad.maxCalls = 0;
  // A refused call must not use up the chance to set values: the valid call below still has to
  // succeed.
  EXPECT_THROW(SetRuntimeSettings(bad), std::invalid_argument);
  RuntimeSettings code;
  code.maxCalls = 77;
  // Zero is a real value here, meaning no limit on a call, and must not be mistaken for a setting
  // left out. The check below therefore expects an optional holding 0.
  code.callTimeoutMs = 0;
  // The 77 can take effect only because SetUp removed WIREX_MAX_CALLS, since a variable that is
  // set wins over code.
  SetRuntimeSettings(code);
  const RuntimeSettings inForce = GetRuntimeSettings();
  EXPECT_EQ(inForce.maxCalls, std::optional<std::size_t>(77));
  EXPECT_EQ(inForce.callTimeoutMs, std::optional<int>(0));
  // Settings that the code left out come back filled with the defaults in force, not as empty
  // optionals.
  EXPECT_EQ(inForce.maxStubs, std::optional<std::size_t>(Settings::kDefaultMaxStubs));
  EXPECT_EQ(inForce.maxLanes, std::optional<std::size_t>(Settings::kDefaultMaxLanes));
  EXPECT_EQ(Settings::Get().maxCallsInFlight, 77u);
  // These are the same values that were accepted above, so the refusal is about the moment and not
  // the content. That matters because std::invalid_argument derives from std::logic_error and
  // would satisfy this check too.
  EXPECT_THROW(SetRuntimeSettings(code), std::logic_error);
  // The refused call must leave the settings in force as they were. TearDown restores only the
  // environment, so 77 stays in force for the rest of the process.
  EXPECT_EQ(Settings::Get().maxCallsInFlight, 77u);
}

}  // namespace
}  // namespace brix::corekit::wirex
