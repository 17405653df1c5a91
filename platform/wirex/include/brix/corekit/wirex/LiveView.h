#pragma once
// Operations API: what a running server says of itself when asked for its
// live view (vpbc stats, vpbc connections). An application has no use for it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

// A server's live tables as one answer carries them: its client
// connections (a connection's lanes together count once) and its totals
// since the process started. The wire form is versioned and every part of
// it carries its own length, so that a tool reads the fields it knows from
// a newer server and skips the rest.
struct WIREX_API LiveView {
  // The most client connections one answer lists, the oldest first; the
  // rest are only counted (`connections`). A server whose frame bound
  // (WIREX_MAX_FRAME_BYTES) is smaller lists fewer.
  static constexpr std::size_t kMaxListed = 256;
  // The most bytes of a peer's user text an answer carries.
  static constexpr std::size_t kMaxUserBytes = 256;
  // The form of the answer this build writes.
  static constexpr std::uint32_t kFormat = 1;

  struct WIREX_API Connection {
    std::int64_t pid = -1;     // the peer's process, as the kernel named it; -1 unknown
    std::string user;          // its uid (POSIX) or account (Windows); empty unknown
    std::uint64_t ageMs = 0;   // since its first data connection was taken
    std::uint64_t idleMs = 0;  // since its last bytes came (to the system's coarse tick)
    std::uint32_t lanes = 0;   // its data connections
    std::uint64_t objects = 0;        // stubs its server end holds, the service's object included
    std::uint64_t callsInFlight = 0;  // requests read and not yet answered
    std::uint64_t callsServed = 0;    // requests answered
    std::uint64_t bytesIn = 0;        // bytes read from it
    std::uint64_t bytesOut = 0;       // bytes of frames written to it
    bool operator==(const Connection& other) const;
  };

  // Totals, in the order of their wire form (u64 each).
  struct WIREX_API Totals {
    std::uint64_t accepted = 0;              // data connections taken and served
    std::uint64_t refusedFull = 0;           // refused: the server was full (WIREX_MAX_CONNECTIONS)
    std::uint64_t refusedOtherUser = 0;      // refused: another user
    std::uint64_t refusedCredentials = 0;    // refused: its credentials could not be read
    std::uint64_t refusedUnpublished = 0;    // refused: nothing published (withdrawing, replaced)
    std::uint64_t evictedIdle = 0;           // closed to make room: the quietest client
    std::uint64_t evictedHello = 0;          // closed to make room: still in its hello
    std::uint64_t evictedMemory = 0;         // closed: past WIREX_MAX_PENDING_BYTES
    std::uint64_t timedOutHello = 0;         // closed: no hello within WIREX_CONNECT_TIMEOUT_MS
    std::uint64_t timedOutFrame = 0;         // closed: a frame unfinished for that long
    std::uint64_t timedOutWrite = 0;         // closed: it did not take its replies in time
    std::uint64_t protocolFaults = 0;        // closed: a frame out of protocol
    std::uint64_t workersBusy = 0;           // workers inside a task now (the one answering included)
    std::uint64_t workers = 0;               // workers in the pool now
    bool operator==(const Totals& other) const;
  };

  // The settings the server runs with (u64 each, in this order).
  struct WIREX_API Limits {
    std::uint64_t maxConnections = 0;
    std::uint64_t maxStubs = 0;
    std::uint64_t maxFrameBytes = 0;
    std::uint64_t maxPendingBytes = 0;
    std::uint64_t serverThreads = 0;
    std::uint64_t maxServerThreads = 0;
    std::uint64_t connectTimeoutMs = 0;
    std::uint64_t logConnections = 0;  // 1: WIREX_LOG_CONNECTIONS is on
    bool operator==(const Limits& other) const;
  };

  std::uint32_t format = kFormat;     // the form the server wrote
  std::int64_t serverPid = -1;
  std::uint64_t uptimeMs = 0;         // since the service was published
  std::uint64_t connections = 0;      // client connections open, listed or not
  std::uint64_t dataConnections = 0;  // their lanes, and peers still in their hello
  Totals totals;
  Limits limits;
  std::vector<Connection> listed;     // at most kMaxListed

  // The wire form, at most `maxBytes` long: connections that would pass it
  // are left out of `listed` (still counted). Throws std::invalid_argument
  // when not even the head fits.
  static std::string Encode(const LiveView& view, std::size_t maxBytes);
  // False, and `problem` says why, for anything malformed: cut short, a
  // count the bytes cannot hold, more than kMaxListed connections, a user
  // text past kMaxUserBytes, bytes past a part's stated length of an
  // older form. Fields of a newer form are skipped.
  static bool Decode(const std::string& bytes, LiveView& out, std::string& problem);
};

}  // namespace brix::corekit::wirex
