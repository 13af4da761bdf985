// halyard::Session with origins that answer only HTTP/1.1: the Session's proxy and TLS provider
// carry those calls too, bodies of unknown size go chunked, a pool of connections per origin
// with its cap and idle time, the time-out bounding the whole call, and malformed answers.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <halyard/halyard.hpp>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/ServicesEnv.h"
#include "tests/net/NetTestServer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string GolangH1() {
  return Services().at("HALYARD_GOLANG_H1_URL");
}
halyard::Options Trusting() {
  return {.ca_file = Services().at("HALYARD_CA_FILE")};
}

class SessionHTTP1 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Services().empty()) GTEST_SKIP() << "the local test services are not up";
  }
};

// The client's port as the Go server saw it ("RemoteAddr: 127.0.0.1:PORT" of /reqinfo).
int RemotePort(const halyard::Response& r) {
  const size_t at = r.body.find("RemoteAddr: ");
  if (at == std::string::npos) return 0;
  const size_t colon = r.body.find_first_of("\n", at);
  const std::string addr = r.body.substr(at + 12, colon - at - 12);
  return std::atoi(addr.c_str() + addr.rfind(':') + 1);
}

int Threads() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Sends all of aData; false when the peer is gone.
bool SendAll(int aFd, const void* aData, size_t aSize) {
  const char* p = static_cast<const char*>(aData);
  while (aSize > 0) {
    const ssize_t n = ::send(aFd, p, aSize, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    aSize -= static_cast<size_t>(n);
  }
  return true;
}
bool SendAll(int aFd, const std::string& aText) {
  return SendAll(aFd, aText.data(), aText.size());
}

// A loopback server running aServe on a thread of its own for each connection. It stops (and
// its threads end) when it goes; every wait is bounded by Stopping() or a time limit.
class TLoopbackServer {
 public:
  using TServe = std::function<void(TLoopbackServer&, int aFd)>;
  explicit TLoopbackServer(TServe aServe) : FListener(false, 64), FServe(std::move(aServe)) {
    FAccept = std::thread([this] {
      while (!FStop) {
        pollfd p{FListener.Fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(FListener.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(FLock);
        FThreads.emplace_back([this, fd] {
          FServe(*this, fd);
          ::close(fd);
        });
      }
    });
  }
  ~TLoopbackServer() {
    FStop = true;
    FAccept.join();
    std::lock_guard<std::mutex> lock(FLock);
    for (auto& t : FThreads) t.join();
  }
  uint16_t Port() const { return FListener.Port(); }
  std::string URL(const std::string& aPath) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + aPath;
  }
  bool Stopping() const { return FStop; }
  // Reads until the empty line that ends a request head (or the peer goes, or 10 s pass).
  std::string ReadHead(int aFd) {
    std::string in;
    const auto until = Clock::now() + 10s;
    while (!FStop && Clock::now() < until && in.find("\r\n\r\n") == std::string::npos) {
      pollfd p{aFd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(aFd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    return in;
  }
  // Sleeps aTime unless the server stops first; false when it stopped.
  bool Pause(std::chrono::milliseconds aTime) {
    for (auto until = Clock::now() + aTime; Clock::now() < until;) {
      if (FStop) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(10ms, until - Clock::now()));
    }
    return !FStop;
  }

 private:
  TTestListener FListener;
  TServe FServe;
  std::atomic<bool> FStop{false};
  std::thread FAccept;
  std::mutex FLock;
  std::vector<std::thread> FThreads;
};

// Answers an HTTP/2 preface (aHead) as an HTTP/1.1 server does; false for another head.
bool RefusedHTTP2(TLoopbackServer& s, int fd, const std::string& aHead) {
  if (aHead.rfind("PRI * HTTP/2.0", 0) != 0) return false;
  SendAll(fd,
          "HTTP/1.1 505 HTTP Version Not Supported\r\nConnection: close\r\n"
          "Content-Length: 0\r\n\r\n");
  // Closed once the client has read it: a close with unread input would reset it first.
  ::shutdown(fd, SHUT_WR);
  for (auto until = Clock::now() + 2s; !s.Stopping() && Clock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof(buf), 0) <= 0) break;
  }
  return true;
}

// An HTTP/1.1-only server over cleartext: the Session's HTTP/2 preface gets an HTTP/1.1 answer
// (so the Session turns to HTTP/1.1), every request then gets aAnswer's doing.
TLoopbackServer::TServe OnlyHTTP1(std::function<void(TLoopbackServer&, int)> aAnswer) {
  return [aAnswer](TLoopbackServer& s, int fd) {
    const std::string head = s.ReadHead(fd);
    if (!RefusedHTTP2(s, fd, head) && !head.empty()) aAnswer(s, fd);
  };
}

// ------------------------------------------------------------------ a logging proxy

// A CONNECT and SOCKS 5 proxy on loopback that admits loopback targets only and logs each tunnel:
// its target, the local port of its connection to the target (the port the server sees) and the
// extension types of the TLS ClientHello that went through it first.
class TLoggingProxy {
 public:
  struct TTunnel {
    std::string Target;
    int OutPort = 0;
    std::vector<int> HelloExtensions;  // empty when no ClientHello came
    std::string Credentials;           // "user:password" the client gave, if asked for
  };
  // With aCredentials ("user:password") the proxy asks for them (407, or SOCKS 5's user name and
  // password method) and admits only those.
  explicit TLoggingProxy(std::string aCredentials = "")
      : FCredentials(std::move(aCredentials)),
        FServer([this](TLoopbackServer& s, int fd) { Serve(s, fd); }) {}
  std::string URL(const std::string& aScheme) const {
    return aScheme + "://127.0.0.1:" + std::to_string(FServer.Port());
  }
  std::vector<TTunnel> Tunnels() {
    std::lock_guard<std::mutex> lock(FLock);
    return FTunnels;
  }

 private:
  static std::vector<int> Extensions(const std::string& aHello) {
    // record (5) + handshake header (4) + version (2) + random (32), then session id, cipher
    // suites and compression methods, then the extensions.
    std::vector<int> types;
    auto u8 = [&](size_t i) { return i < aHello.size() ? static_cast<uint8_t>(aHello[i]) : 0; };
    auto u16 = [&](size_t i) { return u8(i) << 8 | u8(i + 1); };
    if (u8(0) != 22 || u8(5) != 1) return types;
    size_t at = 43;
    at += 1 + u8(at);
    at += 2 + u16(at);
    at += 1 + u8(at);
    const size_t end = std::min(aHello.size(), at + 2 + u16(at));
    for (at += 2; at + 4 <= end; at += 4 + u16(at + 2)) types.push_back(u16(at));
    return types;
  }

  void Serve(TLoopbackServer& s, int fd) {
    const timeval limit{10, 0};  // no handshake read waits longer
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string host, credentials;
    int port = 0;
    char first = 0;
    if (::recv(fd, &first, 1, MSG_PEEK) != 1) return;
    if (first == 5) {
      // SOCKS 5 (with user name and password when asked for), CONNECT to an IPv4 address or a
      // name.
      uint8_t b[262];
      if (::recv(fd, b, 2, MSG_WAITALL) != 2 || ::recv(fd, b + 2, b[1], MSG_WAITALL) != b[1])
        return;
      if (FCredentials.empty()) {
        if (!SendAll(fd, "\x05\x00", 2)) return;
      } else {
        if (!std::count(b + 2, b + 2 + b[1], 2) || !SendAll(fd, "\x05\x02", 2)) return;
        uint8_t v[2], user[255], password[255], length;
        if (::recv(fd, v, 2, MSG_WAITALL) != 2 || ::recv(fd, user, v[1], MSG_WAITALL) != v[1] ||
            ::recv(fd, &length, 1, MSG_WAITALL) != 1 ||
            ::recv(fd, password, length, MSG_WAITALL) != length)
          return;
        credentials = std::string(reinterpret_cast<char*>(user), v[1]) + ":" +
                      std::string(reinterpret_cast<char*>(password), length);
        const bool admitted = credentials == FCredentials;
        if (!SendAll(fd, admitted ? "\x01\x00" : "\x01\x01", 2) || !admitted) return;
      }
      if (::recv(fd, b, 4, MSG_WAITALL) != 4) return;
      if (b[3] == 1) {
        if (::recv(fd, b + 4, 4, MSG_WAITALL) != 4) return;
        host = std::to_string(b[4]) + "." + std::to_string(b[5]) + "." + std::to_string(b[6]) +
               "." + std::to_string(b[7]);
      } else if (b[3] == 3) {
        uint8_t len;
        if (::recv(fd, &len, 1, MSG_WAITALL) != 1 || ::recv(fd, b, len, MSG_WAITALL) != len) return;
        host.assign(reinterpret_cast<char*>(b), len);
      } else {
        return;
      }
      if (::recv(fd, b, 2, MSG_WAITALL) != 2) return;
      port = b[0] << 8 | b[1];
    } else {
      std::string head = s.ReadHead(fd);
      if (head.rfind("CONNECT ", 0) != 0) return;
      if (!FCredentials.empty()) {
        // Asked for once, on the same connection (as squid does).
        const std::string wanted =
            "\r\nProxy-Authorization: Basic " + Base64(FCredentials) + "\r\n";
        if (head.find(wanted) == std::string::npos) {
          SendAll(fd,
                  "HTTP/1.1 407 Proxy Authentication Required\r\n"
                  "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
          head = s.ReadHead(fd);
          if (head.rfind("CONNECT ", 0) != 0 || head.find(wanted) == std::string::npos) return;
        }
        credentials = FCredentials;
      }
      const std::string target = head.substr(8, head.find(' ', 8) - 8);
      host = target.substr(0, target.rfind(':'));
      port = std::atoi(target.c_str() + target.rfind(':') + 1);
    }
    const bool socks = first == 5;
    if (host != "127.0.0.1" && host != "localhost") {
      SendAll(fd, socks ? std::string("\x05\x02\x00\x01\0\0\0\0\0\0", 10)
                        : std::string("HTTP/1.1 403 Forbidden\r\n\r\n"));
      return;
    }
    const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(out);
      return;
    }
    socklen_t len = sizeof(a);
    ::getsockname(out, reinterpret_cast<sockaddr*>(&a), &len);
    size_t index;
    {
      std::lock_guard<std::mutex> lock(FLock);
      FTunnels.push_back({host + ":" + std::to_string(port), ntohs(a.sin_port), {}, credentials});
      index = FTunnels.size() - 1;
    }
    SendAll(fd, socks ? std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10)
                      : std::string("HTTP/1.1 200 Connection established\r\n\r\n"));
    std::string hello;
    bool logged = false;
    const auto until = Clock::now() + 60s;
    while (!s.Stopping() && Clock::now() < until) {
      pollfd p[2] = {{fd, POLLIN, 0}, {out, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      char buf[65536];
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof(buf), 0);
        if (n <= 0 || !SendAll(i == 0 ? out : fd, buf, static_cast<size_t>(n))) {
          done = true;
          break;
        }
        if (i == 0 && !logged) {
          hello.append(buf, static_cast<size_t>(n));
          const size_t record =
              hello.size() >= 5
                  ? 5 + (static_cast<uint8_t>(hello[3]) << 8 | static_cast<uint8_t>(hello[4]))
                  : SIZE_MAX;
          if (hello.size() >= record) {
            std::lock_guard<std::mutex> lock(FLock);
            FTunnels[index].HelloExtensions = Extensions(hello);
            logged = true;
          }
        }
      }
      if (done) break;
    }
    ::close(out);
  }

  static std::string Base64(const std::string& aText) {
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < aText.size(); i += 3) {
      uint32_t v = static_cast<uint8_t>(aText[i]) << 16;
      if (i + 1 < aText.size()) v |= static_cast<uint8_t>(aText[i + 1]) << 8;
      if (i + 2 < aText.size()) v |= static_cast<uint8_t>(aText[i + 2]);
      out += k[v >> 18 & 63];
      out += k[v >> 12 & 63];
      out += i + 1 < aText.size() ? k[v >> 6 & 63] : '=';
      out += i + 2 < aText.size() ? k[v & 63] : '=';
    }
    return out;
  }

  const std::string FCredentials;
  std::mutex FLock;
  std::vector<TTunnel> FTunnels;
  TLoopbackServer FServer;  // last: its threads go before the log they write
};

// ------------------------------------------------------------------ the proxy and TLS provider

TEST_F(SessionHTTP1, ProxyAndTLSProviderCarryEveryConnection) {
  constexpr int kRecordSizeLimit = 28;  // a ClientHello extension GnuTLS sends, OpenSSL not
  struct TCase {
    const char* Name;
    const char* Scheme;  // of the proxy
    halyard::TlsProvider Provider;
    std::string Credentials;  // the proxy asks for these
  } cases[] = {
      {"CONNECT, OpenSSL", "http", halyard::TlsProvider::openssl, ""},
      {"CONNECT, GnuTLS", "http", halyard::TlsProvider::gnutls, ""},
      {"SOCKS 5, OpenSSL", "socks5", halyard::TlsProvider::openssl, ""},
      {"SOCKS 5, GnuTLS", "socks5", halyard::TlsProvider::gnutls, ""},
      {"CONNECT with credentials", "http", halyard::TlsProvider::openssl, "user:pa ss"},
      {"SOCKS 5 with credentials", "socks5", halyard::TlsProvider::gnutls, "user:pa ss"},
  };
  const std::string origin = GolangH1().substr(GolangH1().find("://") + 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TLoggingProxy proxy(c.Credentials);
    halyard::Options o = Trusting();
    std::string url = proxy.URL(c.Scheme);
    if (!c.Credentials.empty()) url.insert(url.find("://") + 3, c.Credentials + "@");
    o.proxy = url;
    o.tls_provider = c.Provider;
    std::set<int> ports;
    {
      halyard::Session s(o);
      try {
        EXPECT_EQ(s.get(GolangH1() + "/reqinfo").http_version, "1.1");
      } catch (const halyard::Error& e) {
        ADD_FAILURE() << e.what();
        continue;
      }
      std::vector<std::future<halyard::Response>> calls;
      for (int i = 0; i < 8; ++i) calls.push_back(s.get_async(GolangH1() + "/reqinfo"));
      for (auto& f : calls) {
        const halyard::Response r = f.get();
        EXPECT_EQ(r.status, 200);
        ports.insert(RemotePort(r));
      }
    }
    const auto tunnels = proxy.Tunnels();
    std::set<int> proxied;
    for (const auto& t : tunnels) {
      EXPECT_EQ(t.Target, origin);
      EXPECT_EQ(t.Credentials, c.Credentials);
      proxied.insert(t.OutPort);
      ASSERT_FALSE(t.HelloExtensions.empty());
      const bool gnutls =
          std::count(t.HelloExtensions.begin(), t.HelloExtensions.end(), kRecordSizeLimit) > 0;
      EXPECT_EQ(gnutls, c.Provider == halyard::TlsProvider::gnutls);
    }
    // Every connection that answered came through the proxy.
    for (int port : ports) EXPECT_TRUE(proxied.count(port)) << port;
    EXPECT_GE(tunnels.size(), ports.size() + 1);  // the HTTP/2 attempt, then HTTP/1.1
  }
}

TEST_F(SessionHTTP1, ProxyCarriesCleartextOriginsToo) {
  std::mutex lock;
  std::set<int> peers;  // the client ports the origin saw
  TLoopbackServer server([&](TLoopbackServer& s, int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
    {
      std::lock_guard<std::mutex> guard(lock);
      peers.insert(ntohs(a.sin_port));
    }
    OnlyHTTP1([](TLoopbackServer&, int fd) {
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    })(s, fd);
  });
  for (const char* scheme : {"http", "socks5"}) {
    SCOPED_TRACE(scheme);
    TLoggingProxy proxy;
    {
      halyard::Session s({.proxy = proxy.URL(scheme)});
      for (int i = 0; i < 3; ++i) EXPECT_EQ(s.get(server.URL("/plain")).body, "ok");
    }
    std::set<int> proxied;
    for (const auto& t : proxy.Tunnels()) proxied.insert(t.OutPort);
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_GE(peers.size(), 4u);  // the HTTP/2 attempt and three HTTP/1.1 connections
    for (int port : peers) EXPECT_TRUE(proxied.count(port)) << port;
    peers.clear();
  }
}

// ------------------------------------------------------------------ bodies of unknown size

// CRC-32 (IEEE), as the Go server's /crc32 reports it.
uint32_t Crc32(uint32_t aCrc, const char* aData, size_t aSize) {
  aCrc = ~aCrc;
  for (size_t i = 0; i < aSize; ++i) {
    aCrc ^= static_cast<uint8_t>(aData[i]);
    for (int k = 0; k < 8; ++k) aCrc = (aCrc >> 1) ^ (0xEDB88320u & (0u - (aCrc & 1)));
  }
  return ~aCrc;
}

// AddressSanitizer keeps freed memory in quarantine: the peak then tells nothing.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakMeaningful = false;
#else
constexpr bool kPeakMeaningful = true;
#endif

long PeakResidentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

TEST_F(SessionHTTP1, ProducerBodiesStreamAndStartAgainOnlyByRewinding) {
  struct TCase {
    const char* Name;
    long long Total;   // octets produced
    bool KnownSize;    // Producer::size set
    bool Rewinds;      // rewind works
    const char* Path;  // /crc32 counts; /redirect answers 302, so the PUT goes again
    int Code;          // 0: the server reports Total octets
  } cases[] = {
      {"unknown size, 96 MiB", 96ll << 20, false, false, "/crc32", 0},
      {"known size", 3 << 20, true, false, "/crc32", 0},
      {"empty, unknown size", 0, false, false, "/crc32", 0},
      {"sent again after a redirect, rewound", 1 << 20, false, true, "/redirect", 0},
      {"sent again after a redirect, no rewind", 1 << 20, false, false, "/redirect",
       static_cast<int>(halyard::errc::read_error)},
  };
  halyard::Session s(Trusting());
  ASSERT_EQ(s.get(GolangH1() + "/reqinfo").http_version, "1.1");  // the origin is known
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    struct TState {
      long long At = 0;
      int EndsRead = 0, Rewinds = 0;
      uint32_t Crc = 0;
    };
    auto st = std::make_shared<TState>();
    const long long total = c.Total;
    halyard::Producer p;
    p.read = [st, total](char* buf, size_t size) -> size_t {
      if (st->At >= total) {
        ++st->EndsRead;
        return 0;
      }
      const size_t n = static_cast<size_t>(
          std::min<long long>({static_cast<long long>(size), total - st->At, 50000}));
      for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('a' + (st->At + i) % 26);
      st->Crc = Crc32(st->Crc, buf, n);
      st->At += static_cast<long long>(n);
      return n;
    };
    if (c.Rewinds)
      p.rewind = [st] {
        *st = {0, st->EndsRead, st->Rewinds + 1, 0};
        return true;
      };
    p.size = c.KnownSize ? c.Total : -1;
    ::std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on
    const long before = PeakResidentKiB();
    try {
      const halyard::Response r =
          s.send({.method = "PUT", .url = GolangH1() + c.Path, .body = std::move(p)});
      EXPECT_EQ(c.Code, 0) << r.status;
      if (std::string(c.Path) == "/crc32") {
        char expected[64];
        std::snprintf(expected, sizeof(expected), "bytes=%lld, CRC32=%08x\n", c.Total, st->Crc);
        EXPECT_EQ(r.body, expected);
      } else {
        EXPECT_EQ(r.redirects, 1);
        EXPECT_EQ(st->Rewinds, 1);
      }
    } catch (const halyard::Error& e) {
      EXPECT_EQ(static_cast<int>(e.value()), c.Code) << e.what();
    }
    EXPECT_LE(st->EndsRead, 1 + st->Rewinds);  // its end read at most once per start
    if (kPeakMeaningful && c.Total > (32 << 20)) {
      EXPECT_LT(PeakResidentKiB() - before, 32 << 10) << "KiB";
    }
  }
}

// The first call of a cold Session tries HTTP/2 before it learns the origin's protocol: its
// producer is read once, by the HTTP/1.1 exchange (or again only after a rewind), and the
// server gets the whole body.
TEST_F(SessionHTTP1, ColdSessionSendsAProducerBodyWhole) {
  struct TCase {
    const char* Name;
    long long Total;
    bool Rewinds;
  } cases[] = {
      {"unknown size, no rewind", 5 << 20, false},
      {"unknown size, rewinds", 5 << 20, true},
      {"empty, unknown size", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    struct TState {
      long long At = 0, Produced = 0;
      int Rewinds = 0;
      uint32_t Crc = 0;
    };
    auto st = std::make_shared<TState>();
    const long long total = c.Total;
    halyard::Producer p;
    p.read = [st, total](char* buf, size_t size) -> size_t {
      const size_t n = static_cast<size_t>(
          std::min<long long>({static_cast<long long>(size), total - st->At, 40000}));
      for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('A' + (st->At + i) % 23);
      st->Crc = Crc32(st->Crc, buf, n);
      st->At += static_cast<long long>(n);
      st->Produced += static_cast<long long>(n);
      return n;
    };
    if (c.Rewinds)
      p.rewind = [st] {
        st->At = 0;
        st->Crc = 0;
        ++st->Rewinds;
        return true;
      };
    p.size = -1;
    halyard::Session s(Trusting());
    const halyard::Response r =
        s.send({.method = "PUT", .url = GolangH1() + "/crc32", .body = std::move(p)});
    EXPECT_EQ(r.http_version, "1.1");
    char expected[64];
    std::snprintf(expected, sizeof(expected), "bytes=%lld, CRC32=%08x\n", c.Total, st->Crc);
    EXPECT_EQ(r.body, expected);
    EXPECT_EQ(st->Produced, c.Total * (1 + st->Rewinds));  // read again only after a rewind
  }
}

// Calls made while a cold origin's first connection is under way wait for it, but no longer
// than their own time-outs: a server that accepts and stays silent in the TLS handshake.
TEST_F(SessionHTTP1, CallsWaitingForTheFirstConnectionEndAtTheirTimeOuts) {
  TLoopbackServer silent([](TLoopbackServer& s, int) {
    while (s.Pause(50ms)) {
    }
  });
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.Port()) + "/";
  // Whether idle connections are closed or not (the same thread keeps both).
  for (const auto idle : {halyard::Options{}.idle_timeout, std::chrono::milliseconds(0)}) {
    SCOPED_TRACE(idle.count());
    halyard::Options o = Trusting();
    o.idle_timeout = idle;
    halyard::Session s(o);
    auto first = s.send_async({.url = url, .timeout = 5s});
    std::vector<std::future<halyard::Response>> timed;
    for (int i = 0; i < 3; ++i) timed.push_back(s.send_async({.url = url, .timeout = 300ms}));
    const auto start = Clock::now();
    for (auto& f : timed) {
      try {
        f.get();
        ADD_FAILURE() << "answered";
      } catch (const halyard::Error& e) {
        EXPECT_EQ(e.code(), halyard::errc::operation_timedout) << e.what();
      }
    }
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);  // still connecting
  }
}

// ------------------------------------------------------------------ the pool

TEST_F(SessionHTTP1, PoolSpreadsCallsUpToItsCap) {
  struct TCase {
    const char* Name;
    int Cap;  // 0: the default
    bool Cold;
    int Calls;        // made at once
    size_t Expected;  // connections that answer: exactly this many
    bool Proxied;     // through the logging proxy, which sees every connection made
  } cases[] = {
      {"default cap, cold Session", 0, true, 100, 6, false},
      {"default cap, cold Session, 2 calls", 0, true, 2, 2, false},
      {"default cap, cold Session, through a proxy", 0, true, 100, 6, true},
      {"cap 2, warm Session", 2, false, 100, 2, false},
      {"cap 1", 1, false, 100, 1, false},
      {"cap 1, cold Session, through a proxy", 1, true, 100, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    halyard::Options o = Trusting();
    if (c.Cap) o.max_http1_connections_per_origin = c.Cap;
    std::optional<TLoggingProxy> proxy;
    if (c.Proxied) o.proxy = proxy.emplace().URL("http");
    halyard::Session s(o);
    std::set<int> ports;
    if (!c.Cold) ports.insert(RemotePort(s.get(GolangH1() + "/reqinfo")));
    std::vector<std::future<halyard::Response>> calls;
    for (int i = 0; i < c.Calls; ++i) calls.push_back(s.get_async(GolangH1() + "/reqinfo"));
    for (auto& f : calls) {
      const halyard::Response r = f.get();
      EXPECT_EQ(r.http_version, "1.1");
      ports.insert(RemotePort(r));
    }
    EXPECT_EQ(ports.size(), c.Expected);
    // The HTTP/1.1 connections and the one HTTP/2 attempt that learnt the origin's protocol:
    // calls made while it was under way wait for it instead of trying HTTP/2 themselves.
    EXPECT_EQ(s.connections(), static_cast<int>(c.Expected) + 1);
    if (proxy) {
      EXPECT_EQ(proxy->Tunnels().size(), c.Expected + 1);
    }
  }
}

// A cleartext origin is asked with HTTP/2 at once (no ALPN to tell): its HTTP/1.1 answer to
// the preface ends the calls that went out on that connection, which go to the pool.
TEST_F(SessionHTTP1, ColdCleartextOriginOpensUpToThePoolsCap) {
  std::atomic<int> accepted{0};
  TLoopbackServer server([&](TLoopbackServer& s, int fd) {
    ++accepted;
    OnlyHTTP1([](TLoopbackServer& s, int fd) {
      // Kept alive: every request on the connection is answered.
      do {
        if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
      } while (s.ReadHead(fd).find("\r\n\r\n") != std::string::npos);
    })(s, fd);
  });
  halyard::Session s;
  std::vector<std::future<halyard::Response>> calls;
  for (int i = 0; i < 100; ++i) calls.push_back(s.get_async(server.URL("/plain")));
  for (auto& f : calls) EXPECT_EQ(f.get().body, "ok");
  EXPECT_EQ(s.connections(), accepted.load());
  EXPECT_LE(accepted.load(), 1 + halyard::Options{}.max_http1_connections_per_origin);
}

TEST_F(SessionHTTP1, IdleConnectionsCloseAndTheirThreadsEnd) {
  struct TCase {
    const char* Name;
    std::chrono::milliseconds Idle;
    bool Closed;
  } cases[] = {
      {"idle time passed", 300ms, true},
      {"default idle time", halyard::Options{}.idle_timeout, false},
  };
  EXPECT_EQ(halyard::Options{}.idle_timeout, 90s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    halyard::Options o = Trusting();
    o.idle_timeout = c.Idle;
    halyard::Session s(o);
    std::vector<std::future<halyard::Response>> calls;
    for (int i = 0; i < 4; ++i) calls.push_back(s.get_async(GolangH1() + "/reqinfo"));
    std::set<int> ports;
    for (auto& f : calls) ports.insert(RemotePort(f.get()));
    const int busy = Threads();
    std::this_thread::sleep_for(1200ms);
    const int later = Threads();
    const int port = RemotePort(s.get(GolangH1() + "/reqinfo"));
    if (c.Closed) {
      EXPECT_LE(later, busy - static_cast<int>(ports.size()));
      EXPECT_FALSE(ports.count(port));  // a new connection
    } else {
      EXPECT_TRUE(ports.count(port));  // kept
    }
  }
}

// ------------------------------------------------------------------ time-outs and bad answers

void TrickleHead(TLoopbackServer& s, int fd) {
  for (char ch : std::string("HTTP/1.1 200 OK\r\nX-Slow: ") + std::string(100, 'x'))
    if (!SendAll(fd, &ch, 1) || !s.Pause(200ms)) return;
}

void TrickleBody(TLoopbackServer& s, int fd) {
  if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")) return;
  for (int i = 0; i < 100; ++i)
    if (!SendAll(fd, "b", 1) || !s.Pause(200ms)) return;
}

// 16 KiB chunks every 5 ms, without end (bounded by the server's stop or the client's close).
void EndlessChunks(TLoopbackServer& s, int fd) {
  if (!SendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
  const std::string chunk = "4000\r\n" + std::string(0x4000, 'e') + "\r\n";
  while (SendAll(fd, chunk) && s.Pause(5ms)) {
  }
}

TEST_F(SessionHTTP1, TimeOutBoundsTheWholeCall) {
  struct TCase {
    const char* Name;
    void (*Serve)(TLoopbackServer&, int);
    bool OnData;
  } cases[] = {
      {"head one octet at a time", TrickleHead, false},
      {"body one octet at a time", TrickleBody, false},
      {"endless chunked body, kept", EndlessChunks, false},
      {"endless chunked body, streamed", EndlessChunks, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TLoopbackServer server(OnlyHTTP1(c.Serve));
    halyard::Session s;
    std::atomic<long long> streamed{0};
    halyard::Request r{.url = server.URL("/slow"), .timeout = 1500ms};
    if (c.OnData) r.on_data = [&](std::string_view piece) { streamed += piece.size(); };
    const auto start = Clock::now();
    try {
      s.send(std::move(r));
      ADD_FAILURE() << "no time-out";
    } catch (const halyard::Error& e) {
      EXPECT_EQ(e.value(), halyard::errc::operation_timedout) << e.what();
    }
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 2500ms);
    if (c.OnData) {
      EXPECT_GT(streamed.load(), 0);
    }
  }
}

TEST_F(SessionHTTP1, QueuedAndCancelledCallsEndOnTime) {
  // One connection: /endless holds it until its call is cancelled; anything else is answered.
  TLoopbackServer server([](TLoopbackServer& s, int fd) {
    const std::string head = s.ReadHead(fd);
    if (RefusedHTTP2(s, fd, head) || head.empty()) return;
    if (head.find(" /endless ") != std::string::npos)
      EndlessChunks(s, fd);
    else
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  halyard::Session s({.max_http1_connections_per_origin = 1});
  std::stop_source stop;
  std::atomic<long long> streamed{0};
  auto endless = s.send_async({.url = server.URL("/endless"),
                               .on_data = [&](std::string_view p) { streamed += p.size(); },
                               .stop = stop.get_token()});
  for (auto until = Clock::now() + 10s; streamed.load() == 0 && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(streamed.load(), 0);
  // Waiting for the busy connection counts against the time-out.
  const auto start = Clock::now();
  auto queued = s.send_async({.url = server.URL("/quick"), .timeout = 500ms});
  try {
    queued.get();
    ADD_FAILURE() << "no time-out";
  } catch (const halyard::Error& e) {
    EXPECT_EQ(e.value(), halyard::errc::operation_timedout) << e.what();
  }
  EXPECT_GE(Clock::now() - start, 500ms);
  EXPECT_LT(Clock::now() - start, 1500ms);
  // A cancelled exchange stops and frees its connection for the next call.
  stop.request_stop();
  try {
    endless.get();
    ADD_FAILURE() << "no error";
  } catch (const halyard::Error& e) {
    EXPECT_EQ(e.value(), halyard::errc::cancelled) << e.what();
  }
  EXPECT_EQ(s.send({.url = server.URL("/quick"), .timeout = 5s}).body, "ok");
}

TEST_F(SessionHTTP1, DestroyingTheSessionEndsAnEndlessCallAtOnce) {
  TLoopbackServer server(OnlyHTTP1(EndlessChunks));
  auto s = std::make_unique<halyard::Session>();
  std::atomic<long long> streamed{0};
  auto f = s->send_async({.url = server.URL("/endless"),
                          .on_data = [&](std::string_view p) { streamed += p.size(); }});
  for (auto until = Clock::now() + 10s; streamed.load() == 0 && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(streamed.load(), 0);
  const auto start = Clock::now();
  s.reset();
  EXPECT_LT(Clock::now() - start, 1s);
  try {
    f.get();
    ADD_FAILURE() << "no error";
  } catch (const halyard::Error& e) {
    EXPECT_EQ(e.value(), halyard::errc::session_closed) << e.what();
  }
}

TEST_F(SessionHTTP1, DeletingTheSessionInItsCallback) {
  auto* s = new halyard::Session(Trusting());
  ASSERT_EQ(s->get(GolangH1() + "/reqinfo").http_version, "1.1");
  auto other = s->send_async({.url = GolangH1() + "/clockstream"});  // one line a second
  std::promise<void> deleted;
  s->send({.url = GolangH1() + "/reqinfo"}, [&](halyard::Result<halyard::Response> r) {
    EXPECT_TRUE(r.ok());
    delete s;
    deleted.set_value();
  });
  ASSERT_EQ(deleted.get_future().wait_for(10s), std::future_status::ready);
  try {
    other.get();
    ADD_FAILURE() << "no error";
  } catch (const halyard::Error& e) {
    EXPECT_EQ(e.value(), halyard::errc::session_closed) << e.what();
  }
}

TEST_F(SessionHTTP1, OnDataThatThrowsEndsTheCall) {
  halyard::Session s(Trusting());
  ASSERT_EQ(s.get(GolangH1() + "/reqinfo").http_version, "1.1");
  int pieces = 0;
  try {
    s.send({.url = GolangH1() + "/file/gopher.png", .on_data = [&](std::string_view) {
              ++pieces;
              throw std::runtime_error("disk full");
            }});
    ADD_FAILURE() << "no error";
  } catch (const halyard::Error& e) {
    EXPECT_EQ(static_cast<int>(e.value()), 23) << e.what();  // curl's write error
    EXPECT_NE(std::string(e.what()).find("disk full"), std::string::npos) << e.what();
  }
  EXPECT_EQ(pieces, 1);
  EXPECT_EQ(s.get(GolangH1() + "/reqinfo").status, 200);
}

TEST_F(SessionHTTP1, MalformedAndCutAnswersAreNamedAsCurlNamesThem) {
  using namespace std::string_literals;
  struct TCase {
    const char* Name;
    std::string Answer;
    int Code;
    const char* Message;
  } cases[] = {
      {"NUL in a header", "HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 2\r\n\r\nok"s, 8,
       "Weird server reply"},
      {"NUL in the status line", "HTTP/1.1 200 O\0K\r\nContent-Length: 2\r\n\r\nok"s, 8,
       "Weird server reply"},
      {"not HTTP", "hello\r\n\r\n"s, 8, "Weird server reply"},
      {"nothing", ""s, 52, "Empty reply from server"},
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"s, 18,
       "Transfer closed with 90 bytes remaining to read"},
      {"endless status line", "HTTP/1.1 200 " + std::string(70000, 'x'), 100,
       "Too large response headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TLoopbackServer server(OnlyHTTP1([&c](TLoopbackServer&, int fd) { SendAll(fd, c.Answer); }));
    halyard::Session s;
    try {
      s.get(server.URL("/weird"));
      ADD_FAILURE() << "no error";
    } catch (const halyard::Error& e) {
      EXPECT_EQ(static_cast<int>(e.value()), c.Code) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(c.Message, 0), 0u) << e.what();
    }
  }
}

}  // namespace
