#include "host/ServerSession.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "UnboundedPeerEntries.h"
#include "host/ServiceHost.h"
#include "kovo/qel/CaptureSink.h"
#include "transport/posix/UnixDataConnection.h"

namespace brix::corekit::wirex {
namespace {

// Entries about one peer's bad input: the first few are written, the rest
// only counted, and summed up in one entry when the session closes.
TEST(ServerSessionTest, EntriesAboutOnePeerAreRateLimitedWithOneSummaryAtClose) {
  // The bound across peers is not this test's.
  vpbc_test::UnboundedPeerEntries unbounded;
  for (int written = 0; written <= ServerSession::kLoggedPeerEntries + 3; ++written) {
    SCOPED_TRACE(std::to_string(written) + " entries");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto link = std::make_shared<UnixDataConnection>(fds[0]);
    kovo::qel::CaptureSink sink;
    {
      auto session = std::make_shared<ServerSession>(link, std::weak_ptr<ServiceHost>(), 64, 1);
      for (int i = 0; i < written; ++i) session->LogPeer("bad input " + std::to_string(i));
      session->Close();
      session->Close();
    }
    const int shown = std::min(written, ServerSession::kLoggedPeerEntries);
    const int left = written - shown;
    const auto logs = sink.Logs();
    ASSERT_EQ(logs.size(), static_cast<std::size_t>(shown + (left > 0 ? 1 : 0)));
    for (int i = 0; i < shown; ++i) {
      EXPECT_NE(logs[static_cast<std::size_t>(i)].text.find("bad input " + std::to_string(i) + "; closing the connection"),
                std::string::npos)
          << logs[static_cast<std::size_t>(i)].text;
    }
    if (left > 0) {
      EXPECT_NE(logs.back().text.find(" closed; " + std::to_string(left) + " more entries about its input were left out"),
                std::string::npos)
          << logs.back().text;
    }
    // Close shut the link: the peer sees its end.
    char byte = 0;
    EXPECT_EQ(::recv(fds[1], &byte, 1, 0), 0);
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace brix::corekit::wirex
