/*
 * Drives the thread base class through TStepThread, which counts each hook call in atomics and
 * runs a test-supplied step on the worker thread. Hooks the test waits on update their counts
 * through TSignal, so the test blocks on a condition instead of sleeping. The tests cover a
 * throwing step, suspend-mode stop and restart, Start after Terminate, non-looping runs, ending a
 * never-started thread and the live-thread count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "net/IdThread.h"
#include "platform/Dispatch.h"

namespace {
// Waits (without sleeping blindly) for a condition that another thread makes true.
class TSignal {
 public:
  // The change runs under the same mutex that WaitFor's predicate is checked under, so a waiter
  // cannot test the old value and then sleep through the notify.
  void Set(std::function<void()> change = {}) {
    std::lock_guard<std::mutex> lock(m);
    if (change) change();
    cv.notify_all();
  }
  // Returns false if done is still false after ms milliseconds (10 s by default); done is
  // evaluated with the mutex held.
  bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), done);
  }
  std::mutex m;
  std::condition_variable cv;
};

class TStepThread : public TIdThread {
 public:
  TStepThread(bool suspended, bool loop, std::function<void(TStepThread&)> step)
      : TIdThread(suspended, loop), FStep(std::move(step)) {
    AfterConstruction();
  }
  // Ending the worker here, before the members are destroyed, keeps it from running a hook that
  // touches the counters, signal or FStep after they are gone.
  ~TStepThread() override { TerminateAndJoin(); }

  // Atomic because the worker writes them while the test thread reads them.
  std::atomic<int> steps{0}, befores{0}, afters{0}, starting{0}, ending{0};
  TSignal signal;

 protected:
  void BeforeSteps() override { signal.Set([&] { ++befores; }); }
  void AfterSteps() override { signal.Set([&] { ++afters; }); }
  void StartingExecution() override { ++starting; }
  void EndingExecution() override { ++ending; }
  // The count is raised before the step runs, so a step reading steps sees its own number: the
  // third step sees 3.
  void RunStep() override {
    signal.Set([&] { ++steps; });
    FStep(*this);
  }

 private:
  std::function<void(TStepThread&)> FStep;
};
}  // namespace

TEST(IdThread, FailingStepEndsTheThreadAndIsRecorded) {
  std::atomic<int> reported{0};
  std::string message;
  TStepThread t(true, true, [](TStepThread&) { throw EIdException("step failed"); });
  t.OnException = [&](TIdThread*, const std::exception& e) {
    message = e.what();
    ++reported;
  };
  t.Start();
  t.WaitFor();
  EXPECT_EQ(t.TerminatingException(), "step failed");
  EXPECT_EQ(t.TerminatingExceptionClass(), "EIdException");
  EXPECT_EQ(reported.load(), 1);
  EXPECT_EQ(message, "step failed");
  EXPECT_TRUE(t.Stopped());
  EXPECT_EQ(t.afters.load(), 1);  // the tear-down hooks still ran
  EXPECT_EQ(t.ending.load(), 1);
}

TEST(IdThread, StopWithSuspendParksAndStartBeginsANewRun) {
  std::atomic<int> stoppedEvents{0};
  // With the count taken before each step, the third call sees 3 and stops, so exactly three steps
  // run.
  TStepThread t(true, true, [](TStepThread& self) {
    if (self.steps.load() == 3) self.Stop();
  });
  t.SetStopMode(smSuspend);
  // Raised through the signal so the test can wait for it instead of polling.
  t.OnStopped = [&](TIdThread*) { t.signal.Set([&] { ++stoppedEvents; }); };
  t.Start();
  ASSERT_TRUE(t.signal.WaitFor([&] { return stoppedEvents.load() == 1; }));
  EXPECT_EQ(t.afters.load(), 1);
  EXPECT_EQ(t.steps.load(), 3);
  EXPECT_FALSE(t.Terminated());
  EXPECT_TRUE(t.Stopped());
  t.Start();  // continues with a new run: BeforeSteps again
  ASSERT_TRUE(t.signal.WaitFor([&] { return t.befores.load() == 2; }));
  t.TerminateAndWaitFor();
  EXPECT_EQ(t.starting.load(), 1);
  EXPECT_EQ(t.ending.load(), 1);
}

TEST(IdThread, StartOnATerminatedThreadKeepsItStopped) {
  TStepThread t(true, true, [](TStepThread&) {});
  t.Terminate();
  t.Start();
  EXPECT_TRUE(t.Stopped());
  t.WaitFor();
  EXPECT_EQ(t.steps.load(), 0);  // asked to end before its first step: no step ran
}

TEST(IdThread, NonLoopingThreadRunsOneStepPerStart) {
  TStepThread t(true, false, [](TStepThread&) {});
  t.Start();
  ASSERT_TRUE(t.signal.WaitFor([&] { return t.afters.load() == 1; }));
  EXPECT_EQ(t.steps.load(), 1);
  EXPECT_TRUE(t.Stopped());
  t.Start();
  ASSERT_TRUE(t.signal.WaitFor([&] { return t.afters.load() == 2; }));
  t.TerminateAndWaitFor();
  EXPECT_EQ(t.steps.load(), 2);
}

TEST(IdThread, TerminateAndWaitForEndsAThreadThatNeverStarted) {
  TStepThread t(true, true, [](TStepThread&) {});
  t.TerminateAndWaitFor();  // must not wait forever
  EXPECT_EQ(t.steps.load(), 0);
  EXPECT_TRUE(t.Finished());
}

TEST(IdThread, TerminateAndWaitForRefusesSelfFreeingThreads) {
  TStepThread t(true, true, [](TStepThread&) {});
  t.SetFreeOnTerminate(true);
  try {
    t.TerminateAndWaitFor();
    FAIL();
  } catch (const EIdThreadTerminateAndWaitFor& e) {
    EXPECT_STREQ(e.what(), "Cannot call TerminateAndWaitFor on FreeAndTerminate threads");
  }
  t.SetFreeOnTerminate(false);  // never started, so it is still ours to destroy
}

TEST(IdThread, LiveThreadCount) {
  // Counted relative to the starting value, since other live threads also count.
  int before = TIdThread::ThreadCount();
  {
    TStepThread a(true, true, [](TStepThread&) {});
    TStepThread b(true, true, [](TStepThread&) {});
    EXPECT_EQ(TIdThread::ThreadCount(), before + 2);
  }
  EXPECT_EQ(TIdThread::ThreadCount(), before);
}
