/*
 * Asks a service for its live view and prints the answer as JSON, Prometheus text or plain text,
 * either as server totals or as a list of client connections. Run gets the answer, Render picks
 * one of the six renderers and reports the problem text apart from the output, and ExitCode maps
 * the same answer to the process's result. The renderers only build strings. Settings and Closes
 * are the tables the three statistics renderers share, so names and order agree between the
 * formats.
 */
#include "StatsCommand.h"

#include <iostream>
#include <map>
#include <sstream>
#include <utility>

#include "PrometheusText.h"

namespace {

namespace wirex = brix::corekit::wirex;
using Answer = wirex::ServiceProbe::LiveAnswer;
using Outcome = Answer::Outcome;
using wirex::LiveView;

// The settings an answer gives, by the variables that set them.
std::vector<std::pair<const char*, std::uint64_t>> Settings(const LiveView::Limits& l) {
  // The order here is the order of output. A row added here appears in the JSON, the text and the
  // Prometheus statistics without a change there.
  return {{"WIREX_MAX_CONNECTIONS", l.maxConnections},     {"WIREX_MAX_STUBS", l.maxStubs},
          {"WIREX_MAX_FRAME_BYTES", l.maxFrameBytes},      {"WIREX_MAX_PENDING_BYTES", l.maxPendingBytes},
          {"WIREX_SERVER_THREADS", l.serverThreads},       {"WIREX_MAX_SERVER_THREADS", l.maxServerThreads},
          {"WIREX_CONNECT_TIMEOUT_MS", l.connectTimeoutMs}, {"WIREX_LOG_CONNECTIONS", l.logConnections}};
}

// One group of closed connections. The names are kept in camel case, as the JSON prints them; the
// other formats derive theirs through Snake. The pointers refer to string literals, so copies of
// this struct stay valid.
struct Reasons {
  const char* family;
  const char* help;
  std::vector<std::pair<const char*, std::uint64_t>> counts;
};

// Copies the counters out of `t` and groups them by cause. The renderers walk the result without
// knowing the families, so a new reason needs only an entry here.
std::vector<Reasons> Closes(const LiveView::Totals& t) {
  return {{"refused", "Data connections the server refused, by reason.",
           {{"full", t.refusedFull},
            {"otherUser", t.refusedOtherUser},
            {"credentials", t.refusedCredentials},
            {"unpublished", t.refusedUnpublished}}},
          {"evicted", "Data connections the server closed to make room or to keep its memory bound, by reason.",
           {{"idle", t.evictedIdle}, {"hello", t.evictedHello}, {"memory", t.evictedMemory}}},
          {"timedOut", "Data connections closed past WIREX_CONNECT_TIMEOUT_MS, by what they did not finish.",
           {{"hello", t.timedOutHello}, {"frame", t.timedOutFrame}, {"write", t.timedOutWrite}}}};
}

// "otherUser" -> "other_user": Prometheus label values and metric names are
// snake case by custom.
std::string Snake(const std::string& name) {
  std::string out;
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') {
      // Each capital gets an underscore of its own, also at the start: "Full" would become
      // "_full". Names in the tables therefore begin with a small letter.
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Cuts to a tenth and does not round: 1999 ms gives "1.9 s", and 99 ms gives "0.0 s".
std::string Seconds(std::uint64_t ms) {
  std::ostringstream out;
  out << ms / 1000 << "." << (ms % 1000) / 100 << " s";
  return out.str();
}

// Both an answer and a "not offered" outcome count as up, whatever state the probe holds; for
// other outcomes the probe's own state is named.
const char* StateText(const Answer& a) {
  return a.outcome == Outcome::kAnswered || a.outcome == Outcome::kNotOffered || a.probe.state == wirex::ServiceProbe::State::kUp
             ? "up"
             : wirex::ServiceProbe::ToText(a.probe.state);
}

// --json: the members every answer has.
std::string Head(const std::string& service, const Answer& a, const StatsCommand::ServerTexts& texts) {
  // Leaves the JSON object open: the caller goes on with a comma and writes the closing brace. No
  // quotes are put around the values here, so texts.json has to supply them.
  std::ostringstream out;
  out << "{\"service\":" << texts.json(service) << ",\"state\":" << texts.json(StateText(a)) << ",\"offered\":";
  if (a.outcome == Outcome::kAnswered) {
    out << "true";
  } else if (a.outcome == Outcome::kNotOffered) {
    out << "false";
  } else {
    // Null means not known, as opposed to false, where the outcome says the view is not offered.
    out << "null";
  }
  out << ",\"error\":" << (a.outcome == Outcome::kAnswered ? "null" : texts.json(a.problem));
  return out.str();
}

std::string StatsJson(const std::string& service, const Answer& a, const StatsCommand::ServerTexts& texts) {
  std::ostringstream out;
  out << Head(service, a, texts);
  // Without an answer the same keys are written with null, so a reader finds one set of members in
  // either case. The view is not read on this path.
  if (a.outcome != Outcome::kAnswered) {
    out << ",\"server\":null,\"connections\":null,\"dataConnections\":null,\"totals\":null,\"settings\":null}\n";
    return out.str();
  }
  const LiveView& v = a.view;
  const LiveView::Totals& t = v.totals;
  out << ",\"server\":{\"pid\":" << v.serverPid << ",\"uptimeMs\":" << v.uptimeMs << ",\"format\":" << v.format
      << "},\"connections\":" << v.connections << ",\"dataConnections\":" << v.dataConnections
      << ",\"totals\":{\"accepted\":" << t.accepted;
  // "accepted" is already in the totals object, so each family can begin with a comma. One family
  // comes out as "timedOut":{"hello":0,"frame":2,"write":1}.
  for (const Reasons& r : Closes(t)) {
    out << ",\"" << r.family << "\":{";
    for (std::size_t i = 0; i < r.counts.size(); ++i) {
      out << (i ? "," : "") << "\"" << r.counts[i].first << "\":" << r.counts[i].second;
    }
    out << "}";
  }
  out << ",\"protocolFaults\":" << t.protocolFaults << ",\"workersBusy\":" << t.workersBusy
      << ",\"workers\":" << t.workers << "},\"settings\":{";
  const auto settings = Settings(v.limits);
  for (std::size_t i = 0; i < settings.size(); ++i) {
    out << (i ? "," : "") << "\"" << settings[i].first << "\":" << settings[i].second;
  }
  // The first brace closes the settings, the second the object that Head opened.
  out << "}}\n";
  return out.str();
}

std::string ConnectionsJson(const std::string& service, const Answer& a, const StatsCommand::ServerTexts& texts) {
  std::ostringstream out;
  out << Head(service, a, texts);
  if (a.outcome != Outcome::kAnswered) {
    // The bound is a constant of this program's LiveView, so it can be given even without an
    // answer.
    out << ",\"connections\":null,\"listed\":null,\"listBound\":" << LiveView::kMaxListed << ",\"list\":null}\n";
    return out.str();
  }
  const LiveView& v = a.view;
  // "connections" is the server's count and "listed" the length of the list below; the first is
  // larger when the answer did not list them all.
  out << ",\"connections\":" << v.connections << ",\"listed\":" << v.listed.size()
      << ",\"listBound\":" << LiveView::kMaxListed << ",\"list\":[";
  for (std::size_t i = 0; i < v.listed.size(); ++i) {
    const LiveView::Connection& c = v.listed[i];
    out << (i ? "," : "") << "{\"pid\":";
    // A pid of zero or less stands for an unknown process and becomes null, as an empty user does
    // below; neither is printed as if it were a real value.
    if (c.pid > 0) {
      out << c.pid;
    } else {
      out << "null";
    }
    out << ",\"user\":" << (c.user.empty() ? "null" : texts.json(c.user)) << ",\"ageMs\":" << c.ageMs
        << ",\"idleMs\":" << c.idleMs << ",\"lanes\":" << c.lanes << ",\"objects\":" << c.objects
        << ",\"callsInFlight\":" << c.callsInFlight << ",\"callsServed\":" << c.callsServed
        << ",\"bytesIn\":" << c.bytesIn << ",\"bytesOut\":" << c.bytesOut << "}";
  }
  out << "]}\n";
  return out.str();
}

// Takes the view and not the whole answer, so it may be called only for an answered one; Render
// sees to that.
std::string StatsText(const std::string& service, const LiveView& v, const StatsCommand::ServerTexts& texts) {
  std::ostringstream out;
  const LiveView::Totals& t = v.totals;
  out << "service          " << texts.shown(service) << "\n"
      << "server           pid " << v.serverPid << ", published " << Seconds(v.uptimeMs) << " ago\n"
      << "connections      " << v.connections << " (" << v.dataConnections << " data connections)\n"
      << "accepted         " << t.accepted << "\n";
  for (const Reasons& r : Closes(t)) {
    // The label goes from "timedOut" over "timed_out" to "timed out", then is padded to 17
    // characters, the width of the fixed labels above. resize would also cut a longer label, so a
    // new family name has to fit.
    std::string label = Snake(r.family);
    for (char& c : label) c = c == '_' ? ' ' : c;
    label.resize(17, ' ');
    out << label;
    for (std::size_t i = 0; i < r.counts.size(); ++i) {
      std::string reason = Snake(r.counts[i].first);
      for (char& c : reason) c = c == '_' ? ' ' : c;
      out << (i ? ", " : "") << reason << " " << r.counts[i].second;
    }
    out << "\n";
  }
  // The "settings" label is one character shorter than the others because each setting below
  // brings its own leading space.
  out << "protocol faults  " << t.protocolFaults << "\n"
      << "workers          " << t.workersBusy << " busy of " << t.workers << " (this answer's included)\n"
      << "settings        ";
  for (const auto& [name, value] : Settings(v.limits)) out << " " << name << "=" << value;
  out << "\n";
  return out.str();
}

std::string ConnectionsText(const LiveView& v, const StatsCommand::ServerTexts& texts) {
  std::ostringstream out;
  out << "PID      USER        AGE        IDLE       LANES  OBJECTS  IN-FLIGHT  SERVED      BYTES-IN    BYTES-OUT\n";
  // Pads to the width and adds one space, so each header above spans its width plus one. Longer
  // text is not cut: it pushes the rest of its row to the right, and the values stay whole and
  // apart.
  const auto column = [](std::string text, std::size_t width) {
    if (text.size() < width) text.resize(width, ' ');
    return text + " ";
  };
  for (const LiveView::Connection& c : v.listed) {
    out << column(c.pid > 0 ? std::to_string(c.pid) : "?", 8) << column(c.user.empty() ? "?" : texts.shown(c.user), 11)
        << column(Seconds(c.ageMs), 10) << column(Seconds(c.idleMs), 10) << column(std::to_string(c.lanes), 6)
        << column(std::to_string(c.objects), 8) << column(std::to_string(c.callsInFlight), 10)
        << column(std::to_string(c.callsServed), 11) << column(std::to_string(c.bytesIn), 11)
        << std::to_string(c.bytesOut) << "\n";
  }
  // The first number counts all client connections, the second the rows above, so a reader can
  // tell when the table is not complete.
  out << v.connections << " client connections, " << v.listed.size() << " listed (an answer lists at most "
      << LiveView::kMaxListed << ", the oldest first)\n";
  return out.str();
}

std::string StatsPrometheus(const std::string& service, const Answer& a, const StatsCommand::ServerTexts& texts) {
  PrometheusText p;
  const PrometheusText::Labels base = {{"service", texts.shown(service)}};
  p.Family("wirex_live_view_up", "gauge", "1 when the server answered its live view, else 0.");
  // Written before the check, so a failed query still gives a valid text with the value 0, and a
  // monitor can tell it from a missing file. The other families are left out then, since zeros
  // would read as measured values.
  p.Sample("wirex_live_view_up", base, a.outcome == Outcome::kAnswered ? 1 : 0);
  if (a.outcome != Outcome::kAnswered) return p.Text();
  const LiveView& v = a.view;
  const LiveView::Totals& t = v.totals;
  p.Family("wirex_server_uptime_seconds", "gauge", "Seconds since the service was published.");
  p.SampleSeconds("wirex_server_uptime_seconds", base, v.uptimeMs);
  p.Family("wirex_connections", "gauge", "Client connections open (a connection's lanes count once).");
  p.Sample("wirex_connections", base, v.connections);
  p.Family("wirex_data_connections", "gauge", "Data connections open: lanes, and peers still in their hello.");
  p.Sample("wirex_data_connections", base, v.dataConnections);
  p.Family("wirex_connections_accepted_total", "counter", "Data connections the server took and served.");
  p.Sample("wirex_connections_accepted_total", base, t.accepted);
  for (const Reasons& r : Closes(t)) {
    // "timedOut" gives wirex_connections_timed_out_total, with one sample for each reason.
    const std::string name = "wirex_connections_" + Snake(r.family) + "_total";
    p.Family(name, "counter", r.help);
    for (const auto& [reason, count] : r.counts) {
      // A fresh copy for each sample: adding to `base` itself would pile up the reason labels and
      // carry them into the families that follow.
      PrometheusText::Labels labels = base;
      labels.emplace_back("reason", Snake(reason));
      p.Sample(name, labels, count);
    }
  }
  p.Family("wirex_protocol_faults_total", "counter", "Data connections closed for a frame out of protocol.");
  p.Sample("wirex_protocol_faults_total", base, t.protocolFaults);
  p.Family("wirex_workers_busy", "gauge", "Worker threads inside a task (the one answering included).");
  p.Sample("wirex_workers_busy", base, t.workersBusy);
  p.Family("wirex_workers", "gauge", "Worker threads in the server's pool.");
  p.Sample("wirex_workers", base, t.workers);
  p.Family("wirex_setting", "gauge", "The settings the server runs with, by variable.");
  // All settings share one family and differ in the "name" label, so a new setting needs no new
  // metric. The values keep the unit their variable has, such as milliseconds or bytes.
  for (const auto& [name, value] : Settings(v.limits)) {
    PrometheusText::Labels labels = base;
    labels.emplace_back("name", name);
    p.Sample("wirex_setting", labels, value);
  }
  return p.Text();
}

// Per process: two connections of one process would be one series twice,
// which the format does not allow, so a process's connections are summed.
std::string ConnectionsPrometheus(const std::string& service, const Answer& a,
                                  const StatsCommand::ServerTexts& texts) {
  PrometheusText p;
  const PrometheusText::Labels base = {{"service", texts.shown(service)}};
  p.Family("wirex_live_view_up", "gauge", "1 when the server answered its live view, else 0.");
  p.Sample("wirex_live_view_up", base, a.outcome == Outcome::kAnswered ? 1 : 0);
  if (a.outcome != Outcome::kAnswered) return p.Text();
  const LiveView& v = a.view;
  p.Family("wirex_connections", "gauge", "Client connections open (a connection's lanes count once).");
  p.Sample("wirex_connections", base, v.connections);
  // Tells how far the sums per process below can be relied on: when it is smaller than
  // wirex_connections, some connections are not in them.
  p.Family("wirex_connections_listed", "gauge",
           "Client connections the answer lists (at most " + std::to_string(LiveView::kMaxListed) + ").");
  p.Sample("wirex_connections_listed", base, v.listed.size());
  // The running sums of one process. idleMs starts at the largest value so that the first
  // connection's figure replaces it; a Sum exists only once a connection is added, so that start
  // value is not printed as such.
  struct Sum {
    PrometheusText::Labels labels;
    std::uint64_t connections = 0, ageMs = 0, idleMs = ~std::uint64_t{0}, lanes = 0, objects = 0, inFlight = 0,
                  served = 0, bytesIn = 0, bytesOut = 0;
  };
  // Keyed by pid and user together. The map also keeps the peers sorted, so their order does not
  // depend on the order of the answer's list.
  std::map<std::pair<std::int64_t, std::string>, Sum> byPeer;
  for (const LiveView::Connection& c : v.listed) {
    Sum& s = byPeer[{c.pid, c.user}];
    // A count of zero marks an entry the map has just made. Its labels are set only then;
    // appending them for each connection would repeat pid and user.
    if (s.connections == 0) {
      s.labels = base;
      s.labels.emplace_back("pid", c.pid > 0 ? std::to_string(c.pid) : "unknown");
      s.labels.emplace_back("user", c.user.empty() ? "unknown" : texts.shown(c.user));
    }
    ++s.connections;
    // Age and idle time are not summed: the process is as old as its oldest connection and as idle
    // as its most recently active one. Ages of 5000 and 9000 ms with idle times of 300 and 40 ms
    // give 9.000 and 0.040 seconds.
    s.ageMs = std::max(s.ageMs, c.ageMs);
    s.idleMs = std::min(s.idleMs, c.idleMs);
    s.lanes += c.lanes;
    s.objects += c.objects;
    s.inFlight += c.callsInFlight;
    s.served += c.callsServed;
    s.bytesIn += c.bytesIn;
    s.bytesOut += c.bytesOut;
  }
  // Ties a metric to the Sum member it prints through a pointer to member, so one loop serves them
  // all. `seconds` marks members held in milliseconds, which are converted on output.
  struct Metric {
    const char* name;
    const char* type;
    const char* help;
    std::uint64_t Sum::*field;
    bool seconds;
  };
  const Metric metrics[] = {
      {"wirex_peer_connections", "gauge", "Client connections of the process.", &Sum::connections, false},
      {"wirex_peer_connection_age_seconds", "gauge", "Age of the process's oldest connection.", &Sum::ageMs, true},
      {"wirex_peer_idle_seconds", "gauge", "Seconds since the process last sent bytes.", &Sum::idleMs, true},
      {"wirex_peer_lanes", "gauge", "Data connections (lanes) of the process.", &Sum::lanes, false},
      {"wirex_peer_objects", "gauge", "Objects its server ends hold, the service's included.", &Sum::objects, false},
      {"wirex_peer_calls_in_flight", "gauge", "Requests read and not yet answered.", &Sum::inFlight, false},
      {"wirex_peer_calls_served_total", "counter", "Requests answered.", &Sum::served, false},
      {"wirex_peer_bytes_in_total", "counter", "Bytes read from the process.", &Sum::bytesIn, false},
      {"wirex_peer_bytes_out_total", "counter", "Bytes written to the process.", &Sum::bytesOut, false},
  };
  // Metrics outside, peers inside: the samples of a family have to stand together under its HELP
  // and TYPE lines. With the loops swapped, each peer would start every family again. An empty
  // list leaves the families without samples.
  for (const Metric& m : metrics) {
    p.Family(m.name, m.type, m.help);
    for (const auto& [peer, s] : byPeer) {
      if (m.seconds) {
        p.SampleSeconds(m.name, s.labels, s.*m.field);
      } else {
        p.Sample(m.name, s.labels, s.*m.field);
      }
    }
  }
  return p.Text();
}

}  // namespace

// 0 for an answer, 3 for a service that is up but gave none, 2 for a refused probe, 1 for the
// remaining states. "Not offered" has no case of its own: its code follows from the probe's state.
int StatsCommand::ExitCode(const Answer& a) {
  if (a.outcome == Outcome::kAnswered) return 0;
  if (a.probe.state == wirex::ServiceProbe::State::kUp) return 3;
  return a.probe.state == wirex::ServiceProbe::State::kRefused ? 2 : 1;
}

std::string StatsCommand::Render(View view, Format format, const std::string& service, const Answer& a,
                                 const ServerTexts& texts, std::string& error) {
  // Set on every call, so text left from an earlier one is cleared. An unanswered query reports
  // its problem here in all formats, also where the output carries it too.
  error = a.outcome == Outcome::kAnswered ? std::string() : texts.shown(a.problem);
  switch (format) {
    case Format::kJson:
      return view == View::kStats ? StatsJson(service, a, texts) : ConnectionsJson(service, a, texts);
    case Format::kPrometheus:
      return view == View::kStats ? StatsPrometheus(service, a, texts) : ConnectionsPrometheus(service, a, texts);
    // Text is handled below the switch because only it has nothing to show without an answer; the
    // other two formats return a document that says so.
    case Format::kText:
      break;
  }
  if (a.outcome != Outcome::kAnswered) return std::string();
  return view == View::kStats ? StatsText(service, a.view, texts) : ConnectionsText(a.view, texts);
}

int StatsCommand::Run(View view, Format format, const std::string& service, const std::vector<std::string>& modules,
                      const ServerTexts& texts) {
  const Answer answer = wirex::ServiceProbe::AskLiveView(service, modules);
  std::string error;
  // Render fills `error` during this statement, so it may be read only from the next one on. The
  // problem goes to standard error, which keeps standard output parseable for a program that reads
  // the JSON or the metrics.
  std::cout << Render(view, format, service, answer, texts, error);
  if (!error.empty()) std::cerr << "vpbc: " << error << "\n";
  return ExitCode(answer);
}
