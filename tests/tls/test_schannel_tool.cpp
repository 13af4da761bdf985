// `halyard tls --provider gnutls` run as a user runs it, against the in-process TLS server.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/tls/TlsTestPeer.h"

namespace {

const TTestPKI& ToolPKI() {
  // A function-local static: the PKI is built on first use and shared by every later call.
  static TTestPKI pki;
  return pki;
}

// The tool runs through the shell with stderr merged into stdout; the result is its exit status,
// or -1 if it did not exit normally or is not built.
int RunTool(const std::string& AArgs, std::string& VOutput) {
#ifdef HALYARD_TOOL
  FILE* p = ::popen((std::string(HALYARD_TOOL) + " tls " + AArgs + " 2>&1").c_str(), "r");
  char buf[4096];
  VOutput.clear();
  // Reads until fread returns 0, so the whole combined output is captured before pclose.
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) VOutput.append(buf, n);
  int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#else
  (void)AArgs;
  (void)VOutput;
  return -1;
#endif
}

}  // namespace

TEST(HalyardTlsGnuTLS, PrintsNegotiationAndRefusesWrongHostName) {
#if !defined(HALYARD_TOOL) || !defined(HALYARD_HAVE_GNUTLS)
  GTEST_SKIP() << "the halyard tool or the GnuTLS provider is not built";
#endif
  // The 4 matches the four runs below that reach a handshake; Seen must hold exactly that many
  // after Join.
  TTlsTestServer server({&ToolPKI(), "h2", false, 4, nullptr});
  const std::string port = std::to_string(server.Port());
  const std::string gnutls = " --provider gnutls --cafile " + ToolPKI().CAFile;
  std::string out;

  EXPECT_EQ(RunTool("localhost:" + port + gnutls, out), 0) << out;
  EXPECT_NE(out.find("alpn:         h2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tls version:  TLS1.3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("subject:      /CN=localhost\n"), std::string::npos) << out;
  EXPECT_NE(out.find("issuer:       /CN=Halyard Test CA\n"), std::string::npos) << out;
  EXPECT_NE(out.find("verification: passed\n"), std::string::npos) << out;

  // A server name that the certificate does not carry must end the run with exit status 1.
  EXPECT_EQ(RunTool("127.0.0.1:" + port + gnutls + " --servername wrong.example", out), 1) << out;
  EXPECT_NE(out.find("SChannelError: SChannel initialization error: gnutls_handshake: "),
            std::string::npos)
      << out;
  // The reason is searched for only from this marker on, so it must appear inside the failed
  // verdict.
  const size_t verdict = out.find("verification: failed (");
  ASSERT_NE(verdict, std::string::npos) << out;
  EXPECT_NE(out.find("The name in the certificate does not match", verdict), std::string::npos)
      << out;

  // --alpn x,h2 offers two names, which the server sees as "\x01x\x02h2", each name preceded by
  // its length.
  EXPECT_EQ(RunTool("localhost:" + port + " --provider gnutls --insecure --tls1.2 --alpn x,h2", out),
            0)
      << out;
  EXPECT_NE(out.find("tls version:  TLS1.2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("verification: off"), std::string::npos) << out;

  // Without the CA the chain is refused; the server sees the connection end in its handshake.
  EXPECT_EQ(RunTool("localhost:" + port + " --provider gnutls", out), 1) << out;
  EXPECT_NE(out.find("The certificate issuer is unknown."), std::string::npos) << out;
  // Join comes before Seen is read, so all four handshakes have been recorded.
  server.Join();
  ASSERT_EQ(server.Seen.size(), 4u);
  EXPECT_EQ(server.Seen[1].ServerName, "wrong.example");
  EXPECT_EQ(server.Seen[2].ALPNOffer, std::string("\x01x\x02h2"));

  // This run comes after Join and must exit with 2, so it adds no entry to Seen.
  EXPECT_EQ(RunTool("localhost:" + port + " --provider schannel", out), 2) << out;
}
