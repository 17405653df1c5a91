/*
 * Gathers benchmark samples under text keys and turns them into a table that sets figures against
 * baselines and bounds. Samples arrive from the benchmark library through ReportRuns or directly
 * through Add, both into one map, and Find reduces those of a key to best and median figures.
 * PrintSummary walks kRows, looks up each row's figures by key and returns how many bounds were
 * missed. It belongs after the measurements, because a figure that is absent by then fails its
 * bound.
 */
#include "Summary.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace vpbc::bench {
namespace {

// The name under which kRows looks a run up. Repetitions of a benchmark share it and so pool their
// samples, while thread counts stay apart: 8 threads give "get/shared_connection/threads:8", and 1
// thread gives plain "get/shared_connection".
std::string Key(const benchmark::BenchmarkReporter::Run& run) {
  std::string key = run.run_name.function_name;
  if (!run.run_name.threads.empty() && run.run_name.threads != "threads:1") key += "/" + run.run_name.threads;
  return key;
}

// kRatio: figures that are ratios already (ours / baseline per round of a
// paired measurement), shown and judged by their median.
enum class Unit { kSeconds, kRate, kBytes, kCount, kRatio };

// One line of the table. The ratio is always ours / baseline; `target` is
// the bound on the ratio to `targetKey` (the baseline unless named).
struct Row {
  const char* label;
  // Must equal the key that Key builds or that was passed to Add, character for character;
  // otherwise the row prints "missing".
  const char* key;
  // With nullptr the baseline and both ratio columns show "-". A row that names its own key here
  // is itself a baseline and shows a ratio of 1.00.
  const char* baselineKey;
  Unit unit;
  const char* counter;  // kBytes, kCount: the counter holding the figure
  enum { kNone, kAtMost, kAtLeast } bound;
  // For an absolute bound this is in the unit of the row as stored, so 0.3 on a kSeconds row means
  // 300 ms. Against another row it is a plain factor: 0.9 asks for at least nine tenths of that
  // row's rate. Unused when `bound` is kNone.
  double target;
  // nullptr: the baseline; "": an absolute bound (`target`, or with
  // `targetCounter` the value of that counter of the same figure)
  const char* targetKey;
  // Judged on the medians: the paired figures, whose samples are phases of a
  // millisecond, where the best of hundreds is a lucky phase, not the code.
  bool onMedian = false;
  // Required whenever targetKey names a row, since it is printed as a string without a check for
  // nullptr.
  const char* targetName = nullptr;  // what a named targetKey is, in the table
  const char* targetCounter = nullptr;
  // Left out of the table when not measured: the rows of a library the
  // suite is built without.
  bool optional = false;
};

// Printed in this order; a label that starts with spaces continues the row above it. The
// initializers are positional, so a row that sets a late field must spell out those before it: the
// tail "true, nullptr, nullptr, true" sets onMedian, leaves targetName and targetCounter empty,
// and sets optional. A new field therefore belongs at the end of Row, with a default.
const Row kRows[] = {
    {"raw round trip, one read per message (baseline)", "raw/round_trip", "raw/round_trip", Unit::kSeconds, nullptr,
     Row::kNone, 0, nullptr},
    {"raw round trip, two reads per message", "raw/round_trip_two_reads", "raw/round_trip", Unit::kSeconds, nullptr,
     Row::kNone, 0, nullptr},
    {"paired, two CPUs: raw round trip, one read (baseline)", "paired/raw", "paired/raw", Unit::kSeconds, nullptr,
     Row::kNone, 0, nullptr},
    {"paired, two CPUs: raw round trip, two reads", "paired/raw_two_reads", "paired/raw", Unit::kSeconds, nullptr,
     Row::kNone, 0, nullptr},
    {"paired, two CPUs: get round trip, counter kept", "paired/get", "paired/raw", Unit::kSeconds, nullptr,
     Row::kNone, 0, nullptr},
    {"  get / raw, median of per-round ratios", "paired/get/ratio", nullptr, Unit::kRatio, nullptr, Row::kAtMost,
     1.10, ""},
    {"paired, one CPU: raw round trip, one read (baseline)", "paired/same_cpu/raw", "paired/same_cpu/raw",
     Unit::kSeconds, nullptr, Row::kNone, 0, nullptr},
    {"paired, one CPU: get round trip, counter kept", "paired/same_cpu/get", "paired/same_cpu/raw", Unit::kSeconds,
     nullptr, Row::kNone, 0, nullptr},
    {"  get / raw, median of per-round ratios", "paired/same_cpu/get/ratio", nullptr, Unit::kRatio, nullptr,
     Row::kNone, 0, nullptr},
    {"paired: raw calls/s, 8 connections", "paired/raw/threads:8", "paired/raw/threads:8", Unit::kRate, nullptr,
     Row::kNone, 0, nullptr},
    {"paired: get calls/s, 8 threads, own connections", "paired/get/threads:8", "paired/raw/threads:8", Unit::kRate,
     nullptr, Row::kNone, 0, nullptr},
    {"  get / raw calls/s, median of per-round ratios", "paired/get/ratio/threads:8", nullptr, Unit::kRatio,
     nullptr, Row::kAtLeast, 0.60, ""},
    {"  fastest / slowest thread: raw, get (median)", "paired/get/evenness/threads:8", "paired/raw/evenness/threads:8",
     Unit::kRatio, nullptr, Row::kNone, 0, nullptr},
    {"paired: raw calls/s, 16 connections", "paired/raw/threads:16", "paired/raw/threads:16", Unit::kRate, nullptr,
     Row::kNone, 0, nullptr},
    {"paired: raw two reads calls/s, 16 connections", "paired/raw_two_reads/threads:16", "paired/raw/threads:16",
     Unit::kRate, nullptr, Row::kNone, 0, nullptr},
    {"paired: get calls/s, 16 threads, own connections", "paired/get/threads:16", "paired/raw/threads:16",
     Unit::kRate, nullptr, Row::kNone, 0, nullptr},
    {"  get / raw calls/s, median of per-round ratios", "paired/get/ratio/threads:16", nullptr, Unit::kRatio,
     nullptr, Row::kAtLeast, 0.70, ""},
    {"  fastest / slowest thread: raw, get (median)", "paired/get/evenness/threads:16",
     "paired/raw/evenness/threads:16", Unit::kRatio, nullptr, Row::kNone, 0, nullptr},
    {"paired: raw connect + 1 exchange + close", "paired/raw_connect", "paired/raw_connect", Unit::kSeconds, nullptr,
     Row::kNone, 0, nullptr, true},
    {"paired: Connect + handshake + drop", "paired/connect", "paired/raw_connect", Unit::kSeconds, nullptr,
     Row::kNone, 0, nullptr, true},
    {"  Connect / raw connect, median of per-round ratios", "paired/connect/ratio", nullptr, Unit::kRatio, nullptr,
     Row::kAtMost, 2.0, ""},
    {"paired, two CPUs: raw connect + 1 exchange + close", "paired/two_cpus/raw_connect", "paired/two_cpus/raw_connect",
     Unit::kSeconds, nullptr, Row::kNone, 0, nullptr, true, nullptr, nullptr, true},
    {"paired, two CPUs: Connect + handshake + drop", "paired/two_cpus/connect", "paired/two_cpus/raw_connect",
     Unit::kSeconds, nullptr, Row::kNone, 0, nullptr, true, nullptr, nullptr, true},
    {"paired, two CPUs: Cap'n Proto new client + 1st call", "paired/two_cpus/capnp_connect", "paired/two_cpus/raw_connect",
     Unit::kSeconds, nullptr, Row::kNone, 0, nullptr, true, nullptr, nullptr, true},
    {"  Connect / Cap'n Proto, median of per-round ratios", "paired/two_cpus/connect/capnp_ratio", nullptr,
     Unit::kRatio, nullptr, Row::kAtMost, 1.0, "", false, nullptr, nullptr, true},
    {"paired, one CPU: raw connect + 1 exchange + close", "paired/same_cpu/raw_connect", "paired/same_cpu/raw_connect",
     Unit::kSeconds, nullptr, Row::kNone, 0, nullptr, true, nullptr, nullptr, true},
    {"paired, one CPU: Connect + handshake + drop", "paired/same_cpu/connect", "paired/same_cpu/raw_connect",
     Unit::kSeconds, nullptr, Row::kNone, 0, nullptr, true, nullptr, nullptr, true},
    {"paired, one CPU: Cap'n Proto new client + 1st call", "paired/same_cpu/capnp_connect", "paired/same_cpu/raw_connect",
     Unit::kSeconds, nullptr, Row::kNone, 0, nullptr, true, nullptr, nullptr, true},
    {"  Connect / Cap'n Proto, median of per-round ratios", "paired/same_cpu/connect/capnp_ratio", nullptr,
     Unit::kRatio, nullptr, Row::kAtMost, 1.0, "", false, nullptr, nullptr, true},
    {"get round trip, counter kept", "get/counter_kept", "raw/round_trip",
     Unit::kSeconds, nullptr, Row::kNone, 0, nullptr},
    {"get, counter dropped (get + release)", "get/counter_dropped", "raw/round_trip", Unit::kSeconds, nullptr,
     Row::kNone, 0, nullptr},
    {"counter GetCount", "counter/GetCount", "raw/round_trip", Unit::kSeconds, nullptr, Row::kNone, 0, nullptr},
    {"raw connect + 1 exchange + close", "raw/connect", "raw/round_trip",
     Unit::kSeconds, nullptr, Row::kNone, 0, nullptr},
    {"Connect + handshake + drop", "connect/handshake_and_drop", "raw/connect", Unit::kSeconds, nullptr, Row::kNone,
     0, nullptr},
    {"raw calls/s, 1 connection", "raw/connections", "raw/connections", Unit::kRate, nullptr, Row::kNone, 0, nullptr},
    {"raw calls/s, 4 connections", "raw/connections/threads:4", "raw/connections/threads:4", Unit::kRate, nullptr,
     Row::kNone, 0, nullptr},
    {"raw calls/s, 16 connections", "raw/connections/threads:16", "raw/connections/threads:16", Unit::kRate, nullptr,
     Row::kNone, 0, nullptr},
    {"get calls/s, 1 thread, own connection", "get/own_connection", "raw/connections", Unit::kRate, nullptr,
     Row::kNone, 0, nullptr},
    {"get calls/s, 4 threads, own connections", "get/own_connection/threads:4", "raw/connections/threads:4",
     Unit::kRate, nullptr, Row::kNone, 0, nullptr},
    {"get calls/s, 16 threads, own connections", "get/own_connection/threads:16", "raw/connections/threads:16",
     Unit::kRate, nullptr, Row::kNone, 0, nullptr},
    {"get calls/s, 1 thread on one connection", "get/shared_connection", "raw/connections", Unit::kRate, nullptr,
     Row::kNone, 0, nullptr},
    {"get calls/s, 2 threads share one connection", "get/shared_connection/threads:2", "raw/connections",
     Unit::kRate, nullptr, Row::kAtLeast, 1.0, "get/shared_connection", false, "1 thread"},
    {"get calls/s, 8 threads share one connection", "get/shared_connection/threads:8", "raw/connections",
     Unit::kRate, nullptr, Row::kAtLeast, 1.0, "get/shared_connection", false, "1 thread"},
    {"get calls/s, 16 threads share one connection", "get/shared_connection/threads:16", "raw/connections/threads:16",
     Unit::kRate, nullptr, Row::kAtLeast, 0.9, "get/own_connection/threads:16", false, "16 own conns"},
    {"8 gets of 200 ms at once on one connection", "slow/concurrent_on_one_connection", nullptr, Unit::kSeconds,
     nullptr, Row::kAtMost, 0.3, ""},
    {"32 gets of 200 ms at once on one connection", "slow/concurrent_on_one_connection/calls:32", nullptr,
     Unit::kSeconds, nullptr, Row::kAtMost, 0.3, ""},
    {"32 clients' gets of 200 ms at once, own connections", "blocking/own_connections", nullptr, Unit::kSeconds,
     nullptr, Row::kAtMost, 0.3, ""},
    {"  the same, 2 workers (WIREX_SERVER_THREADS=2)", "blocking/own_connections/workers:2", nullptr,
     Unit::kSeconds, nullptr, Row::kAtMost, 0.3, ""},
    {"good client's cycle, quiet server: median", "fair/quiet/median", nullptr, Unit::kSeconds, nullptr, Row::kNone,
     0, nullptr},
    {"  p99", "fair/quiet/p99", nullptr, Unit::kSeconds, nullptr, Row::kNone, 0, nullptr},
    {"  max", "fair/quiet/max", nullptr, Unit::kSeconds, nullptr, Row::kNone, 0, nullptr},
    {"good client's cycle, 16 links flood: median", "fair/flood/median", "fair/quiet/median", Unit::kSeconds,
     nullptr, Row::kNone, 0, nullptr},
    {"  p99", "fair/flood/p99", "fair/quiet/p99", Unit::kSeconds, nullptr, Row::kNone, 0, nullptr},
    {"  max", "fair/flood/max", "fair/quiet/max", Unit::kSeconds, nullptr, Row::kNone, 0, nullptr},
    {"  the flood's replies/s meanwhile", "fair/flood/replies", nullptr, Unit::kRate, nullptr, Row::kNone, 0,
     nullptr},
    {"server threads, idle connections", "idle/threads", nullptr, Unit::kCount, "threads", Row::kAtMost, 0, "",
     false, nullptr, "allowed"},
    {"server memory per idle connection", "idle/memory", nullptr, Unit::kBytes, "bytes_per_connection", Row::kAtMost,
     16384, ""},
    {"GetCount while a peer reads no replies: median", "attack/noread/median", "attack/quiet/median",
     Unit::kSeconds, nullptr, Row::kNone, 0, nullptr},
    {"GetCount while a peer reads no replies: p99", "attack/noread/p99", "attack/quiet/p99",
     Unit::kSeconds, nullptr, Row::kNone, 0, nullptr},
    {"GetCount while a peer reads no replies: max", "attack/noread/max", "attack/quiet/max",
     Unit::kSeconds, nullptr, Row::kNone, 0, nullptr},
    {"new client while idle ones fill the server: median", "attack/idle/median", "attack/quiet_connect/median",
     Unit::kSeconds, nullptr, Row::kNone, 0, nullptr},
    {"new client while idle ones fill the server: p99", "attack/idle/p99", "attack/quiet_connect/p99",
     Unit::kSeconds, nullptr, Row::kNone, 0, nullptr},
    {"new client while idle ones fill the server: max", "attack/idle/max", "attack/quiet_connect/max",
     Unit::kSeconds, nullptr, Row::kNone, 0, nullptr},
    {"memory per live stub (server)", "memory/stubs", nullptr, Unit::kBytes, "bytes_per_stub", Row::kAtMost, 256, ""},
    {"memory per live proxy (client)", "memory/proxies", nullptr, Unit::kBytes, "bytes_per_proxy", Row::kAtMost, 256,
     ""},
};

// Picks the figure that fits the row's unit, as the best value or, with `median`, the median. The
// flag makes no difference for ratios and counters: a ratio is read as its median either way, and
// a counter has a single value.
double Value(const Row& row, const Figures& figures, bool median = false) {
  switch (row.unit) {
    case Unit::kSeconds:
      return median ? figures.medianSecondsPerIteration : figures.secondsPerIteration;
    case Unit::kRate:
      return median ? figures.medianItemsPerSecond : figures.itemsPerSecond;
    case Unit::kRatio:
      // Ratios travel in the samples' `seconds`, so whoever adds them puts the per-round ratios
      // there. The best one would be the smallest, which for a bound of the "at least" kind is the
      // worst round.
      return figures.medianSecondsPerIteration;
    case Unit::kBytes:
    case Unit::kCount: {
      const auto found = figures.counters.find(row.counter);
      return found == figures.counters.end() ? 0 : found->second;
    }
  }
  return 0;
}

// The absolute bound of a row: its target, or the counter it names.
std::optional<double> AbsoluteTarget(const Row& row, const std::optional<Figures>& ours) {
  // The row's own target is ignored once a counter is named: "idle/threads" has target 0 but is
  // held to its "allowed" counter.
  if (row.targetCounter == nullptr) return row.target;
  // Without the figure there is no counter to read either. The caller prints "?" for an empty
  // result and counts the bound as missed.
  if (!ours) return std::nullopt;
  const auto found = ours->counters.find(row.targetCounter);
  if (found == ours->counters.end()) return std::nullopt;
  return found->second;
}

// Makes the text of one table cell. Seconds switch from microseconds to milliseconds at 0.01:
// 0.0123 gives "12.3 ms", while 0.0099 still gives "9900.0 us". The same function formats absolute
// bounds, so a bound reads in the same unit style as the figure beside it.
std::string Format(Unit unit, double value) {
  char text[32];
  switch (unit) {
    case Unit::kSeconds:
      if (value >= 0.01) {
        std::snprintf(text, sizeof text, "%.1f ms", value * 1e3);
      } else {
        std::snprintf(text, sizeof text, "%.1f us", value * 1e6);
      }
      break;
    case Unit::kRate:
      std::snprintf(text, sizeof text, "%.0f /s", value);
      break;
    case Unit::kBytes:
      std::snprintf(text, sizeof text, "%.0f B", value);
      break;
    case Unit::kCount:
      std::snprintf(text, sizeof text, "%.0f", value);
      break;
    case Unit::kRatio:
      std::snprintf(text, sizeof text, "%.2fx", value);
      break;
  }
  // The conversion to std::string copies the text before the local array goes away.
  return text;
}

}  // namespace

// Asks whether standard output is a terminal, so that colour codes do not end up in a file or a
// pipe.
CollectingReporter::CollectingReporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_None) {}

// Takes in a batch of runs from the library, keeps the samples of the single repetitions, and
// passes on to the console only what is worth reading there.
void CollectingReporter::ReportRuns(const std::vector<Run>& runs) {
  std::vector<Run> shown;
  for (const Run& run : runs) {
    // Repetitions of a repeated benchmark are left out of the console output, where its aggregates
    // stand for them. A benchmark run once is shown as it is.
    if (run.run_type == Run::RT_Aggregate || run.repetitions <= 1) shown.push_back(run);
    // Aggregates such as the mean are computed from the repetitions, so storing them as well would
    // distort the median. A failed run has no valid time.
    if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
    Samples& samples = samples_[Key(run)];
    // The library's time per iteration is in the run's own time unit; the division brings it back
    // to seconds. 25 with microseconds as the unit becomes 25 / 1e6 = 0.000025.
    samples.seconds.push_back(run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit));
    // Counters are not pooled like times: each repetition replaces those before it, so the last
    // one's values remain.
    samples.counters.clear();
    for (const auto& [name, counter] : run.counters) samples.counters[name] = counter.value;
    // Present only for benchmarks that report the items they processed. For the others `rates`
    // stays empty, which Find allows for.
    const auto items = samples.counters.find("items_per_second");
    if (items != samples.counters.end()) samples.rates.push_back(items->second);
  }
  if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
}

// Stores figures measured outside the library. Unlike ReportRuns it replaces what the key held, so
// a measurement passes all its samples in one call. `seconds` must not be empty even when only the
// counters matter, because Find treats a key without seconds as not measured.
void CollectingReporter::Add(const std::string& key, std::vector<double> seconds, std::vector<double> rates,
                             std::map<std::string, double> counters) {
  samples_[key] = Samples{std::move(seconds), std::move(rates), std::move(counters)};
}

// Reduces the samples of one key to figures; empty when the key is unknown or has no times. The
// best is the shortest time and the highest rate, each taken on its own, so the two may come from
// different repetitions.
std::optional<Figures> CollectingReporter::Find(const std::string& key) const {
  const auto found = samples_.find(key);
  if (found == samples_.end() || found->second.seconds.empty()) return std::nullopt;
  const Samples& samples = found->second;
  // Takes the values by copy, since sorting would otherwise reorder the stored samples. An even
  // count averages the middle two: 1, 2, 4, 9 gives (2 + 4) / 2 = 3.
  const auto median = [](std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  };
  Figures figures;
  figures.secondsPerIteration = *std::min_element(samples.seconds.begin(), samples.seconds.end());
  figures.medianSecondsPerIteration = median(samples.seconds);
  // max_element on an empty vector returns its end, which must not be dereferenced. The check for
  // empty seconds above protects min_element in the same way.
  if (!samples.rates.empty()) {
    figures.itemsPerSecond = *std::max_element(samples.rates.begin(), samples.rates.end());
    figures.medianItemsPerSecond = median(samples.rates);
  }
  figures.repetitions = samples.seconds.size();
  figures.counters = samples.counters;
  return figures;
}

// Prints a line per row and returns the number of bounds missed, 0 when all that were judged are
// met. A bounded row whose figure or reference is absent counts as missed, so that a benchmark
// that did not run cannot pass unnoticed.
int PrintSummary(const CollectingReporter& results) {
  int missed = 0;
  std::printf("\nEach figure is the best of its repetitions (phases, for the paired ones); ratio = ours / baseline,\n"
              "of the best figures, then of the medians. Paired: baseline and ours alternate in phases of\n"
              "milliseconds on the same threads, and are judged on the median of the per-round ratios (rows\n"
              "marked x); two CPUs: the calling thread on one CPU and every server's threads on another;\n"
              "one CPU: all of them on one; the 8- and 16-thread rows where the system puts them.\n");
  std::printf("%-52s %11s %11s %6s %8s  %-28s %s\n", "Figure", "Ours", "Baseline", "Ratio", "(median)", "Target",
              "Met");
  for (const Row& row : kRows) {
    const auto ours = results.Find(row.key);
    // Skipped before any judging, so an optional row that was not measured adds nothing to the
    // missed count even if it has a bound.
    if (row.optional && !ours) continue;
    const auto baseline = row.baselineKey ? results.Find(row.baselineKey) : std::nullopt;
    const std::string oursText = ours ? Format(row.unit, Value(row, *ours)) : "missing";
    const std::string baselineText = baseline ? Format(row.unit, Value(row, *baseline)) : "-";
    std::string ratioText = "-";
    std::string medianText = "-";
    // A baseline of 0 would make the division meaningless, so the ratio stays "-". The median is
    // checked separately below for the same reason.
    if (ours && baseline && Value(row, *baseline) > 0) {
      char text[16];
      std::snprintf(text, sizeof text, "%.2f", Value(row, *ours) / Value(row, *baseline));
      ratioText = text;
      if (Value(row, *baseline, true) > 0) {
        std::snprintf(text, sizeof text, "%.2f", Value(row, *ours, true) / Value(row, *baseline, true));
        medianText = text;
      }
    }
    std::string targetText;
    std::string met;
    if (row.bound != Row::kNone) {
      const char* relation = row.bound == Row::kAtMost ? "<=" : ">=";
      char text[64];
      // The figure as a fraction of its bound, so that 1.0 is the limit for both kinds of bound.
      // It stays empty when something needed is absent, and that fails the row.
      std::optional<double> measured;
      // The empty string marks an absolute bound, and nullptr the baseline row; the order of the
      // two checks keeps nullptr from being read as a string.
      if (row.targetKey != nullptr && row.targetKey[0] == '\0') {
        const std::optional<double> bound = AbsoluteTarget(row, ours);
        std::snprintf(text, sizeof text, "%s %s", relation, bound ? Format(row.unit, *bound).c_str() : "?");
        // A ratio of 1.05 against a bound of 1.10 gives about 0.95, which passes "at most". For
        // "at least" 0.60, a median of 0.66 gives 1.1 and passes too.
        if (ours && bound && *bound > 0) measured = Value(row, *ours, row.onMedian) / *bound;
      } else {
        const char* reference = row.targetKey ? row.targetKey : row.baselineKey;
        const auto referenced = results.Find(reference);
        std::snprintf(text, sizeof text, "%s %.2fx %s%s", relation, row.target,
                      row.targetKey ? row.targetName : "baseline", row.onMedian ? ", median" : "");
        // Say ours is 95000 /s, the named row 100000 /s and the target 0.9: 0.95 / 0.9 is about
        // 1.06, which meets "at least".
        if (ours && referenced && Value(row, *referenced, row.onMedian) > 0)
          measured = Value(row, *ours, row.onMedian) / Value(row, *referenced, row.onMedian) / row.target;
      }
      targetText = text;
      // Landing exactly on the bound passes in both directions.
      const bool ok = measured && (row.bound == Row::kAtMost ? *measured <= 1.0 : *measured >= 1.0);
      met = ok ? "yes" : "NO";
      // Judged against another row than the baseline: the ratio to that row,
      // which the Ratio column (to the baseline) does not show.
      if (row.targetKey != nullptr && row.targetKey[0] != '\0' && measured) {
        char ratio[32];
        // Multiplying by the target undoes the division above, so this prints the plain ratio to
        // the named row: 0.95x in the case of 95000 against 100000.
        std::snprintf(ratio, sizeof ratio, " (%.2fx)", *measured * row.target);
        met += ratio;
      }
      missed += ok ? 0 : 1;
    }
    // The widths repeat those of the heading line; change both together or the columns no longer
    // line up.
    std::printf("%-52s %11s %11s %6s %8s  %-28s %s\n", row.label, oursText.c_str(), baselineText.c_str(),
                ratioText.c_str(), medianText.c_str(), targetText.c_str(), met.c_str());
  }
  return missed;
}

}  // namespace vpbc::bench
