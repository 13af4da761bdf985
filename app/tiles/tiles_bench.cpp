// halyard-tiles-bench: runs the tile pages off-screen, as a user clicking their buttons would,
// and prints each run's time from the click to the last tile painted.
//   halyard-tiles-bench [--latency MS] [--runs N] [--performance] [--tiles-url URL]
//                       [--tiles-h1-url URL]
// Without --performance it runs the 180-tile latency picture over HTTP/2 and over HTTP/1.1,
// alternating; with it, the 100-tile performance page (both halves at once). The URLs default to
// HALYARD_TILES_URL and HALYARD_TILES_H1_URL. Output: one "run" line per run, then the medians
// and the HTTP/1.1 / HTTP/2 ratio.
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/QtDispatch.h"
#include "app/tiles/TilePages.h"

namespace {

double Median(std::vector<double> aValues) {
  if (aValues.empty()) return 0;
  std::sort(aValues.begin(), aValues.end());
  const size_t mid = aValues.size() / 2;
  return aValues.size() % 2 ? aValues[mid] : (aValues[mid - 1] + aValues[mid]) / 2;
}

// Runs the event loop until aSignal of aPage, or 10 minutes.
template <class TPage>
bool WaitFinished(TPage* aPage) {
  QEventLoop loop;
  QObject::connect(aPage, &TPage::RunFinished, &loop, &QEventLoop::quit);
  QTimer::singleShot(600000, &loop, [&loop] { loop.exit(1); });
  return loop.exec() == 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: halyard-tiles-bench [--latency MS] [--runs N] [--performance]\n"
               "                           [--tiles-url URL] [--tiles-h1-url URL]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  int latency = 30, runs = 5;
  bool performance = false;
  QString tiles = qEnvironmentVariable("HALYARD_TILES_URL");
  QString tilesH1 = qEnvironmentVariable("HALYARD_TILES_H1_URL");
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--performance") {
      performance = true;
    } else if (a == "--latency" && (v = value())) {
      latency = std::atoi(v);
    } else if (a == "--runs" && (v = value())) {
      runs = std::max(1, std::atoi(v));
    } else if (a == "--tiles-url" && (v = value())) {
      tiles = v;
    } else if (a == "--tiles-h1-url" && (v = value())) {
      tilesH1 = v;
    } else {
      return Usage();
    }
  }
  if (tiles.isEmpty() || tilesH1.isEmpty()) {
    std::fprintf(stderr, "halyard-tiles-bench: no tile service (set HALYARD_TILES_URL and "
                         "HALYARD_TILES_H1_URL, e.g. from testservers/up)\n");
    return 2;
  }
  TQtDispatch dispatch;
  dispatch.Install();

  std::vector<double> http2, http1;
  auto record = [&](const char* aSide, const TTileTally& aTally, std::vector<double>& aTimes) {
    if (!aTally.Complete()) {
      std::fprintf(stderr, "halyard-tiles-bench: %s run failed: %s\n", aSide,
                   aTally.Describe().toLocal8Bit().constData());
      return false;
    }
    aTimes.push_back(static_cast<double>(aTally.ElapsedMs));
    std::printf("run %s %lld ms\n", aSide, static_cast<long long>(aTally.ElapsedMs));
    std::fflush(stdout);
    return true;
  };
  if (performance) {
    TTilePerformancePage page(tiles, tilesH1);
    for (int r = 0; r < runs; ++r) {
      page.btnStartPerformanceClick();
      if (!WaitFinished(&page) || !record("http2", page.HTTP2Tally(), http2) ||
          !record("http1.1", page.HTTP1Tally(), http1))
        return 1;
    }
  } else {
    TTileLatencyPage page(tiles, tilesH1);
    for (int r = 0; r < runs; ++r) {
      // Alternate which protocol goes first, so drift on a busy machine hits both alike.
      for (int k = 0; k < 2; ++k) {
        const bool h2 = (r + k) % 2 == 0;
        if (h2)
          page.DoGoLatencyHTTP2(latency);
        else
          page.DoGoLatencyHTTP1(latency);
        if (!WaitFinished(&page) ||
            !record(h2 ? "http2" : "http1.1", page.Tally(), h2 ? http2 : http1))
          return 1;
      }
    }
  }
  const double m2 = Median(http2), m1 = Median(http1);
  std::printf("%s, %d runs: HTTP/2 median %.0f ms, HTTP/1.1 median %.0f ms, "
              "HTTP/1.1 / HTTP/2 = %.2f\n",
              performance ? "performance (100 tiles)"
                          : ("latency " + std::to_string(latency) + " ms (180 tiles)").c_str(),
              runs, m2, m1, m2 > 0 ? m1 / m2 : 0.0);
  return 0;
}
