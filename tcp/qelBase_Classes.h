#pragma once
// A periodic timer on its own thread, with 100 ms granularity.
#include <condition_variable>
#include <functional>
#include <mutex>

#include "net/IdThread.h"
#include "tcp/qelWebSocket_Helpers.h"
#include "tcp/qelWebSocket_Types.h"

class TqelTimer;
using TqelTimerOnException = std::function<void(TObject* Sender, const std::exception& E)>;

// Fires OnTimer every Interval milliseconds (rounded up to 100 ms) while enabled, delivered
// as NotifyEvents says. Setting Enabled to false terminates the timer for good: to time again,
// build a new one. The thread idles on a condition variable, so it costs no CPU and ends
// within a moment of being terminated.
class TqelTimer final : public TIdThread {
 public:
  TqelTimer();
  ~TqelTimer() override;

  int Interval() const { return FInterval.load(); }
  void SetInterval(int value) { FInterval.store(value); }
  bool Enabled() const { return FEnabled.load(); }
  void SetEnabled(bool value);
  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(); }
  void SetNotifyEvents(TwsNotifyEvent value) { FNotifyEvents.store(value); }
  void Terminate() override;

  TNotifyEvent OnTimer;
  // Failures in a countdown or in a directly called OnTimer; hides the thread's own event.
  TqelTimerOnException OnException;

 protected:
  void RunStep() override;

 private:
  // Waits up to Ms, returning early when terminated.
  void Wait(int Ms);
  void Fire();

  std::atomic<bool> FEnabled{false};
  std::atomic<bool> FEverEnabled{false};
  std::atomic<int> FInterval{60000};
  std::atomic<TwsNotifyEvent> FNotifyEvents{neNoSync};
  std::mutex FWaitMutex;
  std::condition_variable FWaitCond;
};
