#pragma once
// Test support, not installed: used by this project's own tests only.
// Test helper: installs itself as the sink for its lifetime and keeps every
// record, so a test can assert "exactly one fatal entry, code 11504, this text".

#include <mutex>
#include <string>
#include <vector>

#include "kovo/qel/Sink.h"

namespace kovo::qel {

class CaptureSink {
 public:
  CaptureSink() {
    previous_ = SetSink([this](const Record& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(r);
    });
  }
  ~CaptureSink() { SetSink(std::move(previous_)); }
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  std::vector<Record> Logs() const { return Filter(Record::Kind::kLog); }
  std::vector<Record> Traces() const { return Filter(Record::Kind::kTrace); }
  // Log records whose text equals `text`.
  std::size_t CountText(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& r : Records()) n += (r.kind == Record::Kind::kLog && r.text == text) ? 1 : 0;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 private:
  std::vector<Record> Filter(Record::Kind kind) const {
    std::vector<Record> out;
    for (const auto& r : Records())
      if (r.kind == kind) out.push_back(r);
    return out;
  }
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  Sink previous_;
};

}  // namespace kovo::qel
