// Every page of the demo window against the local test services, off-screen: the buttons of
// the test-service page, its authorization and cookie flows, the HTTP/2 test-server page and
// the Request page, then closing with work in flight.
#include <QApplication>
#include <QComboBox>
#include <QInputDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/AppSupport.h"
#include "app/FHTTP2_Client.h"
#include "app/QtDispatch.h"
#include "http1/IdHTTP.h"
#include "platform/Classes.h"
#include "tls/IdSSLOpenSSL.h"

namespace {

// NAME=VALUE lines of the services' env file, or the variables themselves.
std::string Service(const char* Name) {
  if (const char* file = std::getenv("HALYARD_TESTSERVERS_ENV")) {
    std::ifstream in(file);
    std::string line;
    const std::string prefix = std::string(Name) + "=";
    while (std::getline(in, line))
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  const char* value = std::getenv(Name);
  return value ? value : "";
}

TAppConfig ServicesConfig() {
  TAppConfig c;
  c.HttpbinURL = TrimBaseURL(Service("HALYARD_HTTPBIN_URL"));
  c.GolangURL = TrimBaseURL(Service("HALYARD_GOLANG_URL"));
  c.GolangH1URL = TrimBaseURL(Service("HALYARD_GOLANG_H1_URL"));
  c.TilesURL = TrimBaseURL(Service("HALYARD_TILES_URL"));
  c.TilesH1URL = TrimBaseURL(Service("HALYARD_TILES_H1_URL"));
  c.CAFile = Service("HALYARD_CA_FILE");
  return c;
}

// The file as the HTTP/1.1 twin serves it, fetched with the HTTP/1.1 client.
QByteArray FetchH1(const std::string& URL) {
  TIdSSLIOHandlerSocketOpenSSL tls;
  tls.SSLOptions().SetRootCertFile(Service("HALYARD_CA_FILE"));
  TIdHTTP http;
  http.SetIOHandler(&tls);
  TMemoryStream body;
  http.Get(URL, &body);
  return QByteArray(reinterpret_cast<const char*>(body.Memory()), static_cast<qsizetype>(body.Size()));
}

QByteArray ReadFile(const QString& Path) {
  QFile f(Path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class TestAppWindow : public QObject {
  Q_OBJECT
  TAppConfig FConfig;
  std::unique_ptr<TFRMHTTP2_Client> W;
  std::deque<QString> FAnswers;  // what the prompt boxes answer, in order; then the defaults
  QStringList FPrompts;          // "caption|prompt|default" of every prompt shown
  QTemporaryDir FDir;
  QString FOldDir;

  QPushButton* Button(const char* Name) {
    auto* b = W->findChild<QPushButton*>(Name);
    if (!b) qFatal("no button %s", Name);
    return b;
  }
  QPlainTextEdit* Box(const char* Name) { return W->findChild<QPlainTextEdit*>(Name); }
  QLineEdit* Edit(const char* Name) { return W->findChild<QLineEdit*>(Name); }
  std::string Path() const {
    const std::string& url = W->LastRequestURL();
    auto slash = url.find('/', url.find("://") + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
  }
  // Clicks and waits until the box shows an answer (a status line or a failure).
  QString ClickHTTPBIN(const char* Name) {
    Box("memoHTTPBIN")->clear();
    Button(Name)->click();
    const auto answered = [&] {
      const QString t = Box("memoHTTPBIN")->toPlainText();
      return t.contains(":status=") || t.contains("#exception: ");
    };
    (void)QTest::qWaitFor(answered, 20000);
    return Box("memoHTTPBIN")->toPlainText();
  }

 private slots:
  void initTestCase() {
    FConfig = ServicesConfig();
    if (FConfig.HttpbinURL.empty() || FConfig.GolangURL.empty())
      QSKIP("the local test services are not up (HALYARD_TESTSERVERS_ENV)");
    auto* dispatch = new TQtDispatch(this);
    dispatch->Install();
    // Downloads land in a folder of the test's own.
    QVERIFY(FDir.isValid());
    FOldDir = QDir::currentPath();
    QDir::setCurrent(FDir.path());
    W = std::make_unique<TFRMHTTP2_Client>(FConfig);
    W->SetPrompt([this](const QString& Caption, const QString& Prompt, const QString& Default) {
      FPrompts << Caption + "|" + Prompt + "|" + Default;
      if (FAnswers.empty()) return Default;
      QString a = FAnswers.front();
      FAnswers.pop_front();
      return a;
    });
    W->show();
  }

  void cleanupTestCase() {
    W.reset();
    if (!FOldDir.isEmpty()) QDir::setCurrent(FOldDir);
  }

  void init() {
    FAnswers.clear();
    FPrompts.clear();
  }

  // Each button: the prompt answers it gets, the path it requests and what the box must show
  // (every mark, in any order).
  void httpbinButtons_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("marks");
    auto row = [](const char* b, QStringList a, const char* p, QStringList m) {
      QTest::newRow(b) << QString(b) << a << QString(p) << (QStringList{":status="} + m);
    };
    row("btnMethodDELETE", {}, "/delete", {":status=200", "/delete\""});
    row("btnMethodGET", {}, "/get", {":status=200", "/get\""});
    row("btnMethodPATCH", {}, "/patch", {":status=200", "/patch\""});
    row("btnMethodPOST", {}, "/post", {":status=200", "/post\""});
    row("btnMethodPUT", {}, "/put", {":status=200", "/put\""});
    row("btnStatusCodesDELETE", {}, "/status/200", {":status=200"});
    row("btnStatusCodesGET", {}, "/status/200", {":status=200"});
    row("btnStatusCodesPATCH", {}, "/status/200", {":status=200"});
    row("btnStatusCodesPOST", {}, "/status/200", {":status=200"});
    row("btnStatusCodesPUT", {}, "/status/200", {":status=200"});
    row("btnRequestInspectionHeadersGET", {}, "/headers", {"\"headers\""});
    row("btnRequestInspectionIpGET", {}, "/ip", {"\"origin\""});
    row("btnRequestInspectionUserAgentGET", {}, "/user-agent", {"\"user-agent\""});
    row("btnResponseInspectionHeadersGET", {}, "/response-headers?freeform=12345", {"freeform=12345"});
    row("btnResponseInspectionHeadersPOST", {}, "/response-headers?freeform=67890", {"freeform=67890"});
    row("btnResponseFormatsGzipGET", {}, "/gzip", {"\"gzipped\": true"});
    row("btnResponseFormatsDeflateGET", {}, "/deflate", {"\"deflated\": true"});
    row("btnResponseFormatsDenyGET", {}, "/deny", {"YOU SHOULDN'T BE HERE"});
    row("btnResponseFormatsUTF8GET", {}, "/encoding/utf8", {QString::fromUtf8("你好，世界")});
    row("btnResponseFormatsHTMLGET", {}, "/html", {"Herman Melville"});
    row("btnResponseFormatsJSONGET", {}, "/json", {"\"slideshow\""});
    row("btnResponseFormatsRobotsGET", {}, "/robots.txt", {"Disallow: /deny"});
    row("btnResponseFormatsXMLGET", {}, "/xml", {"<slideshow"});
    row("btnDynamicDataBase64GET", {}, "/base64/SFRUUEJJTiBpcyBhd2Vzb21l", {"HTTPBIN is awesome"});
    row("btnDynamicDataBytesGET", {}, "/bytes/10",
        {"content-length=10", "\n10 octets of application/octet-stream"});
    row("btnDynamicDataDelayGET", {"1"}, "/delay/1", {"\"url\""});
    row("btnDynamicDataLinksGET", {}, "/links/10/5", {"<a href="});
    row("btnDynamicDataRangeGET", {}, "/range/1024",
        {"content-length=1024", "\n1,024 octets of application/octet-stream"});
    row("btnDynamicDataStreamBytesGET", {}, "/stream-bytes/4096",
        {":status=200", "\n4,096 octets of application/octet-stream"});
    row("btnDynamicDataStreamGET", {"3"}, "/stream/3", {"\"id\": 2"});
    row("btnDynamicDataUUIDGET", {}, "/uuid", {"\"uuid\""});
    row("btnCookiesDeleteGET", {}, "/cookies/delete?freeform=qel_cookies", {"\"cookies\""});
    // The client keeps no cookies a server sets: only those the set button adds are sent.
    row("btnCookiesRedirectGET", {}, "/cookies/set/qel_name/qel_value", {"\"cookies\": {}"});
    row("btnCookiesGET", {}, "/cookies", {"\"cookies\": {}"});
    row("btnRedirectsAbsoluteGET", {}, "/absolute-redirect/5", {":status=200", "/get\""});
    row("btnRedirectsGET", {}, "/redirect/5", {":status=200", "/get\""});
    row("btnRedirectsRelativeDirectGET", {}, "/relative-redirect/5", {":status=200", "/get\""});
    row("btnAnythingGET", {}, "/anything", {"\"method\": \"GET\""});
    row("btnAnythingPATCH", {}, "/anything", {"\"method\": \"PATCH\""});
    row("btnAnythingPOST", {}, "/anything", {"\"method\": \"POST\""});
    row("btnAnythingPUT", {}, "/anything", {"\"method\": \"PUT\""});
    row("btnAnythingDELETE", {}, "/anything", {"\"method\": \"DELETE\""});
    // Typed values are escaped: the server sees them as typed.
    QTest::newRow("typed query value") << "btnCookiesDeleteGET" << QStringList{"a b&c=d#e"}
                                       << "/cookies/delete?freeform=a%20b%26c%3Dd%23e"
                                       << QStringList{":status=200", "\"cookies\""};
    QTest::newRow("typed path value") << "btnDynamicDataBase64GET" << QStringList{"?? a/b"}
                                      << "/base64/Pz8gYS9i" << QStringList{"?? a/b"};
  }
  void httpbinButtons() {
    QFETCH(QString, button);
    QFETCH(QStringList, answers);
    QFETCH(QString, path);
    QFETCH(QStringList, marks);
    for (const QString& a : answers) FAnswers.push_back(a);
    const QString text = ClickHTTPBIN(button.toUtf8().constData());
    QCOMPARE(QString::fromStdString(Path()), path);
    for (const QString& m : marks)
      if (!text.contains(m)) QFAIL(qPrintable("no \"" + m + "\" in:\n" + text.left(1500)));
    QVERIFY(!text.contains("#exception"));
  }

  // A typed status code reaches the server as that code.
  void statusCodeTyped() {
    Edit("txtStatusCode")->setText("418");
    const QString text = ClickHTTPBIN("btnStatusCodesGET");
    Edit("txtStatusCode")->setText("200");
    QCOMPARE(QString::fromStdString(Path()), QString("/status/418"));
    QVERIFY(text.contains(":status=418"));
  }

  // Basic: the 401 opens the two prompts (caption: the realm part of the challenge,
  // defaults: the edits) and the retried GET carries those credentials. Bearer: the token
  // edit is sent without a prompt. A 401 the handler cannot satisfy ends in "#exception".
  void authorizationFlows() {
    Edit("txtAuthUser")->setText("ann smith");
    Edit("txtAuthPassword")->setText("p#ss");
    FAnswers = {"ann smith", "p#ss"};
    QString text = ClickHTTPBIN("btnAuthBasicGET");
    QCOMPARE(QString::fromStdString(Path()), QString("/basic-auth/ann%20smith/p%23ss"));
    QCOMPARE(FPrompts.size(), 2);
    QVERIFY2(FPrompts[0].endsWith("|Username|ann smith") && FPrompts[1].endsWith("|Password|p#ss"),
             qPrintable(FPrompts.join("\n")));
    QVERIFY(FPrompts[0].startsWith("realm="));
    QVERIFY2(text.contains("\"authenticated\": true") && text.contains("\"user\": \"ann smith\""), qPrintable(text));

    FPrompts.clear();
    Edit("txtBearerToken")->setText("tok-42");
    text = ClickHTTPBIN("btnAuthBearerGET");
    QVERIFY(FPrompts.isEmpty());
    QVERIFY2(text.contains("\"token\": \"tok-42\""), qPrintable(text));

    // Wrong credentials every time: the retries stop and the failure is shown.
    FAnswers = {"x", "y", "x", "y", "x", "y", "x", "y"};
    text = ClickHTTPBIN("btnAuthBasicGET");
    QVERIFY2(text.contains("#exception: "), qPrintable(text));
    Edit("txtAuthUser")->setText("user");
    Edit("txtAuthPassword")->setText("walnut");
    Edit("txtBearerToken")->setText("Cemfw91802");
  }

  // The set button twice: the second request already carries the first cookie, and both
  // are sent afterwards.
  void cookiesTwice() {
    FAnswers = {"first"};
    QString text = ClickHTTPBIN("btnCookiesSetGET");
    QCOMPARE(QString::fromStdString(Path()), QString("/cookies/set?freeform=first"));
    QVERIFY2(text.contains("\"freeform\": \"first\""), qPrintable(text));
    FAnswers = {"second value"};
    text = ClickHTTPBIN("btnCookiesSetGET");
    QCOMPARE(QString::fromStdString(Path()), QString("/cookies/set?freeform=second%20value"));
    QVERIFY2(text.contains("\"freeform\": \"first\""), qPrintable(text));
    text = ClickHTTPBIN("btnRequestInspectionHeadersGET");
    QVERIFY2(text.contains("\"Cookie\": \"freeform=first;freeform=second value\""), qPrintable(text));
  }

  // JPEG through libjpeg, the other formats through Qt's plug-ins: each is drawn, and the box
  // shows one line with the picture's size in octets in place of its octets (SVG, being XML,
  // shows its text).
  void images_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("type");
    QTest::newRow("jpeg") << "btnImagesJPEG" << "image/jpeg";
    QTest::newRow("png") << "btnImagesPNG" << "image/png";
    QTest::newRow("svg") << "btnImagesSVG" << "image/svg+xml";
    QTest::newRow("webp") << "btnImagesWEBP" << "image/webp";
  }
  void images() {
    QFETCH(QString, button);
    QFETCH(QString, type);
    auto* image = W->findChild<QLabel*>("Image1");
    image->setProperty("pictureSize", QVariant());
    const QString text = ClickHTTPBIN(button.toUtf8().constData());
    QVERIFY(text.contains("content-type=" + type));
    QVERIFY2(!text.contains("#exception"), qPrintable(text.left(400)));
    const QSize size = image->property("pictureSize").toSize();
    QVERIFY(size.width() > 0 && size.height() > 0);
    if (type == "image/jpeg") QCOMPARE(size, QSize(239, 178));
    if (type == "image/svg+xml") {
      QVERIFY(text.contains("<svg"));
      return;
    }
    const QRegularExpressionMatch length = QRegularExpression("content-length=(\\d+)").match(text);
    QVERIFY2(length.hasMatch(), qPrintable(text.left(400)));
    const QString line = QString::fromStdString(
        BinaryBodyLine(length.captured(1).toULongLong(), type.toStdString()));
    // Below the header lines and the blank line: that line alone.
    QCOMPARE(text.mid(text.indexOf("\n\n") + 2), line);
  }

  // The Request page shows a picture's answer as the same one line.
  void requestPageBinaryBody() {
    Edit("txtURL")->setText(QString::fromStdString(FConfig.HttpbinURL + "/image/png"));
    W->findChild<QComboBox*>("cboMethod")->setCurrentText("GET");
    Box("memoResponseBody")->clear();
    Button("btnExecuteRequest")->click();
    QTRY_VERIFY_WITH_TIMEOUT(!Box("memoResponseBody")->toPlainText().isEmpty(), 20000);
    QVERIFY2(QRegularExpression("^\\d{1,3}(,\\d{3})* octets of image/png$")
                 .match(Box("memoResponseBody")->toPlainText())
                 .hasMatch(),
             qPrintable(Box("memoResponseBody")->toPlainText().left(200)));
  }

  // The other origin is not followed: the 302 itself is shown.
  void redirectTo() {
    FAnswers = {QString::fromStdString(FConfig.GolangURL + "/a b"), "307"};
    const QString text = ClickHTTPBIN("btnRedirectsRedirectToGET");
    QCOMPARE(QString::fromStdString(Path()),
             QString::fromStdString("/redirect-to?url=" + FConfig.GolangURL + "/a%20b&status_code=307"));
    QVERIFY2(text.contains(":status=307") && text.contains("location=" + QString::fromStdString(FConfig.GolangURL)),
             qPrintable(text));
  }

  // Every button of the HTTP/2 test-server page.
  void golangPage() {
    auto* memo = Box("memoGolang");
    auto waitFor = [&](const QString& mark, int ms = 20000) {
      if (QTest::qWaitFor([&] { return memo->toPlainText().contains(mark); }, ms)) return true;
      qWarning("no \"%s\" in:\n%s", qPrintable(mark), qPrintable(memo->toPlainText().left(1500)));
      return false;
    };
    Button("btnGolangReqInfo")->click();
    QVERIFY(waitFor("Method: GET"));
    QVERIFY(memo->toPlainText().contains(":status=200"));

    Button("btnGolangRedirect")->click();
    QVERIFY(waitFor("Halyard HTTP/2 test server"));

    Button("btnGolangGoroutines")->click();
    QVERIFY(waitFor("goroutine "));

    FAnswers = {"abc"};
    Button("btnGolangCRC32")->click();
    QVERIFY(waitFor("bytes=3, CRC32=352441c2"));
    QCOMPARE(FPrompts.last(), QString("Golang CRC32|Please type your message|"));

    FAnswers = {"hello, world"};
    Button("btnGolangECHO")->click();
    QVERIFY(waitFor("HELLO, WORLD"));

    // The page and each pushed resource, listed with its pushed path.
    Button("btnGolangServerPush")->click();
    QVERIFY(waitFor("#pushed /serverpush/static/style.css"));
    QVERIFY(waitFor("#pushed /serverpush/static/script.js"));
    QVERIFY(waitFor("<title>Server push</title>"));

    // Downloads are saved byte-identical to what the HTTP/1.1 twin serves.
    Button("btnGolangSmallFile")->click();
    QVERIFY(waitFor("Downloaded file gopher.png"));
    QCOMPARE(ReadFile("gopher.png"), FetchH1(FConfig.GolangH1URL + "/file/gopher.png"));
    Button("btnGolangBigFile")->click();
    QVERIFY(waitFor("Downloaded file go.src.tar.gz", 60000));
    const QByteArray big = ReadFile("go.src.tar.gz");
    QVERIFY(big.size() > 5 * 1024 * 1024);
    QVERIFY(big == FetchH1(FConfig.GolangH1URL + "/file/go.src.tar.gz"));
    auto* bar = W->findChild<QProgressBar*>("barDownload");
    QCOMPARE(bar->maximum(), static_cast<int>(big.size()));
    QCOMPARE(bar->value(), bar->maximum());
  }

  // The clock stream: one fragment a second, starting from an emptied box.
  void clockStream() {
    auto* memo = Box("memoGolang");
    std::vector<qint64> arrivals;
    QElapsedTimer clock;
    clock.start();
    auto c = connect(W.get(), &TFRMHTTP2_Client::GolangAnswered, this, [&] { arrivals.push_back(clock.elapsed()); });
    Button("btnGolangClockStream")->click();
    QVERIFY(memo->toPlainText().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(arrivals.size() >= 4, 15000);
    disconnect(c);
    // About a second apart on average; a busy machine may bunch two, but never stall long.
    const qint64 mean = (arrivals.back() - arrivals.front()) / static_cast<qint64>(arrivals.size() - 1);
    QVERIFY2(mean > 700 && mean < 1400, qPrintable(QString("mean gap %1 ms").arg(mean)));
    for (size_t i = 1; i < arrivals.size(); ++i)
      QVERIFY2(arrivals[i] - arrivals[i - 1] < 2500, qPrintable(QString("gap %1 ms").arg(arrivals[i] - arrivals[i - 1])));
    QCOMPARE(memo->toPlainText().count(" UTC"), static_cast<qsizetype>(arrivals.size()));
    // Another button stops the stream with its client.
    Button("btnGolangReqInfo")->click();
    QTRY_VERIFY_WITH_TIMEOUT(memo->toPlainText().contains("Method: GET"), 20000);
    QVERIFY(!memo->toPlainText().contains(" UTC"));
  }

  // A download folder that cannot take the file: the failure is shown, the window goes on.
  void downloadFailureIsShown() {
    QVERIFY(QDir().mkpath("blocked"));
    QDir::setCurrent(FDir.filePath("blocked"));
    QVERIFY(QDir().mkpath("gopher.png"));  // a folder where the file should go
    Button("btnGolangSmallFile")->click();
    auto* memo = Box("memoGolang");
    QTRY_VERIFY_WITH_TIMEOUT(memo->toPlainText().contains("#exception: Cannot create file gopher.png"), 20000);
    QVERIFY(W->statusBar()->currentMessage().contains("gopher.png"));
    QDir::setCurrent(FDir.path());
    Button("btnGolangReqInfo")->click();
    QTRY_VERIFY_WITH_TIMEOUT(memo->toPlainText().contains("Method: GET"), 20000);
  }

  // The Request page in every method with a two-line body (sent only where the method takes
  // one); each answer closes its connection.
  void requestPage_data() {
    QTest::addColumn<QString>("method");
    for (const char* m : {"GET", "POST", "PUT", "DELETE", "PATCH"}) QTest::newRow(m) << QString(m);
  }
  void requestPage() {
    QFETCH(QString, method);
    auto* body = Box("memoRequest");
    auto* log = Box("memoLog");
    const int disconnects = log->toPlainText().count("#disconnected");
    Edit("txtURL")->setText(QString::fromStdString(FConfig.HttpbinURL + "/anything"));
    W->findChild<QComboBox*>("cboMethod")->setCurrentText(method);
    body->setPlainText("line one\nline two");
    Box("memoResponseBody")->clear();
    Button("btnExecuteRequest")->click();
    QTRY_VERIFY_WITH_TIMEOUT(!Box("memoResponseBody")->toPlainText().isEmpty(), 20000);
    const QString text = Box("memoResponseBody")->toPlainText();
    QVERIFY2(text.contains("\"method\": \"" + method + "\""), qPrintable(text));
    const bool hasBody = method == "POST" || method == "PUT" || method == "PATCH";
    QCOMPARE(text.contains("\"data\": \"line one\\r\\nline two\\r\\n\""), hasBody);
    QCOMPARE(body->toPlainText().isEmpty(), hasBody);
    QVERIFY(Box("memoResponseHeaders")->toPlainText().startsWith(":status=200\n"));
    QTRY_VERIFY_WITH_TIMEOUT(log->toPlainText().count("#disconnected") == disconnects + 1, 10000);
    QVERIFY(log->toPlainText().contains("#connected"));
    body->clear();
  }

  // A server that is not there: each page's box shows the failure.
  void refusedConnectionsAreShown() {
    TAppConfig dead = FConfig;
    QTcpServer probe;  // a port nobody listens on once it is closed
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const std::string url = "https://127.0.0.1:" + std::to_string(probe.serverPort());
    probe.close();
    dead.HttpbinURL = dead.GolangURL = url;
    TFRMHTTP2_Client w(dead);
    w.findChild<QPushButton*>("btnMethodGET")->click();
    w.findChild<QPushButton*>("btnGolangReqInfo")->click();
    w.findChild<QLineEdit*>("txtURL")->setText(QString::fromStdString(url + "/"));
    w.findChild<QPushButton*>("btnExecuteRequest")->click();
    for (const char* box : {"memoHTTPBIN", "memoGolang", "memoLog"})
      QTRY_VERIFY_WITH_TIMEOUT(w.findChild<QPlainTextEdit*>(box)->toPlainText().contains("#exception: "), 20000);
  }

  // Closing while a client's authorization event waits for a prompt box: the box closes
  // first, then the window, without a deadlock between the two.
  void closeDuringAuthorizationPrompt() {
    auto w = std::make_unique<TFRMHTTP2_Client>(FConfig);  // real prompt boxes
    w->show();
    int prompts = 0;
    QTimer closer;
    connect(&closer, &QTimer::timeout, this, [&] {
      if (qobject_cast<QInputDialog*>(QApplication::activeModalWidget())) {
        ++prompts;
        w->close();
      }
    });
    closer.start(20);
    w->findChild<QPushButton*>("btnAuthBasicGET")->click();
    QTRY_VERIFY_WITH_TIMEOUT(!w->isVisible(), 15000);
    closer.stop();
    QVERIFY(prompts >= 1);
    QElapsedTimer t;
    t.start();
    w.reset();
    QVERIFY(t.elapsed() < 5000);
  }

  // Closing with requests in flight, a delayed answer pending and the clock stream running.
  void closeWhileBusy() {
    auto w = std::make_unique<TFRMHTTP2_Client>(FConfig);
    w->SetPrompt([](const QString&, const QString&, const QString& D) { return D == "10" ? QString("3") : D; });
    w->show();
    w->findChild<QPushButton*>("btnGolangClockStream")->click();
    w->findChild<QPushButton*>("btnDynamicDataDelayGET")->click();
    for (const char* b : {"btnMethodGET", "btnImagesJPEG", "btnAnythingPOST", "btnExecuteRequest"})
      w->findChild<QPushButton*>(b)->click();
    QTRY_VERIFY_WITH_TIMEOUT(w->findChild<QPlainTextEdit*>("memoGolang")->toPlainText().contains(" UTC"), 15000);
    QElapsedTimer t;
    t.start();
    w->close();
    w.reset();
    QVERIFY2(t.elapsed() < 5000, qPrintable(QString("closing took %1 ms").arg(t.elapsed())));
    QTest::qWait(200);  // anything still posted for the closed window finds nothing to do
  }
};

QTEST_MAIN(TestAppWindow)
#include "test_app_window.moc"
