// Four application threads queue requests, make synchronous requests and ping while the main
// thread delivers events and keeps dropping the connection, which the pending-request policy
// rebuilds. Meant for the ThreadSanitizer build as much as for the normal one: it passes when
// nothing races, crashes or hangs and every request ends in an answer or a named failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "http2/qelHTTP2_Client.h"
#include "tests/http2/ClientPeer.h"
#include "platform/Dispatch.h"

namespace {


TEST(ClientStress, FourThreadsWhileTheConnectionIsDroppedAndRebuilt) {
  ClientPeer peer;  // started for this test alone
  ASSERT_GT(peer.Port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.Port());
  std::atomic<int> answers{0}, failures{0}, queued{0};
  {
    TqelHTTP2Client client;
    client.SetTLS(false);
    client.OnHTTP2Response = [&](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2RequestProperty*,
                                 TqelHTTP2ResponseProperty*) { ++answers; };
    client.OnHTTP2Exception = [&](TObject*, TqelHTTP2ConnectionClient*, Exception&) { ++failures; };
    client.OnHTTP2PendingRequests = [](TObject*, TqelHTTP2ConnectionClient*, bool& aReconnect,
                                       bool& aClear) {
      aReconnect = true;
      aClear = false;
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 40 && !stop; ++i) {
          client.Get(base + "/ok/" + std::to_string(t) + "/" + std::to_string(i));
          ++queued;
          if (i % 10 == 3) {
            TMemoryStream out;
            client.Get(base + "/ok/sync", &out);
          }
          if (i % 7 == 0) client.Ping();
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int drops = 0;
    while (std::chrono::steady_clock::now() < end) {
      CheckSynchronize(5);
      if (queued == 160 && answers + failures >= 160) break;
      static auto next = std::chrono::steady_clock::now();
      if (drops < 5 && std::chrono::steady_clock::now() > next) {
        client.Disconnect();
        ++drops;
        next = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
      }
    }
    stop = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(queued.load(), 160);
    // Every queued request was answered or failed by name; synchronous answers also count
    // as responses, so there may be more.
    EXPECT_GE(answers + failures, 160) << answers << " answers, " << failures << " failures";
  }
  CheckSynchronize(0);
}

}  // namespace
