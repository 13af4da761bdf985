/*
 * Drives a client TLS I/O handler against the in-process OpenSSL server on loopback: ALPN offers
 * and results, peer verification, handshake failures, reconnecting on one handler, polling, writes
 * to a peer that has gone, status events, and how methods and version sets map onto negotiated
 * versions. PKI() builds the certificates once for the whole file. TTlsClient joins a handler that
 * verifies against the test CA to a TIdTCPClient, and each test starts a server with the options
 * it needs before connecting.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "net/IdTCPClient.h"
#include "platform/SysUtils.h"
#include "tests/tls/TlsTestPeer.h"
#include "tls/qelIdSSLIOHandlerSocketOpenSSL.h"

namespace {

// A function-local static is built on first use, shared by every test, and its directory is
// removed at program exit.
const TTestPKI& PKI() {
  static TTestPKI pki;
  return pki;
}

// A client with a TLS handler (TLS from the first byte, TLS 1.2 or later).
struct TTlsClient {
  // Declared before Client, so Client is destroyed first and its pointer to the handler stays
  // valid during its destructor.
  TqelIdSSLIOHandlerSocketOpenSSL Handler;
  TIdTCPClient Client;
  TTlsClient() {
    Handler.SetPassThrough(false);
    Handler.SSLOptions().SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
    Handler.SSLOptions().SetMode(sslmClient);
    Handler.SSLOptions().SetRootCertFile(PKI().CAFile);  // verified by default
    Client.SetIOHandler(&Handler);
    // Bounds how long a test can hang when the server stalls.
    Client.SetReadTimeout(10000);
  }
  void Connect(const std::string& AHost, uint16_t APort) { Client.Connect(AHost, APort); }
};

std::string Str(const TIdBytes& b) {
  return std::string(b.begin(), b.end());
}

}  // namespace

TEST(OpenSSL, ALPNOfferAndResult) {
  struct TCase {
    std::vector<const char*> Offer;
    std::string ServerSelects;
    std::string Expected;
    std::string WireOffer;
  };
  // Each WireOffer is ALPN's wire format, every name preceded by one length byte; empty names are
  // dropped, and with no names nothing is offered at all.
  const TCase cases[] = {
      {{"h2"}, "h2", "h2", std::string("\x02h2")},
      {{"h2"}, "", "", std::string("\x02h2")},  // a server without ALPN
      {{"h2", "http/1.1"}, "http/1.1", "http/1.1", std::string("\x02h2\x08http/1.1")},
      {{"", "h2"}, "h2", "h2", std::string("\x02h2")},  // empty entries add nothing
      {{}, "h2", "", ""},
  };
  for (const auto& c : cases) {
    TTlsTestServer server(
        {&PKI(), c.ServerSelects, false, 1, [](SSL* ssl, int) { SSLWriteAll(ssl, "ok"); }});
    TTlsClient client;
    for (const char* p : c.Offer) client.Handler.ALPNProtocols().Add(p);
    // Checks the bytes the client builds before any connect, then compares them with what the
    // server actually received.
    EXPECT_EQ(Str(TIdSSLContext::ALPNWireFormat(client.Handler.ALPNProtocols())), c.WireOffer);
    client.Connect("localhost", server.Port());
    EXPECT_EQ(client.Handler.GetALPNProtocol(), c.Expected) << c.WireOffer;
    // Reading the server's "ok" shows the session carries data whatever ALPN decided.
    EXPECT_EQ(client.Handler.ReadString(2), "ok");
    client.Client.Disconnect();
    // Seen is filled on the server thread, so it is read only after Join.
    server.Join();
    ASSERT_EQ(server.Seen.size(), 1u);
    EXPECT_EQ(server.Seen[0].ALPNOffer, c.WireOffer);
    EXPECT_EQ(server.Seen[0].ServerName, "localhost");  // SNI
  }
  TqelIdSSLIOHandlerSocketOpenSSL never;
  // A handler that never connected reports no protocol.
  EXPECT_EQ(never.GetALPNProtocol(), "");
}

TEST(OpenSSL, PeerVerificationChecksChainAndHostName) {
  struct TCase {
    const char* Name;
    bool Verify;  // false: turned off explicitly
    std::string RootCertFile;
    std::string Host;
    bool Ok;
    // Defaults to empty, so the cases that don't name it leave SSL_CERT_FILE untouched.
    std::string SystemCertFile = "";  // what the system's store holds (SSL_CERT_FILE)
  };
  const TCase cases[] = {
      {"right CA", true, PKI().CAFile, "localhost", true},
      {"wrong CA", true, PKI().OtherCAFile, "localhost", false},
      {"wrong host name", true, PKI().CAFile, "127.0.0.1", false},
      {"verification off", false, PKI().OtherCAFile, "127.0.0.1", true},
      // The root file replaces the system's certificates, it is not added to them.
      {"wrong CA, right one in the system store", true, PKI().OtherCAFile, "localhost", false,
       PKI().CAFile},
  };
  for (const auto& c : cases) {
    // Saves SSL_CERT_FILE at the start of each iteration and restores or unsets it in the
    // destructor, so one case's system store never reaches the next.
    struct TRestore {
      const char* Old = std::getenv("SSL_CERT_FILE");
      std::string Saved = Old ? Old : "";
      ~TRestore() {
        if (Old)
          ::setenv("SSL_CERT_FILE", Saved.c_str(), 1);
        else
          ::unsetenv("SSL_CERT_FILE");
      }
    } restore;
    if (!c.SystemCertFile.empty()) ::setenv("SSL_CERT_FILE", c.SystemCertFile.c_str(), 1);
    TTlsTestServer server({&PKI(), "", false, 1, nullptr});
    TTlsClient client;
    client.Handler.SSLOptions().SetRootCertFile(c.RootCertFile);
    // An empty verify mode turns verification off, which lets a wrong CA and a host name that
    // isn't in the certificate still connect.
    if (!c.Verify) client.Handler.SSLOptions().SetVerifyMode({});
    std::string peerSubject;
    // Passes OpenSSL's verdict through unchanged; depth 0 is the server's own certificate, whose
    // subject is recorded.
    client.Handler.OnVerifyPeer = [&](TIdX509* cert, bool ok, int depth, int) {
      if (depth == 0) peerSubject = cert->SubjectOneLine();
      return ok;
    };
    try {
      client.Connect(c.Host, server.Port());
      EXPECT_TRUE(c.Ok) << c.Name;
      // The peer certificate is available whether or not it was verified.
      EXPECT_EQ(client.Handler.SSLSocket()->PeerCert()->SubjectOneLine(), "/CN=localhost");
      if (c.Verify) {
        EXPECT_EQ(peerSubject, "/CN=localhost");
      }
    } catch (const EIdOpenSSLError& e) {
      EXPECT_FALSE(c.Ok) << c.Name << ": " << e.what();
      // rfind at position 0 tests for a prefix: the message starts with the handler's text,
      // followed by OpenSSL's reason.
      EXPECT_EQ(e.Message().rfind("Error connecting with SSL.\r\n", 0), 0u) << e.what();
      EXPECT_NE(e.Message().find("certificate verify failed"), std::string::npos) << e.what();
      EXPECT_FALSE(client.Client.Connected());
    }
    // Runs after both success and failure, so the next case starts disconnected.
    client.Client.Disconnect();
  }
}

TEST(OpenSSL, PeerClosingMidHandshake) {
  // The server reads the whole ClientHello and then closes without answering.
  TTlsTestServer server({&PKI(), "", true, 1, nullptr});
  TTlsClient client;
  try {
    client.Connect("localhost", server.Port());
    FAIL();
  } catch (const EIdOSSLConnectError& e) {
    // OpenSSL's reason for an unexpected end of stream, checked as the suffix of the message.
    const std::string tail = "EOF was observed that violates the protocol";
    ASSERT_GE(e.Message().size(), tail.size());
    EXPECT_EQ(e.Message().substr(e.Message().size() - tail.size()), tail);
    EXPECT_EQ(e.Message().rfind("Error connecting with SSL.\r\n", 0), 0u);
  }
  EXPECT_FALSE(client.Client.Connected());
}

TEST(OpenSSL, CloseAndReconnectOnTheSameHandler) {
  // Three connections in turn; only the second gets a close_notify. Each session then waits for
  // one byte or the end, staying open until the client disconnects.
  TTlsTestServer server({&PKI(), "h2", false, 3, [](SSL* ssl, int n) {
                           SSLWriteAll(ssl, "hello " + std::to_string(n) + "\n");
                           if (n == 1) {
                             SSL_shutdown(ssl);  // close_notify
                           }
                           SSLReadCount(ssl, 1);
                         }});
  TTlsClient client;
  client.Handler.ALPNProtocols().Add("h2");
  for (int n = 0; n < 3; ++n) {
    client.Connect("localhost", server.Port());
    EXPECT_EQ(client.Handler.GetALPNProtocol(), "h2");
    EXPECT_EQ(client.Handler.ReadLn(), "hello " + std::to_string(n));
    if (n == 1) {  // the peer ended TLS: a graceful close
      TIdBytes b;
      // After close_notify, a read raises a graceful close instead of returning data.
      EXPECT_THROW(client.Handler.ReadBytes(b, 1), EIdConnClosedGracefully);
    }
    client.Client.Disconnect();
    EXPECT_EQ(client.Handler.GetALPNProtocol(), "");
    // Disconnect clears the ALPN result and the context, so each Connect on the same handler makes
    // a full new handshake, three in all.
    EXPECT_EQ(client.Handler.SSLContext(), nullptr);
  }
  server.Join();
  EXPECT_EQ(server.Handshakes, 3);
}

// A TLS 1.3 server sends session tickets right after the handshake and then waits for the
// client: a poll must not sit in the session waiting for application data that cannot come.
TEST(OpenSSL, TicketOnlyTrafficDoesNotBlockAPoll) {
  TTlsTestServer server({&PKI(), "", false, 1, [](SSL* ssl, int) {
                           // Answers only after the client's "ping", so until then the only
                           // traffic is whatever the server sends by itself.
                           if (SSLReadCount(ssl, 4) == "ping") SSLWriteAll(ssl, "pong");
                           SSLReadCount(ssl, 1);
                         }});
  TTlsClient client;
  client.Connect("localhost", server.Port());
  const uint64_t start = GetTickCount64();
  // Each poll waits up to 20 ms and must report no application data.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(client.Handler.CheckForDataOnSource(20));
  EXPECT_LT(GetTickCount64() - start, 5000u);  // well below the 10 s read time-out
  client.Handler.Write(std::string("ping"));
  EXPECT_EQ(client.Handler.ReadString(4), "pong");
  client.Client.Disconnect();
}

TEST(OpenSSL, WriteToGonePeerRaisesNoSigpipe) {
  TTlsTestServer server({&PKI(), "", false, 1, [](SSL* ssl, int) {
                           // The server takes the first byte, then resets the connection.
                           SSLReadCount(ssl, 1);
                           ResetClose(SSL_get_fd(ssl));
                         }});
  TTlsClient client;
  client.Connect("localhost", server.Port());
  client.Handler.Write(std::string("x"));
  server.Join();
  bool raised = false;
  // Up to 1000 writes of 64 KiB each: the first may still fit in the socket buffers before the
  // reset is noticed, and the loop stops at the first exception. The process surviving the loop
  // shows no SIGPIPE ended it.
  for (int i = 0; i < 1000 && !raised; ++i) {
    try {
      client.Handler.Write(TIdBytes(65536, 'z'));
    } catch (const EIdException&) {
      raised = true;
    }
  }
  EXPECT_TRUE(raised);
  EXPECT_FALSE(client.Client.Connected());
}

TEST(OpenSSL, StatusEventsAndConnectionFacts) {
  TTlsTestServer server({&PKI(), "", false, 1, nullptr});
  TTlsClient client;
  std::vector<std::string> types;
  std::string cipherText;
  // Collects the type name of each status event in order; the first must be the handshake start.
  client.Handler.OnStatusInfoEx = [&](TObject*, const SSL*, int, int, const std::string& type,
                                      const std::string&) { types.push_back(type); };
  client.Handler.OnStatusInfo = [&](const std::string& msg) {
    if (msg.rfind("Cipher: ", 0) == 0) cipherText = msg;
  };
  client.Connect("localhost", server.Port());
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "Handshake Start");
  EXPECT_NE(std::find(types.begin(), types.end(), "Handshake Done"), types.end());
  EXPECT_EQ(cipherText.rfind("Cipher: name = ", 0), 0u);
  // The cipher line ends with a separator after its last field.
  EXPECT_EQ(cipherText.substr(cipherText.size() - 2), "; ");
  EXPECT_EQ(client.Handler.SSLVersion(), "TLSv1.3");
  auto* cert = client.Handler.SSLSocket()->PeerCert();
  EXPECT_EQ(cert->IssuerOneLine(), "/CN=Halyard Test CA");
  // 32 bytes of SHA-256 shown as two hex digits each with one separator between them: 32 × 3 − 1 =
  // 95 characters.
  EXPECT_EQ(cert->SHA256FingerprintAsString().size(), 32u * 3 - 1);
  client.Client.Disconnect();
}

TEST(OpenSSL, MethodAndVersionSets) {
  // Every version, the result when SSLv23 stands alone.
  const TIdSSLVersions all = {sslvSSLv2,   sslvSSLv3,   sslvTLSv1,
                              sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3};
  struct TCase {
    TIdSSLVersions Set;
    TIdSSLVersion Method;
    TIdSSLVersions Result;
  };
  // A single version becomes the method; several versions give SSLv23 and keep the set; SSLv23
  // alone expands to all versions; SSLv23 with TLSv1 leaves TLSv1 alone.
  const TCase cases[] = {
      {{sslvTLSv1_2}, sslvTLSv1_2, {sslvTLSv1_2}},
      {{sslvTLSv1_2, sslvTLSv1_3}, sslvSSLv23, {sslvTLSv1_2, sslvTLSv1_3}},
      {{sslvSSLv23}, sslvSSLv23, all},
      {{sslvSSLv23, sslvTLSv1}, sslvSSLv23, {sslvTLSv1}},
  };
  for (const auto& c : cases) {
    TIdSSLOptions o;
    o.SetSSLVersions(c.Set);
    EXPECT_EQ(o.Method(), c.Method);
    EXPECT_EQ(o.SSLVersions(), c.Result);
  }
  TIdSSLOptions o;
  // Defaults: method TLS 1.2 with versions 1.2 and 1.3.
  EXPECT_EQ(o.Method(), sslvTLSv1_2);
  EXPECT_EQ(o.SSLVersions(), (TIdSSLVersions{sslvTLSv1_2, sslvTLSv1_3}));
  o.SetMethod(sslvSSLv23);
  EXPECT_EQ(o.SSLVersions(), all);
  o.SetMethod(sslvTLSv1_3);
  EXPECT_EQ(o.SSLVersions(), TIdSSLVersions{sslvTLSv1_3});
  o.SetMethod(sslvTLSv1_1);  // a method allows later versions too
  EXPECT_EQ(o.SSLVersions(), (TIdSSLVersions{sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3}));
}

// A method is the lowest version allowed, a set of versions the range from its lowest to its
// highest; the default options allow TLS 1.2 and 1.3.
TEST(OpenSSL, VersionsNegotiated) {
  struct TCase {
    const char* Name;
    std::function<void(TIdSSLOptions&)> Set;
    int ServerMax;
    const char* Expected;  // "" : no handshake
  };
  // Method 1.2 still reaches 1.3 because a method is only the lowest version; method 1.3 against a
  // 1.2 server cannot handshake; the set 1.1 and 1.2 stops at 1.2.
  const TCase cases[] = {
      {"default", [](TIdSSLOptions&) {}, 0, "TLSv1.3"},
      {"default, 1.2 server", [](TIdSSLOptions&) {}, TLS1_2_VERSION, "TLSv1.2"},
      {"method 1.2", [](TIdSSLOptions& o) { o.SetMethod(sslvTLSv1_2); }, 0, "TLSv1.3"},
      {"method 1.3, 1.2 server", [](TIdSSLOptions& o) { o.SetMethod(sslvTLSv1_3); },
       TLS1_2_VERSION, ""},
      {"set 1.2 alone", [](TIdSSLOptions& o) { o.SetSSLVersions({sslvTLSv1_2}); }, 0, "TLSv1.2"},
      {"set 1.1 and 1.2", [](TIdSSLOptions& o) { o.SetSSLVersions({sslvTLSv1_1, sslvTLSv1_2}); }, 0,
       "TLSv1.2"},
  };
  for (const auto& c : cases) {
    // SocketBuffer and MaxVersion keep their defaults until MaxVersion is set from the case.
    TTlsTestServer::TOptions options{&PKI(), "", false, 1, nullptr};
    options.MaxVersion = c.ServerMax;
    TTlsTestServer server(options);
    TqelIdSSLIOHandlerSocketOpenSSL handler;
    handler.SetPassThrough(false);
    handler.SSLOptions().SetRootCertFile(PKI().CAFile);
    c.Set(handler.SSLOptions());
    TIdTCPClient client;
    client.SetIOHandler(&handler);
    client.SetReadTimeout(10000);
    try {
      client.Connect("localhost", server.Port());
      EXPECT_EQ(handler.SSLVersion(), c.Expected) << c.Name;
    } catch (const EIdOpenSSLError& e) {
      // A failed connect is expected only for the case with no version.
      EXPECT_STREQ(c.Expected, "") << c.Name << ": " << e.what();
    }
    // Also runs after a failed connect, leaving the client closed before the next case.
    client.Disconnect();
  }
}

TEST(OpenSSL, RegisteredAndLoadErrors) {
  // MakeIOHandler gives an instance of the named handler class; non-null shows it is registered.
  auto handler = TIdIOHandler::MakeIOHandler<TIdSSLIOHandlerSocketOpenSSL>();
  EXPECT_NE(handler, nullptr);
  TIdSSLIOHandlerSocketOpenSSL bad;
  bad.SetPassThrough(false);
  // A root file that doesn't exist must make Connect raise the root-certificate loading error,
  // whose message starts with the handler's own text.
  bad.SSLOptions().SetRootCertFile("/nonexistent/ca.pem");
  TIdTCPClient client;
  client.SetIOHandler(&bad);
  TTestListener listener;
  try {
    client.Connect("localhost", listener.Port());
    FAIL();
  } catch (const EIdOSSLLoadingRootCertError& e) {
    EXPECT_EQ(e.Message().rfind("Could not load root certificate.\r\n", 0), 0u) << e.what();
  }
}
