/*
 * Turns the C calls of the platform's libraries into records and hands each to the installed sink,
 * or to standard error when none is installed. A message handle carries severity, code and text to
 * a log call, which frees it, builds a Record, stamps it with the time and ids and passes it to
 * Emit. Log entries first take from the budget a ScopedEntryBudget has set for the thread; traces
 * do not. The sink and the trace level are shared by the whole process, the sink behind a mutex
 * and the level as an atomic, while the current budget is per thread.
 */
#include "kovo/qel/qel.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "ThisProcess.h"
#include "kovo/qel/EntryBudget.h"
#include "kovo/qel/Sink.h"

namespace kovo::qel {
namespace {

// The budget entries written on this thread take from, if any.
thread_local EntryBudget* currentBudget = nullptr;

EntryBudget* CurrentBudget() { return currentBudget; }

}  // namespace

// Each scope remembers the budget it displaced, so nested scopes form a stack through previous_
// and must end in the reverse of the order they began.
ScopedEntryBudget::ScopedEntryBudget(EntryBudget& budget) : previous_(currentBudget) { currentBudget = &budget; }

ScopedEntryBudget::~ScopedEntryBudget() { currentBudget = previous_; }

}  // namespace kovo::qel

// The body of the opaque handle in qel.h, in the global namespace because the C header names it
// there. Trace messages leave severity and code at 0.
struct qel_message {
  int severity = 0;
  int code = 0;
  std::string text;
};

namespace kovo::qel {
namespace {

// An unset, empty, negative or non-numeric value means tracing off. strtol stops at the first
// character that is no digit, so "3x" gives 3; values above 1000 become 1000, which also keeps the
// cast to int in range.
int InitialTraceLevel() {
  const char* value = std::getenv("QEL_TRACE_LEVEL");
  if (value == nullptr || *value == '\0') return 0;
  char* end = nullptr;
  long level = std::strtol(value, &end, 10);
  if (end == value || level < 0) return 0;
  return level > 1000 ? 1000 : static_cast<int>(level);
}

// A function-local static, so the environment is read at first use, even when that comes from
// another library's static initialization.
std::atomic<int>& TraceLevel() {
  static std::atomic<int> level{InitialTraceLevel()};
  return level;
}

std::atomic<long> g_traceQueries{0};

enum class LineFormat { kText, kJson };

// Read once: the format of the default sink's lines. An unknown value keeps
// the text lines, and one warning says so (the value bounded and escaped,
// as it is the environment's, not ours).
LineFormat DefaultFormat() {
  static const LineFormat format = [] {
    const char* value = std::getenv("QEL_LOG_FORMAT");
    if (value == nullptr || *value == '\0' || std::string(value) == "text") return LineFormat::kText;
    if (std::string(value) == "json") return LineFormat::kJson;
    // Written straight to standard error: going through Emit would enter this function again while
    // its static is still being initialized.
    Record warning;
    warning.file = __FILE__;
    warning.line = __LINE__;
    warning.function = "kovo::qel::DefaultFormat";
    warning.component = "QEL";
    warning.severity = 3;
    warning.code = 1;
    warning.text = "QEL_LOG_FORMAT '" + std::string(value).substr(0, 64) + "' is neither text nor json; text lines are written";
    warning.time = std::chrono::system_clock::now();
    warning.pid = internal::ProcessId();
    warning.thread = internal::ThreadId();
    std::string line = FormatLine(warning);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    return LineFormat::kText;
  }();
  return format;
}

// The sink is swapped under the mutex and called outside it, through a shared
// copy, so a sink may itself log or be replaced while another thread writes.
std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}
// Read or replace the pointer only with SinkMutex held. Null means the default sink.
std::shared_ptr<const Sink>& CurrentSink() {
  static std::shared_ptr<const Sink> sink;
  return sink;
}

// Numbers outside 1 to 4 give "LOG", such as the severity 0 of an entry logged with a null
// message.
const char* SeverityName(int severity) {
  switch (severity) {
    case 1: return "FATAL";
    case 2: return "ERROR";
    case 3: return "WARNING";
    case 4: return "INFO";
    default: return "LOG";
  }
}

void Emit(Record record) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    sink = CurrentSink();
  }
  if (sink && *sink) {
    (*sink)(record);
    return;
  }
  // The line end is added before the write so that record and newline go out in one fwrite call,
  // which keeps lines of different threads from mixing.
  std::string line = DefaultFormat() == LineFormat::kJson ? FormatJson(record) : FormatLine(record);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Building a std::string from a null pointer is undefined, so a null argument from a C caller
// becomes empty text.
std::string Safe(const char* s) { return s == nullptr ? std::string() : std::string(s); }

// Must run on the thread that writes the record, since the thread id is the caller's.
void Stamp(Record& r) {
  r.time = std::chrono::system_clock::now();
  r.pid = internal::ProcessId();
  r.thread = internal::ThreadId();
}

void AppendPadded(std::string& out, long long value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out += digits;
}

// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ" from the days since 1970 (the civil calendar
// computed directly: no gmtime, which differs between the C libraries and
// is not thread-safe everywhere).
std::string UtcTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const long long us = duration_cast<microseconds>(time.time_since_epoch()).count();
  long long days = us / 86400000000LL;
  long long inDay = us % 86400000000LL;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. One
  // microsecond before the epoch gives days 0 and inDay -1, corrected here to day -1 and
  // 23:59:59.999999.
  if (inDay < 0) {
    inDay += 86400000000LL;
    --days;
  }
  // Counts days from 1 March of year 0, so that the leap day falls at the end of a counted year.
  // An era is 400 years, or 146097 days; the adjustment for negative z makes the division round
  // down.
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. For 1970-01-01, z is 719468, era 4 and doe
  // 135080, which gives yoe 369 and doy 306.
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. With doy 306, mp is 10, day is 1 and month is 1; January and
  // February belong to the next calendar year, so year is 369 + 1600 + 1 = 1970.
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  std::string out;
  out.reserve(28);
  AppendPadded(out, year, 4);
  out += '-';
  AppendPadded(out, month, 2);
  out += '-';
  AppendPadded(out, day, 2);
  out += 'T';
  AppendPadded(out, inDay / 3600000000LL, 2);
  out += ':';
  AppendPadded(out, inDay / 60000000LL % 60, 2);
  out += ':';
  AppendPadded(out, inDay / 1000000LL % 60, 2);
  out += '.';
  AppendPadded(out, inDay % 1000000LL, 6);
  out += 'Z';
  return out;
}

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when it is not one.
std::size_t Utf8Length(const std::string& s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t n;
  unsigned min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop reads the following bytes, so a sequence cut off at the end of the
  // text counts as invalid.
  if (i + n > s.size()) return 0;
  // Keeps the payload bits of the lead byte: five, four or three for lengths 2, 3 and 4. For C3 A9
  // that is 3, and the loop then makes 3 * 64 + 0x29 = 0xE9.
  unsigned code = c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Refuses values written in more bytes than they need (E0 80 80 decodes to 0, below 0x800),
  // values past the Unicode range, and surrogates.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

void AppendJsonString(std::string& out, const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    if (const std::size_t n = Utf8Length(s, i); n != 0) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\\ufffd";
      // Moves on by one byte only, so a valid character right after a bad byte is still found.
      ++i;
    }
  }
  out += '"';
}

}  // namespace

Sink SetSink(Sink sink) {
  // An empty sink is stored as null, which Emit takes as the default.
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> lock(SinkMutex());
  auto previous = std::move(CurrentSink());
  CurrentSink() = std::move(next);
  // Returns a copy, because a thread inside Emit may still hold the old sink. Such a thread can
  // call it even after this returns, so whatever the old sink refers to must outlive those calls.
  return previous ? *previous : Sink();
}

int SetTraceLevel(int traceLevel) { return TraceLevel().exchange(traceLevel < 0 ? 0 : traceLevel); }

long TraceQueries() { return g_traceQueries.load(); }

std::string FormatLine(const Record& r) {
  std::string out = UtcTime(r.time);
  out += " pid=";
  out += std::to_string(r.pid);
  out += " tid=";
  out += std::to_string(r.thread);
  out += ' ';
  out += FormatRecord(r);
  return out;
}

std::string FormatJson(const Record& r) {
  std::string out;
  out.reserve(r.file.size() + r.function.size() + r.text.size() + 160);
  out += "{\"time\":\"";
  out += UtcTime(r.time);
  out += "\",\"pid\":";
  out += std::to_string(r.pid);
  out += ",\"thread\":";
  out += std::to_string(r.thread);
  out += ",\"component\":";
  AppendJsonString(out, r.component);
  out += ",\"severity\":\"";
  // Record text and names go through AppendJsonString; the severity name and the time need no
  // escaping, as they come from fixed words and digits.
  out += r.kind == Record::Kind::kTrace ? "TRACE" : SeverityName(r.severity);
  out += '"';
  if (r.kind == Record::Kind::kLog) {
    out += ",\"code\":";
    out += std::to_string(r.code);
  }
  out += ",\"file\":";
  AppendJsonString(out, r.file);
  out += ",\"line\":";
  out += std::to_string(r.line);
  out += ",\"function\":";
  AppendJsonString(out, r.function);
  out += ",\"text\":";
  AppendJsonString(out, r.text);
  out += '}';
  return out;
}

std::string FormatRecord(const Record& r) {
  std::string out;
  out.reserve(r.file.size() + r.function.size() + r.text.size() + 64);
  out += r.file;
  out += ':';
  out += std::to_string(r.line);
  out += ' ';
  out += r.function;
  out += " [";
  out += r.component;
  out += "] ";
  if (r.kind == Record::Kind::kTrace) {
    out += "TRACE";
  } else {
    out += SeverityName(r.severity);
    out += ' ';
    out += std::to_string(r.code);
  }
  out += ": ";
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : r.text) {
    // The backslash is doubled so that escapes stay unambiguous: a newline becomes \x0A, while a
    // typed \x0A becomes \\x0A. Bytes from 0x80 up pass unchanged.
    if (c < 0x20 || c == 0x7F || c == '\\') {
      out += '\\';
      if (c == '\\') {
        out += '\\';
      } else {
        out += 'x';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace kovo::qel

extern "C" {

int trace_enabled(int level) {
  // Counts the query whatever the answer. Relaxed order is enough, as the counter and the level
  // guard no other data.
  kovo::qel::g_traceQueries.fetch_add(1, std::memory_order_relaxed);
  int current = kovo::qel::TraceLevel().load(std::memory_order_relaxed);
  return (level > 0 && level <= current) ? 1 : 0;
}

qel_msg qel_trc_msg(const char* text) {
  // When the handle cannot be allocated the caller gets null, which the log calls accept and write
  // as a record with empty text.
  auto* m = new (std::nothrow) qel_message;
  if (m != nullptr) m->text = kovo::qel::Safe(text);
  return m;
}

void qel_trc_log(const char* file, int line, const char* function, const char* component, qel_msg message) {
  std::unique_ptr<qel_message> owned(message);
  kovo::qel::Record r;
  r.kind = kovo::qel::Record::Kind::kTrace;
  r.file = kovo::qel::Safe(file);
  r.line = line;
  r.function = kovo::qel::Safe(function);
  r.component = kovo::qel::Safe(component);
  if (owned) r.text = std::move(owned->text);
  kovo::qel::Stamp(r);
  kovo::qel::Emit(std::move(r));
}

qel_msg qel_sds_fatal(int severity, int code, const char* text) {
  auto* m = new (std::nothrow) qel_message;
  if (m != nullptr) {
    m->severity = severity;
    m->code = code;
    m->text = kovo::qel::Safe(text);
  }
  return m;
}

void qel_sds_log(const char* file, int line, const char* function, const char* component, qel_msg message) {
  // Takes ownership before the budget check, so the handle is freed even when the entry is
  // dropped.
  std::unique_ptr<qel_message> owned(message);
  // Asked before the record is built, so a dropped entry costs no string copies or stamping. A
  // null message still counts as an entry, with severity and code 0.
  if (kovo::qel::EntryBudget* budget = kovo::qel::CurrentBudget();
      budget != nullptr && !budget->Take(owned ? owned->severity : 0, owned ? owned->code : 0)) {
    return;
  }
  kovo::qel::Record r;
  r.kind = kovo::qel::Record::Kind::kLog;
  r.file = kovo::qel::Safe(file);
  r.line = line;
  r.function = kovo::qel::Safe(function);
  r.component = kovo::qel::Safe(component);
  if (owned) {
    r.severity = owned->severity;
    r.code = owned->code;
    r.text = std::move(owned->text);
  }
  kovo::qel::Stamp(r);
  kovo::qel::Emit(std::move(r));
}

}  // extern "C"
