// The TLS handler cases run against both providers: the OpenSSL handler and the GnuTLS one
// behind the session layer (qelSSL_SChannel). The peer is an in-process OpenSSL server.
#ifdef HALYARD_HAVE_GNUTLS
#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "net/IdTCPClient.h"
#include "platform/SysUtils.h"
#include "tests/tls/TlsTestPeer.h"
#include "tls/IdTLSFailure.h"
#include "tls/qelIdSSLIOHandlerSocketOpenSSL.h"
#include "tls/qelSSL_SChannel_Tarn.h"

namespace {

const TTestPKI& PKI() {
  static TTestPKI pki;
  return pki;
}

// A self-signed client certificate in PKI().Dir.
struct TClientCertificate {
  std::string CertFile, KeyFile;
  TClientCertificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 77);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Halyard Client"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, key, EVP_sha256());
    CertFile = (PKI().Dir / "client.pem").string();
    KeyFile = (PKI().Dir / "client-key.pem").string();
    FILE* f = std::fopen(CertFile.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(KeyFile.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
  }
};

const TClientCertificate& ClientCertificate() {
  static TClientCertificate cert;
  return cert;
}

// What the server saw of one client.
struct TPeerSeen {
  std::string ServerName, ALPNOffer, ClientSubject;
};

// An OpenSSL server on 127.0.0.1 with the knobs the cases need: version limits, ALPN choice,
// a client-certificate request, a hang-up in the middle of the handshake.
class TPeer {
 public:
  struct TOptions {
    std::string SelectALPN;  // "" answers no ALPN
    int MinVersion = 0, MaxVersion = 0;
    bool RequestClientCertificate = false;
    bool CloseMidHandshake = false;
    int Connections = 1;
    std::function<void(SSL*, int)> Script;
  };

  explicit TPeer(TOptions AOptions) : FOptions(std::move(AOptions)) {
    FCtx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(FCtx, PKI().CertFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(FCtx, PKI().KeyFile.c_str(), SSL_FILETYPE_PEM);
    if (FOptions.MinVersion) SSL_CTX_set_min_proto_version(FCtx, FOptions.MinVersion);
    if (FOptions.MaxVersion) SSL_CTX_set_max_proto_version(FCtx, FOptions.MaxVersion);
    if (FOptions.RequestClientCertificate)
      SSL_CTX_set_verify(FCtx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    SSL_CTX_set_client_hello_cb(FCtx, ClientHello, this);
    if (!FOptions.SelectALPN.empty()) SSL_CTX_set_alpn_select_cb(FCtx, SelectALPN, this);
    FThread = std::thread([this] { Run(); });
  }
  ~TPeer() {
    Join();
    SSL_CTX_free(FCtx);
  }
  uint16_t Port() const { return FListener.Port(); }
  void Join() {
    if (FThread.joinable()) FThread.join();
  }
  std::vector<TPeerSeen> Seen;  // read after Join
  std::atomic<int> Handshakes{0};

 private:
  static int ClientHello(SSL* ASSL, int*, void* AArg) {
    TPeerSeen seen;
    const unsigned char* data = nullptr;
    size_t len = 0;
    if (SSL_client_hello_get0_ext(ASSL, TLSEXT_TYPE_application_layer_protocol_negotiation, &data,
                                  &len) &&
        len >= 2)
      seen.ALPNOffer.assign(reinterpret_cast<const char*>(data) + 2, len - 2);
    if (SSL_client_hello_get0_ext(ASSL, TLSEXT_TYPE_server_name, &data, &len) && len > 5)
      seen.ServerName.assign(reinterpret_cast<const char*>(data) + 5, len - 5);
    static_cast<TPeer*>(AArg)->Seen.push_back(seen);
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  static int SelectALPN(SSL*, const unsigned char** AOut, unsigned char* AOutLen,
                        const unsigned char* AIn, unsigned int AInLen, void* AArg) {
    const std::string& wanted = static_cast<TPeer*>(AArg)->FOptions.SelectALPN;
    for (unsigned int i = 0; i < AInLen; i += AIn[i] + 1u) {
      if (std::string(reinterpret_cast<const char*>(AIn) + i + 1, AIn[i]) == wanted) {
        *AOut = AIn + i + 1;
        *AOutLen = AIn[i];
        return SSL_TLSEXT_ERR_OK;
      }
    }
    return SSL_TLSEXT_ERR_NOACK;
  }
  void Run() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (int i = 0; i < FOptions.Connections; ++i) {
      int fd = FListener.Accept(10000);
      if (fd < 0) return;
      if (FOptions.CloseMidHandshake) {
        std::string header = RecvCount(fd, 5);
        if (header.size() == 5)
          RecvCount(fd, static_cast<uint8_t>(header[3]) << 8 | static_cast<uint8_t>(header[4]));
        ::close(fd);
        continue;
      }
      SSL* ssl = SSL_new(FCtx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        if (X509* client = SSL_get1_peer_certificate(ssl)) {
          char name[256];
          X509_NAME_oneline(X509_get_subject_name(client), name, sizeof(name));
          if (!Seen.empty()) Seen.back().ClientSubject = name;
          X509_free(client);
        }
        ++Handshakes;
        if (FOptions.Script) FOptions.Script(ssl, i);
      }
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
    }
  }

  TOptions FOptions;
  TTestListener FListener;
  SSL_CTX* FCtx = nullptr;
  std::thread FThread;
};

// How the client ended the session, as the server sees it: "close_notify" or "cut".
std::string ClientEnding(SSL* ASSL) {
  char buf[4096];
  while (SSL_read(ASSL, buf, sizeof(buf)) > 0) {
  }
  return SSL_get_error(ASSL, 0) == SSL_ERROR_ZERO_RETURN ? "close_notify" : "cut";
}

enum TProvider { pvOpenSSL, pvGnuTLS };

// One client over either provider, configured the way the TCP client framework does it.
struct TClientUnderTest {
  TProvider Provider;
  TqelIdSSLIOHandlerSocketOpenSSL OpenSSL;
  TqelIdSSLIOHandlerSocketSChannel GnuTLS;
  TIdTCPClient Client;

  explicit TClientUnderTest(TProvider AProvider) : Provider(AProvider) {
    if (Provider == pvOpenSSL) {
      OpenSSL.SetPassThrough(false);
      OpenSSL.SSLOptions().SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
      OpenSSL.SSLOptions().SetMode(sslmClient);
      Client.SetIOHandler(&OpenSSL);
    } else {
      GnuTLS.SetPassThrough(false);
      GnuTLS.SetTLSVersion(tlsUndefined);
      Client.SetIOHandler(&GnuTLS);
    }
    Trust(PKI().CAFile);
    Client.SetReadTimeout(10000);
  }
  TIdSSLIOHandlerSocketBase& Handler() {
    return Provider == pvOpenSSL ? static_cast<TIdSSLIOHandlerSocketBase&>(OpenSSL) : GnuTLS;
  }
  void Offer(const std::vector<std::string>& AProtocols) {
    TStringList list;
    for (const auto& p : AProtocols) list.Add(p);
    if (Provider == pvOpenSSL)
      OpenSSL.SetALPNProtocols(list);
    else
      GnuTLS.SetALPNProtocols(list);
  }
  // Both verify by default; this only names the CA file ("" for the system's store).
  void Trust(const std::string& ACAFile) {
    if (Provider == pvOpenSSL)
      OpenSSL.SSLOptions().SetRootCertFile(ACAFile);
    else
      GnuTLS.SetRootCertFile(ACAFile);
  }
  void VerifyOff() {
    if (Provider == pvOpenSSL)
      OpenSSL.SSLOptions().SetVerifyMode({});
    else
      GnuTLS.SetVerifyCertificate(false);
  }
  void Version(TwsTLSVersions AVersion) {
    static const TIdSSLVersion methods[] = {sslvTLSv1, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2,
                                            sslvTLSv1_3};
    if (Provider == pvOpenSSL)
      OpenSSL.SSLOptions().SetMethod(methods[AVersion]);
    else
      GnuTLS.SetTLSVersion(AVersion);
  }
  std::string ALPN() {
    return Provider == pvOpenSSL ? OpenSSL.GetALPNProtocol() : GnuTLS.GetALPNProtocol();
  }
  // "TLS1.2" or "TLS1.3" from either provider.
  std::string NegotiatedVersion() {
    std::string v = Provider == pvOpenSSL ? OpenSSL.SSLVersion() : GnuTLS.SSLVersion();
    v.erase(std::remove(v.begin(), v.end(), 'v'), v.end());
    return v;
  }
  void Connect(const std::string& AHost, uint16_t APort) { Client.Connect(AHost, APort); }
};

std::string ProviderName(const testing::TestParamInfo<TProvider>& AInfo) {
  return AInfo.param == pvOpenSSL ? "OpenSSL" : "GnuTLS";
}

class TlsProviders : public testing::TestWithParam<TProvider> {};

}  // namespace

TEST_P(TlsProviders, ALPNChoicesAndServerName) {
  struct TCase {
    std::vector<std::string> Offer;
    std::string ServerSelects, Expected, WireOffer;
  };
  const TCase cases[] = {
      {{"h2"}, "h2", "h2", std::string("\x02h2")},
      {{"h2", "http/1.1"}, "http/1.1", "http/1.1", std::string("\x02h2\x08http/1.1")},
      {{"h2"}, "", "", std::string("\x02h2")},  // a server without ALPN
      {{"", "h2"}, "h2", "h2", std::string("\x02h2")},  // empty entries add nothing
      {{}, "h2", "", ""},                              // no offer at all
  };
  for (const auto& c : cases) {
    TPeer peer({c.ServerSelects, 0, 0, false, false, 1,
                [](SSL* ssl, int) { SSLWriteAll(ssl, "ok"), SSLReadCount(ssl, 1); }});
    TClientUnderTest client(GetParam());
    client.Offer(c.Offer);
    client.Connect("localhost", peer.Port());
    EXPECT_EQ(client.ALPN(), c.Expected) << c.WireOffer;
    EXPECT_EQ(client.Handler().ReadString(2), "ok");
    client.Client.Disconnect();
    EXPECT_EQ(client.ALPN(), "");  // no session after the close
    peer.Join();
    ASSERT_EQ(peer.Seen.size(), 1u);
    EXPECT_EQ(peer.Seen[0].ALPNOffer, c.WireOffer);
    EXPECT_EQ(peer.Seen[0].ServerName, "localhost");
  }
}

// Verification is on unless turned off: the chain against the CA file (else the system's
// store) and the certificate against the host name, or the address for an IP literal.
TEST_P(TlsProviders, CertificateVerification) {
  struct TCase {
    const char* Name;
    std::string CAFile, Host, URIToCheck;
    bool Off;
    const char* OpenSSLReason;  // nullptr: connects
    const char* GnuTLSReason;
  };
  const TCase cases[] = {
      {"system store only", "", "localhost", "", false, "unable to get local issuer certificate",
       "The certificate issuer is unknown."},
      {"CA file", PKI().CAFile, "localhost", "", false, nullptr, nullptr},
      {"unrelated CA file", PKI().OtherCAFile, "localhost", "", false,
       "unable to get local issuer certificate", "The certificate issuer is unknown."},
      {"wrong host name", PKI().CAFile, "localhost", "https://other.example/", false,
       "hostname mismatch", "The name in the certificate does not match the expected."},
      {"address not in the certificate", PKI().CAFile, "127.0.0.1", "", false,
       "IP address mismatch", "The name in the certificate does not match the expected."},
      {"turned off", PKI().OtherCAFile, "127.0.0.1", "https://other.example/", true, nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    TPeer peer({"", 0, 0, false, false, 1, [](SSL* ssl, int) { SSLReadCount(ssl, 1); }});
    TClientUnderTest client(GetParam());
    client.Trust(c.CAFile);
    if (c.Off) client.VerifyOff();
    client.Handler().SetURIToCheck(c.URIToCheck);
    const char* reason = GetParam() == pvOpenSSL ? c.OpenSSLReason : c.GnuTLSReason;
    try {
      client.Connect(c.Host, peer.Port());
      EXPECT_EQ(reason, nullptr) << c.Name;
      EXPECT_TRUE(client.Client.Connected());
    } catch (const SChannelError& e) {
      ASSERT_NE(reason, nullptr) << c.Name << ": " << e.what();
      EXPECT_EQ(e.Message().rfind("SChannel initialization error: gnutls_handshake: ", 0), 0u)
          << e.what();
      EXPECT_NE(e.Message().find("Certificate status = "), std::string::npos) << e.what();
      EXPECT_NE(e.Message().find(reason), std::string::npos) << c.Name << ": " << e.what();
      EXPECT_NE(e.CertStatus, 0u) << c.Name;
      EXPECT_EQ(e.CertStatus, SChannelLastCertStatus());
      std::string why;
      EXPECT_EQ(ClassifyTLSFailure(e, &why), tfkCertificateRejected);
      EXPECT_NE(why.find(reason), std::string::npos) << why;
    } catch (const EIdOpenSSLError& e) {
      ASSERT_NE(reason, nullptr) << c.Name << ": " << e.what();
      EXPECT_EQ(e.Message().rfind("Error connecting with SSL.\r\n", 0), 0u) << e.what();
      EXPECT_NE(e.Message().find(std::string("certificate verify failed: ") + reason),
                std::string::npos)
          << c.Name << ": " << e.what();
      std::string why;
      EXPECT_EQ(ClassifyTLSFailure(e, &why), tfkCertificateRejected);
      EXPECT_EQ(why, reason);
    }
    EXPECT_EQ(client.Client.Connected(), reason == nullptr) << c.Name;
    client.Client.Disconnect();
  }
}

// Every failure says its kind by type, the same with either provider, and keeps its class and
// message: the CA file (missing, or holding no certificate), a server that speaks no TLS, a
// refused certificate; a refused connect stays a socket error.
TEST_P(TlsProviders, FailureKinds) {
  const std::string empty = (PKI().Dir / "empty.pem").string();
  std::fclose(std::fopen(empty.c_str(), "w"));
  struct TCase {
    const char* Name;
    std::string CAFile;
    enum { kListener, kPlainPeer, kTLSPeer, kNobody } Peer;
    TTLSFailureKind Kind;
  };
  const TCase cases[] = {
      {"CA file missing", "/nonexistent/ca.pem", TCase::kListener, tfkTrustFile},
      {"CA file without a certificate", empty, TCase::kListener, tfkTrustFile},
      {"server speaks no TLS", PKI().CAFile, TCase::kPlainPeer, tfkHandshake},
      {"certificate refused", PKI().OtherCAFile, TCase::kTLSPeer, tfkCertificateRejected},
      {"connect refused", PKI().CAFile, TCase::kNobody, tfkNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The listener takes the connection into its backlog and never answers.
    TTestListener listener;
    std::unique_ptr<TTestServer> plain;
    std::unique_ptr<TPeer> peer;
    uint16_t port = listener.Port();
    if (c.Peer == TCase::kPlainPeer) {
      plain = std::make_unique<TTestServer>([](int fd) {
        // The whole ClientHello is read, so that the close that follows is no reset.
        const std::string header = RecvCount(fd, 5);
        if (header.size() == 5)
          RecvCount(fd, static_cast<uint8_t>(header[3]) << 8 | static_cast<uint8_t>(header[4]));
        SendAll(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
        RecvCount(fd, 1);  // until the client gives up
      });
      port = plain->Port();
    } else if (c.Peer == TCase::kTLSPeer) {
      peer = std::make_unique<TPeer>(TPeer::TOptions{});
      port = peer->Port();
    } else if (c.Peer == TCase::kNobody) {
      TTestListener gone;
      port = gone.Port();
    }
    TClientUnderTest client(GetParam());
    client.Trust(c.CAFile);
    client.Client.SetConnectTimeout(5000);
    try {
      client.Connect("localhost", port);
      ADD_FAILURE() << "connected";
    } catch (const std::exception& e) {
      EXPECT_EQ(ClassifyTLSFailure(e), c.Kind) << e.what();
      if (c.Kind != tfkNone) {
        EXPECT_TRUE(dynamic_cast<const EIdOpenSSLError*>(&e) ||
                    dynamic_cast<const SChannelError*>(&e))
            << e.what();
      }
    }
  }
}

TEST_P(TlsProviders, ClientCertificateOnRequest) {
  TPeer peer({"", 0, 0, true, false, 1, nullptr});
  TClientUnderTest client(GetParam());
  int asked = 0;
  if (GetParam() == pvOpenSSL) {
    client.OpenSSL.SSLOptions().SetCertFile(ClientCertificate().CertFile);
    client.OpenSSL.SSLOptions().SetKeyFile(ClientCertificate().KeyFile);
  } else {
    // The application answers the request from the event.
    client.GnuTLS.SetOnCredentials([&](TObject* ASender) {
      ++asked;
      auto* handler = static_cast<TqelIdSSLIOHandlerSocketSChannel*>(ASender);
      handler->SetCertFile(ClientCertificate().CertFile);
      handler->SetKeyFile(ClientCertificate().KeyFile);
    });
  }
  client.Connect("localhost", peer.Port());
  client.Client.Disconnect();
  peer.Join();
  ASSERT_EQ(peer.Seen.size(), 1u);
  EXPECT_EQ(peer.Seen[0].ClientSubject, "/CN=Halyard Client");
  if (GetParam() == pvGnuTLS) {
    EXPECT_EQ(asked, 1);
  }
}

// A version names the only one allowed by the GnuTLS provider, the lowest one by the OpenSSL
// handler.
TEST_P(TlsProviders, VersionLimitedServers) {
  struct TCase {
    int ServerMin, ServerMax;
    TwsTLSVersions Client;
    std::string OpenSSL, GnuTLS;  // the version negotiated; "" = the handshake fails
  };
  const TCase cases[] = {
      {TLS1_2_VERSION, TLS1_2_VERSION, tlsUndefined, "TLS1.2", "TLS1.2"},
      {TLS1_3_VERSION, TLS1_3_VERSION, tlsUndefined, "TLS1.3", "TLS1.3"},
      {TLS1_2_VERSION, TLS1_3_VERSION, tls1_2, "TLS1.3", "TLS1.2"},
      {TLS1_2_VERSION, TLS1_2_VERSION, tls1_3, "", ""},
      {TLS1_3_VERSION, TLS1_3_VERSION, tls1_2, "TLS1.3", ""},
  };
  for (const auto& c : cases) {
    const std::string& expected = GetParam() == pvOpenSSL ? c.OpenSSL : c.GnuTLS;
    TPeer peer({"", c.ServerMin, c.ServerMax, false, false, 1, nullptr});
    TClientUnderTest client(GetParam());
    if (c.Client != tlsUndefined) client.Version(c.Client);
    try {
      client.Connect("localhost", peer.Port());
      EXPECT_EQ(client.NegotiatedVersion(), expected);
    } catch (const Exception& e) {
      EXPECT_EQ("", expected) << e.what();
    }
    client.Client.Disconnect();
  }
}

// A connect time-out bounds the TLS handshake too: a server that accepts and stays silent ends
// the connect in time, as a connect time-out naming the handshake (not after the handshake's
// own 30 s, as a TLS failure).
TEST_P(TlsProviders, ConnectTimeOutBoundsTheHandshake) {
  TTestListener silent;  // the kernel accepts; nobody ever answers
  TClientUnderTest client(GetParam());
  client.Client.SetReadTimeout(-1);
  client.Client.SetConnectTimeout(300);
  const uint64_t start = GetTickCount64();
  try {
    client.Connect("127.0.0.1", silent.Port());
    ADD_FAILURE() << "connected";
  } catch (const EIdConnectTimeout& e) {
    EXPECT_STREQ(e.what(), "The TLS handshake timed out after 300 ms.");
  }
  EXPECT_LT(GetTickCount64() - start, 3000u);
  EXPECT_FALSE(client.Client.Connected());
}

// A peer ending with close_notify and one just closing the connection: both are the end of
// the data (a graceful close), and the client answers its own close with close_notify.
TEST_P(TlsProviders, PeerClosesWithAndWithoutCloseNotify) {
  std::vector<std::string> clientEnds;
  TPeer peer({"", 0, 0, false, false, 3, [&](SSL* ssl, int n) {
                SSLWriteAll(ssl, "bye\n");
                if (n == 0) SSL_shutdown(ssl);  // close_notify, then the socket closes
                if (n == 2) clientEnds.push_back(ClientEnding(ssl));
              }});
  TClientUnderTest client(GetParam());
  for (int n = 0; n < 2; ++n) {
    client.Connect("localhost", peer.Port());
    EXPECT_EQ(client.Handler().ReadLn(), "bye");
    TIdBytes b;
    EXPECT_THROW(client.Handler().ReadBytes(b, 1), EIdConnClosedGracefully) << n;
    client.Client.Disconnect();
  }
  client.Connect("localhost", peer.Port());
  EXPECT_EQ(client.Handler().ReadLn(), "bye");
  client.Client.Disconnect();
  peer.Join();
  EXPECT_EQ(clientEnds, std::vector<std::string>{"close_notify"});
}

// 10 MB each way at once: a reader thread takes the echo while the main thread writes.
TEST_P(TlsProviders, TenMegabytesBothWays) {
  const size_t total = 10 << 20;
  TPeer peer({"", 0, 0, false, false, 1, [&](SSL* ssl, int) {
                for (size_t done = 0; done < total;) {
                  std::string chunk = SSLReadCount(ssl, 65536);
                  if (chunk.empty()) return;
                  SSLWriteAll(ssl, chunk);
                  done += chunk.size();
                }
              }});
  TClientUnderTest client(GetParam());
  client.Connect("localhost", peer.Port());
  TIdIOHandler& io = client.Handler();
  std::string received;
  std::thread reader([&] {
    try {
      while (received.size() < total) {
        if (io.InputBufferIsEmpty() && !io.CheckForDataOnSource(100)) continue;
        TIdBytes bytes;
        io.ReadBytes(bytes, io.InputBuffer()->Size());
        received.append(bytes.begin(), bytes.end());
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  });
  std::string sent;
  for (int i = 0; sent.size() < total; ++i) {
    std::string chunk(70001, static_cast<char>('A' + i % 26));
    chunk.resize(std::min(chunk.size(), total - sent.size()));
    io.Write(chunk);
    sent += chunk;
  }
  reader.join();
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
  client.Client.Disconnect();
}

// A poll must come back after its time-out when only records without data (TLS 1.3 session
// tickets) arrived, and the rest of a record already decrypted counts as readable at once.
TEST_P(TlsProviders, PollsHonourTheirTimeOut) {
  TPeer peer({"", 0, 0, false, false, 1, [](SSL* ssl, int) {
                if (SSLReadCount(ssl, 4) != "ping") return;
                SSLWriteAll(ssl, "pongmore");  // one record
                SSLReadCount(ssl, 1);
              }});
  TClientUnderTest client(GetParam());
  client.Connect("localhost", peer.Port());
  const uint64_t start = GetTickCount64();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(client.Handler().CheckForDataOnSource(20));
  EXPECT_LT(GetTickCount64() - start, 5000u);  // far below the 10 s read time-out
  // Reads of 4 octets leave the rest of the record decrypted in the session, with nothing on
  // the socket.
  client.Handler().SetRecvBufferSize(4);
  client.Handler().Write(std::string("ping"));
  EXPECT_EQ(client.Handler().ReadString(4), "pong");
  if (GetParam() == pvGnuTLS) {
    EXPECT_GT(SChannelPending(client.GnuTLS.Session().get()), 0u);
  }
  EXPECT_TRUE(client.Handler().Readable(0));
  EXPECT_EQ(client.Handler().ReadString(4), "more");
  client.Client.Disconnect();
}

TEST_P(TlsProviders, CloseFromAnotherThreadWakesTheReader) {
  TPeer peer({"", 0, 0, false, false, 1, [](SSL* ssl, int) { SSLReadCount(ssl, 1); }});
  TClientUnderTest client(GetParam());
  client.Client.SetReadTimeout(-1);
  client.Connect("localhost", peer.Port());
  std::atomic<bool> started{false}, failed{false};
  std::thread reader([&] {
    try {
      started = true;
      TIdBytes bytes;
      client.Handler().ReadBytes(bytes, 1);
    } catch (const EIdException&) {
      failed = true;
    }
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.Client.Disconnect(false);
  reader.join();
  EXPECT_TRUE(failed);
  EXPECT_FALSE(client.Client.Connected());
}

INSTANTIATE_TEST_SUITE_P(Both, TlsProviders, testing::Values(pvOpenSSL, pvGnuTLS), ProviderName);

// ---------------------------------------------------------------- GnuTLS provider only

// Two connections failing at the same time on two threads each report their own reason.
TEST(GnuTLSProvider, FailureReasonsStayWithTheirConnection) {
  const int rounds = 8;
  TPeer cut({"", 0, 0, false, true, rounds, nullptr});
  TPeer wrongName({"", 0, 0, false, false, rounds, nullptr});
  auto run = [&](bool AVerify, uint16_t APort, const char* AExpected, std::string& VFailure) {
    for (int i = 0; i < rounds; ++i) {
      TClientUnderTest client(pvGnuTLS);
      if (AVerify) client.Trust(PKI().CAFile);
      try {
        client.Connect(AVerify ? "127.0.0.1" : "localhost", APort);
        VFailure = "connected";
      } catch (const SChannelError& e) {
        if (e.Message().find(AExpected) == std::string::npos ||
            SChannelLastError().find(AExpected) == std::string::npos)
          VFailure = e.Message() + " / " + SChannelLastError();
      }
    }
  };
  std::string cutFailure, nameFailure;
  std::thread other([&] { run(true, wrongName.Port(), "Certificate status", nameFailure); });
  run(false, cut.Port(), "terminated", cutFailure);
  other.join();
  EXPECT_EQ(cutFailure, "");
  EXPECT_EQ(nameFailure, "");
}

// A trust file that cannot be loaded fails the open; once it is there, the next open works.
TEST(GnuTLSProvider, FailedSetUpIsTriedAgain) {
  const std::string later = (PKI().Dir / "later-ca.pem").string();
  TPeer peer({"", 0, 0, false, false, 2, nullptr});
  TClientUnderTest first(pvGnuTLS);
  first.Trust(later);
  try {
    first.Connect("localhost", peer.Port());
    FAIL();
  } catch (const SChannelError& e) {
    EXPECT_EQ(std::string(e.what()),
              "SChannel initialization error: gnutls_certificate_set_x509_trust_file(" + later +
                  "): Error while reading file.");
    EXPECT_EQ(e.CertStatus, 0u);
  }
  first.Client.Disconnect();
  std::filesystem::copy_file(PKI().CAFile, later);
  // The first connection was refused before its handshake; the peer still waits for one.
  TClientUnderTest second(pvGnuTLS);
  second.Trust(later);
  second.Connect("localhost", peer.Port());
  EXPECT_TRUE(second.Client.Connected());
  second.Client.Disconnect();
}

TEST(GnuTLSProvider, PeerClosingMidHandshakeAndDefaults) {
  TPeer peer({"", 0, 0, false, true, 1, nullptr});
  TClientUnderTest client(pvGnuTLS);
  try {
    client.Connect("localhost", peer.Port());
    FAIL();
  } catch (const SChannelError& e) {
    EXPECT_EQ(e.Message().rfind("SChannel initialization error: gnutls_handshake: ", 0), 0u)
        << e.what();
    EXPECT_EQ(e.CertStatus, 0u);
  }
  EXPECT_FALSE(client.Client.Connected());
  // A new handler (and a clone) starts with TLS 1.0 only, verification on and no ALPN list.
  auto clone = client.GnuTLS.Clone();
  auto* fresh = dynamic_cast<TqelIdSSLIOHandlerSocketSChannel*>(clone.get());
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->TLSVersion(), tls1_0);
  EXPECT_TRUE(fresh->VerifyCertificate());
  EXPECT_EQ(fresh->ALPNProtocols().Count(), 0);
  EXPECT_TRUE(fresh->PassThrough());
  EXPECT_EQ(fresh->GetALPNProtocol(), "");
}

// The readiness-driven calls of a reader thread, through the session.
TEST(GnuTLSProvider, WaitReadAvailableAndWriteSome) {
  const size_t total = 4 << 20;
  std::atomic<bool> drain{false};
  std::string received;
  TPeer peer({"", 0, 0, false, false, 1, [&](SSL* ssl, int) {
                SSLWriteAll(ssl, "pongmore");  // one record
                while (!drain) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                received = SSLReadCount(ssl, total);
                SSL_shutdown(ssl);
              }});
  TClientUnderTest client(pvGnuTLS);
  client.Connect("localhost", peer.Port());
  TIdIOHandler& io = client.GnuTLS;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  // Reads of 4 octets leave the rest of the record in the session: it counts as readable
  // although the socket has nothing.
  io.SetRecvBufferSize(4);
  EXPECT_EQ(io.ReadString(4), "pong");
  EXPECT_EQ(io.WaitFor(true, false, 5000, wake), TIdIOHandler::wfReadable);
  EXPECT_EQ(io.ReadAvailable(), 4);
  EXPECT_EQ(io.ReadString(4), "more");
  EXPECT_EQ(io.WaitFor(true, false, 20, wake), 0);
  uint64_t one = 1;
  ASSERT_EQ(::write(wake, &one, sizeof(one)), 8);
  EXPECT_EQ(io.WaitFor(true, false, IdTimeoutInfinite, wake), TIdIOHandler::wfWoken);

  // The peer reads nothing until the socket is full; the blocked record is offered again.
  std::string data(total, '\0');
  for (size_t i = 0; i < total; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  size_t sent = 0;
  bool blocked = false;
  while (sent < total) {
    const int n = io.WriteSome(reinterpret_cast<const uint8_t*>(data.data()) + sent,
                               static_cast<int>(std::min<size_t>(total - sent, 50000)));
    sent += static_cast<size_t>(n);
    if (n == 0) {  // the socket is full: let the peer read from now on, and wait for room
      blocked = drain = true;
      EXPECT_NE(io.WaitFor(false, true, 10000) & TIdIOHandler::wfWritable, 0);
    }
  }
  EXPECT_TRUE(blocked);
  drain = true;
  // The peer's close_notify after it has read everything: a graceful end.
  int rounds = 0;
  while (!io.ClosedGracefully() && ++rounds < 1000) {
    io.WaitFor(true, false, 5000);
    EXPECT_EQ(io.ReadAvailable(), 0);
  }
  EXPECT_TRUE(io.ClosedGracefully());
  EXPECT_TRUE(client.GnuTLS.Session()->PeerClosedCleanly);
  peer.Join();
  EXPECT_EQ(received.size(), total);
  EXPECT_TRUE(received == data);
  ::close(wake);
  client.Client.Disconnect();
}

#endif  // HALYARD_HAVE_GNUTLS
