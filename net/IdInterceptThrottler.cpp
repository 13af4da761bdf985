/*
 * Slows traffic through the intercept: after the base intercept handles each received or sent
 * buffer, the calling thread sleeps for as long as that buffer's octets take at that direction's
 * rate.
 */
#include "net/IdInterceptThrottler.h"

#include "platform/SysUtils.h"

int64_t TIdInterceptThrottler::DelayFor(int64_t AByteCount, int ABitsPerSec) {
  if (ABitsPerSec <= 0 || AByteCount <= 0) return 0;
  // Bits per second to milliseconds, rounded down: 1500 octets at 64000 give 12000000 / 64000 =
  // 187 ms.
  return AByteCount * 8 * 1000 / ABitsPerSec;
}

void TIdInterceptThrottler::SetBitsPerSec(int value) {
  FBitsPerSec = value;
  FRecvBitsPerSec = value;
  FSendBitsPerSec = value;
}

void TIdInterceptThrottler::DoSleep(int64_t ADelay) {
  constexpr int64_t piece = 2147483647;
  while (ADelay > 0) {
    const int64_t step = ADelay > piece ? piece : ADelay;
    Sleep(static_cast<uint32_t>(step));
    ADelay -= step;
  }
}

void TIdInterceptThrottler::Receive(TIdBytes& ABuffer) {
  TIdConnectionIntercept::Receive(ABuffer);
  const int64_t delay = DelayFor(static_cast<int64_t>(ABuffer.size()), FRecvBitsPerSec);
  if (delay > 0) DoSleep(delay);
}

void TIdInterceptThrottler::Send(TIdBytes& ABuffer) {
  TIdConnectionIntercept::Send(ABuffer);
  const int64_t delay = DelayFor(static_cast<int64_t>(ABuffer.size()), FSendBitsPerSec);
  if (delay > 0) DoSleep(delay);
}
