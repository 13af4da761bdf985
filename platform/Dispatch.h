#pragma once
// Main-thread dispatch. Queue posts a call to the main thread (first in, first out, no wait);
// Synchronize runs a call on the main thread while the caller waits. Called on the main
// thread, both run the call at once. The default backend is a process-wide queue that the main
// thread drains with CheckSynchronize; a window toolkit installs its own backend.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using TThreadProcedure = std::function<void()>;

class TDispatchBackend {
 public:
  virtual ~TDispatchBackend() = default;
  // Arranges for Proc to run on the main thread later, after calls posted before it.
  virtual void Post(TThreadProcedure Proc) = 0;
  // Runs pending calls on the main thread, waiting up to TimeoutMs for the first one;
  // true when anything ran. Used while the main thread waits for a worker.
  virtual bool Pump(int TimeoutMs) = 0;
};

// Installs Backend (nullptr restores the default queue). The caller keeps ownership.
void SetDispatchBackend(TDispatchBackend* Backend);
// The thread that counts as the main thread: the one that started the process, unless set.
std::thread::id MainThreadID();
void SetMainThreadID(std::thread::id Id);
bool IsMainThread();

void Queue(TThreadProcedure Proc);
// Runs Proc on the main thread and returns once it ran; an exception Proc raises is raised
// again in the caller.
void Synchronize(TThreadProcedure Proc);
// On the main thread: waits up to TimeoutMs for posted calls and runs those pending, in order.
// True when at least one ran. An exception from a call propagates; later calls stay queued.
bool CheckSynchronize(int TimeoutMs = 0);

// A caller waiting for another thread's answer: waits at most TimeoutMs until Done() (asked
// under Lock) is true; true when it is. Another thread waits on Cond, which the answering
// thread notifies. The main thread (MainThread) keeps running posted calls meanwhile (a
// worker may be waiting for one of them), and the answering thread wakes it by posting a call
// (WakeWaiter); a posted call's failure is posted again for the event loop once the wait ends.
bool WaitForAnswer(std::mutex& Lock, std::condition_variable& Cond, bool MainThread, int TimeoutMs,
                   const std::function<bool()>& Done);
// Wakes a waiter of WaitForAnswer: Cond is notified, and the main thread is sent an empty call.
void WakeWaiter(std::condition_variable& Cond, bool MainThread);
