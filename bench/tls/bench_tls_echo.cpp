// 64 MB echoed through one connection with one writer and one reader thread, against an echo
// peer with small (16 KiB) socket buffers that writes back with blocking writes: plain TCP
// against TLS, through the blocking calls and through the readiness calls a reader thread
// uses. Compare the medians of TLS and TCP (same run).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "net/IdTCPClient.h"
#include "tests/tls/TlsTestPeer.h"
#include "tls/qelIdSSLIOHandlerSocketOpenSSL.h"

namespace {

constexpr size_t kTotal = 64u << 20;
constexpr int kPeerBuffer = 16384;

const TTestPKI& PKI() {
  static TTestPKI pki;
  return pki;
}

void TlsEcho(SSL* ASSL, int) {
  char buf[16384];
  int n;
  while ((n = SSL_read(ASSL, buf, sizeof(buf))) > 0) SSLWriteAll(ASSL, std::string(buf, n));
}

// A plain TCP echo peer whose listening socket (and so each accepted one) has small buffers.
class TTcpEchoServer {
 public:
  TTcpEchoServer() {
    SetSocketBuffers(FListener.Fd(), kPeerBuffer);
    FThread = std::thread([this] {
      const int fd = FListener.Accept();
      if (fd < 0) return;
      char buf[16384];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) SendAll(fd, std::string(buf, n));
      ::close(fd);
    });
  }
  ~TTcpEchoServer() { FThread.join(); }
  uint16_t Port() const { return FListener.Port(); }

 private:
  TTestListener FListener;
  std::thread FThread;
};

// One echo of ATotal bytes in writes of AData's size: the calling thread writes, another reads.
void EchoOnce(TIdIOHandler& AIO, bool AReadiness, const std::string& AData,
              size_t ATotal = kTotal) {
  size_t received = 0;
  std::thread reader([&] {
    while (received < ATotal) {
      if (AReadiness) {
        if (AIO.WaitFor(true, false, 10000) == 0) throw std::runtime_error("read stalled");
        AIO.ReadAvailable();
      } else if (AIO.InputBufferIsEmpty() && !AIO.CheckForDataOnSource(10000)) {
        throw std::runtime_error("read stalled");
      }
      const int size = AIO.InputBuffer()->Size();
      AIO.InputBuffer()->Remove(size);
      received += static_cast<size_t>(size);
    }
  });
  const auto* data = reinterpret_cast<const uint8_t*>(AData.data());
  const size_t chunk = AData.size();
  for (size_t done = 0; done < ATotal;) {
    const size_t at = done % chunk;
    const int length = static_cast<int>(std::min(chunk - at, ATotal - done));
    if (!AReadiness) {
      AIO.Write(TIdBytes(data + at, data + at + length));
      done += length;
    } else if (int n = AIO.WriteSome(data + at, length); n > 0) {
      done += n;
    } else {
      AIO.WaitFor(false, true, 10000);
    }
  }
  reader.join();
}

void BM_Echo64MB(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  const bool readiness = state.range(1) != 0;
  const std::string data(65536, 'e');
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<TTlsTestServer> tlsServer;
    std::unique_ptr<TTcpEchoServer> tcpServer;
    TqelIdSSLIOHandlerSocketOpenSSL handler;
    TIdTCPClient client;
    client.SetReadTimeout(10000);
    if (tls) {
      TTlsTestServer::TOptions options{&PKI(), "", false, 1, TlsEcho};
      options.SocketBuffer = kPeerBuffer;
      tlsServer = std::make_unique<TTlsTestServer>(options);
      handler.SetPassThrough(false);
      handler.SSLOptions().SetRootCertFile(PKI().CAFile);
      client.SetIOHandler(&handler);
      client.Connect("localhost", tlsServer->Port());
    } else {
      tcpServer = std::make_unique<TTcpEchoServer>();
      client.Connect("127.0.0.1", tcpServer->Port());
    }
    state.ResumeTiming();
    EchoOnce(*client.IOHandler(), readiness, data);
    state.PauseTiming();
    client.Disconnect();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

}  // namespace

// The stall check: 16.8 MB in 50,000-octet writes over TLS, 20 times; the "max" line is the
// slowest run (under 1 s; a reader that leaves its ACKs to the delayed-ACK timer took 5-8 s).
void BM_TlsEcho16MB50k(benchmark::State& state) {
  const bool readiness = state.range(0) != 0;
  constexpr size_t kEcho = 16800000;
  const std::string data(50000, 'e');
  for (auto _ : state) {
    state.PauseTiming();
    TTlsTestServer::TOptions options{&PKI(), "", false, 1, TlsEcho};
    options.SocketBuffer = kPeerBuffer;
    TTlsTestServer server(options);
    TqelIdSSLIOHandlerSocketOpenSSL handler;
    TIdTCPClient client;
    client.SetReadTimeout(10000);
    handler.SetPassThrough(false);
    handler.SSLOptions().SetRootCertFile(PKI().CAFile);
    client.SetIOHandler(&handler);
    client.Connect("localhost", server.Port());
    state.ResumeTiming();
    EchoOnce(*client.IOHandler(), readiness, data, kEcho);
    state.PauseTiming();
    client.Disconnect();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEcho));
}

BENCHMARK(BM_TlsEcho16MB50k)
    ->ArgNames({"readiness"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(20)
    ->ComputeStatistics("max",
                        [](const std::vector<double>& v) {
                          return *std::max_element(v.begin(), v.end());
                        })
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_Echo64MB)
    ->ArgNames({"tls", "readiness"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
