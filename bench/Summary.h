#pragma once
// The summary of one run: every figure of the suite beside the baseline
// measured in the same run, with its ratio and the target it is held to.

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <cstddef>
#include <string>
#include <vector>

namespace vpbc::bench {

// What one benchmark measured over its repetitions, in base units. The
// machine is shared, and what others run only ever adds time: the best
// repetition (least time, most calls per second) is the figure of the code;
// the median is kept beside it.
struct Figures {
  double secondsPerIteration = 0;  // best
  double itemsPerSecond = 0;       // best
  double medianSecondsPerIteration = 0;
  double medianItemsPerSecond = 0;
  std::size_t repetitions = 0;
  std::map<std::string, double> counters;  // of the last repetition
};

// Keeps the figures of every repetition, keyed by the benchmark's name as
// registered and "/threads:N" for N > 1, and passes the runs on to the
// console (with repetitions, only their aggregates).
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal.
  CollectingReporter();
  void ReportRuns(const std::vector<Run>& runs) override;

  std::optional<Figures> Find(const std::string& key) const;
  // Figures measured outside Google Benchmark: each a list of samples.
  void Add(const std::string& key, std::vector<double> seconds, std::vector<double> rates = {},
           std::map<std::string, double> counters = {});

 private:
  struct Samples {
    std::vector<double> seconds;
    std::vector<double> rates;
    std::map<std::string, double> counters;
  };
  std::map<std::string, Samples> samples_;
};

// Prints the table of figures, ratios and targets; returns the number of
// targets missed (figures that are missing count as missed).
int PrintSummary(const CollectingReporter& results);

}  // namespace vpbc::bench
