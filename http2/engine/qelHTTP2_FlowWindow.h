#pragma once
// A flow-control window as one end of a connection counts it, for the connection or for
// one stream.
#include <cstdint>

#include "http2/engine/qelHTTP2_Const.h"

class TqelHTTP2_FlowWindow {
 public:
  explicit TqelHTTP2_FlowWindow(int32_t aInitial = DEFAULT_INITIAL_WINDOW_SIZE)
      : FInitial(aInitial), FAvailable(aInitial) {}

  // Octets the other side may still send (receive side) or this side may still send (send
  // side). Negative after a lowered SETTINGS_INITIAL_WINDOW_SIZE.
  int64_t Available() const { return FAvailable; }
  int32_t Initial() const { return FInitial; }

  // --- receive side ---
  // aOctets (a DATA payload including padding) arrived.
  void Receive(int32_t aOctets) {
    FAvailable -= aOctets;
    FConsumed += aOctets;
  }
  // Received octets not yet credited back.
  int64_t Consumed() const { return FConsumed; }
  // The increment to send now, 0 when none is due: once half of the initial window has been
  // consumed, exactly the consumed octets, never lifting the window above 2^31-1.
  int32_t TakeCredit() {
    if (FConsumed * 2 < FInitial) return 0;
    const int64_t credit = FConsumed < HTTP2_MAX_WINDOW_SIZE - FAvailable
                               ? FConsumed
                               : HTTP2_MAX_WINDOW_SIZE - FAvailable;
    if (credit <= 0) return 0;
    FAvailable += credit;
    FConsumed -= credit;
    return static_cast<int32_t>(credit);
  }

  // --- send side ---
  // A WINDOW_UPDATE increment; false (window unchanged) when the window would pass 2^31-1.
  bool Increase(int32_t aIncrement) {
    if (FAvailable + aIncrement > HTTP2_MAX_WINDOW_SIZE) return false;
    FAvailable += aIncrement;
    return true;
  }
  // A new initial size (SETTINGS_INITIAL_WINDOW_SIZE): the window moves by the difference;
  // false (window unchanged) when it would pass 2^31-1.
  bool ChangeInitial(int32_t aInitial) {
    const int64_t moved = FAvailable + (static_cast<int64_t>(aInitial) - FInitial);
    if (moved > HTTP2_MAX_WINDOW_SIZE) return false;
    FAvailable = moved;
    FInitial = aInitial;
    return true;
  }
  // aOctets of DATA were sent.
  void Spend(int32_t aOctets) { FAvailable -= aOctets; }

 private:
  int32_t FInitial;
  int64_t FAvailable;
  int64_t FConsumed = 0;
};
