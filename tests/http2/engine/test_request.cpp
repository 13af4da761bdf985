// Request options, settings options and the URL splitter.
#include <gtest/gtest.h>

#include "http2/engine/qelHTTP2Request.h"

TEST(RequestOptions, CookiesAndAssign) {
  TqelHTTP2Request r;
  EXPECT_EQ(r.GetCookiesHeader(), "");
  r.AddCookie("a", "1");
  r.AddCookie("b", "2");
  EXPECT_EQ(r.GetCookiesHeader(), "a=1;b=2");
  r.CustomHeaders().Add("X-Trace: 7");
  r.SetMethod(h2mePost);
  r.SetURL("/upload");
  r.SetBearerToken("t");
  TqelHTTP2Request copy;
  copy.Assign(&r);
  EXPECT_EQ(copy.GetCookiesHeader(), "a=1;b=2");
  EXPECT_EQ(copy.CustomHeaders().Lines(), std::vector<std::string>{"X-Trace: 7"});
  EXPECT_EQ(copy.Method(), h2mePost);
  EXPECT_EQ(copy.URL(), "/upload");
  EXPECT_EQ(copy.BearerToken(), "t");
  EXPECT_EQ(copy.UserAgent(), "Mozilla/5.0 (Halyard 4.4.3)");
  TqelHTTP2Settings settings;
  EXPECT_THROW(copy.Assign(&settings), EConvertError);

  TqelHTTP2Settings s2;
  settings.SetInitialWindowSize(1 << 20);
  settings.SetEnablePush(false);
  s2.Assign(&settings);
  EXPECT_EQ(s2.InitialWindowSize(), 1 << 20);
  EXPECT_FALSE(s2.EnablePush());
}

TEST(ParseHTTP2URL, SplitsSchemeHostPortAndPath) {
  struct {
    const char* url;
    bool ok;
    const char* protocol;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"https://h", true, "https", "h", 443, "/"},
      {"HTTPS://h:8443/a/b?x=1", true, "https", "h", 8443, "/a/b?x=1"},
      {"https://h/", true, "https", "h", 443, "/"},
      {"https:", false, "https", "", 443, "/"},
      {"https://[::1]:8443/x", true, "https", "::1", 8443, "/x"},
      {"https://[::1]/", true, "https", "::1", 443, "/"},
      {"https://[::1]:1:2/", true, "https", "::1", 443, "/"},
      {"https://a:b:c/x", true, "https", "a", 443, "/x"},
      {"https://h:8443", true, "https", "h", 8443, "/"},
      {"//h/x", true, "", "h", 443, "/x"},
      {"https://h/a//b c", true, "https", "h", 443, "/a//b/c"},
  };
  // Each URL twice: the second split of the same URL on a thread comes from the first.
  for (const auto& c : cases)
    for (int pass = 0; pass < 2; ++pass) {
      std::string protocol, host, path;
      int port = 0;
      EXPECT_EQ(ParseHTTP2URL(c.url, protocol, host, path, port), c.ok) << c.url;
      EXPECT_EQ(protocol, c.protocol) << c.url;
      EXPECT_EQ(host, c.host) << c.url;
      EXPECT_EQ(port, c.port) << c.url;
      EXPECT_EQ(path, c.path) << c.url;
    }
  std::string protocol, host, path;
  int port;
  for (int pass = 0; pass < 2; ++pass)
    EXPECT_THROW(ParseHTTP2URL("https://h:port/", protocol, host, path, port), EConvertError);
}

TEST(NotifyObjects, ListOwnsItsObjects) {
  TqelHTTP2ObjectList list;
  TIdBytes bytes{1, 2, 3};
  auto* o = list.AddNotifyObject(nullptr, nullptr, bytes);
  bytes.clear();
  EXPECT_EQ(o->FBytes.size(), 3u);
  list.AddNotifyObject(nullptr, "text", std::make_exception_ptr(Exception("x")));
  EXPECT_FALSE(list.IsEmpty());
  list.DeleteAll();
  EXPECT_TRUE(list.IsEmpty());
}
