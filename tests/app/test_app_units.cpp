// The Qt dispatch backend, escaping, configuration and JPEG decoding, and the window's own
// behaviour without any service.
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QtTest>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/AppErrors.h"
#include "app/AppSupport.h"
#include "app/FHTTP2_Client.h"
#include "app/QtDispatch.h"
#include "platform/Dispatch.h"

class TestAppUnits : public QObject {
  Q_OBJECT
  TQtDispatch* FDispatch = nullptr;

 private slots:
  void initTestCase() {
    FDispatch = new TQtDispatch(this);
    FDispatch->Install();
  }

  // Queued calls from two workers run on the main thread in each worker's order, and
  // Synchronize returns only after its call ran there.
  void dispatchKeepsOrderAndWaits() {
    std::vector<int> seen[2];
    std::atomic<int> synced{0};
    std::atomic<bool> syncOnMain{true};
    auto work = [&](int w) {
      for (int i = 0; i < 500; ++i) {
        Queue([&, w, i] {
          if (!IsMainThread()) syncOnMain = false;
          seen[w].push_back(i);
        });
        if (i % 100 == 99)
          Synchronize([&, w, i] {
            // Everything this worker queued before is done by now.
            if (!IsMainThread() || seen[w].size() != static_cast<size_t>(i + 1)) syncOnMain = false;
            ++synced;
          });
      }
    };
    std::thread a(work, 0), b(work, 1);
    QTRY_VERIFY_WITH_TIMEOUT(seen[0].size() == 500 && seen[1].size() == 500, 10000);
    a.join();
    b.join();
    QCOMPARE(synced.load(), 10);
    QVERIFY(syncOnMain.load());
    for (auto& s : seen)
      for (int i = 0; i < 500; ++i) QCOMPARE(s[static_cast<size_t>(i)], i);
  }

  // A main thread that waits for a worker (without returning to the event loop) still runs
  // the worker's synchronous calls.
  void dispatchPumpServesAWaitingMainThread() {
    std::atomic<bool> done{false};
    int ran = 0;
    std::thread worker([&] {
      for (int i = 0; i < 20; ++i) Synchronize([&] { ++ran; });
      done = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < until) CheckSynchronize(100);
    worker.join();
    QVERIFY(done.load());
    QCOMPARE(ran, 20);
  }

  // A failing queued call is reported, the process goes on and later calls still run.
  void dispatchReportsFailures() {
    std::vector<std::string> reported;
    SetAppErrorReporter([&](const std::string& m) { reported.push_back(m); });
    bool later = false;
    std::thread([&] {
      Queue([] { throw std::runtime_error("handler failed"); });
      Queue([&] { later = true; });
    }).join();
    QTRY_VERIFY_WITH_TIMEOUT(later, 5000);
    SetAppErrorReporter({});
    QCOMPARE(reported.size(), size_t(1));
    QCOMPARE(reported[0], std::string("handler failed"));
  }

  void percentEncoding_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("segment");
    QTest::addColumn<QString>("query");
    QTest::newRow("defaults stay") << "qel_cookies" << "qel_cookies" << "qel_cookies";
    QTest::newRow("URL value") << "https://h:1/a?b" << "https:%2F%2Fh:1%2Fa%3Fb" << "https://h:1/a?b";
    QTest::newRow("space and hash") << "a b#c" << "a%20b%23c" << "a%20b%23c";
    QTest::newRow("query delimiters") << "x&y=z+1" << "x&y=z+1" << "x%26y%3Dz%2B1";
    QTest::newRow("percent") << "100%" << "100%25" << "100%25";
    QTest::newRow("non-ASCII") << QString::fromUtf8("é") << "%C3%A9" << "%C3%A9";
    QTest::newRow("control") << "a\nb" << "a%0Ab" << "a%0Ab";
  }
  void percentEncoding() {
    QFETCH(QString, value);
    QFETCH(QString, segment);
    QFETCH(QString, query);
    QCOMPARE(QString::fromStdString(EncodePathSegment(value.toStdString())), segment);
    QCOMPARE(QString::fromStdString(EncodeQueryValue(value.toStdString())), query);
  }

  // Text or not: the type decides when it says either, the octets when it is missing or not
  // listed.
  void bodyKind_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("binary");
    const QByteArray text("{\"a\": 1}\r\n\tok\f"), nul("GIF89a\0\1", 8);
    QByteArray noise;
    for (int i = 0; i < 3000; ++i) noise += static_cast<char>(0x80 + (i * 37) % 0x7F);
    QTest::newRow("text/plain") << "text/plain; charset=utf-8" << nul << false;
    QTest::newRow("json") << "application/json" << nul << false;
    QTest::newRow("+json") << "application/problem+json" << nul << false;
    QTest::newRow("xml") << "application/xml" << nul << false;
    QTest::newRow("svg is XML") << "image/svg+xml" << nul << false;
    QTest::newRow("javascript") << "application/x-javascript" << nul << false;
    QTest::newRow("form") << "application/x-www-form-urlencoded" << nul << false;
    QTest::newRow("case and spaces") << " Text/HTML ;charset=x" << nul << false;
    QTest::newRow("jpeg") << "image/jpeg" << text << true;
    QTest::newRow("audio") << "audio/ogg" << text << true;
    QTest::newRow("video") << "video/mp4" << text << true;
    QTest::newRow("octet-stream") << "application/octet-stream" << text << true;
    QTest::newRow("pdf") << "application/pdf" << text << true;
    QTest::newRow("zip") << "application/zip" << text << true;
    QTest::newRow("gzip") << "application/gzip" << text << true;
    QTest::newRow("empty body") << "image/jpeg" << QByteArray() << false;
    QTest::newRow("no type, text") << "" << text << false;
    QTest::newRow("no type, UTF-8") << "" << QString::fromUtf8("Größe — 你好").toUtf8() << false;
    QTest::newRow("unknown type, text") << "application/x-thing" << text << false;
    QTest::newRow("malformed type, text") << "jpeg" << text << false;
    QTest::newRow("no type, NUL") << "" << nul << true;
    QTest::newRow("unknown type, NUL") << "application/x-thing" << nul << true;
    QTest::newRow("no type, invalid UTF-8") << "" << noise << true;
    QTest::newRow("no type, controls")
        << "" << QByteArray("\x01\x02\x03 abc\x04\x05\x06 def") << true;
    QTest::newRow("no type, UTF-16 with BOM") << "" << QByteArray("\xFF\xFEh\0i\0", 6) << false;
    // A Latin-1 word among plain ones, an overlong form and a surrogate are invalid UTF-8.
    QTest::newRow("no type, sparse Latin-1")
        << "" << QByteArray("a caf\xE9 on the corner of the street") << false;
    QTest::newRow("no type, overlong") << "" << QByteArray("\xC0\xAF\xE0\x80\xAF") << true;
    QTest::newRow("no type, surrogates") << "" << QByteArray("\xED\xA0\x80\xED\xBF\xBF") << true;
    // A character cut by the end of the 4 KiB sample counts as text; cut by the body's end, not.
    QByteArray cut(4095, 'a');
    cut += QString::fromUtf8("€").toUtf8();
    QTest::newRow("no type, cut by the sample") << "" << cut << false;
    QTest::newRow("no type, cut at the end") << "" << QByteArray("ab\xE2\x82") << true;
  }
  void bodyKind() {
    QFETCH(QString, type);
    QFETCH(QByteArray, body);
    QFETCH(bool, binary);
    QCOMPARE(IsBinaryBody(type.toStdString(), reinterpret_cast<const uint8_t*>(body.constData()),
                          static_cast<size_t>(body.size())),
             binary);
  }

  void binaryBodyLine() {
    const std::pair<uint64_t, const char*> groups[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {35588, "35,588"},
        {123456789, "123,456,789"},
        {18446744073709551615ull, "18,446,744,073,709,551,615"}};
    for (auto [n, s] : groups) QCOMPARE(GroupedNumber(n), std::string(s));
    QCOMPARE(BinaryBodyLine(35588, "image/jpeg"), std::string("35,588 octets of image/jpeg"));
    QCOMPARE(BinaryBodyLine(35588, ""), std::string("35,588 octets of binary data"));
    QCOMPARE(BinaryBodyLine(1, "Application/Octet-Stream; q=1"),
             std::string("1 octet of application/octet-stream"));
  }

  // Options win over the variables; variables fill what is not given; unknown options fail.
  void configPrecedence() {
    qputenv("HALYARD_HTTPBIN_URL", "https://127.0.0.1:1/");
    qputenv("HALYARD_GOLANG_URL", "https://127.0.0.1:2");
    TAppConfig c = TAppConfig::FromArguments({"--httpbin-url", "https://127.0.0.1:3", "--tiles-url=https://[::1]:4/"});
    QCOMPARE(c.HttpbinURL, std::string("https://127.0.0.1:3"));
    QCOMPARE(c.GolangURL, std::string("https://127.0.0.1:2"));
    QCOMPARE(c.TilesURL, std::string("https://[::1]:4"));
    QCOMPARE(URLHostName(c.TilesURL), std::string("::1"));
    QCOMPARE(URLAddress(c.GolangURL), std::string("127.0.0.1:2"));
    QVERIFY_THROWS_EXCEPTION(std::exception, TAppConfig::FromArguments({"--bogus"}));
    QVERIFY_THROWS_EXCEPTION(std::exception, TAppConfig::FromArguments({"--golang-url"}));
    qunsetenv("HALYARD_HTTPBIN_URL");
    qunsetenv("HALYARD_GOLANG_URL");
  }

  // A picture made by Qt decodes to its size, at full and half scale; garbage and a cut-off
  // header are errors, not crashes.
  void jpegDecoding() {
    QImage source(64, 48, QImage::Format_RGB32);
    source.fill(Qt::red);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(source.save(&buffer, "JPEG"));
    const auto* data = reinterpret_cast<const uint8_t*>(jpeg.constData());
    QCOMPARE(DecodeJpeg(data, static_cast<size_t>(jpeg.size())).size(), QSize(64, 48));
    QCOMPARE(DecodeJpeg(data, static_cast<size_t>(jpeg.size()), 2).size(), QSize(32, 24));
    const QImage pixel = DecodeJpeg(data, static_cast<size_t>(jpeg.size()));
    QVERIFY(qRed(pixel.pixel(10, 10)) > 200 && qGreen(pixel.pixel(10, 10)) < 60);
    const uint8_t garbage[] = "not a picture at all";
    QVERIFY_THROWS_EXCEPTION(std::exception, DecodeJpeg(garbage, sizeof garbage));
    QVERIFY_THROWS_EXCEPTION(std::exception, DecodeJpeg(data, 20));
  }

  // All five tabs are reachable, the window opens on the test-service page, and the body box
  // follows the method.
  void windowPagesAndMethodBox() {
    TAppConfig config;
    config.HttpbinURL = "https://127.0.0.1:9";
    TFRMHTTP2_Client w(config);
    QTabWidget* pages = w.Pages();
    QCOMPARE(pages->count(), 5);
    const QStringList captions{"Request", "Performance", "Golang Tests", "Latency", "127.0.0.1"};
    for (int i = 0; i < 5; ++i) {
      QCOMPARE(pages->tabText(i), captions[i]);
      QVERIFY(pages->isTabVisible(i));
    }
    QCOMPARE(pages->currentIndex(), 4);
    QCOMPARE(w.findChild<QTabWidget*>("pageHTTPBIN")->count(), 11);
    auto* method = w.findChild<QComboBox*>("cboMethod");
    auto* body = w.findChild<QPlainTextEdit*>("memoRequest");
    QVERIFY(!body->isEnabled());
    const std::pair<const char*, bool> steps[] = {
        {"POST", true}, {"DELETE", false}, {"PATCH", true}, {"GET", false}, {"PUT", true}};
    for (auto [m, enabled] : steps) {
      method->setCurrentText(m);
      QCOMPARE(body->isEnabled(), enabled);
    }
  }

  // A status code that is not a number is reported in the status bar; nothing is sent and
  // the window goes on.
  void windowBadStatusCode() {
    TAppConfig config;
    config.HttpbinURL = "https://127.0.0.1:9";
    TFRMHTTP2_Client w(config);
    w.findChild<QLineEdit*>("txtStatusCode")->setText("abc");
    w.findChild<QPushButton*>("btnStatusCodesGET")->click();
    QVERIFY(w.statusBar()->currentMessage().contains("'abc' is not a valid integer value"));
    QVERIFY(w.LastRequestURL().empty());
    w.findChild<QLineEdit*>("txtStatusCode")->setText("418");
    w.findChild<QPushButton*>("btnStatusCodesGET")->click();
    QCOMPARE(w.LastRequestURL(), std::string("https://127.0.0.1:9/status/418"));
  }
};

QTEST_MAIN(TestAppUnits)
#include "test_app_units.moc"
