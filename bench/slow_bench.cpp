// Slow calls sharing one connection: a bench server whose get takes a fixed
// time, and several threads that each call get once, all at once, on one
// connection. With calls on a connection served one after another the last
// answer comes after all their times added up; served concurrently, after
// about one.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Children.h"
#include "Suite.h"
#include "brix/iface/vexo/ICounterServer.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"

namespace vpbc::bench {

using brix::iface::vexo::ICounterServer;
using brix::iface::vexoprinterbillingcounter::IServer;
using Clock = std::chrono::steady_clock;

void MeasureSlowCalls(CollectingReporter& results, int calls, int slowMs) {
  constexpr int kRounds = 3;
  try {
    Child child({VPBC_BENCH_SERVER, "--slow-ms", std::to_string(slowMs)});
    const auto server = IServer::Connect();
    if (!server) throw std::runtime_error("Connect returned no server");
    // Kept, so that every get finds the live proxy and no release follows.
    const auto kept = server->get();
    if (!kept) throw std::runtime_error("get returned no counter");
    std::vector<double> seconds;
    for (int round = 0; round < kRounds; ++round) {
      // Each round from the server's core workers: those added for calls that
      // block in the round before end after 2 s without work.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      std::mutex mutex;
      std::condition_variable changed;
      bool go = false;
      int failures = 0;
      std::vector<std::thread> threads;
      for (int i = 0; i < calls; ++i) {
        threads.emplace_back([&] {
          {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return go; });
          }
          bool ok = false;
          try {
            ok = server->get() != nullptr;
          } catch (const std::exception&) {
          }
          if (!ok) {
            std::lock_guard<std::mutex> lock(mutex);
            ++failures;
          }
        });
      }
      const auto start = Clock::now();
      {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
      }
      changed.notify_all();
      for (auto& thread : threads) thread.join();
      seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      if (failures != 0) throw std::runtime_error(std::to_string(failures) + " slow call(s) failed");
    }
    // 8 calls keep the row's old name.
    results.Add(calls == 8 ? std::string("slow/concurrent_on_one_connection")
                           : "slow/concurrent_on_one_connection/calls:" + std::to_string(calls),
                std::move(seconds));
  } catch (const std::exception& error) {
    std::printf("slow calls: not measured: %s\n", error.what());
  }
}

}  // namespace vpbc::bench
