/*
 * Passes writes, exact reads, shutdown and the peer's description straight to the wrapped
 * connection, and answers the peer's identity and partial reads itself without touching it.
 */
#include "host/ForeignDataConnection.h"

#include <utility>

namespace brix::corekit::wirex {

ForeignDataConnection::ForeignDataConnection(std::shared_ptr<Ipc::DataConnection> foreign)
    : foreign_(std::move(foreign)) {}

bool ForeignDataConnection::WriteAll(const void* data, std::size_t size) { return foreign_->WriteAll(data, size); }

bool ForeignDataConnection::ReadExact(void* data, std::size_t size) { return foreign_->ReadExact(data, size); }

void ForeignDataConnection::Shutdown() { foreign_->Shutdown(); }

std::string ForeignDataConnection::PeerDescription() const { return foreign_->PeerDescription(); }

PeerIdentity ForeignDataConnection::Peer() const { return PeerIdentity{}; }

LocalDataConnection::ReadOutcome ForeignDataConnection::ReadSome(void*, std::size_t, std::size_t& read,
                                                                 const Clock::time_point*) {
  // Set on the way out too, so a caller that adds up the count finds zero bytes, not a stale
  // value.
  read = 0;
  return ReadOutcome::kEnded;
}

}  // namespace brix::corekit::wirex
