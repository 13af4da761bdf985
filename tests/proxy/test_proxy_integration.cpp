// TLS through real proxies to the local test services.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>

#include "http2/qelHTTP2_Client.h"
#include "net/IdConnectThroughHttpProxy.h"
#include "http1/IdHTTP.h"
#include "net/IdSocks.h"
#include "platform/Dispatch.h"
#include "tcp/qelTCP_Client.h"
#include "net/IdTCPClient.h"
#include "tests/proxy/ProxyDaemons.h"
#include "tls/qelIdSSLIOHandlerSocketOpenSSL.h"

using proxytest::TDaemon;

namespace {

// The NAME=VALUE lines the test services' fixture wrote.
const std::map<std::string, std::string>& Services() {
  // Built once, on the first call, from the file named by HALYARD_TESTSERVERS_ENV. If the variable
  // is unset, an empty stream gives an empty map. Each line splits at its first '=', so values may
  // contain '='. Lines without '=' are skipped, and a repeated name keeps its last value.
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

// An empty Host means the service address was not found, and SetUp treats that as the services
// being down.
struct TTarget {
  std::string Host;
  uint16_t Port = 0;
};

// Host and port of the request-inspection service (https://127.0.0.1:PORT).
TTarget Httpbin() {
  // A missing entry returns the default TTarget (empty host, port 0), which SetUp rejects.
  const auto it = Services().find("HALYARD_HTTPBIN_URL");
  if (it == Services().end()) return {};
  const std::string url = it->second;
  const size_t colon = url.rfind(':');
  return {url.substr(8, colon - 8), static_cast<uint16_t>(std::stoi(url.substr(colon + 1)))};
}

// A TLS handler that verifies the services' certificate.
void VerifyServices(TIdSSLIOHandlerSocketOpenSSL& AHandler, const char* AALPN) {
  // Allows TLS 1.2 and 1.3 and checks the peer against the fixture's CA. at() throws
  // std::out_of_range if HALYARD_CA_FILE was not written.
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
  // The handler is declared before the client, so the client, which holds a pointer to it, is
  // destroyed first.
  TqelIdSSLIOHandlerSocketOpenSSL handler;
  VerifyServices(handler, "http/1.1");
  handler.SetTransparentProxy(&AProxy);
  TIdTCPClient client;
  client.SetIOHandler(&handler);
  client.SetConnectTimeout(10000);
  client.SetReadTimeout(10000);
  try {
    // The transparent proxy is set on the handler, so the connect goes to AProxy, which opens the
    // route to AHost:APort.
    client.Connect(AHost, APort);
    handler.Write("GET /get HTTP/1.1\r\nHost: " + AHost + ":" + std::to_string(APort) +
                  "\r\nConnection: close\r\n\r\n");
    // Only the first line is read: the status line, or whatever the server sends first.
    const std::string status = handler.ReadLn();
    client.Disconnect();
    return status;
  } catch (const std::exception& e) {
    // typeid on a reference to a polymorphic type gives the dynamic type. The result therefore
    // equals Failure<E> only when the thrown type is exactly E, not a subclass.
    return std::string(typeid(e).name()) + ": " + e.what();
  }
}

// Builds the string GetThrough returns for an exception of type E, so expected failures compare as
// plain strings.
template <class E>
std::string Failure(const std::string& AMessage) {
  return std::string(typeid(E).name()) + ": " + AMessage;
}

// The status line of a successful GET.
std::string Ok(const std::string& AStatus) {
  // rfind(..., 0) == 0 is a prefix test. Any 200 becomes "200", whatever its reason phrase, and
  // any other status line is returned whole so the assertion message shows it.
  return AStatus.rfind("HTTP/1.1 200 ", 0) == 0 ? "200" : AStatus;
}

class RealProxy : public testing::Test {
 protected:
  void SetUp() override {
    Target = Httpbin();
    // An ASSERT in SetUp ends the test before its body runs.
    ASSERT_FALSE(Target.Host.empty()) << "the test services are not up (fixture env file)";
    Closed = proxytest::FreePort();
  }
  TTarget Target;
  uint16_t Closed = 0;  // a loopback port nobody listens on
};

}  // namespace

// SquidConnect uses no authentication. The second request fails at the proxy's CONNECT reply,
// which is reported as EIdHttpProxyError carrying squid's status text.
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
  // The password holds a ':'. Basic credentials split at the first colon, so this checks that the
  // password travels intact. The same proxy object is reused, so each setter changes only the next
  // attempt.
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
  // Each case is one SOCKS version and one host-name form, all aimed at the same target port.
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
    // On failure the proxy's own log is printed, to show why danted refused.
    EXPECT_EQ(Ok(GetThrough(proxy, c.Host, Target.Port)), "200")
        << c.Version << " " << c.Host << "\n"
        << proxytest::ReadFile(dante->Folder() + "/danted.log");
  }
  // With the version changed, the same proxy object reaches the closed port. SOCKS5 reports the
  // refusal as its own exception, while SOCKS4 gives only a generic rejection.
  proxy.SetVersion(svSocks5);
  EXPECT_EQ(GetThrough(proxy, "127.0.0.1", Closed),
            Failure<EIdSocksServerConnectionRefusedError>("Connection refused."));
  proxy.SetVersion(svSocks4);
  EXPECT_EQ(GetThrough(proxy, "127.0.0.1", Closed),
            Failure<EIdSocksRequestFailed>("Request rejected or failed."));
}

TEST_F(RealProxy, MicroSocksWithUserNameAndPassword) {
  // MicroSocks requires a user name and password, so the first attempt offers no acceptable
  // method.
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
  // The separate HTTP/1.1 server whose /reqinfo echoes the protocol it saw.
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
  // Both SOCKS objects point at the same danted daemon and differ only in version.
  for (auto* socks : {&socks4, &socks5}) {
    socks->SetHost("127.0.0.1");
    socks->SetPort(dante->Port());
  }
  socks4.SetVersion(svSocks4);
  socks5.SetVersion(svSocks5);
  // The HTTP and SOCKS proxy classes are walked through their common base, with one fresh TLS
  // handler and HTTP client per proxy.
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
        // The message becomes the body, so a failure prints it in the EXPECT below.
        body = e.what();
      }
      EXPECT_NE(body.find("Protocol: HTTP/1.1"), std::string::npos) << body;
    }
  }
}

namespace {

// One HTTP/2 GET by hand over a TCP client component: the preface, an empty SETTINGS frame and
// a HEADERS frame (static-table and literal fields, no Huffman) for GET AAuthority/reqinfo.
TIdBytes Http2Get(const std::string& AAuthority) {
  // HPACK indexed fields from the static table: 0x82 is index 2 and 0x87 is index 7.
  std::string block = "\x82\x87";  // :method GET, :scheme https
  // 0x04 is a literal without indexing, using static name 4 (:path). The byte 8 is the length of
  // "/reqinfo".
  block += std::string("\x04", 1) + char(8) + "/reqinfo";
  // 0x01 uses static name 1 (:authority). The single length byte fits the 7-bit prefix only while
  // AAuthority is shorter than 127 bytes.
  block += std::string("\x01", 1) + char(AAuthority.size()) + AAuthority;
  // Frame header: a 24-bit big-endian payload length, the type, the flags, then a 4-octet stream
  // id. For example, frame(4, 0, 0, "") is nine octets: 00 00 00 04 00 00 00 00 00.
  const auto frame = [](uint8_t AType, uint8_t AFlags, uint32_t AStream, const std::string& APayload) {
    std::string f;
    f += char(APayload.size() >> 16);
    f += char(APayload.size() >> 8);
    f += char(APayload.size());
    f += char(AType);
    f += char(AFlags);
    for (int shift : {24, 16, 8, 0}) f += char(AStream >> shift);
    return f + APayload;
  };
  const std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, "") +
                          frame(1, 0x05, 1, block);  // END_STREAM | END_HEADERS
  return TIdBytes(out.begin(), out.end());
}

// The first header-block octet of the HEADERS frame answering stream 1, or -1 (so far).
int Http2Status(const std::string& AData) {
  // Walks whole frames only. A frame cut off at the end stops the walk and returns -1, so the
  // caller can retry once more data has arrived.
  size_t at = 0;
  while (at + 9 <= AData.size()) {
    const size_t length = (uint8_t(AData[at]) << 16) | (uint8_t(AData[at + 1]) << 8) |
                          uint8_t(AData[at + 2]);
    if (at + 9 + length > AData.size()) break;
    // 0x7F drops the reserved top bit of the stream id.
    const uint32_t stream = ((uint8_t(AData[at + 5]) & 0x7F) << 24) |
                            (uint8_t(AData[at + 6]) << 16) | (uint8_t(AData[at + 7]) << 8) |
                            uint8_t(AData[at + 8]);
    // The octet is returned as 0..255, so a found frame is never confused with -1.
    if (AData[at + 3] == 1 && stream == 1 && length > 0) return uint8_t(AData[at + 9]);
    at += 9 + length;
  }
  return -1;
}

}  // namespace

// The TCP client component through each proxy (its Proxy options) to the HTTP/2 test server
// over TLS with ALPN h2, logging the exchange through the throttler and the log file.
TEST_F(RealProxy, Http2GetThroughEachProxyWithTheTrafficLog) {
  const auto golang = Services().find("HALYARD_GOLANG_URL");
  ASSERT_NE(golang, Services().end());
  const std::string url = golang->second;
  const size_t colon = url.rfind(':');
  // authority keeps "host:port", while the host alone is cut at the last colon below.
  const std::string authority = url.substr(8);
  const int port = std::stoi(url.substr(colon + 1));
  auto squid = TDaemon::Squid("halyard", "s3cret");
  auto dante = TDaemon::Dante();
  auto micro = TDaemon::MicroSocks("halyard", "s3cret");
  struct TCase {
    const char* Name;
    TwsProxy Type;
    uint16_t Port;
    const char* User;
  } const cases[] = {
      {"squid", pxyHTTP, squid->Port(), "halyard"},
      {"danted", pxySOCKS, dante->Port(), ""},
      {"microsocks", pxySOCKS, micro->Port(), "halyard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The old log is removed first so the checks see only this run. std::remove on a missing file
    // simply fails.
    const std::string log = testing::TempDir() + "halyard_h2_" + c.Name + ".log";
    std::remove(log.c_str());
    // These outlive the client in the inner block, whose handlers capture them by reference.
    std::mutex lock;
    std::string received;
    std::vector<std::string> errors;
    {
      TqelTCPClient client;
      client.SetHost(url.substr(8, colon - 8));
      client.SetPort(port);
      client.SetReadTimeout(10000);
      client.SetTLS(true);
      client.TLSOptions()->SetVersion(tls1_2);
      client.TLSOptions()->ALPNProtocols()->Add("h2");
      client.TLSOptions()->SetRootCertFile(Services().at("HALYARD_CA_FILE"));
      client.TLSOptions()->SetVerifyCertificate(true);
      client.Proxy()->SetEnabled(true);
      client.Proxy()->SetProxyType(c.Type);
      client.Proxy()->SetHost("127.0.0.1");
      client.Proxy()->SetPort(c.Port);
      client.Proxy()->SetUsername(c.User);
      // The danted case has an empty user, so it also gets an empty password.
      client.Proxy()->SetPassword(*c.User ? "s3cret" : "");
      client.Throttle()->SetEnabled(true);
      client.Throttle()->SetBitsPerSec(100000000);
      client.LogFile()->SetEnabled(true);
      client.LogFile()->SetFileName(log);
      // The lock guards received against the polling loop below.
      client.OnBinary = [&](TqelTCPConnection*, TMemoryStream* d) {
        std::lock_guard<std::mutex> guard(lock);
        received.append(reinterpret_cast<const char*>(d->Memory()), static_cast<size_t>(d->Size()));
      };
      client.OnException = [&](TqelTCPConnection*, const std::exception& e) {
        std::lock_guard<std::mutex> guard(lock);
        errors.push_back(e.what());
      };
      client.SetActive(true);
      ASSERT_NE(client.Connection(), nullptr) << (errors.empty() ? "" : errors.front());
      EXPECT_EQ(client.Connection()->ALPNProtocol(), "h2");
      client.Connection()->WriteBytes(Http2Get(authority));
      int status = -1;
      // Waits up to 10000 ms in 5 ms steps. CheckSynchronize runs the posted events that feed
      // received, and the lock is released on each pass.
      for (int waited = 0; waited < 10000 && status < 0; waited += 5) {
        CheckSynchronize(5);
        std::lock_guard<std::mutex> guard(lock);
        status = Http2Status(received);
      }
      EXPECT_EQ(status, 0x88);  // :status 200 from the static table
      client.SetActive(false);
      CheckSynchronize(20);
    }
    const std::string text = proxytest::ReadFile(log);
    // The proxy handshake passes the chain too (before "Connected.", which follows the open);
    // the preface goes out after it, raw and time-stamped.
    std::smatch preface;
    // The preface must be logged raw after "Sent " and a seconds-resolution time stamp, at the
    // start of a line.
    ASSERT_TRUE(std::regex_search(
        text, preface,
        std::regex("\r\nSent \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: "
                   "PRI \\* HTTP/2\\.0\r\n\r\nSM\r\n\r\n")));
    const size_t connected = text.find("Stat Connected.\r\n");
    // If "Stat Connected." is absent, find gives npos, which is larger than any position, so this
    // check fails.
    EXPECT_LT(connected, static_cast<size_t>(preface.position(0)));
    EXPECT_NE(text.find("\r\nRecv "), std::string::npos);
    const std::string last = "Stat Disconnected.\r\n";
    // The length guard keeps substr valid when the log is shorter than the expected last line.
    EXPECT_EQ(text.size() >= last.size() ? text.substr(text.size() - last.size()) : text, last);
  }
}

// The HTTP/2 client component through each kind of proxy (its Proxy options) to the HTTP/2
// test server over TLS.
TEST_F(RealProxy, Http2ClientGetThroughEachProxy) {
  const auto golang = Services().find("HALYARD_GOLANG_URL");
  ASSERT_NE(golang, Services().end());
  auto squid = TDaemon::Squid("halyard", "s3cret");
  auto dante = TDaemon::Dante();
  struct TCase {
    const char* Name;
    TwsProxy Type;
    uint16_t Port;
    const char* User;
  } const cases[] = {
      {"squid", pxyHTTP, squid->Port(), "halyard"},
      {"danted", pxySOCKS, dante->Port(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Declared before the client, so seen outlives it. The client is destroyed at the end of each
    // iteration.
    std::mutex lock;
    std::vector<std::string> seen;
    TqelHTTP2Client client;
    // Handlers are posted to this thread and run only inside CheckSynchronize.
    client.SetNotifyEvents(neAsynchronous);
    client.TLSOptions()->SetVersion(tls1_2);
    client.TLSOptions()->SetRootCertFile(Services().at("HALYARD_CA_FILE"));
    client.TLSOptions()->SetVerifyCertificate(true);
    client.Proxy()->SetEnabled(true);
    client.Proxy()->SetProxyType(c.Type);
    client.Proxy()->SetHost("127.0.0.1");
    client.Proxy()->SetPort(c.Port);
    client.Proxy()->SetUsername(c.User);
    client.Proxy()->SetPassword(*c.User ? "s3cret" : "");
    client.OnHTTP2Response = [&](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2RequestProperty*,
                                 TqelHTTP2ResponseProperty* rs) {
      std::lock_guard<std::mutex> guard(lock);
      // Records the :status value and the first 200 characters of the body.
      seen.push_back(rs->Headers().Values(":status") + " " + rs->DataString().substr(0, 200));
    };
    client.OnHTTP2Exception = [&](TObject*, TqelHTTP2ConnectionClient*, Exception& E) {
      std::lock_guard<std::mutex> guard(lock);
      seen.push_back("exception " + E.Message());
    };
    // Get does not wait for the response. The loop below pumps events for up to 15000 ms until a
    // handler records something.
    client.Get(golang->second + "/reqinfo");
    for (int waited = 0; waited < 15000; waited += 10) {
      CheckSynchronize(10);
      std::lock_guard<std::mutex> guard(lock);
      if (!seen.empty()) break;
    }
    // The lock is held through the checks. An ASSERT that returns still releases it through the
    // guard.
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().rfind("200 ", 0), 0u) << seen.front();
    EXPECT_NE(seen.front().find("Protocol: HTTP/2.0"), std::string::npos) << seen.front();
  }
}
