#include "tcp/qelWebSocket_Classes_SyncObjs.h"

void TqelCriticalSection::Acquire() {
  try {
    FSection.lock();
  } catch (...) {
  }
}

void TqelCriticalSection::Release() {
  try {
    FSection.unlock();
  } catch (...) {
  }
}

bool TqelCriticalSection::TryAcquire() { return FSection.try_lock(); }
