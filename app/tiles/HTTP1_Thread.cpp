#include "app/tiles/HTTP1_Thread.h"

#include "app/AppSupport.h"
#include "net/IdSocketHandle.h"
#include "http1/IdHTTP.h"
#include "tls/IdSSLOpenSSL.h"

namespace {
constexpr int kTileReadTimeoutMs = 30000;  // a server that stops answering ends the run
// Also bounds how long closing the page can wait for a connect under way, which a close from
// another thread does not cut short.
constexpr int kTileConnectTimeoutMs = 10000;
}

THTTP1_Thread::THTTP1_Thread(std::vector<TTileRequest> aTiles, int aScaleDenom,
                             std::string aAccept)
    : TThread(true), FTiles(std::move(aTiles)), FScaleDenom(aScaleDenom),
      FAccept(std::move(aAccept)) {}

THTTP1_Thread::~THTTP1_Thread() { TerminateAndJoin(); }

void THTTP1_Thread::Terminate() {
  TThread::Terminate();
  std::lock_guard<std::mutex> lock(FSocketLock);
  if (FSocket) FSocket->CloseSocket();
}

void THTTP1_Thread::Execute() {
  NameThreadForDebugging("tiles-http1");
  // The handler outlives the client that uses it.
  TIdSSLIOHandlerSocketOpenSSL tls;  // verifies the server (against FCAFile when given)
  tls.SSLOptions().SetRootCertFile(FCAFile);
  TIdHTTP http;
  http.SetIOHandler(&tls);
  http.SetReadTimeout(kTileReadTimeoutMs);
  http.SetConnectTimeout(kTileConnectTimeoutMs);
  if (!FAccept.empty()) http.Request().SetAccept(FAccept);
  // Publishes the socket for Terminate; one allocated after a terminate is closed at once.
  http.OnSocketAllocated = [this, &tls](TObject*) {
    std::lock_guard<std::mutex> lock(FSocketLock);
    FSocket = tls.Binding();
    if (Terminated()) FSocket->CloseSocket();
  };

  int arrived = 0;
  std::string error;
  try {
    for (const TTileRequest& tile : FTiles) {
      if (Terminated()) break;
      TMemoryStream body;
      http.Get(tile.URL, &body);
      if (Terminated()) break;
      QImage picture = DecodeJpeg(body.Memory(), static_cast<size_t>(body.Size()), FScaleDenom);
      if (OnTile) OnTile(tile.Cell, picture);
      ++arrived;
    }
  } catch (const std::exception& e) {
    error = e.what();
    if (error.empty()) error = "Request failed";
  }
  {
    std::lock_guard<std::mutex> lock(FSocketLock);
    FSocket = nullptr;
  }
  try {
    http.Disconnect();
  } catch (const std::exception&) {
  }
  if (!Terminated() && OnDone) OnDone(arrived, error);
}
