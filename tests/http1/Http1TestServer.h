#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for the client tests: it reads each request (head and
// a Content-Length or chunked body), records it with the number of the connection it came on, and
// answers with the next scripted reply, as raw octets ("{PORT}" stands for the server's port). A
// reply may close the connection afterwards. Several connections may be open at once; the server
// stops after its last reply or after ten seconds.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/NetTestServer.h"

struct TScriptedReply {
  std::string Raw;
  bool Close = false;  // close the connection after sending
};

struct TSeenRequest {
  std::string Head;  // request line and header lines, CR LF kept
  std::string Body;
  int Connection = 0;  // 1 for the first accepted connection
};

class THttp1TestServer {
 public:
  explicit THttp1TestServer(std::vector<TScriptedReply> AReplies) : FReplies(std::move(AReplies)) {
    FThread = std::thread([this] { Run(); });
  }
  ~THttp1TestServer() { Stop(); }
  uint16_t Port() const { return FListener.Port(); }
  std::string URL(const std::string& APath = "/") const {
    return "http://127.0.0.1:" + std::to_string(Port()) + APath;
  }
  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }
  std::vector<TSeenRequest> Requests() {
    std::lock_guard<std::mutex> guard(FLock);
    return FSeen;
  }
  int Connections() const { return FConnections.load(); }

 private:
  struct TConn {
    int Fd;
    int Number;
    std::string In;
  };

  void Run() {
    std::vector<TConn> conns;
    size_t next = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!FStop && next < FReplies.size() && std::chrono::steady_clock::now() < deadline) {
      std::vector<pollfd> fds{{FListener.Fd(), POLLIN, 0}};
      for (auto& c : conns) fds.push_back({c.Fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(FListener.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns.push_back({fd, ++FConnections, ""});
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        TConn& c = conns[i - 1];
        char buf[65536];
        ssize_t n = ::recv(c.Fd, buf, sizeof(buf), 0);
        if (n <= 0) {
          ::close(c.Fd);
          c.Fd = -1;
          continue;
        }
        c.In.append(buf, static_cast<size_t>(n));
        // Answer every complete request in the input.
        for (;;) {
          const size_t end = c.In.find("\r\n\r\n");
          if (end == std::string::npos || next >= FReplies.size()) break;
          const std::string head = c.In.substr(0, end + 4);
          size_t length = 0;
          std::string body;
          if (Lower(head).find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
            if (!Dechunk(c.In, end + 4, body, length)) break;
          } else {
            const size_t cl = Lower(head).find("\r\ncontent-length:");
            if (cl != std::string::npos) length = std::stoul(head.substr(cl + 17));
            if (c.In.size() < end + 4 + length) break;
            body = c.In.substr(end + 4, length);
          }
          {
            std::lock_guard<std::mutex> guard(FLock);
            FSeen.push_back({head, std::move(body), c.Number});
          }
          c.In.erase(0, end + 4 + length);
          const TScriptedReply& reply = FReplies[next++];
          std::string raw = reply.Raw;
          for (size_t at; (at = raw.find("{PORT}")) != std::string::npos;)
            raw.replace(at, 6, std::to_string(Port()));
          SendAll(c.Fd, raw);
          if (reply.Close) {
            ::shutdown(c.Fd, SHUT_WR);
            ::close(c.Fd);
            c.Fd = -1;
            break;
          }
        }
      }
      std::erase_if(conns, [](const TConn& c) { return c.Fd < 0; });
    }
    // Let the client read the last reply before the connections go.
    for (auto& c : conns) {
      ::shutdown(c.Fd, SHUT_WR);
      ::close(c.Fd);
    }
  }

  // A chunked body starting at AFrom in AIn: false until it is complete; then its data in
  // ABody and its framed length (through the last chunk's empty line) in ALength.
  static bool Dechunk(const std::string& AIn, size_t AFrom, std::string& ABody, size_t& ALength) {
    size_t at = AFrom;
    for (;;) {
      const size_t eol = AIn.find("\r\n", at);
      if (eol == std::string::npos) return false;
      const size_t size = std::stoul(AIn.substr(at, eol - at), nullptr, 16);
      if (size == 0) {
        if (AIn.compare(eol + 2, 2, "\r\n") != 0) return false;  // no trailers expected
        ALength = eol + 4 - AFrom;
        return true;
      }
      if (AIn.size() < eol + 2 + size + 2) return false;
      ABody.append(AIn, eol + 2, size);
      at = eol + 2 + size + 2;
    }
  }

  static std::string Lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  std::vector<TScriptedReply> FReplies;
  TTestListener FListener;
  std::thread FThread;
  std::atomic<bool> FStop{false};
  std::atomic<int> FConnections{0};
  std::mutex FLock;
  std::vector<TSeenRequest> FSeen;
};

// The lines of a request head, without their CR LF.
inline std::vector<std::string> HeadLines(const std::string& AHead) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = AHead.find("\r\n", start)) != std::string::npos; start = end + 2)
    if (end > start) lines.push_back(AHead.substr(start, end - start));
  return lines;
}
