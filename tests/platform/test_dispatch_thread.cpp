/*
 * Tests the main-thread dispatch calls and the thread class. Queue posts a call and Synchronize
 * posts one and waits for it. On the main thread both run at once, while calls from other threads
 * run only when the main thread pumps with CheckSynchronize, which PumpUntil does in steps of up
 * to 5 ms. The thread tests use a probe subclass that counts runs of Execute and can report its
 * own destruction through a promise. They check suspended creation, parking and waking,
 * FreeOnTerminate, an exception kept from Execute, and WaitFor pumping posted calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Thread.h"

namespace {
// Pumps posted calls on the (main) test thread until done() holds or about 10 s pass.
template <class F>
bool PumpUntil(F done) {
  // 2000 rounds of at most 5 ms each give the ten-second limit; done() is checked before each
  // pump, so the loop stops as soon as it holds.
  for (int i = 0; i < 2000 && !done(); ++i) CheckSynchronize(5);
  // Returning a fresh check counts a condition that became true during the last pump.
  return done();
}
}  // namespace

TEST(Dispatch, OnTheMainThreadBothRunAtOnce) {
  ASSERT_TRUE(IsMainThread());
  int order = 0;
  Queue([&] { order = order * 10 + 1; });
  Synchronize([&] { order = order * 10 + 2; });
  // 12 means the queued call ran first and both ran before Synchronize returned.
  EXPECT_EQ(order, 12);
  // False here means nothing was left pending after the two calls above.
  EXPECT_FALSE(CheckSynchronize(0));
}

TEST(Dispatch, QueuedCallsRunFirstInFirstOut) {
  std::vector<int> seen;
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) Queue([&seen, i] { seen.push_back(i); });
  });
  worker.join();
  // The worker has joined, so all 100 calls are posted, yet none has run.
  EXPECT_TRUE(seen.empty());  // nothing runs before the main thread pumps
  ASSERT_TRUE(PumpUntil([&] { return seen.size() == 100; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(Dispatch, SynchronizeReturnsOnlyAfterTheCallRanOnTheMainThread) {
  std::thread::id ranOn;
  std::atomic<bool> returned{false};
  bool ranBeforeReturn = false;
  std::thread worker([&] {
    Synchronize([&] { ranOn = std::this_thread::get_id(); });
    // Reading ranOn here depends on Synchronize returning only after the call finished on the main
    // thread.
    ranBeforeReturn = ranOn == MainThreadID();
    returned = true;
  });
  // The main thread has to pump, or the worker's Synchronize never returns and join blocks.
  ASSERT_TRUE(PumpUntil([&] { return returned.load(); }));
  worker.join();
  EXPECT_TRUE(ranBeforeReturn);
}

TEST(Dispatch, SynchronizeRaisesTheCallsExceptionInTheCaller) {
  std::string caught;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    try {
      // The throw happens on the main thread while it pumps; the test expects the exception to
      // come out of Synchronize in the worker.
      Synchronize([] { throw Exception("boom"); });
    } catch (const Exception& e) {
      caught = e.Message();
    }
    done = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(caught, "boom");
}

TEST(Dispatch, CallsPostedFromManyThreadsAreNeitherLostNorRunTwice) {
  constexpr int kThreads = 8, kEach = 500;
  std::vector<int> count(kThreads * kEach, 0);
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        int slot = t * kEach + i;
        // Every 50th call waits and the rest are only posted, so each thread mixes both kinds; 8 ×
        // 500 gives 4000 slots, each written by one call.
        if (i % 50 == 0)
          Synchronize([&count, slot] { ++count[slot]; });
        else
          Queue([&count, slot] { ++count[slot]; });
      }
      ++finished;
    });
  ASSERT_TRUE(PumpUntil([&] { return finished.load() == kThreads; }));
  for (auto& w : workers) w.join();
  // Calls queued after a thread's last Synchronize can still be pending when finished reaches 8;
  // pumping until CheckSynchronize reports nothing ran counts them all.
  while (CheckSynchronize(0)) {
  }
  for (int c : count) ASSERT_EQ(c, 1);
}

namespace {
// Thread whose Execute counts its runs and calls a test-supplied body; a test can set FDestroyed
// to learn when the object is destroyed.
class TProbeThread : public TThread {
 public:
  explicit TProbeThread(bool suspended, std::function<void(TProbeThread&)> body)
      : TThread(suspended), FBody(std::move(body)) {
    // Comes after FBody is initialised, because Execute calls FBody.
    AfterConstruction();
  }
  ~TProbeThread() override {
    // Joins before the promise is signalled and before FBody is destroyed.
    TerminateAndJoin();
    if (FDestroyed) FDestroyed->set_value();
  }
  // Called from the body on the thread itself, to park it.
  void Park() { Suspend(); }
  std::promise<void>* FDestroyed = nullptr;
  std::atomic<int> runs{0};

 protected:
  void Execute() override {
    ++runs;
    FBody(*this);
  }

 private:
  std::function<void(TProbeThread&)> FBody;
};
}  // namespace

TEST(Thread, CreatedSuspendedRunsOnlyAfterStart) {
  TProbeThread t(true, [](TProbeThread&) {});
  EXPECT_TRUE(t.Suspended());
  EXPECT_EQ(t.runs.load(), 0);
  t.Start();
  t.WaitFor();
  EXPECT_EQ(t.runs.load(), 1);
  EXPECT_TRUE(t.Finished());
}

TEST(Thread, NeverStartedThreadIsDestroyedWithoutWaiting) {
  auto t = std::make_unique<TProbeThread>(true, [](TProbeThread&) {});
  // The thread never ran, so destruction must not wait on an Execute that was never started.
  t->Terminate();
  t.reset();  // must not hang
  SUCCEED();
}

TEST(Thread, SuspendParksUntilResumeOrTerminate) {
  std::atomic<int> wakes{0};
  TProbeThread t(false, [&](TProbeThread& self) {
    while (!self.Terminated()) {
      self.Park();
      ++wakes;
    }
  });
  // Waits until the body has parked the thread for the first time.
  ASSERT_TRUE(PumpUntil([&] { return t.Suspended(); }));
  t.Resume();
  ASSERT_TRUE(PumpUntil([&] { return wakes.load() == 1 && t.Suspended(); }));
  t.Terminate();  // wakes the parked thread
  t.WaitFor();
  // The second increment comes from the wake by Terminate, after which the loop sees Terminated
  // and ends.
  EXPECT_EQ(wakes.load(), 2);
}

TEST(Thread, WaitForOnTheMainThreadServesSynchronize) {
  int value = 0;
  TProbeThread t(false, [&](TProbeThread&) { Synchronize([&] { value = 42; }); });
  t.WaitFor();  // would deadlock if the wait did not pump posted calls
  EXPECT_EQ(value, 42);
}

TEST(Thread, FreeOnTerminateDeletesItselfAndRefusesWaitFor) {
  std::promise<void> destroyed;
  auto gone = destroyed.get_future();
  std::promise<void> release;
  auto go = release.get_future().share();
  auto* t = new TProbeThread(true, [go](TProbeThread&) { go.wait(); });
  t->FDestroyed = &destroyed;
  t->SetFreeOnTerminate(true);
  t->Start();
  // The body blocks on go, so the object still exists while WaitFor is refused.
  EXPECT_THROW(t->WaitFor(), EThread);
  // Lets Execute return; the thread then deletes itself and its destructor fulfils destroyed.
  release.set_value();
  EXPECT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Thread, ExceptionEscapingExecuteIsKept) {
  TProbeThread t(false, [](TProbeThread&) { throw Exception("bad step"); });
  t.WaitFor();
  ASSERT_TRUE(t.FatalException());
  try {
    std::rethrow_exception(t.FatalException());
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "bad step");
  }
}
