#pragma once
// The scriptable HTTP/2 peer (test_client_peer.py, cleartext with prior knowledge) on
// 127.0.0.1, run as a child process: it prints its port, and ends when its standard input
// closes.
#include "halyard_test_paths.h"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

class ClientPeer {
 public:
  ClientPeer() {
    const std::string script =
        std::string(HALYARD_SOURCE_DIR) + "/tests/http2/test_client_peer.py";
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    FPid = fork();
    if (FPid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    FStdin = in[1];
    std::string line;
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(out[0]);
    FPort = line.empty() ? 0 : std::stoi(line);
  }
  ~ClientPeer() {
    if (FStdin >= 0) close(FStdin);
    if (FPid > 0) {
      for (int i = 0; i < 50 && waitpid(FPid, nullptr, WNOHANG) == 0; ++i) usleep(20000);
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
  }
  int Port() const { return FPort; }

 private:
  pid_t FPid = -1;
  int FStdin = -1;
  int FPort = 0;
};
