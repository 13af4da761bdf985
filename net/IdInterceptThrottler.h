#pragma once
// Bandwidth throttler: after each piece received or sent, sleeps as long as the piece takes at
// the configured rate, on the thread that read or wrote it.
#include <atomic>
#include <cstdint>

#include "net/IdIntercept.h"

class TIdInterceptThrottler : public TIdConnectionIntercept {
 public:
  using TIdConnectionIntercept::TIdConnectionIntercept;

  void Receive(TIdBytes& ABuffer) override;
  void Send(TIdBytes& ABuffer) override;

  // Milliseconds that AByteCount octets take at ABitsPerSec (0 or less: no limit).
  static int64_t DelayFor(int64_t AByteCount, int ABitsPerSec);

  int BitsPerSec() const { return FBitsPerSec; }
  // Sets the rate of both directions.
  void SetBitsPerSec(int value);
  int RecvBitsPerSec() const { return FRecvBitsPerSec; }
  void SetRecvBitsPerSec(int value) { FRecvBitsPerSec = value; }
  int SendBitsPerSec() const { return FSendBitsPerSec; }
  void SetSendBitsPerSec(int value) { FSendBitsPerSec = value; }

 protected:
  // Blocks the calling thread for ADelay ms; tests override it to record the delays.
  virtual void DoSleep(int64_t ADelay);

  // Set by the thread that configures, read by the threads that read and write.
  std::atomic<int> FBitsPerSec{0};
  std::atomic<int> FRecvBitsPerSec{0};
  std::atomic<int> FSendBitsPerSec{0};
};
