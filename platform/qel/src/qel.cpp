#include "kovo/qel/qel.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "kovo/qel/EntryBudget.h"
#include "kovo/qel/Sink.h"

namespace kovo::qel {
namespace {

// The budget entries written on this thread take from, if any.
thread_local EntryBudget* currentBudget = nullptr;

EntryBudget* CurrentBudget() { return currentBudget; }

}  // namespace

ScopedEntryBudget::ScopedEntryBudget(EntryBudget& budget) : previous_(currentBudget) { currentBudget = &budget; }

ScopedEntryBudget::~ScopedEntryBudget() { currentBudget = previous_; }

}  // namespace kovo::qel

struct qel_message {
  int severity = 0;
  int code = 0;
  std::string text;
};

namespace kovo::qel {
namespace {

int InitialTraceLevel() {
  const char* value = std::getenv("QEL_TRACE_LEVEL");
  if (value == nullptr || *value == '\0') return 0;
  char* end = nullptr;
  long level = std::strtol(value, &end, 10);
  if (end == value || level < 0) return 0;
  return level > 1000 ? 1000 : static_cast<int>(level);
}

std::atomic<int>& TraceLevel() {
  static std::atomic<int> level{InitialTraceLevel()};
  return level;
}

std::atomic<long> g_traceQueries{0};

// The sink is swapped under the mutex and called outside it, through a shared
// copy, so a sink may itself log or be replaced while another thread writes.
std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const Sink>& CurrentSink() {
  static std::shared_ptr<const Sink> sink;
  return sink;
}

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
  std::string line = FormatRecord(record);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string Safe(const char* s) { return s == nullptr ? std::string() : std::string(s); }

}  // namespace

Sink SetSink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> lock(SinkMutex());
  auto previous = std::move(CurrentSink());
  CurrentSink() = std::move(next);
  return previous ? *previous : Sink();
}

int SetTraceLevel(int traceLevel) { return TraceLevel().exchange(traceLevel < 0 ? 0 : traceLevel); }

long TraceQueries() { return g_traceQueries.load(); }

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
  kovo::qel::g_traceQueries.fetch_add(1, std::memory_order_relaxed);
  int current = kovo::qel::TraceLevel().load(std::memory_order_relaxed);
  return (level > 0 && level <= current) ? 1 : 0;
}

qel_msg qel_trc_msg(const char* text) {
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
  std::unique_ptr<qel_message> owned(message);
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
  kovo::qel::Emit(std::move(r));
}

}  // extern "C"
