#pragma once
// The progress meter on standard error (a terminal only): the body received so far, of how
// much when known, the rate and the time left; shown once a transfer passes 1 MiB, at most
// four times a second, and closed with a line break when that transfer ends.
#include <chrono>
#include <mutex>

class TFetchProgress {
 public:
  using TClock = std::chrono::steady_clock;
  // aOn: whether to show anything; aStart: the start of the run (rates are since then).
  TFetchProgress(bool aOn, TClock::time_point aStart) : FOn(aOn), FStart(aStart) {}
  // aReceived body octets of aTotal (-1: unknown, or as last given when aLast); aLast: the
  // transfer ended.
  void Show(long long aReceived, long long aTotal, bool aLast);

 private:
  const bool FOn;
  const TClock::time_point FStart;
  std::mutex FLock;
  bool FShown = false;          // under FLock: a line stands that the end closes
  TClock::time_point FLast{};   // under FLock
  long long FTotal = -1;        // under FLock: the last total given, for the closing line
};
