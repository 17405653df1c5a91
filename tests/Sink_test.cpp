// The trace and log layer: trace level, capture of records, the default
// one-line format, and that a fatal entry returns to its caller.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "brix/corekit/wirex/ConnectError.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "core/Settings.h"
#include "kovo/qel/CaptureSink.h"
#include "kovo/qel/Sink.h"
#include "kovo/qel/qel.h"

namespace {

using kovo::qel::CaptureSink;
using kovo::qel::Record;

// Each row sets a level and asks about another. A level is on when it is at least 1 and no higher
// than the one set: with 2 set, 1 and 2 are on and 3 is off, while with 5 set, 0 and -1 are still
// off.
TEST(Sink, TraceLevelGatesTraceEnabled) {
  struct Row {
    int setLevel;
    int askedLevel;
    int expected;
  };
  const Row rows[] = {{0, 1, 0}, {0, 2, 0}, {2, 2, 1}, {2, 1, 1}, {2, 3, 0}, {5, 0, 0}, {5, -1, 0}};
  const int previous = kovo::qel::SetTraceLevel(0);
  for (const Row& row : rows) {
    SCOPED_TRACE("level " + std::to_string(row.setLevel) + " asked " + std::to_string(row.askedLevel));
    kovo::qel::SetTraceLevel(row.setLevel);
    // The query counter must rise by exactly one per question, whether the answer is yes or no, so
    // it is read afresh in each row.
    const long before = kovo::qel::TraceQueries();
    EXPECT_EQ(row.expected, trace_enabled(row.askedLevel) != 0 ? 1 : 0);
    EXPECT_EQ(before + 1, kovo::qel::TraceQueries());
  }
  // The level outlives this test, so it is put back. The checks above are EXPECT, which do not
  // return early, so a failed row still reaches this line.
  kovo::qel::SetTraceLevel(previous);
}

TEST(Sink, CapturesFatalEntryAndCarriesOn) {
  CaptureSink sink;
  // That the call returns is shown by what follows: the trace entry written after it must be
  // captured as well.
  qel_sds_log("file.cpp", 42, "ns::Cls::Op", "COMP", qel_sds_fatal(1, 11504, "Something failed"));
  qel_trc_log("file.cpp", 7, "ns::Cls::Op", "COMP", qel_trc_msg(""));
  const auto logs = sink.Logs();
  // ASSERT, because the lines below index the first element, which an empty vector does not have.
  ASSERT_EQ(1u, logs.size());
  EXPECT_EQ("file.cpp", logs[0].file);
  EXPECT_EQ(42, logs[0].line);
  EXPECT_EQ("ns::Cls::Op", logs[0].function);
  EXPECT_EQ("COMP", logs[0].component);
  EXPECT_EQ(1, logs[0].severity);
  EXPECT_EQ(11504, logs[0].code);
  EXPECT_EQ("Something failed", logs[0].text);
  const auto traces = sink.Traces();
  ASSERT_EQ(1u, traces.size());
  EXPECT_EQ("", traces[0].text);
  EXPECT_EQ(7, traces[0].line);
}

// The libraries' records, and so the default sink's lines, name the source
// file relative to the source tree: the same on every build machine.
TEST(Sink, LibraryRecordsNameTheirFileRelativeToTheSourceTree) {
  struct Row {
    const char* writer;
    // A plain function pointer, so the lambdas in the rows must stay without captures.
    void (*write)();
    const char* file;
  };
  const Row rows[] = {
      {"a runtime warning",
       [] {
         ::setenv("WIREX_MAX_CALLS", "many", 1);
         // The variable holds text that is not a number, which makes reading the settings write
         // the warning under test.
         brix::corekit::wirex::Settings::FromEnvironment();
         ::unsetenv("WIREX_MAX_CALLS");
       },
       "platform/wirex/src/core/Settings.cpp"},
      {"the component's entry trace",
       [] {
         const int previous = kovo::qel::SetTraceLevel(2);
         try {
           // Only the trace written on entry matters, so a failed connect is swallowed. The catch
           // also lets control reach the restoring of the trace level; an exception of another
           // type would skip it.
           brix::iface::vexoprinterbillingcounter::IServer::Connect();
         } catch (const brix::corekit::wirex::ConnectError&) {
         }
         kovo::qel::SetTraceLevel(previous);
       },
       "src/vexoprinterbillingcounterconnector/IServer.cpp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.writer);
    // A new sink for each row, so that the first record checked below comes from this row's
    // writer.
    CaptureSink sink;
    row.write();
    const std::vector<Record> records = sink.Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].file, row.file);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the line begins with the file name and a colon.
    EXPECT_EQ(kovo::qel::FormatRecord(records[0]).rfind(std::string(row.file) + ":", 0), 0u)
        << kovo::qel::FormatRecord(records[0]);
  }
}

TEST(Sink, RestoresPreviousSinkAndToleratesNullTexts) {
  CaptureSink outer;
  {
    CaptureSink inner;
    qel_sds_log(nullptr, 0, nullptr, nullptr, qel_sds_fatal(2, 1, nullptr));
    EXPECT_EQ(1u, inner.Logs().size());
  }
  // Written after the inner sink's scope has ended. The outer sink must hold this entry alone: the
  // earlier one went to the inner sink and was not passed on.
  qel_sds_log("f", 1, "g", "C", qel_sds_fatal(3, 2, "after"));
  ASSERT_EQ(1u, outer.Logs().size());
  EXPECT_EQ("after", outer.Logs()[0].text);
}

TEST(Sink, DefaultFormatIsOneReadableLine) {
  Record r;
  r.file = "a.cpp";
  r.line = 12;
  r.function = "ns::F";
  r.component = "COMP";
  r.severity = 1;
  r.code = 11504;
  // The length is given because the text holds a zero byte; without it the string would end after
  // "lines", at 9 characters instead of 15.
  r.text = std::string("two\nlines\0zero\\", 15);
  EXPECT_EQ("a.cpp:12 ns::F [COMP] FATAL 11504: two\\x0Alines\\x00zero\\\\", kovo::qel::FormatRecord(r));
  // Severity and code keep their values from above, yet the trace format must print neither.
  r.kind = Record::Kind::kTrace;
  r.text = "";
  EXPECT_EQ("a.cpp:12 ns::F [COMP] TRACE: ", kovo::qel::FormatRecord(r));
}

// The record carries when and where it was written, and the shipping
// formats put them first.
TEST(Sink, RecordsAreStampedWithTimePidAndThread) {
  CaptureSink sink;
  const auto before = std::chrono::system_clock::now();
  qel_sds_log("a.cpp", 1, "f", "C", qel_sds_fatal(3, 7, "here"));
  // The join makes the second entry complete before the closing time is taken and fixes the order:
  // index 0 is this thread's entry, index 1 the other's.
  std::thread([] { qel_sds_log("a.cpp", 2, "f", "C", qel_sds_fatal(3, 7, "there")); }).join();
  const auto after = std::chrono::system_clock::now();
  const auto logs = sink.Logs();
  ASSERT_EQ(2u, logs.size());
  for (const Record& r : logs) {
    EXPECT_LE(before, r.time);
    EXPECT_GE(after, r.time);
    EXPECT_GT(r.pid, 0);
    EXPECT_EQ(logs[0].pid, r.pid);
    EXPECT_NE(0u, r.thread);
  }
  EXPECT_NE(logs[0].thread, logs[1].thread);
}

TEST(Sink, LineAndJsonFormatsShipTimePidThreadAndEscapedText) {
  Record base;
  base.file = "a.cpp";
  base.line = 12;
  base.function = "ns::F";
  base.component = "COMP";
  base.severity = 2;
  base.code = 3011;
  base.pid = 4321;
  base.thread = 4333;
  using std::chrono::microseconds;
  struct Row {
    const char* name;
    // Microseconds, the finest unit that the formats print: 1709251199999999 is the last one of 29
    // February 2024.
    long long sinceEpochUs;
    Record::Kind kind;
    std::string text;
    const char* line;
    const char* json;
  };
  const Row rows[] = {
      {"the epoch", 0, Record::Kind::kLog, "x",
       "1970-01-01T00:00:00.000000Z pid=4321 tid=4333 a.cpp:12 ns::F [COMP] ERROR 3011: x",
       R"({"time":"1970-01-01T00:00:00.000000Z","pid":4321,"thread":4333,"component":"COMP","severity":"ERROR",)"
       R"("code":3011,"file":"a.cpp","line":12,"function":"ns::F","text":"x"})"},
      {"a leap day, microseconds kept", 1709251199999999LL, Record::Kind::kLog, "",
       "2024-02-29T23:59:59.999999Z pid=4321 tid=4333 a.cpp:12 ns::F [COMP] ERROR 3011: ",
       R"({"time":"2024-02-29T23:59:59.999999Z","pid":4321,"thread":4333,"component":"COMP","severity":"ERROR",)"
       R"("code":3011,"file":"a.cpp","line":12,"function":"ns::F","text":""})"},
      {"a trace has no code", 1798200520123456LL, Record::Kind::kTrace, "",
       "2026-12-25T12:08:40.123456Z pid=4321 tid=4333 a.cpp:12 ns::F [COMP] TRACE: ",
       R"({"time":"2026-12-25T12:08:40.123456Z","pid":4321,"thread":4333,"component":"COMP","severity":"TRACE",)"
       R"("file":"a.cpp","line":12,"function":"ns::F","text":""})"},
      {"quotes, backslashes and control bytes", 0, Record::Kind::kLog, std::string("\"q\"\\\n\t\x01\x7f", 8),
       "1970-01-01T00:00:00.000000Z pid=4321 tid=4333 a.cpp:12 ns::F [COMP] ERROR 3011: \"q\"\\\\\\x0A\\x09\\x01\\x7F",
       R"({"time":"1970-01-01T00:00:00.000000Z","pid":4321,"thread":4333,"component":"COMP","severity":"ERROR",)"
       R"("code":3011,"file":"a.cpp","line":12,"function":"ns::F","text":"\"q\"\\\n\t\u0001\u007f"})"},
      {"valid UTF-8 kept, stray bytes replaced", 0, Record::Kind::kLog, "caf\xC3\xA9 \xFF\xC3 \xE2\x82\xAC",
       "1970-01-01T00:00:00.000000Z pid=4321 tid=4333 a.cpp:12 ns::F [COMP] ERROR 3011: caf\xC3\xA9 \xFF\xC3 \xE2\x82\xAC",
       R"({"time":"1970-01-01T00:00:00.000000Z","pid":4321,"thread":4333,"component":"COMP","severity":"ERROR",)"
       "\"code\":3011,\"file\":\"a.cpp\",\"line\":12,\"function\":\"ns::F\",\"text\":\"caf\xC3\xA9 \\ufffd\\ufffd \xE2\x82\xAC\"}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy of the shared fields, so nothing carries over between rows. The trace row keeps
    // the code 3011, and its JSON must leave the code out.
    Record r = base;
    r.kind = row.kind;
    r.text = row.text;
    // The cast turns microseconds into the system clock's own tick, whose length differs between
    // standard libraries.
    r.time = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(microseconds(row.sinceEpochUs)));
    EXPECT_EQ(row.line, kovo::qel::FormatLine(r));
    EXPECT_EQ(row.json, kovo::qel::FormatJson(r));
  }
}

}  // namespace
