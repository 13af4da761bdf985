// The TCP client component over the GnuTLS provider (TLS option IOHandler = iohSChannel):
// options reach the handler, ALPN is reported, data flows in both modes; verification is on by
// default with either provider.
#if defined(HALYARD_HAVE_GNUTLS) && defined(HALYARD_HAVE_TCP)
#include <gtest/gtest.h>

#include <mutex>

#include "tcp/qelTCP_Client.h"
#include "tests/tcp/TcpTestPeers.h"
#include "tests/tls/TlsTestPeer.h"
#include "tls/qelSSL_SChannel_Tarn.h"

TEST(GnuTLSProviderInTCPClient, EchoWithALPNAndVerificationInBothModes) {
  TTestPKI pki;
  // tcpmDefault drives the client with direct calls (SetActive, Connection()->WriteBytes), while
  // tcpmCommands queues the same steps with AddCommand and AddBytes, so each pass covers one of
  // the two paths against a fresh server.
  for (TqelTCPMode mode : {tcpmDefault, tcpmCommands}) {
    SCOPED_TRACE(mode == tcpmDefault ? "default" : "commands");
    TTlsTestServer::TOptions o;
    o.PKI = &pki;
    o.SelectALPN = "h2";
    // The server echoes every chunk it reads until SSL_read returns 0 or less, that is, until the
    // client closes or the session fails.
    o.Script = [](SSL* ssl, int) {
      char buf[16384];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0) SSLWriteAll(ssl, std::string(buf, n));
    };
    TTlsTestServer server(o);
    // The handlers write these strings under the mutex, and the pump predicates read them under it
    // too; the two flags are atomics so they can be read without the lock.
    std::mutex m;
    std::string data, alpn, failure;
    std::atomic<bool> connected{false}, disconnected{false};
    TqelTCPClient c;
    c.OnConnect = [&](TqelTCPConnection* AConnection) {
      std::lock_guard<std::mutex> lock(m);
      // ALPNProtocol lives on the client connection type, hence the cast; it is read in OnConnect,
      // so it records what the handshake agreed before any data moved.
      alpn = static_cast<TqelTCPConnectionClient*>(AConnection)->ALPNProtocol();
      connected = true;
    };
    c.OnDisconnect = [&](TqelTCPConnection*) { disconnected = true; };
    c.OnBinary = [&](TqelTCPConnection*, TMemoryStream* d) {
      std::lock_guard<std::mutex> lock(m);
      // Chunks are appended because the echo may arrive over more than one OnBinary call, so only
      // the joined string is compared.
      data.append(reinterpret_cast<const char*>(d->Memory()), static_cast<size_t>(d->Size()));
    };
    c.OnException = [&](TqelTCPConnection*, const std::exception& e) {
      std::lock_guard<std::mutex> lock(m);
      // Only the last exception's text is kept; it ends the wait below early and serves as the
      // message of the Active() assertion.
      failure = e.what();
    };
    c.SetHost("localhost");
    c.SetPort(server.Port());
    c.SetTLS(true);
    c.TLSOptions()->SetIOHandler(iohSChannel);
    // Trusting the test CA is what lets the default verification pass here;
    // VerificationIsOnByDefault shows the activation failing without it.
    c.TLSOptions()->SetRootCertFile(pki.CAFile);
    // The single offer "h2" reaches the server as "\x02h2": one length byte, 2, then the name.
    c.TLSOptions()->ALPNProtocols()->Add("h2");
    c.SetTCPMode(mode);
    const TIdBytes hello{'h', 'e', 'l', 'l', 'o'};
    if (mode == tcpmDefault) {
      c.SetActive(true);
      // Active() is checked straight after SetActive, so a failed handshake shows up here, with
      // the reason that OnException recorded.
      ASSERT_TRUE(c.Active()) << failure;
      c.Connection()->WriteBytes(hello);
    } else {
      // The bytes are queued after tcmActive, so they are sent once the queued activation has run.
      c.AddCommand(tcmActive);
      c.AddBytes(hello);
    }
    // The wait also ends on any failure, so a refused handshake is reported by the checks below
    // rather than holding the wait open.
    ASSERT_TRUE(PumpUntil([&] {
      std::lock_guard<std::mutex> lock(m);
      return data == "hello" || !failure.empty();
    }));
    {
      // The lock is taken again because the handlers may still be running when the wait ends.
      std::lock_guard<std::mutex> lock(m);
      EXPECT_EQ(failure, "");
      EXPECT_EQ(data, "hello");
      EXPECT_EQ(alpn, "h2");
    }
    // Deactivation uses the same path as activation: a direct call in default mode, a queued
    // command in command mode.
    if (mode == tcpmDefault)
      c.SetActive(false);
    else
      c.AddCommand(tcmNotActive);
    // Both the OnDisconnect call and the release of the connection are awaited, so the next pass
    // starts with no connection left.
    ASSERT_TRUE(PumpUntil([&] { return disconnected.load() && !c.Connection(); }));
    // Seen is read only after Join, once the server has recorded the handshake.
    server.Join();
    // Exactly one handshake is expected because each pass builds its own server.
    ASSERT_EQ(server.Seen.size(), 1u);
    EXPECT_EQ(server.Seen[0].ServerName, "localhost");
    EXPECT_EQ(server.Seen[0].ALPNOffer, std::string("\x02h2"));
  }
}

// The component verifies by default with either provider: a certificate the options do not
// trust, or that names another host, fails the activation with the provider's reason;
// VerifyCertificate false really turns the check off.
TEST(TLSInTCPClient, VerificationIsOnByDefault) {
  TTestPKI pki;
  struct TCase {
    const char* Name;
    std::string CAFile, Host;
    bool Off;
    const char* OpenSSLReason;  // nullptr: activates
    const char* GnuTLSReason;
  };
  // Each row gives the CA file, the host, whether verification is turned off, and the text each
  // provider's failure must contain; a nullptr reason means the activation must succeed.
  const TCase cases[] = {
      {"defaults", "", "localhost", false, "unable to get local issuer certificate",
       "The certificate issuer is unknown."},
      {"CA file", pki.CAFile, "localhost", false, nullptr, nullptr},
      {"unrelated CA file", pki.OtherCAFile, "localhost", false,
       "unable to get local issuer certificate", "The certificate issuer is unknown."},
      {"address not in the certificate", pki.CAFile, "127.0.0.1", false, "IP address mismatch",
       "The name in the certificate does not match the expected."},
      {"turned off", pki.OtherCAFile, "127.0.0.1", true, nullptr, nullptr},
  };
  for (TwsTLSIOHandler provider : {iohOpenSSL, iohSChannel}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(provider == iohOpenSSL ? "OpenSSL: " : "GnuTLS: ") + c.Name);
      const char* reason = provider == iohOpenSSL ? c.OpenSSLReason : c.GnuTLSReason;
      TTlsTestServer::TOptions o;
      o.PKI = &pki;
      // The connection stays until the client leaves, so that Active() is asked of a standing
      // one however slowly this runs.
      o.Script = [](SSL* ssl, int) { SSLReadCount(ssl, 1); };
      TTlsTestServer server(o);
      std::mutex m;
      std::string failure;
      TqelTCPClient client;
      // A failure can arrive through OnException or as an exception thrown by SetActive; both end
      // up in failure.
      client.OnException = [&](TqelTCPConnection*, const std::exception& e) {
        std::lock_guard<std::mutex> lock(m);
        failure = e.what();
      };
      client.SetHost(c.Host);
      client.SetPort(server.Port());
      client.SetTLS(true);
      client.TLSOptions()->SetIOHandler(provider);
      client.TLSOptions()->SetRootCertFile(c.CAFile);
      if (c.Off) client.TLSOptions()->SetVerifyCertificate(false);
      try {
        client.SetActive(true);
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(m);
        failure = e.what();
      }
      if (reason) {
        // The result is not asserted; if nothing arrives, the substring check below reports the
        // empty text.
        PumpUntil([&] {
          std::lock_guard<std::mutex> lock(m);
          return !failure.empty();
        });
        EXPECT_FALSE(client.Active());
        std::lock_guard<std::mutex> lock(m);
        // A substring match is used because the failure text may carry more than the provider's
        // own reason.
        EXPECT_NE(failure.find(reason), std::string::npos) << failure;
      } else {
        EXPECT_TRUE(client.Active()) << failure;
        // Deactivating ends the session, which lets the server script's read finish.
        client.SetActive(false);
      }
    }
  }
}

// The component hands its connect trace to the handler it connects with: with either provider
// the lookup, the TCP attempt and the handshake are reported in order, the handshake with
// what a verbose client prints of it.
TEST(TLSInTCPClient, ConnectTraceReportsEachStep) {
  TTestPKI pki;
  struct TCase {
    const char* Name;
    std::string CAFile;
    bool Off;
    std::string VerifyResult;  // "": not checked
    bool Fails;
  };
  // "verified" trusts the test CA; "not checked" trusts the unrelated CA with checking off;
  // "refused" trusts the unrelated CA with checking on, so the handshake fails.
  const TCase cases[] = {
      {"verified", pki.CAFile, false, "ok", false},
      {"not checked", pki.OtherCAFile, true, "", false},
      {"refused", pki.OtherCAFile, false, "", true},
  };
  for (TwsTLSIOHandler provider : {iohOpenSSL, iohSChannel}) {
    for (const auto& c : cases) {
      // The lowercase name is also the Provider string that the outcome must report.
      const std::string name = provider == iohOpenSSL ? "openssl" : "gnutls";
      SCOPED_TRACE(name + ": " + c.Name);
      TTlsTestServer::TOptions o;
      o.PKI = &pki;
      o.SelectALPN = "h2";
      o.Script = [](SSL* ssl, int) { SSLReadCount(ssl, 1); };
      TTlsTestServer server(o);
      std::mutex m;
      std::vector<std::string> events;
      TIdTLSOutcome outcome;
      std::string tlsError;
      auto add = [&](const std::string& e) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(e);
      };
      TIdConnectTrace trace;
      trace.ResolveStart = [&](const std::string& h) { add("resolve " + h); };
      trace.ResolveDone = [&](const std::string&, const std::vector<std::string>& a,
                              const std::string& e) { add("resolved " + a.at(0) + e); };
      trace.ConnectStart = [&](const std::string& ip, int, int f) {
        // The third argument is printed after "v"; the expected list requires 4 for the loopback
        // address.
        add("connect " + ip + " v" + std::to_string(f));
      };
      trace.ConnectDone = [&](const std::string& ip, int, const std::string& e) {
        add("connected " + ip + e);
      };
      trace.TLSStart = [&](const std::string& h) { add("tls " + h); };
      // The whole outcome and the error text are copied under the lock for the checks after
      // SetActive returns.
      trace.TLSDone = [&](const TIdTLSOutcome& AOutcome, const std::string& e) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back("tls done");
        outcome = AOutcome;
        tlsError = e;
      };
      TqelTCPClient client;
      // The handler is empty because this test reads failures from the trace, not from the
      // component's exception event.
      client.OnException = [](TqelTCPConnection*, const std::exception&) {};
      client.SetConnectTrace(trace);
      client.SetHost("localhost");
      client.SetPort(server.Port());
      client.SetTLS(true);
      client.TLSOptions()->SetIOHandler(provider);
      client.TLSOptions()->SetRootCertFile(c.CAFile);
      client.TLSOptions()->ALPNProtocols()->Add("h2");
      if (c.Off) client.TLSOptions()->SetVerifyCertificate(false);
      // No try surrounds this call, so the refused case must return with Active() false rather
      // than throw.
      client.SetActive(true);
      EXPECT_EQ(client.Active(), !c.Fails);
      std::lock_guard<std::mutex> lock(m);
      // Every case expects the same six events in the same order; a refused handshake still ends
      // with "tls done".
      EXPECT_EQ(events, (std::vector<std::string>{"resolve localhost", "resolved 127.0.0.1",
                                                  "connect 127.0.0.1 v4", "connected 127.0.0.1",
                                                  "tls localhost", "tls done"}));
      EXPECT_EQ(outcome.Provider, name);
      // Verify records whether checking was asked for; Verified, checked below, records whether it
      // passed.
      EXPECT_EQ(outcome.Verify, !c.Off);
      if (c.Fails) {
        EXPECT_NE(tlsError, "");
        EXPECT_FALSE(outcome.Verified);
        EXPECT_EQ(outcome.Chain, std::vector<std::string>{"/CN=localhost"});  // who answered
        // The reason in the library's words, as the failure carries it.
        const char* reason = provider == iohOpenSSL ? "unable to get local issuer certificate"
                                                    : "The certificate issuer is unknown.";
        EXPECT_NE(outcome.VerifyResult.find(reason), std::string::npos) << outcome.VerifyResult;
        // The refused client is not active, so the success checks and the SetActive(false) call
        // are skipped.
        continue;
      }
      EXPECT_EQ(tlsError, "");
      EXPECT_TRUE(outcome.Version == "TLSv1.3" || outcome.Version == "TLSv1.2") << outcome.Version;
      EXPECT_NE(outcome.Cipher, "");
      EXPECT_EQ(outcome.ALPN, "h2");
      EXPECT_EQ(outcome.Verified, !c.Off);
      // "ok" when the chain was checked and passed, "" when checking was off.
      EXPECT_EQ(outcome.VerifyResult, c.VerifyResult);
      EXPECT_EQ(outcome.Chain, std::vector<std::string>{"/CN=localhost"});
      client.SetActive(false);
    }
  }
}

#endif
