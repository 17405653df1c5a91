#pragma once
// The summary of one run: every figure of the suite beside the baseline
// measured in the same run, with its ratio and the target it is held to.

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vpbc::bench {

// What one benchmark measured, in base units.
struct Figures {
  double secondsPerIteration = 0;
  double itemsPerSecond = 0;
  std::map<std::string, double> counters;
};

// Passes every run on to the console and keeps its figures, keyed by the
// benchmark's name as registered and "/threads:N" for N > 1. With
// repetitions the median is kept.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal.
  CollectingReporter();
  void ReportRuns(const std::vector<Run>& runs) override;

  std::optional<Figures> Find(const std::string& key) const;
  void Add(const std::string& key, Figures figures) { figures_[key] = std::move(figures); }

 private:
  std::map<std::string, Figures> figures_;
  std::map<std::string, bool> fromMedian_;
};

// Prints the table of figures, ratios and targets; returns the number of
// targets missed (figures that are missing count as missed).
int PrintSummary(const CollectingReporter& results);

}  // namespace vpbc::bench
