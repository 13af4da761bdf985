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

// Copies share their header values until one of them changes a value: then only that one
// sees the change, whichever side changes and whichever was made first.
TEST(RequestOptions, CopiesAreIndependentWhateverTheyShare) {
  TqelHTTP2Request base;
  base.SetAccept("a/1");
  base.CustomHeaders().Add("X-One: 1");
  TqelHTTP2Request copy(base), assigned;
  assigned = base;
  copy.SetAccept("a/2");
  copy.CustomHeaders().Add("X-Two: 2");
  base.SetUserAgent("ua/base");
  EXPECT_EQ(base.Accept(), "a/1");
  EXPECT_EQ(assigned.Accept(), "a/1");
  EXPECT_EQ(copy.Accept(), "a/2");
  EXPECT_EQ(base.CustomHeaders().Count(), 1);
  EXPECT_EQ(assigned.CustomHeaders().Count(), 1);
  EXPECT_EQ(copy.CustomHeaders().Count(), 2);
  EXPECT_EQ(copy.UserAgent(), "Mozilla/5.0 (Halyard 4.4.3)");
  EXPECT_EQ(assigned.UserAgent(), "Mozilla/5.0 (Halyard 4.4.3)");
  // A new request starts from the defaults, not from what other requests changed.
  EXPECT_EQ(TqelHTTP2Request().Accept(),
            "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  // A list taken from a request stays that request's list while the request changes other
  // values, shared or not.
  TqelHTTP2Request owner;
  TStringList& lines = owner.CustomHeaders();
  TqelHTTP2Request sharer(owner);
  owner.SetReferer("https://r/");
  lines.Add("X-Late: 3");
  EXPECT_EQ(owner.CustomHeaders().Lines(), std::vector<std::string>{"X-Late: 3"});
  EXPECT_EQ(sharer.CustomHeaders().Count(), 0);
  EXPECT_EQ(sharer.Referer(), "");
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
