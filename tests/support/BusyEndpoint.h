#pragma once
// Test-only: a server of the platform's local transport that is there and
// never takes a connection (a stopped or stuck process).

#include <stdexcept>
#include <string>

#include "TransportEndpoint.h"

#ifdef _WIN32
#include "WindowsApi.h"
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace vpbc_test {

// A server that is there and never takes a connection: a Unix socket bound
// with a full queue of connections, or a pipe whose only instance is taken.
// Connecting to it waits until the connect's bound.
class BusyEndpoint {
 public:
  explicit BusyEndpoint(const std::string& endpoint) : endpoint_(endpoint) {
#ifdef _WIN32
    const std::wstring name(endpoint.begin(), endpoint.end());
    pipe_ = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
                               4096, 0, nullptr);
    if (pipe_ == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateNamedPipe " + endpoint + " failed");
    // The one instance goes to a filler, so the next client finds it busy.
    filler_ = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (filler_ == INVALID_HANDLE_VALUE) {
      ::CloseHandle(pipe_);
      throw std::runtime_error("cannot take the one instance of " + endpoint);
    }
#else
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listener_ < 0 || endpoint.size() >= sizeof address.sun_path)
      throw std::runtime_error("cannot make a socket for " + endpoint);
    endpoint.copy(address.sun_path, endpoint.size());
    // A backlog of 0 queues one connection: the filler takes that place.
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 0) != 0) {
      ::close(listener_);
      throw std::runtime_error("cannot listen at " + endpoint);
    }
    filler_ = TransportEndpoint::Connect(endpoint);
#endif
  }
  ~BusyEndpoint() {
#ifdef _WIN32
    ::CloseHandle(filler_);
    ::CloseHandle(pipe_);
#else
    filler_.reset();
    ::close(listener_);
    ::unlink(endpoint_.c_str());
#endif
  }
  BusyEndpoint(const BusyEndpoint&) = delete;
  BusyEndpoint& operator=(const BusyEndpoint&) = delete;

 private:
  const std::string endpoint_;
#ifdef _WIN32
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE filler_ = INVALID_HANDLE_VALUE;
#else
  int listener_ = -1;
  TransportEndpoint::Link filler_;
#endif
};

}  // namespace vpbc_test
