// halyard::Session against the local test services: each way to call, errors and their codes,
// redirects, bodies, streaming, cancellation, a Session destroyed with calls in flight, and
// many calls from many threads ending exactly once.
#include <gtest/gtest.h>

#include <halyard/halyard.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/ServicesEnv.h"

namespace {

using namespace std::chrono_literals;

// Base URLs of the services: httpbin, a Go service and a Go service that offers only HTTP/1.1 (as
// the test below shows). at() throws if a key is missing.
std::string Httpbin() { return Services().at("HALYARD_HTTPBIN_URL"); }
std::string Golang() { return Services().at("HALYARD_GOLANG_URL"); }
std::string GolangH1() { return Services().at("HALYARD_GOLANG_H1_URL"); }

// Default options with the test CA, so the local services verify.
halyard::Options Trusting() { return {.ca_file = Services().at("HALYARD_CA_FILE")}; }

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips every test of the fixture when no services are listed.
    if (Services().empty()) GTEST_SKIP() << "the local test services are not up";
  }
};

// A coroutine type just big enough for the tests: runs eagerly, its result read after.
struct Task {
  // Both suspend points are suspend_never. The body therefore runs at once inside the call, and
  // the frame is freed when it completes. Task keeps no handle, so results leave only through the
  // references passed in.
  struct promise_type {
    Task get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

// Waits (bounded) until aDone says so.
template <class F>
bool WaitFor(std::mutex& m, std::condition_variable& cv, F aDone) {
  // Returns false if aDone is still false after 20 s, so a lost completion fails the test instead
  // of hanging it.
  std::unique_lock<std::mutex> lock(m);
  return cv.wait_for(lock, 20s, aDone);
}

// ------------------------------------------------------------------ the four ways to call

struct TStyle {
  const char* Name;
  halyard::Response (*Call)(halyard::Session&, const std::string&);
};

// The callback may run on another thread. It stores the Result under the mutex and notifies. m, cv
// and out are locals captured by reference, so the function must not return before the callback
// has run; the wait keeps that order.
halyard::Response ByCallback(halyard::Session& s, const std::string& u) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<halyard::Result<halyard::Response>> out;
  s.send({.url = u}, [&](halyard::Result<halyard::Response> r) {
    std::lock_guard<std::mutex> lock(m);
    out.emplace(std::move(r));
    cv.notify_all();
  });
  EXPECT_TRUE(WaitFor(m, cv, [&] { return out.has_value(); }));
  return std::move(*out).value();
}

// (The request is a named variable: g++ 12 destroys a braced temporary inside co_await twice.)
Task AwaitInto(halyard::Session& s, std::string u, halyard::Executor e,
               std::optional<halyard::Response>& out, std::exception_ptr& err,
               std::shared_ptr<std::atomic<bool>> done) {
  // out, err and done belong to ByCoroutine. The shared flag is set and notified last, after out
  // or err has been written.
  halyard::Request request{.url = u};
  try {
    out = co_await s.async_send(std::move(request), std::move(e));
  } catch (...) {
    err = std::current_exception();
  }
  done->store(true);
  done->notify_all();
}

// Because the Task starts eagerly, AwaitInto returns to this function at its first suspension. The
// function then blocks on the atomic flag until the coroutine finishes, and it rethrows any
// captured error on the calling thread.
halyard::Response ByCoroutine(halyard::Session& s, const std::string& u, halyard::Executor e) {
  std::optional<halyard::Response> out;
  std::exception_ptr err;
  auto done = std::make_shared<std::atomic<bool>>(false);
  AwaitInto(s, u, std::move(e), out, err, done);
  done->wait(false);
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

// free_get uses the library's one-off get with its own options, so it never touches the passed
// Session. The executor style runs each function it is given on a fresh thread, joins it, and
// records that thread's id to prove the executor was used.
const TStyle kStyles[] = {
    {"blocking", [](halyard::Session& s, const std::string& u) { return s.get(u); }},
    {"free_get", [](halyard::Session&, const std::string& u) { return halyard::get(u, Trusting()); }},
    {"future", [](halyard::Session& s, const std::string& u) { return s.get_async(u).get(); }},
    {"callback", ByCallback},
    {"coroutine",
     [](halyard::Session& s, const std::string& u) { return ByCoroutine(s, u, nullptr); }},
    {"coroutine_executor",
     [](halyard::Session& s, const std::string& u) {
       std::thread::id ran;
       auto r = ByCoroutine(s, u, [&](std::function<void()> f) {
         std::thread([&ran, f] {
           ran = std::this_thread::get_id();
           f();
         }).join();
       });
       EXPECT_NE(ran, std::thread::id());
       return r;
     }},
};

// Every style must see HTTP/2, a header looked up by a different case, the exact requested URL (no
// redirect) and nonzero total timing.
TEST_F(SessionTest, EachWayToCallGetsTheResponseOverHTTP2) {
  halyard::Session session(Trusting());
  for (const TStyle& style : kStyles) {
    SCOPED_TRACE(style.Name);
    const halyard::Response r = style.Call(session, Httpbin() + "/get?style=" + style.Name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.http_version, "2");
    EXPECT_EQ(r.header("Content-Type"), "application/json");  // any case
    EXPECT_NE(r.body.find(std::string("style=") + style.Name), std::string::npos) << r.body;
    EXPECT_EQ(r.url, Httpbin() + "/get?style=" + style.Name);
    EXPECT_GT(r.timings.total.count(), 0);
  }
  // One origin, one connection, whatever the style.
  EXPECT_EQ(session.connections(), 1);
}

TEST_F(SessionTest, AnOriginThatOffersOnlyHTTP11IsAskedOverHTTP11) {
  halyard::Session session(Trusting());
  for (const TStyle& style : kStyles) {
    if (std::string(style.Name) == "free_get") continue;
    SCOPED_TRACE(style.Name);
    const halyard::Response r = style.Call(session, GolangH1() + "/reqinfo?style=" + style.Name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.http_version, "1.1");
    EXPECT_NE(r.body.find("Protocol: HTTP/1.1"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(std::string("style=") + style.Name), std::string::npos);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  // Bodies, headers and streaming go the same way.
  std::string streamed;
  // With on_data set, the body goes to the callback and r.body stays empty. The Go service echoes
  // the method, the header and a Body.ContentLength of 12, the length of "twelve bytes".
  const halyard::Response p =
      session.send({.method = "PUT",
                    .url = GolangH1() + "/reqinfo",
                    .headers = {{"X-Call", "h1"}},
                    .body = std::string("twelve bytes"),
                    .on_data = [&](std::string_view piece) { streamed.append(piece); }});
  EXPECT_EQ(p.status, 200);
  EXPECT_TRUE(p.body.empty());
  EXPECT_NE(streamed.find("Method: PUT"), std::string::npos) << streamed;
  EXPECT_NE(streamed.find("Body.ContentLength: 12"), std::string::npos) << streamed;
  EXPECT_NE(streamed.find("X-Call: h1"), std::string::npos) << streamed;
  EXPECT_EQ(session.get(GolangH1() + "/no-such-page").status, 404);
}

// ------------------------------------------------------------------ errors and their codes

struct TFailure {
  // One failure case: the request, the Session options it runs under, and the errc it must end
  // with.
  const char* Name;
  halyard::Request Request;
  halyard::Options Options;
  halyard::errc Code;
};

TEST_F(SessionTest, FailuresEndWithFetchsExitStatus) {
  const std::string missing = ::testing::TempDir() + "/halyard-no-such-file";
  // Notes on the cases: port 99999 is out of range and counts as a malformed URL. The untrusted
  // case uses default options, so the test CA is not trusted. Both a per-request and a per-session
  // 300 ms timeout beat /delay/3. Four redirects exceed a limit of 2. The missing file fails with
  // read_error only when sent, and a method holding a control byte is a bad_argument.
  const TFailure cases[] = {
      {"refused", {.url = "https://127.0.0.1:1/"}, Trusting(), halyard::errc::couldnt_connect},
      {"no host", {.url = "https://no-such-host.invalid/"}, Trusting(),
       halyard::errc::couldnt_resolve_host},
      {"ftp", {.url = "ftp://127.0.0.1/"}, Trusting(), halyard::errc::unsupported_protocol},
      {"no scheme", {.url = "127.0.0.1/get"}, Trusting(), halyard::errc::url_malformed},
      {"bad port", {.url = "https://127.0.0.1:99999/"}, Trusting(), halyard::errc::url_malformed},
      {"untrusted (system store)", {.url = Httpbin() + "/get"}, {},
       halyard::errc::peer_failed_verification},
      {"raise_for_status", {.url = Httpbin() + "/status/503", .raise_for_status = true},
       Trusting(), halyard::errc::http_returned_error},
      {"timeout", {.url = Httpbin() + "/delay/3", .timeout = 300ms}, Trusting(),
       halyard::errc::operation_timedout},
      {"session timeout", {.url = Httpbin() + "/delay/3"},
       {.ca_file = Services().at("HALYARD_CA_FILE"), .timeout = 300ms},
       halyard::errc::operation_timedout},
      {"redirect limit", {.url = Httpbin() + "/absolute-redirect/4"},
       {.ca_file = Services().at("HALYARD_CA_FILE"), .max_redirects = 2},
       halyard::errc::too_many_redirects},
      {"missing file", {.method = "PUT", .url = Httpbin() + "/put", .body = halyard::File{missing}},
       Trusting(), halyard::errc::read_error},
      {"bad method", {.method = "BR\x01EW", .url = Httpbin() + "/get"}, Trusting(),
       halyard::errc::bad_argument},
  };
  for (const TFailure& c : cases) {
    SCOPED_TRACE(c.Name);
    halyard::Session session(c.Options);
    try {
      const halyard::Response r = session.send(c.Request);
      ADD_FAILURE() << "answered " << r.status;
    } catch (const halyard::Error& e) {
      // The error's value, its category name and an errc-to-error_code comparison must all agree.
      EXPECT_EQ(e.value(), c.Code) << e.what();
      EXPECT_EQ(e.code().category().name(), std::string("halyard"));
      EXPECT_EQ(e.code(), c.Code);  // errc compares as an error code
    }
  }
}

TEST_F(SessionTest, ANon2xxStatusIsAResponse) {
  halyard::Session session(Trusting());
  // Without raise_for_status a 418 is returned as a Response, with ok() false, rather than thrown.
  const halyard::Response r = session.get(Httpbin() + "/status/418");
  EXPECT_EQ(r.status, 418);
  EXPECT_FALSE(r.ok());
}

// ------------------------------------------------------------------ redirects

TEST_F(SessionTest, RedirectsFollowedOrReturned) {
  {
    halyard::Session session(Trusting());
    // /absolute-redirect/3 makes three hops and ends at /get, which is what url reports.
    const halyard::Response r = session.get(Httpbin() + "/absolute-redirect/3");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.redirects, 3);
    EXPECT_EQ(r.url, Httpbin() + "/get");
    // 303 after a POST: the next hop is a GET without the body.
    const halyard::Response g = session.send(
        {.method = "POST",
         .url = Httpbin() + "/redirect-to?url=%2Fanything&status_code=303",
         .body = std::string("payload")});
    EXPECT_EQ(g.status, 200);
    EXPECT_NE(g.body.find("\"method\": \"GET\""), std::string::npos) << g.body;
    EXPECT_EQ(g.body.find("payload"), std::string::npos);
    // 307 keeps the method and the body.
    const halyard::Response p = session.send(
        {.method = "POST",
         .url = Httpbin() + "/redirect-to?url=%2Fanything&status_code=307",
         .body = std::string("payload")});
    EXPECT_NE(p.body.find("\"method\": \"POST\""), std::string::npos) << p.body;
    EXPECT_NE(p.body.find("payload"), std::string::npos);
  }
  // Not followed: the redirect is the response.
  halyard::Session session({.ca_file = Services().at("HALYARD_CA_FILE"), .follow_redirects = false});
  // With follow_redirects off, the 307 itself is the Response, carrying its location header and a
  // redirect count of 0.
  const halyard::Response r =
      session.get(Httpbin() + "/redirect-to?url=%2Fget&status_code=307");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header("location"), "/get");
  EXPECT_EQ(r.redirects, 0);
  // Nor a 302 to the same server, which the connection would otherwise follow by itself.
  const halyard::Response same =
      session.get(Httpbin() + "/redirect-to?url=%2Fget&status_code=302");
  EXPECT_EQ(same.status, 302);
  EXPECT_EQ(same.redirects, 0);
}

// ------------------------------------------------------------------ request bodies and headers

TEST_F(SessionTest, BodiesAndHeadersReachTheServer) {
  const std::string path = ::testing::TempDir() + "/halyard-body.txt";
  std::ofstream(path) << "from a file";
  std::string produced = "made in pieces";
  size_t at = 0;
  // read hands out at most 3 bytes a call: "made in pieces" (14 bytes) goes 3,3,3,3,2 and then 0.
  // rewind resets the shared offset so the body can be read again, and size gives the length in
  // advance. produced and at are captured by reference and must outlive every send.
  halyard::Producer producer{
      .read = [&](char* b, size_t n) {
        const size_t k = std::min(n, std::min<size_t>(3, produced.size() - at));
        std::copy_n(produced.data() + at, k, b);
        at += k;
        return k;
      },
      .rewind = [&] { at = 0; return true; },
      .size = static_cast<long long>(produced.size())};
  struct {
    const char* Name;
    halyard::Body Body;
    std::string Expect;
  } cases[] = {
      {"text", std::string("plain text"), "plain text"},
      {"file", halyard::File{path}, "from a file"},
      {"producer", producer, "made in pieces"},
  };
  // The session header X-Session is sent with every call, together with each call's own headers.
  halyard::Session session({.ca_file = Services().at("HALYARD_CA_FILE"),
                            .headers = {{"X-Session", "s1"}}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const halyard::Response r = session.send({.method = "POST",
                                              .url = Httpbin() + "/post",
                                              .headers = {{"X-Call", c.Name},
                                                          {"Content-Type", "text/plain"}},
                                              .body = c.Body});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"data\": \"" + c.Expect + "\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"X-Call\": \"" + std::string(c.Name) + "\""), std::string::npos);
    EXPECT_NE(r.body.find("\"X-Session\": \"s1\""), std::string::npos);
    EXPECT_NE(r.body.find("\"Content-Type\": \"text/plain\""), std::string::npos);
  }
  // A call's headers do not stay for the next one.
  const halyard::Response plain = session.get(Httpbin() + "/headers");
  EXPECT_EQ(plain.body.find("X-Call"), std::string::npos) << plain.body;
  std::remove(path.c_str());
}

// ------------------------------------------------------------------ streaming and cancelling

TEST_F(SessionTest, OnDataTakesTheBodyPieceByPiece) {
  halyard::Session session(Trusting());
  size_t total = 0, pieces = 0;
  // 102400 bytes arrive in 8192-byte chunks. on_data must see them in more than one piece summing
  // to 102400, and r.body stays empty.
  const halyard::Response r = session.send(
      {.url = Httpbin() + "/stream-bytes/102400?chunk_size=8192&seed=1",
       .on_data = [&](std::string_view piece) {
         total += piece.size();
         ++pieces;
       }});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(total, 102400u);
  EXPECT_GT(pieces, 1u);
  EXPECT_TRUE(r.body.empty());
}

TEST_F(SessionTest, AStopRequestCancelsTheCallAndTheConnectionGoesOn) {
  halyard::Session session(Trusting());
  ASSERT_EQ(session.get(Httpbin() + "/get").status, 200);  // the connection stands
  std::stop_source stop;
  // /delay/5 would take 5 s. The stop comes after 200 ms, and the future must then end with
  // cancelled well within its 5 s wait.
  auto f = session.send_async({.url = Httpbin() + "/delay/5", .stop = stop.get_token()});
  std::this_thread::sleep_for(200ms);  // let the request go out
  stop.request_stop();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  try {
    f.get();
    ADD_FAILURE() << "not cancelled";
  } catch (const halyard::Error& e) {
    EXPECT_EQ(e.value(), halyard::errc::cancelled);
  }
  // Stopped before it was sent: ends at once.
  EXPECT_THROW(session.send({.url = Httpbin() + "/get", .stop = stop.get_token()}), halyard::Error);
  // Only the stream was reset: the same connection serves the next call.
  EXPECT_EQ(session.get(Httpbin() + "/get").status, 200);
  // The cancelled call reset only its stream, so the one connection stays and nothing remains in
  // flight.
  EXPECT_EQ(session.connections(), 1);
  EXPECT_EQ(session.in_flight(), 0u);
}

TEST_F(SessionTest, DestroyingTheSessionEndsItsCalls) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<halyard::errc> ended;
  // Ten callback calls to /delay/5 stay open on the first origin. The get_async call is to a
  // second origin, which has no connection yet.
  auto session = std::make_unique<halyard::Session>(Trusting());
  ASSERT_EQ(session->get(Httpbin() + "/get").status, 200);
  constexpr int kCalls = 10;
  for (int i = 0; i < kCalls; ++i)
    session->send({.url = Httpbin() + "/delay/5"}, [&](halyard::Result<halyard::Response> r) {
      std::lock_guard<std::mutex> lock(m);
      ended.push_back(r.ok() ? halyard::errc{} : r.error().value());
      cv.notify_all();
    });
  // Also calls not yet connected anywhere (a second origin).
  auto pending = session->get_async(Golang() + "/reqinfo");
  std::this_thread::sleep_for(100ms);
  // reset() destroys the Session after 100 ms. The checks that follow do not wait, so every
  // callback must already have run with session_closed, and the future must already be ready, by
  // the time the destructor returns.
  session.reset();
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(ended.size(), static_cast<size_t>(kCalls));
  for (halyard::errc e : ended) EXPECT_EQ(e, halyard::errc::session_closed);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::ready);
}

// ------------------------------------------------------------------ many threads

TEST_F(SessionTest, AThousandCallsFromEightThreadsEachEndOnce) {
  halyard::Session session(Trusting());
  constexpr int kThreads = 8, kEach = 125;
  // ends[n] counts how many times call n's callback ran, and each must be exactly 1. ok counts
  // answers that echo their own n. total lets the test poll for completion.
  std::vector<std::atomic<int>> ends(kThreads * kEach);
  std::atomic<int> ok{0}, total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int n = t * kEach + i;
        session.send({.url = Golang() + "/reqinfo?n=" + std::to_string(n)},
                     [&, n](halyard::Result<halyard::Response> r) {
                       ends[n].fetch_add(1);
                       if (r.ok() && r.value().status == 200 &&
                           r.value().body.find("n=" + std::to_string(n)) != std::string::npos)
                         ok.fetch_add(1);
                       total.fetch_add(1);
                     });
      }
    });
  for (auto& t : threads) t.join();
  // Polls at most 3000 × 10 ms = 30 s for all 1000 callbacks after the sending threads have
  // joined.
  for (int waited = 0; total.load() < kThreads * kEach && waited < 3000; ++waited)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ok.load(), kThreads * kEach);
  for (int n = 0; n < kThreads * kEach; ++n) ASSERT_EQ(ends[n].load(), 1) << "call " << n;
  // All thousand calls share a single connection to the Go origin.
  EXPECT_EQ(session.connections(), 1);
}

}  // namespace

// ------------------------------------------------------------------ connections on shared loops

namespace {
// Reads the "Threads:" line of /proc/self/status. substr(8) skips the 8-character label, and stoi
// skips the whitespace before the number. Returns -1 if the line is not found.
int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}
}  // namespace

// Forty connections on one I/O thread: they cost no thread each, every one answers again
// while idle ones wait, and closing the Session leaves no thread behind.
TEST_F(SessionTest, ManyConnectionsShareTheSessionsIOThreads) {
  constexpr int kConnections = 40;
  const int before = ProcessThreads();
  {
    halyard::Options o = Trusting();
    // Up to 40 connections to one origin, all served by a single I/O thread.
    o.max_connections_per_origin = kConnections;
    o.io_threads = 1;
    halyard::Session s(o);
    // The first call finds the origin's protocol alone; the rest spread over new connections.
    ASSERT_EQ(s.get(Golang() + "/reqinfo").status, 200);
    for (int round = 0; round < 2; ++round) {
      std::vector<std::future<halyard::Response>> calls;
      // Forty concurrent calls take all 40 connections in the first round. The second round reuses
      // the idle ones, so the count stays at 40.
      for (int i = 0; i < kConnections; ++i) calls.push_back(s.get_async(Golang() + "/reqinfo"));
      for (auto& f : calls) EXPECT_EQ(f.get().status, 200);
      EXPECT_EQ(s.connections(), kConnections);
      // The loop, the janitor and the connect pool's threads (at most eight), not one each.
      EXPECT_LE(ProcessThreads(), before + 10) << "round " << round;
    }
  }
  EXPECT_LE(ProcessThreads(), before + 8);  // the pool's threads end by themselves
}
