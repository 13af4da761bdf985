// Every request ends exactly once, promptly, with its true cause, whatever the server does: a
// table of server faults (tests/tools/fake_h2.py, one broken rule per mode) against the client
// component, and one client driven from four threads while the application keeps
// disconnecting it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http2/qelHTTP2_Client.h"
#include "platform/Dispatch.h"
#include "tests/FakeScript.h"
#include "tests/http2/ClientPeer.h"
#include "net/IdException.h"
#include "net/IdStack.h"
#include "tests/tls/TlsTestPeer.h"

namespace {

// tests/tools/fake_h2.py MODE as a child process on 127.0.0.1; killed when done.
class FakeServer : public TFakeScript {
 public:
  FakeServer(const std::string& aMode, const std::string& aLog)
      : TFakeScript("tools/fake_h2.py", aMode, aLog) {}
};

// The endings of requests: a response or an exception, by the request's URL.
struct Endings {
  std::mutex Lock;
  std::map<std::string, std::vector<std::string>> ByURL;
  int Total = 0;
  void Add(const std::string& aURL, const std::string& aWhat) {
    std::lock_guard<std::mutex> g(Lock);
    ByURL[aURL].push_back(aWhat);
    ++Total;
  }
  int Count() {
    std::lock_guard<std::mutex> g(Lock);
    return Total;
  }
  std::string All() {
    std::lock_guard<std::mutex> g(Lock);
    std::string r;
    for (auto& [url, list] : ByURL)
      for (auto& what : list) r += url + " -> " + what + "\n";
    return r;
  }
};

bool PumpUntil(const std::function<bool()>& aDone, int aTimeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (aDone()) return true;
    CheckSynchronize(10);
  }
  return aDone();
}

void Record(TqelHTTP2Client& aClient, Endings& aEndings) {
  aClient.OnHTTP2Response = [&aEndings](TObject*, TqelHTTP2ConnectionClient*,
                                        TqelHTTP2RequestProperty* rq,
                                        TqelHTTP2ResponseProperty* rs) {
    aEndings.Add(rq->URL(), "response " + rs->Headers().Values(":status"));
  };
  aClient.OnHTTP2Exception = [&aEndings](TObject*, TqelHTTP2ConnectionClient*, Exception& E) {
    if (auto* r = dynamic_cast<TqelHTTP2RequestException*>(&E))
      aEndings.Add(r->URL(), "failure " + std::to_string(r->Failure()) + " " + E.Message());
  };
}

struct FaultCase {
  const char* Mode;
  int Requests;
  // What each request's one ending starts with ("failure KIND text" or "response STATUS"),
  // where the text is matched as a part.
  const char* Ending;
  TqelHTTP2RequestFailure Failure;  // for failures
  const char* Sent;                 // a GOAWAY code the server must have received, or null
};

const FaultCase kFaults[] = {
    {"short", 1, "Malformed response: the body is 4 octets, content-length said 10.", rfStreamError,
     nullptr},
    {"long", 1, "Malformed response: the body is 4 octets, content-length said 2.", rfStreamError,
     nullptr},
    {"cut", 1, "The connection was cut after 4 of 10 octets of the body.", rfCut, nullptr},
    {"close", 1, "The connection closed before the response arrived", rfConnectionClosed, nullptr},
    {"rst", 1, "Stream reset by the server: internal error.", rfStreamReset, nullptr},
    {"nostreams", 2, "The server accepts no streams", rfNoStreams, nullptr},
    {"goaway", 1, "The server did not process the request (GOAWAY) in 6 tries", rfRefused, nullptr},
    {"bigframe", 1, "HTTP/2 protocol error FRAME_SIZE_ERROR", rfProtocolError, "goaway 6"},
    {"bigheaders", 1, "HTTP/2 protocol error ENHANCE_YOUR_CALM", rfProtocolError, nullptr},
    {"pingfirst", 1, "HTTP/2 protocol error PROTOCOL_ERROR: The server's first frame was PING",
     rfProtocolError, "goaway 1"},
    {"http1", 1, "The server did not speak HTTP/2: it answered \"HTTP/1.1 400 Bad Request\".",
     rfNotHTTP2, nullptr},
    {"goawayeach", 3, "response 200", rfOther, nullptr},
    {"settingsflood", 1, "HTTP/2 protocol error ENHANCE_YOUR_CALM: SETTINGS flood",
     rfProtocolError, nullptr},
    {"pingflood", 1, "HTTP/2 protocol error ENHANCE_YOUR_CALM: PING flood", rfProtocolError,
     nullptr},
    {"contflood", 1, "HTTP/2 protocol error ENHANCE_YOUR_CALM: CONTINUATION flood",
     rfProtocolError, nullptr},
    {"prefacereset", 1, "reset", rfConnectionClosed, nullptr},
    // control frames whose answers the server reads are no flood, however many
    {"pingpaced", 1, "response 200", rfOther, nullptr},
};

class ClientFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ClientFaults, EachRequestEndsOnceWithItsCause) {
  const FaultCase& k = GetParam();
  const std::string log = (std::filesystem::temp_directory_path() /
                           ("fake_h2_" + std::to_string(getpid()) + "_" + k.Mode))
                              .string();
  std::filesystem::remove(log);
  FakeServer server(k.Mode, k.Sent ? log : "");
  ASSERT_GT(server.Port(), 0);
  Endings endings;
  {
    TqelHTTP2Client client;
    client.SetTLS(false);
    Record(client, endings);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < k.Requests; ++i)
      client.Get("http://127.0.0.1:" + std::to_string(server.Port()) + "/r" + std::to_string(i));
    ASSERT_TRUE(PumpUntil([&] { return endings.Count() >= k.Requests; }, 5000)) << endings.All();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 3.0) << "the requests ended, but late";
    PumpUntil([] { return false; }, 200);  // nothing ends twice
  }
  EXPECT_EQ(endings.Count(), k.Requests) << endings.All();
  for (auto& [url, list] : endings.ByURL) {
    ASSERT_EQ(list.size(), 1u) << url << "\n" << endings.All();
    if (std::string(k.Ending).rfind("response", 0) == 0) {
      EXPECT_EQ(list[0], k.Ending) << url;
    } else {
      EXPECT_EQ(list[0].rfind("failure " + std::to_string(k.Failure) + " ", 0), 0u) << list[0];
      EXPECT_NE(list[0].find(k.Ending), std::string::npos) << list[0];
    }
  }
  if (k.Sent) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find(k.Sent), std::string::npos)
        << "the client's GOAWAY: '" << text.str() << "'";
    std::filesystem::remove(log);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ClientFaults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& aInfo) {
                           return std::string(aInfo.param.Mode);
                         });

// A request with a Timeout ends when it passes, wherever it waits: for its answer from a
// server that never gives one (its stream is reset), or for a connection (its connect failed
// and the pending-request policy keeps it without reconnecting; reported with no connection).
TEST(ClientFaultsTimeout, RequestsEndWhenTheirTimeoutPasses) {
  FakeServer server("hang", "");
  ASSERT_GT(server.Port(), 0);
  const int closed = [] {
    FakeServer gone("hang", "");
    return gone.Port();
  }();
  for (int port : {server.Port(), closed}) {
    SCOPED_TRACE(port == closed ? "no connection" : "no answer");
    Endings endings;
    TqelHTTP2Client client;
    client.SetTLS(false);
    Record(client, endings);
    client.OnHTTP2PendingRequests = [](TObject*, TqelHTTP2ConnectionClient*, bool&,
                                       bool& aClear) { aClear = false; };
    client.Request().SetTimeout(300);
    const auto start = std::chrono::steady_clock::now();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    client.Get(base + "/a");
    client.Get(base + "/b");
    ASSERT_TRUE(PumpUntil([&] { return endings.Count() >= 2; }, 3000)) << endings.All();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 0.29);
    EXPECT_LT(seconds, 1.5);
    PumpUntil([] { return false; }, 100);
    EXPECT_EQ(endings.Count(), 2) << endings.All();
    for (auto& [url, list] : endings.ByURL)
      EXPECT_EQ(list.at(0),
                "failure " + std::to_string(rfTimeout) + " The request timed out after 300 ms.");
    EXPECT_EQ(client.RequestsCount() + client.RequestsPendingCount(), 0);
  }
}

// A connect that fails ends the requests queued for it, also without a Timeout: each with the
// connect's cause, at once under the default policy; a policy that keeps them and reconnects
// tries the connect again, kMaxResends times, then ends them.
struct ConnectFailureCase {
  const char* Name;
  bool Certificate;  // a TLS server whose certificate the client does not trust; else refused
  bool KeepAndReconnect;
  const char* Cause;  // part of each request's message
};

const ConnectFailureCase kConnectFailures[] = {
    {"refused", false, false, "Connection refused"},
    {"certificate", true, false, "certificate verify failed"},
    {"refusedKeptAndRetried", false, true, "tries; it is not sent again"},
};

class ClientConnectFailures : public ::testing::TestWithParam<ConnectFailureCase> {};

TEST_P(ClientConnectFailures, QueuedRequestsEndWithTheConnectsCause) {
  const ConnectFailureCase& k = GetParam();
  static TTestPKI pki;
  std::unique_ptr<TTlsTestServer> tls;
  int port;
  if (k.Certificate) {
    TTlsTestServer::TOptions options;
    options.PKI = &pki;
    options.SelectALPN = "h2";
    tls = std::make_unique<TTlsTestServer>(options);
    port = tls->Port();
  } else {
    FakeServer gone("hang", "");
    port = gone.Port();  // closed once it is gone
  }
  Endings endings;
  std::atomic<int> connectFailures{0}, policyAsked{0};
  {
    TqelHTTP2Client client;
    client.SetTLS(k.Certificate);
    if (k.Certificate) client.TLSOptions()->SetRootCertFile(pki.OtherCAFile);
    Record(client, endings);
    client.OnException = [&](TqelTCPConnection*, const std::exception&) { ++connectFailures; };
    client.OnHTTP2PendingRequests = [&](TObject*, TqelHTTP2ConnectionClient* c, bool& aReconnect,
                                        bool& aClear) {
      EXPECT_EQ(c, nullptr);
      ++policyAsked;
      if (!k.KeepAndReconnect) return;
      aReconnect = true;
      aClear = false;
    };
    const std::string base =
        std::string(k.Certificate ? "https://localhost:" : "http://127.0.0.1:") +
        std::to_string(port);
    client.Get(base + "/a");
    client.Get(base + "/b");
    ASSERT_TRUE(PumpUntil([&] { return endings.Count() >= 2; }, 5000))
        << endings.All() << "connect failures " << connectFailures.load() << ", policy asked "
        << policyAsked.load() << ", queued " << client.RequestsCount() << "+"
        << client.RequestsPendingCount();
    PumpUntil([] { return false; }, 200);  // nothing ends twice
    EXPECT_EQ(client.RequestsCount() + client.RequestsPendingCount(), 0);
  }
  EXPECT_EQ(endings.Count(), 2) << endings.All();
  for (auto& [url, list] : endings.ByURL) {
    ASSERT_EQ(list.size(), 1u) << url << "\n" << endings.All();
    EXPECT_EQ(list[0].rfind("failure " + std::to_string(rfConnectFailed) + " Could not connect: ", 0),
              0u)
        << list[0];
    EXPECT_NE(list[0].find(k.Cause), std::string::npos) << list[0];
  }
  const int tries = k.KeepAndReconnect ? TqelHTTP2CLient_Base::kMaxResends + 1 : 1;
  // Each request queued while disconnected asks for a connect: when /a's connect has already
  // failed before /b is queued (a loaded machine), /b's own connect fails and asks again.
  EXPECT_GE(connectFailures.load(), tries);
  EXPECT_GE(policyAsked.load(), tries);
  EXPECT_LE(policyAsked.load(), 2 * tries);
}

INSTANTIATE_TEST_SUITE_P(Table, ClientConnectFailures, ::testing::ValuesIn(kConnectFailures),
                         [](const ::testing::TestParamInfo<ConnectFailureCase>& aInfo) {
                           return std::string(aInfo.param.Name);
                         });

// A request queued by the application while it hears of a failed connect (nosync: on the
// thread that met it) is not ended by that failure: it gets a connect of its own.
TEST(ClientConnectFailures, RequestQueuedByTheFailureHandlerGetsItsOwnConnect) {
  const int port = [] {
    FakeServer gone("hang", "");
    return gone.Port();
  }();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Endings endings;
  std::atomic<int> connectFailures{0};
  {
    TqelHTTP2Client client;
    client.SetTLS(false);
    client.SetNotifyEvents(neNoSync);
    client.OnHTTP2Exception = [&](TObject*, TqelHTTP2ConnectionClient*, Exception& E) {
      if (auto* r = dynamic_cast<TqelHTTP2RequestException*>(&E))
        endings.Add(r->URL(), "after " + std::to_string(connectFailures.load()));
    };
    client.OnException = [&](TqelTCPConnection*, const std::exception&) {
      if (++connectFailures == 1) client.Get(base + "/late");
    };
    client.Get(base + "/a");
    ASSERT_TRUE(PumpUntil([&] { return endings.Count() >= 2; }, 5000)) << endings.All();
    PumpUntil([] { return false; }, 200);
  }
  // (/a may have been queued only after the first connect failed: then the second ends it)
  EXPECT_EQ(endings.Count(), 2) << endings.All();
  EXPECT_EQ(endings.ByURL[base + "/a"].size(), 1u) << endings.All();
  EXPECT_EQ(endings.ByURL[base + "/late"], std::vector<std::string>{"after 2"}) << endings.All();
}

// A lone request whose connect fails, also when the connect fails before the request is in the
// queue (its connect is asked for first): it ends, each time.
TEST(ClientConnectFailures, EveryLoneRequestEnds) {
  const int port = [] {
    FakeServer gone("hang", "");
    return gone.Port();
  }();
  for (int i = 0; i < 30; ++i) {
    Endings endings;
    TqelHTTP2Client client;
    client.SetTLS(false);
    client.SetNotifyEvents(neNoSync);
    Record(client, endings);
    client.Get("http://127.0.0.1:" + std::to_string(port) + "/" + std::to_string(i));
    ASSERT_TRUE(PumpUntil([&] { return endings.Count() >= 1; }, 3000)) << "request " << i;
  }
}

// How a failed connect names the requests' end: a server that accepted the connection and then
// reset or aborted it had let it be made (a cut connection); a refusal is a failed connect.
class FailingConnect : public TqelHTTP2Client {
 public:
  explicit FailingConnect(int aError) : FError(aError) {}
  ~FailingConnect() override { DoShutdown(); }  // no thread may call into a half-gone one

 protected:
  // The refused connect fails with the socket error of the case instead.
  void DoException(TqelTCPConnection* Connection, const std::string& Msg,
                   std::exception_ptr E) override {
    if (Connection) return TqelHTTP2Client::DoException(Connection, Msg, E);
    const std::string text = "Socket Error # " + std::to_string(FError);
    TqelHTTP2Client::DoException(nullptr, text,
                                 std::make_exception_ptr(EIdSocketError(FError, text)));
  }

 private:
  int FError;
};

TEST(ClientConnectFailures, ResetAfterAcceptIsACutConnection) {
  const struct {
    int Error;
    TqelHTTP2RequestFailure Failure;
    const char* Text;
  } cases[] = {
      {Id_WSAECONNRESET, rfConnectionClosed, "The connection was cut right after it was made: "},
      {Id_WSAECONNABORTED, rfConnectionClosed, "The connection was cut right after it was made: "},
      {Id_WSAECONNREFUSED, rfConnectFailed, "Could not connect: "},
  };
  const int port = [] {
    FakeServer gone("hang", "");
    return gone.Port();
  }();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/a";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Error);
    Endings endings;
    {
      FailingConnect client(k.Error);
      client.SetTLS(false);
      Record(client, endings);
      client.Get(url);
      ASSERT_TRUE(PumpUntil([&] { return endings.Count() >= 1; }, 3000));
      PumpUntil([] { return false; }, 100);
    }
    EXPECT_EQ(endings.All(), url + " -> failure " + std::to_string(k.Failure) + " " + k.Text +
                                 "Socket Error # " + std::to_string(k.Error) + "\n");
  }
}

// Four threads queue 1,000 requests while the application disconnects every few
// milliseconds, keeping the pending requests and reconnecting: each ends exactly once, and
// none fails as a request the server did not process.
TEST(ClientFaultsThreads, DisconnectsUnderReconnectAndKeepLoseNothing) {
  ClientPeer peer;
  ASSERT_GT(peer.Port(), 0);
  Endings endings;
  TqelHTTP2Client client;
  client.SetTLS(false);
  client.SetNotifyEvents(neNoSync);
  Record(client, endings);
  client.OnHTTP2PendingRequests = [](TObject*, TqelHTTP2ConnectionClient*, bool& aReconnect,
                                     bool& aClear) {
    aReconnect = true;
    aClear = false;
  };
  constexpr int kThreads = 4, kEach = 250;
  std::atomic<bool> queued{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        client.Get("http://127.0.0.1:" + std::to_string(peer.Port()) + "/ok/" + std::to_string(t) +
                   "-" + std::to_string(i));
        if (i % 25 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  // While the requests are queued and for a second after (a connection rarely lives long
  // enough then to answer many), then the rest are left to finish.
  std::thread disconnector([&] {
    auto end = std::chrono::steady_clock::time_point::max();
    while (std::chrono::steady_clock::now() < end) {
      if (queued && end == std::chrono::steady_clock::time_point::max())
        end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      client.Disconnect();
    }
  });
  for (auto& t : threads) t.join();
  queued = true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (endings.Count() < kThreads * kEach && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  disconnector.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing ends twice
  EXPECT_EQ(endings.Count(), kThreads * kEach);
  EXPECT_EQ(static_cast<int>(endings.ByURL.size()), kThreads * kEach);
  int failures = 0;
  for (auto& [url, list] : endings.ByURL) {
    EXPECT_EQ(list.size(), 1u) << url;
    for (auto& what : list)
      if (what.rfind("response 200", 0) != 0) {
        ++failures;
        ADD_FAILURE() << url << " -> " << what;
        if (failures > 5) return;
      }
  }
}

}  // namespace
