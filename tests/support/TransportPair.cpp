#include "TransportPair.h"

#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <atomic>

#include "../PipeTestSupport.h"
#else
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "transport/posix/UnixDataConnection.h"
#endif

namespace vpbc_test {

namespace wirex = brix::corekit::wirex;

#ifdef _WIN32

TransportPair MakeTransportPair() {
  // A listener of its own for each pair, on a name no other pair or process
  // uses; it goes once it has handed over its end (an accepted end outlives
  // its listener).
  static std::atomic<unsigned> made{0};
  const std::string location = "C:\\wirex-test\\" + std::to_string(::GetCurrentProcessId()) + "\\transport-pair";
  pipe_test::Served served("pair" + std::to_string(made.fetch_add(1)), location);
  auto [client, server] = served.Pair();
  if (!server) throw std::runtime_error("MakeTransportPair: the listener handed over no pipe end");
  return TransportPair{client, server};
}

bool UnreadBytes(wirex::LocalDataConnection& end, std::size_t& bytes) {
  auto* pipe = dynamic_cast<wirex::PipeDataConnection*>(&end);
  return pipe != nullptr && pipe->Available(bytes);
}

#else

TransportPair MakeTransportPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("MakeTransportPair: socketpair failed");
  }
  return TransportPair{std::make_shared<wirex::UnixDataConnection>(fds[0]),
                       std::make_shared<wirex::UnixDataConnection>(fds[1])};
}

bool UnreadBytes(wirex::LocalDataConnection& end, std::size_t& bytes) {
  auto* socket = dynamic_cast<wirex::UnixDataConnection*>(&end);
  int queued = 0;
  if (socket == nullptr || ::ioctl(socket->Fd(), FIONREAD, &queued) != 0 || queued < 0) return false;
  bytes = static_cast<std::size_t>(queued);
  return true;
}

#endif

}  // namespace vpbc_test
