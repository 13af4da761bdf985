// `halyard tls` run as a user runs it, against the in-process TLS server.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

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

}  // namespace

TEST(HalyardTls, PrintsNegotiationAndRefusesWrongHostName) {
#ifndef HALYARD_TOOL
  GTEST_SKIP() << "the halyard tool is not built";
#endif
  TTlsTestServer server({&ToolPKI(), "h2", false, 3, nullptr});
  const std::string port = std::to_string(server.Port());
  const std::string ca = " --cafile " + ToolPKI().CAFile;
  std::string out;

  EXPECT_EQ(RunTool("localhost:" + port + ca, out), 0) << out;
  EXPECT_NE(out.find("alpn:         h2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("subject:      /CN=localhost\n"), std::string::npos) << out;
  EXPECT_NE(out.find("issuer:       /CN=Halyard Test CA\n"), std::string::npos) << out;
  EXPECT_NE(out.find("verification: passed\n"), std::string::npos) << out;
  EXPECT_NE(out.find("peer:         127.0.0.1:" + port), std::string::npos) << out;

  EXPECT_EQ(RunTool("127.0.0.1:" + port + ca + " --servername wrong.example", out), 1) << out;
  EXPECT_NE(out.find("Error connecting with SSL."), std::string::npos) << out;
  EXPECT_NE(out.find("verification: failed (hostname mismatch)"), std::string::npos) << out;

  EXPECT_EQ(RunTool("127.0.0.1:" + port + " --servername wrong.example --insecure", out), 0) << out;
  EXPECT_NE(out.find("verification: off"), std::string::npos) << out;
  server.Join();
  ASSERT_EQ(server.Seen.size(), 3u);
  EXPECT_EQ(server.Seen[0].ServerName, "localhost");
  EXPECT_EQ(server.Seen[1].ServerName, "wrong.example");

  EXPECT_EQ(RunTool("", out), 2);  // no host: a usage error
}
