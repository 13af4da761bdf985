/*
 * Two benchmark pages that load a tiled picture over HTTP/2 and HTTP/1.1 and report the times.
 * Each run has a number, FRun: StopAll increments it, and every handler, queued call and
 * RunFinished signal compares the number it captured, so events from a replaced run are dropped.
 * HTTP/1.1 tiles come from a THTTP1_Thread whose callbacks are sent to the main thread through
 * Later. HTTP/2 tiles come from a client whose handlers update a TTileTally in place. TallyChanged
 * rewrites the labels from the tallies and, once a run has finished, emits RunFinished at most
 * once for it from a queued call.
 */
#include "app/tiles/TilePages.h"

#include <functional>
#include <optional>
#include <vector>

#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/tiles/HTTP1_Thread.h"
#include "app/tiles/TileGrid.h"
#include "app/AppSupport.h"
#include "app/tiles/TilePicture.h"
#include "http2/qelHTTP2_Client.h"
#include "platform/DateTime.h"

namespace {

std::string BaseUrl(const QString& aUrl) {
  std::string url = aUrl.trimmed().toStdString();
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

QLabel* BoldLabel(const QString& aText, QWidget* aParent, const char* aName, int aPointDelta = 0) {
  auto* label = new QLabel(aText, aParent);
  label->setObjectName(aName);
  QFont font = label->font();
  font.setBold(true);
  if (aPointDelta) font.setPointSize(font.pointSize() + aPointDelta);
  label->setFont(font);
  return label;
}

QLabel* PlainLabel(QWidget* aParent, const char* aName) {
  auto* label = new QLabel(aParent);
  label->setObjectName(aName);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// The ":status" value of a response, or "" without one.
std::string StatusOf(TqelHTTP2ResponseProperty& aResponse) {
  TStringList& headers = aResponse.Headers();
  for (int i = 0; i < headers.Count(); ++i)
    if (headers[i].rfind(":status=", 0) == 0) return headers[i].substr(8);
  return "";
}

// Decodes one HTTP/2 tile answer and draws it where its path says; the reason on failure.
std::optional<QString> DrawHTTP2Tile(
    TTilePicture* aPicture, TqelHTTP2RequestProperty* aRequest,
    TqelHTTP2ResponseProperty* aResponse, int aScaleDenom,
    const std::function<std::optional<TTileCell>(const std::string&)>& aLocate) {
  const QString path = QString::fromStdString(aRequest->URL());
  const std::string status = StatusOf(*aResponse);
  // Any status other than exactly "200" fails the tile, an absent status ("") included, before the
  // path or the body is looked at.
  if (status != "200") return path + ": status " + QString::fromStdString(status);
  const std::optional<TTileCell> cell = aLocate(aRequest->URL());
  // A URL the locator does not recognise is reported instead of being drawn outside the grid.
  if (!cell) return path + ": not a tile of this picture";
  TMemoryStream* data = aResponse->Data();
  if (!data) return path + ": empty answer";
  try {
    // A decode failure comes back as the reason string and is not raised to the client's handler.
    aPicture->DrawTile(*cell, DecodeJpeg(data->Memory(), static_cast<size_t>(data->Size()),
                                             aScaleDenom));
  } catch (const std::exception& e) {
    return path + ": " + QString::fromStdString(e.what());
  }
  return std::nullopt;
}

// Turns a tile number into its cell, so both pages can pass DrawHTTP2Tile a locator of the same
// shape.
std::optional<TTileCell> PerformanceTileFromPathAsCell(const std::string& aPath) {
  const std::optional<int> n = PerformanceTileFromPath(aPath);
  if (!n) return std::nullopt;
  return PerformanceCell(*n);
}

// A failure the client reported, with the request's path when it concerns one tile.
QString Failure(Exception& E) {
  QString text = QString::fromStdString(E.Message());
  if (auto* request = dynamic_cast<TqelHTTP2RequestException*>(&E)) {
    std::string path = request->URL();
    const size_t authority = path.find("//");
    const size_t slash = path.find('/', authority == std::string::npos ? 0 : authority + 2);
    if (slash != std::string::npos) path.erase(0, slash);
    text = QString::fromStdString(path) + ": " + text;
  }
  return text;
}

QString FormatMs(qint64 aMs) { return QString::number(aMs) + " ms"; }

QString Ratio(qint64 aHTTP1Ms, qint64 aHTTP2Ms) {
  // qMax treats an HTTP/2 time of 0 ms as 1 ms so the division cannot be by zero; 900 ms against
  // 300 ms gives "3.00".
  return QString::number(static_cast<double>(aHTTP1Ms) / static_cast<double>(qMax<qint64>(aHTTP2Ms, 1)),
                         'f', 2);
}

// A new client for one run: the tile accept list, and the CA to verify against when given
// (otherwise the system's trusted certificates).
std::unique_ptr<TqelHTTP2Client> NewTileClient(const std::string& aCAFile) {
  auto client = std::make_unique<TqelHTTP2Client>();
  client->Request().SetAccept(TileAccept);
  client->TLSOptions()->SetRootCertFile(aCAFile);
  return client;
}

// Runs on the main thread later, unless aContext is gone by then.
void Later(QObject* aContext, std::function<void()> aCall) {
  // Queued even when called on the main thread, so the call runs after the current handler has
  // returned.
  QMetaObject::invokeMethod(aContext, std::move(aCall), Qt::QueuedConnection);
}

// Wires a worker thread's tiles and end into the page, through the main thread's event loop:
// tiles are painted in the order the thread fetched them, and nothing reaches a page that has
// gone or a run that was replaced meanwhile.
void WireHTTP1Thread(THTTP1_Thread& aThread, QWidget* aPage, TTilePicture* aPicture,
                     TTileTally* aTally, const QElapsedTimer* aClock, const int* aCurrentRun,
                     int aRun, std::function<void(int)> aChanged) {
  // Runs on the worker: it copies the cell and picture into a queued call and touches nothing of
  // the page itself.
  aThread.OnTile = [=](const TTileCell& Cell, const QImage& Picture) {
    Later(aPage, [=] {
      // The run is compared when the queued call runs, not when it was posted, so tiles still
      // queued after StopAll are dropped.
      if (*aCurrentRun != aRun) return;
      aPicture->DrawTile(Cell, Picture);
      ++aTally->Painted;
      aTally->ElapsedMs = aClock->elapsed();
      aChanged(aRun);
    });
  };
  aThread.OnDone = [=](int Arrived, const std::string& Error) {
    Later(aPage, [=] {
      if (*aCurrentRun != aRun) return;
      // Tiles posted before the end have been painted by now (same queue, in order).
      if (!Error.empty())
        aTally->Fail(QString::fromStdString(Error));
      else if (Arrived < aTally->Total)
        aTally->Fail("the run ended early");
      aTally->Finished = true;
      aTally->Running = false;
      aChanged(aRun);
    });
  };
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void TTileTally::Start(int aTotal) { *this = TTileTally{aTotal, 0, 0, true, false, -1, {}}; }

void TTileTally::Fail(const QString& aError) {
  // Keeps the first reason only; later failures are still counted by the callers but not
  // described.
  if (Error.isEmpty()) Error = aError;
}

QString TTileTally::Describe() const {
  // A tally that was never started (Total 0) shows nothing.
  if (Total == 0) return {};
  if (!Finished) {
    QString text = QString("%1 of %2 tiles…").arg(Painted).arg(Total);
    if (!Error.isEmpty()) text += "\n" + Error;
    return text;
  }
  // A full run reads like "100 tiles in 812 ms".
  if (Painted == Total) return QString("%1 tiles in %2").arg(Total).arg(FormatMs(ElapsedMs));
  QString text = QString("Only %1 of %2 tiles arrived").arg(Painted).arg(Total);
  // A negative ElapsedMs, which means no tile was painted, leaves out the time.
  if (ElapsedMs >= 0) text += " (last after " + FormatMs(ElapsedMs) + ")";
  if (!Error.isEmpty()) text += ": " + Error;
  return text;
}

// --- Performance page --------------------------------------------------------------------------

TTilePerformancePage::TTilePerformancePage(const QString& TilesUrl, const QString& TilesH1Url,
                                           QWidget* Parent)
    : QWidget(Parent), FTilesUrl(BaseUrl(TilesUrl)), FTilesH1Url(BaseUrl(TilesH1Url)) {
  // RunScreenshots finds this page by this object name, as it finds the Start button.
  setObjectName("tabPerformance");
  auto* Label1 = BoldLabel("Performance difference between HTTP2 and HTTP1.1", this, "Label1", 4);
  auto* Label2 = PlainLabel(this, "Label2");
  Label2->setText(
      "The pictures below are each divided into 100 small tiles. You will notice significant "
      "difference between the download speed of the left and right images, with the left image "
      "loading well before the right image. The left image uses HTTP/2 to load the 100 images "
      "while the right image uses HTTP/1.1 to load the images.");
  btnStartPerformance = new QPushButton("Start", this);
  btnStartPerformance->setObjectName("btnStartPerformance");
  connect(btnStartPerformance, &QPushButton::clicked, this,
          &TTilePerformancePage::btnStartPerformanceClick);

  auto* Label3 = BoldLabel("http2", this, "Label3");
  imgHTTP2 = new TTilePicture(this);
  imgHTTP2->setObjectName("imgHTTP2");
  lblHTTP2Time = PlainLabel(this, "lblHTTP2Time");
  auto* Label4 = BoldLabel("http1", this, "Label4");
  imgHTTP = new TTilePicture(this);
  imgHTTP->setObjectName("imgHTTP");
  lblHTTP1Time = PlainLabel(this, "lblHTTP1Time");
  auto* Label5 = PlainLabel(this, "Label5");
  Label5->setText("Tiles: " + QString::fromStdString(FTilesUrl) + "/demo/img/http_test/ (HTTP/2), " +
                  QString::fromStdString(FTilesH1Url) + "/demo/img/http_test/ (HTTP/1.1)");
  lblPerformanceRatio = BoldLabel("", this, "lblPerformanceRatio");

  auto* pictures = new QGridLayout;
  pictures->addWidget(Label3, 0, 0);
  pictures->addWidget(imgHTTP2, 1, 0);
  pictures->addWidget(lblHTTP2Time, 2, 0);
  pictures->addWidget(Label4, 0, 1);
  pictures->addWidget(imgHTTP, 1, 1);
  pictures->addWidget(lblHTTP1Time, 2, 1);
  pictures->addWidget(Label5, 3, 1);
  // The empty third column takes the spare width, which keeps both pictures at their own size on
  // the left.
  pictures->setColumnStretch(2, 1);
  auto* top = new QHBoxLayout;
  top->addWidget(btnStartPerformance);
  top->addWidget(lblPerformanceRatio, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Label1);
  layout->addWidget(Label2);
  layout->addLayout(top);
  layout->addLayout(pictures);
  layout->addStretch(1);
}

TTilePerformancePage::~TTilePerformancePage() { StopAll(); }

void TTilePerformancePage::StopAll() {
  ++FRun;  // whatever is still queued for the old run is ignored
  FThreadHTTP1.reset();        // terminates, closes its connection, joins
  FClient_Performance.reset(); // drops its outstanding requests
  // Only a run under way gets the "(stopped)" mark, so a second StopAll does not append it twice.
  if (FHTTP2.Running || FHTTP1.Running) {
    FHTTP2.Running = FHTTP1.Running = false;
    lblHTTP2Time->setText(lblHTTP2Time->text() + " (stopped)");
    lblHTTP1Time->setText(lblHTTP1Time->text() + " (stopped)");
  }
  // Set so that a stopped run never emits RunFinished; DoStartPerformance clears it again for the
  // new run.
  FFinishedSent = true;
}

void TTilePerformancePage::btnStartPerformanceClick() { DoStartPerformance(); }

void TTilePerformancePage::DoStartPerformance() {
  StopAll();
  // The number this run keeps; every handler below compares it with FRun.
  const int run = FRun;
  // One clock for both sides, so both elapsed times count from the same start.
  FClock.start();
  FFinishedSent = false;
  FHTTP2.Start(PerformanceTileCount);
  FHTTP1.Start(PerformanceTileCount);
  imgHTTP2->Clear();
  imgHTTP->Clear();
  lblPerformanceRatio->clear();

  // HTTP/1.1 on its worker thread, one tile after another (the client's own accept list).
  std::vector<TTileRequest> tiles;
  for (int n = 1; n <= PerformanceTileCount; ++n)
    tiles.push_back({FTilesH1Url + PerformanceTilePath(n), PerformanceCell(n)});
  // Tiles decoded at half scale (denominator 2); the empty accept keeps the HTTP/1.1 client's own
  // default.
  FThreadHTTP1 = std::make_unique<THTTP1_Thread>(std::move(tiles), 2, "");
  FThreadHTTP1->SetCAFile(FCAFile);
  // The callbacks hold pointers to this page's members. StopAll, which the destructor also calls,
  // resets the thread and joins it before those members go away.
  WireHTTP1Thread(*FThreadHTTP1, this, imgHTTP, &FHTTP1, &FClock, &FRun, run,
                  [this](int aRun) { TallyChanged(aRun); });
  FThreadHTTP1->Start();

  // HTTP/2: all 100 requests queued at once, concurrent streams on one connection.
  FClient_Performance = NewTileClient(FCAFile);
  FClient_Performance->OnHTTP2Response = [this, run](TObject* Sender,
                                                     TqelHTTP2ConnectionClient* Connection,
                                                     TqelHTTP2RequestProperty* Request,
                                                     TqelHTTP2ResponseProperty* Response) {
    // A response for a replaced run never reaches the tally.
    if (run == FRun) OnPerformanceResponseEvent(Sender, Connection, Request, Response);
  };
  FClient_Performance->OnHTTP2Exception = [this, run](TObject*, TqelHTTP2ConnectionClient*,
                                                      Exception& E) {
    // A failed tile ends only itself; anything else ends the connection, and with it the run.
    HTTP2Failed(run, Failure(E), dynamic_cast<TqelHTTP2RequestException*>(&E) == nullptr);
  };
  FClient_Performance->OnException = [this, run](TqelTCPConnection*, const std::exception& E) {
    // Unlike the other handlers this one goes through the event loop; HTTP2Failed checks the run
    // when the call arrives.
    Later(this, [this, run, message = QString::fromStdString(E.what())] {
      HTTP2Failed(run, message, true);
    });
  };
  FClient_Performance->OnHTTP2Disconnect = [this, run](TObject*, TqelHTTP2ConnectionClient*) {
    // Unanswered tiles are dropped with the connection.
    HTTP2Failed(run, "the connection closed", true);
  };
  // All 100 requests are queued before any answer is handled.
  for (int n = 1; n <= PerformanceTileCount; ++n)
    FClient_Performance->Get(FTilesUrl + PerformanceTilePath(n));
  // Shows "0 of 100 tiles…" at once.
  TallyChanged(run);
}

void TTilePerformancePage::OnPerformanceResponseEvent(TObject*, TqelHTTP2ConnectionClient*,
                                                      TqelHTTP2RequestProperty* Request,
                                                      TqelHTTP2ResponseProperty* Response) {
  // Answers that come after the side has finished or stopped are ignored, so the counts never go
  // past the total.
  if (!FHTTP2.Running) return;
  const std::optional<QString> error =
      DrawHTTP2Tile(imgHTTP2, Request, Response, 2, PerformanceTileFromPathAsCell);
  if (error) {
    ++FHTTP2.Failed;
    FHTTP2.Fail(*error);
  } else {
    ++FHTTP2.Painted;
    FHTTP2.ElapsedMs = FClock.elapsed();
  }
  // Done once every tile is painted or failed: 97 painted and 3 failed end a run of 100.
  if (FHTTP2.Painted + FHTTP2.Failed >= FHTTP2.Total) {
    FHTTP2.Finished = true;
    FHTTP2.Running = false;
  }
  TallyChanged(FRun);
}

void TTilePerformancePage::HTTP2Failed(int aRun, const QString& aError, bool aEndsRun) {
  // Also ignores a failure that arrives after the side has ended, such as a disconnect after the
  // last tile.
  if (aRun != FRun || !FHTTP2.Running) return;
  FHTTP2.Fail(aError);
  if (aEndsRun) {
    FHTTP2.Finished = true;
    FHTTP2.Running = false;
  } else if (++FHTTP2.Failed + FHTTP2.Painted >= FHTTP2.Total) {
    FHTTP2.Finished = true;
    FHTTP2.Running = false;
  }
  TallyChanged(aRun);
}

void TTilePerformancePage::TallyChanged(int aRun) {
  if (aRun != FRun) return;
  lblHTTP2Time->setText(FHTTP2.Describe());
  lblHTTP1Time->setText(FHTTP1.Describe());
  // The ratio label changes only once both sides have finished.
  if (!FHTTP2.Finished || !FHTTP1.Finished) return;
  // With both sides complete, 1200 ms against 400 ms reads "3.00".
  if (FHTTP2.Complete() && FHTTP1.Complete())
    lblPerformanceRatio->setText("HTTP/1.1 time / HTTP/2 time: " +
                                 Ratio(FHTTP1.ElapsedMs, FHTTP2.ElapsedMs));
  else
    lblPerformanceRatio->setText("No ratio: a side did not get all its tiles");
  // FFinishedSent limits RunFinished to one signal per run, even though TallyChanged goes on being
  // called.
  if (!FFinishedSent) {
    FFinishedSent = true;
    // Raised from the event loop, so that a receiver may start the next run at once without
    // freeing the client whose handler is running.
    Later(this, [this, aRun] {
      if (aRun == FRun) emit RunFinished();
    });
  }
}

// --- Latency page ------------------------------------------------------------------------------

namespace {

struct TLatencyButton {
  const char* Name;
  const char* Caption;
  bool HTTP2;
  int LatencyMs;
};

// Four HTTP/2 buttons for column 0 and four HTTP/1 buttons for column 1, each with the latency in
// ms that it asks the server for.
const TLatencyButton kLatencyButtons[] = {
    {"btnGoHTTP2_0_Latency", "HTTP/2 [0s latency]", true, 0},
    {"btnGoHTTP2_30_Latency", "HTTP/2 [30ms latency]", true, 30},
    {"btnGoHTTP2_200_Latency", "HTTP/2 [200ms latency]", true, 200},
    {"btnGoHTTP2_1000_Latency", "HTTP/2 [1s latency]", true, 1000},
    {"btnGoHTTP1_0_Latency", "HTTP/1 [0s latency]", false, 0},
    {"btnGoHTTP1_30_Latency", "HTTP/1 [30ms latency]", false, 30},
    {"btnGoHTTP1_200_Latency", "HTTP/1 [200ms latency]", false, 200},
    {"btnGoHTTP1_1000_Latency", "HTTP/1 [1s latency]", false, 1000},
};

QString LatencyName(int aLatencyMs) {
  // 0 and 1000 ms get the captions' own spelling; any other value reads like "200ms".
  if (aLatencyMs == 0) return "0s";
  if (aLatencyMs == 1000) return "1s";
  return QString::number(aLatencyMs) + "ms";
}

}  // namespace

TTileLatencyPage::TTileLatencyPage(const QString& TilesUrl, const QString& TilesH1Url,
                                   QWidget* Parent)
    : QWidget(Parent), FTilesUrl(BaseUrl(TilesUrl)), FTilesH1Url(BaseUrl(TilesH1Url)) {
  setObjectName("tabLatency");
  auto* Label18 = PlainLabel(this, "Label18");
  Label18->setText("A grid of 180 tiled images is below. Compare");
  auto* buttons = new QGridLayout;
  // One row counter for each column, so both columns fill from row 0 downward.
  int row[2] = {0, 0};
  for (const TLatencyButton& b : kLatencyButtons) {
    auto* button = new QPushButton(b.Caption, this);
    button->setObjectName(b.Name);
    const int latency = b.LatencyMs;
    if (b.HTTP2)
      connect(button, &QPushButton::clicked, this, [this, latency] { DoGoLatencyHTTP2(latency); });
    else
      connect(button, &QPushButton::clicked, this, [this, latency] { DoGoLatencyHTTP1(latency); });
    const int column = b.HTTP2 ? 0 : 1;
    buttons->addWidget(button, row[column]++, column);
  }
  buttons->setColumnStretch(2, 1);
  imgGophertiles = new TTilePicture(this);
  imgGophertiles->setObjectName("imgGophertiles");
  lblLatencyTime = BoldLabel("", this, "lblLatencyTime");
  lblLatencyTime->setWordWrap(true);
  lblLatencyRatio = PlainLabel(this, "lblLatencyRatio");

  auto* results = new QVBoxLayout;
  results->addWidget(lblLatencyTime);
  results->addWidget(lblLatencyRatio);
  results->addStretch(1);
  auto* picture = new QHBoxLayout;
  picture->addWidget(imgGophertiles, 0, Qt::AlignTop);
  picture->addLayout(results, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Label18);
  layout->addLayout(buttons);
  layout->addLayout(picture);
  layout->addStretch(1);
}

TTileLatencyPage::~TTileLatencyPage() { StopAll(); }

void TTileLatencyPage::StopAll() {
  // Queued tile calls and client handlers of the old run compare against FRun and stop there.
  ++FRun;
  FThreadHTTP1.reset();
  FClient_Latency.reset();
  if (FTally.Running) {
    FTally.Running = false;
    lblLatencyTime->setText(lblLatencyTime->text() + " (stopped)");
  }
  // Keeps a stopped run from emitting RunFinished; StartRun clears it again.
  FFinishedSent = true;
}

void TTileLatencyPage::DoGoLatencyHTTP2(int LatencyMs) { StartRun(true, LatencyMs); }

void TTileLatencyPage::DoGoLatencyHTTP1(int LatencyMs) { StartRun(false, LatencyMs); }

void TTileLatencyPage::StartRun(bool aHTTP2, int aLatencyMs) {
  // One picture, so a new run of either kind replaces the one under way.
  StopAll();
  // The number the handlers of this run compare with FRun.
  const int run = FRun;
  FClock.start();
  FFinishedSent = false;
  FRunHTTP2 = aHTTP2;
  // Kept for TallyChanged, which builds the caption and files the time under this latency.
  FRunLatency = aLatencyMs;
  FTally.Start(LatencyTileCount);
  imgGophertiles->Clear();
  // A new stamp for each run gives its URLs a cachebust value the earlier runs did not use.
  FStamp = CacheBustStamp(Now());

  if (!aHTTP2) {
    // On a worker thread, one tile after another; the window stays responsive.
    std::vector<TTileRequest> tiles;
    // y outer, x inner: requests go left to right and top to bottom, 15 x 12 = 180 in all.
    for (int y = 0; y < LatencyRows; ++y)
      for (int x = 0; x < LatencyColumns; ++x)
        tiles.push_back({FTilesH1Url + LatencyTilePath(x, y, FStamp, aLatencyMs), LatencyCell(x, y)});
    // Full scale (denominator 1) and TileAccept set explicitly, unlike the performance page's
    // HTTP/1.1 thread.
    FThreadHTTP1 = std::make_unique<THTTP1_Thread>(std::move(tiles), 1, TileAccept);
    FThreadHTTP1->SetCAFile(FCAFile);
    WireHTTP1Thread(*FThreadHTTP1, this, imgGophertiles, &FTally, &FClock, &FRun, run,
                    [this](int aRun) { TallyChanged(aRun); });
    FThreadHTTP1->Start();
    TallyChanged(run);
    // The HTTP/1.1 run sets up no HTTP/2 client.
    return;
  }

  FClient_Latency = NewTileClient(FCAFile);
  FClient_Latency->WatchDog()->SetEnabled(true);  // reconnects after a connection loss
  FClient_Latency->OnHTTP2Response = [this, run](TObject* Sender,
                                                 TqelHTTP2ConnectionClient* Connection,
                                                 TqelHTTP2RequestProperty* Request,
                                                 TqelHTTP2ResponseProperty* Response) {
    if (run == FRun) OnLatencyResponseEvent(Sender, Connection, Request, Response);
  };
  // Not checked against the run, as it only sets the two flags.
  FClient_Latency->OnHTTP2PendingRequests = [this](TObject* Sender,
                                                   TqelHTTP2ConnectionClient* Connection,
                                                   bool& aReconnect, bool& aClear) {
    OnLatencyPendingRequestsEvent(Sender, Connection, aReconnect, aClear);
  };
  FClient_Latency->OnHTTP2Exception = [this, run](TObject*, TqelHTTP2ConnectionClient*,
                                                  Exception& E) {
    if (run != FRun || !FTally.Running) return;
    FTally.Fail(Failure(E));
    // Only a failure of one tile counts toward the total; any other failure leaves the tallies as
    // they are, because those tiles are still expected.
    if (dynamic_cast<TqelHTTP2RequestException*>(&E)) {
      if (++FTally.Failed + FTally.Painted >= FTally.Total) {
        FTally.Finished = true;
        FTally.Running = false;
      }
    }
    // Otherwise the connection closes; the unanswered tiles stay queued and go out again.
    TallyChanged(run);
  };
  FClient_Latency->OnException = [this, run](TqelTCPConnection*, const std::exception& E) {
    // No connection could be made; the watchdog tries again.
    Later(this, [this, run, message = QString::fromStdString(E.what())] {
      // Checked when the queued call runs, so a retry message never reaches a newer or finished
      // run.
      if (run != FRun || !FTally.Running) return;
      FTally.Fail(message + " (retrying)");
      TallyChanged(run);
    });
  };
  // Requested in the same order as the HTTP/1.1 tiles.
  for (int y = 0; y < LatencyRows; ++y)
    for (int x = 0; x < LatencyColumns; ++x)
      FClient_Latency->Get(FTilesUrl + LatencyTilePath(x, y, FStamp, aLatencyMs));
  TallyChanged(run);
}

void TTileLatencyPage::OnLatencyResponseEvent(TObject*, TqelHTTP2ConnectionClient*,
                                              TqelHTTP2RequestProperty* Request,
                                              TqelHTTP2ResponseProperty* Response) {
  // Answers after the run has finished or stopped are ignored, so the counts never go past 180.
  if (!FTally.Running) return;
  const std::optional<QString> error =
      DrawHTTP2Tile(imgGophertiles, Request, Response, 1, LatencyTileFromPath);
  if (error) {
    ++FTally.Failed;
    FTally.Fail(*error);
  } else {
    ++FTally.Painted;
    FTally.ElapsedMs = FClock.elapsed();
  }
  // Done once all 180 tiles are painted or failed.
  if (FTally.Painted + FTally.Failed >= FTally.Total) {
    FTally.Finished = true;
    FTally.Running = false;
  }
  TallyChanged(FRun);
}

void TTileLatencyPage::OnLatencyPendingRequestsEvent(TObject*, TqelHTTP2ConnectionClient*,
                                                     bool& aReconnect, bool& aClear) {
  // Keep the unanswered tiles and reconnect at once.
  aReconnect = true;
  // Keeping the requests means the reconnected client sends the unanswered tiles again instead of
  // losing them.
  aClear = false;
}

void TTileLatencyPage::TallyChanged(int aRun) {
  if (aRun != FRun) return;
  // The caption reads like "HTTP/2 [30ms latency]: ", and the tally's text follows it.
  const QString caption = QString("%1 [%2 latency]: ")
                              .arg(FRunHTTP2 ? "HTTP/2" : "HTTP/1.1", LatencyName(FRunLatency));
  lblLatencyTime->setText(caption + FTally.Describe());
  if (!FTally.Finished) return;
  if (FTally.Complete()) {
    // Times per latency, HTTP/2 first and HTTP/1.1 second, with -1 for a side not yet run; only a
    // complete run records its time, replacing an earlier one of the same kind.
    auto& times = FTimes.try_emplace(FRunLatency, -1, -1).first->second;
    (FRunHTTP2 ? times.first : times.second) = FTally.ElapsedMs;
  }
  QStringList lines;
  for (const auto& [latency, times] : FTimes) {
    QString line = LatencyName(latency) + ": HTTP/2 " +
                   (times.first >= 0 ? FormatMs(times.first) : QString("not run yet")) +
                   ", HTTP/1.1 " +
                   (times.second >= 0 ? FormatMs(times.second) : QString("not run yet"));
    // A ratio only once both kinds have a time for this latency: 1500 ms against 500 ms gives
    // "3.00".
    if (times.first >= 0 && times.second >= 0)
      line += ", HTTP/1.1 time / HTTP/2 time: " + Ratio(times.second, times.first);
    lines << line;
  }
  lblLatencyRatio->setText(lines.join("\n"));
  // At most one RunFinished for each run, raised from the event loop like the performance page's.
  if (!FFinishedSent) {
    FFinishedSent = true;
    Later(this, [this, aRun] {
      if (aRun == FRun) emit RunFinished();
    });
  }
}
