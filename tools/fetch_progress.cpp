/*
 * Draws one overwritten stderr line per call, rate-limited, and ends it with a newline when the
 * transfer ends.
 */
#include "tools/fetch_progress.h"

#include <algorithm>
#include <cstdio>

void TFetchProgress::Show(long long aReceived, long long aTotal, bool aLast) {
  if (!FOn) return;
  std::lock_guard<std::mutex> lock(FLock);
  const auto now = TClock::now();
  if (aTotal >= 0) FTotal = aTotal;
  if (aLast) aTotal = FTotal;
  if (!aLast) {
    // E.g. 512 KiB received of an unknown total (-1) shows nothing; 2 MiB does.
    if (aReceived < (1 << 20) && aTotal <= (1 << 20)) return;
    if (now - FLast < std::chrono::milliseconds(250)) return;
    FLast = now;
  } else if (!FShown) {
    FTotal = -1;
    return;
  }
  FShown = true;
  const double elapsed = std::max(1e-6, std::chrono::duration<double>(now - FStart).count());
  const double rate = aReceived / elapsed;
  const double mib = 1024.0 * 1024.0;
  char line[160];
  if (aTotal > 0) {
    const double left = rate > 0 ? (aTotal - aReceived) / rate : 0;
    std::snprintf(line, sizeof(line), "\r%5.1f%% %8.1f MiB of %.1f MiB  %7.1f MiB/s  %ds left ",
                  100.0 * aReceived / aTotal, aReceived / mib, aTotal / mib, rate / mib,
                  static_cast<int>(left + 0.5));
  } else {
    std::snprintf(line, sizeof(line), "\r%8.1f MiB  %7.1f MiB/s ", aReceived / mib, rate / mib);
  }
  std::fputs(line, stderr);
  if (aLast) {
    std::fputs("\n", stderr);
    FShown = false;
    FTotal = -1;
  }
}
