#pragma once
// The two tile benchmark pages of the demo window: "Performance" (100 tiles over HTTP/2 on the
// left, over HTTP/1.1 on the right) and "Latency" (180 tiles with a chosen server latency, over
// either protocol). Tiles are painted as they arrive; each side shows its time from the click
// to the last tile painted, and the page shows the HTTP/1.1 time / HTTP/2 time ratio.
#include <map>
#include <memory>
#include <string>

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class TTilePicture;
class THTTP1_Thread;
class TqelHTTP2Client;
class TqelHTTP2ConnectionClient;
class TqelHTTP2RequestProperty;
class TqelHTTP2ResponseProperty;
class TObject;

// What one side of a run has done so far.
struct TTileTally {
  int Total = 0;
  int Painted = 0;
  int Failed = 0;
  bool Running = false;
  bool Finished = false;
  qint64 ElapsedMs = -1;  // click to the last tile painted
  QString Error;          // the first failure
  bool Complete() const { return Finished && Painted == Total; }
  void Start(int aTotal);
  void Fail(const QString& aError);
  // Running, "100 tiles in 412 ms", or what went wrong and how many tiles arrived.
  QString Describe() const;
};

class TTilePerformancePage : public QWidget {
  Q_OBJECT
 public:
  TTilePerformancePage(const QString& TilesUrl, const QString& TilesH1Url,
                       QWidget* Parent = nullptr);
  ~TTilePerformancePage() override;
  // Cancels every run of the page and joins its threads; no tile is painted afterwards.
  void StopAll();
  // Runs started afterwards verify the tile servers against the CA certificates in this file
  // (empty, the default: against the system's trusted certificates).
  void SetCAFile(const QString& CAFile) { FCAFile = CAFile.toStdString(); }

  const TTileTally& HTTP2Tally() const { return FHTTP2; }
  const TTileTally& HTTP1Tally() const { return FHTTP1; }

 public slots:
  void btnStartPerformanceClick();  // starts both halves, cancelling a run under way

 signals:
  void RunFinished();  // both halves of a Start have finished (or failed)

 private:
  void DoStartPerformance();
  void OnPerformanceResponseEvent(TObject* Sender, TqelHTTP2ConnectionClient* Connection,
                                  TqelHTTP2RequestProperty* Request,
                                  TqelHTTP2ResponseProperty* Response);
  void HTTP2Failed(int aRun, const QString& aError, bool aEndsRun);
  void TallyChanged(int aRun);

  std::string FTilesUrl, FTilesH1Url, FCAFile;
  std::unique_ptr<TqelHTTP2Client> FClient_Performance;
  std::unique_ptr<THTTP1_Thread> FThreadHTTP1;
  int FRun = 0;
  bool FFinishedSent = true;
  QElapsedTimer FClock;
  TTileTally FHTTP2, FHTTP1;
  QPushButton* btnStartPerformance;
  TTilePicture* imgHTTP2;
  TTilePicture* imgHTTP;
  QLabel* lblHTTP2Time;
  QLabel* lblHTTP1Time;
  QLabel* lblPerformanceRatio;
};

class TTileLatencyPage : public QWidget {
  Q_OBJECT
 public:
  TTileLatencyPage(const QString& TilesUrl, const QString& TilesH1Url, QWidget* Parent = nullptr);
  ~TTileLatencyPage() override;
  void StopAll();
  void SetCAFile(const QString& CAFile) { FCAFile = CAFile.toStdString(); }

  const TTileTally& Tally() const { return FTally; }
  // The cache-busting stamp of the last run.
  const std::string& LastStamp() const { return FStamp; }

 public slots:
  void DoGoLatencyHTTP2(int LatencyMs);
  void DoGoLatencyHTTP1(int LatencyMs);

 signals:
  void RunFinished();  // one run (a button) finished or failed

 private:
  void StartRun(bool aHTTP2, int aLatencyMs);
  void OnLatencyResponseEvent(TObject* Sender, TqelHTTP2ConnectionClient* Connection,
                              TqelHTTP2RequestProperty* Request,
                              TqelHTTP2ResponseProperty* Response);
  void OnLatencyPendingRequestsEvent(TObject* Sender, TqelHTTP2ConnectionClient* Connection,
                                     bool& aReconnect, bool& aClear);
  void TallyChanged(int aRun);

  std::string FTilesUrl, FTilesH1Url, FCAFile;
  std::unique_ptr<TqelHTTP2Client> FClient_Latency;
  std::unique_ptr<THTTP1_Thread> FThreadHTTP1;
  int FRun = 0;
  bool FRunHTTP2 = true;
  int FRunLatency = 0;
  bool FFinishedSent = true;
  std::string FStamp;
  QElapsedTimer FClock;
  TTileTally FTally;
  // Latest complete time per latency value: [0] HTTP/2, [1] HTTP/1.1 (ms, -1 none).
  std::map<int, std::pair<qint64, qint64>> FTimes;
  TTilePicture* imgGophertiles;
  QLabel* lblLatencyTime;
  QLabel* lblLatencyRatio;
};
