#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/Internal.h"
#include "transport/LocalDataConnection.h"

namespace brix::corekit::wirex {

// A data connection of another listener (the public Ipc::IServerListener's
// ClientConnected), seen as one of the local transport that knows no more
// than the public seam tells: its peer unknown, no deadline, no bound, no
// read but ReadExact. None of that is ever asked of it while it is served:
// no loop reads it, so the host closes it once taken in, and what it sends
// before (a refusal) goes by WriteAll. Thread-safe as the one it wraps.
class WIREX_INTERNAL_API ForeignDataConnection final : public LocalDataConnection {
 public:
  explicit ForeignDataConnection(std::shared_ptr<Ipc::DataConnection> foreign);

  bool WriteAll(const void* data, std::size_t size) override;
  bool ReadExact(void* data, std::size_t size) override;
  void Shutdown() override;
  std::string PeerDescription() const override;
  // Nothing known.
  PeerIdentity Peer() const override;
  void SetDeadline(Clock::time_point) override {}
  void ClearDeadline() override {}
  bool TimedOut() const override { return false; }
  // Ends at once: nothing reads it so.
  ReadOutcome ReadSome(void* data, std::size_t size, std::size_t& read, const Clock::time_point* deadline) override;
  void ExpectReadDeadlines(int) override {}
  void BoundWrites(int) override {}

 private:
  const std::shared_ptr<Ipc::DataConnection> foreign_;
};

}  // namespace brix::corekit::wirex
