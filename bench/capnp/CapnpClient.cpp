/*
 * Makes one blocking call over a fresh connection and reports a KJ exception as false, the same
 * result as a wrong count.
 */
#include "CapnpClient.h"

#include <capnp/ez-rpc.h>
#include <kj/exception.h>

#include "bench_counter.capnp.h"

namespace vpbc::bench {

bool CapnpNewClientAndFirstCall(const std::string& socket, std::int64_t expected) {
  try {
    // Declared first so that it is destroyed last, after the capability and response that depend
    // on its event loop.
    capnp::EzRpcClient client("unix:" + socket);
    auto counter = client.getMain<BenchCounter>();
    auto response = counter.getCountRequest().send().wait(client.getWaitScope());
    return response.getCount() == expected;
  } catch (const kj::Exception&) {
    return false;
  }
}

}  // namespace vpbc::bench
