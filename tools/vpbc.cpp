// vpbc: the operator's tool for the printer billing counter service.
//
//   vpbc [--json] [--dir DIR] status   is a server up: its pid, its user and the
//                                      interface version its handshake gives
//   vpbc [--json] [--dir DIR] count    connect, get, GetCount: print the count
//   vpbc [--json] [--dir DIR] list     the services in the runtime folder, live or stale
//   vpbc [--json|--prometheus] [--dir DIR] stats|connections
//                                      the server's live view (StatsCommand)
//   vpbc --help | --version
//
// Exit status: status 0 up, 1 down (nothing there, a stale socket, no
// answer), 2 refused, 3 no handshake (the server answered the hello, then
// failed, garbled or never gave the handshake's reply); count 0 read, 1 no
// connection, 2 the connection was lost before the count came, 3 the server
// failed the call; list 0; 64 a bad command line.
//
// A server's words are data: every text that came from a server, or carries
// one (a version, a refusal's reason, an error), is printed with its control
// characters escaped and cut after kShownBytes bytes, on the terminal, in the
// JSON and in the log entries the libraries write here.

#ifdef _WIN32
#include <stdlib.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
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

constexpr const char* kUsage =
    "usage: vpbc [--json] [--dir DIR] status|count|list\n"
    "       vpbc [--json|--prometheus] [--dir DIR] stats|connections\n"
    "       vpbc --help | --version\n";

constexpr const char* kHelp =
    "vpbc: the operator's tool for the printer billing counter service\n"
    "\n"
    "commands:\n"
    "  status   is a server up: its pid and user, the interface version its handshake gives\n"
    "           (up only once its handshake reply came whole and well-formed)\n"
    "           exit 0 up, 1 down (nothing there, a stale socket, no answer), 2 refused,\n"
    "           3 no_handshake (it answered the hello, not the handshake)\n"
    "  count    connect, get, GetCount: print the count\n"
    "           exit 0 read, 1 no connection, 2 connection lost, 3 the server failed the call\n"
    "  list     the services in the runtime folder, live or stale, probed at once within\n"
    "           one WIREX_CONNECT_TIMEOUT_MS; exit 0\n"
    "  stats, connections\n"
    "           the server's live view: its totals, its client connections (at most 256 listed)\n"
    "           exit 0 shown, 1 no server, 2 refused, 3 no live view (an older server)\n"
    "\n"
    "options:\n"
    "  --json      one JSON object on standard output, for scripts\n"
    "  --prometheus  stats, connections: the Prometheus text format, for a textfile collector\n"
    "  --dir DIR   the runtime folder to look in (instead of WIREX_RUNTIME_DIR)\n"
    "  --help, -h  this text\n"
    "  --version   the interface version this tool speaks\n"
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

std::string UserText(const Probe::Result& r) {
  if (r.user.empty()) return "unknown";
#ifdef _WIN32
  return Shown(r.user);
#else
  const std::string name = UserName(r.user);
  return name.empty() ? "uid " + r.user : Shown(name) + " (uid " + r.user + ")";
#endif
}

// What vpbc says of one service: the probe's finding, and for this tool's
// own service what its handshake gave.
struct Finding {
  Probe::Result probe;
  std::string state;   // as printed: the probe's, or kNoHandshake
  std::string reason;  // every state but up
  std::optional<std::string> version;
  int exitCode = 1;    // status's
};

// `version` and `problem`: the handshake's outcome, when it was tried
// (only this tool's own service has a handshake vpbc knows).
Finding Judge(Probe::Result probe, const std::optional<std::string>* version, const std::string& problem) {
  Finding f;
  f.state = Probe::ToText(probe.state);
  f.reason = probe.reason;
  f.exitCode = probe.state == Probe::State::kUp ? 0 : (probe.state == Probe::State::kRefused ? 2 : 1);
  if (probe.state == Probe::State::kUp && version != nullptr) {
    if (*version) {
      f.version = *version;
    } else {
      f.state = kNoHandshake;
      f.reason = problem;
      f.exitCode = 3;
    }
  }
  f.probe = std::move(probe);
  return f;
}

// The JSON members every service row shares.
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
  const std::string name = UserName(r.user);
  out << ",\"user\":" << (r.user.empty() ? "null" : Json(r.user))
      << ",\"userName\":" << (name.empty() ? "null" : Json(name))
      << ",\"reason\":" << (f.state == "up" ? "null" : JsonShown(f.reason));
  return out.str();
}

int Status(bool json) {
  Probe::Result probe = Probe::Probe(kService, kModules);
  std::optional<std::string> version;
  std::string problem;
  if (probe.state == Probe::State::kUp) version = Handshake::ServerVersion(problem);
  const Finding f = Judge(std::move(probe), &version, problem);
  const Probe::Result& r = f.probe;
  if (json) {
    std::cout << "{" << ProbeMembers(f) << ",\"version\":" << JsonOrNull(f.version)
              << ",\"clientVersion\":" << Json(kVersion) << "}\n";
    return f.exitCode;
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
  return f.exitCode;
}

int Count(bool json) {
  auto fail = [json](int code, const std::string& what) {
    if (json) {
      std::cout << "{\"service\":" << Json(kService) << ",\"count\":null,\"error\":" << JsonShown(what) << "}\n";
    }
    std::cerr << kProgram << ": " << Shown(what) << "\n";
    return code;
  };
  std::shared_ptr<vpbc::IServer> server;
  try {
    server = vpbc::IServer::Connect();
  } catch (const wirex::ConnectError& e) {
    return fail(1, std::string("no server: ") + e.what());
  } catch (const std::exception& e) {
    return fail(1, std::string("cannot connect: ") + e.what());
  }
  if (!server) return fail(2, "the connection was lost during the handshake");
  try {
    auto counter = server->get();
    if (!counter) return fail(2, "the connection was lost before get returned the counter");
    const std::int64_t count = counter->GetCount();
    if (json) {
      std::cout << "{\"service\":" << Json(kService) << ",\"count\":" << count << ",\"error\":null}\n";
    } else {
      std::cout << count << "\n";
    }
    return 0;
  } catch (const wirex::ConnectionLostError& e) {
    return fail(2, e.what());
  } catch (const wirex::RemoteCallError& e) {
    return fail(3, e.what());
  } catch (const std::exception& e) {
    return fail(3, e.what());
  }
}

int List(bool json) {
  const std::string folder = Probe::DefaultLocation();
  // This tool's own service is also asked for its handshake, at the same
  // time as the probes, so that the whole listing stays within one
  // WIREX_CONNECT_TIMEOUT_MS (the handshake's connect is bounded by it too).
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
  // namespace), this tool's own service is still probed by name.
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
    std::cout << "]}\n";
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

bool SetRuntimeFolder(const std::string& folder) {
#ifdef _WIN32
  return ::_putenv_s("WIREX_RUNTIME_DIR", folder.c_str()) == 0;
#else
  return ::setenv("WIREX_RUNTIME_DIR", folder.c_str(), 1) == 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  BoundLogEntries();
  bool json = false;
  bool prometheus = false;
  std::string command;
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
      // Before the runtime's first use: it reads its settings once.
      if (!SetRuntimeFolder(argv[++i])) return Usage("--dir: the folder cannot be set");
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage("unknown option '" + arg + "'");
    } else if (command.empty()) {
      command = arg;
    } else {
      return Usage("one command only, not '" + command + "' and '" + arg + "'");
    }
  }
  if (command.empty()) return Usage("a command is needed");
  try {
    if (prometheus && command != "stats" && command != "connections") return Usage("--prometheus is for stats and connections");
    if (command == "status") return Status(json);
    if (command == "count") return Count(json);
    if (command == "list") return List(json);
    if (command == "stats" || command == "connections") {
      if (json && prometheus) return Usage("--json or --prometheus, not both");
      const auto view = command == "stats" ? StatsCommand::View::kStats : StatsCommand::View::kConnections;
      const auto format = json ? StatsCommand::Format::kJson
                               : (prometheus ? StatsCommand::Format::kPrometheus : StatsCommand::Format::kText);
      return StatsCommand::Run(view, format, kService, kModules, {[](const std::string& t) { return Shown(t); }, JsonShown});
    }
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": " << e.what() << "\n";
    return 1;
  }
  return Usage("unknown command '" + command + "'");
}
