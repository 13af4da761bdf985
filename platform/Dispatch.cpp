/*
 * Carries calls from other threads to the main thread: Queue and Synchronize post to the installed
 * backend, or to a built-in queue when none is set, and the main thread runs them in
 * CheckSynchronize. WaitForAnswer and WakeWaiter work as a pair, so a main thread that is waiting
 * keeps running posted calls until another thread's answer arrives.
 */
#include "platform/Dispatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

namespace {

class TDefaultBackend : public TDispatchBackend {
 public:
  void Post(TThreadProcedure Proc) override {
    {
      std::lock_guard<std::mutex> lock(FMutex);
      FCalls.push_back(std::move(Proc));
    }
    // Notified after the lock is released, so a woken pump can take the lock at once.
    FCond.notify_all();
  }

  bool Pump(int TimeoutMs) override {
    {
      std::unique_lock<std::mutex> lock(FMutex);
      // The predicate guards against spurious wakeups; with a TimeoutMs of zero or less the queue
      // is only checked, never waited on.
      if (FCalls.empty() && TimeoutMs > 0)
        FCond.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [&] { return !FCalls.empty(); });
      if (FCalls.empty()) return false;
    }
    // Run what is queued now; calls posted meanwhile wait for the next pump, so a call that
    // re-posts itself cannot keep the main thread here forever.
    size_t n;
    {
      std::lock_guard<std::mutex> lock(FMutex);
      n = FCalls.size();
    }
    for (size_t i = 0; i < n; ++i) {
      // Each call is taken under the lock but run without it, so it may post further calls; a call
      // that throws leaves the rest queued.
      TThreadProcedure proc;
      {
        std::lock_guard<std::mutex> lock(FMutex);
        if (FCalls.empty()) break;
        proc = std::move(FCalls.front());
        FCalls.pop_front();
      }
      proc();
    }
    return true;
  }

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  std::deque<TThreadProcedure> FCalls;
};

TDefaultBackend& DefaultBackend() {
  static TDefaultBackend backend;
  return backend;
}

// Null selects the default queue; being atomic, it can be installed and read without a lock.
std::atomic<TDispatchBackend*> gBackend{nullptr};
// Static initialisation runs on the thread that starts the process.
std::thread::id gMainThread = std::this_thread::get_id();
std::mutex gMainMutex;

TDispatchBackend& Backend() {
  TDispatchBackend* b = gBackend.load();
  return b ? *b : DefaultBackend();
}

}  // namespace

void SetDispatchBackend(TDispatchBackend* Backend) { gBackend.store(Backend); }

std::thread::id MainThreadID() {
  std::lock_guard<std::mutex> lock(gMainMutex);
  return gMainThread;
}

void SetMainThreadID(std::thread::id Id) {
  std::lock_guard<std::mutex> lock(gMainMutex);
  gMainThread = Id;
}

bool IsMainThread() { return std::this_thread::get_id() == MainThreadID(); }

void Queue(TThreadProcedure Proc) {
  if (IsMainThread()) {
    Proc();
    return;
  }
  Backend().Post(std::move(Proc));
}

void Synchronize(TThreadProcedure Proc) {
  if (IsMainThread()) {
    Proc();
    return;
  }
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
  };
  // Held by both the poster and the posted call, so the state lives until both sides are done with
  // it.
  auto state = std::make_shared<State>();
  Backend().Post([state, proc = std::move(Proc)] {
    std::exception_ptr error;
    try {
      proc();
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(state->m);
      state->error = std::move(error);
      state->done = true;
    }
    state->cv.notify_all();
  });
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(state->m);
    state->cv.wait(lock, [&] { return state->done; });
    error = std::move(state->error);
  }
  if (error) std::rethrow_exception(error);
}

bool CheckSynchronize(int TimeoutMs) {
  if (!IsMainThread()) return false;
  return Backend().Pump(TimeoutMs);
}

bool WaitForAnswer(std::mutex& Lock, std::condition_variable& Cond, bool MainThread, int TimeoutMs,
                   const std::function<bool()>& Done) {
  // A negative timeout counts as zero: Done is checked once and the wait ends.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(TimeoutMs, 0));
  std::exception_ptr handlerFailure;
  for (;;) {
    std::unique_lock<std::mutex> lock(Lock);
    if (Done()) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (!MainThread) {
      Cond.wait_until(lock, deadline);
      continue;
    }
    // Lock is released before pumping so the answering thread can take it to record its answer.
    lock.unlock();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    try {
      // The +1 keeps a sub-millisecond remainder from truncating to a zero-wait pump that would
      // spin, and 100 ms caps each slice; e.g. 0.4 ms left gives a 1 ms pump, 2.5 s left gives 100
      // ms.
      CheckSynchronize(static_cast<int>(std::min<int64_t>(left.count() + 1, 100)));
    } catch (...) {
      if (!handlerFailure) handlerFailure = std::current_exception();
    }
  }
  if (handlerFailure) Queue([handlerFailure] { std::rethrow_exception(handlerFailure); });
  std::lock_guard<std::mutex> lock(Lock);
  return Done();
}

void WakeWaiter(std::condition_variable& Cond, bool MainThread) {
  Cond.notify_all();
  // The empty call makes a main thread pumping in WaitForAnswer return and check Done again.
  if (MainThread) Queue([] {});
}
