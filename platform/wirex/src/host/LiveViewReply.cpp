#include "host/LiveViewReply.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/LiveView.h"
#include "core/CoarseClock.h"
#include "core/LiveCounters.h"
#include "host/LaneGroup.h"
#include "host/ServerSession.h"
#include "host/ServiceHost.h"

#ifdef _WIN32
#include "wire/WindowsApi.h"
#else
#include <unistd.h>
#endif

namespace brix::corekit::wirex {
namespace {

// The transport's words for a peer, "pid P uid U" (POSIX) or "pid P user
// NAME" (Windows), as the live view's fields.
void ReadPeer(const std::string& description, LiveView::Connection& c) {
  std::istringstream words(description);
  std::string pidWord, pid, userWord;
  if (!(words >> pidWord >> pid >> userWord) || pidWord != "pid") return;
  char* end = nullptr;
  const long long value = std::strtoll(pid.c_str(), &end, 10);
  if (end != pid.c_str() && *end == '\0' && value > 0) c.pid = value;
  std::string user;
  std::getline(words >> std::ws, user);
  if (userWord == "uid" || userWord == "user") c.user = user.substr(0, LiveView::kMaxUserBytes);
}

std::int64_t ThisProcess() {
#ifdef _WIN32
  return static_cast<std::int64_t>(::GetCurrentProcessId());
#else
  return static_cast<std::int64_t>(::getpid());
#endif
}

}  // namespace

bool LiveViewReply::Build(const ServiceHost& host, const ServerSession& asking, std::size_t maxBytes,
                          ByteStream& body) {
  ServiceHost::Snapshot snapshot;
  if (!host.TakeSnapshot(snapshot)) return false;
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t coarseNow = CoarseClock::NowMs();
  const auto ms = [](std::chrono::steady_clock::duration d) {
    return static_cast<std::uint64_t>(std::max<long long>(
        0, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())));
  };

  LiveView view;
  view.serverPid = ThisProcess();
  view.uptimeMs = ms(now - snapshot.publishedAt);
  view.limits = snapshot.limits;
  LiveCounters::Read(view.totals);
  view.totals.workersBusy = snapshot.workersBusy;
  view.totals.workers = snapshot.workers;

  // Client connections in the order of their first data connection (the
  // sessions come oldest first); a lane adds to its group's row.
  std::vector<LiveView::Connection> rows;
  std::vector<std::uint64_t> lastActivity;
  std::map<const LaneGroup*, std::size_t> rowOfGroup;
  for (const std::shared_ptr<ServerSession>& session : snapshot.sessions) {
    if (session.get() == &asking || session->IsClosed()) continue;
    ++view.dataConnections;
    if (!session->Greeted()) continue;
    const std::shared_ptr<LaneGroup> group = session->Lanes();
    std::size_t row = rows.size();
    if (group) {
      const auto found = rowOfGroup.find(group.get());
      if (found != rowOfGroup.end()) {
        row = found->second;
      } else {
        rowOfGroup.emplace(group.get(), row);
      }
    }
    if (row == rows.size()) {
      LiveView::Connection c;
      ReadPeer(session->Peer(), c);
      c.ageMs = ms(now - session->AcceptedAt());
      // The lanes share one server end: its objects count once.
      c.objects = session->ObjectsHeld();
      rows.push_back(std::move(c));
      lastActivity.push_back(0);
    }
    LiveView::Connection& c = rows[row];
    const ServerSession::Figures f = session->ReadFigures();
    ++c.lanes;
    c.callsServed += f.callsServed;
    // Read apart from each other: an answer may be counted before its request.
    c.callsInFlight += f.callsTaken > f.callsServed ? f.callsTaken - f.callsServed : 0;
    c.bytesIn += f.bytesIn;
    c.bytesOut += f.bytesOut;
    lastActivity[row] = std::max(lastActivity[row], f.lastActivityMs);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].idleMs = coarseNow > lastActivity[i] ? coarseNow - lastActivity[i] : 0;
  }
  view.connections = rows.size();
  if (rows.size() > LiveView::kMaxListed) rows.resize(LiveView::kMaxListed);
  view.listed = std::move(rows);
  // The sessions go with no lock held.
  snapshot.sessions.clear();

  const std::string bytes = LiveView::Encode(view, maxBytes);
  body.Write(bytes.data(), static_cast<unsigned>(bytes.size()));
  return true;
}

}  // namespace brix::corekit::wirex
