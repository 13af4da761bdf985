// Name resolution: international names reach the resolver in their ASCII form whatever the
// process locale, and a connect time-out bounds the lookup too.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <memory>
#include <string>
#include <thread>

#include "net/IdStackLinux.h"
#include "net/IdTCPClient.h"
#include "platform/SysUtils.h"
#include "tests/net/StackTestSupport.h"

namespace {

int AnswerIPv4(const char* AIP, std::vector<sockaddr_storage>& VAddrs) {
  sockaddr_storage addr{};
  auto* a = reinterpret_cast<sockaddr_in*>(&addr);
  a->sin_family = AF_INET;
  inet_pton(AF_INET, AIP, &a->sin_addr);
  VAddrs.push_back(addr);
  return 0;
}

}  // namespace

TEST(Resolve, InternationalNamesGoOutInASCIIWhateverTheLocale) {
  ASSERT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
  TStackUser user;
  std::vector<std::string> asked;
  TLookupOverride lookup([&](const std::string& AHost, int, std::vector<sockaddr_storage>& VAddr,
                              int&) {
    asked.push_back(AHost);
    return AnswerIPv4("192.0.2.7", VAddr);
  });
  struct TCase {
    const char* Name;
    const char* ASCII;
  };
  const TCase cases[] = {
      {"b\xC3\xBC" "cher.example", "xn--bcher-kva.example"},
      {"B\xC3\x9C" "CHER.example", "xn--bcher-kva.example"},  // mapped to lower case
      {"\xE6\x97\xA5\xE6\x9C\xAC.jp", "xn--wgv71a.jp"},
      {"plain.example", "plain.example"},                      // ASCII stays as it is
  };
  for (const auto& c : cases) {
    asked.clear();
    EXPECT_EQ(GStack->ResolveHost(c.Name, Id_IPv4), "192.0.2.7") << c.ASCII;
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], c.ASCII);
  }
  // No ASCII form (a lone combining mark): "Host not found." without asking the resolver.
  asked.clear();
  try {
    GStack->ResolveHost("\xCC\x81x.example", Id_IPv4);
    FAIL();
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), Id_WSAHOST_NOT_FOUND);
  }
  EXPECT_TRUE(asked.empty());
}

TEST(Resolve, ConnectTimeOutBoundsTheLookup) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  TLookupOverride lookup([release](const std::string&, int, std::vector<sockaddr_storage>& VAddr,
                                    int&) {
    for (int i = 0; i < 500 && !*release; ++i)  // a resolver that does not answer for 5 s
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return AnswerIPv4("127.0.0.1", VAddr);
  });
  TIdTCPClient client;
  client.SetConnectTimeout(200);
  const uint64_t start = GetTickCount64();
  try {
    client.Connect("slow.example", 9);
    ADD_FAILURE() << "connected";
  } catch (const EIdConnectTimeout& e) {
    EXPECT_STREQ(e.what(), "Resolving slow.example timed out after 200 ms.");
  }
  const uint64_t took = GetTickCount64() - start;
  *release = true;
  EXPECT_LT(took, 2000u);
  EXPECT_FALSE(client.Connected());
}

// A name that does not resolve: the stack's socket error (code and text as ever), and the
// connect says which name it was; people are told the cause in the platform's words.
TEST(Resolve, UnknownHostNamesTheHost) {
  TLookupOverride lookup(
      [](const std::string&, int, std::vector<sockaddr_storage>&, int&) { return EAI_NONAME; });
  TIdTCPClient client;
  try {
    client.Connect("nowhere.example", 9);
    ADD_FAILURE() << "connected";
  } catch (const EIdHostNotFound& e) {
    EXPECT_EQ(e.LastError(), Id_WSAHOST_NOT_FOUND);
    EXPECT_EQ(e.Message(), "Socket Error # 11001\r\nHost not found.");
    EXPECT_EQ(e.Host(), "nowhere.example");
  }
  const std::pair<int, const char*> texts[] = {
      {Id_WSAHOST_NOT_FOUND, "Name or service not known"},
      {Id_WSAECONNREFUSED, "Connection refused"},
      {Id_WSAECONNRESET, "Connection reset by peer"},
      {Id_WSAETIMEDOUT, "Connection timed out"},
      {Id_WSAEHOSTUNREACH, "No route to host"},
  };
  for (const auto& [code, text] : texts) EXPECT_EQ(GStack->PlatformErrorText(code), text) << code;
}

// The tool resolves a name written with non-ASCII (full-width) letters through the stack, in
// the C locale: its ASCII form is "localhost", which the hosts file answers.
TEST(Resolve, ToolResolvesAnInternationalName) {
#ifndef HALYARD_TOOL
  GTEST_SKIP() << "the halyard tool is not built";
#else
  const std::string name = "\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C"
                           "\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94";  // ｌｏｃａｌｈｏｓｔ
  FILE* p = ::popen(("LC_ALL=C " + std::string(HALYARD_TOOL) + " resolve " + name + " 2>&1").c_str(),
                    "r");
  std::string output;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) output.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_EQ(output, "localhost 127.0.0.1\n");
#endif
}
