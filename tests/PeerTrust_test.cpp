// Whom the runtime trusts, decided on identities as values: a client's check
// of its server and a server's check of its peers (the same rule), and a
// lane's join (the very process of its connection), on both platforms.

#include "transport/PeerTrust.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TransportPair.h"
#include "transport/PeerIdentity.h"

namespace brix::corekit::wirex {
namespace {

#ifdef _WIN32
constexpr const char* kSelf = "S-1-5-21-1-2-3-1001";
constexpr const char* kOther = "S-1-5-21-1-2-3-1002";
constexpr const char* kUserWord = " user ";
#else
constexpr const char* kSelf = "1000";
constexpr const char* kOther = "65534";
constexpr const char* kUserWord = " uid ";
#endif

// Each row: a peer as a data connection reports it, checked against this
// user (kSelf), and as a lane joining a connection whose peer is pid 42 of
// this user; `joinsItself`: a lane whose identity equals its connection's
// in every part is taken.
struct Row {
  const char* name;
  PeerIdentity peer;
  PeerTrust::Verdict verdict;
  bool joinsConnection;
  bool joinsItself;
  std::string described;
};

TEST(PeerTrustTest, TrustAndJoinsAreDecidedOnTheIdentity) {
  const PeerIdentity connection = PeerIdentity::Of(42, kSelf);
  const std::string self = kSelf;
  const std::vector<Row> rows = {
      {"same user, the connection's process", PeerIdentity::Of(42, kSelf), PeerTrust::Verdict::kTrusted, true, true,
       "pid 42" + std::string(kUserWord) + kSelf},
      {"same user, another process", PeerIdentity::Of(43, kSelf), PeerTrust::Verdict::kTrusted, false, true,
       "pid 43" + std::string(kUserWord) + kSelf},
      {"other user, the connection's pid", PeerIdentity::Of(42, kOther), PeerTrust::Verdict::kOtherUser, false, true,
       "pid 42" + std::string(kUserWord) + kOther},
      // getpeereid: the user alone. Trusted as a peer, but it cannot show it
      // is the connection's process, not even against a connection as
      // unknown as itself.
      {"same user, pid unknown", PeerIdentity::OfUser(kSelf), PeerTrust::Verdict::kTrusted, false, false,
       "pid unknown" + std::string(kUserWord) + kSelf},
      {"other user, pid unknown", PeerIdentity::OfUser(kOther), PeerTrust::Verdict::kOtherUser, false, false,
       "pid unknown" + std::string(kUserWord) + kOther},
      {"unknown user, pid known", PeerIdentity{true, 42, false, ""}, PeerTrust::Verdict::kUserUnknown, false, false,
       "unknown peer"},
      {"nothing known", PeerIdentity{}, PeerTrust::Verdict::kUserUnknown, false, false, "unknown peer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(PeerTrust::Check(row.peer, self), row.verdict);
    EXPECT_EQ(PeerTrust::SameProcess(row.peer, connection), row.joinsConnection);
    EXPECT_EQ(PeerTrust::SameProcess(row.peer, row.peer), row.joinsItself);
    EXPECT_EQ(row.peer.Describe(), row.described);
    EXPECT_EQ(row.peer == connection, row.joinsConnection);
  }
}

// Equality is of the values, unknown parts included: what a part left
// unknown held is no part of it.
TEST(PeerTrustTest, IdentitiesCompareAsValues) {
  EXPECT_EQ(PeerIdentity::OfUser(kSelf), (PeerIdentity{false, 7, true, kSelf}));
  EXPECT_EQ(PeerIdentity{}, (PeerIdentity{false, 7, false, kOther}));
  EXPECT_NE(PeerIdentity::OfUser(kSelf), PeerIdentity::Of(0, kSelf));
  EXPECT_NE(PeerIdentity::Of(42, kSelf), PeerIdentity::Of(42, kOther));
}

// The platform's own data connections, both ends in this process: each
// reports this process and this user, so each trusts the other and a lane
// from either would join a connection of the other.
TEST(PeerTrustTest, BothEndsOfAConnectionInThisProcessAreThisProcessAndUser) {
  vpbc_test::TransportPair pair = vpbc_test::MakeTransportPair();
  const PeerIdentity server = pair.server->Peer();
  const PeerIdentity client = pair.client->Peer();
  EXPECT_TRUE(server.pidKnown);
  EXPECT_EQ(server.user, PeerTrust::ThisUser());
  EXPECT_EQ(PeerTrust::Check(server), PeerTrust::Verdict::kTrusted);
  EXPECT_EQ(PeerTrust::Check(client), PeerTrust::Verdict::kTrusted);
  EXPECT_TRUE(PeerTrust::SameProcess(server, client));
  EXPECT_EQ(pair.server->PeerDescription().rfind("pid " + std::to_string(server.pid) + kUserWord, 0), 0u)
      << pair.server->PeerDescription();
}

}  // namespace
}  // namespace brix::corekit::wirex
