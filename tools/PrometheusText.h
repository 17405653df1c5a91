#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The Prometheus text exposition format (version 0.0.4), as node_exporter's
// textfile collector reads it: for each metric family one `# HELP` and one
// `# TYPE` line, then its samples, `name{label="value",...} value`. Label
// values are escaped as the format requires (a backslash as \\, a double
// quote as \", a line feed as \n); HELP texts the same, quotes aside.
class PrometheusText {
 public:
  using Labels = std::vector<std::pair<std::string, std::string>>;

  // Starts a family; `type` is "counter" or "gauge". Every sample after it
  // until the next family is one of it.
  void Family(const std::string& name, const char* type, const std::string& help);
  void Sample(const std::string& name, const Labels& labels, std::uint64_t value);
  // Seconds from milliseconds, to the millisecond ("12.345").
  void SampleSeconds(const std::string& name, const Labels& labels, std::uint64_t milliseconds);
  const std::string& Text() const { return text_; }

  static std::string EscapeLabel(const std::string& value);
  static std::string EscapeHelp(const std::string& help);

 private:
  void Line(const std::string& name, const Labels& labels, const std::string& value);
  std::string text_;
};
