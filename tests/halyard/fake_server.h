#pragma once
// Servers of the Session tests' own on 127.0.0.1, each killed when it goes: a fake server (a
// script of the tests' folders and its argument) and nghttpd speaking HTTP/2 in clear.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/FakeScript.h"

// A fake server on 127.0.0.1 (a script of the tests' folders and its argument), killed when
// done.
class FakeServer : public TFakeScript {
 public:
  FakeServer(const std::string& aScript, const std::string& aMode) : TFakeScript(aScript, aMode) {}
};

// nghttpd without TLS serving aRoot on a free port (ready within 5 s, else Port() is 0).
class H2cServer {
 public:
  explicit H2cServer(const std::string& aRoot) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      FPort = ntohs(a.sin_port);
    ::close(s);
    if (!FPort) return;
    FPid = fork();
    if (FPid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      const std::string port = std::to_string(FPort);
      execlp("nghttpd", "nghttpd", "--no-tls", "-a", "127.0.0.1", "-d", aRoot.c_str(), port.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {  // until it listens
      const int c = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(FPort));
      const bool up = ::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
      ::close(c);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FPort = 0;
  }
  ~H2cServer() {
    if (FPid <= 0) return;
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
  int Port() const { return FPort; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(FPort); }

 private:
  pid_t FPid = -1;
  int FPort = 0;
};
