#pragma once
// Extension API: the transport seam.

#include <cstddef>
#include <cstdint>
#include <string>

#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex::Ipc {

// The transport seam: one established, reliable, ordered byte channel to a
// peer process (a Unix domain socket on Linux). Everything above it (frames,
// calls, tables) is transport-independent.
// Thread-safety: one thread may read while another writes; Shutdown may be
// called from any thread and wakes a blocked reader.
class WIREX_API DataConnection {
 public:
  virtual ~DataConnection();
  // Writes all of [data, data+size); false once the peer is gone.
  virtual bool WriteAll(const void* data, std::size_t size) = 0;
  // Reads exactly `size` bytes; false on end of stream, error or shutdown.
  virtual bool ReadExact(void* data, std::size_t size) = 0;
  // Ends both directions; blocked and later reads and writes fail.
  virtual void Shutdown() = 0;
  // Who is on the other end, for log entries ("pid 123 uid 1000").
  virtual std::string PeerDescription() const = 0;
};

}  // namespace brix::corekit::wirex::Ipc
