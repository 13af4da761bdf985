#pragma once
// Scripted proxies for the proxy tests: a listener that runs one script per connection, the
// far end of a tunnel (ping, pong), and a SOCKS 5 proxy whose answers a test chooses.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/NetTestServer.h"

// Accepts one connection per script, in order, on one listener.
class TScriptedProxy {
 public:
  explicit TScriptedProxy(std::vector<std::function<void(int)>> AScripts) {
    FThread = std::thread([this, scripts = std::move(AScripts)] {
      for (const auto& script : scripts) {
        const int fd = FListener.Accept();
        if (fd < 0) return;
        script(fd);
        ::close(fd);
      }
    });
  }
  ~TScriptedProxy() { FThread.join(); }
  uint16_t Port() const { return FListener.Port(); }

 private:
  TTestListener FListener;
  std::thread FThread;
};

// Reads up to and including ATerminator (octet by octet, so nothing after it is taken).
inline std::string RecvUntil(int AFd, const std::string& ATerminator) {
  std::string data;
  while (data.size() < 65536 &&
         (data.size() < ATerminator.size() ||
          data.compare(data.size() - ATerminator.size(), ATerminator.size(), ATerminator) != 0)) {
    const std::string octet = RecvCount(AFd, 1);
    if (octet.empty()) break;
    data += octet;
  }
  return data;
}

// The far end of the tunnel.
inline void ServePing(int AFd) {
  if (RecvCount(AFd, 5) == "ping\n") SendAll(AFd, "pong\r\n");
  RecvCount(AFd, 1);
}

// A SOCKS 5 proxy that answers the greeting with AMethod, credentials with AAuthStatus and the
// request with AReply, recording everything it reads.
struct TSocks5Script {
  uint8_t Method = 0;
  uint8_t AuthStatus = 0;
  std::string Reply = std::string("\x05\x00\x00\x01\x0A\x00\x00\x05\x12\x34", 10);
  bool CloseAfterGreeting = false;
};

inline void RunSocks5(int AFd, const TSocks5Script& AScript, std::string& VReceived, bool ATunnel) {
  VReceived = RecvCount(AFd, 3);
  if (VReceived.size() < 3) return;
  if (AScript.CloseAfterGreeting) return;
  SendAll(AFd, std::string("\x05", 1) + char(AScript.Method));
  if (AScript.Method == 2) {
    std::string auth = RecvCount(AFd, 2);
    if (auth.size() < 2) return;
    auth += RecvCount(AFd, uint8_t(auth[1]) + 1);
    auth += RecvCount(AFd, uint8_t(auth.back()));
    VReceived += auth;
    SendAll(AFd, std::string("\x01", 1) + char(AScript.AuthStatus));
    if (AScript.AuthStatus != 0) return;
  } else if (AScript.Method != 0) {
    return;
  }
  std::string request = RecvCount(AFd, 4);
  if (request.size() < 4) return;
  switch (request[3]) {
    case 1: request += RecvCount(AFd, 4 + 2); break;
    case 4: request += RecvCount(AFd, 16 + 2); break;
    default:
      request += RecvCount(AFd, 1);
      request += RecvCount(AFd, uint8_t(request.back()) + 2);
  }
  VReceived += request;
  SendAll(AFd, AScript.Reply);
  if (ATunnel)
    ServePing(AFd);
  else
    RecvCount(AFd, 1);
}
