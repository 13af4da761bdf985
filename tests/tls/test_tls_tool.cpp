// `halyard tls` run as a user runs it, against the in-process TLS server, once per provider.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tests/tls/TlsTestPeer.h"

namespace {

const TTestPKI& ToolPKI() {
  static TTestPKI pki;
  return pki;
}

// Runs the tool with AArgs; returns its exit status and both output streams.
int RunTool(const std::string& AArgs, std::string& VOutput) {
#ifdef HALYARD_TOOL
  FILE* p = ::popen((std::string(HALYARD_TOOL) + " tls " + AArgs + " 2>&1").c_str(), "r");
  char buf[4096];
  VOutput.clear();
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) VOutput.append(buf, n);
  int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#else
  (void)AArgs;
  (void)VOutput;
  return -1;
#endif
}

// A text the output holds; with After, it comes after the first AFTER, which must be there.
struct TToolExpect {
  std::string Text;
  std::string After = "";
};

// One run of the tool: the arguments ({port} and {ca} stand for the server's port and
// " --cafile CA"), its exit status, what it prints and what the server saw of it.
struct TToolRun {
  std::string Args;
  int Status;
  std::vector<TToolExpect> Expect = {};
  std::string SeenServerName = "";  // checked when not empty
  std::string SeenALPNOffer = "";   // checked when not empty
};

struct TToolProvider {
  const char* Name;
  bool Built;
  std::vector<TToolRun> Connecting;  // in order, against one server
  std::vector<TToolRun> Refused;     // usage errors: no connection
};

#ifdef HALYARD_TOOL
constexpr bool kToolBuilt = true;
#else
constexpr bool kToolBuilt = false;
#endif
#ifdef HALYARD_HAVE_GNUTLS
constexpr bool kGnuTLSBuilt = kToolBuilt;
#else
constexpr bool kGnuTLSBuilt = false;
#endif

const TToolExpect kCertificateLines[] = {{"alpn:         h2\n"},
                                         {"subject:      /CN=localhost\n"},
                                         {"issuer:       /CN=Halyard Test CA\n"},
                                         {"verification: passed\n"}};

std::vector<TToolExpect> Negotiated(std::vector<TToolExpect> aMore) {
  std::vector<TToolExpect> all(std::begin(kCertificateLines), std::end(kCertificateLines));
  all.insert(all.end(), aMore.begin(), aMore.end());
  return all;
}

const TToolProvider kProviders[] = {
    {"OpenSSL",
     kToolBuilt,
     {{"localhost:{port}{ca}", 0, Negotiated({{"peer:         127.0.0.1:{port}"}}), "localhost"},
      {"127.0.0.1:{port}{ca} --servername wrong.example",
       1,
       {{"Error connecting with SSL."}, {"verification: failed (hostname mismatch)"}},
       "wrong.example"},
      {"127.0.0.1:{port} --servername wrong.example --insecure", 0, {{"verification: off"}}}},
     {{"", 2}}},
    {"GnuTLS",
     kGnuTLSBuilt,
     {{"localhost:{port} --provider gnutls{ca}", 0, Negotiated({{"tls version:  TLS1.3\n"}})},
      {"127.0.0.1:{port} --provider gnutls{ca} --servername wrong.example",
       1,
       {{"SChannelCertificateRejected: SChannel initialization error: gnutls_handshake: "},
        {"The name in the certificate does not match", "verification: failed ("}},
       "wrong.example"},
      {"localhost:{port} --provider gnutls --insecure --tls1.2 --alpn x,h2",
       0,
       {{"tls version:  TLS1.2\n"}, {"verification: off"}},
       "",
       std::string("\x01x\x02h2")},
      // Without the CA the chain is refused; the server sees the connection end in its
      // handshake.
      {"localhost:{port} --provider gnutls", 1, {{"The certificate issuer is unknown."}}}},
     {{"localhost:{port} --provider schannel", 2}}},
};

std::string Substitute(std::string aText, const std::string& aPort) {
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"{port}", aPort},
                                    {"{ca}", " --cafile " + ToolPKI().CAFile}})
    for (size_t at; (at = aText.find(name)) != std::string::npos;)
      aText.replace(at, name.size(), value);
  return aText;
}

void CheckRun(const TToolRun& aRun, const std::string& aPort) {
  const std::string args = Substitute(aRun.Args, aPort);
  SCOPED_TRACE("halyard tls " + args);
  std::string out;
  EXPECT_EQ(RunTool(args, out), aRun.Status) << out;
  for (const TToolExpect& e : aRun.Expect) {
    size_t from = 0;
    if (!e.After.empty()) {
      from = out.find(e.After);
      ASSERT_NE(from, std::string::npos) << out;
    }
    EXPECT_NE(out.find(Substitute(e.Text, aPort), from), std::string::npos) << out;
  }
}

// Names the provider in failure messages (not its bytes).
void PrintTo(const TToolProvider& aProvider, std::ostream* aOut) {
  *aOut << aProvider.Name;
}

class HalyardTlsTool : public ::testing::TestWithParam<TToolProvider> {};

}  // namespace

TEST_P(HalyardTlsTool, PrintsNegotiationAndRefusesWrongHostName) {
  const TToolProvider& provider = GetParam();
  if (!provider.Built)
    GTEST_SKIP() << "the halyard tool or the " << provider.Name << " provider is not built";
  TTlsTestServer server(
      {&ToolPKI(), "h2", false, static_cast<int>(provider.Connecting.size()), nullptr});
  const std::string port = std::to_string(server.Port());
  for (const TToolRun& run : provider.Connecting) CheckRun(run, port);
  server.Join();
  ASSERT_EQ(server.Seen.size(), provider.Connecting.size());
  for (size_t i = 0; i < provider.Connecting.size(); ++i) {
    const TToolRun& run = provider.Connecting[i];
    if (!run.SeenServerName.empty()) {
      EXPECT_EQ(server.Seen[i].ServerName, run.SeenServerName) << i;
    }
    if (!run.SeenALPNOffer.empty()) {
      EXPECT_EQ(server.Seen[i].ALPNOffer, run.SeenALPNOffer) << i;
    }
  }
  for (const TToolRun& run : provider.Refused) CheckRun(run, port);
}

INSTANTIATE_TEST_SUITE_P(Providers, HalyardTlsTool, ::testing::ValuesIn(kProviders),
                         [](const ::testing::TestParamInfo<TToolProvider>& aInfo) {
                           return std::string(aInfo.param.Name);
                         });
