/*
 * Each factory builds a TDaemon, whose private constructor picks a free loopback port and makes a
 * temporary folder. It writes the proxy's configuration there and calls Start. Start spawns the
 * program with its output captured and polls the port until a connection succeeds, throwing if the
 * program ends first or never listens. Stop signals the process, waits, then kills it; the
 * destructor calls Stop and removes the folder.
 */
#pragma once
// Real proxies for the integration tests: squid (HTTP CONNECT), danted (SOCKS 4 and 5) and
// microsocks (SOCKS 5 with user name and password). Each runs in the foreground from a private
// configuration in a temporary folder, listens on 127.0.0.1 on a free port, admits only
// loopback clients and targets, and is stopped (by its process id) when the object goes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace proxytest {

// Binding with port 0 (left zero by a{}) lets the kernel pick a free port, which getsockname reads
// back; the socket is closed, so the daemon binds the port afterwards.
inline uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A connect that succeeds means something listens on the port; Start polls with this.
inline bool Accepts(uint16_t APort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(APort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

inline void WriteFile(const std::string& AName, const std::string& AText, mode_t AMode = 0644) {
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before chmod.
  std::ofstream(AName) << AText;
  ::chmod(AName.c_str(), AMode);
}

inline std::string ReadFile(const std::string& AName) {
  std::ifstream in(AName);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One proxy process; its output goes to <folder>/output.txt.
class TDaemon {
 public:
  TDaemon(const TDaemon&) = delete;
  TDaemon& operator=(const TDaemon&) = delete;
  // The process is stopped before its folder, which holds its configuration and output, is
  // removed.
  ~TDaemon() {
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(FFolder, ignored);
  }

  uint16_t Port() const { return FPort; }
  const std::string& Folder() const { return FFolder; }
  std::string Output() const { return ReadFile(FFolder + "/output.txt"); }

  // squid with CONNECT for loopback only; with AUser, Basic authentication is required.
  static std::unique_ptr<TDaemon> Squid(const std::string& AUser = "",
                                        const std::string& APassword = "") {
    // The constructor is private, so std::make_unique cannot reach it; new is called here.
    auto d = std::unique_ptr<TDaemon>(new TDaemon("squid"));
    std::string conf =
        "http_port 127.0.0.1:" + std::to_string(d->FPort) + "\n" +
        "pid_filename " + d->FFolder + "/squid.pid\n"
        "cache_log /dev/null\naccess_log none\ncache deny all\ncache_mem 4 MB\n"
        "coredump_dir " + d->FFolder + "\n"
        "icp_port 0\nhtcp_port 0\npinger_enable off\ndns_nameservers 127.0.0.1\n"
        "shutdown_lifetime 0 seconds\n"
        "acl from_lo src 127.0.0.1/32\nacl to_lo dst 127.0.0.1/32 ::1\n"
        "http_access deny !from_lo\nhttp_access deny !to_lo\n";
    // Requests are first refused unless both source and target are loopback, then allowed for an
    // authenticated user, or for all when there is no user.
    if (!AUser.empty()) {
      const std::string passwd = d->FFolder + "/passwd";
      WriteFile(passwd, AUser + ":" + Crypt(APassword) + "\n");
      conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + passwd + "\n" +
              "auth_param basic realm halyard\nacl authed proxy_auth REQUIRED\n"
              "http_access allow authed\n";
    } else {
      conf += "http_access allow all\n";
    }
    // Anything not allowed above, such as an unauthenticated request, ends here.
    conf += "http_access deny all\n";
    WriteFile(d->FFolder + "/squid.conf", conf);
    // A service name of its own keeps two instances apart.
    d->Start({"/usr/sbin/squid", "-N", "-n", "halyard" + std::to_string(d->FPort), "-f",
              d->FFolder + "/squid.conf"});
    return d;
  }

  // danted speaking SOCKS 4 and 5 without authentication.
  static std::unique_ptr<TDaemon> Dante() {
    auto d = std::unique_ptr<TDaemon>(new TDaemon("danted"));
    std::string conf = "logoutput: " + d->FFolder + "/danted.log\n" +
                       "internal: 127.0.0.1 port = " + std::to_string(d->FPort) + "\n" +
                       "external: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n";
    // The user lines are added only when running as root.
    if (::geteuid() == 0) conf += "user.privileged: root\nuser.unprivileged: nobody\n";
    conf +=
        "client pass {\n  from: 127.0.0.1/32 to: 0.0.0.0/0\n}\n"
        "socks pass {\n  from: 127.0.0.1/32 to: 127.0.0.1/32\n  command: connect\n}\n"
        "socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n}\n";
    WriteFile(d->FFolder + "/danted.conf", conf);
    d->Start({"/usr/sbin/danted", "-f", d->FFolder + "/danted.conf", "-p",
              d->FFolder + "/danted.pid"});
    return d;
  }

  // microsocks (SOCKS 5) requiring AUser and APassword.
  static std::unique_ptr<TDaemon> MicroSocks(const std::string& AUser,
                                             const std::string& APassword) {
    auto d = std::unique_ptr<TDaemon>(new TDaemon("microsocks"));
    // The credentials are passed on the command line.
    d->Start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(d->FPort), "-u",
              AUser, "-P", APassword});
    return d;
  }

 private:
  // The port is chosen before the folder is made.
  explicit TDaemon(const std::string& AName) : FPort(FreePort()) {
    std::string pattern = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    pattern += "/halyard-" + AName + "-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so the string's own buffer is passed.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    FFolder = pattern;
    // squid started as root reads its files as its own unprivileged user.
    ::chmod(FFolder.c_str(), 0755);
  }

  // Gives an empty string if the command cannot be run; trailing line breaks from its output are
  // stripped.
  static std::string Crypt(const std::string& APassword) {
    // basic_ncsa_auth reads Apache MD5 ("$apr1$") hashes; openssl makes one.
    std::string out;
    const std::string cmd = "openssl passwd -apr1 '" + APassword + "'";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof(buf), p)) out += buf;
      ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  void Start(const std::vector<std::string>& AArgs) {
    // Checking first gives a clear message instead of a failed spawn.
    if (::access(AArgs[0].c_str(), X_OK) != 0)
      throw std::runtime_error(AArgs[0] + " is missing (scripts/setup installs it)");
    std::vector<char*> argv;
    for (const auto& a : AArgs) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = FFolder + "/output.txt";
    // Output goes to output.txt, errors are joined to it through descriptor 2, and input comes
    // from /dev/null.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int rc = ::posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + AArgs[0]);
    // 200 rounds of 100 ms make the 20-second limit.
    for (int i = 0; i < 200; ++i) {  // at most 20 s
      if (Accepts(FPort)) return;
      int status;
      // WNOHANG reaps a child that has already ended; clearing FPid keeps Stop from signalling a
      // process id that was reaped.
      if (::waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = -1;
        throw std::runtime_error(AArgs[0] + " ended at start:\n" + Output());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Stops the process that never listened before reporting it.
    Stop();
    throw std::runtime_error(AArgs[0] + " did not listen within 20 s:\n" + Output());
  }

  void Stop() {
    // No process is running, because none was started or it was already reaped.
    if (FPid <= 0) return;
    ::kill(FPid, SIGTERM);
    int status;
    // 100 rounds of 100 ms after SIGTERM, then SIGKILL and a blocking wait.
    for (int i = 0; i < 100; ++i) {  // at most 10 s, then hard
      if (::waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, &status, 0);
    FPid = -1;
  }

  uint16_t FPort;
  std::string FFolder;
  pid_t FPid = -1;
};

}  // namespace proxytest
