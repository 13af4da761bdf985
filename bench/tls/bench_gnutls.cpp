// The two TLS providers side by side, in the same run, against the same in-process OpenSSL
// server on loopback: a 10 MiB download over one session, and whole handshakes (TLS 1.3,
// verification on, ALPN h2, connect to close). After the run the GnuTLS / OpenSSL ratios of the
// medians (or of the single runs) are printed; above 1 means the GnuTLS provider is faster.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "net/IdTCPClient.h"
#include "tests/tls/TlsTestPeer.h"
#include "tls/qelIdSSLIOHandlerSocketOpenSSL.h"
#ifdef HALYARD_HAVE_GNUTLS
#include "tls/qelSSL_SChannel_Tarn.h"
#endif

namespace {

// The test PKI is built on first use and then shared, so every server and both handlers in the
// process trust the same CA file.
const TTestPKI& PKI() {
  static TTestPKI pki;
  return pki;
}

// 10 << 20 is 10,485,760 octets, the size of one download; the server sends it as 160 blocks of 64
// KiB.
const size_t kDownload = 10 << 20;

// Builds a client handler for either provider with the same policy: peer verification against the
// test CA and ALPN h2. Without GnuTLS compiled in, AGnuTLS is ignored and the OpenSSL handler is
// returned.
std::unique_ptr<TIdSSLIOHandlerSocketBase> MakeHandler(bool AGnuTLS) {
#ifdef HALYARD_HAVE_GNUTLS
  if (AGnuTLS) {
    auto handler = std::make_unique<TqelIdSSLIOHandlerSocketSChannel>();
    handler->SetPassThrough(false);
    handler->SetTLSVersion(tlsUndefined);
    handler->SetVerifyCertificate(true);
    handler->SetRootCertFile(PKI().CAFile);
    handler->ALPNProtocols().Add("h2");
    return handler;
  }
#endif
  (void)AGnuTLS;
  auto handler = std::make_unique<TqelIdSSLIOHandlerSocketOpenSSL>();
  handler->SetPassThrough(false);
  handler->SSLOptions().SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
  handler->SSLOptions().SetMode(sslmClient);
  handler->SSLOptions().SetRootCertFile(PKI().CAFile);
  handler->SSLOptions().SetVerifyMode({sslvrfPeer});
  handler->ALPNProtocols().Add("h2");
  return handler;
}

// Each "g" the client writes is answered with 10 MiB.
void BM_Download(benchmark::State& state, bool AGnuTLS) {
  const std::string block(65536, 'd');
  // The server takes one connection (count 1) and answers each one-octet "g" with kDownload
  // octets; any other read ends its loop and so the connection.
  TTlsTestServer server({&PKI(), "h2", false, 1, [&](SSL* ssl, int) {
                           while (SSLReadCount(ssl, 1) == "g")
                             for (size_t sent = 0; sent < kDownload; sent += block.size())
                               SSLWriteAll(ssl, block);
                         }});
  auto handler = MakeHandler(AGnuTLS);
  TIdTCPClient client;
  client.SetIOHandler(handler.get());
  client.SetReadTimeout(30000);
  // Connected once before the timed loop, so the handshake stays out of the download times.
  client.Connect("localhost", server.Port());
  TIdBytes bytes;
  for (auto _ : state) {
    handler->Write(std::string("g"));
    // Reads whatever chunks arrive until their sizes add up to kDownload, so each iteration covers
    // one whole answer before the next "g" is written.
    for (size_t got = 0; got < kDownload;) {
      bytes.clear();
      handler->ReadBytes(bytes, -1, false);
      got += bytes.size();
    }
  }
  // Bytes per iteration times iterations: 10 iterations give 104,857,600 octets, which the library
  // reports as a rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownload));
  client.Disconnect();
  server.Join();
}

void BM_Handshake(benchmark::State& state, bool AGnuTLS) {
  // The server accepts exactly as many connections as there will be iterations (1000 with the
  // registration below), so Join can return once the last one has been served.
  const int count = static_cast<int>(state.max_iterations);
  TTlsTestServer server({&PKI(), "h2", false, count, nullptr});
  auto handler = MakeHandler(AGnuTLS);
  TIdTCPClient client;
  client.SetIOHandler(handler.get());
  // Each iteration is a full connect, with TCP and TLS handshake, and disconnect on the same
  // handler.
  for (auto _ : state) {
    client.Connect("localhost", server.Port());
    client.Disconnect();
  }
  state.SetItemsProcessed(state.iterations());
  server.Join();
}

void BM_Download_OpenSSL(benchmark::State& state) {
  BM_Download(state, false);
}
void BM_Handshakes_OpenSSL(benchmark::State& state) {
  BM_Handshake(state, false);
}
// Fixed iteration counts keep both providers' runs the same size; real time is measured because
// the work is shared with the server thread.
BENCHMARK(BM_Download_OpenSSL)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_Handshakes_OpenSSL)->Unit(benchmark::kMicrosecond)->Iterations(1000)->UseRealTime();
#ifdef HALYARD_HAVE_GNUTLS
void BM_Download_GnuTLS(benchmark::State& state) {
  BM_Download(state, true);
}
void BM_Handshakes_GnuTLS(benchmark::State& state) {
  BM_Handshake(state, true);
}
BENCHMARK(BM_Download_GnuTLS)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_Handshakes_GnuTLS)->Unit(benchmark::kMicrosecond)->Iterations(1000)->UseRealTime();
#endif

// Keeps the real time per iteration of every run (the median when repetitions are
// aggregated).
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  // Records each run's adjusted real time by function name before passing the runs on, so the
  // console still shows every run. Median aggregates go to Median and single runs to Last; failed
  // runs and other aggregates are dropped.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        Median[name] = r.GetAdjustedRealTime();
      else if (r.run_type == Run::RT_Iteration)
        Last[name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prefers the median when repetitions produced one, then the last single run, else 0, which
  // PrintRatio takes as not run.
  double Time(const std::string& name) const {
    if (auto it = Median.find(name); it != Median.end()) return it->second;
    auto it = Last.find(name);
    return it == Last.end() ? 0 : it->second;
  }
  std::map<std::string, double> Median, Last;
};

void PrintRatio(const TRatioReporter& r, const char* what, const char* unit,
                const std::string& AGnuTLS, const std::string& AOpenSSL) {
  // Times are per iteration, so the speed ratio is OpenSSL's time over GnuTLS's: 40 ms for OpenSSL
  // and 50 ms for GnuTLS print 0.80, GnuTLS slower.
  const double g = r.Time(AGnuTLS), o = r.Time(AOpenSSL);
  // A benchmark that did not run or failed yields 0, and then no line is printed.
  if (g <= 0 || o <= 0) return;
  std::printf("%s: GnuTLS %.2f %s, OpenSSL %.2f %s, speed ratio GnuTLS/OpenSSL %.2f\n", what, g,
              unit, o, unit, o / g);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  // The reporter gathers times while printing the usual output; the ratios follow after all runs.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "10 MiB download", "ms", "BM_Download_GnuTLS", "BM_Download_OpenSSL");
  PrintRatio(reporter, "handshake", "us", "BM_Handshakes_GnuTLS", "BM_Handshakes_OpenSSL");
  benchmark::Shutdown();
  return 0;
}
