/*
 * Runs the timer as a thread: RunStep waits until the timer is first enabled, counts Interval down
 * in 100 ms waits, then fires OnTimer in the delivery mode chosen. Terminate and SetEnabled notify
 * the same condition variable, so every wait ends early.
 */
#include "tcp/qelBase_Classes.h"

#include <chrono>

TqelTimer::TqelTimer() : TIdThread(false, true, "") { AfterConstruction(); }

TqelTimer::~TqelTimer() { TerminateAndJoin(); }

void TqelTimer::SetEnabled(bool value) {
  FEnabled.store(value);
  if (value) {
    {
      // Set under FWaitMutex so RunStep, checking its predicate under the same lock, cannot miss
      // this notify.
      std::lock_guard<std::mutex> lock(FWaitMutex);
      FEverEnabled.store(true);
    }
    FWaitCond.notify_all();
    Start();
  } else {
    Terminate();
  }
}

void TqelTimer::Terminate() {
  TIdThread::Terminate();
  std::lock_guard<std::mutex> lock(FWaitMutex);
  FWaitCond.notify_all();
}

void TqelTimer::Wait(int Ms) {
  std::unique_lock<std::mutex> lock(FWaitMutex);
  FWaitCond.wait_for(lock, std::chrono::milliseconds(Ms), [this] { return Terminated(); });
}

void TqelTimer::Fire() {
  if (!OnTimer) return;
  switch (FNotifyEvents.load()) {
    case neNoSync: OnTimer(this); break;
    case neAsynchronous: NotifyQueue(OnTimer, this); break;
    case neSynchronous: NotifySynchronize(OnTimer, this); break;
  }
}

void TqelTimer::RunStep() {
  // Passes start once the owner has enabled the timer, so the first pass already uses the
  // Interval set after construction.
  {
    std::unique_lock<std::mutex> lock(FWaitMutex);
    FWaitCond.wait(lock, [this] { return FEverEnabled.load() || Terminated(); });
  }
  try {
    // Interval is read once per pass; with 250 the countdown goes 250, 150, 50, -50, so OnTimer
    // fires after about 300 ms.
    int countdown = FInterval.load();
    while (!Terminated()) {
      if (countdown <= 0) {
        Fire();
        return;
      }
      Wait(100);
      countdown -= 100;
    }
  } catch (const std::exception& e) {
    if (OnException) OnException(this, e);
  }
}
