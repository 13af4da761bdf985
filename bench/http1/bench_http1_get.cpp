// 1,000 sequential GETs of a small file over one kept-alive TLS connection to the Go HTTP/1.1
// twin, against curl --http1.1 fetching the same 1,000 URLs in one process. Both verify the
// server against the test CA. Needs the local test services (HALYARD_GOLANG_H1_URL and
// HALYARD_CA_FILE in the environment, or HALYARD_TESTSERVERS_ENV naming their env file).
// Prints the median of each side and their ratio at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "http1/IdHTTP.h"
#include "tls/IdSSLOpenSSL.h"

namespace {

constexpr int Requests = 1000;
const char* const Path = "/demo/img/http_test/h_01.jpg";

// The environment takes precedence. Otherwise the first line of the env file that starts with
// NAME= gives the rest of that line as it is, with nothing stripped. The result is empty when
// neither has it.
std::string Setting(const std::string& AName) {
  if (const char* value = std::getenv(AName.c_str())) return value;
  if (const char* file = std::getenv("HALYARD_TESTSERVERS_ENV")) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(AName + "=", 0) == 0) return line.substr(AName.size() + 1);
  }
  return "";
}

// Seconds per repetition, keyed "halyard" or "curl"; Record fills it and main takes the medians.
std::map<std::string, std::vector<double>> GSeconds;

void Record(benchmark::State& AState, const char* AName, double ASeconds) {
  // Under UseManualTime this value is the reported time. requests/s is Requests / seconds: 0.5 s
  // gives 2000.
  AState.SetIterationTime(ASeconds);
  GSeconds[AName].push_back(ASeconds);
  AState.counters["requests/s"] = Requests / ASeconds;
}

void BM_Halyard_1000Gets(benchmark::State& state) {
  const std::string base = Setting("HALYARD_GOLANG_H1_URL"), ca = Setting("HALYARD_CA_FILE");
  if (base.empty()) return state.SkipWithError("HALYARD_GOLANG_H1_URL is not set");
  // A new client and TLS handler each repetition; the first Get connects, so the handshake falls
  // inside the timed span, as it does in curl's run.
  for (auto _ : state) {
    TIdHTTP http;
    TIdSSLIOHandlerSocketOpenSSL tls;
    tls.SSLOptions().SetRootCertFile(ca);
    tls.SSLOptions().SetVerifyMode({sslvrfPeer});
    http.SetIOHandler(&tls);
    TMemoryStream body;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < Requests; ++i) {
      // The body is emptied before each GET, so memory holds one body, not 1000.
      body.SetSize(0);
      body.SetPosition(0);
      http.Get(base + Path, &body);
    }
    Record(state, "halyard",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // `tls` is destroyed before `http` (reverse order of declaration), so the connection is closed
    // and the handler detached first.
    http.Disconnect();
    http.SetIOHandler(nullptr);
  }
}

void BM_Curl_1000Gets(benchmark::State& state) {
  const std::string base = Setting("HALYARD_GOLANG_H1_URL"), ca = Setting("HALYARD_CA_FILE");
  if (base.empty()) return state.SkipWithError("HALYARD_GOLANG_H1_URL is not set");
  char config[] = "/tmp/halyard-bench-curl-XXXXXX";
  const int fd = ::mkstemp(config);
  {
    std::string text;
    // One url/output pair per request in a single config file, so one curl process makes all 1000
    // GETs and can keep its connection between them.
    for (int i = 0; i < Requests; ++i)
      text += "url = \"" + base + Path + "\"\noutput = \"/dev/null\"\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  }
  const std::string command = "curl --http1.1 -s --fail --cacert '" + ca + "' -K '" + config + "'";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The timed span includes starting the curl process.
    const int rc = std::system(command.c_str());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    Record(state, "curl", seconds);
  }
  ::unlink(config);
}

// One iteration per repetition and five repetitions: each recorded figure is one pass of 1000
// GETs.
BENCHMARK(BM_Halyard_1000Gets)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_Curl_1000Gets)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);

// Takes a copy to sort. With an odd count it returns the middle value (5 runs give the third);
// with an even count it averages the two middle values.
double Median(std::vector<double> AValues) {
  std::sort(AValues.begin(), AValues.end());
  const size_t n = AValues.size();
  return n % 2 ? AValues[n / 2] : (AValues[n / 2 - 1] + AValues[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // If either side was skipped there is nothing to compare, so no summary is printed.
  if (GSeconds["halyard"].empty() || GSeconds["curl"].empty()) return 0;
  // A ratio below 1 means halyard took less time than curl.
  const double halyard = Median(GSeconds["halyard"]), curl = Median(GSeconds["curl"]);
  std::printf(
      "median of %zu runs, %d GETs each: halyard %.1f ms, curl --http1.1 %.1f ms; "
      "halyard/curl time ratio %.2f\n",
      GSeconds["halyard"].size(), Requests, halyard * 1000, curl * 1000, halyard / curl);
  return 0;
}
