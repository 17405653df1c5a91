// A registered connector serving calls over its real named pipe, called by a
// connection that ConnectImpl opened on that pipe in this same process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PipeTestSupport.h"
#include "RuntimeTestObjects.h"
#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/Connector.h"
#include "core/RuntimeOptions.h"
#include "transport/LocalTransport.h"

namespace {

using namespace wirex_test;
namespace wirex = brix::corekit::wirex;
using ::testing::HasSubstr;

// Handed to both the registration and the two connects, so the module lists of client and server
// agree.
const std::vector<std::string> kModules = {"alpha", "beta"};

// The using-declarations make the inherited functions public here, so the test can call them
// directly on a plain instance.
class TestConnector : public wirex::Connector {
 public:
  using Connector::ConnectImpl;
  using Connector::RegisterServerImpl;
  using Connector::SetProtocolChecksum;
  using Connector::UnregisterServerImpl;
};

TEST(PipeConnectorTest, CallsTravelOverThePipeAndEndWithTheRegistration) {
  wirex::RuntimeOptions options;
  options.settings = wirex::Settings::Get();
  options.settings.runtimeDir = pipe_test::TestLocation();
  options.settings.inprocessOnly = false;
  options.socketOnly = true;
  wirex::OverrideRuntimeOptions(&options);
  // Ends the override on every way out, also when a failed ASSERT_TRUE returns early. Being
  // declared after options, it is destroyed before it, so options still exists when the override
  // is lifted.
  struct Restore {
    ~Restore() { wirex::OverrideRuntimeOptions(nullptr); }
  } restore;

  // The maker and the object are declared before the server and so outlive it; the registration
  // holds the address of the object.
  StubMaker maker;
  int object = 0;
  auto server = std::make_shared<TestConnector>();
  server->SetProtocolChecksum("00112233445566778899AABBCCDDEEFF");
  server->RegisterServerImpl("PIPE_service", false, "Thing", &object,
                             maker.Factory([](TestStub& self, Stream request, std::shared_ptr<ConnectionHandler> c) {
                               return Echo(self, request, c);
                             }),
                             kModules);
  {
    // The connector is a temporary that is gone after this statement, so the call below runs on
    // the connection alone. The block ends the connection before the server unregisters.
    auto client = std::make_shared<TestConnector>()->ConnectImpl("PIPE_service", "", kModules);
    auto reply = client->Send(Request(0, {1, 2, 3}), true);
    ASSERT_TRUE(reply);
    // Echo answers with 'R' followed by the request's content, so 1, 2, 3 comes back as four
    // bytes.
    EXPECT_EQ(Content(*reply), (std::vector<std::uint8_t>{'R', 1, 2, 3}));
  }
  // Another location holds no such service.
  try {
    // The service is still registered at this point and the name is the same, so only the location
    // can make this fail.
    std::make_shared<TestConnector>()->ConnectImpl("PIPE_service", pipe_test::TestLocation("-other"), kModules);
    ADD_FAILURE() << "reached a service of another location";
  } catch (const wirex::ConnectError& e) {
    EXPECT_THAT(e.what(), HasSubstr("no server publishes service \"PIPE_service\""));
  }
  server->UnregisterServerImpl();
}

}  // namespace
