// The Cap'n Proto server of the connect rows: serves a BenchCounter on the
// Unix socket given, answering getCount with the count given; writes a line
// to fd 3 once it serves; serves until SIGTERM.
//   vpbc_bench_capnp_server SOCKET COUNT

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include <capnp/ez-rpc.h>
#include <kj/async.h>

#include "bench_counter.capnp.h"

namespace {

class Counter final : public BenchCounter::Server {
 public:
  explicit Counter(std::int64_t count) : count_(count) {}

 protected:
  kj::Promise<void> getCount(GetCountContext context) override {
    context.getResults().setCount(count_);
    return kj::READY_NOW;
  }

 private:
  const std::int64_t count_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vpbc_bench_capnp_server SOCKET COUNT" << std::endl;
    return 64;
  }
  const std::string socket = argv[1];
  const std::int64_t count = std::strtoll(argv[2], nullptr, 10);
  ::unlink(socket.c_str());
  capnp::EzRpcServer server(kj::heap<Counter>(count), "unix:" + socket);
  auto& waitScope = server.getWaitScope();
  server.getPort().wait(waitScope);
  if (::write(3, "ready\n", 6) != 6) return 1;
  kj::NEVER_DONE.wait(waitScope);
}
