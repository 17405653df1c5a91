// vpbc: the operator's tool for the printer billing counter service.
//
//   vpbc [--json] [--dir DIR] status   is a server up: its pid, its user and the
//                                      interface version its handshake gives
//   vpbc [--json] [--dir DIR] count    connect, get, GetCount: print the count
//   vpbc [--json] [--dir DIR] list     the services in the runtime folder, live or stale
//   vpbc --help | --version
//
// Exit status: status 0 up, 1 down (nothing there, a stale socket, no
// answer), 2 refused; count 0 read, 1 no connection, 2 the connection was
// lost before the count came, 3 the server failed the call; list 0;
// 64 a bad command line.

#ifdef _WIN32
#include <stdlib.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "brix/corekit/wirex/ByteMarshaller.h"
#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/ConnectionLostError.h"
#include "brix/corekit/wirex/Connector.h"
#include "brix/corekit/wirex/Error.h"
#include "brix/corekit/wirex/IntMarshaller.h"
#include "brix/corekit/wirex/RemoteCallError.h"
#include "brix/corekit/wirex/ServiceProbe.h"
#include "brix/corekit/wirex/StringMarshaller.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"
#include "brix/iface/vexoprinterbillingcounter/ServerMarshaller.h"

namespace {

namespace wirex = brix::corekit::wirex;
namespace vpbc = brix::iface::vexoprinterbillingcounter;
using Probe = wirex::ServiceProbe;

constexpr const char* kProgram = "vpbc";
constexpr const char* kService = "VEXOPRINTERBILLINGCOUNTER";
constexpr const char* kVersion = "18.0.0";
// The modules a client of the service names in its hello, in this order.
const std::vector<std::string> kModules = {"vexoprinterbillingcounter", "vexo", "unitlink"};

constexpr const char* kUsage =
    "usage: vpbc [--json] [--dir DIR] status|count|list\n"
    "       vpbc --help | --version\n";

constexpr const char* kHelp =
    "vpbc: the operator's tool for the printer billing counter service\n"
    "\n"
    "commands:\n"
    "  status   is a server up: its pid and user, the interface version its handshake gives\n"
    "           exit 0 up, 1 down (nothing there, a stale socket, no answer), 2 refused\n"
    "  count    connect, get, GetCount: print the count\n"
    "           exit 0 read, 1 no connection, 2 connection lost, 3 the server failed the call\n"
    "  list     the services in the runtime folder, live or stale; exit 0\n"
    "\n"
    "options:\n"
    "  --json      one JSON object on standard output, for scripts\n"
    "  --dir DIR   the runtime folder to look in (instead of WIREX_RUNTIME_DIR)\n"
    "  --help, -h  this text\n"
    "  --version   the interface version this tool speaks\n"
    "\n"
    "WIREX_RUNTIME_DIR and WIREX_CONNECT_TIMEOUT_MS apply as for any client (docs/guide.md).\n"
    "A bad command line exits 64.\n";

int Usage(const std::string& problem) {
  std::cerr << kProgram << ": " << problem << "\n" << kUsage;
  return 64;
}

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string JsonOrNull(const std::optional<std::string>& text) { return text ? Json(*text) : "null"; }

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

// The interface version a server's handshake gives: a client connection of
// its own, the handshake request, the reply's reference (released again)
// and version text.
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
      auto reply = connection->Send(std::move(request), true);
      if (!reply) {
        problem = "the connection was lost during the handshake";
        return std::nullopt;
      }
      // Decoded, so that dropping it sends the server its release.
      auto server = vpbc::ServerMarshaller::Decode(reply, connection, vpbc::MakeInterfaceBrokers());
      std::string version = wirex::StringMarshaller::Decode(reply, connection);
      connection->Free(std::move(reply));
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
  return r.user;
#else
  const std::string name = UserName(r.user);
  return name.empty() ? "uid " + r.user : name + " (uid " + r.user + ")";
#endif
}

// The JSON members every service row shares.
std::string ProbeMembers(const Probe::Result& r) {
  std::ostringstream out;
  out << "\"service\":" << Json(r.service) << ",\"state\":" << Json(Probe::ToText(r.state))
      << ",\"endpoint\":" << Json(r.endpoint) << ",\"pid\":";
  if (Pid(r)) {
    out << *Pid(r);
  } else {
    out << "null";
  }
  const std::string name = UserName(r.user);
  out << ",\"user\":" << (r.user.empty() ? "null" : Json(r.user))
      << ",\"userName\":" << (name.empty() ? "null" : Json(name))
      << ",\"reason\":" << (r.state == Probe::State::kUp ? "null" : Json(r.reason));
  return out.str();
}

int Status(bool json) {
  const Probe::Result r = Probe::Probe(kService, kModules);
  std::optional<std::string> version;
  std::string versionProblem;
  if (r.state == Probe::State::kUp) version = Handshake::ServerVersion(versionProblem);
  const int exitCode = r.state == Probe::State::kUp ? 0 : (r.state == Probe::State::kRefused ? 2 : 1);
  if (json) {
    std::cout << "{" << ProbeMembers(r) << ",\"version\":" << JsonOrNull(version)
              << ",\"clientVersion\":" << Json(kVersion) << "}\n";
    return exitCode;
  }
  std::cout << "service   " << r.service << "\n"
            << "state     " << Probe::ToText(r.state) << "\n"
            << "endpoint  " << r.endpoint << "\n";
  if (r.state == Probe::State::kUp || Pid(r)) {
    std::cout << "pid       " << (Pid(r) ? std::to_string(*Pid(r)) : "unknown") << "\n"
              << "user      " << UserText(r) << "\n";
  }
  if (r.state == Probe::State::kUp) {
    std::cout << "version   " << (version ? *version : "unknown (" + versionProblem + ")");
    if (version && *version != kVersion) std::cout << " (this tool speaks " << kVersion << ")";
    std::cout << "\n";
  } else {
    std::cout << "reason    " << r.reason << "\n";
  }
  return exitCode;
}

int Count(bool json) {
  auto fail = [json](int code, const std::string& what) {
    if (json) {
      std::cout << "{\"service\":" << Json(kService) << ",\"count\":null,\"error\":" << Json(what) << "}\n";
    }
    std::cerr << kProgram << ": " << what << "\n";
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
  std::vector<Probe::Result> services = Probe::List(kModules);
  // Where the endpoints cannot be listed (wine has no listing of the pipe
  // namespace), this tool's own service is still probed by name.
  bool listed = false;
  for (const Probe::Result& r : services) listed = listed || r.service == kService;
  if (!listed) {
    Probe::Result own = Probe::Probe(kService, kModules);
    if (own.state != Probe::State::kDown) services.push_back(own);
  }
  if (json) {
    std::cout << "{\"folder\":" << Json(folder) << ",\"services\":[";
    for (std::size_t i = 0; i < services.size(); ++i) {
      std::cout << (i ? "," : "") << "{" << ProbeMembers(services[i]) << "}";
    }
    std::cout << "]}\n";
    return 0;
  }
  std::cout << "services in " << folder << ": " << services.size() << "\n";
  for (const Probe::Result& r : services) {
    std::cout << "  " << r.service << "  " << Probe::ToText(r.state);
    if (Pid(r)) std::cout << "  pid " << *Pid(r) << "  user " << UserText(r);
    if (r.state != Probe::State::kUp) std::cout << "  (" << r.reason << ")";
    std::cout << "\n";
  }
  return 0;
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
  bool json = false;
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
    if (command == "status") return Status(json);
    if (command == "count") return Count(json);
    if (command == "list") return List(json);
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": " << e.what() << "\n";
    return 1;
  }
  return Usage("unknown command '" + command + "'");
}
