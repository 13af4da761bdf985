// The TCP client component over the GnuTLS provider (TLS option IOHandler = iohSChannel):
// options reach the handler, ALPN is reported, data flows in both modes.
#if defined(HALYARD_HAVE_GNUTLS) && defined(HALYARD_HAVE_TCP)
#include <gtest/gtest.h>

#include <mutex>

#include "tcp/qelTCP_Client.h"
#include "tests/tcp/TcpTestPeers.h"
#include "tests/tls/TlsTestPeer.h"
#include "tls/qelSSL_SChannel_Tarn.h"

TEST(GnuTLSProviderInTCPClient, EchoWithALPNAndVerificationInBothModes) {
  TTestPKI pki;
  for (TqelTCPMode mode : {tcpmDefault, tcpmCommands}) {
    SCOPED_TRACE(mode == tcpmDefault ? "default" : "commands");
    TTlsTestServer::TOptions o;
    o.PKI = &pki;
    o.SelectALPN = "h2";
    o.Script = [](SSL* ssl, int) {
      char buf[16384];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0) SSLWriteAll(ssl, std::string(buf, n));
    };
    TTlsTestServer server(o);
    std::mutex m;
    std::string data, alpn, failure;
    std::atomic<bool> connected{false}, disconnected{false};
    TqelTCPClient c;
    c.OnConnect = [&](TqelTCPConnection* AConnection) {
      std::lock_guard<std::mutex> lock(m);
      alpn = static_cast<TqelTCPConnectionClient*>(AConnection)->ALPNProtocol();
      connected = true;
    };
    c.OnDisconnect = [&](TqelTCPConnection*) { disconnected = true; };
    c.OnBinary = [&](TqelTCPConnection*, TMemoryStream* d) {
      std::lock_guard<std::mutex> lock(m);
      data.append(reinterpret_cast<const char*>(d->Memory()), static_cast<size_t>(d->Size()));
    };
    c.OnException = [&](TqelTCPConnection*, const std::exception& e) {
      std::lock_guard<std::mutex> lock(m);
      failure = e.what();
    };
    c.SetHost("localhost");
    c.SetPort(server.Port());
    c.SetTLS(true);
    c.TLSOptions()->SetIOHandler(iohSChannel);
    c.TLSOptions()->SetVerifyCertificate(true);
    c.TLSOptions()->SetRootCertFile(pki.CAFile);
    c.TLSOptions()->ALPNProtocols()->Add("h2");
    c.SetTCPMode(mode);
    const TIdBytes hello{'h', 'e', 'l', 'l', 'o'};
    if (mode == tcpmDefault) {
      c.SetActive(true);
      ASSERT_TRUE(c.Active()) << failure;
      c.Connection()->WriteBytes(hello);
    } else {
      c.AddCommand(tcmActive);
      c.AddBytes(hello);
    }
    ASSERT_TRUE(PumpUntil([&] {
      std::lock_guard<std::mutex> lock(m);
      return data == "hello" || !failure.empty();
    }));
    {
      std::lock_guard<std::mutex> lock(m);
      EXPECT_EQ(failure, "");
      EXPECT_EQ(data, "hello");
      EXPECT_EQ(alpn, "h2");
    }
    if (mode == tcpmDefault)
      c.SetActive(false);
    else
      c.AddCommand(tcmNotActive);
    ASSERT_TRUE(PumpUntil([&] { return disconnected.load() && !c.Connection(); }));
    server.Join();
    ASSERT_EQ(server.Seen.size(), 1u);
    EXPECT_EQ(server.Seen[0].ServerName, "localhost");
    EXPECT_EQ(server.Seen[0].ALPNOffer, std::string("\x02h2"));
  }
}

// A certificate the options do not trust: the activation fails with the provider's reason.
TEST(GnuTLSProviderInTCPClient, UntrustedServerFailsActivation) {
  TTestPKI pki;
  TTlsTestServer::TOptions o;
  o.PKI = &pki;
  TTlsTestServer server(o);
  std::mutex m;
  std::string failure;
  TqelTCPClient c;
  c.OnException = [&](TqelTCPConnection*, const std::exception& e) {
    std::lock_guard<std::mutex> lock(m);
    failure = e.what();
  };
  c.SetHost("localhost");
  c.SetPort(server.Port());
  c.SetTLS(true);
  c.TLSOptions()->SetIOHandler(iohSChannel);
  c.TLSOptions()->SetVerifyCertificate(true);
  c.TLSOptions()->SetRootCertFile(pki.OtherCAFile);
  try {
    c.SetActive(true);
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(m);
    failure = e.what();
  }
  PumpUntil([&] {
    std::lock_guard<std::mutex> lock(m);
    return !failure.empty();
  });
  EXPECT_FALSE(c.Active());
  std::lock_guard<std::mutex> lock(m);
  EXPECT_NE(failure.find("SChannel initialization error: gnutls_handshake: "), std::string::npos)
      << failure;
  EXPECT_NE(failure.find("The certificate issuer is unknown."), std::string::npos) << failure;
}

#endif
