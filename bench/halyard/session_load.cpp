// session_load URL [N] [M] [callback]: N (100,000) GETs of URL through Session::get_async over
// one connection, at most M (100) in flight, as `halyard load -n N -m M` sends them. Prints the
// wall time and the process's CPU time per request (user + system), the figure to hold
// against `halyard load --delivery nosync` on the same URL (bench/halyard/session_load.sh).
// With "callback" each call's callback sends the next one, from the reading thread, as
// halyard load does: the layer's own cost without the caller's thread in the loop.
#include <halyard/halyard.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <string>

namespace {

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: session_load URL [N] [M]\n");
    return 2;
  }
  const std::string url = argv[1];
  const int n = argc > 2 ? std::stoi(argv[2]) : 100000;
  const size_t m = argc > 3 ? std::stoul(argv[3]) : 100;
  halyard::Session session;  // CA from SSL_CERT_FILE
  session.get(url);          // the connection stands before the clock starts
  const double cpu0 = CPUSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  int ok = 0;
  if (argc > 4 && std::string(argv[4]) == "callback") {
    std::atomic<int> sent{0}, good{0}, ended{0};
    std::function<void()> next = [&] {
      if (sent.fetch_add(1) >= n) return;
      halyard::Request r;
      r.url = url;
      session.send(std::move(r), [&](halyard::Result<halyard::Response> res) {
        good += res.ok() && res.value().status == 200;
        ++ended;
        ended.notify_all();
        next();
      });
    };
    for (size_t i = 0; i < m; ++i) next();
    for (int e = ended.load(); e < n; e = ended.load()) ended.wait(e);
    ok = good.load();
  } else {
    std::deque<std::future<halyard::Response>> window;
    for (int i = 0; i < n; ++i) {
      if (window.size() >= m) {
        ok += window.front().get().status == 200;
        window.pop_front();
      }
      window.push_back(session.get_async(url));
    }
    for (auto& f : window) ok += f.get().status == 200;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CPUSeconds() - cpu0;
  std::printf("requests: %d, succeeded %d, connections %d\n", n, ok, session.connections());
  std::printf("wall %.3f s, %.0f req/s; cpu %.3f s, %.2f us per request\n", wall, n / wall, cpu,
              cpu / n * 1e6);
  return ok == n ? 0 : 1;
}
