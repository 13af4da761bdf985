#pragma once
// An HTTP/2 connection over a real TLS socket without the client component: the test's
// thread writes requests straight to the socket and a reader thread of its own feeds every
// received octet to the connection, as the TCP client's reader thread does.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "http2/qelHTTP.h"
#include "net/IdTCPClient.h"
#include "tls/qelIdSSLIOHandlerSocketOpenSSL.h"

class TTlsConnection {
 public:
  // Connects to aHost:aPort (a loopback name) offering "h2", verifying the certificate
  // against aCAFile, or without verification when none is given; aConnection: a connection
  // object of a derived class to use.
  TTlsConnection(uint16_t aPort, const std::string& aCAFile = "",
                 const std::string& aHost = "localhost",
                 TqelHTTP2ConnectionClient* aConnection = nullptr)
      : C(aConnection ? aConnection : new TqelHTTP2ConnectionClient()) {
    Handler.SetPassThrough(false);
    Handler.SSLOptions().SetMode(sslmClient);
    Handler.SSLOptions().SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
    Handler.SSLOptions().SetRootCertFile(aCAFile);
    if (aCAFile.empty()) Handler.SSLOptions().SetVerifyMode({});
    Handler.ALPNProtocols().Add("h2");
    Client.SetIOHandler(&Handler);
    Client.SetUseNagle(false);  // as the component connects
    Client.SetConnectTimeout(10000);
    Client.SetReadTimeout(10000);
    Client.Connect(aHost, aPort);
    C->SetTLS(true);
    C->SetHost(aHost);
    C->SetPort(aPort);
  }
  ~TTlsConnection() {
    FStop = true;
    if (FReader.joinable()) FReader.join();
    try {
      Client.Disconnect(false);
    } catch (...) {
    }
    C->Free();
  }
  TTlsConnection(const TTlsConnection&) = delete;
  TTlsConnection& operator=(const TTlsConnection&) = delete;

  // Starts HTTP/2 (preface and SETTINGS) and the reader thread.
  void Start(const TqelHTTP2Settings* aSettings = nullptr) {
    C->DoStartHTTP2(&Client, aSettings);
    FReader = std::thread([this] { Read(); });
  }
  // Waits (bounded) until aCondition holds.
  template <class F>
  static bool WaitUntil(F&& aCondition, int aTimeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
    while (!aCondition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  bool ReaderEnded() const { return FEnded; }

  TqelIdSSLIOHandlerSocketOpenSSL Handler;
  TIdTCPClient Client;
  TqelHTTP2ConnectionClient* C;

 private:
  void Read() {
    try {
      while (!FStop && !C->Disconnected()) {
        if (Handler.InputBufferIsEmpty()) Handler.CheckForDataOnSource(10);
        if (!Handler.InputBufferIsEmpty()) C->DoReadData();
        Handler.CheckForDisconnect(true, false);
      }
    } catch (...) {
      // the peer closed or the socket was dropped: reading ends
    }
    FEnded = true;
  }

  std::atomic<bool> FStop{false};
  std::atomic<bool> FEnded{false};
  std::thread FReader;
};
