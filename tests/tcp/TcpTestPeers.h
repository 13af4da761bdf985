#pragma once
// Loopback peers for the TCP client tests, and a pump for the main thread.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"
#include "tests/net/NetTestServer.h"

// Runs posted calls on the main thread until Done holds or ATimeout ms passed.
template <class F>
bool PumpUntil(F Done, int ATimeout = 10000) {
  for (int waited = 0; !Done(); waited += 5) {
    if (waited >= ATimeout) return false;
    CheckSynchronize(5);
  }
  return true;
}

// Serves connections on 127.0.0.1 one thread each: AScript(fd, connection number), or, without
// a script, echoes until the client closes. Keeps what each connection received.
class TTcpPeer {
 public:
  using TScript = std::function<void(int AFd, int AIndex, TTcpPeer& APeer)>;
  explicit TTcpPeer(TScript AScript = nullptr) : FScript(std::move(AScript)) {
    FAcceptor = std::thread([this] {
      while (!FStop) {
        int fd = FListener.Accept(50);
        if (fd < 0) continue;
        int index;
        {
          std::lock_guard<std::mutex> lock(FLock);
          index = static_cast<int>(FReceived.size());
          FReceived.emplace_back();
          FFds.push_back(fd);
        }
        FWorkers.emplace_back([this, fd, index] {
          if (FScript)
            FScript(fd, index, *this);
          else
            Echo(fd, index);
          ::shutdown(fd, SHUT_RDWR);
        });
      }
    });
  }
  ~TTcpPeer() {
    FStop = true;
    FAcceptor.join();
    {
      std::lock_guard<std::mutex> lock(FLock);
      for (int fd : FFds) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& w : FWorkers) w.join();
    for (int fd : FFds) ::close(fd);
  }
  uint16_t Port() const { return FListener.Port(); }
  int Connections() {
    std::lock_guard<std::mutex> lock(FLock);
    return static_cast<int>(FReceived.size());
  }
  std::string Received(int AIndex) {
    std::lock_guard<std::mutex> lock(FLock);
    return AIndex < static_cast<int>(FReceived.size()) ? FReceived[static_cast<size_t>(AIndex)] : "";
  }
  // Reads until the client closes or AStop says so after a read; keeps the bytes.
  void ReadInto(int AFd, int AIndex, const std::function<bool()>& AStop = nullptr) {
    char buf[65536];
    while (!FStop) {
      pollfd p{AFd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(AFd, buf, sizeof(buf), 0);
      if (n <= 0) return;
      Keep(AIndex, buf, static_cast<size_t>(n));
      if (AStop && AStop()) return;
    }
  }
  static void SendAll(int AFd, const std::string& AData) {
    size_t off = 0;
    while (off < AData.size()) {
      ssize_t n = ::send(AFd, AData.data() + off, AData.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

 private:
  void Keep(int AIndex, const char* AData, size_t ALength) {
    std::lock_guard<std::mutex> lock(FLock);
    FReceived[static_cast<size_t>(AIndex)].append(AData, ALength);
  }
  void Echo(int AFd, int AIndex) {
    char buf[65536];
    while (!FStop) {
      pollfd p{AFd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(AFd, buf, sizeof(buf), 0);
      if (n <= 0) return;
      Keep(AIndex, buf, static_cast<size_t>(n));
      SendAll(AFd, std::string(buf, static_cast<size_t>(n)));
    }
  }

  TScript FScript;
  TTestListener FListener;
  std::atomic<bool> FStop{false};
  std::thread FAcceptor;
  std::vector<std::thread> FWorkers;
  std::mutex FLock;
  std::vector<std::string> FReceived;
  std::vector<int> FFds;
};
