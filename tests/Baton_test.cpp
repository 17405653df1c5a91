// The wake-up a waiting caller sleeps on: what each kind of post leaves for
// the next wait, the deadline, and that a baton may end as soon as its wait
// has seen the finish, while the finishing thread is still on its way out.
#include "core/Baton.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using brix::corekit::wirex::Baton;
using Woken = Baton::Woken;

TEST(BatonTest, WhatEachPostLeavesForTheNextWait) {
  const auto soon = [] { return Baton::Clock::now() + std::chrono::milliseconds(20); };
  {
    SCOPED_TRACE("nothing posted: the wait ends at its deadline");
    Baton baton;
    const auto at = soon();
    EXPECT_EQ(baton.Wait(&at), Woken::kLate);
    EXPECT_GE(Baton::Clock::now(), at);
  }
  {
    SCOPED_TRACE("notifications merge into one, which one wait takes");
    Baton baton;
    baton.Notify();
    baton.Notify();
    EXPECT_EQ(baton.Wait(nullptr), Woken::kNotified);
    const auto at = soon();
    EXPECT_EQ(baton.Wait(&at), Woken::kLate);
  }
  {
    SCOPED_TRACE("a finish stays, and a notification after it changes nothing");
    Baton baton;
    baton.Notify();
    baton.Finish();
    EXPECT_EQ(baton.Wait(nullptr), Woken::kFinished);
    const auto at = soon();
    EXPECT_EQ(baton.Wait(&at), Woken::kFinished);
  }
  {
    SCOPED_TRACE("a deadline already past still sees a post");
    Baton baton;
    baton.Finish();
    const auto past = Baton::Clock::now() - std::chrono::seconds(1);
    EXPECT_EQ(baton.Wait(&past), Woken::kFinished);
  }
}

TEST(BatonTest, WakesAThreadAsleepInItsWait) {
  for (const bool finish : {false, true}) {
    SCOPED_TRACE(finish ? "finish" : "notify");
    Baton baton;
    std::thread poster([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finish ? baton.Finish() : baton.Notify();
    });
    const auto at = Baton::Clock::now() + std::chrono::seconds(30);
    EXPECT_EQ(baton.Wait(&at), finish ? Woken::kFinished : Woken::kNotified);
    poster.join();
  }
}

// The waiter ends its baton the moment its wait returns; under the address
// sanitizer a finish that touched the baton after that would be a use after
// free.
TEST(BatonTest, ABatonMayEndAsSoonAsItsWaitHasSeenTheFinish) {
  constexpr int kRounds = 2000;
  for (int round = 0; round < kRounds; ++round) {
    auto baton = std::make_unique<Baton>();
    Baton* const raw = baton.get();
    std::thread finisher([raw] { raw->Finish(); });
    ASSERT_EQ(baton->Wait(nullptr), Woken::kFinished);
    baton.reset();
    finisher.join();
  }
}

}  // namespace
