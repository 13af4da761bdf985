// The HTTP/1.1 client against a scripted loopback server: the request as sent, body framing
// (and the connection staying in step for the next request), malformed and cut responses,
// status handling, redirects, cookies and content decoding.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <typeinfo>
#include <vector>

#include "Http1TestServer.h"
#include "net/IdIOHandlerStack.h"
#include "http1/IdCompressorZLib.h"
#include "http1/IdHTTP.h"
#include "http1/IdZLib.h"

namespace {

using namespace std::string_literals;

// A complete reply with a counted two-byte body "ok". Most tests script it as the follow-up
// answer: which connection it arrives on shows whether the previous exchange left the connection
// usable.
const std::string OkTwo = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Copies the stream's memory from the start up to its Size, whatever its Position. After a
// two-byte body it yields "ok" even though the position sits at 2.
std::string Body(const TMemoryStream& AStream) {
  return std::string(reinterpret_cast<const char*>(AStream.Memory()),
                     static_cast<size_t>(AStream.Size()));
}

// Window bits follow zlib's deflateInit2 rules: 31 (15 + 16) writes a gzip wrapper and 15 a zlib
// wrapper. ContentDecoding uses both, for the gzip and the deflate Content-Encoding. Level 9 and
// memory level 8 only affect how small the output is.
std::string Gzip(const std::string& AText, int AWindowBits = 31) {
  TBytesStream in(TIdBytes(AText.begin(), AText.end())), out;
  TIdCompressorZLib().CompressStream(in, out, 9, AWindowBits, 8, Z_DEFAULT_STRATEGY);
  return std::string(out.Bytes().begin(), out.Bytes().end());
}

// Three requests on one scripted server. The first checks the exact header lines of a GET, the
// second a small POST, and the third that a 200000-byte PUT body arrives whole.
TEST(HttpClient, RequestAsSent) {
  THttp1TestServer server({{OkTwo}, {OkTwo}, {OkTwo}});
  TIdHTTP http;
  http.Request().SetAccept("image/*,*/*;q=0.8");
  http.Request().CustomHeaders().AddValue("X-Extra", "1");
  TMemoryStream body;
  http.Get(server.URL("/x?y=1"), &body);
  EXPECT_EQ(Body(body), "ok");
  // The caller's stream is left after the written body, not rewound, so Position equals the two
  // bytes written.
  EXPECT_EQ(body.Position(), 2);

  TStringStream form("a=b");
  http.Post(server.URL("/form"), &form, nullptr);
  const std::string big(200000, 'b');
  TStringStream large(big);
  http.Put(server.URL("/big"), &large, nullptr);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].Body, big);
  // The port is written into Host because the test server does not listen on the default port 80.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.Port());
  // The expected vector fixes the order as well as the set: the custom header comes before Host,
  // Accept and the default User-Agent.
  EXPECT_EQ(HeadLines(requests[0].Head),
            (std::vector<std::string>{"GET /x?y=1 HTTP/1.1", "X-Extra: 1", host,
                                      "Accept: image/*,*/*;q=0.8",
                                      "User-Agent: Mozilla/3.0 (compatible; Tarn Library)"}));
  EXPECT_EQ(HeadLines(requests[1].Head)[0], "POST /form HTTP/1.1");
  // The length 3 comes from the three bytes of "a=b".
  EXPECT_NE(requests[1].Head.find("\r\nContent-Length: 3\r\n"), std::string::npos);
  EXPECT_EQ(requests[1].Body, "a=b");
  EXPECT_EQ(requests[1].Connection, 1);  // kept alive
}

// Each response is followed by a second one; whether that came on the same connection shows
// the client read exactly the first body (or knew the connection had to end).
struct TFramingCase {
  // Used by SCOPED_TRACE, so a failing expectation names its case.
  const char* Name;
  std::string Method;
  // Raw bytes the server writes for the first request; one Reply may hold several responses, as in
  // the 1xx case.
  std::string Reply;
  // Makes the server close after writing Reply. The until-close case needs this to end its body at
  // all.
  bool CloseAfter;
  std::string Expected;
  // 1 when the follow-up request reused the first connection, 2 when the client had to open a new
  // one. Every case with CloseAfter expects 2.
  int SecondConnection;
  std::string Trailer;  // a header line expected among the response headers
};

TEST(HttpClient, Framing) {
  // Edge cases in the table: Transfer-Encoding outranks Content-Length 100, so only "ab" is read.
  // A 204 and a HEAD answer carry Content-Length 10 but no body; reading ten bytes would swallow
  // the next response and the follow-up would fail. The 100 and 103 interim answers are skipped up
  // to the final 200. The folded continuation line is joined with one space.
  const std::vector<TFramingCase> cases = {
      {"counted", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "hello", 1,
       ""},
      {"chunked with extension and trailer", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n"
       "6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
       false, "hello world", 1, "X-Trailer: t"},
      {"chunked over counted", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nab\r\n0\r\n\r\n",
       false, "ab", 1, ""},
      {"until close", "GET", "HTTP/1.1 200 OK\r\n\r\nall of it", true, "all of it", 2, ""},
      {"zero length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, "", 1, ""},
      {"204 with a length", "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false,
       "", 1, ""},
      {"HEAD with a length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", false, "", 1,
       ""},
      {"1xx before the final status", "GET",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nfin",
       false, "fin", 1, ""},
      {"Connection: close", "GET",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nc", true, "c", 2, ""},
      {"HTTP/1.0 without keep-alive", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nd", true,
       "d", 2, ""},
      {"HTTP/1.0 with keep-alive", "GET",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\ne", false, "e", 1,
       ""},
      {"folded header", "GET", "HTTP/1.1 200 OK\r\nX-Long: a\r\n  b\r\nContent-Length: 1\r\n\r\nf",
       false, "f", 1, "X-Long: a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    THttp1TestServer server({{c.Reply, c.CloseAfter}, {OkTwo}});
    TIdHTTP http;
    TMemoryStream body;
    // Head takes no stream, so body stays empty and matches the empty Expected of the HEAD case.
    if (c.Method == "HEAD") {
      http.Head(server.URL("/a"));
    } else {
      http.Get(server.URL("/a"), &body);
    }
    EXPECT_EQ(Body(body), c.Expected);
    // Every case ends in a 2xx status, so interim 1xx codes must not be what the client reports.
    EXPECT_EQ(http.ResponseCode() / 100, 2);
    if (!c.Trailer.empty()) {
      // Trailer lines after the last chunk, and folded lines after joining, are looked up among
      // the response headers.
      EXPECT_GE(http.Response().RawHeaders().IndexOf(c.Trailer), 0);
    }
    EXPECT_EQ(http.Get(server.URL("/b")), "ok");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The follow-up request shows the framing outcome: reuse proves the first body was consumed
    // exactly, and a new connection proves the client saw it had to end.
    EXPECT_EQ(requests[1].Connection, c.SecondConnection);
  }
}

// Responses that must not pass for complete ones: each raises, leaves what arrived in the
// stream, and closes the connection, so the next request opens a new one.
struct TFaultCase {
  const char* Name;
  std::string Reply;
  std::string Message;  // part of the exception message
  std::string Partial;  // what the stream holds afterwards
  // typeid is compared for equality, not by inheritance. A case that leaves Class out therefore
  // expects exactly EIdHTTPResponseError, not one of its subclasses.
  const std::type_info& Class = typeid(EIdHTTPResponseError);
  // Checked only when the thrown object is an EIdHTTPIncompleteBody. For a Content-Length of 10
  // with 4 bytes received it is 10 - 4 = 6.
  int64_t Remaining = -1;  // for EIdHTTPIncompleteBody
};

TEST(HttpClient, MalformedAndCutResponses) {
  // Builds a head of 300 distinct header lines, more than the client accepts; the content is
  // otherwise a valid zero-length reply.
  const std::string manyHeaders = [] {
    std::string s = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 300; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
    return s + "Content-Length: 0\r\n\r\n";
  }();
  // The "s" suffix on the NUL cases makes them std::string literals, so the embedded zero byte and
  // what follows stay in Reply. The "abc" partials show that chunks decoded before the fault stay
  // written. 10000000000000000 in hex is 2^64, one past the largest 64-bit value. "2\r\nabc" fails
  // once two bytes are read and "c" stands where CRLF must follow.
  const std::vector<TFaultCase> cases = {
      {"no answer at all", "", "Empty reply from server", "", typeid(EIdHTTPEmptyReply)},
      {"no status line", "this is not http\r\n\r\n", "Invalid status line \"this is not http\"", "",
       typeid(EIdHTTPMalformedResponse)},
      {"status code not a number", "HTTP/1.1 abc OK\r\nContent-Length: 2\r\n\r\nhi",
       "Invalid status line", "", typeid(EIdHTTPMalformedResponse)},
      {"status code of two digits", "HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\nhi",
       "Invalid status line", "", typeid(EIdHTTPMalformedResponse)},
      {"lengths that disagree",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       "Conflicting Content-Length values: 5 and 6", "", typeid(EIdHTTPMalformedResponse)},
      {"lengths that disagree in one list", "HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\nabc",
       "Conflicting Content-Length", "", typeid(EIdHTTPMalformedResponse)},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello",
       "Invalid Content-Length: \"-1\"", "", typeid(EIdHTTPMalformedResponse)},
      {"counted body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", "4 of 10",
       "half", typeid(EIdHTTPIncompleteBody), 6},
      {"chunk size not hexadecimal",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\nzz\r\nmore\r\n0\r\n\r\n",
       "Invalid chunk size", "abc"},
      {"empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;x\r\n",
       "Invalid chunk size", ""},
      {"chunk size past 64 bits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "10000000000000000\r\nab\r\n",
       "too large", ""},
      {"chunk longer than its size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nabc\r\n0\r\n\r\n",
       "longer than its size", "ab"},
      {"chunked body cut inside a chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "8\r\nabc",
       "inside a chunk", "abc", typeid(EIdHTTPIncompleteBody)},
      {"chunked body cut before the last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n",
       "before the last chunk", "abc", typeid(EIdHTTPIncompleteBody)},
      {"too many header lines", manyHeaders, "Too many header lines", ""},
      {"endless header line", "HTTP/1.1 200 OK\r\nX-Endless: " + std::string(100000, 'a'),
       "Max line length exceeded", "", typeid(EIdReadLnMaxLineLengthExceeded)},
      {"NUL in a header line", "HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 2\r\n\r\nok"s,
       "NUL", "", typeid(EIdHTTPMalformedResponse)},
      {"NUL in the status line", "HTTP/1.1 200 O\0K\r\nContent-Length: 2\r\n\r\nok"s,
       "Invalid status line", "", typeid(EIdHTTPMalformedResponse)},
      {"endless status line", "HTTP/1.1 200 " + std::string(100000, 'a'),
       "Max line length exceeded", "", typeid(EIdReadLnMaxLineLengthExceeded)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The server closes after each faulty reply, but the test still checks that the client itself
    // reports no connection afterwards.
    THttp1TestServer server({{c.Reply, true}, {OkTwo}});
    TIdHTTP http;
    TMemoryStream body;
    try {
      http.Get(server.URL("/a"), &body);
      ADD_FAILURE() << "no exception";
    } catch (const EIdException& e) {
      // The mangled type name is streamed with the failure, so a wrong class shows up in the
      // output.
      EXPECT_EQ(typeid(e), c.Class) << typeid(e).name();
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
      if (auto* cut = dynamic_cast<const EIdHTTPIncompleteBody*>(&e)) {
        EXPECT_EQ(cut->Remaining(), c.Remaining);
      }
    }
    // Bytes received before the fault remain in the caller's stream; for malformed heads nothing
    // is written at all.
    EXPECT_EQ(Body(body), c.Partial);
    EXPECT_FALSE(http.Connected());
    EXPECT_EQ(http.Get(server.URL("/b")), "ok");
    // The follow-up request must have opened connection 2, proving the client did not try to reuse
    // the broken one.
    EXPECT_EQ(server.Requests().back().Connection, 2);
  }
}

// A non-2xx status raises EIdHTTPProtocolException. The exception carries the code, the body as
// ErrorMessage, and the status line as what().
TEST(HttpClient, StatusErrors) {
  THttp1TestServer server({
      {"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\nmissing"},
      {"HTTP/1.1 500 Oops\r\nContent-Length: 3\r\n\r\nbad"},
      {"HTTP/1.1 503 Busy\r\nContent-Length: 3000000\r\n\r\n" + std::string(3000000, 'x')},
      {OkTwo},
  });
  TIdHTTP http;
  TMemoryStream body;
  try {
    http.Get(server.URL("/missing"), &body);
    ADD_FAILURE() << "no exception";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ErrorCode(), 404);
    EXPECT_EQ(e.ErrorMessage(), "missing");
    EXPECT_STREQ(e.what(), "HTTP/1.1 404 Not Found");
  }
  // The response is still parsed and kept after the exception, so its protocol version can be
  // read.
  EXPECT_EQ(http.Response().ResponseVersion(), pv1_1);
  // The error body goes into the exception, not into the caller's stream.
  EXPECT_EQ(Body(body), "");
  // A tolerated code returns without raising; the body is dropped.
  http.Get(server.URL("/oops"), &body, {500});
  EXPECT_EQ(http.ResponseCode(), 500);
  // A large error body is read to its end, but only its start is kept for the message.
  try {
    http.Get(server.URL("/busy"), &body);
    ADD_FAILURE() << "no exception";
  } catch (const EIdHTTPProtocolException& e) {
    // Only 1u << 20 = 1048576 bytes of the 3000000-byte body are kept in ErrorMessage.
    EXPECT_EQ(e.ErrorMessage().size(), 1u << 20);
  }
  EXPECT_EQ(http.Get(server.URL("/b")), "ok");
  // Connection 1 shows the follow-up reused the connection after three error replies, including
  // the 3 MB one.
  EXPECT_EQ(server.Requests().back().Connection, 1);  // every error body was read in full
}

TEST(HttpClient, Redirects) {
  // Each redirect carries a counted four-byte body "move" that the client must read before the
  // connection can serve another request.
  auto redirect = [](const std::string& ACode, const std::string& ALocation) {
    return TScriptedReply{"HTTP/1.1 " + ACode + " Moved\r\nLocation: " + ALocation +
                          "\r\nContent-Length: 4\r\n\r\nmove"};
  };
  {
    // Without SetHandleRedirects a 302 is treated like any error status and raises with code 302.
    THttp1TestServer server({redirect("302", "/elsewhere")});
    TIdHTTP http;
    try {
      http.Get(server.URL("/a"));
      ADD_FAILURE() << "no exception";
    } catch (const EIdHTTPProtocolException& e) {
      EXPECT_EQ(e.ErrorCode(), 302);
    }
  }
  {
    // Relative, absolute and dot-segment locations; 303 turns a POST into a GET without body.
    THttp1TestServer server({redirect("303", "next/../b?q=1"),
                             redirect("301", "http://127.0.0.1:{PORT}/caf\xC3\xA9"),
                             {OkTwo}});
    TIdHTTP http;
    http.SetHandleRedirects(true);
    int events = 0;
    http.OnRedirect = [&](TObject*, std::string&, int&, bool&, std::string&) { ++events; };
    TStringStream form("x=1");
    EXPECT_EQ(http.Post(server.URL("/dir/a"), &form), "ok");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    // The relative "next/../b?q=1" resolves against /dir/a to /dir/next/../b, and dot-segment
    // removal leaves /dir/b?q=1.
    EXPECT_EQ(HeadLines(requests[0].Head)[0], "POST /dir/a HTTP/1.1");
    EXPECT_EQ(HeadLines(requests[1].Head)[0], "GET /dir/b?q=1 HTTP/1.1");
    // After the 303 the request is a bodyless GET, so no Content-Length line is sent.
    EXPECT_EQ(requests[1].Head.find("Content-Length"), std::string::npos);
    // The two non-ASCII bytes of the Location path are sent percent-encoded as %C3%A9.
    EXPECT_EQ(HeadLines(requests[2].Head)[0], "GET /caf%C3%A9 HTTP/1.1");
    // OnRedirect fires once for each redirect followed: the 303 and the 301.
    EXPECT_EQ(events, 2);
    EXPECT_EQ(requests[2].Connection, 1);
  }
  {
    // Fifteen redirects are followed; a sixteenth is an error, after its body was read.
    std::vector<TScriptedReply> replies(16, redirect("302", "/again"));
    replies.push_back({OkTwo});
    THttp1TestServer server(replies);
    TIdHTTP http;
    http.SetHandleRedirects(true);
    TMemoryStream body;
    try {
      http.Get(server.URL("/start"), &body);
      ADD_FAILURE() << "no exception";
    } catch (const EIdHTTPTooManyRedirects& e) {
      EXPECT_STREQ(e.what(), "Maximum (15) redirects followed.");
    }
    // No redirect body "move" is written to the caller's stream.
    EXPECT_EQ(Body(body), "");
    EXPECT_EQ(server.Requests().size(), 16u);
    // The follow-up is answered by the scripted OkTwo on connection 1, so the sixteenth body was
    // read before raising.
    EXPECT_EQ(http.Get(server.URL("/b")), "ok");
    EXPECT_EQ(server.Requests().back().Connection, 1);
  }
  {
    // Only http and https are followed.
    THttp1TestServer server({redirect("302", "ftp://127.0.0.1:{PORT}/file"), {OkTwo}});
    TIdHTTP http;
    http.SetHandleRedirects(true);
    try {
      http.Get(server.URL("/start"));
      ADD_FAILURE() << "no exception";
    } catch (const EIdUnknownProtocol& e) {
      EXPECT_NE(std::string(e.what()).find("Unsupported protocol \"ftp\""), std::string::npos)
          << e.what();
    }
    // Exactly one request arrived, so the ftp Location was refused without contacting anything.
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

// The caller's Authorization, Cookie and Proxy-Authorization headers go to the first request's
// origin only: not to another host (localhost for 127.0.0.1) or port, again on the way back;
// KeepCredentialsOnRedirect sends them everywhere. Cookies from the store follow their domain.
TEST(HttpClient, CredentialsStayWithTheirOrigin) {
  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "default");
    THttp1TestServer other({{OkTwo}});
    THttp1TestServer server({
        {"HTTP/1.1 302 Found\r\nLocation: http://localhost:{PORT}/x\r\n"
         "Set-Cookie: jar=1\r\nContent-Length: 0\r\n\r\n"},
        {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{PORT}/back\r\nContent-Length: "
         "0\r\n\r\n"},
        {"HTTP/1.1 307 Moved\r\nLocation: " + other.URL("/y") + "\r\nContent-Length: 0\r\n\r\n"},
    });
    TIdHTTP http;
    http.SetHandleRedirects(true);
    http.SetKeepCredentialsOnRedirect(trusted);
    // Basic authentication builds the Authorization line checked below from the username and
    // password.
    http.Request().SetBasicAuthentication(true);
    http.Request().SetUsername("me");
    http.Request().SetPassword("pw");
    http.Request().CustomHeaders().AddValue("Cookie", "x=9");
    http.Request().CustomHeaders().AddValue("Proxy-Authorization", "Basic cHJveHk6cHc=");
    EXPECT_EQ(http.Get(server.URL("/start")), "ok");
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 3u);
    // The other server's single request becomes the fourth entry, matching the last slot of
    // expected and cookie.
    seen.push_back(other.Requests().at(0));
    const bool expected[] = {true, trusted, true, trusted};
    for (size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(HeadLines(seen[i].Head)[0]);
      const auto lines = HeadLines(seen[i].Head);
      auto has = [&](const std::string& ALine) {
        return std::find(lines.begin(), lines.end(), ALine) != lines.end();
      };
      EXPECT_EQ(has("Authorization: Basic bWU6cHc="), expected[i]);
      EXPECT_EQ(has("Proxy-Authorization: Basic cHJveHk6cHc="), expected[i]);
      // The store's cookie, set by 127.0.0.1, goes to that host on any port (and takes the
      // place of the caller's line there).
      const std::string cookie[] = {"Cookie: x=9", trusted ? "Cookie: x=9" : "", "Cookie: jar=1",
                                    "Cookie: jar=1"};
      if (cookie[i].empty())
        EXPECT_EQ(seen[i].Head.find("Cookie:"), std::string::npos);
      else
        EXPECT_TRUE(has(cookie[i]));
    }
  }
}

// A server that drops a kept-alive connection just as the next request arrives: a GET goes
// again on a new connection; a POST, which may have taken effect, reports the failure.
TEST(HttpClient, IdleConnectionClosedByServer) {
  // Script: OkTwo, then an empty reply with close, then OkTwo, then another empty close. The
  // second GET meets the drop on connection 1 and succeeds on connection 2. The POST meets the
  // second drop and is not retried.
  THttp1TestServer server({{OkTwo}, {"", true}, {OkTwo}, {"", true}});
  TIdHTTP http;
  EXPECT_EQ(http.Get(server.URL("/1")), "ok");
  EXPECT_EQ(http.Get(server.URL("/2")), "ok");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].Connection, 1);
  EXPECT_EQ(requests[2].Connection, 2);
  TStringStream form("a=b");
  EXPECT_THROW(http.Post(server.URL("/3"), &form), EIdHTTPEmptyReply);
  // Four requests, not five: the failed POST was not sent again.
  EXPECT_EQ(server.Requests().size(), 4u);
}

TEST(HttpClient, Events) {
  THttp1TestServer server({
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nveto"},
      {OkTwo},
  });
  TIdHTTP http;
  std::vector<std::string> chunks;
  // The handler gets each decoded chunk in order and may change it in place. The upper-cased bytes
  // are what ends up in the result.
  http.OnChunkReceived = [&](TObject*, TIdBytes& VChunk) {
    chunks.emplace_back(VChunk.begin(), VChunk.end());
    for (uint8_t& b : VChunk) b = static_cast<uint8_t>(std::toupper(b));
  };
  EXPECT_EQ(http.Get(server.URL("/chunks")), "ABCDE");
  EXPECT_EQ(chunks, (std::vector<std::string>{"abc", "de"}));
  // A veto leaves the body unread, so the connection cannot serve the next request.
  http.OnHeadersAvailable = [](TObject*, TIdHeaderList*, bool& VContinue) { VContinue = false; };
  EXPECT_EQ(http.Get(server.URL("/veto")), "");
  http.OnHeadersAvailable = nullptr;
  EXPECT_EQ(http.Get(server.URL("/b")), "ok");
  // Connection 2 shows the client did not reuse the connection with the unread body.
  EXPECT_EQ(server.Requests().back().Connection, 2);
}

TEST(HttpClient, CookiesComeBackInPathOrder) {
  THttp1TestServer server({
      {"HTTP/1.1 200 OK\r\nSet-Cookie: root=1; Path=/\r\nSet-Cookie: deep=2; Path=/a\r\n"
       "Set-Cookie: other=3; Path=/b\r\nContent-Length: 0\r\n\r\n"},
      {OkTwo},
  });
  TIdHTTP http;
  http.Get(server.URL("/set"));
  // /a/b matches Path=/ and Path=/a but not Path=/b. The longer path goes first, giving "deep=2;
  // root=1".
  http.Get(server.URL("/a/b"));
  EXPECT_NE(server.Requests()[1].Head.find("\r\nCookie: deep=2; root=1\r\n"), std::string::npos)
      << server.Requests()[1].Head;
}

TEST(HttpClient, ContentDecoding) {
  const std::string text(100000, 'z');
  // 100000 repeated bytes compress to a small body, while decoding yields far more than the bound
  // set later.
  const std::string gz = Gzip(text), zl = Gzip(text, 15);
  THttp1TestServer server({
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
       "\r\n\r\n" + gz},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n\r\n" + ([&] {
         // The chunk size line is written in hexadecimal, as chunked framing requires; the body is
         // one chunk followed by the zero-length last chunk.
         char size[32];
         std::snprintf(size, sizeof(size), "%zx", zl.size());
         return std::string(size) + "\r\n" + zl + "\r\n0\r\n\r\n";
       })()},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
       "\r\n\r\n" + gz},
      {OkTwo},
  });
  TIdHTTP http;
  TIdCompressorZLib compressor;
  http.SetCompressor(&compressor);
  EXPECT_EQ(http.Get(server.URL("/gzip")), text);
  // With a compressor set, the first request advertises the codings it can decode.
  EXPECT_NE(server.Requests()[0].Head.find("\r\nAccept-Encoding: deflate, gzip, identity\r\n"),
            std::string::npos);
  EXPECT_EQ(http.Get(server.URL("/deflate")), text);
  // A body that expands past the compressor's bound fails; the connection is still in step.
  compressor.SetMaxOutputSize(1000);
  try {
    http.Get(server.URL("/bomb"));
    ADD_FAILURE() << "no exception";
  } catch (const EDecompressionError& e) {
    EXPECT_EQ(e.ErrorCode(), Z_MEM_ERROR);
  }
  EXPECT_EQ(http.Get(server.URL("/b")), "ok");
  // Connection 1 shows the compressed body was fully read off the wire even though decoding
  // failed.
  EXPECT_EQ(server.Requests().back().Connection, 1);
}

// A body of unknown size, produced in pieces of uneven length, counting its reads and rewinds.
class TUnsizedSource : public TStream {
 public:
  // ARewinds chooses whether Seek to the start actually moves back; when false, the source behaves
  // like a one-pass stream.
  TUnsizedSource(std::string AText, bool ARewinds) : FText(std::move(AText)), FRewinds(ARewinds) {}
  // Each read returns at most min(Count, 7919, bytes left), so pieces are uneven. EndsRead counts
  // every call made at the end, so reading the end twice in one send would show as 2.
  int64_t Read(void* Buffer, int64_t Count) override {
    const int64_t n = std::min<int64_t>({Count, 7919, static_cast<int64_t>(FText.size()) - FAt});
    if (FAt == static_cast<int64_t>(FText.size())) ++EndsRead;
    if (n <= 0) return 0;
    std::memcpy(Buffer, FText.data() + FAt, static_cast<size_t>(n));
    FAt += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  // Only a seek to offset 0 from the beginning is honoured, and only when rewinding is allowed and
  // the position is not already 0. The returned position lets the caller see a refused rewind as
  // nonzero.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    if (Origin == soBeginning && Offset == 0 && FAt != 0 && FRewinds) {
      FAt = 0;
      ++Rewinds;
    }
    return FAt;
  }
  // A size of -1 means unknown, which the test expects to produce chunked transfer coding.
  int64_t Size() const override { return -1; }
  void SetSize(int64_t) override {}
  int EndsRead = 0, Rewinds = 0;

 private:
  std::string FText;
  bool FRewinds;
  // Read position into FText; advanced by Read and reset to 0 only by an honoured rewind.
  int64_t FAt = 0;
};

TEST(HttpClient, BodyOfUnknownSizeGoesChunked) {
  std::string text;
  // "0,1,2,...,29999," is 20 + 270 + 3600 + 45000 + 120000 = 168890 bytes, about 22 reads of at
  // most 7919 bytes.
  for (int i = 0; i < 30000; ++i) text += std::to_string(i) + ",";
  const std::string redirect307 =
      "HTTP/1.1 307 Again\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n";
  struct TCase {
    const char* Name;
    std::vector<TScriptedReply> Replies;
    bool Rewinds;
    // The number of complete uploads of the unsized body.
    size_t Sent;  // requests that reached the server, each with the whole body
    // When set, the 307 cannot be followed because the body cannot be read again, so Put raises
    // EIdRequestBodyUnreadable.
    bool Fails;   // the body could not start again
  } cases[] = {
      {"once", {{OkTwo}, {OkTwo}}, false, 1, false},
      {"again after a 307, rewound", {{redirect307}, {OkTwo}, {OkTwo}}, true, 2, false},
      {"again after a 307, not rewindable", {{redirect307}, {OkTwo}}, false, 1, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    THttp1TestServer server(c.Replies);
    TIdHTTP http;
    http.SetHandleRedirects(true);
    TUnsizedSource source(text, c.Rewinds);
    TMemoryStream body;
    if (c.Fails) {
      EXPECT_THROW(http.Put(server.URL("/up"), &source, &body), EIdRequestBodyUnreadable);
    } else {
      http.Put(server.URL("/up"), &source, &body);
      EXPECT_EQ(Body(body), "ok");
    }
    // Each complete send reads the source to its end exactly once, so EndsRead equals the number
    // of uploads.
    EXPECT_EQ(source.EndsRead, static_cast<int>(c.Sent));  // never read past its end twice
    // A sized request afterwards on the same connection carries no chunked coding.
    TStringStream sized("ab");
    if (!c.Fails) http.Put(server.URL("/sized"), &sized, nullptr);
    const auto requests = server.Requests();
    // One extra request for the sized PUT, made only when the unsized one succeeded.
    ASSERT_EQ(requests.size(), c.Sent + (c.Fails ? 0 : 1));
    for (size_t i = 0; i < c.Sent; ++i) {
      EXPECT_EQ(requests[i].Body, text);
      EXPECT_NE(requests[i].Head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
      EXPECT_EQ(requests[i].Head.find("Content-Length"), std::string::npos);
    }
    if (!c.Fails) {
      EXPECT_EQ(requests.back().Body, "ab");
      // After chunked requests, the sized body goes with Content-Length only; the client must not
      // carry chunked coding over.
      EXPECT_EQ(requests.back().Head.find("Transfer-Encoding"), std::string::npos);
      EXPECT_EQ(requests.back().Connection, 1);
    }
  }
  // Under HTTP/1.0 the unsized body cannot be sent chunked. Any EIdException counts, since the
  // request goes to port 1 with no test server behind it.
  TIdHTTP old;
  old.SetProtocolVersion(pv1_0);
  TUnsizedSource source("x", false);
  EXPECT_THROW(old.Post("http://127.0.0.1:1/x", &source, nullptr), EIdException);
}

TEST(HttpClient, ThroughAProxy) {
  THttp1TestServer proxy({{OkTwo}});
  TIdHTTP http;
  http.ProxyParams().SetProxyServer("127.0.0.1");
  http.ProxyParams().SetProxyPort(proxy.Port());
  http.ProxyParams().SetProxyUsername("u");
  http.ProxyParams().SetProxyPassword("p");
  // The origin host name need not resolve: with a proxy set, the request goes to the proxy at
  // 127.0.0.1.
  EXPECT_EQ(http.Get("http://origin.test/a.jpg"), "ok");
  const auto lines = HeadLines(proxy.Requests()[0].Head);
  // Through a proxy the request line carries the absolute URL, and Host still names the origin.
  EXPECT_EQ(lines[0], "GET http://origin.test/a.jpg HTTP/1.1");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Host: origin.test"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Proxy-Authorization: Basic dTpw"), lines.end());
}

// Request-time failures: a scheme other than http or https, a DELETE under HTTP/1.0, and an https
// URL on a plain socket handler.
TEST(HttpClient, RequestErrors) {
  TIdHTTP http;
  EXPECT_THROW(http.Get("gopher://host/x"), EIdUnknownProtocol);
  http.SetProtocolVersion(pv1_0);
  EXPECT_THROW(http.Delete("http://127.0.0.1:1/x"), EIdException);
  TIdIOHandlerStack plain;
  http.SetIOHandler(&plain);
  EXPECT_THROW(http.Get("https://127.0.0.1:1/x"), EIdIOHandlerPropInvalid);
  // Clears the handler before plain goes out of scope at the end of the test.
  http.SetIOHandler(nullptr);
}

}  // namespace
