// idle_connections URL N [IO_THREADS]: opens N connections from one halyard::Session to URL's
// origin (one GET each, at most 500 in flight), lets them sit idle, reads the process's threads
// and resident memory, then sends one more GET over every connection. What it should show:
// threads <= io_threads + 4, at most 64 KiB per connection, every call answered 200 both times.
// IO_THREADS 0 (the default) is one I/O thread per core. The open-file limit is raised to its
// hard limit first. Exit status: 0 when every call of both rounds succeeded over the same N
// connections, 2 when the open-file limit cannot hold N connections (or bad usage), else 1.
// bench/halyard/idle_connections.sh runs it against the local Go server.
#include <halyard/halyard.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWave = 500;                        // calls in flight at most
constexpr std::chrono::seconds kWaveLimit{60};    // longest wait for one wave
constexpr long kTargetKiB = 64;                   // per connection
constexpr int kThreadsOver = 4;                   // threads allowed beyond the I/O threads
constexpr long kSpareFds = 64;                    // standard streams, TLS files, the server's slack

// A "Name:   value kB" line of /proc/self/status, as a number (-1 when missing).
long Status(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, name.size() + 1, name + ":") == 0) return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

long OpenFiles() {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// What a round's calls came to.
struct Tally {
  int ok = 0;        // answered 200
  int failed = 0;    // another status, or an Error
  int stuck = 0;     // no answer within kWaveLimit
  int reused = 0;    // went over a connection made before the call (num_connects 0)
  std::map<int, std::pair<int, std::string>> errors;  // by errc or status: count, first message
};

// `count` GETs of `url`, kWave at a time; each wave is waited for kWaveLimit at most. False when
// a wave did not end in time (the round stops there).
bool Round(halyard::Session& session, const std::string& url, int count, const char* name, Tally& t,
           const std::function<bool(int)>& after_wave = {}) {
  const auto t0 = Clock::now();
  for (int done = 0; done < count;) {
    const int k = std::min(kWave, count - done);
    std::vector<std::future<halyard::Response>> calls;
    calls.reserve(k);
    for (int i = 0; i < k; ++i) calls.push_back(session.get_async(url));
    const auto deadline = Clock::now() + kWaveLimit;
    int stuck = 0;
    for (auto& f : calls) {
      if (f.wait_until(deadline) != std::future_status::ready) {
        ++stuck;
        continue;
      }
      try {
        halyard::Response r = f.get();
        if (r.info.num_connects == 0) ++t.reused;
        if (r.status == 200) {
          ++t.ok;
        } else {
          ++t.failed;
          auto& e = t.errors[1000 + r.status];
          if (e.first++ == 0) e.second = "status " + std::to_string(r.status);
        }
      } catch (const halyard::Error& e) {
        ++t.failed;
        auto& slot = t.errors[static_cast<int>(e.value())];
        if (slot.first++ == 0) slot.second = e.what();
      }
    }
    done += k;
    std::fprintf(stderr, "%s: %d of %d calls ended, %d failed, %d connections, %.1f s\n", name,
                 done - stuck, count, t.failed, session.connections(), Since(t0));
    if (stuck) {
      std::fprintf(stderr,
                   "%s: %d of the %d calls of the wave ending at call %d are unanswered after %lld s "
                   "(calls in flight %zu, connections %d)\n",
                   name, stuck, k, done, static_cast<long long>(kWaveLimit.count()), session.in_flight(),
                   session.connections());
      t.stuck += stuck;
      return false;
    }
    if (after_wave && !after_wave(done)) return false;
  }
  return true;
}

void Report(const char* name, int count, const Tally& t, double seconds) {
  std::printf("%s: %d of %d calls answered 200, %d failed, %d unanswered, %d over a connection already made, %.2f s\n",
              name, t.ok, count, t.failed, t.stuck, t.reused, seconds);
  for (const auto& [code, e] : t.errors)
    std::printf("  %d x %s%s\n", e.first, code < 1000 ? ("errc " + std::to_string(code) + ": ").c_str() : "",
                e.second.c_str());
}

bool ParseInt(const char* text, long low, long& out) {
  char* end = nullptr;
  out = std::strtol(text, &end, 10);
  return end != text && *end == 0 && out >= low && out <= 1000000;
}

}  // namespace

int main(int argc, char** argv) {
  long n = 0, io = 0;
  if (argc < 3 || argc > 4 || !ParseInt(argv[2], 1, n) || (argc == 4 && !ParseInt(argv[3], 0, io))) {
    std::fprintf(stderr, "usage: idle_connections URL N [IO_THREADS]   (N >= 1; IO_THREADS 0: one per core)\n");
    return 2;
  }
  const std::string url = argv[1];
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // in order with the progress lines on stderr

  // Every connection is at least a socket: the soft limit goes as far as the hard one allows.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t soft_was = files.rlim_cur;
  files.rlim_cur = files.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
    std::perror("idle_connections: setrlimit(RLIMIT_NOFILE)");
    getrlimit(RLIMIT_NOFILE, &files);
  }
  const long limit = files.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(files.rlim_cur);
  std::printf("open files: soft limit %llu, now %ld; hard limit %ld\n", static_cast<unsigned long long>(soft_was),
              limit, files.rlim_max == RLIM_INFINITY ? -1L : static_cast<long>(files.rlim_max));
  const long fds_before = OpenFiles();
  if (limit >= 0 && fds_before + n + kSpareFds > limit) {
    std::printf("idle_connections: an open-file limit of %ld cannot hold %ld connections (one socket "
                "each at least, plus %ld spare); raise the hard limit or ask for fewer\n",
                limit, n, kSpareFds);
    return 2;
  }

  const long rss_before = Status("VmRSS");
  const long threads_before = Status("Threads");
  halyard::Options options;
  options.max_connections_per_origin = static_cast<int>(n);
  options.idle_timeout = std::chrono::milliseconds(0);  // kept until the Session goes
  options.io_threads = static_cast<int>(io);
  const long io_threads = io > 0 ? io : std::max(1u, std::thread::hardware_concurrency());
  const long thread_bound = io_threads + kThreadsOver;
  std::printf("connections wanted %ld, io_threads %ld (%s), %d calls in flight at most\n", n, io_threads,
              io > 0 ? "asked" : "one per core", kWave);

  int status = 0;
  auto session = std::make_unique<halyard::Session>(options);
  {
    // The first call learns the origin's protocol; calls made while it is out would wait for its
    // connection and share it, so it goes alone. Each call after it opens a connection of its own
    // until there are N (requests are spread over an origin's connections in turn).
    const auto t0 = Clock::now();
    Tally first;
    bool in_time = Round(*session, url, 1, "round 1", first);
    const long rss_one = Status("VmRSS");
    if (in_time && first.ok == 1 && n > 1) {
      // Once a wave stands, the descriptors a connection takes are known: a limit that cannot
      // hold N of them stops the run here rather than failing calls at random further on.
      bool fits = true;
      in_time = Round(*session, url, static_cast<int>(n - 1), "round 1", first, [&](int done) {
        if (done + 1 >= n || limit < 0 || !fits) return true;
        const double per = static_cast<double>(OpenFiles() - fds_before) / session->connections();
        const long need = fds_before + static_cast<long>(std::ceil(per * n)) + kSpareFds;
        if (need <= limit) return true;
        std::printf("idle_connections: each connection holds %.2f open files, so %ld connections need "
                    "about %ld; the open-file limit is %ld (raise the hard limit or ask for at most %ld)\n",
                    per, n, need, limit, static_cast<long>((limit - fds_before - kSpareFds) / per));
        fits = false;
        return false;
      });
      if (!fits) {
        session.reset();
        return 2;
      }
    }
    const double opened = Since(t0);
    Report("round 1 (opening)", static_cast<int>(n), first, opened);
    const int made = session->connections();
    if (first.ok != n || made != n) {
      std::printf("round 1 failed: %d of %ld calls answered 200, %d connections made (want %ld)\n", first.ok,
                  n, made, n);
      status = 1;
    } else {
      // Every connection idle, and the threads that made the connects ended (they end after two
      // idle seconds): the count has not changed for three seconds, waiting 20 s at most.
      long threads = Status("Threads");
      for (int same = 0, i = 0; same < 30 && i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long now = Status("Threads");
        same = now == threads ? same + 1 : 0;
        threads = now;
      }
      const long rss_after = Status("VmRSS");
      const long fds = OpenFiles() - fds_before;
      const long per = (rss_after - rss_before) / n;
      std::printf("connections %d  threads %ld  rss_before %ld KiB  rss_after %ld KiB  per_connection %ld KiB\n",
                  made, threads, rss_before, rss_after, per);
      std::printf("  threads before the Session %ld; after one connection %ld KiB, %.1f KiB per further "
                  "connection; %ld open files (%.2f per connection)\n",
                  threads_before, rss_one,
                  n > 1 ? static_cast<double>(rss_after - rss_one) / (n - 1) : 0.0, fds,
                  static_cast<double>(fds) / n);
      std::printf("  target threads <= %ld: %s; per connection <= %ld KiB: %s\n", thread_bound,
                  threads <= thread_bound ? "met" : "missed", kTargetKiB, per <= kTargetKiB ? "met" : "missed");

      // One more call over every idle connection: in turn, so call i goes to connection i.
      const auto t1 = Clock::now();
      Tally second;
      Round(*session, url, static_cast<int>(n), "round 2", second);
      Report("round 2 (idle connections)", static_cast<int>(n), second, Since(t1));
      const int after = session->connections();
      std::printf("  connections %d after it; threads %ld, rss %ld KiB\n", after, Status("Threads"),
                  Status("VmRSS"));
      if (second.ok != n || after != n) {
        std::printf("round 2 failed: %d of %ld calls answered 200, %d connections (want %ld, none made again)\n",
                    second.ok, n, after, n);
        status = 1;
      }
    }
  }
  const auto t2 = Clock::now();
  session.reset();
  std::printf("Session closed in %.2f s; %s\n", Since(t2), status == 0 ? "every call succeeded" : "FAILED");
  return status;
}
