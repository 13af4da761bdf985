// The Session's connect settings that need no server: which hosts no_proxy names, which proxy
// a URL gets (its own or the environment's), and settings that cannot be used, refused before
// anything is sent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "halyard/connect_options.h"
#include "halyard/halyard.hpp"

using halyard::detail::NoProxyMatches;
using halyard::detail::ProxyFor;

// Checks, without contacting any server, how halyard decides whether and through which proxy to
// connect, and that connect settings it cannot use fail a Session's calls before any bytes leave.
// NoProxyMatches is driven by a table of list, host, port and expected match. ProxyFor is driven
// by a table of environment variables and Options. The last test points a Session at a loopback
// listener and checks each bad setting's errc and message. Environment variables are shared by the
// whole process, so the ProxyFor test clears all eight names before each row and again at the end.
TEST(NoProxy, NamesAddressesNetworksAndPorts) {
  struct {
    const char* List;
    const char* Host;
    int Port;
    bool Match;
  } const kCases[] = {
      {"example.org", "example.org", 443, true},
      {"example.org", "www.example.org", 443, true},
      {".example.org", "www.Example.ORG", 443, true},
      {"example.org", "badexample.org", 443, false},  // a suffix, not a subdomain
      {"www.example.org", "example.org", 443, false},
      {"a.test, example.org b.test", "example.org", 80, true},
      {"*", "anything", 1, true},
      {"", "example.org", 80, false},
      {"example.org:8080", "example.org", 8080, true},
      {"example.org:8080", "example.org", 80, false},
      {"127.0.0.1", "127.0.0.1", 80, true},
      {"127.0.0.1", "127.0.0.10", 80, false},
      {"10.0.0.0/8", "10.1.2.3", 80, true},
      {"10.0.0.0/8", "11.1.2.3", 80, false},
      {"10.0.0.0/8", "ten.example", 80, false},
      {"::1", "[::1]", 80, true},
      {"[::1]:8443", "::1", 8443, true},
      {"[::1]:8443", "::1", 443, false},
      {"fd00::/8", "fd12::1", 80, true},
  };
  // Each row is checked on its own, and the streamed text names the row, since a table loop
  // otherwise reports only this line.
  for (const auto& c : kCases)
    EXPECT_EQ(NoProxyMatches(c.List, c.Host, c.Port), c.Match)
        << "'" << c.List << "' for " << c.Host << ":" << c.Port;
}

TEST(ProxyFor, TheOptionsOrTheEnvironmentAsCurlReadsIt) {
  // Both spellings of each name are listed so every row starts from an environment with none of
  // them set; a value left by the shell or by an earlier row would change the result.
  const char* kVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                         "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  // The rows fix these rules. For http only lower-case http_proxy is read; for https either case
  // is read, and lower case wins. all_proxy is used only when the scheme's own variable is unset.
  // NO_PROXY is ignored once no_proxy is set. An Options no_proxy, even an empty one, replaces the
  // environment's. An Options proxy, even an empty one meaning none, replaces the environment's
  // proxy and ignores the environment's no_proxy, but not an Options no_proxy.
  struct {
    std::vector<std::pair<const char*, const char*>> Env;
    std::optional<std::string> Proxy, NoProxy;
    const char* Scheme;
    const char* Want;
  } const kCases[] = {
      {{{"http_proxy", "p:1"}}, {}, {}, "http", "p:1"},
      {{{"HTTP_PROXY", "p:1"}}, {}, {}, "http", ""},  // upper case is not read for http
      {{{"http_proxy", "p:1"}}, {}, {}, "https", ""},
      {{{"HTTPS_PROXY", "p:2"}}, {}, {}, "https", "p:2"},
      {{{"https_proxy", "p:1"}, {"HTTPS_PROXY", "p:2"}}, {}, {}, "https", "p:1"},
      {{{"ALL_PROXY", "p:3"}}, {}, {}, "http", "p:3"},
      {{{"http_proxy", "p:1"}, {"all_proxy", "p:3"}}, {}, {}, "http", "p:1"},
      {{{"http_proxy", "p:1"}, {"NO_PROXY", "h.test"}}, {}, {}, "http", ""},
      {{{"http_proxy", "p:1"}, {"no_proxy", "other"}, {"NO_PROXY", "h.test"}},
       {},
       {},
       "http",
       "p:1"},
      {{{"http_proxy", "p:1"}}, {}, std::string("h.test"), "http", ""},
      {{{"http_proxy", "p:1"}, {"no_proxy", "h.test"}}, {}, std::string(""), "http", "p:1"},
      {{{"http_proxy", "p:1"}}, std::string(""), {}, "http", ""},  // set empty: none
      {{{"http_proxy", "p:1"}}, std::string("q:9"), {}, "http", "q:9"},
      {{{"no_proxy", "h.test"}}, std::string("q:9"), {}, "http", "q:9"},  // not for a set proxy
      {{}, std::string("q:9"), std::string("*"), "http", ""},
  };
  for (const auto& c : kCases) {
    // Cleared at the start of every row, because setenv in the previous row leaves its variables
    // behind.
    for (const char* v : kVars) unsetenv(v);
    for (const auto& [name, value] : c.Env) setenv(name, value, 1);
    // proxy and no_proxy are std::optional: an unset member (the {} in the table) means the
    // environment is read, while an empty string is a value of its own.
    halyard::Options o;
    o.proxy = c.Proxy;
    o.no_proxy = c.NoProxy;
    // Every row asks for host h.test on port 80, so a no_proxy of h.test or "*" matches it.
    EXPECT_EQ(ProxyFor(o, c.Scheme, "h.test", 80), c.Want)
        << (c.Env.empty() ? "" : c.Env[0].first) << " " << c.Proxy.value_or("(unset)");
  }
  // Unset again so later tests in this process see no proxy variables.
  for (const char* v : kVars) unsetenv(v);
}

TEST(ConnectOptions, SettingsThatCannotBeUsedEndEveryCallBeforeAnythingIsSent) {
  // A listener that counts on being left alone.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  // Zero-initialised, so sin_port is 0 and bind picks a free port; getsockname below reads the
  // chosen port back into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // ntohs because sin_port is held in network byte order.
  const std::string port = std::to_string(ntohs(a.sin_port));
  // Says is text the error message must contain. The rows cover pins that cannot be used, a pin
  // file that cannot be read, and resolve entries that lack an address, give port 99999 or give a
  // name where an address belongs; these all fail with bad_argument. A client certificate file
  // that cannot be read, or a key without a certificate, fails with ssl_certproblem instead.
  struct {
    halyard::Options Options;
    halyard::errc Code;
    const char* Says;
  } const kCases[] = {
      {{.pinned_public_key = "sha256//abc"}, halyard::errc::bad_argument, "sha256//abc"},
      {{.pinned_public_key = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=;md5//x"},
       halyard::errc::bad_argument,
       "pinned public key"},
      {{.pinned_public_key = "/nonexistent/key.pem"}, halyard::errc::bad_argument, "key file"},
      {{.resolve = {"h.test:" + port}}, halyard::errc::bad_argument, "resolve entry"},
      {{.resolve = {"h.test:99999:127.0.0.1"}}, halyard::errc::bad_argument, "99999"},
      {{.resolve = {"h.test:" + port + ":localhost"}}, halyard::errc::bad_argument, "localhost"},
      {{.client_cert = "/nonexistent/cert.pem"}, halyard::errc::ssl_certproblem, "cert.pem"},
      {{.client_key = "/nonexistent/key.pem"},
       halyard::errc::ssl_certproblem,
       "without a client certificate"},
  };
  for (const auto& c : kCases) {
    halyard::Options o = c.Options;
    // An empty proxy means no proxy, as the ProxyFor rows show, so no proxy variable can send the
    // call anywhere but the listener.
    o.proxy = "";
    halyard::Session s(o);
    // Both schemes, because the settings must end plain http calls too, not only TLS ones.
    for (const char* scheme : {"http", "https"}) {
      try {
        s.get(std::string(scheme) + "://127.0.0.1:" + port + "/");
        ADD_FAILURE() << "no error for " << c.Says;
      } catch (const halyard::Error& e) {
        EXPECT_EQ(e.value(), c.Code) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.Says), std::string::npos) << e.what();
      }
    }
  }
  // The listener is nonblocking, so accept returning -1 with EAGAIN shows that no connection ever
  // reached its queue, under any row or scheme.
  EXPECT_EQ(::accept(listener, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);
}
