// The I/O loop on its own (tasks and timers) and as the one thread many TCP clients share:
// their exchanges, a refused connect among them, and a connect that hangs without holding up
// the others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "platform/SysUtils.h"
#include "tcp/qelIOLoop.h"
#include "tcp/qelTCP_Client.h"
#include "tests/tcp/TcpTestPeers.h"

namespace {

TIdBytes B(const std::string& s) { return TIdBytes(s.begin(), s.end()); }

TEST(IOLoop, TasksAndTimersRunInOrderOnTheLoop) {
  auto loop = TqelIOLoop::Start("test loop");
  std::mutex m;
  std::vector<std::string> seen;
  std::set<std::thread::id> threads;
  auto note = [&](const std::string& s) {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(s);
    threads.insert(std::this_thread::get_id());
  };
  const uint64_t now = GetTickCount64();
  loop->AddTimer(now + 60, [&] { note("t60"); });
  loop->AddTimer(now + 20, [&] { note("t20"); });
  const uint64_t cancelled = loop->AddTimer(now + 40, [&] { note("t40"); });
  for (const char* s : {"a", "b", "c"}) loop->Post([&, s] { note(s); });
  EXPECT_TRUE(loop->CancelTimer(cancelled));
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard<std::mutex> lock(m);
    return seen.size() == 5;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the cancelled one stays quiet
  loop->Stop();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "t20", "t60"}));
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

struct TSharedClient {
  TqelTCPClient C;
  std::mutex M;
  std::string Data;
  std::set<std::thread::id> ReadThreads;
  std::atomic<int> Connects{0}, Disconnects{0}, Exceptions{0};

  TSharedClient(const std::shared_ptr<TqelIOLoop>& aLoop, uint16_t aPort) {
    C.SetNotifyEvents(neNoSync);
    C.SetHost("127.0.0.1");
    C.SetPort(aPort);
    C.SetTCPMode(tcpmCommands);
    C.SetIOLoop(aLoop);
    C.OnConnect = [this](TqelTCPConnection*) { ++Connects; };
    C.OnDisconnect = [this](TqelTCPConnection*) { ++Disconnects; };
    C.OnException = [this](TqelTCPConnection*, const std::exception&) { ++Exceptions; };
    C.OnBinary = [this](TqelTCPConnection*, TMemoryStream* d) {
      std::lock_guard<std::mutex> lock(M);
      Data.append(reinterpret_cast<const char*>(d->Memory()), static_cast<size_t>(d->Size()));
      ReadThreads.insert(std::this_thread::get_id());
    };
  }
  std::string Got() {
    std::lock_guard<std::mutex> lock(M);
    return Data;
  }
};

// Sixteen echo exchanges and one refused connect on one loop: every read runs on the loop's
// thread, the refusal reaches only its own client, and disconnects and destruction leave the
// loop with nothing attached.
TEST(IOLoop, ManyClientsShareOneThread) {
  TTcpPeer echo;
  uint16_t refused;
  {
    TTestListener probe;  // a port nothing listens on once the probe is gone
    refused = probe.Port();
  }
  auto loop = TqelIOLoop::Start("shared");
  std::thread::id loopThread;
  loop->Post([&] { loopThread = std::this_thread::get_id(); });
  constexpr int kClients = 16;
  std::vector<std::unique_ptr<TSharedClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TSharedClient>(loop, echo.Port()));
    clients.back()->C.AddCommand(tcmActive);
    clients.back()->C.AddBytes(B("hello " + std::to_string(i)));
  }
  TSharedClient bad(loop, refused);
  bad.C.AddCommand(tcmActive);
  ASSERT_TRUE(PumpUntil([&] {
    for (int i = 0; i < kClients; ++i)
      if (clients[static_cast<size_t>(i)]->Got() != "hello " + std::to_string(i)) return false;
    return bad.Exceptions.load() > 0;
  }));
  for (auto& c : clients) {
    EXPECT_EQ(c->Connects.load(), 1);
    EXPECT_EQ(c->Exceptions.load(), 0);
    EXPECT_EQ(c->ReadThreads, std::set<std::thread::id>{loopThread});
  }
  EXPECT_EQ(bad.Connects.load(), 0);
  for (auto& c : clients) c->C.AddCommand(tcmNotActive);
  ASSERT_TRUE(PumpUntil([&] {
    for (auto& c : clients)
      if (c->Disconnects.load() != 1) return false;
    return true;
  }));
  clients.clear();
  EXPECT_TRUE(PumpUntil([&] { return loop->SourceCount() == 1; }));  // the refused one's
  loop->Stop();
}

// A TLS handshake the server never answers runs off the loop: another client on the same loop
// goes on meanwhile, and the hung one ends at its connect time-out.
TEST(IOLoop, HangingConnectDoesNotHoldTheLoop) {
  std::atomic<bool> release{false};
  TTcpPeer silent([&](int, int, TTcpPeer&) {
    for (int i = 0; i < 500 && !release; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  TTcpPeer echo;
  auto loop = TqelIOLoop::Start("shared");
  TSharedClient hung(loop, silent.Port());
  hung.C.SetTLS(true);
  hung.C.SetConnectTimeout(3000);
  hung.C.AddCommand(tcmActive);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the handshake is under way
  TSharedClient quick(loop, echo.Port());
  quick.C.AddCommand(tcmActive);
  quick.C.AddBytes(B("ping"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil([&] { return quick.Got() == "ping"; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(hung.Connects.load(), 0);
  release = true;
  EXPECT_TRUE(PumpUntil([&] { return hung.Exceptions.load() > 0; }));
  loop->Stop();
}

}  // namespace
