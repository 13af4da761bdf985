#pragma once
// Loopback peers for the networking tests: a listener on 127.0.0.1 or ::1 (free port) and a
// one-connection server that runs a script on the accepted socket in its own thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

class TTestListener {
 public:
  explicit TTestListener(bool AIPv6 = false, int ABacklog = 8) {
    FFd = ::socket(AIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_storage addr{};
    socklen_t len;
    if (AIPv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(*a);
    }
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(FFd, ABacklog) != 0)
      throw std::runtime_error("test listener failed");
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(AIPv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }
  ~TTestListener() { ::close(FFd); }
  TTestListener(const TTestListener&) = delete;
  TTestListener& operator=(const TTestListener&) = delete;

  uint16_t Port() const { return FPort; }
  int Fd() const { return FFd; }
  // The next connection within ATimeout ms, or -1.
  int Accept(int ATimeout = 5000) {
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, ATimeout) != 1) return -1;
    return ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int FFd = -1;
  uint16_t FPort = 0;
};

// Accepts one connection and runs AScript on it; the socket is closed after the script.
class TTestServer {
 public:
  explicit TTestServer(std::function<void(int AFd)> AScript, bool AIPv6 = false)
      : FListener(AIPv6) {
    FThread = std::thread([this, script = std::move(AScript)] {
      int fd = FListener.Accept();
      if (fd < 0) return;
      script(fd);
      ::close(fd);
    });
  }
  ~TTestServer() { Join(); }
  uint16_t Port() const { return FListener.Port(); }
  void Join() {
    if (FThread.joinable()) FThread.join();
  }

 private:
  TTestListener FListener;
  std::thread FThread;
};

inline void SendAll(int AFd, const std::string& AData) {
  size_t done = 0;
  while (done < AData.size()) {
    ssize_t n = ::send(AFd, AData.data() + done, AData.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Up to ACount bytes, stopping early when the peer closes or nothing arrives for 5 s.
inline std::string RecvCount(int AFd, size_t ACount) {
  std::string data;
  char buf[65536];
  while (data.size() < ACount) {
    pollfd p{AFd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    ssize_t n = ::recv(AFd, buf, std::min(sizeof(buf), ACount - data.size()), 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Closes with a reset instead of a FIN.
inline void ResetClose(int AFd) {
  linger l{1, 0};
  ::setsockopt(AFd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

// The calling thread's kernel id, for BlockedInKernel.
inline int CurrentTid() {
  return static_cast<int>(::gettid());
}

// True once thread ATid sleeps inside a blocking call (poll, recv...) and stays there: a
// close-while-blocked test must not close before the reader really waits.
inline bool BlockedInKernel(int ATid, int ATimeoutMs = 5000) {
  const std::string path = "/proc/self/task/" + std::to_string(ATid) + "/stat";
  int quiet = 0;
  for (int waited = 0; waited < ATimeoutMs; ++waited) {
    std::string stat;
    if (FILE* f = ::fopen(path.c_str(), "r")) {
      char buf[512];
      size_t n = ::fread(buf, 1, sizeof(buf) - 1, f);
      ::fclose(f);
      stat.assign(buf, n);
    }
    const size_t paren = stat.rfind(')');
    const bool sleeping = paren != std::string::npos && paren + 2 < stat.size() &&
                          stat[paren + 2] == 'S';
    quiet = sleeping ? quiet + 1 : 0;
    if (quiet >= 20) return true;  // asleep for 20 consecutive checks
    ::usleep(1000);
  }
  return false;
}
