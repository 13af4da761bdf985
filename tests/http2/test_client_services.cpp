// The client component at scale against the local Go server: many connections from one
// process all finish their requests, and closing them gives back their threads and memory.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "tests/ServicesEnv.h"
#include "http2/qelHTTP2_Client.h"

namespace {

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

long ResidentKB() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

template <class F>
bool WaitFor(F aDone, std::chrono::milliseconds aLimit) {
  const auto until = std::chrono::steady_clock::now() + aLimit;
  while (!aDone()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

TEST(ClientServices, TwoHundredConnectionsFinishAndGiveBackTheirThreadsAndMemory) {
  if (!Services().count("HALYARD_GOLANG_URL")) GTEST_SKIP() << "test services not up";
  constexpr int kClients = 200;
  constexpr int kRequests = 5;  // each, as concurrent streams
  const std::string url = Services().at("HALYARD_GOLANG_URL") + "/reqinfo";
  // A runtime may start a thread of its own with the process's first thread and keep it
  // (ThreadSanitizer does): one thread started and ended first counts it in "before".
  std::thread([] {}).join();
  malloc_trim(0);
  const int threadsBefore = ThreadCount();
  const long residentBefore = ResidentKB();
  std::atomic<int> answered{0}, failed{0};
  long residentPeak = 0;
  {
    std::vector<std::unique_ptr<TqelHTTP2Client>> clients;
    for (int i = 0; i < kClients; ++i) {
      auto c = std::make_unique<TqelHTTP2Client>();
      c->SetNotifyEvents(neNoSync);
      c->TLSOptions()->SetRootCertFile(Services().at("HALYARD_CA_FILE"));
      c->OnHTTP2Response = [&](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2RequestProperty*,
                               TqelHTTP2ResponseProperty*) { ++answered; };
      c->OnHTTP2Exception = [&](TObject*, TqelHTTP2ConnectionClient*, Exception&) { ++failed; };
      for (int r = 0; r < kRequests; ++r) c->Get(url);
      clients.push_back(std::move(c));
    }
    ASSERT_TRUE(WaitFor([&] { return answered + failed == kClients * kRequests; },
                        std::chrono::seconds(60)));
    EXPECT_EQ(answered.load(), kClients * kRequests);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GE(ThreadCount(), threadsBefore + kClients);  // a reader thread each at least
    residentPeak = ResidentKB();
  }
  // Every thread the components started has ended once they are destroyed.
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= threadsBefore; }, std::chrono::seconds(5)))
      << ThreadCount() << " threads, " << threadsBefore << " before";
  // And most of what they held is given back (the allocator keeps some for reuse).
  malloc_trim(0);
  const long residentAfter = ResidentKB();
  EXPECT_LT(residentAfter - residentBefore, (residentPeak - residentBefore) / 2)
      << "before " << residentBefore << " KB, peak " << residentPeak << " KB, after "
      << residentAfter << " KB";
}
