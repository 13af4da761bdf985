// The connect trace: the name lookup and every TCP attempt (the happy-eyeballs race included)
// reported in order with their addresses and results, failures as well as successes.
#include <gtest/gtest.h>
#include <netdb.h>

#include <string>
#include <vector>

#include "NetTestServer.h"
#include "net/IdConnectThroughHttpProxy.h"
#include "net/IdIOHandlerStack.h"
#include "net/IdTCPClient.h"
#include "tests/net/StackTestSupport.h"
#include "tests/proxy/ScriptedProxies.h"

namespace {

// One line per event: "resolve <host>", "resolved <addresses|error>", "connect <ip> v<family>",
// "connected <ip>" or "failed <ip>"; the errors themselves are kept apart.
struct TRecorder {
  std::vector<std::string> Events;
  std::vector<std::string> Errors;
  int Port = 0;  // the port of the last connect event

  TIdConnectTrace Trace() {
    TIdConnectTrace t;
    t.ResolveStart = [this](const std::string& h) { Events.push_back("resolve " + h); };
    t.ResolveDone = [this](const std::string&, const std::vector<std::string>& a,
                           const std::string& e) {
      std::string line = "resolved";
      for (const auto& ip : a) line += " " + ip;
      if (!e.empty()) Errors.push_back(e), line += " error";
      Events.push_back(line);
    };
    t.ConnectStart = [this](const std::string& ip, int port, int family) {
      Port = port;
      Events.push_back("connect " + ip + " v" + std::to_string(family));
    };
    t.ConnectDone = [this](const std::string& ip, int port, const std::string& e) {
      Port = port;
      if (!e.empty()) Errors.push_back(e);
      Events.push_back((e.empty() ? "connected " : "failed ") + ip);
    };
    return t;
  }
};

uint16_t ClosedPort() {
  TTestListener probe;
  return probe.Port();
}

}  // namespace

TEST(ConnectTrace, LookupAndAttemptsInOrder) {
  struct TCase {
    const char* Host;
    TIdIPVersion Preferred;
    std::vector<std::string> Events;
  };
  // The server listens on 127.0.0.1 only: ::1 refuses.
  const TCase cases[] = {
      {"127.0.0.1", Id_IPv4, {"connect 127.0.0.1 v4", "connected 127.0.0.1"}},
      {"localhost",
       Id_IPv4,
       {"resolve localhost", "resolved 127.0.0.1 ::1", "connect 127.0.0.1 v4",
        "connected 127.0.0.1"}},
      {"localhost",
       Id_IPv6,
       {"resolve localhost", "resolved ::1 127.0.0.1", "connect ::1 v6", "failed ::1",
        "connect 127.0.0.1 v4", "connected 127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Host) + (c.Preferred == Id_IPv6 ? " v6 first" : " v4 first"));
    TTestServer server([](int fd) { RecvCount(fd, 1); });
    TRecorder recorder;
    TIdTCPClient client;
    client.SetConnectTrace(recorder.Trace());
    client.SetIPVersion(c.Preferred);
    client.Connect(c.Host, server.Port());
    EXPECT_EQ(recorder.Events, c.Events);
    EXPECT_EQ(recorder.Port, server.Port());
    for (const auto& e : recorder.Errors) EXPECT_NE(e.find("10061"), std::string::npos) << e;
    // The connection's own end, as the handler reports it.
    auto* socket = client.Socket();
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(socket->LocalIP(), "127.0.0.1");
    EXPECT_NE(socket->LocalPort(), 0);
    EXPECT_NE(socket->LocalPort(), server.Port());
    client.Disconnect();
  }
}

TEST(ConnectTrace, FailedLookupAndRefusedConnect) {
  {
    TLookupOverride lookup(
        [](const std::string&, int, std::vector<sockaddr_storage>&, int&) { return EAI_NONAME; });
    TRecorder recorder;
    TIdTCPClient client;
    client.SetConnectTrace(recorder.Trace());
    EXPECT_THROW(client.Connect("nowhere.example", 9), EIdHostNotFound);
    EXPECT_EQ(recorder.Events,
              (std::vector<std::string>{"resolve nowhere.example", "resolved error"}));
    ASSERT_EQ(recorder.Errors.size(), 1u);
    EXPECT_NE(recorder.Errors[0].find("11001"), std::string::npos) << recorder.Errors[0];
  }
  {
    TRecorder recorder;
    TIdTCPClient client;
    client.SetConnectTrace(recorder.Trace());
    const uint16_t port = ClosedPort();
    EXPECT_THROW(client.Connect("127.0.0.1", port), EIdSocketError);
    EXPECT_EQ(recorder.Events,
              (std::vector<std::string>{"connect 127.0.0.1 v4", "failed 127.0.0.1"}));
    EXPECT_EQ(recorder.Port, port);
    ASSERT_EQ(recorder.Errors.size(), 1u);
    EXPECT_NE(recorder.Errors[0].find("10061"), std::string::npos) << recorder.Errors[0];
  }
}

// A connect that runs out of time ends every attempt it started, so each start has its end.
TEST(ConnectTrace, TimedOutAttemptsAreEnded) {
  TTestListener full(false, 0);  // a backlog of 0: further connects hang
  std::vector<int> held;
  // Fill the backlog so the next SYN goes unanswered.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(full.Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    held.push_back(fd);
  }
  TRecorder recorder;
  TIdTCPClient client;
  client.SetConnectTrace(recorder.Trace());
  client.SetConnectTimeout(300);
  bool timedOut = false;
  try {
    client.Connect("127.0.0.1", full.Port());
  } catch (const EIdConnectTimeout&) {
    timedOut = true;
  } catch (const EIdSocketError&) {
  }
  for (int fd : held) ::close(fd);
  if (!timedOut) GTEST_SKIP() << "the loopback backlog did not hold the connect";
  EXPECT_EQ(recorder.Events,
            (std::vector<std::string>{"connect 127.0.0.1 v4", "failed 127.0.0.1"}));
  ASSERT_EQ(recorder.Errors.size(), 1u);
  EXPECT_EQ(recorder.Errors[0], "Connect timed out.");
}

// Through a proxy the lookup and the attempts are the proxy's; the target is never looked up.
TEST(ConnectTrace, ThroughAProxyTheProxysLookupAndConnect) {
  TScriptedProxy server({[](int fd) {
    RecvUntil(fd, "\r\n\r\n");
    SendAll(fd, "HTTP/1.0 200 Connection established\r\n\r\n");
    RecvCount(fd, 1);
  }});
  TIdConnectThroughHttpProxy proxy;
  proxy.SetHost("localhost");
  proxy.SetPort(server.Port());
  proxy.SetEnabled(true);
  TIdIOHandlerStack handler;
  handler.SetTransparentProxy(&proxy);
  TRecorder recorder;
  TIdTCPClient client;
  client.SetIOHandler(&handler);
  client.SetConnectTrace(recorder.Trace());
  client.Connect("target.example", 443);
  EXPECT_EQ(recorder.Events,
            (std::vector<std::string>{"resolve localhost", "resolved 127.0.0.1 ::1",
                                      "connect 127.0.0.1 v4", "connected 127.0.0.1"}));
  EXPECT_EQ(recorder.Port, server.Port());
  client.Disconnect();
}
