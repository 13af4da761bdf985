// halyard::Session's own policy against the local test services and small fake servers: where
// credentials go on redirects, what is refused before anything is sent, bodies of unknown size,
// callbacks that throw, delete the Session or block, redirect counts across protocols, idle
// connections, a server's graceful GOAWAY, and the failure codes.
#include "halyard_test_paths.h"
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <halyard/halyard.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/ServicesEnv.h"
#include "tests/halyard/fake_server.h"

namespace {

using namespace std::chrono_literals;

std::string Httpbin() { return Services().at("HALYARD_HTTPBIN_URL"); }
std::string Golang() { return Services().at("HALYARD_GOLANG_URL"); }
std::string GolangH1() { return Services().at("HALYARD_GOLANG_H1_URL"); }
std::string PortOf(const std::string& aURL) { return aURL.substr(aURL.rfind(':') + 1); }

// Options that verify TLS against the CA file the test services were started with. Every Session
// that talks to them over https starts from these.
halyard::Options Trusting() { return {.ca_file = Services().at("HALYARD_CA_FILE")}; }

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every PolicyTest needs the running services, so without them each test is skipped rather
    // than failed.
    if (Services().empty()) GTEST_SKIP() << "the local test services are not up";
  }
};

// The Error a call ended with (fails the test when it was answered).
std::optional<halyard::Error> ErrorOf(halyard::Session& aSession, halyard::Request aRequest) {
  // A Response here means the call was not refused. That is recorded as a non-fatal failure, and
  // nullopt is returned so the caller's ASSERT_TRUE stops the test.
  try {
    const halyard::Response r = aSession.send(std::move(aRequest));
    ADD_FAILURE() << "answered " << r.status;
  } catch (const halyard::Error& e) {
    return e;
  }
  return std::nullopt;
}

// Percent-encodes a URL for a query value.
std::string Encoded(const std::string& aText) {
  std::string out;
  for (unsigned char c : aText) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Room for '%', two hex digits and the terminating NUL.
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// httpbin's redirect to aTarget with status aStatus.
std::string RedirectTo(const std::string& aTarget, int aStatus = 302) {
  // The target rides in a query value, hence the encoding. The tests pass 307 where the method and
  // body must be resent to the target.
  return Httpbin() + "/redirect-to?url=" + Encoded(aTarget) + "&status_code=" + std::to_string(aStatus);
}

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

uint32_t Crc32(uint32_t aCrc, const char* aData, size_t aSize) {
  // The inversion at entry and exit makes the function chainable: Crc32(Crc32(0, a), b) equals the
  // CRC of a followed by b. Starting from 0 with no data gives 0.
  aCrc = ~aCrc;
  for (size_t i = 0; i < aSize; ++i) {
    aCrc ^= static_cast<unsigned char>(aData[i]);
    // 0u - (aCrc & 1u) is all ones when the low bit is set and zero otherwise. The reflected
    // CRC-32 polynomial is therefore XORed in without a branch.
    for (int k = 0; k < 8; ++k) aCrc = (aCrc >> 1) ^ (0xEDB88320u & (0u - (aCrc & 1u)));
  }
  return ~aCrc;
}

// ------------------------------------------------------------------ credentials on redirects

TEST_F(PolicyTest, CredentialsStayWithTheOriginFirstAsked) {
  // Same service and port as httpbin under another host name. /headers still echoes, but the
  // origin differs.
  const std::string localhost = "https://localhost:" + PortOf(Httpbin());
  // A plain-http HTTP/1.1 echo server, the target of the https-to-http cases.
  FakeServer plain("halyard/echo_h1.py", "");  // http://, HTTP/1.1
  struct {
    const char* Name;
    std::string URL;
    // Sets Options::keep_credentials_on_redirect for the case.
    bool Keep;
    bool InOptions;  // the fields in Options::headers instead of the request's
    // Whether both secrets should reach the final hop. The last endpoint echoes the fields it
    // received, so finding them in the body means they were sent there.
    bool Expect;
  } cases[] = {
      {"same origin", RedirectTo("/headers"), false, false, true},
      {"same origin, session headers", RedirectTo("/headers"), false, true, true},
      {"other host", RedirectTo(localhost + "/headers"), false, false, false},
      {"other host, session headers", RedirectTo(localhost + "/headers"), false, true, false},
      {"other port (HTTP/2)", RedirectTo(Golang() + "/reqinfo", 307), false, false, false},
      {"other port (HTTP/1.1)", RedirectTo(GolangH1() + "/reqinfo"), false, true, false},
      {"https to http", RedirectTo(plain.URL() + "/echo"), false, false, false},
      {"https to http, session headers", RedirectTo(plain.URL() + "/echo"), false, true, false},
      {"other port, kept", RedirectTo(Golang() + "/reqinfo"), true, false, true},
      {"other port (HTTP/1.1), kept", RedirectTo(GolangH1() + "/reqinfo"), true, true, true},
      {"away and back", RedirectTo(localhost + "/redirect-to?url=" + Encoded(Httpbin() + "/headers")),
       false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const halyard::Headers credentials = {{"Authorization", "Bearer s3cret"}, {"Cookie", "id=c00kie"}};
    halyard::Options o = Trusting();
    o.keep_credentials_on_redirect = c.Keep;
    if (c.InOptions) o.headers = credentials;
    // A new Session per case, so no connection or earlier redirect carries over between cases.
    halyard::Session session(o);
    const halyard::Response r =
        session.send({.url = c.URL, .headers = c.InOptions ? halyard::Headers{} : credentials});
    EXPECT_EQ(r.status, 200);
    // At least one redirect, so the echo really comes from the redirect's target. "away and back"
    // makes two.
    EXPECT_GE(r.redirects, 1);
    EXPECT_EQ(r.body.find("s3cret") != std::string::npos, c.Expect) << r.body;
    EXPECT_EQ(r.body.find("c00kie") != std::string::npos, c.Expect) << r.body;
  }
}

// ------------------------------------------------------------------ refused before sending

TEST_F(PolicyTest, FieldsMethodsAndURLsThatCouldSplitTheRequestAreRefusedUnsent) {
  struct {
    const char* Name;
    // Carries only the harmful part. The URL, when one is given, is a path that the loop prefixes
    // with the origin.
    halyard::Request Request;
    halyard::Headers SessionHeaders;
    // url_malformed for the URL cases and bad_argument for the fields and methods.
    halyard::errc Code;
  } cases[] = {
      {"CR LF in a name (smuggling)", {.headers = {{"X-A\r\nContent-Length: 0\r\n\r\nGET /x", "1"}}},
       {}, halyard::errc::bad_argument},
      {"LF in a value", {.headers = {{"X-A", "1\nX-Injected: 2"}}}, {}, halyard::errc::bad_argument},
      {"CR in a value", {.headers = {{"X-A", "1\rX-Injected: 2"}}}, {}, halyard::errc::bad_argument},
      {"NUL in a value", {.headers = {{"X-A", std::string("a\0b", 3)}}}, {}, halyard::errc::bad_argument},
      {"space in a name", {.headers = {{"X A", "1"}}}, {}, halyard::errc::bad_argument},
      {"colon in a name", {.headers = {{"X-A: 1\r\nX-B", "2"}}}, {}, halyard::errc::bad_argument},
      {"in the session's headers", {}, {{"X-S", "1\r\nX-Injected: 2"}}, halyard::errc::bad_argument},
      {"method with a space", {.method = "GET /admin HTTP/1.1\r\nX:"}, {}, halyard::errc::bad_argument},
      {"method with a tab", {.method = "GET\t"}, {}, halyard::errc::bad_argument},
      {"URL with CR LF", {.url = "/e\r\nX-Inj: 3"}, {}, halyard::errc::url_malformed},
      {"URL with a space", {.url = "/a b"}, {}, halyard::errc::url_malformed},
      {"URL with a tab", {.url = "/a\tb"}, {}, halyard::errc::url_malformed},
      {"URL with DEL", {.url = "/a\x7F"}, {}, halyard::errc::url_malformed},
  };
  // Both protocols: the HTTP/1.1-only twin is known as such after a first call.
  for (const std::string& origin : {Httpbin(), GolangH1()}) {
    // One real call first gives this Session a standing connection. For GolangH1 it also learns
    // the origin speaks only HTTP/1.1, so refusals are checked on both code paths.
    halyard::Session known(Trusting());
    const halyard::Response first = known.get(origin + "/get");
    ASSERT_EQ(first.http_version, origin == GolangH1() ? "1.1" : "2");
    // One connection; for the HTTP/1.1-only origin also the HTTP/2 attempt that learnt that.
    const int standing = known.connections();
    EXPECT_EQ(standing, origin == GolangH1() ? 2 : 1);
    for (const auto& c : cases) {
      SCOPED_TRACE(origin + ": " + c.Name);
      halyard::Request request = c.Request;
      // A case without a URL asks for /get, so only its fields or method are wrong.
      request.url = origin + (request.url.empty() ? "/get" : request.url);
      halyard::Options o = Trusting();
      o.headers = c.SessionHeaders;
      // Built per case so the case's session headers are in its Options.
      halyard::Session fresh(o);
      for (halyard::Session* s : {&fresh, &known}) {
        // The known Session's Options carry no session headers, so those cases apply only to the
        // fresh one.
        if (s == &known && !c.SessionHeaders.empty()) continue;
        const auto e = ErrorOf(*s, request);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->value(), c.Code) << e->what();
        // The refused CR or LF must not come back as a line break in the error text.
        EXPECT_EQ(std::string(e->what()).find('\n'), std::string::npos) << e->what();
      }
      EXPECT_EQ(fresh.connections(), 0);  // nothing was sent
    }
    EXPECT_EQ(known.connections(), standing);  // the refused calls opened nothing
    // The connection that stood is still in step: the next answer is the one asked for (a
    // server may have closed it meanwhile as idle: then it is a new one).
    const halyard::Response next = known.get(origin + "/get");
    EXPECT_EQ(next.status, first.status);
    EXPECT_EQ(next.body, first.body);
  }
}

// ------------------------------------------------------------------ bodies of unknown size

TEST_F(PolicyTest, AProducerOfUnknownSizeIsStreamedWithoutAContentLength) {
  // A deterministic body in pieces of uneven sizes; reads after the end are counted.
  struct TSource {
    long long Total, At = 0;
    // ReadsAfterEnd counts calls made after a read already returned 0.
    int ReadsAfterEnd = 0, Rewinds = 0;
    bool Ended = false;
    uint32_t Crc = 0;
    size_t Read(char* b, size_t n) {
      if (Ended) ++ReadsAfterEnd;
      // The piece size is min(n, remaining, 1000 + At % 7000): up to 1000 bytes at 0, 2000 at
      // 1000, 4000 at 3000, and 1000 again at 7000. The stream never stays in step with any fixed
      // buffer size.
      const size_t k = static_cast<size_t>(std::min<long long>({static_cast<long long>(n), Total - At,
                                                                 1000 + At % 7000}));
      // Each byte depends only on its offset, 'a' + offset % 26. The server's CRC can then be
      // checked against the one gathered here.
      for (size_t i = 0; i < k; ++i) b[i] = static_cast<char>('a' + (At + i) % 26);
      Crc = Crc32(Crc, b, k);
      At += k;
      // A read returning 0 ends the body. Any call after that is counted above.
      Ended = k == 0;
      return k;
    }
  };
  struct {
    const char* Name;
    long long Size;
    bool KnownSize;
  } cases[] = {{"empty", 0, false}, {"one frame", 100, false}, {"64 MiB", 64ll << 20, false},
               {"64 MiB, size given", 64ll << 20, true}};
  // One Session for every case, so later bodies go over the connection the earlier ones used.
  halyard::Session session(Trusting());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TSource source{.Total = c.Size};
    long peak = 0;
    const long before = ResidentKiB();
    halyard::Producer producer{
        .read = [&](char* b, size_t n) {
          // Pieces never exceed 7999 bytes, so each MiB has at least one read starting within 8000
          // bytes of its boundary. RSS is sampled there only, keeping /proc reads to about one per
          // MiB.
          if (source.At % (1 << 20) < 8000) peak = std::max(peak, ResidentKiB() - before);
          return source.Read(b, n);
        },
        .size = c.KnownSize ? c.Size : -1};
    const halyard::Response r =
        session.send({.method = "PUT", .url = Golang() + "/crc32", .body = producer});
    EXPECT_EQ(r.status, 200) << r.body;
    char expect[64];
    // The server's first line, e.g. "bytes=0, CRC32=00000000" for the empty body, where the
    // running CRC stays 0.
    std::snprintf(expect, sizeof(expect), "bytes=%lld, CRC32=%08x", c.Size, source.Crc);
    EXPECT_EQ(r.body.substr(0, r.body.find('\n')), expect);
    EXPECT_EQ(source.ReadsAfterEnd, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // they keep freed memory
    // Keeping growth under 32 MiB while sending 64 MiB means the body was streamed, not gathered
    // in memory first.
    EXPECT_LT(peak, 32 * 1024) << "KiB grown while sending: the body was gathered";
#endif
  }
  // No content-length goes with it.
  std::string small = "twelve bytes";
  bool done = false;
  const halyard::Response info = session.send(
      {.method = "PUT",
       .url = Golang() + "/reqinfo",
       .body = halyard::Producer{.read = [&](char* b, size_t n) {
         // Hands over "twelve bytes" in one read, then reports the end.
         if (done) return size_t{0};
         done = true;
         return small.copy(b, n);
       }}});
  // Go's server reports ContentLength -1 when the request carried no length, so the body went
  // without a Content-Length field.
  EXPECT_NE(info.body.find("Body.ContentLength: -1"), std::string::npos) << info.body;
  EXPECT_EQ(info.body.find("Content-Length"), std::string::npos) << info.body;
}

TEST_F(PolicyTest, AProducerIsReadAgainForARedirectOnlyAfterItsRewind) {
  halyard::Session session(Trusting());
  for (const bool canRewind : {true, false}) {
    SCOPED_TRACE(canRewind ? "rewinds" : "cannot rewind");
    std::string text = "the body";
    size_t at = 0;
    int rewinds = 0;
    halyard::Producer producer{.read = [&](char* b, size_t n) {
                                 // At most 3 bytes per read, so "the body" arrives in several
                                 // pieces. copy returns 0 once at reaches the end.
                                 const size_t k = text.copy(b, std::min<size_t>(n, 3), at);
                                 at += k;
                                 return k;
                               },
                               .rewind = [&] {
                                 ++rewinds;
                                 at = 0;
                                 // The return value says whether the body can be read again from
                                 // the start.
                                 return canRewind;
                               }};
    // A 307 keeps POST and its body, so the redirect needs the producer's contents a second time.
    halyard::Request request{.method = "POST",
                             .url = RedirectTo("/anything", 307),
                             .body = producer};
    if (canRewind) {
      const halyard::Response r = session.send(request);
      EXPECT_NE(r.body.find("\"data\": \"the body\""), std::string::npos) << r.body;
    } else {
      const auto e = ErrorOf(session, request);
      ASSERT_TRUE(e);
      // A producer that cannot rewind cannot supply the body for the redirect, and the call ends
      // with a read error.
      EXPECT_EQ(e->value(), halyard::errc::read_error) << e->what();
    }
    // One rewind for the one redirect, whether it succeeded or not.
    EXPECT_EQ(rewinds, 1);
  }
}

// ------------------------------------------------------------------ callbacks

TEST_F(PolicyTest, AThrowingOnDataEndsTheCallWithAWriteError) {
  // On the second piece on_data throws, or stops its own call (both end it inside on_data).
  for (const bool stopInstead : {false, true})
    for (const std::string& url :
         {Httpbin() + "/stream-bytes/200000?chunk_size=1000", GolangH1() + "/file/gopher.png"}) {
      SCOPED_TRACE(url + (stopInstead ? " (stop)" : " (throw)"));
      // A Session per case, so the connection checks below see only this call's effects.
      halyard::Session session(Trusting());
      std::stop_source stop;
      int pieces = 0;
      const auto e = ErrorOf(session, {.url = url,
                                       .on_data = [&](std::string_view) {
                                         // Only the second piece acts. The first is passed through
                                         // so that the call is already streaming.
                                         if (++pieces != 2) return;
                                         if (stopInstead)
                                           stop.request_stop();
                                         else
                                           throw std::runtime_error("disk full");
                                       },
                                       .stop = stop.get_token()});
      ASSERT_TRUE(e);
      // Stopping through the token reports cancelled. An exception out of on_data reports a write
      // error carrying its message.
      EXPECT_EQ(e->value(), stopInstead ? halyard::errc::cancelled : halyard::errc::write_error);
      if (!stopInstead) {
        EXPECT_NE(std::string(e->what()).find("disk full"), std::string::npos) << e->what();
      }
      // Time for any late piece to arrive before the count is checked.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(pieces, 2);  // nothing more after it
      // Only the stream was reset (over HTTP/2): the connection serves the next call.
      EXPECT_GE(session.get(url.substr(0, url.find('/', 8)) + "/get").status, 200);
      EXPECT_EQ(session.in_flight(), 0u);
      if (url.rfind(Httpbin(), 0) == 0) {
        // Checked only for httpbin's origin, the HTTP/2 case, where just the stream ends and its
        // one connection serves the next call.
        EXPECT_EQ(session.connections(), 1);
      }
    }
  // A throwing producer stays a read error.
  halyard::Session session(Trusting());
  const auto e = ErrorOf(session, {.method = "PUT",
                                   .url = Golang() + "/crc32",
                                   .body = halyard::Producer{.read = [](char*, size_t) -> size_t {
                                     throw std::runtime_error("source gone");
                                   }}});
  ASSERT_TRUE(e);
  // Unlike on_data, an exception from the body's reader maps to read_error, again keeping its
  // text.
  EXPECT_EQ(e->value(), halyard::errc::read_error) << e->what();
  EXPECT_NE(std::string(e->what()).find("source gone"), std::string::npos) << e->what();
}

TEST_F(PolicyTest, AnExceptionLeavingACompletionCallbackEndsTheProgramAndSaysWhy) {
  // The threadsafe style runs the death statement in a freshly started process, which suits code
  // that runs its own threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death statement waits up to 5 s for the callback and a further second for the process to
  // end. The expected text must appear in its stderr.
  EXPECT_DEATH(
      {
        halyard::Session session(Trusting());
        std::atomic<bool> ran{false};
        session.send({.url = Httpbin() + "/get"}, [&](halyard::Result<halyard::Response>) {
          ran = true;
          throw std::runtime_error("callback failed");
        });
        for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(1s);
      },
      "a completion callback threw: callback failed");
}

TEST_F(PolicyTest, ABlockingCallInACallbackEndsAtOnceAndTheSessionCanBeDeletedThere) {
  // Both protocols: HTTP/2 with httpbin, and the HTTP/1.1-only origin.
  for (const std::string& origin : {Httpbin(), GolangH1()}) {
    SCOPED_TRACE(origin);
    auto session = std::make_unique<halyard::Session>(Trusting());
    std::mutex m;
    std::condition_variable cv;
    std::vector<halyard::errc> others;
    std::optional<halyard::errc> blocked, blockedInData;
    bool deleted = false;
    // Calls that are still in flight when the Session goes.
    for (int i = 0; i < 3; ++i)
      session->send({.url = Httpbin() + "/delay/5"}, [&](halyard::Result<halyard::Response> r) {
        std::lock_guard<std::mutex> lock(m);
        // errc{} marks an answered call, which then fails the session_closed check.
        others.push_back(r.ok() ? halyard::errc{} : r.error().value());
        cv.notify_all();
      });
    session->send(
        {.url = origin + "/get",
         .on_data =
             [&](std::string_view) {
               // After the first refusal is recorded, later pieces do nothing.
               if (blockedInData) return;
               try {
                 session->get(origin + "/get");
               } catch (const halyard::Error& e) {
                 blockedInData = e.value();
               }
             }},
        [&](halyard::Result<halyard::Response>) {
          try {
            // A blocking call made from the Session's own callback is refused at once rather than
            // waiting on itself.
            session->get(origin + "/get");
          } catch (const halyard::Error& e) {
            blocked = e.value();
          }
          session.reset();  // in the Session's own callback
          std::lock_guard<std::mutex> lock(m);
          deleted = true;
          cv.notify_all();
        });
    std::unique_lock<std::mutex> lock(m);
    // Up to 10 s for the deletion and all three in-flight calls to end.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return deleted && others.size() == 3; }));
    EXPECT_EQ(blocked, halyard::errc::recursive_api_call);
    EXPECT_EQ(blockedInData, halyard::errc::recursive_api_call);
    for (halyard::errc e : others) EXPECT_EQ(e, halyard::errc::session_closed);
  }
}

TEST_F(PolicyTest, AThousandCallsFromEightThreadsWithDeletesAndBlockingCallsEndOnce) {
  // 8 threads × 125 calls make 1000, sent in batches of 25, giving five Sessions per thread.
  constexpr int kThreads = 8, kEach = 125, kBatch = 25;
  // One counter per call. Each must end at exactly 1, proving every callback ran once.
  std::vector<std::atomic<int>> ends(kThreads * kEach);
  std::atomic<int> total{0}, refused{0}, deletedInCallback{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int b = 0; b < kEach / kBatch; ++b) {
        // One Session per batch, given up by a callback once every call of the batch is made,
        // or here at the end. Callbacks of an HTTP/1.1 origin run on several connections at
        // once, so each holds its own reference while it uses the Session: the one that lets
        // the last reference go deletes it, in a callback or here.
        struct TBatch {
          // Guards Owner only. Get hands out a copy, while Take empties Owner so that at most one
          // caller ever receives it.
          std::mutex Lock;
          std::shared_ptr<halyard::Session> Owner;  // under Lock
          std::atomic<bool> AllSent{false};
          std::atomic<int> Ended{0};
          std::shared_ptr<halyard::Session> Get() {
            std::lock_guard<std::mutex> hold(Lock);
            return Owner;
          }
          std::shared_ptr<halyard::Session> Take() {
            std::lock_guard<std::mutex> hold(Lock);
            return std::move(Owner);
          }
        };
        // Shared by the callbacks, so the batch outlives this loop step while calls still end.
        auto batch = std::make_shared<TBatch>();
        batch->Owner = std::make_shared<halyard::Session>(Trusting());
        std::shared_ptr<halyard::Session> s = batch->Get();
        // Batches alternate between the HTTP/2 and the HTTP/1.1-only origin.
        const std::string base = (t + b) % 2 ? Golang() : GolangH1();
        for (int i = 0; i < kBatch; ++i) {
          // A unique index for each call: t=1, b=2, i=3 gives 125 + 50 + 3 = 178.
          const int n = t * kEach + b * kBatch + i;
          s->send({.url = base + "/reqinfo?n=" + std::to_string(n)},
                  [&, n, i, batch](halyard::Result<halyard::Response> r) {
                    // Every third callback tries a blocking call through its own reference.
                    // Refusals with recursive_api_call are counted.
                    if (std::shared_ptr<halyard::Session> mine = batch->Get(); mine && i % 3 == 0) {
                      try {
                        mine->get(base + "/reqinfo");
                      } catch (const halyard::Error& e) {
                        if (e.value() == halyard::errc::recursive_api_call) refused.fetch_add(1);
                      }
                    }
                    // Deletion is tried only once AllSent is set, so no send runs on a taken
                    // Session. It happens at i = 3, 10, 17 and 24, or at a failure.
                    if ((i % 7 == 3 || !r.ok()) && batch->AllSent.load())
                      if (std::shared_ptr<halyard::Session> gone = batch->Take()) {
                        gone.reset();  // deleted here unless another callback still holds it
                        deletedInCallback.fetch_add(1);
                      }
                    ends[n].fetch_add(1);
                    total.fetch_add(1);
                    batch->Ended.fetch_add(1);
                  });
        }
        // The thread drops its reference before AllSent is set. After that, Owner is the only
        // reference besides callbacks' short-lived copies.
        s.reset();
        batch->AllSent = true;
        // Waits up to 2000 × 5 ms = 10 s for the batch's 25 ends.
        for (int waited = 0; batch->Ended.load() < kBatch && waited < 2000; ++waited)
          std::this_thread::sleep_for(5ms);
        // Takes what is left. This is null when a callback already took it.
        batch->Take().reset();
      }
    });
  for (auto& t : threads) t.join();
  // Up to 30 s for ends running in callbacks after the threads finished.
  for (int waited = 0; total.load() < kThreads * kEach && waited < 3000; ++waited)
    std::this_thread::sleep_for(10ms);
  for (int n = 0; n < kThreads * kEach; ++n) ASSERT_EQ(ends[n].load(), 1) << "call " << n;
  EXPECT_GT(refused.load(), 0);
  EXPECT_GT(deletedInCallback.load(), 0);
}

// ------------------------------------------------------------------ redirects across protocols

TEST_F(PolicyTest, EveryRedirectCountsAcrossProtocols) {
  struct {
    const char* Name;
    std::string URL;
    int Redirects;
    std::string Version, Final;
  } cases[] = {
      {"HTTP/2 to HTTP/1.1", RedirectTo(GolangH1() + "/reqinfo"), 1, "1.1", GolangH1() + "/reqinfo"},
      {"HTTP/2 to HTTP/1.1, then within it", RedirectTo(GolangH1() + "/redirect"), 2, "1.1",
       GolangH1() + "/"},
      {"HTTP/2 to HTTP/2", RedirectTo(Golang() + "/reqinfo"), 1, "2", Golang() + "/reqinfo"},
  };
  // One Session for all cases, so a later case may reuse connections from earlier ones.
  halyard::Session session(Trusting());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const halyard::Response r = session.get(c.URL);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.redirects, c.Redirects);
    EXPECT_EQ(r.http_version, c.Version);
    // url reports the URL of the final hop, not the one asked.
    EXPECT_EQ(r.url, c.Final);
  }
}

// ------------------------------------------------------------------ idle connections

TEST_F(PolicyTest, AnIdleConnectionIsClosedAndTheNextCallReconnects) {
  // The default, checked before this test shortens it.
  EXPECT_EQ(halyard::Options{}.idle_timeout, std::chrono::seconds(90));
  halyard::Options o = Trusting();
  o.idle_timeout = 300ms;
  halyard::Session session(o);
  ASSERT_EQ(session.get(Golang() + "/reqinfo").status, 200);
  // A call in flight keeps it: /clockstream outlasts the idle time.
  std::atomic<int> ticks{0};
  std::stop_source stop;
  auto streaming = session.send_async({.url = Golang() + "/clockstream",
                                       .on_data = [&](std::string_view) { ticks.fetch_add(1); },
                                       .stop = stop.get_token()});
  // Four times the idle time, while the stream is still running.
  std::this_thread::sleep_for(1200ms);
  EXPECT_GE(ticks.load(), 1);
  stop.request_stop();
  // Stopping the stream makes its future throw.
  EXPECT_THROW(streaming.get(), halyard::Error);
  // connections() counts connections opened, so 1 means the stream's call kept the first one from
  // being closed while idle.
  EXPECT_EQ(session.connections(), 1);
  // Then idle: closed, so the next call connects again.
  std::this_thread::sleep_for(900ms);
  const halyard::Response again = session.get(Golang() + "/reqinfo");
  EXPECT_EQ(again.status, 200);
  // A second connection was opened, so the first was closed as idle.
  EXPECT_EQ(session.connections(), 2);
}

// ------------------------------------------------------------------ a graceful GOAWAY

TEST_F(PolicyTest, CallsTheServerDidNotProcessGoOnANewConnection) {
  // Each connection answers its first request, then GOAWAY naming it, and closes.
  FakeServer server("tools/fake_h2.py", "goawayeach");
  halyard::Session session;
  // One call at a time, each answered on its own connection: three connections.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(session.get(server.URL() + "/one").status, 200);
  std::vector<std::future<halyard::Response>> calls;
  // Four at once. Per the server's mode, each connection answers only its first request, and the
  // calls the server did not process must go again on new connections.
  for (int i = 0; i < 4; ++i) calls.push_back(session.get_async(server.URL() + "/many"));
  for (auto& f : calls) {
    // A call left hanging fails here within 20 s, rather than blocking the test.
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    try {
      EXPECT_EQ(f.get().status, 200);
    } catch (const halyard::Error& e) {
      ADD_FAILURE() << e.code().value() << " " << e.what();
    }
  }
  // 3 connections from the sequential calls plus at least 4 from the concurrent ones.
  EXPECT_GE(session.connections(), 7);  // one answer per connection
}

// ------------------------------------------------------------------ failure codes

TEST(PolicyCodes, EveryExitStatusOfFetchHasItsErrc) {
  const auto page = std::filesystem::path(HALYARD_SOURCE_DIR) / "tools" / "man" / "halyard.1.in";
  std::ifstream in(page);
  ASSERT_TRUE(in) << page;
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  // The man page's exit-status subsection runs from this heading to the next .SH. If none follows,
  // substr simply stops at the end of the text.
  const size_t from = all.find(".SS \"Exit status\"");
  ASSERT_NE(from, std::string::npos);
  const std::string section = all.substr(from, all.find(".SH", from) - from);
  // Matches a status number standing alone after a ".B" line in the roff source.
  const std::regex status(R"(\n\.B (\d+)\n)");
  int seen = 0;
  for (auto it = std::sregex_iterator(section.begin(), section.end(), status);
       it != std::sregex_iterator(); ++it) {
    const int code = std::stoi((*it)[1]);
    // 0 is success and needs no errc.
    if (code == 0) continue;
    ++seen;
    // "error N" is the category's fallback text for a code it does not know.
    EXPECT_NE(halyard::category().message(code), "error " + std::to_string(code))
        << "exit status " << code << " has no errc";
  }
  EXPECT_GT(seen, 10);
  // Each errc has a text of its own.
  std::set<std::string> texts;
  // Every code from 1 to 200 with a text of its own must have a text no other code has. A failed
  // insert is a duplicate.
  for (int code = 1; code <= 200; ++code) {
    const std::string m = halyard::category().message(code);
    if (m != "error " + std::to_string(code)) {
      EXPECT_TRUE(texts.insert(m).second) << m;
    }
  }
}

}  // namespace
