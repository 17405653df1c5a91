#pragma once

#include <cstddef>

#include "core/Internal.h"

namespace brix::corekit::wirex {

class ByteStream;
class ServerSession;
class ServiceHost;

// The server's answer to a kLiveView: its client connections (a lane group
// counts once, its lanes summed) and totals, read from the host's sessions
// without stopping them (the counters are relaxed atomics, so figures of
// connections busy meanwhile may be a call apart from one another). The
// asking data connection is left out: it is the tool, not a client.
class WIREX_INTERNAL_API LiveViewReply {
 public:
  LiveViewReply() = delete;
  // Fills `body` with LiveView::Encode's bytes, at most `maxBytes` of them.
  // False when nothing is published any more. Takes the host's lock and
  // then, without it, each session's: call it with neither held.
  static bool Build(const ServiceHost& host, const ServerSession& asking, std::size_t maxBytes, ByteStream& body);
};

}  // namespace brix::corekit::wirex
