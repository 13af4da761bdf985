#pragma once
// A fake server of the tests' own: a Python script of the tests' folders run as a child process
// on 127.0.0.1 with one argument (its mode). It prints its port on its first line, and is
// killed when this object goes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "halyard_test_paths.h"

class TFakeScript {
 public:
  // aScript relative to tests/; aLog, when set, is given to the script as FAKE_H2_LOG.
  TFakeScript(const std::string& aScript, const std::string& aMode, const std::string& aLog = "") {
    const std::string script =
        (std::filesystem::path(HALYARD_SOURCE_DIR) / "tests" / aScript).string();
    int out[2];
    if (pipe(out) != 0) return;
    FPid = fork();
    if (FPid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      if (!aLog.empty()) setenv("FAKE_H2_LOG", aLog.c_str(), 1);
      execl("/usr/bin/python3", "python3", script.c_str(), aMode.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(out[0]);
    FPort = line.empty() ? 0 : std::stoi(line);
  }
  ~TFakeScript() {
    if (FPid <= 0) return;
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
  TFakeScript(const TFakeScript&) = delete;
  TFakeScript& operator=(const TFakeScript&) = delete;
  int Port() const { return FPort; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(FPort); }

 private:
  pid_t FPid = -1;
  int FPort = 0;
};
