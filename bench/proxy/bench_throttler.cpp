// A 1 MiB download over loopback at 2 Mbit/s through the throttler on a TCP client, against the
// ideal 1048576 * 8 / 2000000 = 4194 ms and the same download unthrottled. (curl's
// --limit-rate 250000 is no anchor here: on loopback it finished 1 MiB in about 0.5 s.)
// Run with --benchmark_repetitions=3 for medians.
#include <benchmark/benchmark.h>

#include <string>

#include "net/IdInterceptThrottler.h"
#include "net/IdTCPClient.h"
#include "tests/net/NetTestServer.h"

namespace {

constexpr int kSize = 1048576;
constexpr int kBitsPerSec = 2000000;

// Answers one connection with an HTTP/1.0 response carrying kSize octets, then closes.
void ServeDownload(int AFd) {
  std::string head;  // the whole request head, so closing later sends no reset
  while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
    const std::string octet = RecvCount(AFd, 1);
    if (octet.empty()) return;
    head += octet;
  }
  SendAll(AFd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n" +
                   std::string(kSize, 'x'));
}

// ARate bits per second (0: no throttler).
void Download(benchmark::State& AState, int ARate) {
  for (auto _ : AState) {
    TTestServer server(ServeDownload);
    TIdInterceptThrottler throttler;
    throttler.SetRecvBitsPerSec(ARate);
    TIdTCPClient client;
    if (ARate > 0) client.SetIntercept(&throttler);
    client.Connect("127.0.0.1", server.Port());
    client.IOHandler()->Write(std::string("GET / HTTP/1.0\r\n\r\n"));
    while (!client.IOHandler()->ReadLn().empty()) {
    }
    client.IOHandler()->ReadStream(nullptr, kSize, false);
    client.Disconnect();
  }
  AState.SetBytesProcessed(AState.iterations() * kSize);
  AState.counters["ideal_ms"] = ARate > 0 ? kSize * 8.0 * 1000 / ARate : 0;
}

void BM_ThrottledDownload(benchmark::State& AState) { Download(AState, kBitsPerSec); }
BENCHMARK(BM_ThrottledDownload)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same download without a throttler: what the transfer itself costs.
void BM_UnthrottledDownload(benchmark::State& AState) { Download(AState, 0); }
BENCHMARK(BM_UnthrottledDownload)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
