// The TCP client's costs on loopback: a queued write echoed back, the idle reader thread's
// CPU, a burst of small queued writes, and the command queue itself.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tcp/qelBase_Helpers.h"
#include "tcp/qelTCP_Client.h"

namespace {

// A loopback server for one client: echoes (AEcho) or only counts what it receives, with
// blocking calls only, so it costs no CPU while the client is idle.
class TBenchPeer {
 public:
  explicit TBenchPeer(bool AEcho) : FEcho(AEcho) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(FListen, 1);
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] {
      int fd = ::accept(FListen, nullptr, nullptr);
      if (fd < 0) return;
      FFd = fd;
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      char buf[65536];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) {
        FReceived += static_cast<uint64_t>(n);
        if (FEcho && ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) <= 0) break;
      }
    });
  }
  ~TBenchPeer() {
    ::shutdown(FListen, SHUT_RDWR);
    if (FFd >= 0) ::shutdown(FFd, SHUT_RDWR);
    FThread.join();
    if (FFd >= 0) ::close(FFd);
    ::close(FListen);
  }
  uint16_t Port() const { return FPort; }
  std::atomic<uint64_t> FReceived{0};

 private:
  bool FEcho;
  int FListen = -1;
  std::atomic<int> FFd{-1};
  uint16_t FPort = 0;
  std::thread FThread;
};

// A command-mode client with its events delivered on the reader thread.
struct TBenchClient {
  TqelTCPClient Client;
  std::mutex M;
  std::condition_variable CV;
  uint64_t Received = 0;
  bool Connected = false;

  explicit TBenchClient(uint16_t APort) {
    Client.SetNotifyEvents(neNoSync);
    Client.SetTCPMode(tcpmCommands);
    Client.SetHost("127.0.0.1");
    Client.SetPort(APort);
    Client.OnConnect = [this](TqelTCPConnection*) {
      std::lock_guard<std::mutex> lock(M);
      Connected = true;
      CV.notify_all();
    };
    Client.OnBinary = [this](TqelTCPConnection*, TMemoryStream* d) {
      std::lock_guard<std::mutex> lock(M);
      Received += static_cast<uint64_t>(d->Size());
      CV.notify_all();
    };
    Client.AddCommand(tcmActive);
    std::unique_lock<std::mutex> lock(M);
    CV.wait_for(lock, std::chrono::seconds(5), [this] { return Connected; });
  }
  void WaitReceived(uint64_t AAtLeast) {
    std::unique_lock<std::mutex> lock(M);
    CV.wait_for(lock, std::chrono::seconds(5), [&] { return Received >= AAtLeast; });
  }
};

double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// One 64-octet write queued with AddBytes, echoed by the peer and seen in OnBinary.
static void BM_QueuedWriteRoundTrip(benchmark::State& state) {
  TBenchPeer peer(true);
  TBenchClient c(peer.Port());
  const TIdBytes payload(64, 'q');
  uint64_t expected = 0;
  for (auto _ : state) {
    expected += payload.size();
    c.Client.AddBytes(payload);
    c.WaitReceived(expected);
  }
}
BENCHMARK(BM_QueuedWriteRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// CPU the whole process uses over one second while the client is connected and idle.
static void BM_IdleReaderCpu(benchmark::State& state) {
  TBenchPeer peer(true);
  TBenchClient c(peer.Port());
  double cpu = 0;
  for (auto _ : state) {
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cpu = ProcessCpuSeconds() - before;
  }
  state.counters["cpu_ms_per_s"] = cpu * 1000;
}
BENCHMARK(BM_IdleReaderCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 1,000 small writes queued back to back, until the peer has them all; counts the write calls
// the client made for them.
static void BM_BurstOfQueuedWrites(benchmark::State& state) {
  TBenchPeer peer(false);
  TBenchClient c(peer.Port());
  const int n = static_cast<int>(state.range(0));
  const TIdBytes small(20, 'w');
  uint64_t expected = 0;
  uint64_t calls = 0;
  for (auto _ : state) {
    const uint64_t before = c.Client.TCPClient()->WriteCalls();
    for (int i = 0; i < n; ++i) c.Client.AddBytes(small);
    expected += static_cast<uint64_t>(n) * small.size();
    while (peer.FReceived.load() < expected) std::this_thread::sleep_for(std::chrono::microseconds(50));
    calls += c.Client.TCPClient()->WriteCalls() - before;
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["write_calls_per_burst"] =
      static_cast<double>(calls) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BurstOfQueuedWrites)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Queueing N commands and draining them from the head, with a look-up by ID for each: the
// time per item stays flat as N grows.
static void BM_CommandQueueFillDrain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> ids(static_cast<size_t>(n));
  for (auto& id : ids) id = NewGuid();
  for (auto _ : state) {
    TqelQueueCommands q;
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<TqelQueueCommand>();
      c->SetID(ids[static_cast<size_t>(i)]);
      c->SetCommand(tcmWriteBytes);
      q.AddItem(std::move(c));
    }
    for (int i = 0; i < n; ++i) {
      benchmark::DoNotOptimize(q.GetItem(ids[static_cast<size_t>(i)]));
      q.DeleteItem(0);
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
// Per-item time rises from 1,000 to 100,000 only while the working set leaves the caches,
// then stays flat (100,000 against 300,000).
BENCHMARK(BM_CommandQueueFillDrain)->Arg(1000)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond);

// The same work on a plain vector scanned by ID and shifted at the head, as the queues used to
// be kept: quadratic.
static void BM_VectorQueueFillDrain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> ids(static_cast<size_t>(n));
  for (auto& id : ids) id = NewGuid();
  for (auto _ : state) {
    std::vector<std::unique_ptr<TqelQueueCommand>> q;
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<TqelQueueCommand>();
      c->SetID(ids[static_cast<size_t>(i)]);
      q.push_back(std::move(c));
    }
    for (int i = 0; i < n; ++i) {
      auto it = std::find_if(q.begin(), q.end(),
                             [&](const auto& c) { return c->ID() == ids[static_cast<size_t>(i)]; });
      benchmark::DoNotOptimize(it);
      q.erase(q.begin());
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_VectorQueueFillDrain)->Arg(1000)->Arg(30000)->Unit(benchmark::kMillisecond);
