#pragma once

#include <functional>
#include <string>
#include <vector>

#include "brix/corekit/wirex/ServiceProbe.h"

// vpbc stats and vpbc connections: a server's live view (its totals, its
// client connections), asked on a data connection of the tool's own, as
// text, JSON or the Prometheus text format.
//
// Every text that came from the server (a user, a reason, an error) goes
// through the tool's own bounding functions, given in ServerTexts, before it
// is printed: the same as every other command's.
class StatsCommand {
 public:
  enum class Format { kText, kJson, kPrometheus };
  enum class View { kStats, kConnections };
  struct ServerTexts {
    // A server's text for a person: escaped and bounded.
    std::function<std::string(const std::string&)> shown;
    // A server's text as a JSON string (quotes included): escaped and bounded.
    std::function<std::string(const std::string&)> json;
  };

  // Exit status: 0 the view came; 1 no server up (down, stale, no answer);
  // 2 refused; 3 the server is up and gave no view (an older server that
  // does not offer it, a failure, a malformed answer).
  static int Run(View view, Format format, const std::string& service, const std::vector<std::string>& modules,
                 const ServerTexts& texts);

  // What Run prints for `answer`, on standard output (`error`: on standard
  // error, empty when nothing). For the tests.
  static std::string Render(View view, Format format, const std::string& service,
                            const brix::corekit::wirex::ServiceProbe::LiveAnswer& answer, const ServerTexts& texts,
                            std::string& error);
  static int ExitCode(const brix::corekit::wirex::ServiceProbe::LiveAnswer& answer);
};
