// Event delivery of the component base: the three modes, drains, the message queue, and the
// lifetime of what a late notification refers to.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"
#include "tcp/qelTCP_Classes.h"

namespace {

std::atomic<int> GConnectionsAlive{0};

class TTestConnection : public TqelTCPConnection {
 public:
  TTestConnection() { ++GConnectionsAlive; }
  bool Active() override { return true; }
  std::string IP() override { return "127.0.0.1"; }
  std::string LocalIP() override { return "127.0.0.1"; }
  int LocalPort() override { return 1; }
  int Port() override { return 2; }

 protected:
  ~TTestConnection() override { --GConnectionsAlive; }
};

// What handlers saw: event name and thread, in order.
struct TLog {
  std::mutex m;
  std::vector<std::string> events;
  std::vector<std::thread::id> threads;
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(m);
    events.push_back(e);
    threads.push_back(std::this_thread::get_id());
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(m);
    return events.size();
  }
};

void Wire(TqelTCPComponent& c, TLog& log) {
  c.OnConnect = [&](TqelTCPConnection*) { log.Add("connect"); };
  c.OnMessage = [&](TqelTCPConnection*, const std::string& t) { log.Add("message " + t); };
  c.OnBinary = [&](TqelTCPConnection*, TMemoryStream* d) {
    log.Add("binary " + std::to_string(d->Size()));
  };
  c.OnException = [&](TqelTCPConnection*, const std::exception& e) {
    log.Add(ClassNameOf(typeid(e)) + ": " + e.what());
  };
  c.OnDisconnect = [&](TqelTCPConnection* conn) {
    log.Add(std::string("disconnect") + (conn->Freed() ? " freed" : ""));
  };
}

// Runs Body on a worker thread while the main thread pumps posted calls, then pumps until
// Done holds (bounded).
template <class F, class D>
void RunOnWorker(F Body, D Done) {
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    Body();
    finished = true;
  });
  for (int i = 0; i < 500 && !finished; ++i) CheckSynchronize(10);
  worker.join();
  for (int i = 0; i < 500 && !Done(); ++i) CheckSynchronize(10);
}

void RaiseAll(TqelTCPComponent& c, TqelTCPConnection* conn) {
  c.DoNotifyTCPConnect(conn);
  for (const char* t : {"a", "b", "c"}) {
    conn->SetMsgReceived(t);
    c.DoNotifyTCPMessage(conn);
  }
  conn->MsgBinaryReceived()->WriteBytes({1, 2, 3});
  c.DoNotifyTCPBinary(conn);
  try {
    throw EListError("boom");
  } catch (...) {
    c.DoException(conn, "boom", std::current_exception());
  }
  c.DoNotifyTCPDisconnect(conn);
}

}  // namespace

TEST(Delivery, EachModeRunsHandlersOnItsThreadInOrderExactlyOnce) {
  const std::vector<std::string> expected{
      "connect",  "message a", "message b", "message c", "binary 3", "EListError: boom",
      "disconnect"};
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    SCOPED_TRACE(mode);
    TLog log;
    TqelTCPComponent c;
    c.SetNotifyEvents(mode);
    Wire(c, log);
    std::thread::id worker_id;
    RunOnWorker(
        [&] {
          worker_id = std::this_thread::get_id();
          auto* conn = new TTestConnection();
          RaiseAll(c, conn);
        },
        [&] { return log.Size() >= expected.size(); });
    CheckSynchronize(0);  // the later drains find nothing
    EXPECT_EQ(log.events, expected);
    const std::thread::id want = mode == neNoSync ? worker_id : std::this_thread::get_id();
    for (auto id : log.threads) EXPECT_EQ(id, want);
    EXPECT_EQ(GConnectionsAlive.load(), 0);  // destroyed once, after OnDisconnect
  }
}

// Quick reconnects: the handlers see the events in the order they were raised across kinds
// (a connect is never delivered after the disconnect that followed it), however many drains
// are pending when the main thread gets to them.
TEST(Delivery, EventsOfDifferentKindsKeepTheirRaisedOrder) {
  TLog log;
  TqelTCPComponent c;
  c.SetNotifyEvents(neAsynchronous);
  Wire(c, log);
  std::thread worker([&] {
    auto* first = new TTestConnection();
    c.DoNotifyTCPConnect(first);
    first->SetMsgReceived("1");
    c.DoNotifyTCPMessage(first);
    c.DoNotifyTCPDisconnect(first);
    auto* second = new TTestConnection();
    c.DoNotifyTCPConnect(second);
    second->MsgBinaryReceived()->WriteBytes({1, 2});
    c.DoNotifyTCPBinary(second);
    try {
      throw EListError("cut");
    } catch (...) {
      c.DoException(second, "cut", std::current_exception());
    }
    c.DoNotifyTCPDisconnect(second);
    auto* third = new TTestConnection();
    c.DoNotifyTCPConnect(third);
    c.DoNotifyTCPDisconnect(third);
  });
  worker.join();  // every drain is posted before the first one runs
  while (CheckSynchronize(0)) {
  }
  EXPECT_EQ(log.events,
            (std::vector<std::string>{"connect", "message 1", "disconnect", "connect", "binary 2",
                                      "EListError: cut", "disconnect", "connect", "disconnect"}));
  EXPECT_EQ(GConnectionsAlive.load(), 0);
}

TEST(Delivery, NotifierWithoutConnectionDoesNothing) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    TLog log;
    TqelTCPComponent c;
    c.SetNotifyEvents(mode);
    Wire(c, log);
    c.DoNotifyTCPConnect(nullptr);
    c.DoNotifyTCPMessage(nullptr);
    c.DoNotifyTCPBinary(nullptr);
    c.DoNotifyTCPException(nullptr);
    c.DoNotifyTCPDisconnect(nullptr);
    CheckSynchronize(0);
    EXPECT_TRUE(log.events.empty()) << mode;
  }
}

// A queued exception notification outlives the exception object and the raising code; a
// failure without a connection still reaches the handler on the main thread.
TEST(Delivery, QueuedExceptionKeepsClassAndMessage) {
  TLog log;
  TqelTCPComponent c;
  c.SetNotifyEvents(neAsynchronous);
  Wire(c, log);
  RunOnWorker(
      [&] {
        auto* conn = new TTestConnection();
        try {
          throw EConvertError("");  // an empty message takes the reported one
        } catch (...) {
          c.DoException(conn, "reported", std::current_exception());
        }
        c.DoException(nullptr, "no connection", nullptr);
        conn->Free();  // the creator lets go before delivery
      },
      [&] { return log.Size() >= 2; });
  EXPECT_EQ(log.events, (std::vector<std::string>{"EConvertError: reported",
                                                  "Exception: no connection"}));
  EXPECT_EQ(log.threads[1], std::this_thread::get_id());
  EXPECT_EQ(GConnectionsAlive.load(), 0);
}

// A raising handler leaves its notification at the head for the next drain; the drain does
// not retry it itself. The disconnect drain releases the connection whatever its handler does.
TEST(Delivery, RaisingHandlersInDrains) {
  TLog log;
  TqelTCPComponent c;
  c.SetNotifyEvents(neAsynchronous);
  int calls = 0;
  c.OnMessage = [&](TqelTCPConnection*, const std::string& t) {
    ++calls;
    if (calls == 1) throw EListError("handler failed");
    log.Add(t);
  };
  c.OnDisconnect = [&](TqelTCPConnection*) { throw EListError("disconnect handler failed"); };
  auto* conn = new TTestConnection();
  std::thread worker([&] {
    for (const char* t : {"x", "y"}) {
      conn->SetMsgReceived(t);
      c.DoNotifyTCPMessage(conn);
    }
    c.DoNotifyTCPDisconnect(conn);
  });
  worker.join();
  EXPECT_THROW(CheckSynchronize(0), EListError);  // first drain: one call, then out
  EXPECT_EQ(calls, 1);
  while (CheckSynchronize(0)) {
  }
  EXPECT_EQ(log.events, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(GConnectionsAlive.load(), 0);
}

TEST(Delivery, DestructionWithPendingNotificationsOrFromOwnHandler) {
  {  // pending: dropped, nothing runs later, connections released
    TLog log;
    auto c = std::make_unique<TqelTCPComponent>();
    c->SetNotifyEvents(neAsynchronous);
    Wire(*c, log);
    std::thread worker([&] { RaiseAll(*c, new TTestConnection()); });
    worker.join();
    c.reset();
    while (CheckSynchronize(0)) {
    }
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(GConnectionsAlive.load(), 0);
  }
  {  // from inside its own handler on the main thread
    TLog log;
    auto* c = new TqelTCPComponent();
    c->SetNotifyEvents(neAsynchronous);
    Wire(*c, log);
    c->OnMessage = [&](TqelTCPConnection*, const std::string& t) {
      log.Add(t);
      delete c;
    };
    std::thread worker([&] { RaiseAll(*c, new TTestConnection()); });
    worker.join();
    while (CheckSynchronize(0)) {
    }
    EXPECT_EQ(log.events, (std::vector<std::string>{"connect", "a"}));
    EXPECT_EQ(GConnectionsAlive.load(), 0);
  }
}

TEST(Delivery, MessageQueueStoresAndReleasesInOrder) {
  TqelTCPComponent c;
  std::vector<std::string> seen;
  auto* conn = new TTestConnection();
  c.SetQueueMessages(true);
  c.DoTCPBinary(conn, conn->MsgBinaryReceived());  // no binary handler: not queued
  c.OnBinary = [&](TqelTCPConnection*, TMemoryStream* d) {
    seen.push_back("bin" + std::to_string(d->Size()));
  };
  c.OnMessage = [&](TqelTCPConnection*, const std::string& t) {
    seen.push_back(t);
    c.SetQueueMessages(false);  // ignored while the queue is delivered
  };
  c.DoTCPMessage(conn, "one");
  conn->MsgBinaryReceived()->WriteBytes({9});
  c.DoTCPBinary(conn, conn->MsgBinaryReceived());
  c.DoTCPMessage(conn, "two");
  EXPECT_TRUE(seen.empty());
  conn->MsgBinaryReceived()->WriteBytes({9});  // the queue holds a copy
  c.SetQueueMessages(false);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "bin1"}));
  EXPECT_FALSE(c.QueueMessages());
  c.SetQueueMessages(true);
  c.DoTCPMessage(conn, "dropped");
  c.QueueClear();
  c.SetQueueMessages(false);
  EXPECT_EQ(seen.size(), 3u);
  conn->Free();
  EXPECT_EQ(GConnectionsAlive.load(), 0);
}
