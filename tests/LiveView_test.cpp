// The live view: its wire form (LiveView::Encode and Decode), the
// Prometheus text vpbc makes of it, and vpbc stats / vpbc connections
// against real server processes, an older server among them.

#ifdef _WIN32
#include "WindowsApi.h"
#else
#include <signal.h>
#endif

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "PrometheusText.h"
#include "StatsCommand.h"
#include "brix/corekit/wirex/LiveView.h"

namespace {

using brix::corekit::wirex::LiveView;
using brix::corekit::wirex::ServiceProbe;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using vpbc_test::ChildOptions;
using vpbc_test::ChildProcess;
using vpbc_test::Finished;

// The longest wait for one step on a child process: its first line, its end, or the polling for
// two connections. Each use starts a fresh 30 seconds, so a test with several stuck steps can take
// several times that.
constexpr auto kBound = 30s;

// Writes the low byte first by shifting, so the expected bytes do not depend on the byte order of
// the machine running the test: U32(4096), which is 0x1000, gives 00 10 00 00.
std::string U32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

std::string U64(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// Joins the values with no count in front. Where the wire form carries a count, as before the
// totals and the limits, the caller writes it with U32.
std::string U64s(std::initializer_list<std::uint64_t> values) {
  std::string out;
  for (const std::uint64_t v : values) out += U64(v);
  return out;
}

// A view with every field distinct, so that a field written in another's
// place shows.
LiveView Sample() {
  LiveView v;
  v.serverPid = 4242;
  v.uptimeMs = 5000;
  v.connections = 3;
  v.dataConnections = 4;
  // The position of a value matters here, not only its being distinct: the rendering test expects
  // the third total, 12, as the refusals for other_user, and the first limit, 4096, as
  // WIREX_MAX_CONNECTIONS.
  v.totals = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
  v.limits = {4096, 100000, 4194304, 67108864, 8, 128, 10000, 1};
  LiveView::Connection c;
  c.pid = 77;
  c.user = "1000";
  c.ageMs = 31;
  c.idleMs = 32;
  c.lanes = 2;
  c.objects = 33;
  c.callsInFlight = 34;
  c.callsServed = 35;
  c.bytesIn = 36;
  c.bytesOut = 37;
  v.listed.push_back(c);
  return v;
}

// The wire form of Sample(), field by field.
std::string Head() {
  // The form number, four 64-bit values, then the totals and the limits, each behind its own
  // count. That makes 4 + 32 + 4 + 112 + 4 + 64 = 220 bytes. The count of listed connections is
  // not part of it, so that a test can append a count of its own or leave it out.
  return U32(1) + U64s({4242, 5000, 3, 4}) + U32(14) +
         U64s({10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}) + U32(8) +
         U64s({4096, 100000, 4194304, 67108864, 8, 128, 10000, 1});
}
// The user text comes last, behind its length, since it is the one part that varies in size. Lanes
// takes 4 bytes and the other numbers 8, so a body with user "1000" is 8 + 8 + 8 + 4 + 40 + 4 + 4
// = 76 bytes.
std::string RecordBody(const std::string& user = "1000") {
  return U64(77) + U64(31) + U64(32) + U32(2) + U64s({33, 34, 35, 36, 37}) + U32(static_cast<std::uint32_t>(user.size())) +
         user;
}
// The length in front lets a reader step to the next record even when this one holds fields it
// does not know.
std::string Record(const std::string& body) { return U32(static_cast<std::uint32_t>(body.size())) + body; }

TEST(LiveViewCodecTest, EncodesFieldByFieldAndDecodesBack) {
  // Compared with bytes built by hand, not only decoded again: an encoder and a decoder that
  // swapped the same two fields would still agree with each other.
  const std::string golden = Head() + U32(1) + Record(RecordBody());
  EXPECT_EQ(LiveView::Encode(Sample(), 1 << 20), golden);
  LiveView back;
  std::string problem;
  ASSERT_TRUE(LiveView::Decode(golden, back, problem)) << problem;
  EXPECT_EQ(back.serverPid, 4242);
  EXPECT_EQ(back.uptimeMs, 5000u);
  EXPECT_EQ(back.connections, 3u);
  EXPECT_EQ(back.dataConnections, 4u);
  EXPECT_TRUE(back.totals == Sample().totals);
  EXPECT_TRUE(back.limits == Sample().limits);
  ASSERT_EQ(back.listed.size(), 1u);
  EXPECT_TRUE(back.listed[0] == Sample().listed[0]);
}

TEST(LiveViewCodecTest, TheListIsBoundedByCountAndBytesTheRestCounted) {
  LiveView many = Sample();
  // At 80 bytes a record, 256 of them and the head stay far below the 1 MiB allowed, so it is the
  // count that cuts this list, not the bytes.
  many.listed.assign(LiveView::kMaxListed + 5, Sample().listed[0]);
  // The encoder does not shorten this number along with the list, so a reader can tell that five
  // connections were left out.
  many.connections = many.listed.size();
  LiveView back;
  std::string problem;
  ASSERT_TRUE(LiveView::Decode(LiveView::Encode(many, 1 << 20), back, problem)) << problem;
  EXPECT_EQ(back.listed.size(), std::size_t{LiveView::kMaxListed});
  EXPECT_EQ(back.connections, std::size_t{LiveView::kMaxListed} + 5);

  // Room for the head and two records: the third is left out.
  const std::size_t room = Head().size() + 4 + 2 * Record(RecordBody()).size() + 10;
  // The room is 220 + 4 + 2 * 80 + 10 = 394 bytes. After two records 10 bytes remain and a third
  // needs 80, so it is dropped whole; the count written must say 2, or decoding would fail.
  const std::string cut = LiveView::Encode(many, room);
  EXPECT_LE(cut.size(), room);
  ASSERT_TRUE(LiveView::Decode(cut, back, problem)) << problem;
  EXPECT_EQ(back.listed.size(), 2u);
  // 40 bytes cannot hold even the 220 of the head. Only list entries may be left out to fit, so
  // this is an error and not a shorter answer.
  EXPECT_THROW(LiveView::Encode(many, 40), std::invalid_argument);

  LiveView longUser = Sample();
  // The encoder must cut the text itself, because the decoder refuses a user text past the bound,
  // as the row with 300 characters below shows.
  longUser.listed[0].user.assign(1000, 'u');
  ASSERT_TRUE(LiveView::Decode(LiveView::Encode(longUser, 1 << 20), back, problem)) << problem;
  EXPECT_EQ(back.listed[0].user.size(), std::size_t{LiveView::kMaxUserBytes});
}

TEST(LiveViewCodecTest, MalformedAnswersAreRefusedNewerOnesReadForWhatIsKnown) {
  struct Row {
    const char* name;
    std::string bytes;
    bool ok;
    const char* problem;  // part of the reason, when refused
  };
  const std::string head = Head();
  // Form 2 grows in each place a later form can: a 15th total, a 9th limit, bytes at the end of a
  // record and bytes after the list. The same extra bytes in form 1 are refused, which two of the
  // rows check.
  std::string newer = U32(2) + U64s({4242, 5000, 3, 4}) + U32(15) +
                      U64s({10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 99}) + U32(9) +
                      U64s({4096, 100000, 4194304, 67108864, 8, 128, 10000, 1, 98}) + U32(1) +
                      Record(RecordBody() + "later") + "more";
  // Each refused row is well formed up to its one fault, so that decoding gets as far as the check
  // it is meant for. In "record cut short" the length says 200 and 76 bytes follow; in "user past
  // its record" the last 8 bytes, length and text, are replaced by a length of 50 with 4
  // characters behind it.
  const std::vector<Row> rows = {
      {"empty", "", false, "too short for its head"},
      {"head cut short", head.substr(0, 20), false, "too short"},
      {"totals claim more than there is", U32(1) + U64s({1, 2, 3, 4}) + U32(1000), false, "totals are cut short"},
      {"no list count", head, false, "list of connections is cut short"},
      {"past the list bound", head + U32(LiveView::kMaxListed + 1), false, "past the 256"},
      {"record cut short", head + U32(1) + U32(200) + RecordBody(), false, "connection 0 is cut short"},
      {"user past its record", head + U32(1) + Record(RecordBody().substr(0, RecordBody().size() - 8) + U32(50) + "1000"),
       false, "user text of 50"},
      {"user past the bound", head + U32(1) + Record(RecordBody(std::string(300, 'u'))), false, "user text of 300"},
      {"bytes after a record of this form", head + U32(1) + Record(RecordBody() + "x"), false, "past its fields"},
      {"bytes after the list of this form", head + U32(0) + "x", false, "follow the last connection"},
      {"form 0", U32(0) + head.substr(4) + U32(0), false, "form is 0"},
      {"a newer form: its extra fields skipped", newer, true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveView out;
    // A marker that none of the rows carries as its pid, so a decoder that fills the output before
    // it has checked the whole answer is caught.
    out.serverPid = -5;
    std::string problem;
    EXPECT_EQ(LiveView::Decode(row.bytes, out, problem), row.ok) << problem;
    // These checks fit the form 2 row, the one accepted here. An accepted row of another form
    // would need its own expected format.
    if (row.ok) {
      EXPECT_EQ(out.format, 2u);
      EXPECT_TRUE(out.totals == Sample().totals);
      EXPECT_TRUE(out.limits == Sample().limits);
      ASSERT_EQ(out.listed.size(), 1u);
      EXPECT_TRUE(out.listed[0] == Sample().listed[0]);
    } else {
      EXPECT_THAT(problem, HasSubstr(row.problem));
      EXPECT_EQ(out.serverPid, -5) << "a refused answer leaves the output as it was";
    }
  }
}

TEST(PrometheusTextTest, LabelValuesAndHelpAreEscapedAsTheFormatRequires) {
  struct Row {
    const char* name;
    std::string value;
    std::string label;
    std::string help;
  };
  const std::vector<Row> rows = {
      {"plain", "alice", "alice", "alice"},
      {"a quote", "say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"a backslash", "C:\\users", "C:\\\\users", "C:\\\\users"},
      {"a line feed", "two\nlines", "two\\nlines", "two\\nlines"},
      {"all three", "\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A label value stands in quotes, so quote, backslash and line feed are all escaped. Help text
    // runs to the end of its line, so its quotes stay: the last row's three characters become six
    // as a label and five as help.
    EXPECT_EQ(PrometheusText::EscapeLabel(row.value), row.label);
    EXPECT_EQ(PrometheusText::EscapeHelp(row.value), row.help);
  }
  PrometheusText p;
  p.Family("wirex_x", "gauge", "a\nb");
  p.Sample("wirex_x", {{"user", "q\"b\\n\n"}}, 3);
  // The value is given in milliseconds and written in seconds. 1234005 must become 1234.005:
  // dropping the zeros after the point would give 1234.5. With no labels, no braces are written.
  p.SampleSeconds("wirex_x", {}, 1234005);
  EXPECT_EQ(p.Text(),
            "# HELP wirex_x a\\nb\n# TYPE wirex_x gauge\nwirex_x{user=\"q\\\"b\\\\n\\n\"} 3\nwirex_x 1234.005\n");
}

// One line of the text exposition format, as a scraper reads it.
const std::regex kPrometheusLine(
    R"(# HELP wirex_[a-z_]+ ([^\\\n]|\\\\|\\n)*|# TYPE wirex_[a-z_]+ (counter|gauge)|)"
    R"(wirex_[a-z_]+(\{[a-z_]+="([^"\\\n]|\\\\|\\"|\\n)*"(,[a-z_]+="([^"\\\n]|\\\\|\\"|\\n)*")*\})? [0-9]+(\.[0-9]+)?)");

void ExpectPrometheus(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  int samples = 0;
  while (std::getline(lines, line)) {
    // The whole line has to match, so stray text before or after a valid sample fails too.
    EXPECT_TRUE(std::regex_match(line, kPrometheusLine)) << "not a line of the format: " << line;
    if (line[0] != '#') ++samples;
  }
  // Text made of HELP and TYPE lines alone would pass the loop above.
  EXPECT_GT(samples, 0);
  // getline yields the same last line with or without its line feed, so the ending is checked on
  // the text itself.
  EXPECT_EQ(text.back(), '\n');
}

// Every server text bounded as vpbc does it, a stand-in good enough for the
// rendering: each control byte as \xNN.
StatsCommand::ServerTexts PlainTexts() {
  const auto shown = [](const std::string& t) {
    std::string out;
    for (const char c : t) {
      // Without the cast, a byte of 0x80 or more is negative where char is signed, and would be
      // taken for a control byte.
      if (static_cast<unsigned char>(c) < 0x20) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
        out += hex;
      } else {
        out += c;
      }
    }
    return out;
  };
  // The second function keeps its own copy of the lambda, because it is called after this function
  // has returned.
  return {shown, [shown](const std::string& t) { return "\"" + shown(t) + "\""; }};
}

TEST(PrometheusTextTest, ConnectionsOfOneProcessAreOneSeries) {
  ServiceProbe::LiveAnswer answer;
  answer.outcome = ServiceProbe::LiveAnswer::Outcome::kAnswered;
  answer.view = Sample();
  answer.view.listed.push_back(answer.view.listed[0]);  // the same process twice
  // Different from the first entry's 35, so the expected 40 can only be the sum: keeping one entry
  // would give 35 or 5, and counting one twice 70 or 10.
  answer.view.listed[1].callsServed = 5;
  LiveView::Connection other = answer.view.listed[0];
  other.pid = 78;
  other.user = "ev\"il\\\n";
  answer.view.listed.push_back(other);
  std::string error;
  const std::string text = StatsCommand::Render(StatsCommand::View::kConnections, StatsCommand::Format::kPrometheus,
                                                "SVC", answer, PlainTexts(), error);
  ExpectPrometheus(text);
  EXPECT_THAT(text, HasSubstr("wirex_peer_calls_served_total{service=\"SVC\",pid=\"77\",user=\"1000\"} 40\n"));
  EXPECT_THAT(text, HasSubstr("wirex_peer_connections{service=\"SVC\",pid=\"77\",user=\"1000\"} 2\n"));
  // Two steps show here. The line feed first becomes \x0a, which puts its backslash next to the
  // one already in the name; the label escaping then doubles both, giving four, and escapes the
  // quote.
  EXPECT_THAT(text, HasSubstr("pid=\"78\",user=\"ev\\\"il\\\\\\\\x0a\"}"));
  const std::string stats = StatsCommand::Render(StatsCommand::View::kStats, StatsCommand::Format::kPrometheus, "SVC",
                                                 answer, PlainTexts(), error);
  ExpectPrometheus(stats);
  EXPECT_THAT(stats, HasSubstr("wirex_connections_refused_total{service=\"SVC\",reason=\"other_user\"} 12\n"));
  EXPECT_THAT(stats, HasSubstr("wirex_setting{service=\"SVC\",name=\"WIREX_MAX_CONNECTIONS\"} 4096\n"));
}

// ---- against real processes ----

#ifdef _WIN32
std::string BesideThisProgram(const std::string& buildPath) {
  char self[MAX_PATH + 1];
  DWORD n = ::GetModuleFileNameA(nullptr, self, sizeof self);
  std::string folder(self, n);
  // Keeps the separator at the end of the folder. Where none is found, npos + 1 is 0, which
  // empties the folder here and keeps the whole name on the next line.
  folder.erase(folder.find_last_of("\\/") + 1);
  return folder + buildPath.substr(buildPath.find_last_of("\\/") + 1);
}
#else
std::string BesideThisProgram(const std::string& buildPath) { return buildPath; }
#endif

#if defined(VPBC_DEMO_SERVER) && defined(VPBC_TEST_PEER) && defined(VPBC)
const std::string kDemoServer = BesideThisProgram(VPBC_DEMO_SERVER);
const std::string kPeer = BesideThisProgram(VPBC_TEST_PEER);
const std::string kVpbc = BesideThisProgram(VPBC);
#else
// Left empty when the build does not define all three programs; SetUp then skips the tests, so the
// file still compiles and runs without them.
const std::string kDemoServer;
const std::string kPeer;
const std::string kVpbc;
#endif

// Runs real programs for one test. Start and Vpbc build the environment from the same folder_, so
// the servers, clients and vpbc runs of a test share it and each test gets its own. Long-running
// children stay in children_ until TearDown ends them.
class LiveViewEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns before the folder is made, and TearDown still runs after it, which is why
    // TearDown checks for an empty folder_.
    if (kVpbc.empty() || kPeer.empty() || kDemoServer.empty()) GTEST_SKIP() << "the programs are not built";
    folder_ = vpbc_test::MakeTemporaryFolder("vpbc-live");
  }
  void TearDown() override {
    // The peers end with their input; the demo server with it on Windows,
    // with SIGTERM elsewhere.
    for (auto& child : children_) {
      child->CloseStdin();
#ifndef _WIN32
      child->Signal(SIGTERM);
#endif
      // Waits for each child to end before the folder they were started with is removed.
      vpbc_test::Finish(*child, kBound);
    }
    children_.clear();
    if (!folder_.empty()) vpbc_test::RemoveFolder(folder_);
  }

  ChildProcess& Start(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
    ChildOptions options;
    options.argv = std::move(argv);
    options.env = vpbc_test::SocketEnvironment(folder_);
    options.env.insert(options.env.end(), env.begin(), env.end());
    // Held by pointer so that the references handed out stay valid when a later Start makes the
    // vector grow.
    children_.push_back(std::make_unique<ChildProcess>(options));
    return *children_.back();
  }
  // A program that says `first` in its first line (a server publishing, a
  // client holding).
  ChildProcess& StartSaying(std::vector<std::string> argv, const std::string& first,
                            const std::vector<std::string>& env = {}) {
    ChildProcess& child = Start(std::move(argv), env);
    // Waiting for this line is what orders the processes: a client started after the server's
    // "publishing" finds it ready. A wrong or absent line fails the test but still returns the
    // child, so the caller runs on.
    const std::optional<std::string> line = child.ReadLine(kBound);
    EXPECT_THAT(line.value_or("(none)"), HasSubstr(first)) << child.Stderr();
    return child;
  }
  // Runs vpbc to its end, so it is not kept in children_. The exit code is left to the caller,
  // since some tests expect one other than 0; only a run that had to be killed fails here.
  Finished Vpbc(std::vector<std::string> args) {
    std::vector<std::string> argv = {kVpbc};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.argv = std::move(argv);
    options.env = vpbc_test::SocketEnvironment(folder_);
    ChildProcess child(options);
    Finished f = vpbc_test::Finish(child, kBound);
    EXPECT_FALSE(f.killed) << f;
    return f;
  }

  std::string folder_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

// The JSON member `key` of the first object it occurs in, as written.
std::string Member(const std::string& json, const std::string& key, std::size_t from = 0) {
  // The closing quote and colon keep "workers" from matching "workersBusy".
  const std::string quoted = "\"" + key + "\":";
  const std::size_t at = json.find(quoted, from);
  if (at == std::string::npos) return "(absent)";
  const std::size_t start = at + quoted.size();
  // Stops at the first comma or bracket and does not parse strings, which suits the numbers
  // compared here. A text value comes back with its quotes, and one holding a comma would be cut
  // there.
  const std::size_t end = json.find_first_of(",}]", start);
  return json.substr(start, end - start);
}

// The list entry of `pid` in a connections answer, up to its closing brace.
std::string EntryOf(const std::string& json, long pid) {
  // The comma after the number keeps pid 12 from matching pid 123.
  const std::size_t at = json.find("{\"pid\":" + std::to_string(pid) + ",");
  if (at == std::string::npos) return std::string();
  return json.substr(at, json.find('}', at) - at + 1);
}

TEST_F(LiveViewEndToEnd, TwoClientsOneHoldingACounterShowInEveryForm) {
  ChildProcess& server = StartSaying({kDemoServer, "--pages", "5"}, "publishing");
  ChildProcess& holder = StartSaying({kPeer, "hold"}, "holding 5");
  ChildProcess& idle = StartSaying({kPeer, "idle", "1"}, "idle 1 refused 0");

  // The server reports its connections as they are: asked until it has both
  // (it takes each one's close or open on threads of its own).
  Finished connections;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  do {
    connections = Vpbc({"connections", "--json"});
  } while (Member(connections.output, "connections") != "2" && std::chrono::steady_clock::now() < deadline);
  // After the deadline the loop ends with the last answer it got, and this check prints it.
  ASSERT_EQ(Member(connections.output, "connections"), "2") << connections;
  EXPECT_TRUE(connections.status.exited && connections.status.code == 0) << connections;
  EXPECT_THAT(connections.output, HasSubstr(R"("offered":true,"error":null,"connections":2,"listed":2,"listBound":256,)"));
  const std::string held = EntryOf(connections.output, holder.Pid());
  const std::string quiet = EntryOf(connections.output, idle.Pid());
  ASSERT_FALSE(held.empty()) << connections;
  ASSERT_FALSE(quiet.empty()) << connections;
  EXPECT_EQ(Member(held, "objects"), "2") << held;  // the service's object and the counter
  EXPECT_EQ(Member(quiet, "objects"), "1") << quiet;
  EXPECT_EQ(Member(held, "callsInFlight"), "0") << held;
  EXPECT_NE(Member(held, "callsServed"), "0") << held;  // handshake, get, GetCount
  EXPECT_NE(Member(held, "bytesIn"), "0") << held;
  EXPECT_NE(Member(held, "bytesOut"), "0") << held;
  // These depend on the machine and the moment, so only their presence is checked.
  for (const char* key : {"user", "ageMs", "idleMs", "lanes"}) EXPECT_NE(Member(held, key), "(absent)") << key;

  const Finished stats = Vpbc({"stats", "--json"});
  EXPECT_TRUE(stats.status.exited && stats.status.code == 0) << stats;
  EXPECT_EQ(Member(stats.output, "pid"), std::to_string(server.Pid())) << stats;
  EXPECT_EQ(Member(stats.output, "connections"), "2") << stats;
  for (const char* key : {"accepted", "refused", "evicted", "timedOut", "protocolFaults", "workersBusy", "workers",
                          "WIREX_MAX_CONNECTIONS", "WIREX_LOG_CONNECTIONS"}) {
    EXPECT_NE(Member(stats.output, key), "(absent)") << key << "\n" << stats;
  }

  for (const char* command : {"stats", "connections"}) {
    SCOPED_TRACE(command);
    const Finished prometheus = Vpbc({command, "--prometheus"});
    EXPECT_TRUE(prometheus.status.exited && prometheus.status.code == 0) << prometheus;
    ExpectPrometheus(prometheus.output);
  }
  const Finished table = Vpbc({"connections"});
  EXPECT_THAT(table.output, HasSubstr("2 client connections, 2 listed (an answer lists at most 256")) << table;
  // Off unless asked for.
  EXPECT_THAT(server.Stderr(), Not(HasSubstr(" 3017: "))) << server.Stderr();
}

TEST_F(LiveViewEndToEnd, ConnectsAndDisconnectsAreLoggedWhenAskedFor) {
  ChildProcess& server = StartSaying({kDemoServer, "--pages", "5"}, "publishing", {"WIREX_LOG_CONNECTIONS=1"});
  ChildProcess& holder = StartSaying({kPeer, "hold"}, "holding 5");
  // The space at the end keeps this pid from matching a longer one that starts with the same
  // digits.
  const std::string peer = "connection from pid " + std::to_string(holder.Pid()) + " ";
  holder.CloseStdin();
  // The client has to be gone before the server is told to stop, so that the close logged is the
  // client's own.
  ASSERT_TRUE(holder.Wait(kBound));
  // Its close is logged before the server's workers end, so a stopped
  // server has written it.
  server.CloseStdin();
#ifndef _WIN32
  server.Signal(SIGTERM);
#endif
  ASSERT_TRUE(server.Wait(kBound));
  const std::string log = server.Stderr();
  EXPECT_THAT(log, HasSubstr("INFO 3017: " + peer)) << log;
  // The dot does not match a line feed, so the peer and "opened" must stand in the same log line.
  EXPECT_TRUE(std::regex_search(log, std::regex(peer + "(uid|user) .+ opened\n"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(peer + "(uid|user) .+ closed after [0-9]+\\.[0-9]{3} s: "
                                                       "[1-9][0-9]* calls served, [1-9][0-9]* bytes in, "
                                                       "[1-9][0-9]* bytes out")))
      << log;
}

TEST_F(LiveViewEndToEnd, AnOlderServerDoesNotOfferItAndAServersTextsAreData) {
  {
    ChildProcess& older = StartSaying({kPeer, "liveview", "older"}, "publishing");
    // Exit code 3 means a server answered but has no live view; further down, 1 means no server is
    // there.
    const Finished text = Vpbc({"stats"});
    EXPECT_TRUE(text.status.exited && text.status.code == 3) << text;
    EXPECT_THAT(text.errors, HasSubstr("this server does not offer its live view")) << text;
    const Finished json = Vpbc({"connections", "--json"});
    EXPECT_TRUE(json.status.exited && json.status.code == 3) << json;
    EXPECT_THAT(json.output, HasSubstr(R"("state":"up","offered":false,"error":"this server does not offer)")) << json;
    const Finished prometheus = Vpbc({"stats", "--prometheus"});
    // Compared whole: a scraper still gets a valid sample, 0, and no other family that could be
    // read as real counts.
    EXPECT_EQ(prometheus.output, "# HELP wirex_live_view_up 1 when the server answered its live view, else 0.\n"
                                 "# TYPE wirex_live_view_up gauge\n"
                                 "wirex_live_view_up{service=\"VEXOPRINTERBILLINGCOUNTER\"} 0\n")
        << prometheus;
    older.CloseStdin();
    // This server must have ended before the next run, which expects to find none.
    vpbc_test::Finish(older, kBound);
  }
  const Finished none = Vpbc({"stats", "--json"});
  EXPECT_TRUE(none.status.exited && none.status.code == 1) << none;
  // With no server to ask, whether the view is offered is unknown, hence null and not the false of
  // the older server.
  EXPECT_THAT(none.output, HasSubstr(R"("state":"down","offered":null,)")) << none;

  StartSaying({kPeer, "liveview", "escapes"}, "publishing");
  const Finished json = Vpbc({"connections", "--json"});
  // This server reports a user holding a quote, a backslash, a line feed and a terminal escape
  // sequence. JSON has its own escapes for them, so a parser gets the original text back.
  EXPECT_THAT(json.output, HasSubstr(R"("user":"ev\"il\\user\n\u001b[2J")")) << json;
  const Finished text = Vpbc({"connections"});
  // A raw escape byte would let the text a server sends act on the terminal it is printed to.
  EXPECT_THAT(text.output, Not(HasSubstr("\x1b"))) << text;
  EXPECT_THAT(text.output, HasSubstr("ev\"il\\\\user\\x0a\\x1b[2J")) << text;
  const Finished prometheus = Vpbc({"connections", "--prometheus"});
  ExpectPrometheus(prometheus.output);
  // The text form already shows the backslash doubled and the control bytes as \x0a and \x1b. The
  // label escaping then doubles each of those backslashes, so the one in the name ends up as four.
  EXPECT_THAT(prometheus.output, HasSubstr(R"(user="ev\"il\\\\user\\x0a\\x1b[2J")")) << prometheus;
}

}  // namespace
