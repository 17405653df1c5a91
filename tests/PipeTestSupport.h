#pragma once
// Shared by the named pipe transport's tests (Windows only): a listener that
// collects accepted connections, and a location private to one test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "brix/corekit/wirex/Ipc/IServerListener.h"
#include "transport/windows/PipeDataConnection.h"
#include "transport/windows/PipeListener.h"
#include "transport/windows/PipeName.h"
#include "transport/windows/WindowsHandle.h"

namespace pipe_test {

namespace wirex = brix::corekit::wirex;

// Long enough for wine on a loaded machine; only ever waited out on a failure.
constexpr std::chrono::seconds kPatience{30};

// Collects what the transport hands over, for the test thread to take.
class Collector : public wirex::Ipc::IServerListener {
 public:
  void ClientConnected(std::shared_ptr<wirex::Ipc::DataConnection> connection) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (throwOnConnect) throw std::runtime_error("no room for this peer");
    connections_.push_back(std::move(connection));
    changed_.notify_all();
  }
  void Disconnected() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++disconnected_;
    changed_.notify_all();
  }

  // The next accepted connection, or nullptr after kPatience.
  std::shared_ptr<wirex::PipeDataConnection> Next() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kPatience, [this] { return !connections_.empty(); })) return nullptr;
    auto next = std::dynamic_pointer_cast<wirex::PipeDataConnection>(connections_.front());
    connections_.pop_front();
    return next;
  }
  int Disconnects() {
    std::lock_guard<std::mutex> lock(mutex_);
    return disconnected_;
  }

  std::atomic<bool> throwOnConnect{false};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<wirex::Ipc::DataConnection>> connections_;
  int disconnected_ = 0;
};

// A location no other test (nor test process) uses.
inline std::string TestLocation(const std::string& suffix = std::string()) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return "C:\\wirex-test\\" + std::to_string(::GetCurrentProcessId()) + "\\" + info->test_suite_name() + "." +
         info->name() + suffix;
}

// A listener on `service` in TestLocation(), started, with its collector.
struct Served {
  explicit Served(const std::string& service = "svc", const std::string& location = TestLocation())
      : endpoint(wirex::PipeName::Endpoint(service, location)), listener(endpoint, collector) {
    listener.Start();
  }
  // A connected pair: the client end and the end the listener handed over.
  std::pair<std::shared_ptr<wirex::PipeDataConnection>, std::shared_ptr<wirex::PipeDataConnection>> Pair() {
    auto client = wirex::PipeDataConnection::Connect(endpoint, 0);
    return {client, collector.Next()};
  }

  std::string endpoint;
  Collector collector;
  wirex::PipeListener listener;
};

}  // namespace pipe_test
