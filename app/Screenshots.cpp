/*
 * Takes the client window through a fixed tour for a screenshot run. Each step selects a page and
 * presses a button, both found by object name, then runs a nested event loop until the window's
 * answer signal fires or a timeout passes, and finally grabs the whole window into a PNG. Signals
 * keep being delivered while a nested loop turns, so the window's work goes on during each wait.
 * The steps run in order, and the memo boxes are cleared before each request so that the Ready
 * tests only see the new answer.
 */
#include "app/Screenshots.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "app/FHTTP2_Client.h"
#if HALYARD_HAVE_TILES
#include "app/tiles/TilePages.h"
#endif

namespace {

// Runs the event loop until Signal fires (and Ready holds) or TimeoutMs passed.
template <class T, class Sig>
bool WaitFor(TFRMHTTP2_Client& W, T* Sender, Sig Signal, int TimeoutMs,
             std::function<bool()> Ready = {}) {
  // Checked before the loop starts, so an answer that is already there counts without waiting for
  // another signal.
  if (Ready && Ready()) return true;
  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  bool ok = false;
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  // With a Ready test, a signal that comes before the expected text only keeps the loop running:
  // the GET wait goes on until the memo contains ":status".
  auto c = QObject::connect(Sender, Signal, &loop, [&] {
    if (!Ready || Ready()) {
      ok = true;
      loop.quit();
    }
  });
  // Ends the wait early if the window is destroyed; ok then stays false.
  QObject::connect(&W, &QObject::destroyed, &loop, &QEventLoop::quit);
  timer.start(TimeoutMs);
  loop.exec();
  // Removed before the locals that the lambda holds by reference go out of scope.
  QObject::disconnect(c);
  return ok;
}

// Lets the event loop run for Ms (stream fragments arrive meanwhile).
void Linger(int Ms) {
  QEventLoop loop;
  QTimer::singleShot(Ms, &loop, &QEventLoop::quit);
  loop.exec();
}

void Press(TFRMHTTP2_Client& W, const char* Button) {
  // A button missing under that name is skipped without a message, and the wait that follows then
  // runs into its timeout.
  if (auto* b = W.findChild<QPushButton*>(Button)) b->click();
}

void ShowPage(TFRMHTTP2_Client& W, const char* Page) {
  auto* page = W.findChild<QWidget*>(Page);
  W.Pages()->setCurrentWidget(page);
}

void ShowSubPage(TFRMHTTP2_Client& W, const QString& Caption) {
  auto* tabs = W.findChild<QTabWidget*>("pageHTTPBIN");
  // When several tabs have that caption the last one wins; when none does, the current tab stays.
  for (int i = 0; i < tabs->count(); ++i)
    if (tabs->tabText(i) == Caption) tabs->setCurrentIndex(i);
}

bool Save(TFRMHTTP2_Client& W, const QDir& Dir, const QString& Name, bool Answered) {
  // Lets pending paint events run so the grab shows the text that has just arrived.
  QApplication::processEvents();
  const QString path = Dir.filePath(Name);
  const bool saved = W.grab().save(path, "PNG");
  std::fprintf(stderr, "screenshots: %s%s%s\n", qPrintable(path), Answered ? "" : " (no answer in time)",
               saved ? "" : " (could not be written)");
  // The picture is written whether or not the page answered, but only a written picture of an
  // answered page counts as success.
  return saved && Answered;
}

}  // namespace

int RunScreenshots(TFRMHTTP2_Client& W, const QString& DirName) {
  QDir dir(DirName);
  if (!dir.mkpath(".")) {
    std::fprintf(stderr, "screenshots: cannot create %s\n", qPrintable(DirName));
    return 1;
  }
  // Combined with &=, so one failed page gives exit code 1 while the later pages are still
  // captured.
  bool all = true;
  auto* memoHTTPBIN = W.findChild<QPlainTextEdit*>("memoHTTPBIN");
  auto* memoGolang = W.findChild<QPlainTextEdit*>("memoGolang");
  auto memoHas = [](QPlainTextEdit* Box, const char* Mark) {
    return [Box, Mark] { return Box->toPlainText().contains(Mark); };
  };

  // The test-service page: GET /get, then a picture.
  ShowPage(W, "tabHTTPBIN");
  ShowSubPage(W, "HTTP Methods");
  memoHTTPBIN->clear();
  Press(W, "btnMethodGET");
  all &= Save(W, dir, "httpbin-get.png",
              WaitFor(W, &W, &TFRMHTTP2_Client::HTTPBINAnswered, 15000, memoHas(memoHTTPBIN, ":status")));
  ShowSubPage(W, "Images");
  memoHTTPBIN->clear();
  Press(W, "btnImagesJPEG");
  all &= Save(W, dir, "httpbin-image.png",
              WaitFor(W, &W, &TFRMHTTP2_Client::HTTPBINAnswered, 15000, memoHas(memoHTTPBIN, ":status")));

  // The Request page: GET of its default URL.
  ShowPage(W, "tabRequest");
  Press(W, "btnExecuteRequest");
  all &= Save(W, dir, "request.png", WaitFor(W, &W, &TFRMHTTP2_Client::RequestAnswered, 15000));

  // The HTTP/2 test server: the clock stream for three seconds, then ReqInfo.
  ShowPage(W, "tabGolangTests");
  Press(W, "btnGolangClockStream");
  const bool ticked = WaitFor(W, &W, &TFRMHTTP2_Client::GolangAnswered, 15000);
  // The first clock answer ends the wait; Linger then lets three more seconds of stream fragments
  // arrive before the picture is taken.
  if (ticked) Linger(3000);
  all &= Save(W, dir, "golang-clockstream.png", ticked);
  Press(W, "btnGolangReqInfo");
  all &= Save(W, dir, "golang-reqinfo.png",
              WaitFor(W, &W, &TFRMHTTP2_Client::GolangAnswered, 15000, memoHas(memoGolang, ":status")));

  // The tile pages after one finished run each.
  ShowPage(W, "tabPerformance");
#if HALYARD_HAVE_TILES
  if (auto* p = W.PerformancePage()) {
    // Called by name through Qt's meta-object system, which does the same as clicking Start.
    QMetaObject::invokeMethod(p, "btnStartPerformanceClick");
    all &= Save(W, dir, "performance.png", WaitFor(W, p, &TTilePerformancePage::RunFinished, 60000));
  }
#else
  all &= Save(W, dir, "performance.png", true);
#endif
  ShowPage(W, "tabLatency");
#if HALYARD_HAVE_TILES
  if (auto* p = W.LatencyPage()) {
    p->DoGoLatencyHTTP2(30);
    all &= Save(W, dir, "latency.png", WaitFor(W, p, &TTileLatencyPage::RunFinished, 60000));
  }
#else
  all &= Save(W, dir, "latency.png", true);
#endif
  W.StopAll();
  return all ? 0 : 1;
}
