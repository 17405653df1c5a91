#pragma once
// Test-only byte channel over memory, for the framing's tests and fuzz
// target: reads come from `input` and end there (as at a peer that closed),
// each WriteAll is kept whole, so a test sees how many system calls a frame
// would have taken.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "brix/corekit/wirex/Ipc/DataConnection.h"

namespace brix::testing {

class MemoryConnection : public corekit::wirex::Ipc::DataConnection {
 public:
  using Bytes = std::vector<std::uint8_t>;

  MemoryConnection() = default;
  MemoryConnection(const std::uint8_t* data, std::size_t size) : input(data, data + size) {}

  Bytes input;
  // How far reads have come into `input`.
  std::size_t readAt = 0;
  std::vector<Bytes> writes;
  // Every WriteAll fails (a peer that is gone) while set.
  bool failWrites = false;

  bool WriteAll(const void* data, std::size_t size) override {
    if (failWrites) return false;
    const auto* p = static_cast<const std::uint8_t*>(data);
    writes.emplace_back(p, p + size);
    return true;
  }
  bool ReadExact(void* data, std::size_t size) override {
    if (input.size() - readAt < size) {
      readAt = input.size();
      return false;
    }
    if (size != 0) std::memcpy(data, input.data() + readAt, size);
    readAt += size;
    return true;
  }
  void Shutdown() override {}
  std::string PeerDescription() const override { return "memory"; }
};

}  // namespace brix::testing
