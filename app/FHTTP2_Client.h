#pragma once
// The demo window: five pages (Request, Performance, Golang Tests, Latency and the
// request-inspection service's page), each driving the HTTP/2 client component against one
// of the local test services.
#include <QMainWindow>
#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "app/AppSupport.h"

class QComboBox;
class QInputDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QWidget;
class TqelHTTP2Client;
class TqelHTTP2ConnectionClient;
class TqelHTTP2RequestProperty;
class TqelHTTP2ResponseProperty;
class TqelHTTP2ResponseFragmentProperty;
class TTilePerformancePage;
class TTileLatencyPage;

class TFRMHTTP2_Client : public QMainWindow {
  Q_OBJECT
 public:
  explicit TFRMHTTP2_Client(const TAppConfig& Config, QWidget* Parent = nullptr);
  ~TFRMHTTP2_Client() override;

  // Asks for a value: caption, prompt and default text; the default comes back when the box
  // is cancelled. Tests replace the prompt box through this seam.
  using TPromptFunc =
      std::function<QString(const QString& Caption, const QString& Prompt, const QString& Default)>;
  void SetPrompt(TPromptFunc Prompt) { FPrompt = std::move(Prompt); }

  // Cancels every request and tile run and frees the clients (closing does it too).
  void StopAll();

  // The tile pages, or null while they are placeholders.
  TTilePerformancePage* PerformancePage() const { return FPerformancePage; }
  TTileLatencyPage* LatencyPage() const { return FLatencyPage; }
  QTabWidget* Pages() const { return PageControl1; }
  const TAppConfig& Config() const { return FConfig; }
  // The URL of the last request any page sent (path and query as escaped).
  const std::string& LastRequestURL() const { return FLastRequestURL; }

 signals:
  // A page's text box or picture was filled by an answer, a fragment or a failure.
  void HTTPBINAnswered();
  void GolangAnswered();
  void RequestAnswered();

 protected:
  void closeEvent(QCloseEvent* Event) override;

 private slots:
  void cboMethodChange(int Index);
  void btnExecuteRequestClick();

 private:
  void FormCreate();
  QWidget* BuildRequestPage();
  QWidget* BuildHTTPBINPage();
  QWidget* BuildGolangPage();
  QWidget* BuildTilePage(bool Performance);
  QString Prompt(const QString& Caption, const QString& PromptText, const QString& Default);
  // Makes a button whose click runs Handler; a failure is reported instead of escaping.
  QPushButton* MakeButton(const char* Name, const QString& Caption, std::function<void()> Handler);
  void ShowStatus(const QString& Text);

  // Request page.
  void OnHTTP2ConnectEvent();
  void OnHTTP2DisconnectEvent();
  void OnHTTP2ExceptionEvent(const std::string& Message);
  void OnHTTP2ResponseEvent(TqelHTTP2ConnectionClient* Connection,
                            TqelHTTP2ResponseProperty* Response);

  // Test-service page.
  TqelHTTP2Client& GetClientHTTPBIN();
  void DoHTTPBINRequest(const std::string& Method, const std::string& Path,
                        const std::string& Body = "");
  void OnHTTPBINResponseEvent(TqelHTTP2RequestProperty* Request,
                              TqelHTTP2ResponseProperty* Response);
  void OnHTTPBINAuthorizationEvent(const std::string& AuthType, const std::string& AuthData,
                                   std::string& UserName, std::string& Password,
                                   std::string& Token, bool& Handled);
  void HTTPBINException(const std::string& Message);
  void ShowPicture(const QImage& Picture);
  // The text of an edit, as octets in UTF-8.
  static std::string EditText(QLineEdit* Edit);

  // HTTP/2 test-server page.
  // A new client for each click; ClockStream shows fragments in the box, Download feeds the
  // progress bar with them.
  TqelHTTP2Client& GetClientGolang(bool ClockStream, bool Download = false);
  void DoGolangRequest(const std::string& Method, const std::string& Path,
                       const std::string& Body = "");
  void OnGolangResponseEvent(TqelHTTP2RequestProperty* Request,
                             TqelHTTP2ResponseProperty* Response);
  void OnGolangResponseFragmentEvent(TqelHTTP2RequestProperty* Request,
                                     TqelHTTP2ResponseFragmentProperty* Fragment);
  void GolangAppend(const QString& Text);
  void GolangException(const std::string& Message);
  void SaveDownload(const std::string& FileName, TqelHTTP2ResponseProperty* Response);

  TAppConfig FConfig;
  TPromptFunc FPrompt;

  QTabWidget* PageControl1 = nullptr;
  // Request page.
  QLineEdit* txtURL = nullptr;
  QComboBox* cboMethod = nullptr;
  QPlainTextEdit* memoRequest = nullptr;
  QPlainTextEdit* memoResponseHeaders = nullptr;
  QPlainTextEdit* memoResponseBody = nullptr;
  QPlainTextEdit* memoLog = nullptr;
  // Test-service page.
  QTabWidget* pageHTTPBIN = nullptr;
  QPlainTextEdit* memoHTTPBIN = nullptr;
  QLineEdit* txtAuthUser = nullptr;
  QLineEdit* txtAuthPassword = nullptr;
  QLineEdit* txtBearerToken = nullptr;
  QLineEdit* txtStatusCode = nullptr;
  QLineEdit* txtResponseHeadersGET = nullptr;
  QLineEdit* txtResponseHeadersPOST = nullptr;
  QLabel* Image1 = nullptr;
  // HTTP/2 test-server page.
  QPlainTextEdit* memoGolang = nullptr;
  QProgressBar* barDownload = nullptr;
  int64_t FDownloaded = 0;
  // Tile pages.
  TTilePerformancePage* FPerformancePage = nullptr;
  TTileLatencyPage* FLatencyPage = nullptr;

  std::unique_ptr<TqelHTTP2Client> FClient_Request;
  std::unique_ptr<TqelHTTP2Client> FClient_HTTPBIN;
  std::unique_ptr<TqelHTTP2Client> FClient_Golang;
  std::string FLastRequestURL;
  bool FStopped = false;
  // The prompt box on screen, if any: closing the window then closes the box first, since
  // the clients cannot stop while one of their events waits for it.
  QInputDialog* FOpenPrompt = nullptr;
  bool FCloseAfterPrompt = false;
};
