// TLS through real proxies to the local test services.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "net/IdConnectThroughHttpProxy.h"
#include "net/http1/IdHTTP.h"
#include "net/IdSocks.h"
#include "net/IdTCPClient.h"
#include "tests/proxy/ProxyDaemons.h"
#include "tls/qelIdSSLIOHandlerSocketOpenSSL.h"

using proxytest::TDaemon;

namespace {

// The NAME=VALUE lines the test services' fixture wrote.
const std::map<std::string, std::string>& Services() {
  static const std::map<std::string, std::string> values = [] {
    std::map<std::string, std::string> result;
    const char* file = std::getenv("HALYARD_TESTSERVERS_ENV");
    std::istringstream lines(file ? proxytest::ReadFile(file) : "");
    for (std::string line; std::getline(lines, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) result[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return result;
  }();
  return values;
}

struct TTarget {
  std::string Host;
  uint16_t Port = 0;
};

// Host and port of the request-inspection service (https://127.0.0.1:PORT).
TTarget Httpbin() {
  const auto it = Services().find("HALYARD_HTTPBIN_URL");
  if (it == Services().end()) return {};
  const std::string url = it->second;
  const size_t colon = url.rfind(':');
  return {url.substr(8, colon - 8), static_cast<uint16_t>(std::stoi(url.substr(colon + 1)))};
}

// A TLS handler that verifies the services' certificate.
void VerifyServices(TIdSSLIOHandlerSocketOpenSSL& AHandler, const char* AALPN) {
  AHandler.SetPassThrough(false);
  AHandler.SSLOptions().SetMode(sslmClient);
  AHandler.SSLOptions().SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
  AHandler.SSLOptions().SetRootCertFile(Services().at("HALYARD_CA_FILE"));
  AHandler.SSLOptions().SetVerifyMode({sslvrfPeer});
  AHandler.ALPNProtocols().Add(AALPN);
}

// Connects with TLS (certificate verified) through AProxy to AHost:APort and returns the
// status line of GET /get, or "<exception type>: <message>".
std::string GetThrough(TIdCustomTransparentProxy& AProxy, const std::string& AHost,
                       uint16_t APort) {
  TqelIdSSLIOHandlerSocketOpenSSL handler;
  VerifyServices(handler, "http/1.1");
  handler.SetTransparentProxy(&AProxy);
  TIdTCPClient client;
  client.SetIOHandler(&handler);
  client.SetConnectTimeout(10000);
  client.SetReadTimeout(10000);
  try {
    client.Connect(AHost, APort);
    handler.Write("GET /get HTTP/1.1\r\nHost: " + AHost + ":" + std::to_string(APort) +
                  "\r\nConnection: close\r\n\r\n");
    const std::string status = handler.ReadLn();
    client.Disconnect();
    return status;
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  }
}

template <class E>
std::string Failure(const std::string& AMessage) {
  return std::string(typeid(E).name()) + ": " + AMessage;
}

// The status line of a successful GET.
std::string Ok(const std::string& AStatus) {
  return AStatus.rfind("HTTP/1.1 200 ", 0) == 0 ? "200" : AStatus;
}

class RealProxy : public testing::Test {
 protected:
  void SetUp() override {
    Target = Httpbin();
    ASSERT_FALSE(Target.Host.empty()) << "the test services are not up (fixture env file)";
    Closed = proxytest::FreePort();
  }
  TTarget Target;
  uint16_t Closed = 0;  // a loopback port nobody listens on
};

}  // namespace

TEST_F(RealProxy, SquidConnect) {
  auto squid = TDaemon::Squid();
  TIdConnectThroughHttpProxy proxy;
  proxy.SetHost("127.0.0.1");
  proxy.SetPort(squid->Port());
  proxy.SetEnabled(true);
  EXPECT_EQ(Ok(GetThrough(proxy, Target.Host, Target.Port)), "200");
  // squid cannot reach the target: its own answer, not a tunnel.
  EXPECT_EQ(GetThrough(proxy, "127.0.0.1", Closed),
            Failure<EIdHttpProxyError>("503 Service Unavailable"));
}

TEST_F(RealProxy, SquidConnectWithBasicAuthentication) {
  auto squid = TDaemon::Squid("halyard", "s3cret:x");
  TIdConnectThroughHttpProxy proxy;
  proxy.SetHost("127.0.0.1");
  proxy.SetPort(squid->Port());
  proxy.SetEnabled(true);
  const std::string denied =
      Failure<EIdHttpProxyError>("407 Proxy Authentication Required");
  EXPECT_EQ(GetThrough(proxy, Target.Host, Target.Port), denied);
  proxy.SetUsername("halyard");
  proxy.SetPassword("s3cret:x");
  EXPECT_EQ(Ok(GetThrough(proxy, Target.Host, Target.Port)), "200");
  proxy.SetPassword("wrong");
  EXPECT_EQ(GetThrough(proxy, Target.Host, Target.Port), denied);
}

TEST_F(RealProxy, DanteSocks4And5) {
  auto dante = TDaemon::Dante();
  TIdSocksInfo proxy;
  proxy.SetHost("127.0.0.1");
  proxy.SetPort(dante->Port());
  struct TCase {
    TSocksVersion Version;
    std::string Host;
  } const cases[] = {
      {svSocks4, Target.Host},
      {svSocks4, "localhost"},  // resolved here
      {svSocks5, Target.Host},
      {svSocks5, "localhost"},  // resolved by the proxy
  };
  for (const auto& c : cases) {
    proxy.SetVersion(c.Version);
    EXPECT_EQ(Ok(GetThrough(proxy, c.Host, Target.Port)), "200")
        << c.Version << " " << c.Host << "\n"
        << proxytest::ReadFile(dante->Folder() + "/danted.log");
  }
  proxy.SetVersion(svSocks5);
  EXPECT_EQ(GetThrough(proxy, "127.0.0.1", Closed),
            Failure<EIdSocksServerConnectionRefusedError>("Connection refused."));
  proxy.SetVersion(svSocks4);
  EXPECT_EQ(GetThrough(proxy, "127.0.0.1", Closed),
            Failure<EIdSocksRequestFailed>("Request rejected or failed."));
}

TEST_F(RealProxy, MicroSocksWithUserNameAndPassword) {
  auto socks = TDaemon::MicroSocks("halyard", "s3cret");
  TIdSocksInfo proxy;
  proxy.SetHost("127.0.0.1");
  proxy.SetPort(socks->Port());
  proxy.SetVersion(svSocks5);
  EXPECT_EQ(GetThrough(proxy, Target.Host, Target.Port),
            Failure<EIdSocksAuthMethodError>("Invalid socks authentication method."));
  proxy.SetAuthentication(saUsernamePassword);
  proxy.SetUsername("halyard");
  proxy.SetPassword("s3cret");
  EXPECT_EQ(Ok(GetThrough(proxy, Target.Host, Target.Port)), "200");
  proxy.SetPassword("wrong");
  EXPECT_EQ(GetThrough(proxy, Target.Host, Target.Port),
            Failure<EIdSocksAuthError>("Authentication error to socks server."));
}

TEST_F(RealProxy, Http1ClientThroughEachProxy) {
  const auto twin = Services().find("HALYARD_GOLANG_H1_URL");
  ASSERT_NE(twin, Services().end());
  auto squid = TDaemon::Squid("halyard", "s3cret");
  auto dante = TDaemon::Dante();
  TIdConnectThroughHttpProxy http;
  http.SetHost("127.0.0.1");
  http.SetPort(squid->Port());
  http.SetUsername("halyard");
  http.SetPassword("s3cret");
  http.SetEnabled(true);
  TIdSocksInfo socks4, socks5;
  for (auto* socks : {&socks4, &socks5}) {
    socks->SetHost("127.0.0.1");
    socks->SetPort(dante->Port());
  }
  socks4.SetVersion(svSocks4);
  socks5.SetVersion(svSocks5);
  for (TIdCustomTransparentProxy* proxy :
       std::initializer_list<TIdCustomTransparentProxy*>{&http, &socks4, &socks5}) {
    SCOPED_TRACE(proxy->ClassName());
    TqelIdSSLIOHandlerSocketOpenSSL handler;
    VerifyServices(handler, "http/1.1");
    handler.SetTransparentProxy(proxy);
    TIdHTTP client;
    client.SetIOHandler(&handler);
    client.SetReadTimeout(10000);
    // Two requests: the second reuses the tunnel.
    for (int i = 0; i < 2; ++i) {
      std::string body;
      try {
        body = client.Get(twin->second + "/reqinfo");
      } catch (const std::exception& e) {
        body = e.what();
      }
      EXPECT_NE(body.find("Protocol: HTTP/1.1"), std::string::npos) << body;
    }
  }
}
