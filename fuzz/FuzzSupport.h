#pragma once
// Shared by the fuzz targets: a quiet log sink that counts entries (the
// default sink would write a line to standard error for every rejected input
// and slow the fuzzer to a crawl), and a check that aborts with a readable
// message so libFuzzer records the input as a crash.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kovo/qel/Sink.h"

namespace vpbc::fuzz {

struct LogTally {
  long entries = 0;
  std::string lastText;
};

// The fuzz targets run their inputs on one thread, so the tally needs no lock;
// a target that starts threads reads it only after joining them.
inline LogTally& Tally() {
  static LogTally tally;
  return tally;
}

inline void InstallQuietSink() {
  kovo::qel::SetSink([](const kovo::qel::Record& record) {
    if (record.kind != kovo::qel::Record::Kind::kLog) return;
    ++Tally().entries;
    Tally().lastText = record.text;
  });
}

[[noreturn]] inline void CheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", condition, file, line);
  std::abort();
}

}  // namespace vpbc::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::vpbc::fuzz::CheckFailed(#condition, __FILE__, __LINE__))
