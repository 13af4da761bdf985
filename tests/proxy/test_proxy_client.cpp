// The TCP client component's proxy, throttle and log-file options against scripted proxies:
// which handshake runs, that a client told to use a proxy never connects directly, and the
// intercept chain each option combination builds.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>

#include "net/IdInterceptThrottler.h"
#include "net/IdLogFile.h"
#include "platform/Dispatch.h"
#include "tcp/qelTCP_Client.h"
#include "tests/proxy/ScriptedProxies.h"

namespace {

// waited adds the 5 ms limit for each pump, so ATimeout bounds the number of rounds and not the
// time measured.
template <class F>
bool PumpUntil(F ADone, int ATimeout = 10000) {
  for (int waited = 0; !ADone(); waited += 5) {
    if (waited >= ATimeout) return false;
    CheckSynchronize(5);
  }
  return true;
}

// A client of "target.example":443 with its events recorded.
struct TClient {
  TqelTCPClient C;
  // Guards Data and Errors, which the event handlers fill.
  std::mutex Lock;
  std::string Data;
  std::vector<std::string> Errors;
  TClient() {
    C.SetHost("target.example");
    C.SetPort(443);
    C.SetReadTimeout(5000);
    // Each received block is appended, so Data builds up the whole reply.
    C.OnBinary = [this](TqelTCPConnection*, TMemoryStream* d) {
      std::lock_guard<std::mutex> guard(Lock);
      Data.append(reinterpret_cast<const char*>(d->Memory()), static_cast<size_t>(d->Size()));
    };
    C.OnException = [this](TqelTCPConnection*, const std::exception& e) {
      std::lock_guard<std::mutex> guard(Lock);
      Errors.push_back(e.what());
    };
  }
  std::string Received() {
    std::lock_guard<std::mutex> guard(Lock);
    return Data;
  }
  // Activates, pings through the tunnel and deactivates; "" or the first failure.
  std::string PingThrough() {
    C.SetActive(true);
    // A null connection means activation failed; the failure then comes through OnException.
    if (C.Connection()) {
      C.Connection()->WriteBytes(TIdBytes{'p', 'i', 'n', 'g', '\n'});
      PumpUntil([&] { return Received() == "pong\r\n"; });
    }
    C.SetActive(false);
    // A last pump records events posted while deactivating.
    CheckSynchronize(20);
    std::lock_guard<std::mutex> guard(Lock);
    if (!Errors.empty()) return Errors.front();
    return Data == "pong\r\n" ? "" : "no pong: " + Data;
  }
};

std::string ReadFile(const std::string& AName) {
  std::ifstream in(AName, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(ProxyOptions, SocksTypeSpeaksSocks5WithOrWithoutCredentials) {
  // The request expected after the greeting, naming target.example:443 by host name.
  const std::string byName = std::string("\x05\x01\x00\x03\x0E", 5) + "target.example" + "\x01\xBB";
  struct TCase {
    std::string User;
    TSocks5Script Script;
    std::string Sent;
  } const cases[] = {
      {"", {}, std::string("\x05\x01\x00", 3) + byName},
      {"user", {2, 0}, std::string("\x05\x01\x02\x01\x04user\x02pw", 12) + byName},
  };
  for (const auto& c : cases) {
    std::string sent;
    // An optional, so reset() can end the server before sent, which its script writes, is read.
    std::optional<TTestServer> server(std::in_place,
                                      [&](int fd) { RunSocks5(fd, c.Script, sent, true); });
    TClient client;
    client.C.Proxy()->SetEnabled(true);
    client.C.Proxy()->SetProxyType(pxySOCKS);
    client.C.Proxy()->SetHost("127.0.0.1");
    client.C.Proxy()->SetPort(server->Port());
    client.C.Proxy()->SetUsername(c.User);
    // Password "pw" goes with user "user", matching the credentials in the second case's expected
    // bytes.
    client.C.Proxy()->SetPassword(c.User.empty() ? "" : "pw");
    EXPECT_EQ(client.PingThrough(), "") << c.User;
    server.reset();
    EXPECT_EQ(sent, c.Sent) << c.User;
  }
}

TEST(ProxyOptions, HttpTypeOpensACONNECTTunnel) {
  std::string head;
  TTestServer server([&](int fd) {
    head = RecvUntil(fd, "\r\n\r\n");
    SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    ServePing(fd);
  });
  TClient client;
  client.C.Proxy()->SetEnabled(true);
  client.C.Proxy()->SetHost("127.0.0.1");
  client.C.Proxy()->SetPort(server.Port());
  EXPECT_EQ(client.PingThrough(), "");
  // Waits for the script to finish before head is read.
  server.Join();
  // A CONNECT line with no headers, and the blank line that ends it.
  EXPECT_EQ(head, "CONNECT target.example:443 HTTP/1.0\r\n\r\n");
}

TEST(ProxyOptions, AProxyThatFailsIsReportedAndNeverBypassed) {
  // Nothing listens at the proxy's port; the target listens, and must never see a connection.
  uint16_t closed;
  {
    TTestListener probe;
    // The listener is closed when this scope ends, so nothing listens on that port.
    closed = probe.Port();
  }
  TTestListener target;
  for (TwsProxy type : {pxyHTTP, pxySOCKS}) {
    TClient client;
    client.C.SetHost("127.0.0.1");
    client.C.SetPort(target.Port());
    client.C.Proxy()->SetEnabled(true);
    client.C.Proxy()->SetProxyType(type);
    client.C.Proxy()->SetHost("127.0.0.1");
    client.C.Proxy()->SetPort(closed);
    const std::string outcome = client.PingThrough();
    // The refused connection to the proxy has to be reported as an error.
    EXPECT_NE(outcome.find("refused"), std::string::npos) << type << ": " << outcome;
    // An immediate Accept finding nothing shows the client never fell back to connecting to the
    // target.
    EXPECT_EQ(target.Accept(0), -1) << type;
  }
}

TEST(ProxyOptions, InterceptChainFollowsThrottleAndLogOptions) {
  const std::string log = testing::TempDir() + "halyard_component.log";
  // Both logged runs append to this file, so any earlier content is removed first.
  std::remove(log.c_str());
  struct TCase {
    bool Throttle, Log;
  } const cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Throttle) + std::to_string(c.Log));
    TTestServer server([](int fd) { ServePing(fd); });
    TClient client;
    client.C.SetHost("127.0.0.1");
    client.C.SetPort(server.Port());
    client.C.Throttle()->SetEnabled(c.Throttle);
    // 80,000,000 bits per second is far above this traffic, so throttling does not slow the ping.
    client.C.Throttle()->SetBitsPerSec(80000000);
    client.C.LogFile()->SetEnabled(c.Log);
    client.C.LogFile()->SetFileName(log);
    client.C.SetActive(true);
    TIdConnectionIntercept* head = client.C.TCPClient()->Intercept();
    auto* throttler = dynamic_cast<TIdInterceptThrottler*>(head);
    // With both options on, the throttler comes first and the log file is the next intercept; with
    // one option, it is the head.
    auto* logFile = dynamic_cast<TIdLogFile*>(c.Throttle && head ? head->Intercept() : head);
    EXPECT_EQ(throttler != nullptr, c.Throttle);
    EXPECT_EQ(logFile != nullptr, c.Log);
    if (throttler) {
      EXPECT_EQ(throttler->RecvBitsPerSec(), 80000000);
    }
    if (logFile) {
      EXPECT_FALSE(logFile->ReplaceCRLF());
      EXPECT_TRUE(logFile->Active());
    }
    ASSERT_NE(client.C.Connection(), nullptr);
    client.C.Connection()->WriteBytes(TIdBytes{'p', 'i', 'n', 'g', '\n'});
    EXPECT_TRUE(PumpUntil([&] { return client.Received() == "pong\r\n"; }));
    client.C.SetActive(false);
  }
  // The two logged connections: time stamps and the raw octets.
  const std::string text = ReadFile(log);
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
  // One logged connection: the connect line, the sent and received octets with time stamps, and
  // the disconnect line.
  const std::string one = "Stat Connected.\r\nSent " + stamp + ": ping\n\r\nRecv " + stamp +
                          ": pong\r\n\r\nStat Disconnected.\r\n";
  // Exactly two repeats, one for each case with the log on.
  EXPECT_TRUE(std::regex_match(text, std::regex("(" + one + "){2}"))) << text;
}
