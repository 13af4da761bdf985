#include "tcp/qelWebSocket_Classes_SyncObjs.h"

#include <vector>

namespace {
struct TPendingWakes {
  int Depth = 0;
  std::vector<std::pair<void*, TqelWakeBatch::TWake>> Targets;
};
thread_local TPendingWakes tWakes;
}  // namespace

TqelWakeBatch::TqelWakeBatch() { ++tWakes.Depth; }

TqelWakeBatch::~TqelWakeBatch() {
  if (--tWakes.Depth == 0) Flush();
}

void TqelWakeBatch::Wake(void* aTarget, TWake aWake) {
  if (tWakes.Depth == 0) {
    aWake(aTarget);
    return;
  }
  for (const auto& t : tWakes.Targets)
    if (t.first == aTarget) return;
  tWakes.Targets.emplace_back(aTarget, aWake);
}

void TqelWakeBatch::Forget(const void* aTarget) {
  auto& t = tWakes.Targets;
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i].first == aTarget) {
      t.erase(t.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}

void TqelWakeBatch::Flush() {
  // A wake-up may queue work of its own: taken out first.
  std::vector<std::pair<void*, TWake>> targets;
  targets.swap(tWakes.Targets);
  for (const auto& t : targets) t.second(t.first);
}

// A lock that cannot be taken (the system's resource limit) raises: going on without it
// would touch what it guards unprotected.
void TqelCriticalSection::Acquire() { FSection.lock(); }

void TqelCriticalSection::Release() { FSection.unlock(); }

bool TqelCriticalSection::TryAcquire() { return FSection.try_lock(); }
