#pragma once
// Everyday API: where trace and log records go (the log sink), and the trace
// level. The C++ side of the trace and log layer.

#include <chrono>
#include <functional>
#include <string>

#include "kovo/qel/Export.h"

namespace kovo::qel {

struct Record {
  enum class Kind { kTrace, kLog };
  Kind kind = Kind::kLog;
  std::string file;
  int line = 0;
  std::string function;
  std::string component;
  int severity = 0;  // 0 for trace records
  int code = 0;      // 0 for trace records
  std::string text;
  // When and where the record was written: taken by the layer as it makes
  // the record, so every sink sees the writer's own values.
  std::chrono::system_clock::time_point time{};
  long pid = 0;
  unsigned long thread = 0;  // the system's id of the writing thread
};

// Receives every trace and log record. Called on the thread that writes the
// record, with no lock of this layer held; it must be thread-safe itself.
using Sink = std::function<void(const Record&)>;

// Replaces the sink; an empty sink restores the default, which writes one
// line per record to standard error: FormatLine's, or FormatJson's when the
// environment variable QEL_LOG_FORMAT is "json" (read once, at the first
// record). Returns the previous sink.
QEL_API Sink SetSink(Sink sink);

// trace_enabled(level) answers nonzero for 0 < level <= traceLevel.
// 0 turns tracing off. Returns the previous level.
QEL_API int SetTraceLevel(int traceLevel);

// Number of trace_enabled calls so far in this process, for tests that assert
// that no trace was even asked for.
QEL_API long TraceQueries();

// The record's source, component, severity, code and text, without a line
// end: "file:line function [COMPONENT] SEVERITY code: text". Control bytes in
// the text are escaped, so one record is always one line.
QEL_API std::string FormatRecord(const Record& record);

// The default sink's line: the UTC time to the microsecond, the pid and the
// thread, then FormatRecord's text:
// "2026-12-25T12:08:40.123456Z pid=1234 tid=1240 file:line function [C] ...".
QEL_API std::string FormatLine(const Record& record);

// One JSON object on one line, for a log collector: keys time, pid, thread,
// component, severity (FATAL, ERROR, WARNING, INFO, TRACE), code (absent for
// traces), file, line, function, text. Text is escaped as JSON needs; a byte
// that is not part of valid UTF-8 becomes U+FFFD.
QEL_API std::string FormatJson(const Record& record);

}  // namespace kovo::qel
