#pragma once
// Operations API: for tools that watch services (vpbc status, vpbc list);
// an application connects with its interface's Connect instead.

#include <string>
#include <vector>

#include "brix/corekit/wirex/Export.h"
#include "brix/corekit/wirex/LiveView.h"

namespace brix::corekit::wirex {

// Looks at a service from outside: who serves it and whether that server
// takes a client, without calling any object. A probe opens one connection,
// runs the runtime's hello on it and closes it; the server sees an ordinary
// client that connects and leaves.
class WIREX_API ServiceProbe {
 public:
  enum class State {
    kUp,        // a server took the connection and answered the hello
    kDown,      // no endpoint: nothing publishes the service there
    kStale,     // an endpoint left behind, with no process serving it
    kRefused,   // a server took the connection, then refused it (the
                // reason says why when the server told)
    kNoAnswer,  // a server took the connection but did not answer the hello
                // within WIREX_CONNECT_TIMEOUT_MS (stopped or stuck)
  };

  struct Result {
    std::string service;
    std::string endpoint;  // the socket path, or the pipe name on Windows
    State state = State::kDown;
    // The server process, as the operating system saw it take the
    // connection: its id (-1 when unknown) and its user (the uid on POSIX
    // systems, the account name on Windows; empty when unknown).
    long pid = -1;
    std::string user;
    // kUp: the protocol checksum the server's hello gave (may be empty).
    std::string checksum;
    // Every state but kUp: why, in words.
    std::string reason;
  };

  // What a server said when asked for its live view.
  struct LiveAnswer {
    enum class Outcome {
      kAnswered,    // `view` holds its answer
      kNotOffered,  // it answered the hello, then closed at the request: a
                    // server that does not know it (an older one)
      kFailed,      // no view: down, refused, no answer, or a reply that is
                    // not one (`problem` says which)
    };
    Result probe;  // as Probe finds the server (its hello included)
    Outcome outcome = Outcome::kFailed;
    LiveView view;
    std::string problem;  // every outcome but kAnswered
  };

  ServiceProbe() = delete;

  // Probes `service` in `location` (the runtime folder when empty), sending
  // `modules` as a client of that service would (a server may refuse a
  // client whose module list its objects cannot use). Waits at most
  // WIREX_CONNECT_TIMEOUT_MS. A server's state is the result, never an
  // exception; throws std::invalid_argument for a service name that cannot
  // name an endpoint (empty, ".", "..", a separator).
  static Result Probe(const std::string& service, const std::vector<std::string>& modules,
                      const std::string& location = std::string());

  // Probe, then on the same data connection the runtime's live-view request
  // (never a call of the service: no object is touched), within one
  // WIREX_CONNECT_TIMEOUT_MS for the whole. The answer's length is bounded
  // by WIREX_MAX_FRAME_BYTES as any frame, and its content by
  // LiveView::Decode.
  static LiveAnswer AskLiveView(const std::string& service, const std::vector<std::string>& modules,
                                const std::string& location = std::string());

  // The services with an endpoint in `location` (the runtime folder when
  // empty), by name, each probed with `modules`. The probes run at once (up
  // to 64 at a time, on threads of the call's own, joined before it
  // returns) and share one deadline: the whole listing takes at most
  // WIREX_CONNECT_TIMEOUT_MS, however many endpoints are silent; one not yet
  // begun by then is kNoAnswer, unprobed. A folder that does not exist has
  // none. On Windows the named pipes of that location are listed
  // (a pipe ends with its server, so none is stale there); where the pipe
  // namespace cannot be listed (wine), none are found.
  static std::vector<Result> List(const std::vector<std::string>& modules, const std::string& location = std::string());

  // Where this process looks for services when no location is given: the
  // runtime folder (WIREX_RUNTIME_DIR, else the default), or on Windows the
  // location that scopes the pipe names.
  static std::string DefaultLocation();

  // "up", "down", "stale", "refused", "no answer".
  static const char* ToText(State state);
};

}  // namespace brix::corekit::wirex
