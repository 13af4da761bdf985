/*
 * Checks a timer that runs its OnTimer handler on a thread of its own, waiting a granular interval
 * between firings. TFireLog is shared by the timer's thread and the test: each firing records its
 * tick and thread, and the test blocks on a count of firings instead of sleeping. The cases cover
 * timing with no sync, disabling that ends the thread for good, a timer never enabled, a zero
 * interval, delivery through CheckSynchronize onto the test's thread, and handler exceptions
 * passed to OnException.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/Dispatch.h"
#include "platform/SysUtils.h"
#include "tcp/qelBase_Classes.h"

namespace {
// m guards both vectors, and cv is signalled on every Add so WaitCount wakes as soon as a firing
// lands.
struct TFireLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint64_t> at;
  std::vector<std::thread::id> on;
  void Add() {
    std::lock_guard<std::mutex> lock(m);
    at.push_back(GetTickCount64());
    on.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  // Returns false when fewer than n firings arrive within ms; the predicate is checked under the
  // lock, so firings that came before the wait still count.
  bool WaitCount(size_t n, int ms = 10000) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return at.size() >= n; });
  }
};
}  // namespace

TEST(Timer, FiresEveryIntervalOnItsOwnThreadWithNoSync) {
  TFireLog log;
  uint64_t start = GetTickCount64();
  TqelTimer timer;
  timer.SetInterval(250);  // granular to 100 ms: fires after 300 ms
  timer.OnTimer = [&](TObject* sender) {
    EXPECT_EQ(sender, &timer);
    log.Add();
  };
  timer.SetEnabled(true);
  ASSERT_TRUE(log.WaitCount(2));
  timer.SetEnabled(false);
  // The 290 ms bound leaves 10 ms of slack below the 300 ms the granularity gives, for
  // tick-counter resolution.
  EXPECT_GE(log.at[0] - start, 290u);
  EXPECT_GE(log.at[1] - log.at[0], 290u);
  // With no sync the handler runs on the timer's thread, not the test's.
  EXPECT_NE(log.on[0], std::this_thread::get_id());
}

TEST(Timer, DisablingEndsTheTimerPromptlyAndForGood) {
  std::atomic<int> fired{0};
  TqelTimer timer;
  timer.SetInterval(60000);
  timer.OnTimer = [&](TObject*) { ++fired; };
  timer.SetEnabled(true);
  uint64_t start = GetTickCount64();
  timer.SetEnabled(false);
  timer.WaitFor();  // ends within one slice, not after the interval
  EXPECT_LT(GetTickCount64() - start, 1000u);
  timer.SetEnabled(true);  // a terminated timer never runs again
  // Re-enabling after the disable above leaves the timer stopped.
  EXPECT_TRUE(timer.Stopped());
  EXPECT_EQ(fired.load(), 0);
}

TEST(Timer, NeverEnabledTimerDoesNotFireAndDestroysQuickly) {
  std::atomic<int> fired{0};
  uint64_t start = GetTickCount64();
  {
    TqelTimer timer;
    // Even with a zero interval, a timer that is never enabled must neither fire nor hold up the
    // destructor.
    timer.SetInterval(0);
    timer.OnTimer = [&](TObject*) { ++fired; };
  }
  EXPECT_EQ(fired.load(), 0);
  EXPECT_LT(GetTickCount64() - start, 1000u);
}

TEST(Timer, ZeroIntervalFiresOnEveryPass) {
  TFireLog log;
  TqelTimer timer;
  timer.SetInterval(0);
  timer.OnTimer = [&](TObject*) { log.Add(); };
  timer.SetEnabled(true);
  ASSERT_TRUE(log.WaitCount(50, 2000));  // no 100 ms sleeps in between
  timer.SetEnabled(false);
}

TEST(Timer, AsynchronousAndSynchronousDeliveryRunOnTheMainThread) {
  for (TwsNotifyEvent mode : {neAsynchronous, neSynchronous}) {
    TFireLog log;
    TqelTimer timer;
    timer.SetInterval(100);
    timer.SetNotifyEvents(mode);
    timer.OnTimer = [&](TObject*) { log.Add(); };
    timer.SetEnabled(true);
    // Firings are queued for this thread and run only inside CheckSynchronize, so log.at changes
    // only during these calls; each call waits up to 5 ms.
    for (int i = 0; i < 2000 && log.at.size() < 2; ++i) CheckSynchronize(5);
    timer.SetEnabled(false);
    timer.WaitFor();
    // Runs every call still queued, so no firing of this mode reaches a later iteration.
    while (CheckSynchronize(0)) {
    }
    ASSERT_GE(log.at.size(), 2u) << mode;
    for (auto id : log.on) EXPECT_EQ(id, std::this_thread::get_id()) << mode;
  }
}

TEST(Timer, HandlerFailuresGoToOnExceptionAndTheTimerGoesOn) {
  TFireLog log;
  std::atomic<int> failures{0};
  TqelTimer timer;
  timer.SetInterval(0);
  timer.OnTimer = [&](TObject*) {
    log.Add();
    throw Exception("handler failed");
  };
  timer.OnException = [&](TObject* sender, const std::exception& e) {
    EXPECT_EQ(sender, &timer);
    EXPECT_STREQ(e.what(), "handler failed");
    ++failures;
  };
  timer.SetEnabled(true);
  ASSERT_TRUE(log.WaitCount(3));
  timer.SetEnabled(false);
  timer.WaitFor();
  // At least three, because the timer keeps firing and failing until it is disabled.
  EXPECT_GE(failures.load(), 3);
  // An empty terminating exception shows the throwing handler never ended the timer's thread.
  EXPECT_EQ(timer.TerminatingException(), "");
}
