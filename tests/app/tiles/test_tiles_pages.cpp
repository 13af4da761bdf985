// Both tile pages against the local tile service, off-screen: every run completes, both
// protocols paint the same picture, tiles land in their own cells, a new run cancels the one
// under way, and a page closed mid-run goes cleanly.
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "app/QtDispatch.h"
#include "app/tiles/HTTP1_Thread.h"
#include "app/tiles/TileGrid.h"
#include "app/AppSupport.h"
#include "app/tiles/TilePages.h"
#include "app/tiles/TilePicture.h"
#include "http1/IdHTTP.h"
#include "tls/IdSSLOpenSSL.h"

namespace {

constexpr int kRunTimeoutMs = 90000;

// NAME=VALUE lines of the test services' env file, or the variables themselves.
std::string Service(const char* aName) {
  if (const char* file = std::getenv("HALYARD_TESTSERVERS_ENV")) {
    std::ifstream in(file);
    std::string line;
    const std::string prefix = std::string(aName) + "=";
    while (std::getline(in, line))
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  const char* value = std::getenv(aName);
  return value ? value : "";
}

// One tile fetched and decoded on its own, the way neither page does it.
QImage FetchTile(const std::string& aUrl, int aScaleDenom) {
  TIdSSLIOHandlerSocketOpenSSL tls;
  tls.SSLOptions().SetRootCertFile(Service("HALYARD_CA_FILE"));
  TIdHTTP http;
  http.SetIOHandler(&tls);
  TMemoryStream body;
  http.Get(aUrl, &body);
  return DecodeJpeg(body.Memory(), static_cast<size_t>(body.Size()), aScaleDenom);
}

QImage Cell(const QImage& aPicture, const TTileCell& aCell, const QSize& aSize) {
  return aPicture.copy(QRect(QPoint(aCell.X, aCell.Y), aSize)).convertToFormat(QImage::Format_RGB32);
}

const QImage& Picture(QWidget* aPage, const char* aName) {
  auto* picture = aPage->findChild<TTilePicture*>(aName);
  Q_ASSERT(picture);
  return picture->Image();
}

QImage Blank() {
  QImage blank(TilePictureSize, TilePictureSize, QImage::Format_RGB32);
  blank.fill(Qt::white);
  return blank;
}

QString LabelText(QWidget* aPage, const char* aName) {
  auto* label = aPage->findChild<QLabel*>(aName);
  return label ? label->text() : QString();
}

}  // namespace

class TTilesPages : public QObject {
  Q_OBJECT
  std::unique_ptr<TQtDispatch> FDispatch;
  QString FTiles, FTilesH1;
  QImage FLatencyHTTP2;  // the finished picture of the HTTP/2 0 ms run

  bool WaitRun(QSignalSpy& aSpy) { return aSpy.count() > 0 || aSpy.wait(kRunTimeoutMs); }

 private slots:
  void initTestCase() {
    FTiles = QString::fromStdString(Service("HALYARD_TILES_URL"));
    FTilesH1 = QString::fromStdString(Service("HALYARD_TILES_H1_URL"));
    if (FTiles.isEmpty() || FTilesH1.isEmpty())
      QSKIP("the tile service is not up (run testservers/up)");
    FDispatch = std::make_unique<TQtDispatch>();
    FDispatch->Install();
  }
  void cleanupTestCase() { FDispatch.reset(); }

  // With the services' CA given, both sides verify the servers.
  void performanceRun() {
    TTilePerformancePage page(FTiles, FTilesH1);
    page.SetCAFile(QString::fromStdString(Service("HALYARD_CA_FILE")));
    QSignalSpy finished(&page, &TTilePerformancePage::RunFinished);
    page.findChild<QPushButton*>("btnStartPerformance")->click();
    QVERIFY(WaitRun(finished));
    QVERIFY2(page.HTTP2Tally().Complete(), qPrintable(LabelText(&page, "lblHTTP2Time")));
    QVERIFY2(page.HTTP1Tally().Complete(), qPrintable(LabelText(&page, "lblHTTP1Time")));
    const QImage& http2 = Picture(&page, "imgHTTP2");
    QVERIFY(http2 == Picture(&page, "imgHTTP"));
    // Tiles arrive in any order over HTTP/2; each lands in its own cell.
    for (int n : {1, 10, 11, 100}) {
      const QImage tile =
          FetchTile(FTilesH1.toStdString() + PerformanceTilePath(n), 2).convertToFormat(QImage::Format_RGB32);
      QCOMPARE(tile.size(), QSize(50, 50));
      QVERIFY2(Cell(http2, PerformanceCell(n), tile.size()) == tile, qPrintable(QString::number(n)));
    }
    QVERIFY(LabelText(&page, "lblHTTP2Time").contains("100 tiles in"));
    QVERIFY(LabelText(&page, "lblPerformanceRatio").contains("HTTP/1.1 time / HTTP/2 time: "));
    QCOMPARE(finished.count(), 1);
  }

  // Failing tiles end their side with the reason and the count shown (a failing HTTP/1.1
  // tile stops that side), and the run still finishes.
  void failingTiles() {
    TTilePerformancePage page(FTiles + "/missing", FTilesH1 + "/missing");
    page.SetCAFile(QString::fromStdString(Service("HALYARD_CA_FILE")));
    QSignalSpy finished(&page, &TTilePerformancePage::RunFinished);
    page.btnStartPerformanceClick();
    QVERIFY(WaitRun(finished));
    for (const TTileTally* tally : {&page.HTTP2Tally(), &page.HTTP1Tally()})
      QVERIFY(tally->Finished && tally->Painted == 0);
    QCOMPARE(page.HTTP2Tally().Failed, 100);
    for (const char* label : {"lblHTTP2Time", "lblHTTP1Time"}) {
      const QString shown = LabelText(&page, label);
      QVERIFY2(shown.startsWith("Only 0 of 100 tiles arrived") && shown.contains("404"),
               qPrintable(shown));
    }
    QVERIFY(LabelText(&page, "lblHTTP2Time").contains("/missing/demo/img/http_test/h_"));
    QVERIFY(LabelText(&page, "lblPerformanceRatio").startsWith("No ratio"));
  }

  // A server the given CA does not vouch for: both sides end with the reason shown.
  void untrustedServer() {
    const char* system = "/etc/ssl/certs/ca-certificates.crt";
    if (!QFile::exists(system)) QSKIP("no system CA bundle");
    TTilePerformancePage page(FTiles, FTilesH1);
    page.SetCAFile(system);
    QSignalSpy finished(&page, &TTilePerformancePage::RunFinished);
    page.btnStartPerformanceClick();
    QVERIFY(WaitRun(finished));
    QCOMPARE(page.HTTP2Tally().Painted + page.HTTP1Tally().Painted, 0);
    QVERIFY2(!page.HTTP2Tally().Error.isEmpty(), qPrintable(LabelText(&page, "lblHTTP2Time")));
    QVERIFY2(LabelText(&page, "lblHTTP1Time").startsWith("Only 0 of 100 tiles arrived: "),
             qPrintable(LabelText(&page, "lblHTTP1Time")));
  }

  void latencyButtons_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("full");  // the slow HTTP/1.1 runs are cut short unless asked for
    const bool slow = qEnvironmentVariableIsSet("HALYARD_TILES_SLOW");
    QTest::newRow("h2 0") << "btnGoHTTP2_0_Latency" << "HTTP/2 [0s latency]" << true;
    QTest::newRow("h2 30") << "btnGoHTTP2_30_Latency" << "HTTP/2 [30ms latency]" << true;
    QTest::newRow("h2 200") << "btnGoHTTP2_200_Latency" << "HTTP/2 [200ms latency]" << true;
    QTest::newRow("h2 1000") << "btnGoHTTP2_1000_Latency" << "HTTP/2 [1s latency]" << true;
    QTest::newRow("h1 0") << "btnGoHTTP1_0_Latency" << "HTTP/1 [0s latency]" << true;
    QTest::newRow("h1 30") << "btnGoHTTP1_30_Latency" << "HTTP/1 [30ms latency]" << true;
    QTest::newRow("h1 200") << "btnGoHTTP1_200_Latency" << "HTTP/1 [200ms latency]" << slow;
    QTest::newRow("h1 1000") << "btnGoHTTP1_1000_Latency" << "HTTP/1 [1s latency]" << slow;
  }
  void latencyButtons() {
    QFETCH(QString, button);
    QFETCH(QString, caption);
    QFETCH(bool, full);
    TTileLatencyPage page(FTiles, FTilesH1);
    page.SetCAFile(QString::fromStdString(Service("HALYARD_CA_FILE")));
    auto* pushButton = page.findChild<QPushButton*>(button);
    QVERIFY(pushButton);
    QCOMPARE(pushButton->text(), caption);
    QSignalSpy finished(&page, &TTileLatencyPage::RunFinished);
    pushButton->click();
    QCOMPARE(page.LastStamp().size(), size_t(17));
    if (!full) {
      QTRY_VERIFY_WITH_TIMEOUT(page.Tally().Painted >= 2, 10000);
      page.StopAll();
      QCOMPARE(finished.count(), 0);
      return;
    }
    QVERIFY(WaitRun(finished));
    QVERIFY2(page.Tally().Complete(), qPrintable(LabelText(&page, "lblLatencyTime")));
    const QImage& picture = Picture(&page, "imgGophertiles");
    const QImage last =
        FetchTile(FTilesH1.toStdString() + LatencyTilePath(14, 11, "1", 0), 1).convertToFormat(QImage::Format_RGB32);
    QCOMPARE(last.size(), QSize(32, 32));
    QVERIFY(Cell(picture, {448, 352}, last.size()) == last);
    // Both protocols paint the same picture.
    if (button == "btnGoHTTP2_0_Latency") FLatencyHTTP2 = picture;
    if (button == "btnGoHTTP1_0_Latency") QVERIFY(picture == FLatencyHTTP2);
  }

  // The ratio shows once both protocols have run at the same latency.
  void latencyRatio() {
    TTileLatencyPage page(FTiles, FTilesH1);
    page.SetCAFile(QString::fromStdString(Service("HALYARD_CA_FILE")));
    QSignalSpy finished(&page, &TTileLatencyPage::RunFinished);
    page.DoGoLatencyHTTP2(30);
    QVERIFY(WaitRun(finished));
    QVERIFY(!LabelText(&page, "lblLatencyRatio").contains("HTTP/1.1 time / HTTP/2 time"));
    finished.clear();
    page.DoGoLatencyHTTP1(30);
    QVERIFY(WaitRun(finished));
    QVERIFY2(LabelText(&page, "lblLatencyRatio").contains("30ms: HTTP/2 ") &&
                 LabelText(&page, "lblLatencyRatio").contains("HTTP/1.1 time / HTTP/2 time: "),
             qPrintable(LabelText(&page, "lblLatencyRatio")));
  }

  // A second click replaces the run under way: one RunFinished, and no tile of the first run
  // is painted afterwards.
  void secondClickCancelsFirstRun() {
    {
      TTileLatencyPage page(FTiles, FTilesH1);
      page.SetCAFile(QString::fromStdString(Service("HALYARD_CA_FILE")));
      QSignalSpy finished(&page, &TTileLatencyPage::RunFinished);
      page.DoGoLatencyHTTP1(30);
      QTRY_VERIFY_WITH_TIMEOUT(page.Tally().Painted >= 3, 10000);
      QVERIFY(page.Tally().Running);
      page.DoGoLatencyHTTP2(0);
      QVERIFY(WaitRun(finished));
      QVERIFY(page.Tally().Complete());
      if (!FLatencyHTTP2.isNull()) QVERIFY(Picture(&page, "imgGophertiles") == FLatencyHTTP2);
      // The first run's tiles were the same pictures: wipe, and see that none comes back.
      page.findChild<TTilePicture*>("imgGophertiles")->Clear();
      QTest::qWait(300);
      QCOMPARE(finished.count(), 1);
      QVERIFY(Picture(&page, "imgGophertiles") == Blank());
    }
    {
      // The HTTP/1.1 tiles come 20 ms late each, so its side is still running (about 2 s)
      // when the second click comes, however busy the machine.
      TTilePerformancePage page(FTiles, FTilesH1 + "/slow");
      page.SetCAFile(QString::fromStdString(Service("HALYARD_CA_FILE")));
      QSignalSpy finished(&page, &TTilePerformancePage::RunFinished);
      page.btnStartPerformanceClick();
      QTRY_VERIFY_WITH_TIMEOUT(page.HTTP1Tally().Painted >= 3, 10000);
      QVERIFY(page.HTTP1Tally().Running && page.HTTP1Tally().Painted < 100);
      page.btnStartPerformanceClick();
      QVERIFY(WaitRun(finished));
      QVERIFY2(page.HTTP2Tally().Complete() && page.HTTP1Tally().Complete(),
               qPrintable(LabelText(&page, "lblHTTP2Time") + " | " + LabelText(&page, "lblHTTP1Time")));
      QVERIFY(Picture(&page, "imgHTTP2") == Picture(&page, "imgHTTP"));
      page.findChild<TTilePicture*>("imgHTTP")->Clear();
      QTest::qWait(300);
      QCOMPARE(finished.count(), 1);
      QVERIFY(Picture(&page, "imgHTTP") == Blank());
    }
  }

  // Closing a window with runs under way (one slow HTTP/1.1 request in flight) stops and joins
  // them at once; nothing queued for the pages runs afterwards.
  void closeMidRun() {
    auto window = std::make_unique<QWidget>();
    auto* performance = new TTilePerformancePage(FTiles, FTilesH1, window.get());
    auto* latency = new TTileLatencyPage(FTiles, FTilesH1, window.get());
    performance->SetCAFile(QString::fromStdString(Service("HALYARD_CA_FILE")));
    latency->SetCAFile(QString::fromStdString(Service("HALYARD_CA_FILE")));
    performance->btnStartPerformanceClick();
    latency->DoGoLatencyHTTP1(1000);
    QTRY_VERIFY_WITH_TIMEOUT(performance->HTTP1Tally().Painted >= 1, 10000);
    QElapsedTimer clock;
    clock.start();
    window.reset();
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    QTest::qWait(200);
  }
};

QTEST_MAIN(TTilesPages)
#include "test_tiles_pages.moc"
