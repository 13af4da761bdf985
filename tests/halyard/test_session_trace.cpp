// What a Session tells about its calls: the trace's hooks in order (HTTP/2 over TLS, HTTP/2 in
// clear, HTTP/1.1), timings and addresses, progress, rate limits, the traffic log, decoded
// bodies, the HTTP version chosen, cookies across redirects, and what a failed call knew.
#include <gtest/gtest.h>

#include <halyard/halyard.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <future>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "tests/ServicesEnv.h"
#include "tests/halyard/fake_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Httpbin() { return Services().at("HALYARD_HTTPBIN_URL"); }
std::string GolangH1() { return Services().at("HALYARD_GOLANG_H1_URL"); }
halyard::Options Trusting() { return {.ca_file = Services().at("HALYARD_CA_FILE")}; }

class TraceTest : public ::testing::Test {
 protected:
  // Every test is skipped when Services() is empty. The lookups in the helpers above therefore
  // only run once the local services are listed.
  void SetUp() override {
    if (Services().empty()) GTEST_SKIP() << "the local test services are not up";
  }
};

// The names of the hooks as they ran (any thread), and the heads they saw.
struct THookLog {
  // One lock guards both vectors, because the hooks may run on threads other than the caller's.
  std::mutex Lock;
  std::vector<std::string> Names;
  std::vector<halyard::ResponseHead> Heads;
  // Only a name equal to the last one is dropped. For example, start, start, done leaves "start
  // done", but start, done, start keeps all three.
  void Add(const std::string& aName) {
    std::lock_guard<std::mutex> lock(Lock);
    // Repeats of one hook in a row (several connect attempts, frames) count once.
    if (Names.empty() || Names.back() != aName) Names.push_back(aName);
  }
  // Names are joined by single spaces, with none leading or trailing. {"a","b"} gives "a b", and
  // an empty log gives "".
  std::string Joined() {
    std::lock_guard<std::mutex> lock(Lock);
    std::string out;
    for (const auto& n : Names) out += (out.empty() ? "" : " ") + n;
    return out;
  }
};

// Each hook captures aLog by reference. The log must outlive every Session or Request that holds
// the returned Trace, and every call made through it.
halyard::Trace Recording(THookLog& aLog) {
  halyard::Trace t;
  t.resolve_start = [&](const std::string&) { aLog.Add("resolve_start"); };
  t.resolve_done = [&](const std::string&, const std::vector<std::string>&, const std::string&) {
    aLog.Add("resolve_done");
  };
  t.connect_start = [&](const std::string&, int, int) { aLog.Add("connect_start"); };
  t.connect_done = [&](const std::string&, int, const std::string&) { aLog.Add("connect_done"); };
  t.tls_start = [&](const std::string&) { aLog.Add("tls_start"); };
  t.tls_done = [&](const halyard::TlsInfo&, const std::string&) { aLog.Add("tls_done"); };
  // A reused connection is recorded under its own name, so the expected strings can tell a pooled
  // call from a fresh one.
  t.got_connection = [&](const halyard::ConnectionInfo& i) {
    aLog.Add(i.reused ? "got_connection(reused)" : "got_connection");
  };
  t.wrote_headers = [&](const std::string&, const std::string&, const halyard::Headers&) {
    aLog.Add("wrote_headers");
  };
  t.wrote_request = [&] { aLog.Add("wrote_request"); };
  t.first_response_byte = [&] { aLog.Add("first_response_byte"); };
  // Add has already released the lock when this second guard takes it. Holding one guard across
  // both would deadlock, because std::mutex is not recursive.
  t.response_head = [&](const halyard::ResponseHead& h) {
    aLog.Add("response_head");
    std::lock_guard<std::mutex> lock(aLog.Lock);
    aLog.Heads.push_back(h);
  };
  t.redirect = [&](const halyard::ResponseHead&, const std::string&, const std::string&) {
    aLog.Add("redirect");
  };
  return t;
}

// ------------------------------------------------------------------ hooks in order

TEST_F(TraceTest, HooksRunInOrderOnEachProtocol) {
  // The directory is fixed under the system temporary directory and is reused between runs.
  // index.html is rewritten each time, so the root given to H2cServer always holds it. A port of 0
  // is treated as a failed start.
  const std::filesystem::path root = std::filesystem::temp_directory_path() / "halyard-trace-h2c";
  std::filesystem::create_directories(root);
  std::ofstream(root / "index.html") << "hello";
  H2cServer h2c(root.string());
  ASSERT_NE(h2c.Port(), 0) << "nghttpd did not start";
  // tls and tcp end in a space, so tls + fresh gives one space-separated string: "connect_start
  // connect_done tls_start tls_done got_connection wrote_headers …". This matches Joined()
  // exactly.
  const std::string fresh = "got_connection wrote_headers wrote_request first_response_byte response_head";
  // The addresses are literals: nothing to look up (as Go's trace).
  const std::string tls = "connect_start connect_done tls_start tls_done ";
  const std::string tcp = "connect_start connect_done ";
  // A reused call has no connect or TLS hooks at all: it starts straight at
  // got_connection(reused).
  const std::string reused =
      "got_connection(reused) wrote_headers wrote_request first_response_byte response_head";
  struct TRow {
    const char* Name;
    std::string URL;
    halyard::HttpVersion Version;
    std::string First, Second, Protocol;
  } rows[] = {
      {"h2 over TLS", Httpbin() + "/get", halyard::HttpVersion::automatic, tls + fresh, reused, "2"},
      {"h2c", h2c.URL() + "/index.html", halyard::HttpVersion::http2_prior_knowledge, tcp + fresh,
       reused, "2"},
      {"HTTP/1.1", GolangH1() + "/reqinfo", halyard::HttpVersion::http1_1, tls + fresh, reused, "1.1"},
  };
  // all is the session-wide trace and own is the trace of the first request only. The second send
  // carries no trace of its own, so its hooks must reach all and leave own unchanged.
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    THookLog all, own;
    halyard::Options o = Trusting();
    o.http_version = row.Version;
    o.trace = Recording(all);
    halyard::Session s(o);
    const halyard::Response first = s.send({.url = row.URL, .trace = Recording(own)});
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.http_version, row.Protocol);
    EXPECT_EQ(own.Joined(), row.First);
    const halyard::Response second = s.send({.url = row.URL});
    EXPECT_EQ(all.Joined(), row.First + " " + row.Second);
    EXPECT_EQ(own.Joined(), row.First) << "the second call's events went to the first's trace";
    // There is one head per call, since neither URL redirects. The second call's header_size must
    // equal the size its response_head hook reported.
    ASSERT_EQ(all.Heads.size(), 2u);
    EXPECT_TRUE(all.Heads[0].final);
    EXPECT_EQ(all.Heads[0].status, 200);
    EXPECT_EQ(all.Heads[0].http_version, row.Protocol);
    EXPECT_EQ(second.info.header_size, all.Heads[1].size);
    EXPECT_GT(second.info.header_size, 20);
  }
}

// Both the session's frame hook and the request's frame hook are set, and the test compares what
// each collected over one call.
TEST_F(TraceTest, FramesReachTheSessionsTraceAndTheirCallsOwn) {
  std::mutex lock;
  std::vector<halyard::FrameInfo> all, own;
  halyard::Options o = Trusting();
  o.trace.frame = [&](const halyard::FrameInfo& f) {
    std::lock_guard<std::mutex> guard(lock);
    all.push_back(f);
  };
  halyard::Session s(o);
  halyard::Request r{.url = Httpbin() + "/get"};
  r.trace.frame = [&](const halyard::FrameInfo& f) {
    std::lock_guard<std::mutex> guard(lock);
    own.push_back(f);
  };
  ASSERT_EQ(s.send(r).status, 200);
  // Reading under the same lock orders these reads after any writes the hooks made on other
  // threads.
  std::lock_guard<std::mutex> guard(lock);
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(all[0].sent);
  EXPECT_EQ(all[0].type_name, "SETTINGS");
  // The predicate requires stream 1 and connection 1. In HTTP/2 the client's first stream has id
  // 1. An empty aText always matches, so the DATA check only asks for a received DATA frame.
  auto find = [&](bool aSent, const char* aType, const char* aText) {
    return std::any_of(all.begin(), all.end(), [&](const halyard::FrameInfo& f) {
      return f.sent == aSent && f.type_name == aType && f.stream == 1 &&
             f.summary.find(aText) != std::string::npos && f.connection == 1;
    });
  };
  EXPECT_TRUE(find(true, "HEADERS", ":path: /get"));
  EXPECT_TRUE(find(false, "HEADERS", ":status: 200"));
  EXPECT_TRUE(find(false, "DATA", ""));
  // The call's own trace saw its connection's frames too (made for it), and nothing else.
  EXPECT_FALSE(own.empty());
  // The request's frames must be a subset in count of the session's, and there must be at least
  // one.
  EXPECT_LE(own.size(), all.size());
}

// ------------------------------------------------------------------ timings and addresses

TEST_F(TraceTest, TimingsFollowThePhasesAndInfoNamesTheConnection) {
  for (const auto& url : {Httpbin() + "/get", GolangH1() + "/reqinfo"}) {
    SCOPED_TRACE(url);
    halyard::Session s(Trusting());
    const halyard::Response r = s.get(url);
    const halyard::Timings& t = r.timings;
    // The asserts require the phase marks to be non-decreasing in phase order. connect is positive
    // because this first call opened its connection.
    EXPECT_GT(t.connect.count(), 0);
    EXPECT_LE(t.name_lookup, t.connect);
    EXPECT_LE(t.connect, t.tls);
    EXPECT_LE(t.tls, t.pretransfer);
    EXPECT_LE(t.pretransfer, t.first_byte);
    EXPECT_LE(t.first_byte, t.total);
    EXPECT_EQ(t.redirect.count(), 0);
    EXPECT_EQ(r.info.remote_ip, "127.0.0.1");
    EXPECT_EQ(r.info.remote_port, std::stoi(url.substr(url.rfind(':') + 1)));
    EXPECT_EQ(r.info.local_ip, "127.0.0.1");
    EXPECT_GT(r.info.local_port, 0);
    EXPECT_EQ(r.info.num_connects, 1);  // as curl: the connection that carried it
    EXPECT_EQ(r.info.download_size, static_cast<long long>(r.body.size()));
    // Reused: no connect of its own.
    const halyard::Response again = s.get(url);
    // The second call reuses the socket: it reports no connect, a zero connect time and the same
    // local port.
    EXPECT_EQ(again.info.num_connects, 0);
    EXPECT_EQ(again.timings.connect.count(), 0);
    EXPECT_EQ(again.info.local_port, r.info.local_port);
    EXPECT_LE(again.timings.pretransfer, again.timings.first_byte);
  }
}

// The caller sends two cookie headers that differ only in the name's case. The final body must
// list both of them and the cookie the server set on the first hop, on each HTTP version.
TEST_F(TraceTest, RedirectsShowEachHopAndCarryTheServersCookies) {
  for (auto version : {halyard::HttpVersion::automatic, halyard::HttpVersion::http1_1}) {
    THookLog log;
    halyard::Options o = Trusting();
    o.http_version = version;
    o.trace = Recording(log);
    halyard::Session s(o);
    const halyard::Response r =
        s.send({.url = Httpbin() + "/cookies/set?a=1", .headers = {{"cookie", "x=9"}, {"Cookie", "y=8"}}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.redirects, 1);
    for (const char* c : {"\"a\": \"1\"", "\"x\": \"9\"", "\"y\": \"8\""})
      EXPECT_NE(r.body.find(c), std::string::npos) << c << " in " << r.body;
    ASSERT_EQ(log.Heads.size(), 2u);
    EXPECT_EQ(log.Heads[0].status, 302);
    EXPECT_FALSE(log.Heads[0].final);
    EXPECT_TRUE(log.Heads[1].final);
    // header_size adds the heads of both hops, the 302 and the final 200.
    EXPECT_EQ(r.info.header_size, log.Heads[0].size + log.Heads[1].size);
    EXPECT_NE(log.Joined().find("response_head redirect"), std::string::npos) << log.Joined();
    EXPECT_EQ(r.info.num_connects, 1);  // the hop went on the same connection
    // One connection carried both hops. num_connects is 1 and the session holds a single
    // connection.
    EXPECT_EQ(s.connections(), 1);
    EXPECT_GT(r.timings.redirect.count(), 0);
    EXPECT_LE(r.timings.redirect, r.timings.pretransfer);
    // The connection was made for the first hop: its times stay (as curl's -w after -L).
    EXPECT_GT(r.timings.connect.count(), 0);
    EXPECT_LE(r.timings.connect, r.timings.redirect);
  }
}

// ------------------------------------------------------------------ progress and limits

TEST_F(TraceTest, ProgressReachesTheTotals) {
  // A 300000-octet POST must end its progress with uploaded equal to upload_total. The downloaded
  // counts it reports must never go back.
  for (auto version : {halyard::HttpVersion::automatic, halyard::HttpVersion::http1_1}) {
    halyard::Options o = Trusting();
    o.http_version = version;
    halyard::Session s(o);
    std::vector<halyard::Progress> seen;
    const std::string body(300000, 'b');
    const halyard::Response up = s.send({.method = "POST", .url = Httpbin() + "/anything",
                                         .body = body,
                                         .on_progress = [&](const halyard::Progress& p) { seen.push_back(p); }});
    ASSERT_EQ(up.status, 200);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().uploaded, 300000);
    EXPECT_EQ(seen.back().upload_total, 300000);
    EXPECT_EQ(up.info.upload_size, 300000);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].downloaded, seen[i].downloaded);
    seen.clear();
    // The download check mirrors the upload check: the last report must show all 100000 octets
    // against a known total.
    const halyard::Response down = s.send({.url = Httpbin() + "/bytes/100000",
                                           .on_progress = [&](const halyard::Progress& p) { seen.push_back(p); }});
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().downloaded, 100000);
    EXPECT_EQ(seen.back().download_total, 100000);
    EXPECT_EQ(down.info.download_size, 100000);
  }
}

TEST_F(TraceTest, AReceiveLimitSlowsTheTransferDown) {
  for (auto version : {halyard::HttpVersion::automatic, halyard::HttpVersion::http1_1}) {
    halyard::Options o = Trusting();
    o.http_version = version;
    // Only half of the nominal second is required, so the check allows some slack around the
    // limit.
    o.max_recv_speed = 100000;  // 100 kB a second: 100 kB take about a second
    halyard::Session s(o);
    const auto start = Clock::now();
    const halyard::Response r = s.get(Httpbin() + "/bytes/100000");
    EXPECT_EQ(r.body.size(), 100000u);
    EXPECT_GE(Clock::now() - start, 500ms);
  }
}

TEST_F(TraceTest, TheTraceFileHoldsTheOctets) {
  // The directory name includes the process id, so concurrent test processes write to separate
  // logs.
  const auto dir = std::filesystem::temp_directory_path() / ("halyard-trace-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct {
    halyard::HttpVersion Version;
    const char* Expected;
  } rows[] = {{halyard::HttpVersion::automatic, "PRI * HTTP/2.0"},
              {halyard::HttpVersion::http1_1, "GET /get HTTP/1.1"}};
  for (const auto& row : rows) {
    const auto file = dir / "log";
    // The file is removed before each row so that it holds only this row's session. Reading waits
    // until that session is destroyed at the end of the inner block.
    std::filesystem::remove(file);
    {
      halyard::Options o = Trusting();
      o.http_version = row.Version;
      o.trace_file = file.string();
      halyard::Session s(o);
      EXPECT_EQ(s.get(Httpbin() + "/get").status, 200);
    }
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    EXPECT_NE(text.str().find("Stat Connected."), std::string::npos);
    EXPECT_NE(text.str().find(row.Expected), std::string::npos) << text.str().substr(0, 300);
  }
  std::filesystem::remove_all(dir);
}

// ------------------------------------------------------------------ bodies and versions

TEST_F(TraceTest, DecompressDecodesGzipAndDeflate) {
  for (auto version : {halyard::HttpVersion::automatic, halyard::HttpVersion::http1_1}) {
    halyard::Options o = Trusting();
    o.http_version = version;
    o.decompress = true;
    halyard::Session s(o);
    // With decompress on and no accept-encoding from the caller, both bodies come back decoded.
    // When the caller sets accept-encoding, the body stays as sent: 0x1f 0x8b are the gzip magic
    // octets.
    EXPECT_NE(s.get(Httpbin() + "/gzip").body.find("\"gzipped\": true"), std::string::npos);
    EXPECT_NE(s.get(Httpbin() + "/deflate").body.find("\"deflated\": true"), std::string::npos);
    // The caller's own accept-encoding: the body as it came.
    const halyard::Response raw =
        s.send({.url = Httpbin() + "/gzip", .headers = {{"accept-encoding", "gzip"}}});
    EXPECT_EQ(raw.body.substr(0, 2), "\x1f\x8b");
  }
}

TEST_F(TraceTest, HttpVersionChoosesTheProtocol) {
  // On this plain HTTP/1.1 server, automatic ends on 1.1 across two connections and http2_tls
  // falls back to 1.1 on one. Prior knowledge fails with got_nothing.
  FakeServer plain("halyard/echo_h1.py", "");  // http://, HTTP/1.1 only
  struct TRow {
    halyard::HttpVersion Version;
    std::string URL;
    std::string Protocol;  // "" when the call fails
    int Connections;
  } rows[] = {
      {halyard::HttpVersion::automatic, plain.URL() + "/", "1.1", 2},
      {halyard::HttpVersion::http2_tls, plain.URL() + "/", "1.1", 1},
      {halyard::HttpVersion::http2_prior_knowledge, plain.URL() + "/", "", 1},
      {halyard::HttpVersion::http1_1, Httpbin() + "/get", "1.1", 1},
      {halyard::HttpVersion::http2_tls, Httpbin() + "/get", "2", 1},
  };
  for (const TRow& row : rows) {
    // The version is printed as its integer value, since the enum has no printer of its own.
    SCOPED_TRACE(row.URL + " " + std::to_string(static_cast<int>(row.Version)));
    halyard::Options o = Trusting();
    o.http_version = row.Version;
    halyard::Session s(o);
    // An empty Protocol marks the rows expected to throw. The connection count is checked after
    // either path.
    try {
      const halyard::Response r = s.get(row.URL);
      EXPECT_EQ(r.http_version, row.Protocol);
    } catch (const halyard::Error& e) {
      EXPECT_EQ(row.Protocol, "") << e.what();
      EXPECT_EQ(e.value(), halyard::errc::got_nothing);
    }
    EXPECT_EQ(s.connections(), row.Connections);
  }
}

TEST_F(TraceTest, ServersEndingStreamsAndConnectionsAreNamedAsCurlNamesThem) {
  struct {
    const char* Mode;
    halyard::errc Code;
    const char* Message;
  } rows[] = {
      {"rst", halyard::errc::http2_stream, "HTTP/2 stream 1 was reset: internal error"},
      {"goaway", halyard::errc::http2, "HTTP/2 connection closed by the server: GOAWAY protocol error (fake says no)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Mode);
    FakeServer server("tools/fake_h2.py", row.Mode);
    halyard::Session s({.http_version = halyard::HttpVersion::http2_prior_knowledge});
    try {
      s.get(server.URL() + "/x");
      ADD_FAILURE() << "answered";
    } catch (const halyard::Error& e) {
      EXPECT_EQ(e.value(), row.Code);
      // rfind(Message, 0) returns 0 only when what() begins with Message, so this is a prefix
      // test.
      EXPECT_EQ(std::string(e.what()).rfind(row.Message, 0), 0u) << e.what();
    }
  }
  // A server that drains its connection: the call it left unanswered fails, the next ones are
  // sent again on a new connection, which the first of them counts.
  FakeServer drain("tools/fake_h2.py", "drain");
  halyard::Session s({.http_version = halyard::HttpVersion::http2_prior_knowledge});
  // The three calls are started 50 ms apart, so the fake server receives them in a fixed order.
  std::vector<std::future<halyard::Response>> calls;
  for (const char* path : {"/a", "/b", "/c"}) {
    calls.push_back(s.get_async(drain.URL() + path));
    std::this_thread::sleep_for(50ms);  // in this order
  }
  std::vector<int> connects;
  for (auto& f : calls) {
    try {
      connects.push_back(f.get().info.num_connects);
    } catch (const halyard::Error& e) {
      // A failed call reports its partial response's count. -1 would mean an error with no partial
      // response, which the expected vector rules out.
      connects.push_back(e.partial() ? e.partial()->info.num_connects : -1);
    }
  }
  // The first two calls each report one connect and the third reports none.
  EXPECT_EQ(connects, (std::vector<int>{1, 1, 0}));
}

TEST_F(TraceTest, AMethodOfTheCallersOwnGoesByItsName) {
  for (const auto& url : {Services().at("HALYARD_GOLANG_URL"), GolangH1()}) {
    halyard::Session s(Trusting());
    // A method name outside the usual set, here with a one-octet body, must reach each Go service
    // unchanged, as its /reqinfo echo shows.
    const halyard::Response r = s.send({.method = "PROPFIND", .url = url + "/reqinfo", .body = std::string("x")});
    EXPECT_NE(r.body.find("PROPFIND"), std::string::npos) << url << ": " << r.body.substr(0, 200);
  }
}

TEST_F(TraceTest, AFailedCallTellsWhatItKnew) {
  halyard::Session s(Trusting());
  try {
    // The redirect is followed once and the 404 then raises http_returned_error. The partial
    // response still holds the final URL, the hop count, one connect and a nonzero total time.
    s.send({.url = Httpbin() + "/redirect-to?url=/status/404", .raise_for_status = true});
    ADD_FAILURE() << "answered";
  } catch (const halyard::Error& e) {
    EXPECT_EQ(e.value(), halyard::errc::http_returned_error);
    ASSERT_NE(e.partial(), nullptr);
    EXPECT_EQ(e.partial()->status, 404);
    EXPECT_EQ(e.partial()->redirects, 1);
    EXPECT_EQ(e.partial()->url, Httpbin() + "/status/404");
    EXPECT_EQ(e.partial()->info.num_connects, 1);
    EXPECT_GT(e.partial()->timings.total.count(), 0);
  }
  try {
    // Nothing is expected to answer on port 1 of the loopback address. The error still carries a
    // partial response with status 0 and the requested URL.
    halyard::get("http://127.0.0.1:1/", Trusting());
    ADD_FAILURE() << "answered";
  } catch (const halyard::Error& e) {
    ASSERT_NE(e.partial(), nullptr);
    EXPECT_EQ(e.partial()->status, 0);
    EXPECT_EQ(e.partial()->url, "http://127.0.0.1:1/");
  }
}

}  // namespace
