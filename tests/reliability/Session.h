#pragma once
// The scripted client session of the crash-point tests, and what each of its
// steps must come to when the server dies at a given frame.
//
// The session, one thread, every step waiting for the one before:
//   connect; get; GetCount; drop the counter; get; GetCount; drop the
//   counter; drop the server; connect again; get; GetCount; drop the
//   counter; drop the server.
// A step that has nothing to work on (its connect or get failed) is skipped;
// steps on a connection that is already lost still run, and must fail at
// once.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FrameRelay.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"

namespace vpbc_reliability {

enum class StepKind { kConnect, kGet, kCount, kDropCounter, kDropServer };

enum class Outcome {
  kOk,       // done, with the right result
  kEmpty,    // an empty reference came back (the call was lost)
  kThrew,    // an exception came out
  kSkipped,  // nothing to work on
};

inline const char* ToText(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk:
      return "ok";
    case Outcome::kEmpty:
      return "empty";
    case Outcome::kThrew:
      return "threw";
    case Outcome::kSkipped:
      return "skipped";
  }
  return "?";
}

struct StepResult {
  StepKind kind;
  Outcome outcome;
  std::string detail;  // the count read, or the exception's text
};

struct SessionStep {
  StepKind kind;
  int connection;  // 0 or 1
  const char* name;
  int frames;  // frames this step puts on the wire while all is well
  // The lane key leaves ahead of its request: the connection's first call
  // after the hello's answer offered lanes.
  bool laneKey = false;
};

// The script. The frames of a connect: the hello and the handshake request
// (one write), the hello's answer and the handshake's reply. The first get
// of a connection: the lane key and the get's request (one write), their
// answers. Every other step is one request and its reply.
inline const std::vector<SessionStep>& Script() {
  static const std::vector<SessionStep> steps{
      {StepKind::kConnect, 0, "connect", 4},        {StepKind::kGet, 0, "get", 4, true},
      {StepKind::kCount, 0, "GetCount", 2},         {StepKind::kDropCounter, 0, "drop counter", 2},
      {StepKind::kGet, 0, "get again", 2},          {StepKind::kCount, 0, "GetCount again", 2},
      {StepKind::kDropCounter, 0, "drop counter", 2}, {StepKind::kDropServer, 0, "drop server", 2},
      {StepKind::kConnect, 1, "reconnect", 4},      {StepKind::kGet, 1, "get", 4, true},
      {StepKind::kCount, 1, "GetCount", 2},         {StepKind::kDropCounter, 1, "drop counter", 2},
      {StepKind::kDropServer, 1, "drop server", 2},
  };
  return steps;
}

inline int ScriptFrames() {
  int total = 0;
  for (const SessionStep& step : Script()) total += step.frames;
  return total;
}

// Runs the script against whatever IServer::Connect reaches. `onStep` sees
// every result as soon as it is known (a child process prints it).
inline std::vector<StepResult> RunSession(std::int64_t expectedPages,
                                          const std::function<void(const StepResult&)>& onStep = {}) {
  using brix::iface::vexo::ICounterServer;
  using brix::iface::vexoprinterbillingcounter::IServer;
  std::vector<StepResult> results;
  std::shared_ptr<IServer> server;
  std::shared_ptr<ICounterServer> counter;
  for (const SessionStep& step : Script()) {
    StepResult result{step.kind, Outcome::kOk, ""};
    try {
      switch (step.kind) {
        case StepKind::kConnect:
          server = IServer::Connect();
          if (!server) result.outcome = Outcome::kEmpty;
          break;
        case StepKind::kGet:
          if (!server) {
            result.outcome = Outcome::kSkipped;
            break;
          }
          counter = server->get();
          if (!counter) result.outcome = Outcome::kEmpty;
          break;
        case StepKind::kCount: {
          if (!counter) {
            result.outcome = Outcome::kSkipped;
            break;
          }
          const std::int64_t value = counter->GetCount();
          result.detail = std::to_string(value);
          if (value != expectedPages) result.outcome = Outcome::kThrew;  // a wrong count is a failure too
          break;
        }
        case StepKind::kDropCounter:
          if (!counter) result.outcome = Outcome::kSkipped;
          counter.reset();
          break;
        case StepKind::kDropServer:
          if (!server) result.outcome = Outcome::kSkipped;
          server.reset();
          break;
      }
    } catch (const std::exception& e) {
      result.outcome = Outcome::kThrew;
      result.detail = e.what();
    }
    results.push_back(result);
    if (onStep) onStep(results.back());
  }
  return results;
}

// What every step must come to when the server dies at frame `frame` (cut
// whole or after its first half) and the client lives on. Frames are
// numbered from 1 over the whole session; 0 means nothing is cut.
//  - A step all of whose frames arrived whole is done.
//  - A connect cut before the hello's answer (its third frame) arrived
//    raises; one cut later (in the handshake's reply) gives an empty
//    reference; a connect after the cut finds no server and raises.
//  - A get cut, or on a connection already lost, gives an empty reference;
//    a GetCount so placed raises; dropping never fails.
inline std::vector<Outcome> ExpectedOutcomes(int frame, Cut cut) {
  const int whole = frame == 0 ? ScriptFrames() : (cut == Cut::kWhole ? frame : frame - 1);
  std::vector<Outcome> out;
  bool haveServer = false;
  bool haveCounter = false;
  int first = 1;
  for (const SessionStep& step : Script()) {
    const int last = first + step.frames - 1;
    const bool arrived = last <= whole;
    Outcome outcome = Outcome::kOk;
    switch (step.kind) {
      case StepKind::kConnect:
        if (arrived)
          outcome = Outcome::kOk;
        else if (frame != 0 && frame < first)
          outcome = Outcome::kThrew;
        else
          outcome = whole >= first + 2 ? Outcome::kEmpty : Outcome::kThrew;
        haveServer = outcome == Outcome::kOk;
        break;
      case StepKind::kGet:
        outcome = !haveServer ? Outcome::kSkipped : (arrived ? Outcome::kOk : Outcome::kEmpty);
        haveCounter = outcome == Outcome::kOk;
        break;
      case StepKind::kCount:
        outcome = !haveCounter ? Outcome::kSkipped : (arrived ? Outcome::kOk : Outcome::kThrew);
        break;
      case StepKind::kDropCounter:
        outcome = haveCounter ? Outcome::kOk : Outcome::kSkipped;
        haveCounter = false;
        break;
      case StepKind::kDropServer:
        outcome = haveServer ? Outcome::kOk : Outcome::kSkipped;
        haveServer = false;
        break;
    }
    out.push_back(outcome);
    first = last + 1;
  }
  return out;
}

}  // namespace vpbc_reliability
