// vpbc_demo_server: publishes the printer billing counter service and serves
// it until SIGINT or SIGTERM.
//
//   vpbc_demo_server [--pages N] [--ready-fd FD]
//
// --pages N     the pages the billing counter reads (default 48213)
// --ready-fd FD once published, write "ready\n" to FD and close it
// Exit status: 0 after a clean withdrawal, 1 when the service could not be
// published (or readiness not reported), 64 for a bad command line.

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <limits>
#include <string>

#include "BillingCounterServer.h"

namespace {

constexpr const char* kProgram = "vpbc_demo_server";

int Usage(const std::string& problem) {
  std::cerr << kProgram << ": " << problem << "\n"
            << "usage: " << kProgram << " [--pages N] [--ready-fd FD]\n";
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t pages = vpbc_demo::kDefaultPages;
  std::int64_t readyFd = -1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << "usage: " << kProgram << " [--pages N] [--ready-fd FD]\n";
      return 0;
    }
    if ((arg == "--pages" || arg == "--ready-fd") && i + 1 >= argc) return Usage(arg + " needs a value");
    if (arg == "--pages") {
      if (!vpbc_demo::ParseInteger(argv[++i], 0, std::numeric_limits<std::int64_t>::max(), pages))
        return Usage("--pages wants a whole number of pages, not '" + std::string(argv[i]) + "'");
    } else if (arg == "--ready-fd") {
      if (!vpbc_demo::ParseInteger(argv[++i], 0, std::numeric_limits<int>::max(), readyFd))
        return Usage("--ready-fd wants a file descriptor number, not '" + std::string(argv[i]) + "'");
    } else {
      return Usage("unknown argument '" + arg + "'");
    }
  }

  // Blocked before the runtime starts any thread, so every thread inherits
  // the mask and the two signals reach only the sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (int rc = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); rc != 0) {
    std::cerr << kProgram << ": cannot block SIGINT/SIGTERM: " << strerror(rc) << "\n";
    return 1;
  }

  try {
    vpbc_demo::BillingCounterServer::Publish(pages);
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": cannot publish " << vpbc_demo::kServiceName << ": " << e.what() << "\n";
    return 1;
  }
  std::cout << kProgram << ": publishing " << vpbc_demo::kServiceName << " in " << vpbc_demo::RuntimeFolder()
            << " (pid " << getpid() << ", the billing counter reads " << pages << " pages)" << std::endl;

  if (readyFd >= 0) {
    int fd = static_cast<int>(readyFd);
    bool written = vpbc_demo::WriteAll(fd, "ready\n");
    int writeError = errno;
    close(fd);
    if (!written) {
      std::cerr << kProgram << ": cannot report readiness on fd " << fd << ": " << strerror(writeError) << "\n";
      vpbc_demo::BillingCounterServer::Withdraw();
      return 1;
    }
  }

  int received = 0;
  if (int rc = sigwait(&stopSignals, &received); rc != 0) {
    std::cerr << kProgram << ": sigwait failed: " << strerror(rc) << "\n";
    vpbc_demo::BillingCounterServer::Withdraw();
    return 1;
  }
  std::cout << kProgram << ": " << (received == SIGINT ? "SIGINT" : "SIGTERM") << " received, withdrawing"
            << std::endl;
  vpbc_demo::BillingCounterServer::Withdraw();
  std::cout << kProgram << ": withdrawn" << std::endl;
  return 0;
}
