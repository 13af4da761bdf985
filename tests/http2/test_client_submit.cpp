// Submit and Cancel on the client component against the scriptable peer
// (test_client_peer.py): what an observer hears (written, heads, body pieces, progress, one
// ending), the typed failures, cancelling, submitting from an observer call, and exactly one
// ending for every request while threads submit, cancel and destroy at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http2/qelHTTP2_Client.h"
#include "net/IdException.h"
#include "platform/Classes.h"
#include "tests/http2/ClientPeer.h"

namespace {

ClientPeer* Peer() {
  static ClientPeer* peer = new ClientPeer();  // one for the whole run; ends with the process
  return peer;
}

std::string Url(const std::string& aPath) {
  return "http://127.0.0.1:" + std::to_string(Peer()->Port()) + aPath;
}

std::string FieldValue(const TqelHTTP2Fields& aFields, const std::string& aName) {
  for (const auto& [n, v] : aFields)
    if (n == aName) return v;
  return "-";
}

// Records every call, one line each; checks that nothing follows the ending.
class Obs : public TqelHTTP2RequestObserver {
 public:
  std::mutex M;
  std::condition_variable Cv;
  std::vector<std::string> Lines;
  std::string Body;
  int Endings = 0;
  bool AfterEnd = false;  // a call came after the ending
  TqelHTTP2RequestFailure Failure = rfOther;
  std::string Message;
  std::exception_ptr Cause;
  bool WasWritten = false;
  TqelHTTP2WriteInfo Info;
  int64_t LastSent = -1, Total = -2;
  TqelHTTP2Fields Trailers;
  bool RefuseBody = false;
  // Run in OnComplete / at the first head / at the first body piece (outside the lock).
  std::function<void()> Then, AtHead, AtData;

  void Add(const std::string& aLine) {
    std::lock_guard<std::mutex> g(M);
    if (Endings) AfterEnd = true;
    Lines.push_back(aLine);
  }
  void OnWritten(TqelHTTP2RequestId, const TqelHTTP2WriteInfo& aInfo) override {
    {
      std::lock_guard<std::mutex> g(M);
      Info = aInfo;
    }
    Add("written");
  }
  void OnUploadProgress(TqelHTTP2RequestId, int64_t aSent, int64_t aTotal) override {
    std::lock_guard<std::mutex> g(M);
    if (Endings) AfterEnd = true;
    LastSent = aSent;
    Total = aTotal;
  }
  void OnHead(TqelHTTP2RequestId, const TqelHTTP2ResponseHead& aHead) override {
    if (auto at = std::exchange(AtHead, nullptr)) at();
    Add("head " + std::to_string(aHead.Status) + (aHead.Final ? " final " : " ") + aHead.URL + " " +
        FieldValue(aHead.Fields, "link") + " " + FieldValue(aHead.Fields, "x-user-agent"));
  }
  bool OnData(TqelHTTP2RequestId, const uint8_t* aData, size_t aSize) override {
    if (auto at = std::exchange(AtData, nullptr)) at();
    std::lock_guard<std::mutex> g(M);
    if (Endings) AfterEnd = true;
    Body.append(reinterpret_cast<const char*>(aData), aSize);
    return !RefuseBody;
  }
  void OnComplete(TqelHTTP2RequestId, const TqelHTTP2Fields& aTrailers) override {
    {
      std::lock_guard<std::mutex> g(M);
      if (Endings) AfterEnd = true;
      ++Endings;
      Trailers = aTrailers;
      Lines.push_back("complete");
    }
    Cv.notify_all();
    if (Then) Then();
  }
  void OnFailure(TqelHTTP2RequestId, TqelHTTP2RequestFailure aFailure, const std::string& aMessage,
                 std::exception_ptr aCause, bool aWritten) override {
    {
      std::lock_guard<std::mutex> g(M);
      if (Endings) AfterEnd = true;
      ++Endings;
      Failure = aFailure;
      Message = aMessage;
      Cause = aCause;
      WasWritten = aWritten;
      Lines.push_back("failure " + std::to_string(aFailure));
    }
    Cv.notify_all();
  }
  bool WaitEnd(int aMs = 10000) {
    std::unique_lock<std::mutex> g(M);
    return Cv.wait_for(g, std::chrono::milliseconds(aMs), [this] { return Endings > 0; });
  }
  bool WaitFor(const std::function<bool()>& aDone, int aMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> g(M);
        if (aDone()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::string All() {
    std::lock_guard<std::mutex> g(M);
    std::string r;
    for (auto& l : Lines) r += l + "\n";
    return r + "body [" + Body + "] message [" + Message + "]";
  }
};

TqelHTTP2Submission Submission(const std::string& aPath, Th2Methods aMethod = h2meGet) {
  TqelHTTP2Submission s;
  s.Method = aMethod;
  s.URL = Url(aPath);
  return s;
}

struct Client {
  TqelHTTP2Client C;
  explicit Client(TwsNotifyEvent aMode = neNoSync) {
    C.SetTLS(false);
    C.SetNotifyEvents(aMode);
  }
};

class SubmitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(Peer()->Port(), 0); }
};

// Heads, body and trailers as the server sent them; the fields go out as given and nothing
// else is added; the first write names the new connection, the next does not.
TEST_F(SubmitTest, HeadsBodyTrailersAndFieldsAsGiven) {
  struct Case {
    std::string Path;
    bool Follow;
    std::vector<std::string> Heads;  // after "written"
    std::string Body, Trailer;
  };
  const std::string u = Url("");
  const Case cases[] = {
      {"/ok", false, {"head 200 final " + u + "/ok - agent"}, "GET /ok 0", "-"},
      {"/interim",
       false,
       {"head 103 " + u + "/interim </a.css>; rel=preload -",
        "head 200 final " + u + "/interim - agent"},
       "GET /interim 0",
       "-"},
      {"/redirect/2",
       true,
       {"head 302 " + u + "/redirect/2 - agent", "written", "head 302 " + u + "/redirect/1 - agent",
        "written", "head 200 final " + u + "/redirect/0 - agent"},
       "GET /redirect/0 0",
       "-"},
      {"/redirect/1", false, {"head 302 final " + u + "/redirect/1 - agent"}, "moved", "-"},
      {"/trailers", false, {"head 200 final " + u + "/trailers - -"}, "body", "42"},
  };
  Client t;
  bool first = true;
  for (const Case& k : cases) {
    auto o = std::make_shared<Obs>();
    TqelHTTP2Submission s = Submission(k.Path);
    s.FollowRedirects = k.Follow;
    s.Fields = {{"user-agent", "agent"}};
    const TqelHTTP2RequestId id = t.C.Submit(s, o);
    EXPECT_NE(id, 0u);
    ASSERT_TRUE(o->WaitEnd()) << k.Path << o->All();
    std::vector<std::string> want = {"written"};
    want.insert(want.end(), k.Heads.begin(), k.Heads.end());
    want.push_back("complete");
    EXPECT_EQ(o->Lines, want) << k.Path << "\n" << o->All();
    EXPECT_EQ(o->Body, k.Body) << k.Path;
    EXPECT_EQ(FieldValue(o->Trailers, "x-sum"), k.Trailer) << k.Path;
    EXPECT_EQ(o->Info.NewConnection, first) << k.Path;
    // Every hop's write is told: the last one names the path that answered.
    EXPECT_EQ(FieldValue(o->Info.Fields, ":path"), k.Follow ? "/redirect/0" : k.Path);
    EXPECT_EQ(FieldValue(o->Info.Fields, "user-agent"), "agent");
    EXPECT_EQ(FieldValue(o->Info.Fields, "accept"), "-");  // nothing added
    first = false;
  }
  // The component's own Request object was neither read nor changed.
  EXPECT_EQ(t.C.Request().Host(), "");
  // A method the component does not know goes out as it is written.
  auto o = std::make_shared<Obs>();
  TqelHTTP2Submission s = Submission("/ok");
  s.MethodName = "PROPFIND";
  t.C.Submit(s, o);
  ASSERT_TRUE(o->WaitEnd()) << o->All();
  EXPECT_EQ(o->Body, "PROPFIND /ok 0");
  EXPECT_EQ(FieldValue(o->Info.Fields, ":method"), "PROPFIND");
  EXPECT_EQ(FieldValue(o->Info.Fields, ":scheme"), "http");
}

// A body goes out whole with its progress told; a streamed one (size unknown) too.
TEST_F(SubmitTest, UploadProgressAndBody) {
  Client t;
  auto o = std::make_shared<Obs>();
  TqelHTTP2Submission s = Submission("/upload", h2mePost);
  auto body = std::make_shared<TMemoryStream>();
  const std::string text(50000, 'b');
  body->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  s.Body = body;
  t.C.Submit(s, o);
  ASSERT_TRUE(o->WaitEnd()) << o->All();
  EXPECT_EQ(o->Body, "POST /upload 50000");
  EXPECT_EQ(o->LastSent, 50000);
  EXPECT_EQ(o->Total, 50000);
  EXPECT_EQ(FieldValue(o->Info.Fields, "content-length"), "50000");
}

// An observer that needs less hears less, and still whether its request went out.
TEST_F(SubmitTest, ObserverNeedingLess) {
  struct Lean : Obs {
    TNeeds Needs() const override { return {false, false, false}; }
  };
  Client t;
  auto ok = std::make_shared<Lean>();
  t.C.Submit(Submission("/interim"), ok);
  auto reset = std::make_shared<Lean>();
  t.C.Submit(Submission("/reset"), reset);
  ASSERT_TRUE(ok->WaitEnd() && reset->WaitEnd()) << ok->All() << reset->All();
  const std::vector<std::string> heads = {"head 103  - -", "head 200 final  - -", "complete"};
  EXPECT_EQ(ok->Lines, heads) << ok->All();
  EXPECT_EQ(ok->Body, "GET /interim 0");
  EXPECT_EQ(reset->Failure, rfStreamReset);
  EXPECT_TRUE(reset->WasWritten);
}

// A silent server on 127.0.0.1 that accepts one connection, reads, and closes it after aMs.
class SilentServer {
 public:
  explicit SilentServer(int aMs) {
    FSock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FSock, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(FSock, 4);
    socklen_t n = sizeof a;
    getsockname(FSock, reinterpret_cast<sockaddr*>(&a), &n);
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this, aMs] {
      const int c = accept(FSock, nullptr, nullptr);
      if (c < 0) return;
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
      char buf[4096];
      timeval tv{0, 20000};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      while (std::chrono::steady_clock::now() < end) (void)!recv(c, buf, sizeof buf, 0);
      close(c);
    });
  }
  ~SilentServer() {
    shutdown(FSock, SHUT_RDWR);
    close(FSock);
    FThread.join();
  }
  int Port() const { return FPort; }

 private:
  int FSock = -1;
  int FPort = 0;
  std::thread FThread;
};

int ClosedPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);  // nobody listens there now
  return ntohs(a.sin_port);
}

// Each failure kind with its message, its cause and whether the request went out.
TEST_F(SubmitTest, TypedFailures) {
  {
    // Refused connect: the cause is the socket error, nothing went out.
    Client t;
    auto o = std::make_shared<Obs>();
    TqelHTTP2Submission s;
    s.URL = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
    t.C.Submit(s, o);
    ASSERT_TRUE(o->WaitEnd()) << o->All();
    EXPECT_EQ(o->Failure, rfConnectFailed) << o->All();
    EXPECT_FALSE(o->WasWritten);
    ASSERT_TRUE(o->Cause);
    try {
      std::rethrow_exception(o->Cause);
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.LastError(), 10061);
    } catch (...) {
      ADD_FAILURE() << "cause of another type";
    }
  }
  struct Case {
    std::string Path;
    int TimeoutMs;
    TqelHTTP2RequestFailure Failure;
  };
  const Case cases[] = {
      {"/hang", 300, rfTimeout},
      {"/reset", 0, rfStreamReset},
      {"/refuse-always", 0, rfRefused},
  };
  Client t;
  for (const Case& k : cases) {
    auto o = std::make_shared<Obs>();
    TqelHTTP2Submission s = Submission(k.Path);
    s.TimeoutMs = k.TimeoutMs;
    t.C.Submit(s, o);
    ASSERT_TRUE(o->WaitEnd()) << k.Path << o->All();
    EXPECT_EQ(o->Failure, k.Failure) << k.Path << o->All();
    EXPECT_TRUE(o->WasWritten) << k.Path;
    EXPECT_FALSE(o->Cause) << k.Path;
    EXPECT_FALSE(o->Message.empty());
  }
  {
    // An invalid URL ends before Submit returns.
    auto o = std::make_shared<Obs>();
    TqelHTTP2Submission s;
    s.URL = "nothing";
    t.C.Submit(s, o);
    EXPECT_EQ(o->Endings, 1);
    EXPECT_EQ(o->Failure, rfOther);
  }
}

// The connection closes under requests: those written end as closed with aWritten, the one
// that waited for a stream (past the 100 allowed before the server's SETTINGS) without.
TEST_F(SubmitTest, ConnectionClosedTellsWhatWentOut) {
  SilentServer server(500);
  Client t;
  std::vector<std::shared_ptr<Obs>> obs;
  for (int i = 0; i < 101; ++i) {
    obs.push_back(std::make_shared<Obs>());
    TqelHTTP2Submission s;
    s.URL = "http://127.0.0.1:" + std::to_string(server.Port()) + "/" + std::to_string(i);
    t.C.Submit(s, obs.back());
  }
  for (auto& o : obs) ASSERT_TRUE(o->WaitEnd()) << o->All();
  EXPECT_EQ(obs.front()->Failure, rfConnectionClosed) << obs.front()->All();
  EXPECT_TRUE(obs.front()->WasWritten);
  EXPECT_EQ(obs.back()->Failure, rfConnectionClosed) << obs.back()->All();
  EXPECT_FALSE(obs.back()->WasWritten);
}

// Cancel ends the request at once and resets its stream; a refused body resets it and ends
// it without a word; the connection serves the next request.
TEST_F(SubmitTest, CancelAndRefusedBodyResetTheStream) {
  Client t;
  auto o = std::make_shared<Obs>();
  const TqelHTTP2RequestId id = t.C.Submit(Submission("/hang"), o);
  ASSERT_TRUE(o->WaitFor([&] { return !o->Lines.empty(); })) << o->All();
  t.C.Cancel(id);
  ASSERT_TRUE(o->WaitEnd(2000));
  EXPECT_EQ(o->Failure, rfCancelled);
  EXPECT_TRUE(o->WasWritten);
  t.C.Cancel(id);  // a second Cancel does nothing
  auto big = std::make_shared<Obs>();
  big->RefuseBody = true;
  t.C.Submit(Submission("/big/60000"), big);
  ASSERT_TRUE(big->WaitFor([&] { return !big->Body.empty(); })) << big->All();
  auto next = std::make_shared<Obs>();
  t.C.Submit(Submission("/ok"), next);
  ASSERT_TRUE(next->WaitEnd()) << next->All();
  EXPECT_EQ(next->Lines.back(), "complete");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(big->Endings, 0) << big->All();
  EXPECT_LT(big->Body.size(), 60000u);
  TqelHTTP2ConnectionClient* c = t.C.HTTP2Connection();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->OpenStreamCount(), 0);  // both streams were reset
  EXPECT_EQ(o->AfterEnd, false);
  // Cancelled from inside its own calls: the ending follows the call, nothing after it.
  for (bool atHead : {true, false}) {
    auto self = std::make_shared<Obs>();
    TqelHTTP2RequestId selfId = 0;
    std::atomic<bool> idSet{false};
    auto cancel = [&] {
      while (!idSet) std::this_thread::yield();
      t.C.Cancel(selfId);
    };
    (atHead ? self->AtHead : self->AtData) = cancel;
    selfId = t.C.Submit(Submission("/big/60000"), self);
    idSet = true;
    ASSERT_TRUE(self->WaitEnd()) << self->All();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> g(self->M);
    EXPECT_EQ(self->Endings, 1);
    EXPECT_EQ(self->Failure, rfCancelled);
    EXPECT_FALSE(self->AfterEnd) << self->All();
    EXPECT_LT(self->Body.size(), 60000u);
  }
  auto after = std::make_shared<Obs>();
  t.C.Submit(Submission("/ok"), after);
  ASSERT_TRUE(after->WaitEnd()) << after->All();
  EXPECT_EQ(after->Lines.back(), "complete");
}

// A request submitted from an observer call (on the reader thread, nosync and otherwise)
// goes out at once: a chain of them completes.
TEST_F(SubmitTest, SubmitFromObserverCall) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous}) {
    Client t(mode);
    std::atomic<int> left{30};
    auto last = std::make_shared<Obs>();
    std::function<void()> next = [&] {
      if (--left == 0) {
        t.C.Submit(Submission("/ok/last"), last);
        return;
      }
      auto o = std::make_shared<Obs>();
      o->Then = next;
      t.C.Submit(Submission("/ok/" + std::to_string(left.load())), o);
    };
    next();
    ASSERT_TRUE(last->WaitEnd(10000)) << "mode " << mode << " left " << left.load();
    EXPECT_EQ(last->Body, "GET /ok/last 0");
  }
}

// Many threads submit, cancel and let time-outs pass while answers arrive; the component is
// destroyed with requests open. Every request ends exactly once and hears nothing after.
TEST_F(SubmitTest, ExactlyOneEndingUnderRaces) {
  std::vector<std::shared_ptr<Obs>> all;
  std::mutex allLock;
  {
    Client t;
    std::vector<std::thread> threads;
    for (int n = 0; n < 4; ++n)
      threads.emplace_back([&, n] {
        std::mt19937 rng(n);
        for (int i = 0; i < 60; ++i) {
          auto o = std::make_shared<Obs>();
          const int pick = static_cast<int>(rng() % 4);
          TqelHTTP2Submission s = Submission(pick == 0 ? "/hang" : "/ok/" + std::to_string(i));
          if (pick == 1) s.TimeoutMs = 1 + static_cast<int>(rng() % 5);
          const TqelHTTP2RequestId id = t.C.Submit(s, o);
          {
            std::lock_guard<std::mutex> g(allLock);
            all.push_back(o);
          }
          if (pick == 2 || (pick == 0 && i % 2)) t.C.Cancel(id);
        }
      });
    for (auto& th : threads) th.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }  // destroyed: what is still open ends now
  for (auto& o : all) {
    std::lock_guard<std::mutex> g(o->M);
    EXPECT_EQ(o->Endings, 1) << o->Body;
    EXPECT_FALSE(o->AfterEnd);
  }
}

}  // namespace
