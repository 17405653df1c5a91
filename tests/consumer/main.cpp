// Uses the installed package as a new user would, from its headers alone: a
// server published in this process, a client that connects to it, reads
// the counter and meets each documented error. Exit status 0 when every
// step behaved as documented.
#include <atomic>
#include <cstdint>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/Error.h"
#include "brix/corekit/wirex/Version.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"
#include "brix/iface/vexoprinterbillingcounter/ToString.h"
#include "kovo/qel/Sink.h"

#if __has_include("kovo/qel/CaptureSink.h")
#error "test support is installed as API"
#endif

namespace {

namespace vpbc = brix::iface::vexoprinterbillingcounter;

class Counter final : public brix::iface::vexo::ICounterServer {
 public:
  std::int64_t GetCount() override { return 4242; }
};

class Server final : public vpbc::IServer {
 public:
  std::shared_ptr<brix::iface::vexo::ICounterServer> get() override { return std::make_shared<Counter>(); }
  static void Publish(std::shared_ptr<IServer> server) { RegisterServer(std::move(server)); }
  static void Withdraw() { UnregisterServer(); }
};

int failures = 0;

void Check(bool ok, const std::string& what) {
  std::cout << (ok ? "ok: " : "FAILED: ") << what << "\n";
  if (!ok) ++failures;
}

}  // namespace

int main() {
  const auto version = brix::corekit::wirex::GetVersion();
  Check(version.major == WIREX_VERSION_MAJOR && version.minor == WIREX_VERSION_MINOR &&
            version.patch == WIREX_VERSION_PATCH,
        std::string("the runtime library is the version of its headers, ") + WIREX_VERSION_STRING);

  // The log layer comes with the component's one target: a program sets its
  // own sink and sees the component's records in it.
  std::atomic<int> connectTraces{0};
  kovo::qel::SetSink([&connectTraces](const kovo::qel::Record& record) {
    if (record.kind == kovo::qel::Record::Kind::kTrace &&
        record.function == "brix::iface::vexoprinterbillingcounter::IServer::Connect")
      ++connectTraces;
  });
  const int previousLevel = kovo::qel::SetTraceLevel(2);
  auto brokers = vpbc::MakeInterfaceBrokers();
  Check(brokers->vexoprinterbillingcounterBroker && brokers->vexoBroker,
        "brokers " + vpbc::ToString(brokers) + " complete");

  try {
    Server::Publish(nullptr);
    Check(false, "an empty server is refused");
  } catch (const std::invalid_argument&) {
    Check(true, "an empty server is refused with std::invalid_argument");
  }

  Server::Publish(std::make_shared<Server>());
  try {
    auto server = vpbc::IServer::Connect();
    auto counter = server ? server->get() : nullptr;
    Check(counter && counter->GetCount() == 4242, "connected, get, GetCount reads 4242");
  } catch (const std::exception& e) {
    Check(false, std::string("a published server answers: ") + e.what());
  }
  Server::Withdraw();
  kovo::qel::SetTraceLevel(previousLevel);
  kovo::qel::SetSink(nullptr);
  Check(connectTraces.load() == 1, "the program's own log sink received the entry trace of Connect");

  // Nothing published here and, in the fresh runtime folder the caller
  // gives, nothing on a socket or pipe either.
  try {
    vpbc::IServer::Connect();
    Check(false, "no server: Connect raises");
  } catch (const brix::corekit::wirex::Error& e) {
    const bool typed = dynamic_cast<const brix::corekit::wirex::ConnectError*>(&e) != nullptr;
    Check(typed, std::string("no server: ConnectError, caught as wirex::Error: ") + e.what());
  }
  std::cout << (failures == 0 ? "consumer passed" : "consumer FAILED") << "\n";
  return failures == 0 ? 0 : 1;
}
