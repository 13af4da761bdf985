// halyard::Session's request helpers against the local test services and a server of the
// test's own: query parameters, url-encoded and multipart forms, credentials (Basic, Bearer,
// Digest), and retries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <halyard/halyard.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/ServicesEnv.h"
#include "tests/net/NetTestServer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Base URL of the httpbin service from the services map. at() throws if the key is absent, so the
// fixture's tests reach it only after SetUp has skipped the run when no services are listed.
std::string Httpbin() {
  return Services().at("HALYARD_HTTPBIN_URL");
}
// Default options except ca_file, which points at the test CA so the local services' certificates
// verify. Tests that expect a verification failure use plain default options instead.
halyard::Options Trusting() {
  return {.ca_file = Services().at("HALYARD_CA_FILE")};
}

class RequestsTest : public ::testing::Test {
 protected:
  // Skips every test of the fixture when Services() is empty, so no lookup into the map runs
  // without the services. The plain TEST cases below need no services and do not use this fixture.
  void SetUp() override {
    if (Services().empty()) GTEST_SKIP() << "the local test services are not up";
  }
};

// ------------------------------------------------------------------ query parameters

TEST_F(RequestsTest, ParamsAreEncodedAndAppendedBeforeTheFragment) {
  // The keys and values hold a space, the query's own separators, a non-ASCII letter and
  // unreserved marks. In the expected encoding a space becomes %20 rather than +, & = / ? are
  // escaped, ü becomes its two UTF-8 bytes, and ~-._ stay as they are.
  const halyard::Params params = {{"a b", "x&y=z"}, {"ü", "~-._/?"}};
  const std::string encoded = "a%20b=x%26y%3Dz&%C3%BC=~-._%2F%3F";
  // Each case pairs a URL suffix with the URL the response must report. An existing query gets "&"
  // before the params, a bare "?" gets no second separator, and a fragment is kept after the
  // appended query.
  struct {
    std::string URL, Expect;
  } cases[] = {
      {"/get", "/get?" + encoded},
      {"/get?k=1", "/get?k=1&" + encoded},
      {"/get?", "/get?" + encoded},
      {"/get#top", "/get?" + encoded + "#top"},
  };
  halyard::Session session(Trusting());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL);
    // The body check shows that httpbin decoded the first pair back to its raw form. r.url shows
    // where the session put the encoded params.
    const halyard::Response r = session.send({.url = Httpbin() + c.URL, .params = params});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("a b": "x&y=z")"), std::string::npos) << r.body;
    EXPECT_EQ(r.url, Httpbin() + c.Expect);
  }
}

// ------------------------------------------------------------------ forms

TEST_F(RequestsTest, UrlEncodedAndMultipartFormsReachTheServerAsCurlSendsThem) {
  // The whole form check runs twice: once with the negotiated version, which against httpbin ends
  // on HTTP/2 (see the version check below), and once with HTTP/1.1 forced.
  for (const auto version : {halyard::HttpVersion::automatic, halyard::HttpVersion::http1_1}) {
    SCOPED_TRACE(static_cast<int>(version));
    halyard::Options o = Trusting();
    o.http_version = version;
    halyard::Session session(o);
    const halyard::Response form =
        session.send({.method = "POST",
                      .url = Httpbin() + "/post",
                      .headers = {{"content-type", "application/x-www-form-urlencoded"}},
                      .body = halyard::form_urlencoded({{"name", "a b&c"}, {"n2", "ü="}})});
    EXPECT_NE(form.body.find(R"("name": "a b&c")"), std::string::npos) << form.body;
    EXPECT_NE(form.body.find(R"("n2": "\u00fc=")"), std::string::npos) << form.body;

    const std::filesystem::path file = std::filesystem::temp_directory_path() / "halyard-part.txt";
    std::string content;
    for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + "\n";
    std::ofstream(file, std::ios::binary) << content;
    // The Multipart takes one plain value part and one file part with an explicit content type.
    // The test checks that size() matches the Content-Length that httpbin echoes.
    halyard::Multipart parts({{.name = "field", .value = "value 1"},
                              {.name = "upload", .file = file, .content_type = "text/plain"}});
    const halyard::Response r = session.send({.method = "POST",
                                              .url = Httpbin() + "/post",
                                              .headers = {{"content-type", parts.content_type()}},
                                              .body = parts.body()});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("field": "value 1")"), std::string::npos) << r.body.substr(0, 300);
    EXPECT_NE(r.body.find(R"("upload": "line 0\nline 1\n)"), std::string::npos);
    EXPECT_NE(r.body.find("line 19999\\n\""), std::string::npos);
    // parts.size() is the length of the whole encoded body, boundaries included. It must equal the
    // Content-Length the server saw under both HTTP versions.
    EXPECT_NE(r.body.find("\"Content-Length\": \"" + std::to_string(parts.size()) + "\""),
              std::string::npos);
    EXPECT_EQ(r.http_version, version == halyard::HttpVersion::http1_1 ? "1.1" : "2");
    // The file is removed on each pass, and the next pass writes it again before building its
    // Multipart.
    std::filesystem::remove(file);
  }

  // What cannot be sent fails where the body is made.
  try {
    // A file that cannot be opened makes the Multipart constructor throw read_error, so the
    // failure comes before any request exists.
    halyard::Multipart missing(
        std::vector<halyard::FormPart>{{.name = "f", .file = "/nonexistent/halyard"}});
    ADD_FAILURE() << "a missing file was taken";
  } catch (const halyard::Error& e) {
    EXPECT_EQ(e.value(), halyard::errc::read_error);
  }
  try {
    // The name holds a quote and CR LF, which would close the Content-Disposition quotes and start
    // a new header line. The constructor refuses it with bad_argument.
    halyard::Multipart bad(
        std::vector<halyard::FormPart>{{.name = "a\"\r\nX-Evil: 1", .value = "v"}});
    ADD_FAILURE() << "a name that ends its quotes was taken";
  } catch (const halyard::Error& e) {
    EXPECT_EQ(e.value(), halyard::errc::bad_argument);
  }
}

// This test needs no server. It reads the producer that body() returns directly and compares the
// exact bytes.
TEST(Forms, AMultipartBodyIsCurlsLayoutAndAFileThatChangesSizeFailsTheRead) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "halyard-part2.bin";
  std::ofstream(file, std::ios::binary) << "abc";
  // The fixed boundary "BOUND" makes the output comparable byte for byte. The file part gets the
  // given filename, and, having no content_type, it is labelled application/octet-stream in the
  // expected text.
  halyard::Multipart m(
      {{.name = "a", .value = "1"}, {.name = "f", .file = file, .filename = "x.bin"}}, "BOUND");
  EXPECT_EQ(m.content_type(), "multipart/form-data; boundary=BOUND");
  // Drains a producer until read returns 0 and collects every piece.
  auto readAll = [](halyard::Producer p) {
    std::string out;
    char buffer[7];  // small pieces: the boundaries between text and file are crossed
    for (size_t n; (n = p.read(buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
  };
  const std::string expect =
      "--BOUND\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
      "--BOUND\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nabc\r\n--BOUND--\r\n";
  halyard::Producer p = m.body();
  EXPECT_EQ(readAll(p), expect);
  // size() must equal the bytes actually produced, here the length of expect, so a Content-Length
  // taken from it is right.
  EXPECT_EQ(m.size(), static_cast<long long>(expect.size()));
  // rewind() must succeed and replay the identical bytes. Resending a body on a retry or redirect
  // depends on this.
  ASSERT_TRUE(p.rewind());
  EXPECT_EQ(readAll(p), expect);  // again after a rewind
  // The file grows from 3 to 6 bytes after the Multipart was made. A fresh body() then throws
  // while reading instead of yielding more bytes than size() promised. Shrinking the file to 1
  // byte below fails the same way.
  std::ofstream(file, std::ios::binary) << "abcdef";
  EXPECT_THROW(readAll(m.body()), std::exception);
  std::ofstream(file, std::ios::binary) << "a";
  EXPECT_THROW(readAll(m.body()), std::exception);
  std::filesystem::remove(file);
}

// ------------------------------------------------------------------ credentials

TEST_F(RequestsTest, BasicBearerAndDigestCredentials) {
  using halyard::Auth;
  // Request is the per-call auth and Session the auth in the options. Heads is how many response
  // heads the trace must see: 2 for a Digest exchange (the 401 challenge, then the answer) and 1
  // otherwise.
  struct {
    const char* Name;
    std::string Path;
    std::optional<Auth> Request;
    Auth Session;
    int Status, Heads;
    bool Http1 = false;
  } cases[] = {
      {"basic", "/basic-auth/u/p", Auth::basic("u", "p"), {}, 200, 1},
      {"basic, wrong password", "/basic-auth/u/p", Auth::basic("u", "x"), {}, 401, 1},
      {"basic from the options", "/basic-auth/u/p", std::nullopt, Auth::basic("u", "p"), 200, 1},
      {"the request's replaces the options'", "/basic-auth/u/p", Auth::basic("u", "p"),
       Auth::basic("u", "x"), 200, 1},
      {"bearer", "/bearer", Auth::bearer("t0ken"), {}, 200, 1},
      {"no credentials", "/bearer", std::nullopt, {}, 401, 1},
      // Digest takes a second hop; a wrong password is not tried twice.
      {"digest MD5", "/digest-auth/auth/u/p/MD5", Auth::digest("u", "p"), {}, 200, 2},
      {"digest SHA-256", "/digest-auth/auth/u/p/SHA-256", Auth::digest("u", "p"), {}, 200, 2},
      {"digest over HTTP/1.1",
       "/digest-auth/auth/u/p/SHA-256",
       Auth::digest("u", "p"),
       {},
       200,
       2,
       true},
      {"digest, wrong password", "/digest-auth/auth/u/p/MD5", Auth::digest("u", "x"), {}, 401, 2},
      // no Digest challenge: the 401 is the answer
      {"digest against basic", "/basic-auth/u/p", Auth::digest("u", "p"), {}, 401, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    halyard::Options o = Trusting();
    o.auth = c.Session;
    if (c.Http1) o.http_version = halyard::HttpVersion::http1_1;
    halyard::Session session(o);
    int heads = 0;
    halyard::Request request{.url = Httpbin() + c.Path, .auth = c.Request};
    // Counts every response head, including the intermediate 401 of a Digest exchange, which never
    // reaches the Response.
    request.trace.response_head = [&](const halyard::ResponseHead&) { ++heads; };
    const halyard::Response r = session.send(request);
    EXPECT_EQ(r.status, c.Status);
    if (c.Status == 200) {
      EXPECT_NE(r.body.find("\"authenticated\": true"), std::string::npos) << r.body;
    }
    EXPECT_EQ(heads, c.Heads);
    // Unless HTTP/1.1 is forced, the connection to httpbin negotiates HTTP/2.
    EXPECT_EQ(r.http_version, c.Http1 ? "1.1" : "2");
  }
}

TEST_F(RequestsTest, CredentialsGoOnlyToTheOriginFirstAskedUnlessKept) {
  const std::string localhost = "https://localhost:" + Httpbin().substr(Httpbin().rfind(':') + 1);
  for (const bool keep : {false, true}) {
    halyard::Options o = Trusting();
    o.keep_credentials_on_redirect = keep;
    o.auth = halyard::Auth::bearer("s3cret");
    halyard::Session session(o);
    const halyard::Response r = session.send(
        {.url = Httpbin() + "/redirect-to", .params = {{"url", localhost + "/headers"}}});
    EXPECT_EQ(r.redirects, 1);
    EXPECT_EQ(r.body.find("s3cret") != std::string::npos, keep) << r.body;
  }
}

TEST_F(RequestsTest, BadCredentialsAndParamsAreRefusedUnsent) {
  using halyard::Auth;
  // Each case is invalid before any byte is sent. The test expects bad_argument and no
  // got_connection event, so validation happens before a connection is taken.
  struct {
    const char* Name;
    halyard::Request Request;
  } cases[] = {
      {"basic user with a colon", {.auth = Auth::basic("a:b", "p")}},
      {"password with CR LF", {.auth = Auth::digest("u", "p\r\nX: 1")}},
      {"empty bearer", {.auth = Auth::bearer("")}},
      {"bearer with LF", {.auth = Auth::bearer("t\nX: 1")}},
      {"empty parameter name", {.params = {{"", "v"}}}},
  };
  halyard::Session session(Trusting());
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    bool connected = false;
    // The cases set only auth or params, so the URL is filled in here. This is why the loop takes
    // each case by non-const reference.
    c.Request.url = Httpbin() + "/get";
    c.Request.trace.got_connection = [&](const halyard::ConnectionInfo&) { connected = true; };
    try {
      session.send(c.Request);
      ADD_FAILURE() << "sent";
    } catch (const halyard::Error& e) {
      EXPECT_EQ(e.value(), halyard::errc::bad_argument) << e.what();
    }
    EXPECT_FALSE(connected);
  }
}

// ------------------------------------------------------------------ retries

TEST_F(RequestsTest, OverHTTP2TheRetriedAnswersReachTheTraceButNotTheResponse) {
  halyard::Options o = Trusting();
  // count 2 allows up to three tries. httpbin answers every one with 429, so the trace sees three
  // heads, with final set only on the last. The Response holds that last 429.
  o.retry = {.count = 2, .delay = 10ms};
  halyard::Session session(o);
  std::vector<std::pair<int, bool>> heads;
  halyard::Request request{.url = Httpbin() + "/status/429"};
  request.trace.response_head = [&](const halyard::ResponseHead& h) {
    heads.emplace_back(h.status, h.final);
  };
  const halyard::Response r = session.send(request);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.http_version, "2");
  EXPECT_EQ(heads, (std::vector<std::pair<int, bool>>{{429, false}, {429, false}, {429, true}}));
}

// An HTTP/1.1 server on 127.0.0.1 answering the connections it gets, one request each, with
// aAnswers in turn (then 200 "done"), and counting the requests.
class TAnswering {
 public:
  // The worker thread accepts up to FAnswers.size() + 1 connections. Connection i gets
  // FAnswers[i], and the one after the list gets the 200 "done". The thread ends early when Accept
  // yields no descriptor or FStop is set.
  explicit TAnswering(std::vector<std::string> aAnswers) : FAnswers(std::move(aAnswers)) {
    FThread = std::thread([this] {
      for (size_t i = 0; i <= FAnswers.size(); ++i) {
        const int fd = FListener.Accept(10000);
        if (fd < 0 || FStop) {
          if (fd >= 0) ::close(fd);
          return;
        }
        std::string request;
        char buffer[4096];
        // Reads only up to the blank line that ends the request head. A request body is not read
        // here but is drained with the rest after the answer.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          request.append(buffer, static_cast<size_t>(n));
        }
        // The request is counted once its head has been read, before the answer goes out.
        ++FRequests;
        const std::string answer =
            i < FAnswers.size()
                ? FAnswers[i]
                : "HTTP/1.1 200 OK\r\ncontent-length: 4\r\nconnection: close\r\n\r\ndone";
        (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        // After shutting down its write side, the server drains until the client closes. This
        // keeps the socket from being closed with unread bytes, which on TCP can reset the
        // connection before the client reads the answer.
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(fd);
      }
    });
  }
  // FStop is set first, then the destructor's own connection wakes a pending Accept. The thread
  // sees FStop, closes that descriptor and returns. The client socket is closed only after the
  // join.
  ~TAnswering() {
    FStop = true;
    // A connection of its own ends a wait for one more client.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(FListener.Port());
    (void)!::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (FThread.joinable()) FThread.join();
    ::close(fd);
  }
  // The path /x is arbitrary; the server never looks at the request line.
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(FListener.Port()) + "/x"; }
  int Requests() const { return FRequests.load(); }

 private:
  TTestListener FListener;
  std::vector<std::string> FAnswers;
  std::atomic<int> FRequests{0};
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// Every canned answer closes its connection and carries the 5-byte body "busy!", which matches its
// content-length. aExtra must end in "\r\n" because it is inserted just before the blank line.
std::string Status(int aStatus, const std::string& aExtra = "") {
  return "HTTP/1.1 " + std::to_string(aStatus) +
         " X\r\ncontent-length: 5\r\nconnection: close\r\n" + aExtra + "\r\nbusy!";
}

// An HTTP date aSeconds from now.
std::string DateIn(int aSeconds) {
  // Formats in UTC with whole seconds. The date can therefore lie anywhere between 1 and 2 seconds
  // ahead once it is parsed, which is why that case only expects 500 ms.
  const std::time_t at = std::time(nullptr) + aSeconds;
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&at));
  return text;
}

TEST(Retries, StatusesToRetryAreTriedAgainForIdempotentMethodsHonouringRetryAfter) {
  // Answers feeds TAnswering, so anything past the list is a 200 "done". NonIdempotent lets a POST
  // be retried. Requests is the number of requests the server must have counted, and AtLeast is
  // the minimum time the send must take.
  struct {
    const char* Name;
    std::string Method;
    std::vector<std::string> Answers;
    bool NonIdempotent;
    int Status, Requests;
    std::chrono::milliseconds AtLeast;
  } cases[] = {
      // first: the date is taken when the table is made (a wait of 1 to 2 s)
      {"retry-after as a date",
       "GET",
       {Status(503, "retry-after: " + DateIn(2) + "\r\n")},
       false,
       200,
       2,
       500ms},
      {"503 then 200", "GET", {Status(503)}, false, 200, 2, 0ms},
      {"retry-after in seconds", "GET", {Status(429, "retry-after: 1\r\n")}, false, 200, 2, 900ms},
      {"the count runs out", "PUT", {Status(503), Status(502), Status(500)}, false, 500, 3, 0ms},
      {"not a status to retry", "GET", {Status(404)}, false, 404, 1, 0ms},
      {"POST is not retried", "POST", {Status(503)}, false, 503, 1, 0ms},
      {"unless asked", "POST", {Status(503)}, true, 200, 2, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TAnswering server(c.Answers);
    halyard::Options o;
    o.http_version = halyard::HttpVersion::http1_1;
    // count 2 allows at most three tries. With the 10 ms delay, any longer wait comes from
    // retry-after. In "the count runs out", for example, PUT receives 503, 502 and 500, and the
    // third answer is returned.
    o.retry = {.count = 2, .delay = 10ms, .non_idempotent = c.NonIdempotent};
    halyard::Session session(o);
    std::vector<std::string> retries;
    halyard::Request request{.method = c.Method, .url = server.URL()};
    if (c.Method == "POST") request.body = std::string("data");
    // Called once per retry with its reason, so the number of calls is one less than the number of
    // requests.
    request.trace.retry = [&](const std::string& aWhy, std::chrono::milliseconds, int) {
      retries.push_back(aWhy);
    };
    const auto start = Clock::now();
    const halyard::Response r = session.send(request);
    EXPECT_EQ(r.status, c.Status);
    EXPECT_EQ(r.body, c.Status == 200 ? "done" : "busy!");  // a retried answer's body is dropped
    EXPECT_GE(Clock::now() - start, c.AtLeast);
    EXPECT_EQ(static_cast<int>(retries.size()), c.Requests - 1);
    // The server counts the request it answered last once the connection is closed.
    std::this_thread::sleep_for(50ms);
    // Compares with the server's own count, which must match the tries the client reported.
    EXPECT_EQ(server.Requests(), c.Requests);
  }
}

TEST(Retries, TheCallsTimeOutBoundsAllItsTries) {
  // The timeout is 250 ms and the fixed delay 100 ms, without jitter. Tries start near 0, 100 and
  // 200 ms; a fourth would start near 300 ms, past the deadline. So exactly three requests are
  // made and the third 503 is returned.
  TAnswering server(std::vector<std::string>(10, Status(503)));
  halyard::Session session(
      {.timeout = 250ms,
       .http_version = halyard::HttpVersion::http1_1,
       .retry = {.count = 10, .delay = 100ms, .jitter = false, .fixed_delay = true}});
  const auto start = Clock::now();
  const halyard::Response r = session.send({.url = server.URL()});
  EXPECT_EQ(r.status, 503);  // the last try's answer: no retry would start in time
  EXPECT_EQ(r.body, "busy!");
  EXPECT_LT(Clock::now() - start, 250ms);
  EXPECT_EQ(server.Requests(), 3);
}

TEST(Retries, ARefusedConnectionIsTriedAgainWithGrowingWaits) {
  int port = 0;
  { port = TTestListener().Port(); }  // closed: nothing listens there now
  // The port is taken from a listener that has just been destroyed, so each connect there is
  // refused. The test relies on no other socket taking the port meanwhile.
  std::vector<long long> waits;
  halyard::Request request{.url = "http://127.0.0.1:" + std::to_string(port) + "/"};
  // With count 3, delay 20 ms and no jitter, the wait doubles on each retry: 20, 40, 80. That is
  // 140 ms of waiting in total, as checked below.
  request.trace.retry = [&](const std::string& aWhy, std::chrono::milliseconds aWait, int) {
    EXPECT_EQ(aWhy, "connection refused");
    waits.push_back(aWait.count());
  };
  // Each way to the origin hears a failed connect once per try (with prior knowledge, both
  // the client and its request hear it).
  for (const auto version : {halyard::HttpVersion::automatic, halyard::HttpVersion::http1_1,
                             halyard::HttpVersion::http2_prior_knowledge}) {
    SCOPED_TRACE(static_cast<int>(version));
    halyard::Session session(
        {.http_version = version, .retry = {.count = 3, .delay = 20ms, .jitter = false}});
    waits.clear();
    std::atomic<int> connects{0};
    // Counts connect attempts. One first try plus three retries gives at least 4.
    request.trace.connect_start = [&](const std::string&, int, int) { ++connects; };
    const auto start = Clock::now();
    try {
      session.send(request);
      ADD_FAILURE() << "answered";
    } catch (const halyard::Error& e) {
      EXPECT_EQ(e.value(), halyard::errc::couldnt_connect) << e.what();
    }
    EXPECT_EQ(waits, (std::vector<long long>{20, 40, 80}));
    EXPECT_GE(Clock::now() - start, 140ms);  // every wait kept: no try started twice
    // Each try connects (a request its connection never wrote may be sent again at once).
    EXPECT_GE(connects.load(), 4);
  }
  // The counter is dropped before the last session, since connects belongs to the loop body that
  // has ended.
  request.trace.connect_start = nullptr;
  halyard::Session session({.retry = {.count = 3, .delay = 20ms, .jitter = false}});

  // A producer that cannot rewind is not sent twice: no retry.
  waits.clear();
  request.method = "PUT";
  // The producer has only read, so it cannot rewind, and its body cannot be replayed after a try.
  // Even for an idempotent PUT the refused connect is therefore not retried, and the trace stays
  // empty.
  request.body = halyard::Producer{.read = [](char*, std::size_t) -> std::size_t { return 0; }};
  EXPECT_THROW(session.send(request), halyard::Error);
  EXPECT_TRUE(waits.empty());
}

}  // namespace
