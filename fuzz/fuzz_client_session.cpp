// A hostile or broken server, seen from the client: every input is what a
// "server" sends back on a fresh connection after reading the client's
// hello. The client runs the component's whole session on it (Connect with
// its handshake, get, the counter's GetCount, then drops everything), over a
// real Unix socket through the runtime's socket transport.
//
// Whatever comes back, the client must not crash, leak or hang: Connect
// succeeds, returns an empty reference or throws ConnectError, nothing else;
// each later step succeeds, gives an empty reference or fails with one of
// the runtime's errors (a wirex::Error), nothing else; once the references
// are dropped no client connection or proxy is left.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>

#include "FuzzSupport.h"
#include "brix/corekit/wirex/ConnectError.h"
#include "brix/corekit/wirex/Error.h"
#include "brix/corekit/wirex/RuntimeStats.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"
#include "vexoprinterbillingcounterconnector/IServerConnector.h"

namespace {

using brix::iface::vexoprinterbillingcounter::IServerConnector;

// The listening socket the client finds under the service's name in a
// private folder; made once.
struct FakeServerSocket {
  std::string folder;
  int fd = -1;
  ~FakeServerSocket() {
    if (fd >= 0) close(fd);
    unlink((folder + "/VEXOPRINTERBILLINGCOUNTER").c_str());
    rmdir(folder.c_str());
  }
};

FakeServerSocket& Socket() {
  static FakeServerSocket listening = [] {
    FakeServerSocket s;
    char pattern[] = "/tmp/vpbc-fuzz-client.XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern) != nullptr);
    s.folder = pattern;
    const std::string path = s.folder + "/VEXOPRINTERBILLINGCOUNTER";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    s.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(s.fd >= 0);
    FUZZ_CHECK(bind(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
    FUZZ_CHECK(listen(s.fd, 4) == 0);
    return s;
  }();
  return listening;
}

bool ReadExact(int fd, std::uint8_t* into, std::size_t size) {
  while (size > 0) {
    const ssize_t n = vpbc::fuzz::Recv(fd, into, size);
    if (n <= 0) return false;
    into += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One connection of the fake server: waits for the client's hello, sends the
// input, stops writing, and reads whatever the client sends until it hangs up.
void Serve(const std::uint8_t* data, std::size_t size) {
  pollfd p{Socket().fd, POLLIN, 0};
  FUZZ_CHECK(vpbc::fuzz::Poll(&p, 1, 10000) == 1);
  const int fd = vpbc::fuzz::Accept(Socket().fd);
  FUZZ_CHECK(fd >= 0);
  std::uint8_t header[9];
  if (ReadExact(fd, header, sizeof header)) {
    const std::size_t length = header[0] | (header[1] << 8) | (header[2] << 16) | (std::size_t{header[3]} << 24);
    std::uint8_t body[1024];
    if (length >= 5 && length - 5 <= sizeof body && ReadExact(fd, body, length - 5)) {
      std::size_t sent = 0;
      while (sent < size) {
        const ssize_t n = vpbc::fuzz::Send(fd, data + sent, size - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
  }
  shutdown(fd, SHUT_WR);
  std::uint8_t sink[4096];
  while (vpbc::fuzz::Recv(fd, sink, sizeof sink) > 0) {
  }
  close(fd);
}

void Run(const std::uint8_t* data, std::size_t size) {
  std::thread server([=] { Serve(data, size); });
  {
    auto connector = std::make_shared<IServerConnector>();
    try {
      std::shared_ptr<brix::iface::vexoprinterbillingcounter::IServer> proxy;
      try {
        proxy = connector->Connect(Socket().folder, brix::iface::vexoprinterbillingcounter::MakeInterfaceBrokers());
      } catch (const brix::corekit::wirex::ConnectError&) {
        // The only way Connect may fail, whatever the server sent.
      } catch (const std::exception&) {
        FUZZ_CHECK(!"Connect failed with something other than ConnectError");
      }
      if (proxy) {
        auto counter = proxy->get();
        if (counter) counter->GetCount();
        auto again = proxy->get();
      }
    } catch (const brix::corekit::wirex::Error&) {
      // A failure the server brought about; what matters is what is left.
    } catch (const std::exception& e) {
      std::fprintf(stderr, "a reply raised %s: %s\n", typeid(e).name(), e.what());
      FUZZ_CHECK(!"a call failed with something other than a runtime error");
    }
  }
  server.join();
  const auto stats = brix::corekit::wirex::GetRuntimeStats();
  FUZZ_CHECK(stats.clientConnections == 0);
  FUZZ_CHECK(stats.proxies == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("WIREX_MAX_FRAME_BYTES", "4096", 1);
  vpbc::fuzz::InstallQuietSink();
  Socket();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run(data, size);
  return 0;
}
