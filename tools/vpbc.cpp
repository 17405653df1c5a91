// vpbc: the operator's tool for the printer billing counter service.
//
//   vpbc [--json] [--dir DIR] [--timeout MS] status   is a server up: its pid, its user and
//                                      the interface version its handshake gives
//   vpbc [--json] [--dir DIR] [--timeout MS] count    connect, get, GetCount: print the count
//   vpbc [--json] [--dir DIR] [--timeout MS] list     the services in the runtime folder, live or stale
//   vpbc [--json|--prometheus] [--dir DIR] [--timeout MS] stats|connections
//                                      the server's live view (StatsCommand)
//   vpbc --help | --version
//
// States are identifiers, the same in text and JSON: up, down, stale,
// refused, no_answer, no_handshake.
//
// Exit status: status as LSB has a status action report it: 0 up, 1 stale
// (dead, its socket left behind), 3 down (not running), 4 unknown
// (refused, no_answer, no_handshake, or it cannot tell); count 0 read, 1 no
// connection (its state says why), 2 the connection was lost (or stopped
// answering) before the count came, 3 the server failed the call; list 0
// listed, 1 the folder cannot be listed; 64 a bad command line.
//
// --timeout MS (else WIREX_CONNECT_TIMEOUT_MS) bounds the whole command: the
// steps that wait on a server run at once, each within it, and count gives
// up on its calls when it passes.
//
// A server's words are data: every text that came from a server, or carries
// one (a version, a refusal's reason, an error), is printed with its control
// characters escaped and cut after kShownBytes bytes, on the terminal, in the
// JSON and in the log entries the libraries write here.

#ifdef _WIN32
#include <stdlib.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <pwd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brix/corekit/wirex/ByteMarshaller.h"
#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/ConnectionLostError.h"
#include "brix/corekit/wirex/Connector.h"
#include "brix/corekit/wirex/Error.h"
#include "brix/corekit/wirex/IntMarshaller.h"
#include "brix/corekit/wirex/LittleEndian.h"
#include "brix/corekit/wirex/RemoteCallError.h"
#include "brix/corekit/wirex/RuntimeSettings.h"
#include "brix/corekit/wirex/ServiceProbe.h"
#include "brix/corekit/wirex/StringMarshaller.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"
#include "brix/iface/vexoprinterbillingcounter/ServerMarshaller.h"
#include "kovo/qel/Sink.h"
#include "StatsCommand.h"

namespace {

namespace wirex = brix::corekit::wirex;
namespace vpbc = brix::iface::vexoprinterbillingcounter;
using Probe = wirex::ServiceProbe;

constexpr const char* kProgram = "vpbc";
constexpr const char* kService = "VEXOPRINTERBILLINGCOUNTER";
constexpr const char* kVersion = "18.0.0";
// The modules a client of the service names in its hello, in this order.
const std::vector<std::string> kModules = {"vexoprinterbillingcounter", "vexo", "unitlink"};
// The most of one text from a server (or of an error's text, which may
// carry one) that is printed; the rest is said as a count of bytes. The
// runtime's own error texts, paths and all, fit well within it.
constexpr std::size_t kShownBytes = 512;
// The state of a server that answered the hello but gave no well-formed
// handshake reply: it takes clients and serves none.
constexpr const char* kNoHandshake = "no_handshake";

// The bounds WIREX_CONNECT_TIMEOUT_MS has, which --timeout stands for.
constexpr long kMostTimeoutMs = 600000;

constexpr const char* kUsage =
    "usage: vpbc [--json] [--dir DIR] [--timeout MS] status|count|list\n"
    "       vpbc [--json|--prometheus] [--dir DIR] [--timeout MS] stats|connections\n"
    "       vpbc --help | --version\n";

constexpr const char* kHelp =
    "vpbc: the operator's tool for the printer billing counter service\n"
    "\n"
    "commands:\n"
    "  status   is a server up: its state, pid and user, the interface version its handshake\n"
    "           gives (up only once its handshake reply came whole and well-formed)\n"
    "  count    connect, get, GetCount: print the count\n"
    "           exit 0 read, 1 no connection (its state says why: down, stale, refused,\n"
    "           no_answer, no_handshake), 2 the connection was lost or stopped answering\n"
    "           before the count came, 3 the server failed the call\n"
    "  list     the services in the runtime folder, live or stale, probed at once\n"
    "           exit 0 listed, 1 the folder cannot be listed (missing, not a folder, unreadable)\n"
    "  stats, connections\n"
    "           the server's live view: its totals, its client connections (at most 256 listed)\n"
    "           exit 0 shown, 1 no server, 2 refused, 3 no live view (an older server)\n"
    "\n"
    "states (the same words in text and JSON):\n"
    "  up            a server answered the hello (and, for this service, the handshake)\n"
    "  down          nothing publishes the service there\n"
    "  stale         a socket left behind, no process serving it\n"
    "  refused       a server took the connection and turned this client away\n"
    "  no_answer     a server took the connection and did not answer the hello in time\n"
    "  no_handshake  a server answered the hello, not the handshake\n"
    "\n"
    "status exit codes (as LSB defines them for a status action):\n"
    "  0  up            the service is running\n"
    "  1  stale         dead, but its socket remains\n"
    "  3  down          not running\n"
    "  4  refused, no_answer, no_handshake: its state is unknown\n"
    "\n"
    "options:\n"
    "  --json          one JSON object on standard output, for scripts (docs/guide.md)\n"
    "  --prometheus    stats, connections: the Prometheus text format, for a textfile collector\n"
    "  --dir DIR       the runtime folder to look in (instead of WIREX_RUNTIME_DIR); absolute\n"
    "  --timeout MS    the most the whole command waits on a server, 1 to 600000 ms\n"
    "                  (instead of WIREX_CONNECT_TIMEOUT_MS, default 10000)\n"
    "  --help, -h      this text\n"
    "  --version       the interface version this tool speaks\n"
    "\n"
    "WIREX_RUNTIME_DIR and WIREX_CONNECT_TIMEOUT_MS apply as for any client (docs/guide.md).\n"
    "A server's texts (its version, a refusal's reason, a failure) are printed with control\n"
    "characters escaped (\\xNN) and cut after 512 bytes (\"... (N more bytes)\").\n"
    "A bad command line exits 64.\n";

int Usage(const std::string& problem) {
  std::cerr << kProgram << ": " << problem << "\n" << kUsage;
  return 64;
}

// The length of the well-formed UTF-8 sequence at text[at] (not overlong,
// no surrogate), its character in `point`; 0 when the byte starts none.
std::size_t Utf8(const std::string& text, std::size_t at, std::uint32_t& point) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(at);
  std::size_t size = 0;
  if (first < 0x80) {
    point = first;
    return 1;
  }
  if ((first & 0xE0) == 0xC0) {
    size = 2;
    point = first & 0x1Fu;
  } else if ((first & 0xF0) == 0xE0) {
    size = 3;
    point = first & 0x0Fu;
  } else if ((first & 0xF8) == 0xF0) {
    size = 4;
    point = first & 0x07u;
  } else {
    return 0;
  }
  if (at + size > text.size()) return 0;
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    point = (point << 6) | (byte(at + i) & 0x3Fu);
  }
  static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kLeast[size] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return size;
}

// Characters a terminal acts on instead of showing (C0 and C1 controls,
// DEL), and those that turn the direction of what follows.
bool Control(std::uint32_t point) {
  return point < 0x20 || (point >= 0x7F && point <= 0x9F) || (point >= 0x200E && point <= 0x200F) ||
         (point >= 0x2028 && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

// How `text` is written where a person reads it: each byte a terminal
// would act on (a control, an escape sequence's start, a broken UTF-8
// sequence) as \xNN, a backslash as \\; after `bound` bytes of it the rest
// only counted.
std::string Shown(const std::string& text, std::size_t bound = kShownBytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  const std::size_t end = std::min(text.size(), bound);
  std::size_t at = 0;
  while (at < end) {
    std::uint32_t point = 0;
    const std::size_t size = Utf8(text, at, point);
    if (size != 0 && !Control(point) && point != '\\') {
      out.append(text, at, size);
      at += size;
      continue;
    }
    // A control sequence goes byte by byte: each of its bytes shown.
    const auto c = static_cast<unsigned char>(text[at++]);
    if (c == '\\') {
      out += "\\\\";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  if (at < text.size()) out += "... (" + std::to_string(text.size() - at) + " more bytes)";
  return out;
}

// A JSON string of `text`, valid whatever its bytes: controls, C1 controls
// and direction overrides as \uXXXX of their character, each byte of a
// broken UTF-8 sequence as \u00NN; after `bound` bytes the rest only
// counted, as in Shown.
std::string Json(const std::string& text, std::size_t bound = std::string::npos) {
  std::string out = "\"";
  const auto escape = [&out](std::uint32_t value) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(value));
    out += escaped;
  };
  const std::size_t end = std::min(text.size(), bound);
  std::size_t at = 0;
  while (at < end) {
    std::uint32_t point = 0;
    const std::size_t size = Utf8(text, at, point);
    if (size == 0) {
      escape(static_cast<unsigned char>(text[at++]));
      continue;
    }
    switch (point) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (Control(point)) {
          escape(point);  // all of them in the Basic Multilingual Plane
        } else {
          out.append(text, at, size);
        }
    }
    at += size;
  }
  if (at < text.size()) out += "... (" + std::to_string(text.size() - at) + " more bytes)";
  return out + "\"";
}

// A server's text, or one that may carry it, as a JSON string.
std::string JsonShown(const std::string& text) { return Json(text, kShownBytes); }

std::string JsonOrNull(const std::optional<std::string>& text) { return text ? JsonShown(*text) : "null"; }

// The account name of a POSIX uid ("1000" -> "alice"); empty when unknown.
std::string UserName(const std::string& user) {
#ifdef _WIN32
  return user;  // already the account name
#else
  char* end = nullptr;
  const unsigned long uid = std::strtoul(user.c_str(), &end, 10);
  if (user.empty() || *end != '\0') return std::string();
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::string();
  }
  return found->pw_name;
#endif
}

// Why `reply` is not the handshake's: a reference (4 bytes) and then a text
// (a 4-byte length and that many bytes), as the component's Connect reads
// it; empty when it is.
std::string Malformed(const wirex::ByteStream& reply) {
  const std::size_t size = reply.Remaining();
  if (size < 8) return std::to_string(size) + " bytes, too short for a reference and a version text";
  const std::uint32_t length = wirex::ReadLittleEndianUint32(reply.Data() + reply.ReadPosition() + 4);
  if (length > size - 8) {
    return "its version text claims " + std::to_string(length) + " bytes, " + std::to_string(size - 8) + " follow";
  }
  return std::string();
}

// The interface version a server's handshake gives: a client connection of
// its own, the handshake request, the reply's reference (released again)
// and version text. Nothing, and `problem` says why, unless the reply came
// whole and well-formed.
class Handshake : public wirex::Connector {
 public:
  static std::optional<std::string> ServerVersion(std::string& problem) {
    auto self = std::make_shared<Handshake>();
    try {
      auto connection = self->ConnectImpl(kService, std::string(), kModules);
      auto request = connection->Allocate(9);
      wirex::IntMarshaller::Encode(request, 0, connection);
      wirex::ByteMarshaller::Encode(request, 0, connection);
      wirex::IntMarshaller::Encode(request, 0, connection);
      std::shared_ptr<wirex::ByteStream> reply;
      try {
        reply = connection->Send(std::move(request), true);
      } catch (const wirex::RemoteCallError& e) {
        problem = std::string("the server failed the handshake: ") + e.what();
        return std::nullopt;
      }
      if (!reply) {
        problem = "the connection was lost during the handshake";
        return std::nullopt;
      }
      const std::string malformed = Malformed(*reply);
      if (!malformed.empty()) {
        connection->Free(std::move(reply));
        problem = "the server's handshake reply is malformed: " + malformed;
        return std::nullopt;
      }
      // Decoded, so that dropping it sends the server its release.
      auto server = vpbc::ServerMarshaller::Decode(reply, connection, vpbc::MakeInterfaceBrokers());
      std::string version = wirex::StringMarshaller::Decode(reply, connection);
      connection->Free(std::move(reply));
      if (!server) {
        problem = "the server's handshake reply holds no server reference";
        return std::nullopt;
      }
      return version;
    } catch (const std::exception& e) {
      problem = e.what();
      return std::nullopt;
    }
  }
};

std::optional<long> Pid(const Probe::Result& r) { return r.pid > 0 ? std::optional<long>(r.pid) : std::nullopt; }

// The server's uid, when the probe learnt one (POSIX only: Windows names an
// account, which has no number).
std::optional<unsigned long> Uid(const Probe::Result& r) {
#ifdef _WIN32
  (void)r;
  return std::nullopt;
#else
  if (r.user.empty() || r.user.find_first_not_of("0123456789") != std::string::npos || r.user.size() > 10) {
    return std::nullopt;
  }
  return std::stoul(r.user);
#endif
}

std::string UserText(const Probe::Result& r) {
  if (r.user.empty()) return "unknown";
#ifdef _WIN32
  return Shown(r.user);
#else
  const std::string name = UserName(r.user);
  return name.empty() ? "uid " + Shown(r.user) : Shown(name) + " (uid " + Shown(r.user) + ")";
#endif
}

// A state's identifier, as text and JSON both print it.
const char* StateId(Probe::State state) {
  switch (state) {
    case Probe::State::kUp: return "up";
    case Probe::State::kDown: return "down";
    case Probe::State::kStale: return "stale";
    case Probe::State::kRefused: return "refused";
    case Probe::State::kNoAnswer: return "no_answer";
  }
  return "unknown";
}

// status's exit code for a state, as LSB has a status action give it: 0
// running, 1 dead with its pid file (here: its socket) left behind, 3 not
// running, 4 unknown (something is there that this tool cannot call up).
int StatusCode(const std::string& state) {
  if (state == "up") return 0;
  if (state == "stale") return 1;
  if (state == "down") return 3;
  return 4;
}

// What vpbc says of one service: the probe's finding, and for this tool's
// own service what its handshake gave.
struct Finding {
  Probe::Result probe;
  std::string state;   // StateId's, or kNoHandshake
  std::string reason;  // every state but up
  std::optional<std::string> version;
};

// `version` and `problem`: the handshake's outcome, when it was tried
// (only this tool's own service has a handshake vpbc knows).
Finding Judge(Probe::Result probe, const std::optional<std::string>* version, const std::string& problem) {
  Finding f;
  f.state = StateId(probe.state);
  f.reason = probe.reason;
  if (probe.state == Probe::State::kUp && version != nullptr) {
    if (*version) {
      f.version = *version;
    } else {
      f.state = kNoHandshake;
      f.reason = problem;
    }
  }
  f.probe = std::move(probe);
  return f;
}

// The JSON members every service row shares (docs/guide.md has their
// schema: keep them, and their types, as they are).
std::string ProbeMembers(const Finding& f) {
  const Probe::Result& r = f.probe;
  std::ostringstream out;
  out << "\"service\":" << Json(r.service) << ",\"state\":" << Json(f.state)
      << ",\"endpoint\":" << Json(r.endpoint) << ",\"pid\":";
  if (Pid(r)) {
    out << *Pid(r);
  } else {
    out << "null";
  }
  out << ",\"user\":";
  if (Uid(r)) {
    out << *Uid(r);
  } else {
    out << "null";
  }
  const std::string name = UserName(r.user);
  out << ",\"userName\":" << (name.empty() ? "null" : JsonShown(name))
      << ",\"reason\":" << (f.state == "up" ? "null" : JsonShown(f.reason));
  return out.str();
}

int Status(bool json) {
  // The probe and the handshake at once: the command waits at most one
  // connect timeout, however the server fails to answer.
  std::optional<std::string> version;
  std::string problem;
  std::thread handshake([&version, &problem] { version = Handshake::ServerVersion(problem); });
  Probe::Result probe;
  try {
    probe = Probe::Probe(kService, kModules);
  } catch (...) {
    handshake.join();
    throw;
  }
  handshake.join();
  const Finding f = Judge(std::move(probe), &version, problem);
  const Probe::Result& r = f.probe;
  if (json) {
    std::cout << "{" << ProbeMembers(f) << ",\"version\":" << JsonOrNull(f.version)
              << ",\"clientVersion\":" << Json(kVersion) << "}\n";
    return StatusCode(f.state);
  }
  std::cout << "service   " << Shown(r.service) << "\n"
            << "state     " << f.state << "\n"
            << "endpoint  " << Shown(r.endpoint, std::string::npos) << "\n";
  if (r.state == Probe::State::kUp || Pid(r)) {
    std::cout << "pid       " << (Pid(r) ? std::to_string(*Pid(r)) : "unknown") << "\n"
              << "user      " << UserText(r) << "\n";
  }
  if (f.version) {
    std::cout << "version   " << Shown(*f.version);
    if (*f.version != kVersion) std::cout << " (this tool speaks " << kVersion << ")";
    std::cout << "\n";
  } else {
    std::cout << "reason    " << Shown(f.reason) << "\n";
  }
  return StatusCode(f.state);
}

// How count names a state it could not read the count in.
std::string CountWords(const std::string& state) {
  if (state == "down" || state == "stale") return "no server (" + state + ")";
  if (state == "no_answer") return "not answering (no_answer)";
  if (state == "no_handshake") return "no handshake (no_handshake)";
  return state;
}

// count's outcome, written by the thread that connects and calls, read by
// the one that waits for it within the command's bound.
struct CountRun {
  std::mutex mutex;
  std::condition_variable changed;
  std::string step = "connect";  // what it waits on
  bool done = false;
  bool connected = false;
  int code = 0;
  std::optional<std::int64_t> count;
  std::string error;
};

void CountSteps(CountRun& run) {
  const auto step = [&run](const char* what) {
    std::lock_guard<std::mutex> lock(run.mutex);
    run.step = what;
  };
  const auto end = [&run](int code, std::optional<std::int64_t> count, const std::string& error) {
    std::lock_guard<std::mutex> lock(run.mutex);
    run.code = code;
    run.count = count;
    run.error = error;
    run.done = true;
    run.changed.notify_all();
  };
  std::shared_ptr<vpbc::IServer> server;
  try {
    server = vpbc::IServer::Connect();
  } catch (const wirex::ConnectError& e) {
    return end(1, std::nullopt, e.what());
  } catch (const std::exception& e) {
    return end(1, std::nullopt, std::string("cannot connect: ") + e.what());
  }
  if (!server) return end(2, std::nullopt, "the connection was lost during the handshake");
  {
    std::lock_guard<std::mutex> lock(run.mutex);
    run.connected = true;
  }
  int code = 0;
  std::optional<std::int64_t> count;
  std::string error;
  try {
    step("get");
    auto counter = server->get();
    if (counter) {
      step("GetCount");
      count = counter->GetCount();
    } else {
      code = 2;
      error = "the connection was lost before get returned the counter";
    }
  } catch (const wirex::ConnectionLostError& e) {
    code = 2;
    error = e.what();
  } catch (const std::exception& e) {
    code = 3;
    error = e.what();
  }
  // The references are dropped (and their releases sent) before the end is
  // told.
  server.reset();
  end(code, count, error);
}

int Count(bool json) {
  const int timeoutMs = wirex::GetRuntimeSettings().connectTimeoutMs.value_or(10000);  // always filled
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The probe beside the connect, within the same bound: when the connect
  // fails, it tells a server that does not answer from none at all.
  Probe::Result probe;
  std::thread prober([&probe] {
    try {
      probe = Probe::Probe(kService, kModules);
    } catch (const std::exception& e) {
      probe.state = Probe::State::kNoAnswer;
      probe.reason = std::string("cannot be probed: ") + e.what();
    }
  });
  // A thread of its own, not waited for past the bound: a server that
  // answered the handshake may still stop answering the calls.
  std::shared_ptr<CountRun> run;
  try {
    run = std::make_shared<CountRun>();
    std::thread([run] { CountSteps(*run); }).detach();
  } catch (...) {
    prober.join();
    throw;
  }
  std::unique_lock<std::mutex> lock(run->mutex);
  const bool done = run->changed.wait_until(lock, deadline, [&run] { return run->done; });
  int code = run->code;
  std::optional<std::int64_t> count = run->count;
  std::string error = run->error;
  std::optional<std::string> state;  // null when it cannot be told
  const std::string bound = " within " + std::to_string(timeoutMs) + " ms (--timeout, WIREX_CONNECT_TIMEOUT_MS)";
  if (!done) {
    code = run->connected ? 2 : 1;
    error = "the server did not answer " + run->step + bound;
    if (run->connected) state = "no_answer";
  }
  const bool connected = run->connected;
  lock.unlock();
  prober.join();
  if (!connected) {
    state = probe.state == Probe::State::kUp ? kNoHandshake : StateId(probe.state);
    if (!done) {
      // The probe's own words say best why a server there did not answer.
      error = probe.state == Probe::State::kUp ? "the server answered the hello but not the handshake" + bound
                                               : probe.reason;
    }
  } else if (code == 0 || code == 3) {
    state = "up";  // it answered, if with a failure
  }
  if (json) {
    std::cout << "{\"service\":" << Json(kService) << ",\"state\":" << (state ? Json(*state) : "null")
              << ",\"count\":" << (count ? std::to_string(*count) : "null")
              << ",\"error\":" << (code == 0 ? "null" : JsonShown(error)) << "}\n";
  } else if (code == 0) {
    std::cout << *count << "\n";
  }
  if (code != 0) {
    std::cerr << kProgram << ": " << (state && !connected ? CountWords(*state) + ": " : "") << Shown(error) << "\n";
  }
  if (!done) {
    // The thread still waiting on the server holds the runtime: the process
    // ends without unwinding it.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
#ifdef _WIN32
    // _Exit ends in ExitProcess, which still runs the libraries' detach (and
    // their statics' destructors) while that thread is inside them: under
    // load it could wait there for good.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
#endif
    std::_Exit(code);
  }
  return code;
}

// Why `folder` cannot be listed; empty when it can. A missing folder would
// list as empty, which is not the same as no services.
std::string Unlistable(const std::string& folder) {
#ifdef _WIN32
  // A pipe location is a name, not a folder on disk.
  (void)folder;
  return std::string();
#else
  DIR* opened = ::opendir(folder.c_str());
  if (opened == nullptr) return "cannot list the runtime folder " + folder + ": " + std::strerror(errno);
  ::closedir(opened);
  return std::string();
#endif
}

int List(bool json) {
  const std::string folder = Probe::DefaultLocation();
  const std::string unlistable = Unlistable(folder);
  if (!unlistable.empty()) {
    if (json) std::cout << "{\"folder\":" << Json(folder) << ",\"services\":null,\"error\":" << Json(unlistable) << "}\n";
    std::cerr << kProgram << ": " << Shown(unlistable, std::string::npos) << "\n";
    return 1;
  }
  // This tool's own service is also asked for its handshake, at the same
  // time as the probes, so that the whole listing stays within one connect
  // timeout (the handshake's connect is bounded by it too).
  std::optional<std::string> version;
  std::string problem;
  std::thread handshake([&version, &problem] { version = Handshake::ServerVersion(problem); });
  std::vector<Probe::Result> probes;
  try {
    probes = Probe::List(kModules);
  } catch (...) {
    handshake.join();
    throw;
  }
  handshake.join();
  // Where the endpoints cannot be listed (wine has no listing of the pipe
  // namespace), this tool's own service is still probed by name. Elsewhere
  // it is missing from the listing only when it has no endpoint, which the
  // probe finds at once.
  bool listed = false;
  for (const Probe::Result& r : probes) listed = listed || r.service == kService;
  if (!listed) {
    Probe::Result own = Probe::Probe(kService, kModules);
    if (own.state != Probe::State::kDown) probes.push_back(own);
  }
  std::vector<Finding> services;
  for (Probe::Result& r : probes) {
    const bool own = r.service == kService;
    services.push_back(Judge(std::move(r), own ? &version : nullptr, problem));
  }
  if (json) {
    std::cout << "{\"folder\":" << Json(folder) << ",\"services\":[";
    for (std::size_t i = 0; i < services.size(); ++i) {
      std::cout << (i ? "," : "") << "{" << ProbeMembers(services[i]) << "}";
    }
    std::cout << "],\"error\":null}\n";
    return 0;
  }
  std::cout << "services in " << Shown(folder, std::string::npos) << ": " << services.size() << "\n";
  for (const Finding& f : services) {
    const Probe::Result& r = f.probe;
    std::cout << "  " << Shown(r.service) << "  " << f.state;
    if (Pid(r)) std::cout << "  pid " << *Pid(r) << "  user " << UserText(r);
    if (f.state != "up") std::cout << "  (" << Shown(f.reason) << ")";
    std::cout << "\n";
  }
  return 0;
}

// Log entries the libraries write in this process (a version that differs,
// a reference that cannot be decoded) can quote a server: written as the
// default sink writes them, their text shown as every server text is.
void BoundLogEntries() {
  kovo::qel::SetSink([](const kovo::qel::Record& record) {
    kovo::qel::Record head = record;
    head.text.clear();
    const std::string line = kovo::qel::FormatRecord(head) + Shown(record.text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });
}

bool SetEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
  return ::_putenv_s(name, value.c_str()) == 0;
#else
  return ::setenv(name, value.c_str(), 1) == 0;
#endif
}

// A whole number of milliseconds within WIREX_CONNECT_TIMEOUT_MS's bounds.
std::optional<long> Milliseconds(const std::string& text) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const long value = std::stol(text);
  if (value < 1 || value > kMostTimeoutMs) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  BoundLogEntries();
  bool json = false;
  bool prometheus = false;
  std::string command;
  std::optional<std::string> folder;
  std::optional<long> timeoutMs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kHelp;
      return 0;
    }
    if (arg == "--version") {
      std::cout << kProgram << " " << kVersion << "\n";
      return 0;
    }
    if (arg == "--json") {
      json = true;
    } else if (arg == "--prometheus") {
      prometheus = true;
    } else if (arg == "--dir") {
      if (i + 1 >= argc) return Usage("--dir needs a folder");
      folder = argv[++i];
    } else if (arg == "--timeout") {
      if (i + 1 >= argc) return Usage("--timeout needs a number of milliseconds");
      timeoutMs = Milliseconds(argv[++i]);
      if (!timeoutMs) {
        return Usage("--timeout wants a whole number of milliseconds from 1 to " + std::to_string(kMostTimeoutMs) +
                     ", not '" + Shown(argv[i]) + "'");
      }
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage("unknown option '" + arg + "'");
    } else if (command.empty()) {
      command = arg;
    } else {
      return Usage("one command only, not '" + command + "' and '" + arg + "'");
    }
  }
  if (command.empty()) return Usage("a command is needed");
  if (command != "status" && command != "count" && command != "list" && command != "stats" &&
      command != "connections") {
    return Usage("unknown command '" + command + "'");
  }
  if (folder) {
    // A relative folder would be read against this process's working
    // directory, and a server started elsewhere would not be found in it.
    // The runtime's own test of a folder decides (it differs on Windows).
    try {
      wirex::RuntimeSettings check;
      check.runtimeDir = *folder;
      wirex::SetRuntimeSettings(check);
    } catch (const std::invalid_argument&) {
      return Usage("--dir wants an absolute path, not '" + Shown(*folder) +
                   "' (a relative one would name another folder for each working directory)");
    }
  }
  // As variables, set before the runtime's first use (it reads its settings
  // once): the command line has the last word over the environment.
  if (folder && !SetEnvironment("WIREX_RUNTIME_DIR", *folder)) return Usage("--dir: the folder cannot be set");
  if (timeoutMs && !SetEnvironment("WIREX_CONNECT_TIMEOUT_MS", std::to_string(*timeoutMs))) {
    return Usage("--timeout: the bound cannot be set");
  }
  try {
    if (prometheus && command != "stats" && command != "connections") return Usage("--prometheus is for stats and connections");
    if (command == "status") return Status(json);
    if (command == "count") return Count(json);
    if (command == "stats" || command == "connections") {
      if (json && prometheus) return Usage("--json or --prometheus, not both");
      const auto view = command == "stats" ? StatsCommand::View::kStats : StatsCommand::View::kConnections;
      const auto format = json ? StatsCommand::Format::kJson
                               : (prometheus ? StatsCommand::Format::kPrometheus : StatsCommand::Format::kText);
      return StatsCommand::Run(view, format, kService, kModules, {[](const std::string& t) { return Shown(t); }, JsonShown});
    }
    return List(json);
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": " << Shown(e.what()) << "\n";
    return command == "status" ? 4 : 1;
  }
}
