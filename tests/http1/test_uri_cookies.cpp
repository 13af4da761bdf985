// URL parts and path resolution, header lists, and the cookie manager's parsing, matching,
// ordering, expiry and limits.
#include <gtest/gtest.h>

#include <thread>

#include "http1/IdCookieManager.h"
#include "http1/IdHeaderList.h"
#include "http1/IdURI.h"

namespace {

// Table of URLs and the parts expected from each. Path keeps its trailing slash and Document is
// the last segment. The backslashes before '?' become slashes while the one in the params stays. A
// password with no user yields neither, and a bracketed host gives Id_IPv6 without its brackets.
TEST(URI, Parts) {
  struct TCase {
    std::string URL, Protocol, User, Password, Host, Port, Path, Document, Params, Bookmark;
    TIdIPVersion IP;
  };
  const TCase cases[] = {
      {"https://h/a.jpg", "https", "", "", "h", "", "/", "a.jpg", "", "", Id_IPv4},
      {"http://u:p@h:8080/x/y?y=1#top", "http", "u", "p", "h", "8080", "/x/", "y", "y=1", "top",
       Id_IPv4},
      {"http://:secret@h/", "http", "", "", "h", "", "/", "", "", "", Id_IPv4},
      {"http://[::1]:81/d/", "http", "", "", "::1", "81", "/d/", "", "", "", Id_IPv6},
      {"http://h", "http", "", "", "h", "", "/", "", "", "", Id_IPv4},
      {"http://h\\a\\b?c=\\d", "http", "", "", "h", "", "/a/", "b", "c=\\d", "", Id_IPv4},
      {"/p/q?r", "", "", "", "", "", "/p/", "q", "r", "", Id_IPv4},
      {"doc", "", "", "", "", "", "", "doc", "", "", Id_IPv4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL);
    TIdURI uri(c.URL);
    EXPECT_EQ(uri.Protocol(), c.Protocol);
    EXPECT_EQ(uri.Username(), c.User);
    EXPECT_EQ(uri.Password(), c.Password);
    EXPECT_EQ(uri.Host(), c.Host);
    EXPECT_EQ(uri.Port(), c.Port);
    EXPECT_EQ(uri.Path(), c.Path);
    EXPECT_EQ(uri.Document(), c.Document);
    EXPECT_EQ(uri.Params(), c.Params);
    EXPECT_EQ(uri.Bookmark(), c.Bookmark);
    EXPECT_EQ(uri.IPVersion(), c.IP);
  }
  // The default port 80 is dropped from an http URL, while 8443 and the IPv6 brackets are kept.
  EXPECT_EQ(TIdURI("http://h:80/a?b").GetFullURI(), "http://h/a?b");
  EXPECT_EQ(TIdURI("https://[::1]:8443/a").GetFullURI(), "https://[::1]:8443/a");
}

TEST(URI, PathsAndEncoding) {
  const std::pair<std::string, std::string> paths[] = {{"/a/b/../c/", "/a/c/"},
                                                       {"/a/./b/", "/a/b/"},
                                                       {"/../../x/", "/x/"},
                                                       {"/a/b/..", "/a/"},
                                                       {"/", "/"}};
  // ".." segments never climb above the root: "/../../x/" gives "/x/".
  for (const auto& [in, out] : paths) EXPECT_EQ(TIdURI::NormalizePath(in), out) << in;
  // An existing %41 escape is left alone, and the non-ASCII letter becomes its UTF-8 bytes
  // percent-encoded.
  EXPECT_EQ(TIdURI::PathEncode("/a b/%41ü"), "/a%20b/%41%C3%BC");
  // '=' and '&' stay as separators, while the quote and '#' are encoded.
  EXPECT_EQ(TIdURI::ParamsEncode("q=a b&x=%2F\"#"), "q=a%20b&x=%2F%22%23");
  // Malformed escapes such as %zz and a trailing %4 are passed through unchanged.
  EXPECT_EQ(TIdURI::URLDecode("a%20b%zz%4"), "a b%zz%4");
}

TEST(HeaderList, ValuesAndParams) {
  TIdHeaderList h;
  h.AddValue("Set-Cookie", "a=1");
  h.AddValue("content-type", "text/html; charset=\"utf-8\"");
  h.AddValue("Set-Cookie", "b=2");
  EXPECT_EQ(h.GetValue("Content-Type"), "text/html; charset=\"utf-8\"");
  // Lookups ignore the case of names and parameter names, and the quotes around the value are
  // removed.
  EXPECT_EQ(h.GetParam("Content-Type", "CHARSET"), "utf-8");
  TStringList cookies;
  h.Extract("set-cookie", cookies);
  EXPECT_EQ(cookies.Count(), 2);
  h.SetValue("Set-Cookie", "c=3");  // replaces the first in place, drops the rest
  EXPECT_EQ(h[0], "Set-Cookie: c=3");
  // Two entries remain: the single Set-Cookie and Content-Type.
  EXPECT_EQ(h.Count(), 2);
  h.SetParam("Content-Type", "charset", "latin1");
  EXPECT_EQ(h.GetValue("Content-Type"), "text/html; charset=latin1");
  h.SetValue("Content-Type", "");
  // Setting an empty value removes the header instead of keeping an empty line.
  EXPECT_EQ(h.IndexOfName("content-type"), -1);
}

TEST(Cookies, MatchingAndOrder) {
  TIdCookieManager m;
  const TIdURI site("https://www.example.com/a/b/page");
  // Stored in this order; the creation order breaks ties of equal path length.
  EXPECT_TRUE(m.AddServerCookie("root=1; Path=/", site));
  EXPECT_TRUE(m.AddServerCookie("deep=2; Path=/a", site));
  EXPECT_TRUE(m.AddServerCookie("dflt=3", site));  // default path /a/b
  EXPECT_TRUE(m.AddServerCookie("dom=4; Domain=.Example.com; Path=/", site));
  EXPECT_TRUE(m.AddServerCookie("sec=5; Secure; Path=/", site));
  EXPECT_TRUE(m.AddServerCookie("http=6; HttpOnly; Path=/", site));
  // Refused: a Domain that does not cover the host, a bare top-level Domain, a pair with no '=',
  // and an empty name.
  EXPECT_FALSE(m.AddServerCookie("foreign=7; Domain=other.com", site));
  EXPECT_FALSE(m.AddServerCookie("tld=8; Domain=com", site));
  EXPECT_FALSE(m.AddServerCookie("novalue", site));
  EXPECT_FALSE(m.AddServerCookie("=x", site));

  // The plain http request omits the Secure cookie. Other hosts under the domain get only the
  // Domain cookie, since the rest are host-only, and badexample.com is not a subdomain. The ftp
  // request gets neither the Secure nor the HttpOnly cookie, and only Path=/ cookies match its
  // root path.
  const struct {
    std::string URL, Expected;
  } cases[] = {
      {"https://www.example.com/a/b/c", "dflt=3; deep=2; root=1; dom=4; sec=5; http=6"},
      {"https://www.example.com/a", "deep=2; root=1; dom=4; sec=5; http=6"},
      {"https://www.example.com/ab", "root=1; dom=4; sec=5; http=6"},
      {"http://www.example.com/a/b", "dflt=3; deep=2; root=1; dom=4; http=6"},
      {"https://sub.example.com/a/b", "dom=4"},
      {"https://example.com/", "dom=4"},
      {"https://badexample.com/", ""},
      {"ftp://www.example.com/", "root=1; dom=4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(m.GenerateClientCookies(TIdURI(c.URL)), c.Expected) << c.URL;
}

TEST(Cookies, ReplacementExpiryAndLimits) {
  TIdCookieManager m;
  const TIdURI site("http://h.test/");
  m.AddServerCookie("a=1; Max-Age=3600", site);
  m.AddServerCookie("b=2; Expires=Wed, 09 Jun 2100 10:18:14 GMT", site);
  m.AddServerCookie("c=3", site);
  m.AddServerCookie("a=new", site);  // same name, domain and path: replaced, keeps its place
  EXPECT_EQ(m.GenerateClientCookies(site), "a=new; b=2; c=3");
  // Max-Age=0 and a past Expires delete the stored b and c rather than storing new values.
  m.AddServerCookie("b=gone; Max-Age=0", site);
  m.AddServerCookie("c=gone; Expires=Thu, 01-Jan-1970 00:00:01 GMT", site);
  EXPECT_EQ(m.GenerateClientCookies(site), "a=new");
  // Max-Age wins over Expires; an unparsable Max-Age is ignored.
  m.AddServerCookie("d=4; Max-Age=-1; Expires=Wed, 09 Jun 2100 10:18:14 GMT", site);
  m.AddServerCookie("e=5; Max-Age=soon", site);
  // d is dropped because its negative Max-Age outranks the future Expires, and e stays as a cookie
  // with no expiry.
  EXPECT_EQ(m.GenerateClientCookies(site), "a=new; e=5");

  for (int i = 0; i < 60; ++i) m.AddServerCookie("n" + std::to_string(i) + "=v", site);
  // After the loop the count equals the per-domain cap, so the earlier a and e do not push it past
  // the cap either.
  EXPECT_EQ(m.Count(), TIdCookieManager::MaxCookiesPerDomain);
  m.Clear();
  EXPECT_EQ(m.Count(), 0);
}

TEST(Cookies, Dates) {
  const char* same[] = {"Wed, 09 Jun 2021 10:18:14 GMT", "Wednesday, 09-Jun-21 10:18:14 GMT",
                        "Wed Jun  9 10:18:14 2021", "9 jun 2021 10:18:14"};
  // Four date formats of the same instant must parse to the same value.
  for (const char* text : same)
    EXPECT_DOUBLE_EQ(ParseCookieDate(text), ParseCookieDate(same[0])) << text;
  EXPECT_NE(ParseCookieDate(same[0]), 0);
  // Unparsable input, a day 32, or a date with no time all give 0.
  for (const char* bad : {"", "tomorrow", "Wed, 32 Jun 2021 10:18:14 GMT", "09 Jun 2021"})
    EXPECT_EQ(ParseCookieDate(bad), 0) << bad;
}

// One manager shared by clients on several threads.
TEST(Cookies, SharedBetweenThreads) {
  TIdCookieManager m;
  std::vector<std::thread> threads;
  // Four threads on distinct hosts each write only 20 names (i % 20), so repeats replace cookies
  // and the final count is 4 * 20 = 80.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&m, t] {
      const TIdURI site("http://h" + std::to_string(t) + ".test/");
      for (int i = 0; i < 200; ++i) {
        m.AddServerCookie("k" + std::to_string(i % 20) + "=" + std::to_string(i), site);
        m.GenerateClientCookies(site);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.Count(), 80);
}

}  // namespace

// A Domain that is a public suffix holds no cookie for its sub-domains: refused, or, when it is
// the host itself, kept for that host alone. An IP address matches itself only.
TEST(Cookies, PublicSuffixesAndAddressesHoldNoDomainCookies) {
  const struct {
    const char* From;
    const char* SetCookie;
    bool Kept;
    // When Kept, To must receive "a=1" and NotTo must receive nothing; unused otherwise.
    const char* To;  // a request that gets the cookie when kept, the other that does not
    const char* NotTo;
  } rows[] = {
      {"https://www.example.co.uk/", "a=1; Domain=co.uk", false, "", ""},
      {"https://user.github.io/", "a=1; Domain=github.io", false, "", ""},
      {"https://www.example.co.uk/", "a=1; Domain=example.co.uk", true,
       "https://shop.example.co.uk/", "https://other.co.uk/"},
      {"https://co.uk/", "a=1; Domain=co.uk", true, "https://co.uk/", "https://x.co.uk/"},
      {"http://127.0.0.1/", "a=1; Domain=127.0.0.1", true, "http://127.0.0.1/", "http://127.0.0.2/"},
      {"http://127.0.0.1/", "a=1; Domain=0.0.1", false, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.From) + " " + r.SetCookie);
    TIdCookieManager m;
    EXPECT_EQ(m.AddServerCookie(r.SetCookie, TIdURI(r.From)), r.Kept);
    // For a refused cookie the store stays empty, so there is nothing to match.
    if (!r.Kept) continue;
    EXPECT_EQ(m.GenerateClientCookies(TIdURI(r.To)), "a=1");
    EXPECT_EQ(m.GenerateClientCookies(TIdURI(r.NotTo)), "");
  }
}
