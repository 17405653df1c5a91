#pragma once
// Everyday API: where trace and log records go (the log sink), and the trace
// level. The C++ side of the trace and log layer.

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
};

// Receives every trace and log record. Called on the thread that writes the
// record, with no lock of this layer held; it must be thread-safe itself.
using Sink = std::function<void(const Record&)>;

// Replaces the sink; an empty sink restores the default, which writes one
// readable line per record to standard error. Returns the previous sink.
QEL_API Sink SetSink(Sink sink);

// trace_enabled(level) answers nonzero for 0 < level <= traceLevel.
// 0 turns tracing off. Returns the previous level.
QEL_API int SetTraceLevel(int traceLevel);

// Number of trace_enabled calls so far in this process, for tests that assert
// that no trace was even asked for.
QEL_API long TraceQueries();

// Formats a record as the default sink writes it (no line end). Control bytes
// in the text are escaped, so one record is always one line.
QEL_API std::string FormatRecord(const Record& record);

}  // namespace kovo::qel
