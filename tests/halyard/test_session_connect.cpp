// How a Session's connect fails, as its callers see it (errc and message): each phase bounded
// by connect_timeout, the CA file trusted alone, a missing CA file, names that do not resolve,
// refused connections and TLS handshakes that fail. Servers are in-process, on 127.0.0.1.
#include <gtest/gtest.h>

#include <halyard/halyard.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "tests/tls/TlsTestPeer.h"

namespace {

using namespace std::chrono_literals;

const TTestPKI& PKI() {
  static TTestPKI pki;
  return pki;
}

// A port nothing listens on (bound, then closed).
uint16_t ClosedPort() {
  TTestListener listener;
  return listener.Port();
}

// What a call to aURL ended with: "<errc> <message>" ("ok" when it did not fail).
std::string Outcome(const halyard::Options& aOptions, const std::string& aURL) {
  try {
    halyard::Session session(aOptions);
    session.get(aURL);
    return "ok";
  } catch (const halyard::Error& e) {
    return std::to_string(static_cast<int>(e.value())) + " " + e.what();
  }
}

// Sets SSL_CERT_FILE (the system's trusted certificates, as OpenSSL reads them) for a scope.
struct TSystemTrust {
  const char* Old = std::getenv("SSL_CERT_FILE");
  std::string Saved = Old ? Old : "";
  explicit TSystemTrust(const std::string& aFile) {
    if (!aFile.empty()) ::setenv("SSL_CERT_FILE", aFile.c_str(), 1);
  }
  ~TSystemTrust() {
    if (Old)
      ::setenv("SSL_CERT_FILE", Saved.c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
  }
};

}  // namespace

TEST(SessionConnect, FailuresByCause) {
  enum TServer { none, silent, tls, tls11 };
  struct TCase {
    const char* Name;
    TServer Server;
    halyard::TlsProvider Provider;
    std::string CAFile;
    std::string SystemCAFile;  // what SSL_CERT_FILE names ("" : left as it is)
    std::string Host;          // "" : 127.0.0.1 and the server's port (or a closed one)
    std::string Expected;      // "<errc> <start of the message>"
  };
  const auto openssl = halyard::TlsProvider::openssl;
  const auto gnutls = halyard::TlsProvider::gnutls;
  const TCase cases[] = {
      {"silent server, OpenSSL", silent, openssl, PKI().CAFile, "", "",
       "28 Connection timed out: The TLS handshake timed out after 500 ms."},
      {"silent server, GnuTLS", silent, gnutls, PKI().CAFile, "", "",
       "28 Connection timed out: The TLS handshake timed out after 500 ms."},
      {"the CA file alone is trusted, OpenSSL", tls, openssl, PKI().OtherCAFile, PKI().CAFile,
       "localhost", "60 SSL certificate problem: "},
      {"the CA file alone is trusted, GnuTLS", tls, gnutls, PKI().OtherCAFile, PKI().CAFile,
       "localhost", "60 SSL certificate problem: "},
      {"missing CA file, OpenSSL", silent, openssl, "/nonexistent/ca.pem", "", "",
       "77 error setting certificate file: /nonex"},
      {"missing CA file, GnuTLS", silent, gnutls, "/nonexistent/ca.pem", "", "",
       "77 error setting certificate file: /nonex"},
      {"TLS 1.1 only server, GnuTLS", tls11, gnutls, PKI().CAFile, "", "localhost",
       "35 TLS handshake failed: "},
      {"TLS 1.1 only server, OpenSSL", tls11, openssl, PKI().CAFile, "", "localhost",
       "35 TLS handshake failed: "},
      {"host not found", none, openssl, "", "", "no-such-host.invalid",
       "6 Could not resolve host: no-such-host.invalid"},
      {"refused", none, openssl, "", "", "", "7 Failed to connect: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<TTestListener> listener;
    std::unique_ptr<TTlsTestServer> server;
    uint16_t port = ClosedPort();
    if (c.Server == silent) {
      listener = std::make_unique<TTestListener>();
      port = listener->Port();
    } else if (c.Server != none) {
      TTlsTestServer::TOptions options{&PKI(), "", false, 1, nullptr};
      if (c.Server == tls11) options.MaxVersion = TLS1_1_VERSION;
      server = std::make_unique<TTlsTestServer>(options);
      port = server->Port();
    }
    TSystemTrust trust(c.SystemCAFile);
    const halyard::Options options{
        .ca_file = c.CAFile, .connect_timeout = 500ms, .timeout = 5s, .tls_provider = c.Provider};
    const std::string host = c.Host.empty() ? "127.0.0.1" : c.Host;
    const auto start = std::chrono::steady_clock::now();
    const std::string outcome =
        Outcome(options, "https://" + host + ":" + std::to_string(port) + "/");
    EXPECT_EQ(outcome.substr(0, c.Expected.size()), c.Expected) << outcome;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
}
