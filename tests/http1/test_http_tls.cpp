// HTTPS: the client makes its TLS handler from the registry (which verifies the server by
// default), names the server for the handshake, keeps the connection between requests, and tells
// a body read until the close from one cut short without the server's close_notify, with either
// TLS provider.
#include <gtest/gtest.h>

#include <functional>

#include "http1/IdHTTP.h"
#include "tests/tls/TlsTestPeer.h"
#include "tls/IdSSLOpenSSL.h"
#ifdef HALYARD_HAVE_GNUTLS
#include "tls/qelSSL_SChannel_Tarn.h"
#endif

namespace {

// Reads one request head from the session.
std::string ReadHead(SSL* ASSL) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ASSL, &c, 1) == 1) head += c;
  return head;
}

// Connection 0: two counted answers, then one read until a clean close; connection 1: read
// until close, but cut without close_notify. Request heads go to AHeads.
std::function<void(SSL*, int)> KeepAliveScript(std::vector<std::string>& AHeads) {
  return [&heads = AHeads](SSL* ASSL, int AConnection) {
    if (AConnection == 0) {
      for (const char* body : {"first", "second"}) {
        heads.push_back(ReadHead(ASSL));
        SSLWriteAll(ASSL, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(strlen(body)) +
                              "\r\n\r\n" + body);
      }
      heads.push_back(ReadHead(ASSL));
      SSLWriteAll(ASSL, "HTTP/1.1 200 OK\r\n\r\nto the end");
      SSL_shutdown(ASSL);
    } else {
      heads.push_back(ReadHead(ASSL));
      SSLWriteAll(ASSL, "HTTP/1.1 200 OK\r\n\r\ncut");
    }
  };
}

void RunKeepAliveAndUntilClose(TIdSSLIOHandlerSocketBase& tls, TTestPKI& pki,
                               TTlsTestServer::TOptions options);

TEST(HttpClientTls, KeepAliveAndUntilCloseBodies) {
  TTestPKI pki;
  {
    // The handler from the registry, with default options, trusts the system's certificates
    // only: this server's certificate is refused.
    TTlsTestServer::TOptions refusingOptions;
    refusingOptions.PKI = &pki;
    TTlsTestServer refusing(refusingOptions);
    TIdHTTP http;
    try {
      http.Get("https://localhost:" + std::to_string(refusing.Port()) + "/refused");
      ADD_FAILURE() << "no exception";
    } catch (const EIdOpenSSLError& e) {
      EXPECT_NE(std::string(e.what()).find(
                    "certificate verify failed: unable to get local issuer certificate"),
                std::string::npos)
          << e.what();
    }
  }
  TIdSSLIOHandlerSocketOpenSSL tls;
  tls.SSLOptions().SetRootCertFile(pki.CAFile);
  RunKeepAliveAndUntilClose(tls, pki, {});
}

#ifdef HALYARD_HAVE_GNUTLS
// The same with the second TLS provider's handler.
TEST(HttpClientTls, KeepAliveAndUntilCloseBodiesWithTheSecondProvider) {
  TTestPKI pki;
  TqelIdSSLIOHandlerSocketSChannel tls;
  tls.SetTLSVersion(tlsUndefined);
  tls.SetRootCertFile(pki.CAFile);
  RunKeepAliveAndUntilClose(tls, pki, {});
}
#endif

void RunKeepAliveAndUntilClose(TIdSSLIOHandlerSocketBase& tls, TTestPKI& pki,
                               TTlsTestServer::TOptions options) {
  std::vector<std::string> heads;
  options.PKI = &pki;
  options.Connections = 2;
  options.Script = KeepAliveScript(heads);
  TTlsTestServer server(options);
  const std::string base = "https://localhost:" + std::to_string(server.Port());
  TIdHTTP http;
  http.SetIOHandler(&tls);
  EXPECT_EQ(http.Get(base + "/a.jpg"), "first");
  EXPECT_EQ(http.Get(base + "/b"), "second");
  EXPECT_EQ(http.Get(base + "/c"), "to the end");
  TMemoryStream body;
  try {
    http.Get(base + "/d", &body);
    ADD_FAILURE() << "no exception";
  } catch (const EIdHTTPResponseError& e) {
    EXPECT_NE(std::string(e.what()).find("close_notify"), std::string::npos) << e.what();
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.Memory()), body.Size()), "cut");
  server.Join();

  EXPECT_EQ(server.Handshakes.load(), 2);
  ASSERT_EQ(server.Seen.size(), 2u);
  EXPECT_EQ(server.Seen[0].ServerName, "localhost");
  ASSERT_EQ(heads.size(), 4u);
  EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "GET /a.jpg HTTP/1.1");
  EXPECT_NE(heads[0].find("\r\nHost: localhost:" + std::to_string(server.Port()) + "\r\n"),
            std::string::npos);
}

}  // namespace
