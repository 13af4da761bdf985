/*
 * Builds a main window of five tabs that send HTTP/2 requests through TqelHTTP2Client objects and
 * show the answers. The request and request-inspection pages create their client on first use,
 * while the test-server page builds a fresh one per request; each client's response, fragment,
 * authorization and exception callbacks call back into the window, which writes into that page's
 * text box and emits RequestAnswered, HTTPBINAnswered or GolangAnswered. Button handlers run
 * through MakeButton, which ignores clicks once FStopped is set and hands any exception to
 * RunGuarded for the status bar. StopAll sets FStopped and frees the clients, and closeEvent
 * postpones closing while a prompt dialog is open. Bodies that are not text appear as one
 * size-and-type line, and pictures are decoded with DecodeJpeg or QImage's loaders.
 */
#include "app/FHTTP2_Client.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFont>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "app/AppErrors.h"
#include "http2/qelHTTP2_Client.h"
#include "platform/CodePage.h"
#include "platform/SysUtils.h"
#if HALYARD_HAVE_TILES
#include "app/tiles/TilePages.h"
#endif

namespace {

// Q and S convert between std::string holding UTF-8 and QString, with an explicit length so
// embedded NULs survive.
QString Q(const std::string& Text) { return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size())); }
std::string S(const QString& Text) { return Text.toUtf8().toStdString(); }

// Header lines of a response, "name=value" each, one per line.
std::string HeaderText(TqelHTTP2ResponseProperty* Response) {
  std::string out;
  TStringList& h = Response->Headers();
  for (int i = 0; i < h.Count(); ++i) {
    out += h[i];
    out += '\n';
  }
  return out;
}

// Text as the boxes show it: line breaks as "\n" only.
QString BoxText(const std::string& Text) {
  QString t = Q(Text);
  // Only CRLF pairs become LF; a lone CR is left as it is.
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return t;
}

// A response body as the boxes show it: its characters (DataUTF8 or DataString), or, when it
// is not text, one line with its size and type so that its octets never appear as characters.
QString BodyText(TqelHTTP2ResponseProperty* Response, bool UTF8 = false) {
  TMemoryStream* data = Response->Data();
  // Only a non-empty body is classified; an empty or missing one goes straight to the text path.
  if (data && data->Size() > 0) {
    const std::string type = Response->Headers().Values("content-type");
    const auto size = static_cast<size_t>(data->Size());
    // A binary body is replaced by its size and type, for example "35,588 octets of image/jpeg".
    if (IsBinaryBody(type, data->Memory(), size)) return Q(BinaryBodyLine(size, type));
  }
  // UTF8 picks DataUTF8 over DataString; OnHTTPBINResponseEvent passes true only for the
  // "/encoding/utf8" request.
  return BoxText(UTF8 ? Response->DataUTF8() : Response->DataString());
}

void Append(QPlainTextEdit* Box, const QString& Text) {
  Box->appendPlainText(Text);
}

// Adds text at the end of a box without starting a new paragraph (stream fragments).
void InsertAtEnd(QPlainTextEdit* Box, const QString& Text) {
  // The cursor is moved on a copy and set back, leaving the caret at the end; the scroll bar is
  // then pushed to its maximum so the newest fragment stays visible.
  QTextCursor c = Box->textCursor();
  c.movePosition(QTextCursor::End);
  c.insertText(Text);
  Box->setTextCursor(c);
  Box->verticalScrollBar()->setValue(Box->verticalScrollBar()->maximum());
}

QPlainTextEdit* MakeBox(const char* Name, bool ReadOnly) {
  auto* box = new QPlainTextEdit;
  box->setObjectName(Name);
  box->setReadOnly(ReadOnly);
  box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  box->setLineWrapMode(QPlainTextEdit::NoWrap);
  return box;
}

QLineEdit* MakeEdit(const char* Name, const QString& Text) {
  auto* e = new QLineEdit(Text);
  e->setObjectName(Name);
  e->setMaximumWidth(160);
  return e;
}

// An integer written in decimal, as a status code edit holds it; anything else raises.
int StrToInt(const std::string& Text) {
  // Surrounding whitespace is trimmed first, and used != t.size() rejects trailing characters: "
  // 404 " gives 404, "404x" raises. Values outside int make stoi throw, which is turned into the
  // same invalid_argument message.
  const std::string t = Trim(Text);
  size_t used = 0;
  int value = 0;
  bool ok = !t.empty();
  if (ok) {
    try {
      value = std::stoi(t, &used, 10);
    } catch (...) {
      ok = false;
    }
  }
  if (!ok || used != t.size()) throw std::invalid_argument("'" + Text + "' is not a valid integer value");
  return value;
}

// Body text goes through TextToLatin1 before it becomes the request's bytes.
TBytesStream BodyStream(const std::string& Text) { return TBytesStream(TextToLatin1(Text)); }

}  // namespace

// ------------------------------------------------------------------ window

TFRMHTTP2_Client::TFRMHTTP2_Client(const TAppConfig& Config, QWidget* Parent)
    : QMainWindow(Parent), FConfig(Config) {
  setObjectName("FRMHTTP2_Client");
  setWindowTitle("Halyard HTTP2 Client");
  QFont f = font();
  f.setFamily("Sans Serif");
  f.setPointSize(8);
  setFont(f);
  resize(1059, 791);
  // Centres the window's 1059 x 791 frame on the primary screen's available area; without a screen
  // the position is left to the system.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect r(QPoint(0, 0), size());
    r.moveCenter(screen->availableGeometry().center());
    move(r.topLeft());
  }
  PageControl1 = new QTabWidget;
  PageControl1->setObjectName("PageControl1");
  setCentralWidget(PageControl1);
  // The tab order matters: FormCreate opens index 4, the request-inspection page added last.
  PageControl1->addTab(BuildRequestPage(), "Request");
  PageControl1->addTab(BuildTilePage(true), "Performance");
  PageControl1->addTab(BuildGolangPage(), "Golang Tests");
  PageControl1->addTab(BuildTilePage(false), "Latency");
  const std::string host = URLHostName(FConfig.HttpbinURL);
  // The tab is captioned with the service's host name, or "httpbin" when the URL yields none.
  PageControl1->addTab(BuildHTTPBINPage(), host.empty() ? QString("httpbin") : Q(host));
  statusBar()->setObjectName("StatusBar");
  // From here on, failures reported anywhere appear in this window's status bar; the destructor
  // installs an empty reporter again so nothing calls into a destroyed window.
  SetAppErrorReporter([this](const std::string& Message) { ShowStatus(Q(Message)); });
  FormCreate();
}

TFRMHTTP2_Client::~TFRMHTTP2_Client() {
  // StopAll is safe to repeat, so a closeEvent that already ran it makes this call return at once.
  StopAll();
  SetAppErrorReporter({});
}

void TFRMHTTP2_Client::FormCreate() {
  // Every page keeps its tab; the window opens on the test-service page.
  PageControl1->setCurrentIndex(4);
  if (FConfig.HttpbinURL.empty() || FConfig.GolangURL.empty())
    ShowStatus("Service URLs missing: pass --httpbin-url/--golang-url or run scripts/demo");
}

void TFRMHTTP2_Client::StopAll() {
  // FStopped also makes button handlers and request methods return early, so nothing creates a new
  // client after this point.
  if (FStopped) return;
  FStopped = true;
#if HALYARD_HAVE_TILES
  if (FPerformancePage) FPerformancePage->StopAll();
  if (FLatencyPage) FLatencyPage->StopAll();
#endif
  // Freeing a client stops its threads and drops its connection; events still queued for it
  // are not delivered.
  FClient_Golang.reset();
  FClient_HTTPBIN.reset();
  FClient_Request.reset();
}

void TFRMHTTP2_Client::closeEvent(QCloseEvent* Event) {
  // A close while a prompt is open rejects that prompt and ignores the close; Prompt re-issues it
  // through a zero-delay timer once its dialog's exec has returned.
  if (FOpenPrompt) {
    FCloseAfterPrompt = true;
    FOpenPrompt->reject();
    Event->ignore();
    return;
  }
  StopAll();
  QMainWindow::closeEvent(Event);
}

void TFRMHTTP2_Client::ShowStatus(const QString& Text) {
  // Each message stays for 15 seconds unless a newer one replaces it.
  statusBar()->showMessage(Text, 15000);
}

QString TFRMHTTP2_Client::Prompt(const QString& Caption, const QString& PromptText,
                                 const QString& Default) {
  // When FPrompt is set, no dialog is shown and its answer is used instead.
  if (FPrompt) return FPrompt(Caption, PromptText, Default);
  QInputDialog dialog(this);
  dialog.setWindowTitle(Caption);
  dialog.setLabelText(PromptText);
  dialog.setTextValue(Default);
  // The outer dialog is saved and restored so that, with nested prompts, FOpenPrompt always names
  // the innermost open one, the one closeEvent rejects.
  QInputDialog* outer = FOpenPrompt;
  FOpenPrompt = &dialog;
  const bool ok = dialog.exec() == QDialog::Accepted;
  FOpenPrompt = outer;
  // A cancelled prompt yields Default, not an empty string, so the request still goes out with the
  // default value.
  const QString value = ok ? dialog.textValue() : Default;
  // The postponed close runs only after the outermost prompt has returned, so no dialog's exec is
  // still on the stack when the window closes.
  if (FCloseAfterPrompt && !FOpenPrompt) {
    FCloseAfterPrompt = false;
    QTimer::singleShot(0, this, &QWidget::close);
  }
  return value;
}

QPushButton* TFRMHTTP2_Client::MakeButton(const char* Name, const QString& Caption,
                                          std::function<void()> Handler) {
  auto* b = new QPushButton(Caption);
  b->setObjectName(Name);
  b->setFixedWidth(90);
  // The handler is moved into the connection; clicks after StopAll are ignored, and anything the
  // handler throws is reported instead of reaching Qt's event loop.
  connect(b, &QPushButton::clicked, this, [this, Handler = std::move(Handler)] {
    if (FStopped) return;
    RunGuarded(Handler);
  });
  return b;
}

std::string TFRMHTTP2_Client::EditText(QLineEdit* Edit) { return S(Edit->text()); }

// ------------------------------------------------------------------ tile pages

QWidget* TFRMHTTP2_Client::BuildTilePage(bool Performance) {
  const QString tiles = Q(FConfig.TilesURL), tilesH1 = Q(FConfig.TilesH1URL);
#if HALYARD_HAVE_TILES
  if (Performance) {
    FPerformancePage = new TTilePerformancePage(tiles, tilesH1);
    FPerformancePage->setObjectName("tabPerformance");
    FPerformancePage->SetCAFile(Q(FConfig.CAFile));
    return FPerformancePage;
  }
  FLatencyPage = new TTileLatencyPage(tiles, tilesH1);
  FLatencyPage->setObjectName("tabLatency");
  FLatencyPage->SetCAFile(Q(FConfig.CAFile));
  return FLatencyPage;
#else
  (void)tiles;
  (void)tilesH1;
  // Without the tile pages a placeholder with the same object name keeps the tab order and names
  // unchanged.
  auto* page = new QWidget;
  page->setObjectName(Performance ? "tabPerformance" : "tabLatency");
  auto* layout = new QVBoxLayout(page);
  auto* note = new QLabel("The tile benchmark is not built in this version.");
  note->setAlignment(Qt::AlignCenter);
  layout->addWidget(note);
  return page;
#endif
}

// ------------------------------------------------------------------ Request page

QWidget* TFRMHTTP2_Client::BuildRequestPage() {
  auto* page = new QWidget;
  page->setObjectName("tabRequest");
  auto* v = new QVBoxLayout(page);
  auto* row = new QHBoxLayout;
  // Starts on the test server's root, the base URL plus "/".
  txtURL = new QLineEdit(Q(FConfig.GolangURL + "/"));
  txtURL->setObjectName("txtURL");
  txtURL->setFixedWidth(400);
  cboMethod = new QComboBox;
  cboMethod->setObjectName("cboMethod");
  cboMethod->addItems({"GET", "POST", "PUT", "DELETE", "PATCH"});
  cboMethod->setCurrentIndex(0);
  auto* btn = new QPushButton("Request");
  btn->setObjectName("btnExecuteRequest");
  row->addWidget(txtURL);
  row->addWidget(cboMethod);
  row->addWidget(btn);
  row->addStretch();
  v->addLayout(row);
  memoRequest = MakeBox("memoRequest", false);
  memoRequest->setFixedSize(500, 42);
  // The body box stays disabled until a method that sends a body is chosen.
  memoRequest->setEnabled(false);
  v->addWidget(memoRequest);

  auto* PageControl2 = new QTabWidget;
  PageControl2->setObjectName("PageControl2");
  auto* response = new QWidget;
  auto* rv = new QVBoxLayout(response);
  auto* Label16 = new QLabel("Headers");
  Label16->setObjectName("Label16");
  QFont bold = Label16->font();
  bold.setBold(true);
  Label16->setFont(bold);
  memoResponseHeaders = MakeBox("memoResponseHeaders", true);
  auto* Label17 = new QLabel("Body");
  Label17->setObjectName("Label17");
  Label17->setFont(bold);
  memoResponseBody = MakeBox("memoResponseBody", true);
  rv->addWidget(Label16);
  // Stretch factors 137 and 335 share the page's height between the headers box and the body box.
  rv->addWidget(memoResponseHeaders, 137);
  rv->addWidget(Label17);
  rv->addWidget(memoResponseBody, 335);
  auto* log = new QWidget;
  auto* lv = new QVBoxLayout(log);
  memoLog = MakeBox("memoLog", true);
  lv->addWidget(memoLog);
  PageControl2->addTab(response, "Response");
  PageControl2->addTab(log, "Log");
  v->addWidget(PageControl2, 1);

  connect(cboMethod, &QComboBox::currentIndexChanged, this, [this](int i) {
    RunGuarded([&] { cboMethodChange(i); });
  });
  connect(btn, &QPushButton::clicked, this, [this] {
    if (!FStopped) RunGuarded([&] { btnExecuteRequestClick(); });
  });
  return page;
}

void TFRMHTTP2_Client::cboMethodChange(int Index) {
  // Indices follow the combo order GET, POST, PUT, DELETE, PATCH: POST (1), PUT (2) and PATCH (4)
  // carry a body.
  memoRequest->setEnabled(Index == 1 || Index == 2 || Index == 4);
}

void TFRMHTTP2_Client::btnExecuteRequestClick() {
  if (FStopped) return;
  // Created on the first click; its callbacks are bound once and the client is reused for later
  // requests.
  if (!FClient_Request) {
    FClient_Request = std::make_unique<TqelHTTP2Client>();
    TqelHTTP2Client& c = *FClient_Request;
    ConfigureClientTLS(c, FConfig);
    c.OnHTTP2Connect = [this](TObject*, TqelHTTP2ConnectionClient*) { OnHTTP2ConnectEvent(); };
    c.OnHTTP2Disconnect = [this](TObject*, TqelHTTP2ConnectionClient*) { OnHTTP2DisconnectEvent(); };
    c.OnHTTP2Exception = [this](TObject*, TqelHTTP2ConnectionClient*, Exception& E) {
      OnHTTP2ExceptionEvent(E.Message());
    };
    // A connection that could not be made is shown too.
    c.OnException = [this](TqelTCPConnection*, const std::exception& E) { OnHTTP2ExceptionEvent(E.what()); };
    c.OnHTTP2Response = [this](TObject*, TqelHTTP2ConnectionClient* C, TqelHTTP2RequestProperty*,
                               TqelHTTP2ResponseProperty* R) { OnHTTP2ResponseEvent(C, R); };
  }
  TqelHTTP2Client& c = *FClient_Request;
  const std::string url = S(txtURL->text().trimmed());
  FLastRequestURL = url;
  // The case numbers must match the combo's item order set in BuildRequestPage.
  switch (cboMethod->currentIndex()) {
    case 0:
      c.Get(url);
      break;
    case 1:
    case 2:
    case 4: {
      std::string body;
      // Each line of the box ends with CRLF in the body, and an empty box sends an empty body
      // rather than one CRLF. Example: "a\nb" sends "a\r\nb\r\n".
      const QStringList lines = memoRequest->toPlainText().split('\n');
      if (!memoRequest->toPlainText().isEmpty())
        for (const QString& line : lines) body += S(line) + "\r\n";
      TBytesStream source = BodyStream(body);
      const int i = cboMethod->currentIndex();
      if (i == 1) c.Post(url, &source);
      else if (i == 2) c.Put(url, &source);
      else c.Patch(url, &source);
      // The box is cleared once the request is handed to the client, so a resend needs the text
      // typed again.
      memoRequest->clear();
      break;
    }
    case 3:
      c.Delete(url);
      break;
  }
}

void TFRMHTTP2_Client::OnHTTP2ConnectEvent() {
  Append(memoLog, "#connected");
}

void TFRMHTTP2_Client::OnHTTP2DisconnectEvent() {
  Append(memoLog, "#disconnected");
}

void TFRMHTTP2_Client::OnHTTP2ExceptionEvent(const std::string& Message) {
  Append(memoLog, "#exception: " + Q(Message));
  // A failure also counts as an answer, so anyone waiting on RequestAnswered is released either
  // way.
  emit RequestAnswered();
}

void TFRMHTTP2_Client::OnHTTP2ResponseEvent(TqelHTTP2ConnectionClient* Connection,
                                            TqelHTTP2ResponseProperty* Response) {
  // The headers box is replaced, not appended to, so it shows only the latest response.
  memoResponseHeaders->setPlainText(BoxText(HeaderText(Response)));
  memoResponseBody->setPlainText(BodyText(Response));
  emit RequestAnswered();
  // One request per connection: the next one connects again.
  if (Connection) Connection->Close(h2erNO_ERROR, "");
}

// ------------------------------------------------------------------ test-service page

namespace {
// One button row on a request-inspection tab: object name, caption, label text and click handler.
struct TButtonSpec {
  const char* Name;
  const char* Caption;
  const char* Label;
  std::function<void()> Click;
};
}  // namespace

QWidget* TFRMHTTP2_Client::BuildHTTPBINPage() {
  auto* page = new QWidget;
  page->setObjectName("tabHTTPBIN");
  auto* v = new QVBoxLayout(page);
  pageHTTPBIN = new QTabWidget;
  pageHTTPBIN->setObjectName("pageHTTPBIN");
  // The fixed height leaves the rest of the page to the shared result box below the tabs.
  pageHTTPBIN->setFixedHeight(297);
  // Eleven captions fit in the window's width only with narrower tabs.
  pageHTTPBIN->setUsesScrollButtons(false);
  pageHTTPBIN->tabBar()->setStyleSheet("QTabBar::tab { padding: 4px 7px; }");
  memoHTTPBIN = MakeBox("memoHTTPBIN", true);
  v->addWidget(pageHTTPBIN);
  v->addWidget(memoHTTPBIN, 1);

  // Created before the pages list because the pages' Extras and click handlers refer to them; the
  // texts are their starting values.
  txtAuthUser = MakeEdit("txtAuthUser", "user");
  txtAuthPassword = MakeEdit("txtAuthPassword", "walnut");
  txtBearerToken = MakeEdit("txtBearerToken", "Cemfw91802");
  txtStatusCode = MakeEdit("txtStatusCode", "200");
  txtResponseHeadersGET = MakeEdit("txtResponseHeadersGET", "12345");
  txtResponseHeadersPOST = MakeEdit("txtResponseHeadersPOST", "67890");
  Image1 = new QLabel;
  Image1->setObjectName("Image1");
  Image1->setFixedSize(233, 204);
  Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Image1->setFrameShape(QFrame::StyledPanel);

  // Makes a handler for a fixed method and path; Method is captured as a pointer, which holds
  // because every caller passes a string literal.
  auto req = [this](const char* Method, std::string Path) {
    return [this, Method, Path] { DoHTTPBINRequest(Method, Path); };
  };
  // One prompt: the typed value escaped for a path segment.
  auto ask = [this](const char* Caption, const char* PromptText, const char* Default) {
    // Returns the prompt's text as UTF-8; each caller escapes it for where it goes, with
    // EncodePathSegment or EncodeQueryValue.
    return S(Prompt(Caption, PromptText, Default));
  };
  auto statusReq = [this](const char* Method) {
    // The edit is parsed on each click, so a non-numeric value raises and is reported; "+404" is
    // normalised to "/status/404".
    return [this, Method] { DoHTTPBINRequest(Method, "/status/" + std::to_string(StrToInt(EditText(txtStatusCode)))); };
  };
  const char* statusLabel =
      "/status/{codes}. Return status code or random status code if more than one are given";
  const char* anythingLabel = "/anything. Returns anything passed in request data.";
  const char* respHeadersLabel = "/response-headers. Returns a set of response headers from the query string.";

  // One tab: its caption, its button rows, and the labelled widgets shown in a column beside them.
  struct TPage {
    const char* Caption;
    std::vector<TButtonSpec> Buttons;
    std::vector<std::pair<QString, QWidget*>> Extras;  // caption above, widget
  };
  std::vector<TPage> pages;
  pages.push_back({"HTTP Methods",
                   {{"btnMethodDELETE", "DELETE", "/delete. The request's DELETE parameters.", req("DELETE", "/delete")},
                    {"btnMethodGET", "GET", "/get. The request's query parameters.", req("GET", "/get")},
                    {"btnMethodPATCH", "PATCH", "/patch. The request's PATCH parameters.", req("PATCH", "/patch")},
                    {"btnMethodPOST", "POST", "/post. The request's POST parameters.", req("POST", "/post")},
                    {"btnMethodPUT", "PUT", "/put. The request's PUT parameters.", req("PUT", "/put")}},
                   {}});
  pages.push_back(
      {"Authorization",
       {{"btnAuthBasicGET", "GET",
         "/basic-auth/{user}/{passwd}. Prompts the user for authorization using HTTP Basic Auth.",
         [this] {
           // User and password are each escaped as one segment, so a typed "a/b" is sent as
           // "a%2Fb" and cannot add a path level.
           DoHTTPBINRequest("GET", "/basic-auth/" + EncodePathSegment(EditText(txtAuthUser)) + "/" +
                                       EncodePathSegment(EditText(txtAuthPassword)));
         }},
        {"btnAuthBearerGET", "GET", "/bearer. Prompts the user for authorization using bearer authentication.",
         req("GET", "/bearer")}},
       {{"User", txtAuthUser}, {"Password", txtAuthPassword}, {"Bearer Token", txtBearerToken}}});
  pages.push_back({"Status Codes",
                   {{"btnStatusCodesDELETE", "DELETE", statusLabel, statusReq("DELETE")},
                    {"btnStatusCodesGET", "GET", statusLabel, statusReq("GET")},
                    {"btnStatusCodesPATCH", "PATCH", statusLabel, statusReq("PATCH")},
                    {"btnStatusCodesPOST", "POST", statusLabel, statusReq("POST")},
                    {"btnStatusCodesPUT", "PUT", statusLabel, statusReq("PUT")}},
                   {{"Status Code", txtStatusCode}}});
  pages.push_back(
      {"Request Inspection",
       {{"btnRequestInspectionHeadersGET", "GET", "/headers. Return the incoming request's HTTP headers.",
         req("GET", "/headers")},
        {"btnRequestInspectionIpGET", "GET", "/ip. Returns the requester's IP Address.", req("GET", "/ip")},
        {"btnRequestInspectionUserAgentGET", "GET", "/user-agent. Return the incoming requests's User-Agent header.",
         req("GET", "/user-agent")}},
       {}});
  pages.push_back(
      {"Response Inspection",
       {{"btnResponseInspectionHeadersGET", "GET", respHeadersLabel,
         [this] {
           // The edit's value is escaped for the query, so "&" or "=" in it cannot create further
           // parameters.
           DoHTTPBINRequest("GET", "/response-headers?freeform=" + EncodeQueryValue(EditText(txtResponseHeadersGET)));
         }},
        {"btnResponseInspectionHeadersPOST", "POST", respHeadersLabel,
         [this] {
           DoHTTPBINRequest("POST", "/response-headers?freeform=" + EncodeQueryValue(EditText(txtResponseHeadersPOST)));
         }}},
       {{"GET value", txtResponseHeadersGET}, {"POST value", txtResponseHeadersPOST}}});
  pages.push_back({"Response Formats",
                   {{"btnResponseFormatsGzipGET", "GET", "/gzip. Returns GZip-encoded data.", req("GET", "/gzip")},
                    {"btnResponseFormatsDeflateGET", "GET", "/deflate. Returns Deflate-encoded data.", req("GET", "/deflate")},
                    {"btnResponseFormatsDenyGET", "GET", "/deny. Returns page denied by robots.txt rules.", req("GET", "/deny")},
                    {"btnResponseFormatsUTF8GET", "GET", "/encoding/utf8. Returns a UTF-8 encoded body.",
                     req("GET", "/encoding/utf8")},
                    {"btnResponseFormatsHTMLGET", "GET", "/html. Returns a simple HTML document.", req("GET", "/html")},
                    {"btnResponseFormatsJSONGET", "GET", "/json. Returns a simple JSON document.", req("GET", "/json")},
                    {"btnResponseFormatsRobotsGET", "GET", "/robots.txt. Returns some robots.txt rules.",
                     req("GET", "/robots.txt")},
                    {"btnResponseFormatsXMLGET", "GET", "/xml. Returns a simple XML document.", req("GET", "/xml")}},
                   {}});
  pages.push_back(
      {"Dynamic Data",
       {{"btnDynamicDataBase64GET", "GET", "/base64/{value}. Decodes base64url-encoded string.",
         [this, ask] {
           // The typed text becomes Latin-1 octets and then Base64, and the result is escaped for
           // the path: '/' becomes "%2F", while '+' and '=' stay.
           const std::string value = ask("Base64", "Value", "HTTPBIN is awesome");
           DoHTTPBINRequest("GET", "/base64/" + EncodePathSegment(Base64Encode(TextToLatin1(value))));
         }},
        {"btnDynamicDataBytesGET", "GET", "/bytes/{n}. Returns n random bytes generated with given seed",
         [this, ask] { DoHTTPBINRequest("GET", "/bytes/" + EncodePathSegment(ask("Bytes", "Value", "10"))); }},
        {"btnDynamicDataDelayGET", "GET", "/delay/{n}. Returns a delayed response (max of 10 seconds).",
         [this, ask] { DoHTTPBINRequest("GET", "/delay/" + EncodePathSegment(ask("Seconds", "Value", "10"))); }},
        {"btnDynamicDataLinksGET", "GET",
         "/links/{n}/{offset}. Generate a page containing n links to other pages which do the same.",
         [this, ask] {
           // Two prompts in turn; cancelling either still sends its default.
           const std::string n = ask("Links", "Value", "10");
           const std::string offset = ask("Offset", "Value", "5");
           DoHTTPBINRequest("GET", "/links/" + EncodePathSegment(n) + "/" + EncodePathSegment(offset));
         }},
        {"btnDynamicDataRangeGET", "GET",
         "/range/{numbytes}. Streams n random bytes generated with given seed, at given chunk size per packet.",
         [this, ask] { DoHTTPBINRequest("GET", "/range/" + EncodePathSegment(ask("Num Bytes", "Value", "1024"))); }},
        {"btnDynamicDataStreamBytesGET", "GET",
         "/stream-bytes/{n}. Streams n random bytes generated with given seed, at given chunk size per packet.",
         [this, ask] {
           DoHTTPBINRequest("GET", "/stream-bytes/" + EncodePathSegment(ask("Num Bytes", "Value", "4096")));
         }},
        {"btnDynamicDataStreamGET", "GET", "/stream/{n}. Stream n JSON responses",
         [this, ask] { DoHTTPBINRequest("GET", "/stream/" + EncodePathSegment(ask("JSON Responses", "Value", "10"))); }},
        {"btnDynamicDataUUIDGET", "GET", "/uuid. Return a UUID4.", req("GET", "/uuid")}},
       {}});
  pages.push_back(
      {"Cookies",
       {{"btnCookiesGET", "GET", "/cookies. Returns cookie data.", req("GET", "/cookies")},
        {"btnCookiesDeleteGET", "GET",
         "/cookies/delete. Deletes cookie(s) as provided by the query string and redirects to cookie list.",
         [this, ask] {
           DoHTTPBINRequest("GET", "/cookies/delete?freeform=" + EncodeQueryValue(ask("Cookies", "Value", "qel_cookies")));
         }},
        {"btnCookiesSetGET", "GET",
         "/cookies/set. Sets cookie(s) as provided by the query string and redirects to cookie list.",
         [this, ask] {
           const std::string value = ask("Cookies", "Value", "qel_cookies");
           // The window may have closed during the prompt; the check comes before
           // GetClientHTTPBIN, which would otherwise create a client after StopAll.
           if (FStopped) return;
           // The value goes both into the request's cookies and into the query string.
           GetClientHTTPBIN().Request().AddCookie("freeform", value);
           DoHTTPBINRequest("GET", "/cookies/set?freeform=" + EncodeQueryValue(value));
         }},
        {"btnCookiesRedirectGET", "GET", "/cookies/set/{name}/{value}. Sets a cookie and redirects to cookie list.",
         [this, ask] {
           const std::string name = ask("Cookies", "Name", "qel_name");
           const std::string value = ask("Cookies", "Value", "qel_value");
           DoHTTPBINRequest("GET", "/cookies/set/" + EncodePathSegment(name) + "/" + EncodePathSegment(value));
         }}},
       {}});
  pages.push_back({"Images",
                   {{"btnImagesJPEG", "GET", "/image/jpeg. Returns a simple JPEG image.", req("GET", "/image/jpeg")},
                    {"btnImagesPNG", "GET", "/image/png. Returns a simple PNG image.", req("GET", "/image/png")},
                    {"btnImagesSVG", "GET", "/image/svg. Returns a simple SVG image.", req("GET", "/image/svg")},
                    {"btnImagesWEBP", "GET", "/image/webp. Returns a simple WEBP image.", req("GET", "/image/webp")}},
                   {}});
  pages.push_back(
      {"Redirects",
       {{"btnRedirectsAbsoluteGET", "GET", "/absolute-redirect/{n}. Absolutely 302 Redirects n times.",
         [this, ask] {
           DoHTTPBINRequest("GET", "/absolute-redirect/" + EncodePathSegment(ask("Redirects", "Value", "5")));
         }},
        {"btnRedirectsRedirectToGET", "GET", "/redirect-to. 302/3XX Redirects to the given URL.",
         [this, ask] {
           // The default target is the test server's root when its URL is known, otherwise a fixed
           // example address.
           const std::string url = ask("URL", "Value", FConfig.GolangURL.empty() ? "https://example.org/"
                                                                               : (FConfig.GolangURL + "/").c_str());
           const std::string code = ask("Status Code", "Value", "302");
           // Both values are escaped separately and joined by a literal '&', so a typed '&' inside
           // the URL cannot start a parameter.
           DoHTTPBINRequest("GET", "/redirect-to?url=" + EncodeQueryValue(url) + "&status_code=" + EncodeQueryValue(code));
         }},
        {"btnRedirectsGET", "GET", "/redirect/{n}. 302 Redirects n times.",
         [this, ask] { DoHTTPBINRequest("GET", "/redirect/" + EncodePathSegment(ask("Redirects", "Value", "5"))); }},
        {"btnRedirectsRelativeDirectGET", "GET", "/relative-redirect/{n}. Relatively 302 Redirects n times.",
         [this, ask] {
           DoHTTPBINRequest("GET", "/relative-redirect/" + EncodePathSegment(ask("Redirects", "Value", "5")));
         }}},
       {}});
  pages.push_back({"Anything",
                   {{"btnAnythingGET", "GET", anythingLabel, req("GET", "/anything")},
                    {"btnAnythingPATCH", "PATCH", anythingLabel, req("PATCH", "/anything")},
                    {"btnAnythingPOST", "POST", anythingLabel, req("POST", "/anything")},
                    {"btnAnythingPUT", "PUT", anythingLabel, req("PUT", "/anything")},
                    {"btnAnythingDELETE", "DELETE", anythingLabel, req("DELETE", "/anything")}},
                   {}});

  // Each page becomes one tab: buttons and labels in a grid, the Extras column to their right.
  for (TPage& p : pages) {
    auto* w = new QWidget;
    auto* h = new QHBoxLayout(w);
    auto* grid = new QGridLayout;
    int row = 0;
    for (TButtonSpec& b : p.Buttons) {
      // b.Click is moved out of the spec; pages is a local vector dropped when this method
      // returns.
      grid->addWidget(MakeButton(b.Name, b.Caption, std::move(b.Click)), row, 0);
      auto* label = new QLabel(b.Label);
      // The label's name is "lbl" plus the button name without its "btn" prefix: "btnMethodGET"
      // gives "lblMethodGET".
      label->setObjectName(QString("lbl") + QString(b.Name).mid(3));
      grid->addWidget(label, row, 1);
      ++row;
    }
    // An empty stretching row below the last button keeps the buttons at the top of the tab.
    grid->setRowStretch(row, 1);
    grid->setColumnStretch(1, 1);
    h->addLayout(grid, 1);
    if (!p.Extras.empty()) {
      auto* side = new QVBoxLayout;
      for (auto& [caption, widget] : p.Extras) {
        side->addWidget(new QLabel(caption));
        side->addWidget(widget);
      }
      side->addStretch();
      h->addLayout(side);
    }
    // The picture label sits only on the Images tab.
    if (std::string(p.Caption) == "Images") h->addWidget(Image1, 0, Qt::AlignTop);
    pageHTTPBIN->addTab(w, p.Caption);
  }
  return page;
}

TqelHTTP2Client& TFRMHTTP2_Client::GetClientHTTPBIN() {
  // Created on the first request and kept, with its callbacks, for every later request on this
  // page.
  if (!FClient_HTTPBIN) {
    FClient_HTTPBIN = std::make_unique<TqelHTTP2Client>();
    TqelHTTP2Client& c = *FClient_HTTPBIN;
    ConfigureClientTLS(c, FConfig);
    // Compressed answers (the /gzip and /deflate pages) are asked for, so they are shown decoded.
    c.Request().SetAcceptEncoding("gzip, deflate");
    c.OnHTTP2Response = [this](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2RequestProperty* Request,
                               TqelHTTP2ResponseProperty* Response) {
      // Runs guarded so that a failure while showing the answer is reported to the status bar.
      RunGuarded([&] { OnHTTPBINResponseEvent(Request, Response); });
    };
    c.OnHTTP2Authorization = [this](TObject*, TqelHTTP2ConnectionClient*, const std::string& AuthType,
                                    const std::string& AuthData, std::string& UserName, std::string& Password,
                                    std::string& Token, bool& Handled) {
      OnHTTPBINAuthorizationEvent(AuthType, AuthData, UserName, Password, Token, Handled);
    };
    // Failures are shown in the page's text box, with or without a connection.
    c.OnHTTP2Exception = [this](TObject*, TqelHTTP2ConnectionClient*, Exception& E) {
      HTTPBINException(E.Message());
    };
    c.OnException = [this](TqelTCPConnection*, const std::exception& E) { HTTPBINException(E.what()); };
  }
  return *FClient_HTTPBIN;
}

void TFRMHTTP2_Client::DoHTTPBINRequest(const std::string& Method, const std::string& Path,
                                        const std::string& Body) {
  if (FStopped) return;  // the window closed while a prompt was open
  // Thrown to the button handler's RunGuarded, which reports it.
  if (FConfig.HttpbinURL.empty())
    throw std::runtime_error("No request-inspection service URL: pass --httpbin-url");
  // HttpbinURL was trimmed of trailing slashes, and every Path starts with '/', so the two join
  // without doubling.
  const std::string url = FConfig.HttpbinURL + Path;
  FLastRequestURL = url;
  TqelHTTP2Client& c = GetClientHTTPBIN();
  TBytesStream body = BodyStream(Body);
  // A method not listed here sends nothing.
  if (Method == "GET") c.Get(url);
  else if (Method == "POST") c.Post(url, &body);
  else if (Method == "PUT") c.Put(url, &body);
  else if (Method == "DELETE") c.Delete(url);
  else if (Method == "PATCH") c.Patch(url, &body);
}

void TFRMHTTP2_Client::HTTPBINException(const std::string& Message) {
  Append(memoHTTPBIN, "#exception: " + Q(Message));
  emit HTTPBINAnswered();
}

void TFRMHTTP2_Client::OnHTTPBINResponseEvent(TqelHTTP2RequestProperty* Request,
                                              TqelHTTP2ResponseProperty* Response) {
  const std::string headers = HeaderText(Response);
  // The request's URL is compared with the bare path, so only that request's body is read as
  // UTF-8.
  const QString body = BodyText(Response, Request->URL() == "/encoding/utf8");
  const std::string type = Response->Headers().Values("content-type");
  std::string failure;
  QImage picture;
  TMemoryStream* data = Response->Data();
  if (data && data->Size() > 0) {
    const auto* bytes = data->Memory();
    const size_t size = static_cast<size_t>(data->Size());
    // Matched exactly: a JPEG type with parameters or another case falls through and no picture is
    // decoded.
    if (type == "image/jpeg") {
      try {
        picture = DecodeJpeg(bytes, size);
      } catch (const std::exception& E) {
        failure = E.what();
      }
    } else {
      // Other picture types are decoded by QImage's own loaders; any type not listed here leaves
      // picture null.
      const char* format = type == "image/png" ? "PNG" : type == "image/svg+xml" ? "SVG"
                           : type == "image/webp" ? "WEBP" : nullptr;
      if (format && !picture.loadFromData(bytes, static_cast<qsizetype>(size), format))
        failure = std::string("Cannot decode the ") + format + " picture";
    }
  }
  // Headers, a blank line, the body, then a "#exception:" line when decoding failed.
  QString text = BoxText(headers) + "\n" + body;
  if (!failure.empty()) text += "\n#exception: " + Q(failure);
  memoHTTPBIN->setPlainText(text);
  // When nothing was decoded the previous picture stays on the label.
  if (!picture.isNull()) ShowPicture(picture);
  if (!failure.empty()) ShowStatus(Q(failure));
  emit HTTPBINAnswered();
}

void TFRMHTTP2_Client::ShowPicture(const QImage& Picture) {
  // Drawn unscaled at the top-left on a white canvas of the label's fixed size, so a larger
  // picture is clipped.
  QPixmap canvas(Image1->size());
  canvas.fill(Qt::white);
  QPainter p(&canvas);
  p.drawImage(QPoint(0, 0), Picture);
  p.end();
  Image1->setPixmap(canvas);
  // The decoded size is kept as the "pictureSize" property, since the pixmap alone would always
  // report the label's size.
  Image1->setProperty("pictureSize", Picture.size());
}

void TFRMHTTP2_Client::OnHTTPBINAuthorizationEvent(const std::string& AuthType,
                                                   const std::string& AuthData, std::string& UserName,
                                                   std::string& Password, std::string& Token,
                                                   bool& Handled) {
  (void)Handled;
  // For Basic, two prompts ask for name and password, captioned with the server's AuthData; Bearer
  // takes the edit's token without asking. Other types fill nothing.
  if (AuthType == "Basic") {
    UserName = S(Prompt(Q(AuthData), "Username", txtAuthUser->text()));
    Password = S(Prompt(Q(AuthData), "Password", txtAuthPassword->text()));
  } else if (AuthType == "Bearer") {
    Token = EditText(txtBearerToken);
  }
}

// ------------------------------------------------------------------ HTTP/2 test-server page

QWidget* TFRMHTTP2_Client::BuildGolangPage() {
  auto* page = new QWidget;
  page->setObjectName("tabGolangTests");
  auto* v = new QVBoxLayout(page);
  auto* columns = new QHBoxLayout;
  auto* left = new QGridLayout;
  auto* right = new QGridLayout;
  auto add = [this](QGridLayout* Grid, const char* Name, const char* Caption, const char* Label,
                    std::function<void()> Click) {
    const int row = Grid->rowCount();
    Grid->addWidget(MakeButton(Name, Caption, std::move(Click)), row, 0);
    auto* l = new QLabel(Label);
    l->setObjectName(QString("lbl") + QString(Name).mid(3));
    Grid->addWidget(l, row, 1);
  };
  add(left, "btnGolangReqInfo", "ReqInfo", "GET /reqinfo to dump the request + headers received",
      [this] { DoGolangRequest("GET", "/reqinfo"); });
  add(left, "btnGolangClockStream", "Clock Stream", "GET /clockstream streams the current time every second",
      [this] {
        // A fresh client with a fragment handler that writes each piece into the box;
        // DoGolangRequest does not recreate the client for this path.
        GetClientGolang(true);
        DoGolangRequest("GET", "/clockstream");
      });
  add(left, "btnGolangServerPush", "Server Push", "GET /serverpush to see a page with server push",
      [this] { DoGolangRequest("GET", "/serverpush"); });
  add(left, "btnGolangSmallFile", "Small File",
      "GET /file/gopher.png for a small file (does If-Modified-Since, Content-Range, etc)",
      [this] { DoGolangRequest("GET", "/file/gopher.png"); });
  add(left, "btnGolangBigFile", "Big File", "GET /file/go.src.tar.gz for a larger file (~10 MB)", [this] {
    // Range 0..0 makes the bar a busy indicator until the HEAD answer supplies the length; both
    // requests go to the one client created here.
    GetClientGolang(false, true);
    // The size first, so that the progress bar can show how far the download is.
    FDownloaded = 0;
    barDownload->setRange(0, 0);
    barDownload->setValue(0);
    barDownload->setVisible(true);
    DoGolangRequest("HEAD", "/file/go.src.tar.gz");
    DoGolangRequest("GET", "/file/go.src.tar.gz");
  });
  add(right, "btnGolangRedirect", "Redirect", "GET /redirect to redirect back to / (this page)",
      [this] { DoGolangRequest("GET", "/redirect"); });
  add(right, "btnGolangGoroutines", "GoRoutines", "GET /goroutines to see all active goroutines in this server",
      [this] { DoGolangRequest("GET", "/goroutines"); });
  add(right, "btnGolangCRC32", "CRC32", "PUT something to /crc32 to get a count of number of bytes and its CRC-32",
      [this] {
        const std::string body = S(Prompt("Golang CRC32", "Please type your message", ""));
        DoGolangRequest("PUT", "/crc32", body);
      });
  add(right, "btnGolangECHO", "ECHO", "PUT something to /ECHO and it will be streamed back to you capitalized",
      [this] {
        const std::string body = S(Prompt("Golang ECHO", "Please type your message", ""));
        DoGolangRequest("PUT", "/ECHO", body);
      });
  for (QGridLayout* g : {left, right}) {
    g->setColumnStretch(1, 1);
    // An empty stretching row under each column keeps the buttons at the top.
    g->setRowStretch(g->rowCount(), 1);
  }
  columns->addLayout(left, 1);
  columns->addLayout(right, 1);
  v->addLayout(columns);
  memoGolang = MakeBox("memoGolang", true);
  v->addWidget(memoGolang, 1);
  auto* bottom = new QHBoxLayout;
  barDownload = new QProgressBar;
  barDownload->setObjectName("barDownload");
  barDownload->setVisible(false);
  barDownload->setFormat("%v of %m bytes");
  // Shows "host:port" of the test server, from URLAddress.
  auto* address = new QLabel(Q(URLAddress(FConfig.GolangURL)));
  address->setObjectName("lblGolangAddress");
  bottom->addWidget(barDownload, 1);
  bottom->addStretch();
  bottom->addWidget(address);
  v->addLayout(bottom);
  return page;
}

TqelHTTP2Client& TFRMHTTP2_Client::GetClientGolang(bool ClockStream, bool Download) {
  // Every call clears the box and frees the previous client before making a new one, which ends
  // any stream still running, such as the clock stream.
  memoGolang->clear();
  FClient_Golang.reset();
  FClient_Golang = std::make_unique<TqelHTTP2Client>();
  TqelHTTP2Client& c = *FClient_Golang;
  ConfigureClientTLS(c, FConfig);
  c.OnHTTP2Response = [this](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2RequestProperty* Request,
                             TqelHTTP2ResponseProperty* Response) {
    // A failure is written into the page's box and rethrown, so RunGuarded also puts it in the
    // status bar.
    RunGuarded([&] {
      try {
        OnGolangResponseEvent(Request, Response);
      } catch (const std::exception& E) {
        GolangException(E.what());
        throw;
      }
    });
  };
  if (ClockStream) {
    c.OnHTTP2ResponseFragment = [this](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2RequestProperty* Request,
                                       TqelHTTP2ResponseFragmentProperty* Fragment) {
      RunGuarded([&] { OnGolangResponseFragmentEvent(Request, Fragment); });
    };
  } else if (Download) {
    // Fragments only move the download's progress bar.
    c.OnHTTP2ResponseFragment = [this](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2RequestProperty* Request,
                                       TqelHTTP2ResponseFragmentProperty* Fragment) {
      // Ignores fragments of other requests and those arriving after the bar was hidden.
      if (Request->URL() != "/file/go.src.tar.gz" || !barDownload->isVisible()) return;
      FDownloaded += static_cast<int64_t>(Fragment->Bytes().size());
      // While the maximum is still 0 the octets are only counted; the HEAD answer later applies
      // FDownloaded to the bar.
      if (barDownload->maximum() > 0)
        barDownload->setValue(static_cast<int>(std::min<int64_t>(FDownloaded, barDownload->maximum())));
    };
  }
  c.OnHTTP2Exception = [this](TObject*, TqelHTTP2ConnectionClient*, Exception& E) { GolangException(E.Message()); };
  c.OnException = [this](TqelTCPConnection*, const std::exception& E) { GolangException(E.what()); };
  return c;
}

void TFRMHTTP2_Client::DoGolangRequest(const std::string& Method, const std::string& Path,
                                       const std::string& Body) {
  if (FStopped) return;
  if (FConfig.GolangURL.empty()) throw std::runtime_error("No HTTP/2 test server URL: pass --golang-url");
  // The clock stream and the big file set their client up themselves.
  if (Path != "/clockstream" && Path != "/file/go.src.tar.gz") GetClientGolang(false);
  TqelHTTP2Client& c = *FClient_Golang;
  const std::string url = FConfig.GolangURL + Path;
  FLastRequestURL = url;
  TBytesStream body = BodyStream(Body);
  // Only GET, HEAD and PUT are sent; other methods send nothing.
  if (Method == "GET") c.Get(url);
  else if (Method == "HEAD") c.Head(url);
  else if (Method == "PUT") c.Put(url, &body);
}

void TFRMHTTP2_Client::GolangAppend(const QString& Text) {
  InsertAtEnd(memoGolang, Text);
  emit GolangAnswered();
}

void TFRMHTTP2_Client::GolangException(const std::string& Message) {
  Append(memoGolang, "#exception: " + Q(Message));
  emit GolangAnswered();
}

void TFRMHTTP2_Client::SaveDownload(const std::string& FileName, TqelHTTP2ResponseProperty* Response) {
  // The file name is relative, so it lands in the process's working directory; an existing file is
  // truncated.
  std::ofstream out(FileName, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Cannot create file " + FileName + ": " + std::strerror(errno));
  if (TMemoryStream* data = Response->Data())
    out.write(reinterpret_cast<const char*>(data->Memory()), static_cast<std::streamsize>(data->Size()));
  out.close();
  // Checked after close, which flushes, so a failed write is caught as well as a failed open.
  if (!out) throw std::runtime_error("Cannot write file " + FileName);
  GolangAppend("Downloaded file " + Q(FileName) + "\n");
}

void TFRMHTTP2_Client::OnGolangResponseEvent(TqelHTTP2RequestProperty* Request,
                                             TqelHTTP2ResponseProperty* Response) {
  const std::string& url = Request->URL();
  // The HEAD answer only sizes the progress bar; nothing is shown in the box.
  if (url == "/file/go.src.tar.gz" && Request->Method() == h2meHead) {
    const std::string length = Response->Headers().Values("content-length");
    try {
      // stoll throws on an empty or non-numeric header and the bar simply stays a busy indicator;
      // only 1..INT32_MAX fits the bar's int range. Example: "10485760" sets the range
      // 0..10485760.
      const long long n = std::stoll(length);
      if (n > 0 && n <= INT32_MAX) {
        barDownload->setRange(0, static_cast<int>(n));
        // Octets received before the HEAD answer arrived are applied at once.
        barDownload->setValue(static_cast<int>(std::min<int64_t>(FDownloaded, n)));
      }
    } catch (...) {
    }
    return;
  }
  if (url == "/file/gopher.png") {
    SaveDownload("gopher.png", Response);
  } else if (url == "/file/go.src.tar.gz") {
    SaveDownload("go.src.tar.gz", Response);
    // The bar is filled completely once the file is saved.
    if (barDownload->maximum() > 0) barDownload->setValue(barDownload->maximum());
  } else {
    QString text;
    // A response with push promises is marked with a "#pushed" line before its headers.
    if (Response->PushPromise().Count() > 0) text += "#pushed " + Q(url) + "\n";
    text += BoxText(HeaderText(Response)) + BodyText(Response);
    // Every entry ends with a newline, so the next insertion starts on a fresh line.
    if (!text.endsWith('\n')) text += '\n';
    GolangAppend(text);
  }
}

void TFRMHTTP2_Client::OnGolangResponseFragmentEvent(TqelHTTP2RequestProperty*,
                                                     TqelHTTP2ResponseFragmentProperty* Fragment) {
  // A fragment carries no type: its octets decide.
  const TIdBytes& bytes = Fragment->Bytes();
  // A fragment carries no type, so its own octets decide: binary pieces become a size line, the
  // rest are appended as characters.
  if (LooksBinary(bytes.data(), bytes.size()))
    GolangAppend(Q(BinaryBodyLine(bytes.size(), "")) + "\n");
  else
    GolangAppend(BoxText(Fragment->DataString()));
}
