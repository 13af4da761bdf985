// The HTTP/1.1 client against the local test services over TLS: connection reuse as the Go
// twin sees it, httpbin's redirect chains, 303 after POST, cookies coming back in path order,
// and gzip and deflate bodies through the compressor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "http1/IdCompressorZLib.h"
#include "http1/IdHTTP.h"
#include "tls/IdSSLOpenSSL.h"

namespace {

// The services' base URLs: from the fixture's env file, else from the environment.
std::string Service(const std::string& AName) {
  static const std::map<std::string, std::string> lines = [] {
    std::map<std::string, std::string> m;
    if (const char* file = std::getenv("HALYARD_TESTSERVERS_ENV")) {
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
      }
    }
    return m;
  }();
  const auto it = lines.find(AName);
  if (it != lines.end()) return it->second;
  const char* value = std::getenv(AName.c_str());
  return value ? value : "";
}

#define REQUIRE_SERVICE(var, name)       \
  const std::string var = Service(name); \
  if (var.empty()) GTEST_SKIP() << name " is not set (run testservers/up)"

// An HTTP/1.1 client whose TLS handler trusts the services' CA (it verifies by default).
struct TServiceClient {
  TIdSSLIOHandlerSocketOpenSSL TLS;
  TIdHTTP Http;
  TServiceClient() {
    TLS.SSLOptions().SetRootCertFile(Service("HALYARD_CA_FILE"));
    Http.SetIOHandler(&TLS);
  }
};

// The client's address as the Go server saw it.
std::string RemoteAddr(const std::string& AReqInfo) {
  const size_t at = AReqInfo.find("RemoteAddr: ");
  return at == std::string::npos ? "" : AReqInfo.substr(at + 12, AReqInfo.find('\n', at) - at - 12);
}

TEST(HttpServices, GoTwinSeesOneConnectionWhileKeptAlive) {
  REQUIRE_SERVICE(twin, "HALYARD_GOLANG_H1_URL");
  TServiceClient client;
  TIdHTTP& http = client.Http;
  int connects = 0;
  http.OnConnected = [&](TObject*) { ++connects; };
  const std::string first = http.Get(twin + "/reqinfo");
  EXPECT_NE(first.find("Protocol: HTTP/1.1"), std::string::npos) << first;
  const std::string address = RemoteAddr(first);
  ASSERT_FALSE(address.empty());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(RemoteAddr(http.Get(twin + "/reqinfo")), address);
  // Asking the server to close makes the next request open a new connection. (Counted on
  // our side: the kernel may give the new one the closed one's port.)
  http.Request().SetConnection("close");
  EXPECT_EQ(RemoteAddr(http.Get(twin + "/reqinfo")), address);
  EXPECT_EQ(connects, 1);
  http.Request().SetConnection("");
  EXPECT_FALSE(RemoteAddr(http.Get(twin + "/reqinfo")).empty());
  EXPECT_EQ(connects, 2);
}

TEST(HttpServices, HttpbinRedirectChains) {
  REQUIRE_SERVICE(bin, "HALYARD_HTTPBIN_URL");
  TServiceClient client;
  TIdHTTP& http = client.Http;
  http.SetHandleRedirects(true);
  for (const char* path : {"/redirect/3", "/relative-redirect/3", "/absolute-redirect/3"}) {
    SCOPED_TRACE(path);
    const std::string body = http.Get(bin + path);
    EXPECT_EQ(http.ResponseCode(), 200);
    EXPECT_EQ(http.RedirectCount(), 3);
    EXPECT_NE(body.find("\"url\""), std::string::npos) << body;
    EXPECT_EQ(http.URL().Path() + http.URL().Document(), "/get");
  }
  http.SetHandleRedirects(false);
  try {
    http.Get(bin + "/redirect/1");
    ADD_FAILURE() << "no exception";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ErrorCode(), 302);
  }
}

TEST(HttpServices, SeeOtherAfterPostIsFollowedWithGet) {
  REQUIRE_SERVICE(bin, "HALYARD_HTTPBIN_URL");
  TServiceClient client;
  TIdHTTP& http = client.Http;
  http.SetHandleRedirects(true);
  TStringStream form("field=value");
  const std::string body =
      http.Post(bin + "/redirect-to?url=%2Fanything%2Fafter&status_code=303", &form);
  EXPECT_NE(body.find("\"method\": \"GET\""), std::string::npos) << body;
  EXPECT_NE(body.find("/anything/after"), std::string::npos) << body;
  EXPECT_EQ(body.find("field=value"), std::string::npos) << body;
}

TEST(HttpServices, CookiesComeBackInPathOrder) {
  REQUIRE_SERVICE(bin, "HALYARD_HTTPBIN_URL");
  TServiceClient client;
  TIdHTTP& http = client.Http;
  http.SetHandleRedirects(true);
  const std::string set = http.Get(bin + "/cookies/set?root=1&second=2");
  EXPECT_NE(set.find("\"root\": \"1\""), std::string::npos) << set;
  http.Get(bin + "/response-headers?Set-Cookie=deep%3D3%3B%20Path%3D%2Fanything");
  const std::string seen = http.Get(bin + "/anything/x");
  EXPECT_NE(seen.find("\"Cookie\": \"deep=3; root=1; second=2\""), std::string::npos) << seen;
  const std::string outside = http.Get(bin + "/headers");
  EXPECT_NE(outside.find("\"Cookie\": \"root=1; second=2\""), std::string::npos) << outside;
}

TEST(HttpServices, GzipAndDeflateBodies) {
  REQUIRE_SERVICE(bin, "HALYARD_HTTPBIN_URL");
  TServiceClient client;
  TIdHTTP& http = client.Http;
  TIdCompressorZLib compressor;
  http.SetCompressor(&compressor);
  const std::string gzipped = http.Get(bin + "/gzip");
  EXPECT_NE(gzipped.find("\"gzipped\": true"), std::string::npos) << gzipped;
  const std::string deflated = http.Get(bin + "/deflate");
  EXPECT_NE(deflated.find("\"deflated\": true"), std::string::npos) << deflated;
}

}  // namespace
