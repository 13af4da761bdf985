// The client component against a scriptable HTTP/2 peer (test_client_peer.py, cleartext with
// prior knowledge) on 127.0.0.1: queueing and connecting, the options each request is sent
// with, host changes, the pending-request policy, 401 retries, push, requests the server did
// not process, resets, corrupt bodies and destruction at awkward moments, in the delivery
// modes where the mode matters.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http2/qelHTTP2_Client.h"
#include "platform/Dispatch.h"
#include "tests/http2/ClientPeer.h"

namespace {

// The peer, started once for the suite.
ClientPeer* ThePeer = nullptr;

class PeerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ThePeer = new ClientPeer(); }
  void TearDown() override {
    delete ThePeer;
    ThePeer = nullptr;
  }
};
[[maybe_unused]] const auto* const kPeerEnvironment =
    ::testing::AddGlobalTestEnvironment(new PeerEnvironment);

// Everything the handlers saw, one line each, in order.
struct Recorder {
  std::mutex Lock;
  std::vector<std::string> Lines;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> g(Lock);
    Lines.push_back(s);
  }
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> g(Lock);
    int n = 0;
    for (auto& l : Lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::string> With(const std::string& prefix) {
    std::lock_guard<std::mutex> g(Lock);
    std::vector<std::string> r;
    for (auto& l : Lines)
      if (l.rfind(prefix, 0) == 0) r.push_back(l);
    return r;
  }
  std::string All() {
    std::lock_guard<std::mutex> g(Lock);
    std::string r;
    for (auto& l : Lines) r += l + "\n";
    return r;
  }
};

// Runs posted events (this is the main thread) until aDone or the time is up.
bool PumpUntil(const std::function<bool()>& aDone, int aTimeoutMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (aDone()) return true;
    CheckSynchronize(10);
  }
  return aDone();
}

void PumpFor(int aMs) {
  PumpUntil([] { return false; }, aMs);
}

std::string Url(const std::string& aPath, const std::string& aHost = "127.0.0.1") {
  return "http://" + aHost + ":" + std::to_string(ThePeer->Port()) + aPath;
}

// A client on the peer with every event recorded.
struct Client {
  Recorder R;  // declared first: handlers may run until C is gone
  TqelHTTP2Client C;
  explicit Client(TwsNotifyEvent aMode) {
    C.SetTLS(false);
    C.SetNotifyEvents(aMode);
    C.OnHTTP2Connect = [this](TObject*, TqelHTTP2ConnectionClient*) { R.Add("connect"); };
    C.OnHTTP2Disconnect = [this](TObject*, TqelHTTP2ConnectionClient*) { R.Add("disconnect"); };
    C.OnHTTP2Response = [this](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2RequestProperty* rq,
                               TqelHTTP2ResponseProperty* rs) {
      R.Add("response " + rs->Headers().Values(":status") + " " + rq->URL() + " [" +
            rs->DataString() + "] conn=" + rs->Headers().Values("x-conn") + " stream=" +
            rs->Headers().Values("x-stream") + " ua=" + rs->Headers().Values("x-user-agent") +
            " auth=" + rs->Headers().Values("x-authorization") +
            " crc=" + rs->Headers().Values("x-body-crc32"));
    };
    C.OnHTTP2Exception = [this](TObject*, TqelHTTP2ConnectionClient*, Exception& E) {
      auto* re = dynamic_cast<TqelHTTP2RequestException*>(&E);
      R.Add("exception " + E.Message() + (re ? " url=" + re->URL() : std::string()));
    };
  }
};

class ClientModes : public ::testing::TestWithParam<TwsNotifyEvent> {};

std::string ModeName(const ::testing::TestParamInfo<TwsNotifyEvent>& aInfo) {
  static const char* const names[] = {"NoSync", "Asynchronous", "Synchronous"};
  return names[aInfo.param];
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientModes,
                         ::testing::Values(neNoSync, neAsynchronous, neSynchronous), ModeName);

// Two requests queued while disconnected: one connect, two streams in queue order, each with
// the options in force when it was queued.
TEST_P(ClientModes, QueuedWhileDisconnectedOneConnectStreamsInOrderOptionsAsQueued) {
  ASSERT_GT(ThePeer->Port(), 0);
  Client t(GetParam());
  t.C.Request().SetUserAgent("first");
  t.C.Get(Url("/ok/a?x=1"));
  t.C.Request().SetUserAgent("second");
  t.C.Get(Url("/ok/b"));
  ASSERT_TRUE(PumpUntil([&] { return t.R.Count("response") == 2; })) << t.R.All();
  auto r = t.R.With("response");
  EXPECT_EQ(r[0].rfind("response 200 /ok/a?x=1 [GET /ok/a?x=1 0] conn=", 0), 0u) << r[0];
  EXPECT_NE(r[0].find("stream=1 ua=first"), std::string::npos) << r[0];
  EXPECT_NE(r[1].find("/ok/b [GET /ok/b 0]"), std::string::npos);
  EXPECT_NE(r[1].find("stream=3 ua=second"), std::string::npos);
  EXPECT_EQ(t.R.Count("connect"), 1);
  EXPECT_EQ(t.C.RequestsPendingCount(), 0);
}

// Requests a response handler queues go out in the order queued, each exactly once; with
// delivery on the reading thread, that thread writes them itself (no hand-over to the request
// thread between an answer and the request it prompts).
TEST_P(ClientModes, RequestsQueuedByAHandlerKeepTheirOrder) {
  Client t(GetParam());
  std::mutex lock;
  std::map<std::string, std::thread::id> wroteOn;  // path: thread that built its headers
  std::thread::id handlerThread;
  t.C.OnHTTP2BeforeRequest = [&](TObject*, TqelHTTP2ConnectionClient*, TStringList& aHeaders) {
    std::lock_guard<std::mutex> g(lock);
    for (int i = 0; i < aHeaders.Count(); ++i)
      if (aHeaders[i].rfind(":path: ", 0) == 0)
        wroteOn[aHeaders[i].substr(7)] = std::this_thread::get_id();
  };
  int answered = 0;
  t.C.OnHTTP2Response = [&](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2RequestProperty* rq,
                            TqelHTTP2ResponseProperty* rs) {
    t.R.Add("response " + rq->URL() + " stream=" + rs->Headers().Values("x-stream"));
    if (++answered != 1) return;
    {
      std::lock_guard<std::mutex> g(lock);
      handlerThread = std::this_thread::get_id();
    }
    for (const char* p : {"/ok/n1", "/ok/n2", "/ok/n3", "/ok/n4"}) t.C.Get(Url(p));
  };
  t.C.Get(Url("/ok/first"));
  ASSERT_TRUE(PumpUntil([&] { return t.R.Count("response") == 5; })) << t.R.All();
  PumpFor(50);
  ASSERT_EQ(t.R.Count("response"), 5) << t.R.All();
  int last = 1;
  for (const char* p : {"/ok/n1", "/ok/n2", "/ok/n3", "/ok/n4"}) {
    const auto r = t.R.With(std::string("response ") + p);
    ASSERT_EQ(r.size(), 1u) << t.R.All();
    const int stream = std::atoi(r[0].substr(r[0].find("stream=") + 7).c_str());
    EXPECT_EQ(stream, last + 2) << t.R.All();
    last = stream;
    if (GetParam() == neNoSync) {
      std::lock_guard<std::mutex> g(lock);
      EXPECT_EQ(wroteOn[p], handlerThread) << p;
    }
  }
  EXPECT_EQ(t.C.RequestsPendingCount(), 0);
}

// A hundred requests in flight, each answer followed by the next request: answers arrive in
// runs, and in nosync delivery the requests of a run leave while the run is still being
// dispatched. Every request is answered once.
TEST_P(ClientModes, AnswersInLongRunsEachGetTheirNextRequest) {
  Client t(GetParam());
  constexpr int kTotal = 600, kInFlight = 100;
  std::mutex lock;
  std::map<std::string, int> answered;
  int next = 0;
  t.C.OnHTTP2Response = [&](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2RequestProperty* rq,
                            TqelHTTP2ResponseProperty*) {
    int n;
    {
      std::lock_guard<std::mutex> g(lock);
      ++answered[rq->URL()];
      n = next++;
    }
    if (n < kTotal) t.C.Get(Url("/ok/r" + std::to_string(n)));
  };
  {
    std::lock_guard<std::mutex> g(lock);
    next = kInFlight;
  }
  for (int i = 0; i < kInFlight; ++i) t.C.Get(Url("/ok/r" + std::to_string(i)));
  auto count = [&] {
    std::lock_guard<std::mutex> g(lock);
    return answered.size();
  };
  ASSERT_TRUE(PumpUntil([&] { return count() == static_cast<size_t>(kTotal); }, 30000))
      << count();
  PumpFor(50);
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(answered.size(), static_cast<size_t>(kTotal));
  for (const auto& [url, times] : answered) EXPECT_EQ(times, 1) << url;
  EXPECT_EQ(t.C.RequestsPendingCount(), 0);
}

TEST_P(ClientModes, BodiesOfEveryMethodArriveWhole) {
  Client t(GetParam());
  TMemoryStream body;
  std::string text(40000, 'b');
  body.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  body.SetPosition(0);
  t.C.Post(Url("/post"), &body);
  body.SetPosition(0);
  t.C.Put(Url("/put"), &body);
  body.SetPosition(0);
  t.C.Patch(Url("/patch"), &body);
  t.C.Delete(Url("/delete"));
  t.C.Head(Url("/head"));
  ASSERT_TRUE(PumpUntil([&] { return t.R.Count("response") == 5; })) << t.R.All();
  const std::string all = t.R.All();
  for (const char* expect : {"[POST /post 40000]", "[PUT /put 40000]", "[PATCH /patch 40000]",
                             "[DELETE /delete 0]", "/head []"})
    EXPECT_NE(all.find(expect), std::string::npos) << expect << "\n" << all;
}

// Large bodies arrive byte for byte (the peer's CRC-32): one copied from the caller's memory,
// one streamed from a file the component shares, read again from its start when the server
// refuses the stream, and one shared with a synchronous caller.
TEST_P(ClientModes, LargeBodiesArriveWholeCopiedOrStreamed) {
  Client t(GetParam());
  const std::string k = std::to_string(GetParam());
  TIdBytes data(2 * 1048576 + 12345);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + i / 7919);
  char crc[16];
  std::snprintf(crc, sizeof(crc), "%08lx", crc32(0, data.data(), static_cast<uInt>(data.size())));
  const std::string file =
      (std::filesystem::temp_directory_path() / ("halyard_upload_" + k + ".bin")).string();
  {
    TFileStream out(file, fmCreate);
    out.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  }
  {
    TBytesStream memory(data);
    t.C.Put(Url("/memory"), &memory);
  }  // copied: the caller's stream may go at once
  auto shared = [&] { return std::make_shared<TFileStream>(file, fmOpenRead); };
  t.C.Put(Url("/refuse-once/file" + k), shared());
  const std::string len = std::to_string(data.size());
  ASSERT_TRUE(PumpUntil([&] { return t.R.Count("response") == 2; }, 20000)) << t.R.All();
  const std::string all = t.R.All();
  for (const std::string& expect :
       {"[PUT /memory " + len + "]", "[PUT /refuse-once/file" + k + " " + len + "]"})
    EXPECT_NE(all.find(expect), std::string::npos) << expect << "\n" << all;
  EXPECT_EQ(t.R.Count("exception"), 0) << all;
  for (const std::string& line : t.R.With("response"))
    EXPECT_NE(line.find(std::string("crc=") + crc), std::string::npos) << line;

  if (GetParam() == neAsynchronous) {
    TMemoryStream answer;
    t.C.Patch(Url("/sync"), shared(), &answer);
    std::string text(static_cast<size_t>(answer.Size()), '\0');
    answer.ReadBuffer(text.data(), answer.Size());
    EXPECT_EQ(text, "PATCH /sync " + len);
  }
  std::filesystem::remove(file);
}

// Another host (the same server named differently) while connected: the connection is
// rebuilt; a request still waiting for the first server ends with an exception naming it, and
// nothing queued for the old connection reaches the new one.
TEST_P(ClientModes, AnotherHostWhileConnectedReconnectsAndEndsTheOldRequests) {
  Client t(GetParam());
  t.C.Get(Url("/hang"));
  ASSERT_TRUE(PumpUntil([&] { return t.C.RequestsPendingCount() == 1 && t.R.Count("connect"); }));
  t.C.Get(Url("/ok/other", "localhost"));
  ASSERT_TRUE(PumpUntil([&] { return t.R.Count("response") == 1; })) << t.R.All();
  EXPECT_TRUE(PumpUntil([&] { return t.R.Count("connect") == 2; })) << t.R.All();
  EXPECT_EQ(t.R.Count("disconnect"), 1);
  EXPECT_EQ(t.R.Count("exception Cancelled"), 1) << t.R.All();
  EXPECT_NE(t.R.All().find("url=" + Url("/hang")), std::string::npos);
  EXPECT_EQ(t.C.Host(), "localhost");
}

// The pending-request policy at a disconnection: by default both queues are emptied and
// nothing reconnects; a handler that keeps them and reconnects gets them sent again.
TEST_P(ClientModes, PendingPolicyAtDisconnection) {
  for (bool handler : {false, true}) {
    SCOPED_TRACE(handler ? "handler keeps and reconnects" : "no handler");
    Client t(GetParam());
    int asked = 0;
    if (handler)
      t.C.OnHTTP2PendingRequests = [&](TObject*, TqelHTTP2ConnectionClient*, bool& reconnect,
                                       bool& clear) {
        ++asked;
        EXPECT_FALSE(reconnect);
        EXPECT_TRUE(clear);
        reconnect = true;
        clear = false;
      };
    const std::string key =
        std::string("/drop-once/policy") + (handler ? "1" : "0") + std::to_string(GetParam());
    t.C.Get(Url(key));
    ASSERT_TRUE(PumpUntil([&] { return t.R.Count("disconnect") == 1; })) << t.R.All();
    if (handler) {
      ASSERT_TRUE(PumpUntil([&] { return t.R.Count("response") == 1; })) << t.R.All();
      EXPECT_EQ(asked, 1);
      EXPECT_EQ(t.R.Count("connect"), 2);
      EXPECT_NE(t.R.All().find("[GET " + key + " 0]"), std::string::npos);
    } else {
      PumpFor(300);
      EXPECT_EQ(t.R.Count("response"), 0);
      EXPECT_EQ(t.R.Count("connect"), 1);
      EXPECT_EQ(t.C.RequestsCount() + t.C.RequestsPendingCount(), 0);
    }
  }
}

// 401: the handler's credentials go out with the same method and body, in the request's own
// options; the component's Request object never carries them. Unhandled schemes and a missing
// handler end the request with "Unauthorized" and leave the connection up.
TEST_P(ClientModes, AuthorizationRetriesAndUnauthorized) {
  struct Case {
    const char* path;
    bool handler;
    const char* expectType;
    const char* expectAuth;  // in the answer, or null: "Unauthorized"
  } cases[] = {
      {"/auth/basic", true, "Basic", "Basic dXNlcjpwYXNz"},
      {"/auth/bearer", true, "Bearer", "Bearer tok"},
      {"/auth/digest", true, "Digest", nullptr},
      {"/auth/basic", false, "", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.path) + (k.handler ? " with handler" : " without handler"));
    Client t(GetParam());
    std::string type, data;
    if (k.handler)
      t.C.OnHTTP2Authorization = [&](TObject*, TqelHTTP2ConnectionClient*,
                                     const std::string& AuthType, const std::string& AuthData,
                                     std::string& UserName, std::string& Password,
                                     std::string& Token, bool& Handled) {
        type = AuthType;
        data = AuthData;
        EXPECT_FALSE(Handled);
        UserName = "user";
        Password = "pass";
        Token = "tok";
      };
    TMemoryStream body;
    body.WriteBuffer("abc", 3);
    body.SetPosition(0);
    t.C.Post(Url(k.path), &body);
    ASSERT_TRUE(PumpUntil([&] { return t.R.Count("response") + t.R.Count("exception") == 1; }))
        << t.R.All();
    EXPECT_EQ(type, k.expectType);
    if (k.expectAuth) {
      const std::string r = t.R.With("response").at(0);
      EXPECT_NE(r.find(std::string("[POST ") + k.path + " 3]"), std::string::npos) << r;
      EXPECT_NE(r.find(std::string("auth=") + k.expectAuth), std::string::npos) << r;
      if (type == "Basic") {
        EXPECT_EQ(data, "realm=\"r\"");
      }
    } else {
      EXPECT_EQ(t.R.With("exception").at(0), "exception Unauthorized url=" + Url(k.path));
      // The connection stays: the next request goes out on it.
      t.C.Get(Url("/ok/after"));
      ASSERT_TRUE(PumpUntil([&] { return t.R.Count("response") == 1; })) << t.R.All();
      EXPECT_EQ(t.R.Count("connect"), 1);
    }
    EXPECT_FALSE(t.C.Request().BasicAuthentication());
    EXPECT_FALSE(t.C.Request().BearerAuthentication());
    EXPECT_EQ(t.C.Request().Username(), "");
  }
}

// Requests the server did not process are sent once more (on a new connection after GOAWAY);
// refused twice they end with an exception. A reset for another reason ends the request.
TEST_P(ClientModes, UnprocessedRequestsSentAgainOnceResetsReported) {
  Client t(GetParam());
  const std::string k = std::to_string(GetParam());
  t.C.Get(Url("/refuse-once/" + k));
  t.C.Get(Url("/refuse-always"));
  t.C.Get(Url("/reset"));
  ASSERT_TRUE(PumpUntil([&] { return t.R.Count("response") == 1 && t.R.Count("exception") == 2; }))
      << t.R.All();
  EXPECT_NE(t.R.All().find("[GET /refuse-once/" + k + " 0]"), std::string::npos);
  EXPECT_EQ(t.R.Count("exception The server did not process the request"), 1) << t.R.All();
  EXPECT_EQ(t.R.Count("exception Stream reset by the server: internal error."), 1) << t.R.All();
  EXPECT_EQ(t.C.RequestsPendingCount(), 0);

  // GOAWAY below the request's stream: sent again on the next connection, not dropped by the
  // default pending policy.
  t.C.Get(Url("/goaway-once/" + k));
  ASSERT_TRUE(PumpUntil([&] { return t.R.Count("response") == 2; })) << t.R.All();
  EXPECT_EQ(t.R.Count("connect"), 2);
}

// Events of different kinds reach the handlers in the order they were raised, in every
// delivery mode: two answers, a reset between them and a dropped connection that arrive in one
// read are not regrouped by kind. (Delivered on the raising thread, they show the raised order.)
TEST_P(ClientModes, EventsOfDifferentKindsKeepTheirRaisedOrder) {
  Client t(GetParam());
  static int run = 0;  // the peer drops each path once: a new one for every run
  const std::string drop =
      "/drop-once/order-" + std::to_string(GetParam()) + "-" + std::to_string(++run);
  for (const std::string& path :
       {std::string("/a"), std::string("/reset"), std::string("/b"), drop})
    t.C.Get(Url(path));
  ASSERT_TRUE(PumpUntil([&] {
    return t.R.Count("disconnect") == 1 && t.R.Count("response") + t.R.Count("exception") == 5;
  })) << t.R.All();
  PumpFor(100);  // nothing further may arrive
  // Each line as its kind and the request it names.
  std::vector<std::string> seen;
  for (const std::string& line : t.R.With("")) {
    std::string tag = line.substr(0, line.find(' '));
    for (const std::string& path :
         {std::string("/a "), std::string("/reset"), std::string("/b "), drop})
      if (line.find(path) != std::string::npos) tag += " " + path.substr(0, path.find(' '));
    seen.push_back(tag);
  }
  // The connection's own failure (no request named) comes before its disconnect.
  const std::vector<std::string> raised = {"connect",          "response /a", "exception /reset",
                                           "response /b",      "exception",   "disconnect",
                                           "exception " + drop};
  EXPECT_EQ(seen, raised) << t.R.All();
}

// In posted delivery a handler that raises loses only its own event: the events raised after
// it, of any kind, are still delivered in order, none twice, and the first failure comes out of
// the main thread's pump afterwards.
TEST(Client, RaisingHandlerLosesOnlyItsEventFirstFailureAfter) {
  Client t(neAsynchronous);
  auto record = t.C.OnHTTP2Response;
  t.C.OnHTTP2Response = [&](TObject* s, TqelHTTP2ConnectionClient* c, TqelHTTP2RequestProperty* rq,
                            TqelHTTP2ResponseProperty* rs) {
    record(s, c, rq, rs);
    if (rq->URL() == "/a") throw Exception("handler of /a failed");
  };
  auto recordFailure = t.C.OnHTTP2Exception;
  t.C.OnHTTP2Exception = [&](TObject* s, TqelHTTP2ConnectionClient* c, Exception& E) {
    recordFailure(s, c, E);
    throw Exception("handler of a failure failed");
  };
  for (const char* path : {"/a", "/reset", "/b"}) t.C.Get(Url(path));
  std::vector<std::string> raised;  // what the pump raised
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (t.R.Count("response") + t.R.Count("exception") < 3 &&
         std::chrono::steady_clock::now() < end) {
    try {
      CheckSynchronize(10);
    } catch (const Exception& E) {
      raised.push_back(E.Message());
    }
  }
  try {
    PumpFor(100);
  } catch (const Exception& E) {
    raised.push_back(E.Message());
  }
  const std::vector<std::string> lines = t.R.With("");
  ASSERT_EQ(lines.size(), 4u) << t.R.All();
  EXPECT_EQ(lines[1].rfind("response 200 /a ", 0), 0u) << t.R.All();
  EXPECT_EQ(lines[2].rfind("exception Stream reset by the server", 0), 0u) << t.R.All();
  EXPECT_EQ(lines[3].rfind("response 200 /b ", 0), 0u) << t.R.All();
  // One drain raises its first failure; answers split over two reads make two drains.
  ASSERT_FALSE(raised.empty());
  EXPECT_LE(raised.size(), 2u);
  EXPECT_EQ(raised[0], "handler of /a failed");
}

// A synchronous request made inside a handler pumps the main thread while that handler's drain
// is running: an event its sender waits for (here the headers of that very request) is handed
// to its handler then, ahead of its turn, and not a second time afterwards.
TEST(Client, WaitedEventDuringAHandlerDeliveredAtOnceNotTwice) {
  Client t(neAsynchronous);
  std::map<std::string, int> before;  // path: OnHTTP2BeforeRequest calls
  t.C.OnHTTP2BeforeRequest = [&](TObject*, TqelHTTP2ConnectionClient*, TStringList& aHeaders) {
    for (int i = 0; i < aHeaders.Count(); ++i)
      if (aHeaders[i].rfind(":path: ", 0) == 0) ++before[aHeaders[i].substr(7)];
  };
  std::string body;
  int beforeSeenInside = -1;
  auto record = t.C.OnHTTP2Response;
  t.C.OnHTTP2Response = [&](TObject* s, TqelHTTP2ConnectionClient* c, TqelHTTP2RequestProperty* rq,
                            TqelHTTP2ResponseProperty* rs) {
    record(s, c, rq, rs);
    if (rq->URL() != "/a") return;
    TMemoryStream out;
    t.C.Get(Url("/ok/inner"), &out);
    beforeSeenInside = before["/ok/inner"];
    body.assign(reinterpret_cast<const char*>(out.Memory()), static_cast<size_t>(out.Size()));
  };
  t.C.Get(Url("/a"));
  ASSERT_TRUE(PumpUntil([&] { return t.R.Count("response") == 2; })) << t.R.All();
  PumpFor(100);
  EXPECT_EQ(body, "GET /ok/inner 0");
  EXPECT_EQ(beforeSeenInside, 1);
  EXPECT_EQ(before["/ok/inner"], 1);
  EXPECT_EQ(before["/a"], 1);
}

// A pushed response names the promise's path; a cancelled push delivers nothing.
TEST_P(ClientModes, PushPromiseAcceptedAndCancelled) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "accepted");
    Client t(GetParam());
    int promises = 0;
    t.C.OnHTTP2PushPromise = [&](TObject*, TqelHTTP2ConnectionClient*,
                                 TqelHTTP2_Frame_PushPromise* p, bool& Cancel) {
      ++promises;
      EXPECT_EQ(p->URL(), "/pushed.css");
      Cancel = cancel;
    };
    t.C.Get(Url("/push"));
    ASSERT_TRUE(PumpUntil([&] { return t.R.Count("response") >= 1; })) << t.R.All();
    PumpFor(200);
    EXPECT_EQ(promises, 1);
    EXPECT_EQ(t.R.Count("response 200 /pushed.css [pushed]"), cancel ? 0 : 1) << t.R.All();
    EXPECT_EQ(t.R.Count("response 200 /push [GET /push 0]"), 1) << t.R.All();
  }
}

TEST(Client, GzipDecodedCorruptBodyReportedForItsRequestOnly) {
  Client t(neAsynchronous);
  t.C.Request().SetAcceptEncoding("gzip");
  t.C.Get(Url("/badgzip"));
  t.C.Get(Url("/gzip"));
  ASSERT_TRUE(PumpUntil([&] { return t.R.Count("response") == 1 && t.R.Count("exception"); }))
      << t.R.All();
  EXPECT_NE(t.R.All().find("/gzip [unzipped]"), std::string::npos) << t.R.All();
  EXPECT_NE(t.R.All().find("url=" + Url("/badgzip")), std::string::npos) << t.R.All();
  EXPECT_EQ(t.R.Count("disconnect"), 0);
}

// A kept compressed body is decoded only when the request asked for its coding, as it
// arrives, and no kept body grows beyond MaxResponseDataSize: a gzip bomb (32 MB of zeros in
// 32 KB) asked for fails with a clear reason, one not asked for is handed on as received.
struct KeptBodyCase {
  const char* Path;
  const char* AcceptEncoding;  // the request's option, or a custom header line when it has ':'
  int64_t Limit;
  const char* Ending;  // "body TEXT", "gzip N" (N octets as received, a gzip header first) or
                       // "exception TEXT-PART"
};

const KeptBodyCase kKeptBodies[] = {
    {"/gzip", "", 0, "gzip 28"},
    {"/gzip", "gzip, deflate", 0, "body unzipped"},
    {"/gzip", "accept-encoding: GZIP", 0, "body unzipped"},
    {"/gzip", "br", 0, "gzip 28"},
    {"/gzip", "gzip;q=0", 0, "gzip 28"},
    {"/gzip", "*", 0, "body unzipped"},
    {"/deflate", "deflate", 0, "body unzipped"},
    {"/bomb/33554432", "gzip", 1 << 20,
     "exception HTTP/2 stream 1 reset by the client (CANCEL): The response body exceeds 1048576 "
     "octets"},
    {"/bomb/33554432", "", 1 << 20, "gzip 32635"},
    {"/bomb/33554432", "gzip", 0, "zeros 33554432"},
    {"/big/60000", "", 50000,
     "exception HTTP/2 stream 1 reset by the client (CANCEL): The response body exceeds 50000 "
     "octets"},
    {"/big/60000", "", 60000, "body-size 60000"},
};

class ClientKeptBodies : public ::testing::TestWithParam<KeptBodyCase> {};

TEST_P(ClientKeptBodies, DecodedOnlyWhenAskedAndBounded) {
  const KeptBodyCase& k = GetParam();
  Recorder r;
  TqelHTTP2Client c;
  c.SetTLS(false);
  c.SetNotifyEvents(neNoSync);
  const std::string accept = k.AcceptEncoding;
  if (accept.find(':') != std::string::npos)
    c.Request().CustomHeaders().Add(accept);
  else
    c.Request().SetAcceptEncoding(accept);
  c.SetMaxResponseDataSize(k.Limit);
  c.OnHTTP2Response = [&](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2RequestProperty*,
                          TqelHTTP2ResponseProperty* rs) {
    TIdBytes body;
    if (TMemoryStream* m = rs->Data()) body.assign(m->Memory(), m->Memory() + m->Size());
    const std::string expected = k.Ending;
    if (expected.rfind("gzip ", 0) == 0 && body.size() > 2 && body[0] == 0x1F && body[1] == 0x8B)
      r.Add("gzip " + std::to_string(body.size()));
    else if (expected.rfind("zeros ", 0) == 0 &&
             std::all_of(body.begin(), body.end(), [](uint8_t b) { return b == 0; }))
      r.Add("zeros " + std::to_string(body.size()));
    else if (expected.rfind("body-size ", 0) == 0)
      r.Add("body-size " + std::to_string(body.size()));
    else
      r.Add("body " + std::string(body.begin(), body.end()));
  };
  c.OnHTTP2Exception = [&](TObject*, TqelHTTP2ConnectionClient*, Exception& E) {
    r.Add("exception " + E.Message());
  };
  c.Get(Url(k.Path));
  ASSERT_TRUE(PumpUntil([&] { return r.Count("") > 0; }, 10000));
  PumpFor(100);  // nothing more
  ASSERT_EQ(r.Count(""), 1) << r.All();
  EXPECT_EQ(r.Count(k.Ending), 1) << r.All();
  EXPECT_EQ(r.Count("disconnect"), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ClientKeptBodies, ::testing::ValuesIn(kKeptBodies));

// Streaming without keeping: fragments carry the body, the response has none; after the
// answers nothing is left in the component's queues or the connection's stream table.
TEST(Client, FragmentsWithoutKeepingTheBodyAndNothingLeftBehind) {
  Client t(neAsynchronous);
  t.C.SetKeepResponseData(false);
  size_t fragmentOctets = 0;
  bool dataNull = false;
  t.C.OnHTTP2ResponseFragment = [&](TObject*, TqelHTTP2ConnectionClient*,
                                    TqelHTTP2RequestProperty* rq,
                                    TqelHTTP2ResponseFragmentProperty* f) {
    if (rq->URL() == "/big/60000") fragmentOctets += f->Bytes().size();
  };
  auto inner = t.C.OnHTTP2Response;
  t.C.OnHTTP2Response = [&](TObject* s, TqelHTTP2ConnectionClient* c, TqelHTTP2RequestProperty* rq,
                            TqelHTTP2ResponseProperty* rs) {
    dataNull = rs->Data() == nullptr;
    inner(s, c, rq, rs);
  };
  t.C.Get(Url("/big/60000"));
  for (int i = 0; i < 50; ++i) t.C.Get(Url("/ok/" + std::to_string(i)));
  ASSERT_TRUE(PumpUntil([&] { return t.R.Count("response") == 51; })) << t.R.All();
  EXPECT_EQ(fragmentOctets, 60000u);
  EXPECT_TRUE(dataNull);
  EXPECT_EQ(t.C.RequestsCount() + t.C.RequestsPendingCount(), 0);
  ASSERT_NE(t.C.HTTP2Connection(), nullptr);
  EXPECT_EQ(t.C.HTTP2Connection()->FrameRead().StreamCount(), 0);
}

TEST(Client, SynchronousGetFillsTheStream) {
  Client t(neAsynchronous);
  TMemoryStream out;
  t.C.Get(Url("/ok/sync"), &out);
  EXPECT_EQ(out.Position(), 0);
  std::string text(static_cast<size_t>(out.Size()), '\0');
  out.ReadBuffer(text.data(), out.Size());
  EXPECT_EQ(text, "GET /ok/sync 0");
}

// A synchronous request is a queued request the caller waits for: it returns when the request
// ends, however it ends. A reset returns at once (not after the wait's bound) with the reason
// raised; a 401 the handler answers returns the answer to the retry; a body the component does
// not keep still reaches the caller's stream.
TEST(Client, SynchronousFormsReturnWhenTheirRequestEnds) {
  const struct {
    const char* Path;
    bool Keep;
    const char* Body;  // what the stream holds, or "N octets"
    const char* Event;
  } cases[] = {
      {"/reset", true, "", "exception Stream reset by the server: internal error."},
      {"/auth/bearer", true, "GET /auth/bearer 0", "response 200 /auth/bearer"},
      {"/big/60000", false, "60000 octets", "response 200 /big/60000 []"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Path);
    Client t(neAsynchronous);
    t.C.SetKeepResponseData(k.Keep);
    t.C.OnHTTP2Authorization = [](TObject*, TqelHTTP2ConnectionClient*, const std::string&,
                                  const std::string&, std::string&, std::string&,
                                  std::string& Token, bool&) { Token = "tok"; };
    TMemoryStream out;
    const auto start = std::chrono::steady_clock::now();
    t.C.Get(Url(k.Path), &out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    std::string text(static_cast<size_t>(out.Size()), '\0');
    out.ReadBuffer(text.data(), out.Size());
    const std::string body = k.Body;
    if (body.find(" octets") != std::string::npos)
      EXPECT_EQ(std::to_string(text.size()) + " octets", body);
    else
      EXPECT_EQ(text, body);
    ASSERT_TRUE(PumpUntil([&] { return t.R.Count("response") + t.R.Count("exception") > 0; }))
        << t.R.All();
    PumpFor(50);
    EXPECT_EQ(t.R.Count(k.Event), 1) << t.R.All();
    EXPECT_EQ(t.R.Count("response") + t.R.Count("exception"), 1) << t.R.All();
    EXPECT_EQ(t.C.RequestsCount() + t.C.RequestsPendingCount(), 0);
  }
}

// A synchronous request's stream gets the body as received; its OnHTTP2Response decodes what it
// asked for whole at delivery, within the same bound.
TEST(Client, SynchronousCompressedBodyDecodedAtDeliveryWithinTheBound) {
  const struct {
    const char* Path;
    const char* Event;
  } cases[] = {
      {"/gzip", "response [unzipped]"},
      {"/bomb/33554432", "exception The response body exceeds 1048576 octets"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Path);
    Client t(neAsynchronous);
    t.C.Request().SetAcceptEncoding("gzip");
    t.C.SetMaxResponseDataSize(1 << 20);
    t.C.OnHTTP2Response = [&](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2RequestProperty*,
                              TqelHTTP2ResponseProperty* rs) {
      t.R.Add("response [" + rs->DataString() + "]");
    };
    TMemoryStream out;
    t.C.Get(Url(k.Path), &out);
    ASSERT_GT(out.Size(), 2);
    EXPECT_EQ(static_cast<const uint8_t*>(out.Memory())[0], 0x1F);  // as received: gzip
    ASSERT_TRUE(PumpUntil([&] { return t.R.Count("response") + t.R.Count("exception") > 0; }))
        << t.R.All();
    EXPECT_EQ(t.R.Count(k.Event), 1) << t.R.All();
  }
}

// Destroyed with requests queued, in flight and unanswered, in each mode: no crash, no hang,
// no leak (the sanitizer build checks the last).
TEST_P(ClientModes, DestructionWithRequestsQueuedAndInFlight) {
  for (int wait : {0, 1, 2}) {
    auto t = std::make_unique<Client>(GetParam());
    for (int i = 0; i < 20; ++i) t->C.Get(Url(i % 2 ? "/hang" : "/ok/d"));
    if (wait == 1) PumpUntil([&] { return t->R.Count("connect") == 1; });
    if (wait == 2) PumpUntil([&] { return t->R.Count("response") >= 5; });
    t.reset();
    PumpFor(50);  // events posted before the destruction find nothing to deliver
  }
}

// A handler that queues a request and then frees its own component (the event loop's thread
// holds the wake-ups of a run of answers until the run ends): nothing is sent to the freed one.
TEST(Client, HandlerQueuesThenDestroysItsComponent) {
  auto t = std::make_unique<Client>(neAsynchronous);
  bool done = false;
  t->C.OnHTTP2Response = [&](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2RequestProperty*,
                             TqelHTTP2ResponseProperty*) {
    if (done) return;
    done = true;
    t->C.Get(Url("/ok/after"));
    t.reset();
  };
  t->C.Get(Url("/ok/first"));
  ASSERT_TRUE(PumpUntil([&] { return done; }));
  EXPECT_EQ(t, nullptr);
  PumpFor(50);
}

}  // namespace

// A request cancelled while it is being written (as a caller's stop may land, between the
// component handing it to the connection and its stream opening): the reset asked for then
// finds no stream, so the stream is reset once it is written, and nothing is reported for it.
class CancelledWhileWritten : public TqelHTTP2Client {
 public:
  ~CancelledWhileWritten() override { DoShutdown(); }  // no thread may call into a half-gone one
  int OpenStreams() {
    TqelTCPConnectionRef ref = ReadyConnection();
    auto* c = AsHTTP2(ref.get());
    return c ? c->OpenStreamCount() : -1;
  }

 protected:
  bool DoRequest(Th2Methods aMethod, const TqelHTTP2Target& aTarget,
                 const std::shared_ptr<TStream>& aSource, const std::string& aID,
                 const TqelHTTP2Request& aOptions) override {
    if (!aID.empty() && aTarget.Path == "/hang") {
      DoRemovePendingRequest(aID);
      TqelTCPConnectionRef ref = ReadyConnection();
      if (auto* c = AsHTTP2(ref.get())) c->CancelRequest(aID);
    }
    return TqelHTTP2Client::DoRequest(aMethod, aTarget, aSource, aID, aOptions);
  }
};

TEST(Client, CancelWhileWrittenResetsTheStreamOnceWritten) {
  ASSERT_GT(ThePeer->Port(), 0);
  Recorder r;
  CancelledWhileWritten c;
  c.SetTLS(false);
  c.SetNotifyEvents(neNoSync);
  c.OnHTTP2Response = [&](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2RequestProperty* rq,
                          TqelHTTP2ResponseProperty*) { r.Add("response " + rq->URL()); };
  c.OnHTTP2Exception = [&](TObject*, TqelHTTP2ConnectionClient*, Exception& E) {
    r.Add("exception " + E.Message());
  };
  c.Get(Url("/hang"));
  c.Get(Url("/ok/after"));  // written after the cancelled one, on the same thread
  ASSERT_TRUE(PumpUntil([&] { return r.Count("response /ok/after") == 1; })) << r.All();
  EXPECT_TRUE(PumpUntil([&] { return c.OpenStreams() == 0; }, 2000)) << c.OpenStreams();
  EXPECT_EQ(r.Count("exception"), 0) << r.All();
  EXPECT_EQ(c.RequestsPendingCount(), 0);
}
