// Connecting to a host name with several addresses: every address is tried, the preferred
// family first, the next one after a short head start or at once when one fails; the binding
// reports the address that won.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "NetTestServer.h"
#include "net/IdConnectThroughHttpProxy.h"
#include "net/IdIOHandlerStack.h"
#include "net/IdStackLinux.h"
#include "net/IdTCPClient.h"
#include "platform/SysUtils.h"
#include "tests/net/StackTestSupport.h"

namespace {

constexpr const char* kLoopback6 = "0:0:0:0:0:0:0:1";  // ::1 as the binding reports it

sockaddr_storage Address(const std::string& AIP) {
  sockaddr_storage addr{};
  if (AIP.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, AIP.c_str(), &a->sin6_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, AIP.c_str(), &a->sin_addr);
  }
  return addr;
}

// A resolver answering every name with AIPs (those of the asked family, AF_UNSPEC: all).
TIdStackLinux::TIdNameLookup Answer(std::vector<std::string> AIPs) {
  return [AIPs](const std::string&, int AFamily, std::vector<sockaddr_storage>& VAddrs, int&) {
    for (const auto& ip : AIPs) {
      sockaddr_storage a = Address(ip);
      if (AFamily == AF_UNSPEC || AFamily == a.ss_family) VAddrs.push_back(a);
    }
    return 0;
  };
}

// A port nothing listens on, over both families (probed free on each).
uint16_t ClosedPort() {
  for (int i = 0; i < 20; ++i) {
    uint16_t port;
    {
      TTestListener v6(true);
      port = v6.Port();
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool free4 = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    if (free4) return port;
  }
  return 0;
}

// A listener on 127.0.0.1:APort whose full accept queue drops further SYNs: connects to it
// neither succeed nor fail.
class TBlackHole4 {
 public:
  TBlackHole4() = default;
  TBlackHole4(const TBlackHole4&) = delete;
  TBlackHole4& operator=(const TBlackHole4&) = delete;
  // False when the port is taken (by another process: try another).
  bool Listen(uint16_t APort) {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(APort);
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(FListener, 0) != 0)
      return false;
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      FFillers.push_back(fd);
    }
    return true;
  }
  ~TBlackHole4() {
    for (int fd : FFillers) ::close(fd);
    ::close(FListener);
  }

 private:
  int FListener = -1;
  std::vector<int> FFillers;
};

std::string Ping(TIdTCPClient& AClient) {
  AClient.IOHandler()->Write(std::string("ping\n"));
  return AClient.IOHandler()->ReadLn();
}

void ServePing(int AFd) {
  if (RecvCount(AFd, 5) == "ping\n") SendAll(AFd, "pong\r\n");
  RecvCount(AFd, 1);
}

}  // namespace

TEST(Addresses, ResolveAllInterleavesTheFamiliesPreferredFirst) {
  TStackUser user;
  TLookupOverride lookup(
      Answer({"2001:db8::1", "2001:db8::2", "192.0.2.1", "192.0.2.2", "192.0.2.1"}));
  auto ips = [](const TIdAddressList& AList) {
    std::vector<std::string> out;
    for (const auto& a : AList) out.push_back(a.IP);
    return out;
  };
  using V = std::vector<std::string>;
  const V v6first = {"2001:DB8:0:0:0:0:0:1", "192.0.2.1", "2001:DB8:0:0:0:0:0:2", "192.0.2.2"};
  const V v4first = {"192.0.2.1", "2001:DB8:0:0:0:0:0:1", "192.0.2.2", "2001:DB8:0:0:0:0:0:2"};
  EXPECT_EQ(ips(GStack->ResolveHostAll("multi.example", Id_IPv6, false)), v6first);
  EXPECT_EQ(ips(GStack->ResolveHostAll("multi.example", Id_IPv4, false)), v4first);
  EXPECT_EQ(ips(GStack->ResolveHostAll("multi.example", Id_IPv4, true)),
            (V{"192.0.2.1", "192.0.2.2"}));
  // localhost and literals never reach the resolver.
  EXPECT_EQ(ips(GStack->ResolveHostAll("LocalHost", Id_IPv4, false)), (V{"127.0.0.1", "::1"}));
  EXPECT_EQ(ips(GStack->ResolveHostAll("localhost", Id_IPv6, true)), (V{"::1"}));
  EXPECT_EQ(ips(GStack->ResolveHostAll("::1", Id_IPv4, false)), (V{"::1"}));
  EXPECT_EQ(ips(GStack->ResolveHostAll("10.0.0.1", Id_IPv6, false)), (V{"10.0.0.1"}));
  // The single-address form keeps its first answer.
  EXPECT_EQ(GStack->ResolveHost("multi.example", Id_IPv4), "192.0.2.1");
}

// "localhost" reaches a server on either loopback address whatever family is preferred; the
// binding reports the address that answered. With IPVersionOnly the other family is not tried.
TEST(Addresses, LocalhostReachesAServerOnEitherLoopback) {
  struct TCase {
    bool IPv6Server;
    TIdIPVersion Preferred;
    bool Only;
    std::vector<std::string> Attempts;  // the "Connecting to" addresses, in order
    int Error;                          // 0: connects
  };
  const TCase cases[] = {
      {true, Id_IPv4, false, {"127.0.0.1", "::1"}, 0},
      {true, Id_IPv6, false, {"::1"}, 0},
      {false, Id_IPv6, false, {"::1", "127.0.0.1"}, 0},
      {false, Id_IPv4, false, {"127.0.0.1"}, 0},
      {true, Id_IPv4, true, {"127.0.0.1"}, Id_WSAECONNREFUSED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.IPv6Server ? "server on ::1, " : "server on 127.0.0.1, ") +
                 (c.Preferred == Id_IPv6 ? "IPv6" : "IPv4") + (c.Only ? " only" : " first"));
    TTestServer server(ServePing, c.IPv6Server);
    TIdTCPClient client;
    std::vector<std::string> attempts;
    client.OnStatus = [&](TObject*, TIdStatus AStatus, const std::string& AText) {
      if (AStatus == hsConnecting) attempts.push_back(AText.substr(14, AText.size() - 15));
    };
    client.SetIPVersion(c.Preferred);
    client.SetIPVersionOnly(c.Only);
    client.SetConnectTimeout(3000);
    const uint64_t start = GetTickCount64();
    try {
      client.Connect("localhost", server.Port());
      EXPECT_EQ(c.Error, 0);
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.LastError(), c.Error);
    }
    EXPECT_LT(GetTickCount64() - start, 200u);  // a refusal falls over at once
    EXPECT_EQ(attempts, c.Attempts);
    if (c.Error) {
      EXPECT_FALSE(client.Connected());
      EXPECT_EQ(client.IOHandler(), nullptr);
      client.SetIPVersionOnly(false);
      client.Connect("::1", server.Port());  // the server was there: release it
      client.Disconnect();
      continue;
    }
    TIdSocketHandle* binding = client.Socket()->Binding();
    EXPECT_EQ(binding->PeerIP(), c.IPv6Server ? kLoopback6 : "127.0.0.1");
    EXPECT_EQ(binding->IPVersion(), c.IPv6Server ? Id_IPv6 : Id_IPv4);
    EXPECT_EQ(binding->PeerPort(), server.Port());
    EXPECT_EQ(Ping(client), "pong");
    client.Disconnect();
  }
}

TEST(Addresses, EveryAddressRefusedIsARefusalAtOnce) {
  const uint16_t port = ClosedPort();
  ASSERT_NE(port, 0);
  TStackUser user;
  TLookupOverride lookup(Answer({"127.0.0.2", "::1", "127.0.0.1"}));
  for (const char* host : {"localhost", "multi.example"}) {
    TIdTCPClient client;
    int attempts = 0;
    client.OnStatus = [&](TObject*, TIdStatus AStatus, const std::string&) {
      attempts += AStatus == hsConnecting;
    };
    const uint64_t start = GetTickCount64();
    try {
      client.Connect(host, port);
      FAIL() << host;
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.LastError(), Id_WSAECONNREFUSED) << host;
      EXPECT_STREQ(e.what(), "Socket Error # 10061\r\nConnection refused.");
    }
    EXPECT_LT(GetTickCount64() - start, 200u) << host;
    EXPECT_EQ(attempts, std::string(host) == "localhost" ? 2 : 3);
    EXPECT_EQ(client.IOHandler(), nullptr);
  }
}

// The preferred address swallows the SYN: the next one starts after the head start and wins;
// when it is refused, the time-out ends the whole attempt.
TEST(Addresses, BlackHoledFirstAddressLosesAfterTheHeadStart) {
  for (bool serverOn6 : {true, false}) {
    SCOPED_TRACE(serverOn6 ? "::1 answers" : "::1 refuses");
    std::unique_ptr<TTestServer> server;
    std::unique_ptr<TBlackHole4> hole;
    uint16_t port = 0;
    for (int tries = 0; tries < 20 && !hole; ++tries) {
      if (serverOn6) {
        server = std::make_unique<TTestServer>(ServePing, true);
        port = server->Port();
      } else {
        port = ClosedPort();
      }
      hole = std::make_unique<TBlackHole4>();
      if (!hole->Listen(port)) hole.reset();
      if (!hole && server) {  // release the unused server at once
        TIdTCPClient release;
        release.Connect("::1", port);
        release.Disconnect();
      }
    }
    ASSERT_TRUE(hole);
    TIdTCPClient client;
    client.SetConnectTimeout(800);
    const uint64_t start = GetTickCount64();
    try {
      client.Connect("localhost", port);
      const uint64_t took = GetTickCount64() - start;
      EXPECT_TRUE(serverOn6);
      EXPECT_GE(took, static_cast<uint64_t>(IdConnectHeadStart) - 10);
      EXPECT_LT(took, 700u);
      EXPECT_EQ(client.Socket()->Binding()->PeerIP(), kLoopback6);
      EXPECT_EQ(Ping(client), "pong");
      client.Disconnect();
    } catch (const EIdConnectTimeout& e) {
      const uint64_t took = GetTickCount64() - start;
      EXPECT_FALSE(serverOn6);
      EXPECT_GE(took, 790u);
      EXPECT_LT(took, 2000u);
      EXPECT_FALSE(client.Connected());
      EXPECT_EQ(client.IOHandler(), nullptr);
    }
  }
}

// A plain handler's proxy is reached the same way: the race is to the proxy's addresses.
TEST(Addresses, ProxyOnIPv6LoopbackReachedAsLocalhost) {
  TTestServer proxyServer(
      [](int fd) {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
          const std::string part = RecvCount(fd, 1);
          if (part.empty()) return;
          head += part;
        }
        if (head.rfind("CONNECT target.example:443 ", 0) != 0) return;
        SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        ServePing(fd);
      },
      true);
  TIdConnectThroughHttpProxy proxy;
  proxy.SetHost("localhost");
  proxy.SetPort(proxyServer.Port());
  proxy.SetEnabled(true);
  TIdIOHandlerStack handler;
  handler.SetTransparentProxy(&proxy);
  TIdTCPClient client;
  client.SetReadTimeout(3000);
  client.SetIOHandler(&handler);
  client.Connect("target.example", 443);
  EXPECT_EQ(handler.Binding()->PeerIP(), kLoopback6);
  EXPECT_EQ(Ping(client), "pong");
  client.Disconnect();
}
