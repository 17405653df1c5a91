#include "brix/corekit/wirex/ServiceProbe.h"

#ifdef _WIN32
#include "wire/WindowsApi.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "brix/corekit/wirex/ByteStream.h"
#include "core/ConnectTimeout.h"
#include "core/ServerNotTrusted.h"
#include "core/Settings.h"
#include "transport/LocalTransport.h"
#include "wire/Frame.h"

namespace brix::corekit::wirex {
namespace {

std::string Text(const ByteStream& body) { return std::string(reinterpret_cast<const char*>(body.Data()), body.Size()); }

std::string Location(const std::string& location) {
  return location.empty() ? Settings::Get().runtimeDir : location;
}

// The data connection's own words for its peer: "pid P uid U" (POSIX) or "pid P
// user NAME" (Windows); a peer it could not identify leaves both unknown.
void ReadPeer(const Ipc::DataConnection& dataConnection, ServiceProbe::Result& result) {
  std::istringstream words(dataConnection.PeerDescription());
  std::string pidWord, pid, userWord;
  if (!(words >> pidWord >> pid >> userWord) || pidWord != "pid") return;
  char* end = nullptr;
  const long value = std::strtol(pid.c_str(), &end, 10);
  if (end != pid.c_str() && *end == '\0' && value > 0) result.pid = value;
  std::string user;
  std::getline(words >> std::ws, user);
  if (userWord == "uid" || userWord == "user") result.user = user;
}

bool EndpointExists(const std::string& endpoint) {
#ifdef _WIN32
  // A pipe ends with its server: there is nothing left to find.
  (void)endpoint;
  return false;
#else
  struct stat st {};
  return ::lstat(endpoint.c_str(), &st) == 0;
#endif
}

// The names of the services with an endpoint in `location`, sorted.
std::vector<std::string> ServiceNames(const std::string& location) {
  std::vector<std::string> names;
#ifdef _WIN32
  // Every pipe of the machine; those of this location share the prefix of
  // its endpoints.
  std::string prefix = LocalTransport::Endpoint("x", location);
  prefix.pop_back();
  const std::string pipes = "\\\\.\\pipe\\";
  if (prefix.compare(0, pipes.size(), pipes) != 0) return names;
  prefix.erase(0, pipes.size());
  WIN32_FIND_DATAA found;
  HANDLE search = ::FindFirstFileA("\\\\.\\pipe\\*", &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = found.cFileName;
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
      names.push_back(name.substr(prefix.size()));
    }
  } while (::FindNextFileA(search, &found));
  ::FindClose(search);
#else
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(location.c_str()), ::closedir);
  if (!folder) return names;
  const int dirFd = ::dirfd(folder.get());
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) {
      names.push_back(name);
    }
  }
#endif
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}


// Probe, within a deadline that several probes may share (List's): the
// connection is taken within what is left of it, and the hello answered
// before it.
// After a hello the server acknowledged: the live-view request, and what
// came of it.
void AskAfterHello(LocalDataConnection& dataConnection, ServiceProbe::LiveAnswer& live) {
  using Outcome = ServiceProbe::LiveAnswer::Outcome;
  ByteStream request;
  const bool written = Frame::Write(dataConnection, FrameKind::kLiveView, 1, request);
  FrameHeader header{};
  ByteStream answer;
  const ReadStatus status = Frame::Read(dataConnection, Settings::Get().maxFrameBytes, header, answer);
  if (status == ReadStatus::kOk && header.kind == FrameKind::kReply) {
    if (LiveView::Decode(Text(answer), live.view, live.problem)) {
      live.outcome = Outcome::kAnswered;
    } else {
      live.problem = "the server's live view is malformed: " + live.problem;
    }
  } else if (status == ReadStatus::kOk && header.kind == FrameKind::kFailed) {
    live.problem = "the server failed the live view: " + Text(answer);
  } else if (dataConnection.TimedOut()) {
    live.problem = "the server did not answer the live view within " +
                   std::to_string(Settings::Get().connectTimeoutMs) + " ms";
  } else if (status == ReadStatus::kClosed || !written) {
    live.outcome = Outcome::kNotOffered;
    live.problem = "this server does not offer its live view (it closed the connection at the request: an older "
                   "server)";
  } else if (status == ReadStatus::kOk) {
    live.problem = std::string("the server answered the live view with a ") + wirex::ToText(header.kind) + " frame";
  } else {
    live.problem = std::string("the server answered the live view with a ") + wirex::ToText(status) + " frame";
  }
}

ServiceProbe::Result ProbeUntil(const std::string& service, const std::vector<std::string>& modules,
                                const std::string& location, std::chrono::steady_clock::time_point deadline,
                                ServiceProbe::LiveAnswer* live = nullptr) {
  using State = ServiceProbe::State;
  ServiceProbe::Result result;
  result.service = service;
  result.endpoint = LocalTransport::Endpoint(service, Location(location));
  const int timeoutMs = Settings::Get().connectTimeoutMs;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    result.state = State::kNoAnswer;
    result.reason = "not probed: the " + std::to_string(timeoutMs) + " ms for all of them (WIREX_CONNECT_TIMEOUT_MS) ran out";
    return result;
  }
  std::shared_ptr<LocalDataConnection> dataConnection;
  try {
    dataConnection = LocalTransport::Connect(result.endpoint, static_cast<int>(left.count()));
  } catch (const ConnectTimeout&) {
    result.state = State::kNoAnswer;
    result.reason = "the server did not take the connection within " + std::to_string(timeoutMs) + " ms";
    return result;
  } catch (const ServerNotTrusted& e) {
    // A server was found and not trusted: this client would refuse it too.
    result.state = State::kRefused;
    result.pid = e.Pid();
    result.user = e.User();
    result.reason = e.what();
    return result;
  } catch (const std::exception& e) {
    const bool exists = EndpointExists(result.endpoint);
    result.state = exists ? State::kStale : State::kDown;
    result.reason = exists ? std::string("no process serves the endpoint: ") + e.what()
                           : "nothing publishes the service at " + result.endpoint;
    return result;
  }
  ReadPeer(*dataConnection, result);

  // The runtime's hello, as a client sends it; the answer says up or refused.
  dataConnection->SetDeadline(deadline);
  ByteStream hello;
  Frame::EncodeHello(hello, modules);
  const bool written = Frame::Write(*dataConnection, FrameKind::kHello, 0, hello);
  FrameHeader header{};
  ByteStream answer;
  // A refusal may come before the hello is read, so the answer is read even
  // when the hello could not be written.
  const ReadStatus status = Frame::Read(*dataConnection, Settings::Get().maxFrameBytes, header, answer);
  const bool timedOut = dataConnection->TimedOut();
  if (live != nullptr && status == ReadStatus::kOk && header.kind == FrameKind::kHelloAck) {
    AskAfterHello(*dataConnection, *live);
  }
  dataConnection->Shutdown();
  if (status == ReadStatus::kOk && header.kind == FrameKind::kHelloAck) {
    result.state = State::kUp;
    result.checksum = Text(answer);
  } else if (status == ReadStatus::kOk && header.kind == FrameKind::kRefused) {
    result.state = State::kRefused;
    result.reason = Text(answer);
  } else if (timedOut) {
    result.state = State::kNoAnswer;
    result.reason = "the server did not answer the hello within " + std::to_string(timeoutMs) + " ms";
  } else if (status == ReadStatus::kOk) {
    result.state = State::kRefused;
    result.reason = std::string("the server answered the hello with a ") + wirex::ToText(header.kind) + " frame";
  } else {
    // Taken, then closed without a word: how a server turns away a peer it
    // will not serve (another user, for one).
    result.state = State::kRefused;
    result.reason = written ? "the server closed the connection without answering the hello"
                            : "the server closed the connection before the hello";
  }
  return result;
}

}  // namespace

ServiceProbe::Result ServiceProbe::Probe(const std::string& service, const std::vector<std::string>& modules,
                                         const std::string& location) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Settings::Get().connectTimeoutMs);
  return ProbeUntil(service, modules, location, deadline);
}

ServiceProbe::LiveAnswer ServiceProbe::AskLiveView(const std::string& service, const std::vector<std::string>& modules,
                                                   const std::string& location) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Settings::Get().connectTimeoutMs);
  LiveAnswer live;
  live.probe = ProbeUntil(service, modules, location, deadline, &live);
  if (live.probe.state != State::kUp) live.problem = live.probe.reason;
  return live;
}

std::vector<ServiceProbe::Result> ServiceProbe::List(const std::vector<std::string>& modules,
                                                     const std::string& location) {
  const std::vector<std::string> names = ServiceNames(Location(location));
  // All at once, within one deadline for the whole listing: a folder of
  // silent sockets takes one WIREX_CONNECT_TIMEOUT_MS, not one each. At most
  // kListThreads probe at a time; one that has not begun when the deadline
  // passes is reported as not answering, unprobed.
  constexpr std::size_t kListThreads = 64;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Settings::Get().connectTimeoutMs);
  std::vector<std::optional<Result>> probed(names.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < names.size();) {
      try {
        probed[i] = ProbeUntil(names[i], modules, location, deadline);
      } catch (const std::invalid_argument&) {
        // An entry whose name no service can have: not a service's endpoint.
      } catch (const std::exception& e) {
        Result failed;
        failed.service = names[i];
        failed.state = State::kNoAnswer;
        failed.reason = std::string("cannot be probed: ") + e.what();
        probed[i] = std::move(failed);
      }
    }
  };
  std::vector<std::thread> threads;
  const std::size_t helpers = std::min(names.size(), kListThreads) - (names.empty() ? 0 : 1);
  try {
    for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than wished: those made (and this one) share the work.
  }
  work();
  for (std::thread& thread : threads) thread.join();
  std::vector<Result> results;
  for (auto& result : probed) {
    if (result) results.push_back(std::move(*result));
  }
  return results;
}

std::string ServiceProbe::DefaultLocation() { return Settings::Get().runtimeDir; }

const char* ServiceProbe::ToText(State state) {
  switch (state) {
    case State::kUp: return "up";
    case State::kDown: return "down";
    case State::kStale: return "stale";
    case State::kRefused: return "refused";
    case State::kNoAnswer: return "no answer";
  }
  return "unknown";
}

}  // namespace brix::corekit::wirex
