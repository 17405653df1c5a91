/*
 * Builds metrics text by appending to one string, so calls must come in output order: Family
 * first, then the samples that belong to it. Sample and SampleSeconds turn their number into text
 * and hand it to Line, which escapes the label values; metric and label names are written as
 * given.
 */
#include "PrometheusText.h"

namespace {

// One pass over the input, so a backslash added here is not escaped again.
std::string Escape(const std::string& value, bool quotes) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string PrometheusText::EscapeLabel(const std::string& value) { return Escape(value, true); }

std::string PrometheusText::EscapeHelp(const std::string& help) { return Escape(help, false); }

void PrometheusText::Family(const std::string& name, const char* type, const std::string& help) {
  text_ += "# HELP " + name + " " + EscapeHelp(help) + "\n";
  text_ += "# TYPE " + name + " " + type + "\n";
}

void PrometheusText::Line(const std::string& name, const Labels& labels, const std::string& value) {
  text_ += name;
  if (!labels.empty()) {
    text_ += "{";
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i != 0) text_ += ",";
      text_ += labels[i].first + "=\"" + EscapeLabel(labels[i].second) + "\"";
    }
    text_ += "}";
  }
  text_ += " " + value + "\n";
}

void PrometheusText::Sample(const std::string& name, const Labels& labels, std::uint64_t value) {
  Line(name, labels, std::to_string(value));
}

void PrometheusText::SampleSeconds(const std::string& name, const Labels& labels, std::uint64_t milliseconds) {
  std::string fraction = std::to_string(milliseconds % 1000);
  // Zeros in front keep the place value: 12045 ms leaves "45", which becomes "045" and prints as
  // 12.045. The remainder has one to three digits, so the count cannot go below zero.
  fraction.insert(0, 3 - fraction.size(), '0');
  Line(name, labels, std::to_string(milliseconds / 1000) + "." + fraction);
}
