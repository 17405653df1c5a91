// vpbc_demo_client: connects to the published printer billing counter
// service, asks it for the billing counter and reads it.
//
// Exit status: 0 when the counter was read, 1 when no server could be
// reached, 2 when the server went away before the counter was read,
// 64 for a bad command line.

#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"

namespace {

constexpr const char* kProgram = "vpbc_demo_client";

}  // namespace

int main(int argc, char** argv) {
  namespace vpbc = brix::iface::vexoprinterbillingcounter;
  if (argc > 1) {
    std::string arg = argv[1];
    if (arg == "--help" || arg == "-h") {
      std::cout << "usage: " << kProgram << "\n";
      return 0;
    }
    std::cerr << kProgram << ": unknown argument '" << arg << "'\nusage: " << kProgram << "\n";
    return 64;
  }

  std::shared_ptr<vpbc::IServer> server;
  try {
    server = vpbc::IServer::Connect();
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": no server: " << e.what() << std::endl;
    return 1;
  }
  if (!server) {
    std::cerr << kProgram << ": no server: the connection was lost during the handshake" << std::endl;
    return 1;
  }
  std::cout << kProgram << ": connected" << std::endl;

  std::shared_ptr<brix::iface::vexo::ICounterServer> counter;
  try {
    counter = server->get();
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": get failed: " << e.what() << std::endl;
    return 2;
  }
  if (!counter) {
    std::cerr << kProgram << ": get returned no counter: the connection to the server was lost" << std::endl;
    return 2;
  }
  std::cout << kProgram << ": get returned the counter" << std::endl;

  std::int64_t pages = 0;
  try {
    pages = counter->GetCount();
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": reading the billing counter failed: " << e.what() << std::endl;
    return 2;
  }
  std::cout << kProgram << ": the billing counter reads " << pages << " pages" << std::endl;

  // Each drop sends that proxy's release; the connection closes with the last.
  counter.reset();
  server.reset();
  std::cout << kProgram << ": done" << std::endl;
  return 0;
}
