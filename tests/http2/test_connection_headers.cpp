// Request header lists, ":authority", forbidden connection fields and redirect resolution.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "http2/qelHTTP2_RequestHeaders.h"
#include "platform/DateTime.h"

namespace {

// Gives the built lines as a vector so whole lists can be compared with EXPECT_EQ.
std::vector<std::string> Lines(const TStringList& aList) { return aList.Lines(); }

// Accept and user agent are emptied first, so a build shows only the pseudo-headers and what the
// set-up adds; a body of -1 gives no content-length.
std::vector<std::string> Build(Th2Methods aMethod, int64_t aBody,
                               const std::function<void(TqelHTTP2Request&)>& aSetUp) {
  TqelHTTP2Request r;
  r.SetAccept("");
  r.SetUserAgent("");
  if (aSetUp) aSetUp(r);
  TStringList lines;
  BuildRequestHeaders(aMethod, "/p?q=1", "example.org", aBody, &r, lines);
  return Lines(lines);
}

// The four pseudo-headers, in the order every build puts them, for a GET of "/p?q=1" at
// "example.org".
const std::vector<std::string> kPseudo = {":method: GET", ":scheme: https", ":path: /p?q=1",
                                          ":authority: example.org"};

// Expected lines for a case: the pseudo-headers followed by the case's own lines in order.
std::vector<std::string> Pseudo(std::initializer_list<std::string> aMore) {
  std::vector<std::string> v = kPseudo;
  v.insert(v.end(), aMore);
  return v;
}

}  // namespace

// Built into the same list one after another, each time exactly its own lines.
TEST(RequestHeaders, WithoutOptionsExactlyFiveLines) {
  TStringList lines;
  // Without options, a default "accept: text/html" follows the pseudo-headers and no user-agent is
  // sent.
  BuildRequestHeaders(h2meGet, "/", "example.org", -1, nullptr, lines);
  EXPECT_EQ(Lines(lines), (std::vector<std::string>{":method: GET", ":scheme: https", ":path: /",
                                                    ":authority: example.org",
                                                    "accept: text/html"}));
  // A body size of 40000 adds content-length right after the pseudo-headers and before accept.
  BuildRequestHeaders(h2mePost, "/up", "example.org:8443", 40000, nullptr, lines);
  EXPECT_EQ(Lines(lines), (std::vector<std::string>{":method: POST", ":scheme: https",
                                                    ":path: /up", ":authority: example.org:8443",
                                                    "content-length: 40000",
                                                    "accept: text/html"}));
  // Built into a list that held more lines: none of them is left.
  BuildRequestHeaders(h2meGet, "/", "example.org", -1, nullptr, lines);
  // A shorter list built into a longer one leaves no old line behind, so the list is cleared
  // before each build.
  EXPECT_EQ(Lines(lines), (std::vector<std::string>{":method: GET", ":scheme: https", ":path: /",
                                                    ":authority: example.org",
                                                    "accept: text/html"}));
}

TEST(RequestHeaders, OptionCombinationsGiveTheseLinesInThisOrder) {
  // The date is set in local time; the expected lines show the same instant formatted in GMT, so
  // the builder converts back to UTC.
  const TDateTime when = UTCToLocal(EncodeDateTime(1994, 11, 6, 8, 49, 37));
  struct Case {
    const char* name;
    std::function<void(TqelHTTP2Request&)> setUp;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing set", nullptr, Pseudo({})},
      {"content type with charset",
       [](TqelHTTP2Request& r) {
         r.SetContentType("text/plain");
         // The charset is appended to content-type as "; charset=". Set alone, it adds no line, as
         // the next case shows.
         r.SetCharSet("utf-8");
       },
       Pseudo({"content-type: text/plain; charset=utf-8"})},
      {"charset alone", [](TqelHTTP2Request& r) { r.SetCharSet("utf-8"); }, Pseudo({})},
      {"dates",
       [&](TqelHTTP2Request& r) {
         r.SetDate(when);
         r.SetExpires(when);
         // Last-modified is written as "If-Modified-Since" with this capitalisation; date and
         // expires are lower case.
         r.SetLastModified(when);
       },
       Pseudo({"date: Sun, 06 Nov 1994 08:49:37 GMT", "expires: Sun, 06 Nov 1994 08:49:37 GMT",
               "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"})},
      {"basic credentials in Latin-1",
       [](TqelHTTP2Request& r) {
         r.SetBasicAuthentication(true);
         // The name is given in UTF-8 and, as the case name says, is sent in Latin-1; the colon
         // inside the password is kept as it is.
         r.SetUsername("J\xC3\xA9r\xC3\xB4me");  // Jérôme
         r.SetPassword("p:w");
       },
       Pseudo({"authorization: Basic Suly9G1lOnA6dw=="})},
      {"bearer", [](TqelHTTP2Request& r) {
         r.SetBearerAuthentication(true);
         // Bearer authentication sends the token as it is, after "Bearer ".
         r.SetBearerToken("tok");
       },
       Pseudo({"authorization: Bearer tok"})},
      {"everything in table order",
       [](TqelHTTP2Request& r) {
         r.SetAccept("a/b");
         r.SetAcceptCharSet("utf-8");
         r.SetAcceptEncoding("gzip");
         r.SetAcceptLanguage("en");
         r.SetCacheControl("no-cache");
         r.SetContentType("c/d");
         r.SetConnection("keep-alive");  // HTTP/1.1 only: not sent
         r.SetContentDisposition("inline");
         r.SetContentVersion("1");
         r.SetETag("\"e\"");
         r.SetFrom("me@example.org");
         r.SetReferer("https://example.org/");
         r.SetTransferEncoding("chunked");  // HTTP/1.1 only: not sent
         r.SetUserAgent("ua");
         r.AddCookie("a", "1");
         // Cookies are joined into one line as name=value pairs separated by ";" with no space.
         r.AddCookie("b", "2");
         r.CustomHeaders().Add("X-One: 1");
         // Custom lines keep their case and come last, after every option-derived line.
         r.CustomHeaders().Add("x-two: 2");
       },
       Pseudo({"accept: a/b", "accept-charset: utf-8", "accept-encoding: gzip",
               "accept-language: en", "cache-control: no-cache", "content-type: c/d",
               "content-disposition: inline", "content-version: 1", "etag: \"e\"",
               "from: me@example.org", "referer: https://example.org/", "user-agent: ua",
               "cookie: a=1;b=2", "X-One: 1", "x-two: 2"})},
      {"connection-specific custom lines are dropped",
       [](TqelHTTP2Request& r) {
         // Connection-specific names are dropped whatever their case; "te" stays only with the
         // value "trailers".
         for (const char* line :
              {"Connection: close", "Keep-Alive: 5", "Proxy-Connection: x", "Upgrade: h2c",
               "Transfer-Encoding: chunked", "TE: gzip", "te: trailers", "x-keep: yes"})
           r.CustomHeaders().Add(line);
       },
       Pseudo({"te: trailers", "x-keep: yes"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Build(h2meGet, -1, c.setUp), c.lines);
  }
}

// The same request built again gets the lines of the last build; every input that changes,
// on the options in place, on a copy, or by options made anew, gives the lines of its own.
TEST(RequestHeaders, RepeatedBuildsFollowEveryChangeOfTheirInputs) {
  TStringList lines;
  auto build = [&](const TqelHTTP2Request& aOptions, Th2Methods aMethod = h2meGet,
                   const char* aPath = "/a", const char* aAuthority = "h", int64_t aBody = -1) {
    // The build uses a copy of the options, so each build shows the options exactly as they were
    // when the copy was made.
    TqelHTTP2Request copy(aOptions);  // as a request is written: a copy of the options
    BuildRequestHeaders(aMethod, aPath, aAuthority, aBody, &copy, lines);
    return Lines(lines);
  };
  auto has = [](const std::vector<std::string>& aLines, const std::string& aLine) {
    return std::find(aLines.begin(), aLines.end(), aLine) != aLines.end();
  };
  TqelHTTP2Request r;
  const std::vector<std::string> first = build(r);
  // Building the same options twice gives the same lines: nothing carries over from the first
  // build.
  EXPECT_EQ(build(r), first);
  r.SetUserAgent("ua/2");
  EXPECT_TRUE(has(build(r), "user-agent: ua/2"));
  r.SetUserAgent("ua/3");  // now changed in place: these options are the only holder
  EXPECT_TRUE(has(build(r), "user-agent: ua/3"));
  // A copy starts equal to r but changes independently, which the next checks show in both
  // directions.
  TqelHTTP2Request c(r);
  EXPECT_EQ(build(c), build(r));
  c.SetAccept("x/y");
  EXPECT_TRUE(has(build(c), "accept: x/y"));
  EXPECT_FALSE(has(build(r), "accept: x/y"));
  // A POST with a body of 5 gets both content-length and the POST method.
  EXPECT_TRUE(has(build(r, h2mePost, "/a", "h", 5), "content-length: 5"));
  EXPECT_TRUE(has(build(r, h2mePost, "/a", "h", 5), ":method: POST"));
  EXPECT_TRUE(has(build(r, h2meGet, "/b"), ":path: /b"));
  EXPECT_TRUE(has(build(r, h2meGet, "/b", "h:8443"), ":authority: h:8443"));
  c.CustomHeaders().Add("X-Own: 1");
  EXPECT_TRUE(has(build(c), "X-Own: 1"));
  EXPECT_FALSE(has(build(r), "X-Own: 1"));
  for (const char* agent : {"one", "two"}) {
    // Each fresh object must give its own user agent even if it reuses the storage of the previous
    // one.
    TqelHTTP2Request fresh;  // may well stand where the last one stood
    fresh.SetUserAgent(agent);
    EXPECT_TRUE(has(build(fresh), std::string("user-agent: ") + agent));
  }
  // Options made anew give the same lines as the untouched options at the start.
  EXPECT_EQ(build(TqelHTTP2Request()), first);
}

TEST(RequestHeaders, AuthorityCarriesThePortUnless443) {
  // Port 443 is left out; any other port is appended after a colon.
  EXPECT_EQ(HTTP2Authority("example.org", 443), "example.org");
  EXPECT_EQ(HTTP2Authority("example.org", 8443), "example.org:8443");
  // A bare IPv6 address is put in brackets before the port is added; one that already has brackets
  // gets none added.
  EXPECT_EQ(HTTP2Authority("::1", 8443), "[::1]:8443");
  EXPECT_EQ(HTTP2Authority("[::1]", 443), "[::1]");
}

// A same-origin location keeps the scheme, the host in any case, and the port, with an explicit
// :443 equal to none. Relative forms resolve against the path: "../e" from "/a/b/c" gives "/a/e",
// and dot segments above the root stop at "/". The fragment is dropped. Userinfo, an empty
// location or a space is never followed.
TEST(RedirectResolution, SameOriginFollowsOtherOriginsDoNot) {
  struct Case {
    const char* authority;
    const char* path;
    const char* location;
    const char* target;  // nullptr: not followed
  } cases[] = {
      {"h.test", "/a/b/c?x=1", "/d?y=2", "/d?y=2"},
      {"h.test", "/a/b/c", "../e", "/a/e"},
      {"h.test", "/a/b/c", "./", "/a/b/"},
      {"h.test", "/a/b/c", "g;x?y#frag", "/a/b/g;x?y"},
      {"h.test", "/a/b/c?q", "?z", "/a/b/c?z"},
      {"h.test", "/a/b/c?q", "#only", "/a/b/c?q"},
      {"h.test", "/a", "../../../x", "/x"},
      {"h.test", "/a", "https://H.TEST/abs/./p/../q", "/abs/q"},
      {"h.test", "/a", "https://h.test:443/x", "/x"},
      {"h.test:8443", "/a", "https://h.test:8443/x", "/x"},
      {"h.test:8443", "/a", "//h.test:8443/y", "/y"},
      {"h.test:8443", "/a", "https://h.test/x", nullptr},  // other port
      {"h.test", "/a", "http://h.test/x", nullptr},         // other scheme
      {"h.test", "/a", "https://other.test/x", nullptr},
      {"h.test", "/a", "//other.test/x", nullptr},
      {"h.test", "/a", "https://user@h.test/x", nullptr},
      {"h.test", "/a", "", nullptr},
      {"h.test", "/a", "/with space", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.authority) + c.path + " -> " + c.location);
    std::string target;
    // Returns whether to follow and writes the resolved path into target.
    const bool follow = ResolveSameOriginRedirect(c.authority, c.path, c.location, target);
    EXPECT_EQ(follow, c.target != nullptr);
    // Target is compared only when both sides expect a follow, since a wrong follow decision is
    // already reported above.
    if (c.target && follow) {
      EXPECT_EQ(target, c.target);
    }
  }
}
