#pragma once
// Every code of the runtime's own log entries (component "WIREX"), in one
// place. Operators, the manual and the tests know the entries by these codes
// and by their texts: a code is never renumbered, nor given to another kind
// of entry.

namespace brix::corekit::wirex::internal {

enum LogCode : int {
  // A server refused a peer: of another user, with credentials it cannot
  // read, or past WIREX_MAX_CONNECTIONS.
  kLogPeerRefused = 3001,
  // A setting's value cannot be used: its default or nearest bound applies
  // (a warning).
  kLogBadSetting = 3002,
  // Accepting on, serving on or removing a service's endpoint (socket or
  // pipe) failed.
  kLogEndpointError = 3003,
  // A server published with WIREX_TRANSPORT=inprocess: no other process can
  // reach it (a warning, once per process).
  kLogInprocessOnly = 3004,
  // A connection reached WIREX_MAX_STUBS.
  kLogStubLimit = 3010,
  // A frame out of protocol: too large, malformed, or cut short.
  kLogBadFrame = 3011,
  // A frame that breaks the protocol's order: a reply to a call no one
  // waits for.
  kLogProtocol = 3012,
  // A thread's work failed: a worker's task, a close report, the workers'
  // start.
  kLogThread = 3013,
  // A connection's requests waiting for their answers reached the most read
  // ahead: it is read again once enough are answered (information, once per
  // connection).
  kLogReadAhead = 3014,
  // A connection's replies waiting for its peer to take them passed the most
  // a server holds for one: it is read again once they drain (information,
  // once per connection).
  kLogRepliesWait = 3015,
  // A client connection was closed to make room at a full server: it was
  // the one quiet longest, holding no object but the registered one.
  kLogIdleEvicted = 3016,
  // A data connection opened or closed (WIREX_LOG_CONNECTIONS): who, and at
  // its close how long it lived, what it was served, its bytes.
  kLogConnection = 3017,
  // A call waited past WIREX_CALL_TIMEOUT_MS.
  kLogCallTimeout = 3020,
  // Every lane of a client connection (WIREX_MAX_LANES) was in use: callers
  // wait for a free one (information, once per connection).
  kLogLanesInUse = 3021,
};

}  // namespace brix::corekit::wirex::internal
