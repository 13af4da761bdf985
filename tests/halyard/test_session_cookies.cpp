// A Session's cookie jar: shared by its calls (on several threads, over both protocols), loaded
// from and saved to curl's cookie file, refusing files that do not parse.
#include <gtest/gtest.h>

#include <halyard/halyard.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "tests/ServicesEnv.h"

namespace {

// Checks a Session's cookie jar against local test services, whose URL and CA file come from
// Services(), and checks CookieJar's file loading with no network. CookieJarTest gives each test
// its own temporary directory: SetUp creates it and TearDown removes it. File writes a cookie file
// there, and Read returns a file's bytes. The two network tests skip when Services() is empty; the
// parse test runs without any service.
std::string Httpbin() { return Services().at("HALYARD_HTTPBIN_URL"); }
// Trusts the services' CA file so https calls to the test service verify.
halyard::Options Trusting() { return {.ca_file = Services().at("HALYARD_CA_FILE")}; }

class CookieJarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = std::filesystem::temp_directory_path() /
           ("halyard-cookies-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(FDir);
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }
  // Overwrites any file of that name. The ofstream is a temporary that is closed at the end of the
  // statement, so the file is complete before its path is returned.
  std::filesystem::path File(const std::string& aName, const std::string& aText) {
    std::ofstream(FDir / aName, std::ios::binary) << aText;
    return FDir / aName;
  }
  static std::string Read(const std::filesystem::path& aPath) {
    std::ostringstream s;
    s << std::ifstream(aPath, std::ios::binary).rdbuf();
    return s.str();
  }
  std::filesystem::path FDir;
};

TEST_F(CookieJarTest, CallsShareTheJarAcrossThreadsAndProtocols) {
  if (Services().empty()) GTEST_SKIP() << "the local test services are not up";
  // Runs twice, once with automatic version choice (labelled HTTP/2) and once with HTTP/1.1
  // forced, because the jar must be shared whatever protocol carries the calls.
  for (auto version : {halyard::HttpVersion::automatic, halyard::HttpVersion::http1_1}) {
    SCOPED_TRACE(version == halyard::HttpVersion::automatic ? "HTTP/2" : "HTTP/1.1");
    halyard::Options o = Trusting();
    o.http_version = version;
    o.follow_redirects = false;  // each cookie comes back through the jar, not within a call
    halyard::Session s(o);
    std::vector<std::future<halyard::Response>> sets;
    // Eight concurrent calls each set one cookie k<i>=<i>. Each answers 302, and each cookie must
    // reach the shared jar from its own thread.
    for (int i = 0; i < 8; ++i)
      sets.push_back(s.get_async(Httpbin() + "/cookies/set?k" + std::to_string(i) + "=" + std::to_string(i)));
    for (auto& f : sets) EXPECT_EQ(f.get().status, 302);
    // A later call on the same Session sends every cookie in the jar, and the body echoes them
    // back as JSON pairs such as "k3": "3".
    const std::string body = s.get(Httpbin() + "/cookies").body;
    for (int i = 0; i < 8; ++i)
      EXPECT_NE(body.find("\"k" + std::to_string(i) + "\": \"" + std::to_string(i) + "\""), std::string::npos) << body;
    // Exactly eight cookies, so the concurrent calls added no duplicates.
    EXPECT_EQ(s.cookies().get().size(), 8u);
    // Deleted by the server (an expiry in the past), gone from the jar too.
    s.get(Httpbin() + "/cookies/delete?k0");
    EXPECT_EQ(s.get(Httpbin() + "/cookies").body.find("k0"), std::string::npos);

    o.cookies = false;  // each call on its own: nothing kept between calls
    halyard::Session alone(o);
    alone.get(Httpbin() + "/cookies/set?a=1");
    // With cookies off, the cookie set by the first call is not sent by the second, and the jar
    // stays empty.
    EXPECT_EQ(alone.get(Httpbin() + "/cookies").body.find("\"a\""), std::string::npos);
    EXPECT_TRUE(alone.cookies().get().empty());
    o.follow_redirects = true;  // still carried over a call's own redirect hops
    halyard::Session hops(o);
    // The redirect from /cookies/set is followed inside one call, so the cookie set on the first
    // hop appears in the body the last hop returns.
    EXPECT_NE(hops.get(Httpbin() + "/cookies/set?b=2").body.find("\"b\": \"2\""), std::string::npos);
  }
}

TEST_F(CookieJarTest, ACookieFileIsLoadedSentWhereItBelongsAndSavedAgain) {
  if (Services().empty()) GTEST_SKIP() << "the local test services are not up";
  // An expiry one hour ahead, in seconds since the epoch, so the HttpOnly cookie is still live
  // when the saved file is loaded again.
  const long long later = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  // Fields are domain, subdomains flag, path, secure flag, expiry, name and value. The #HttpOnly_
  // prefix marks an HttpOnly cookie, not a comment, and save must write this line back unchanged.
  const std::string httpOnly = "#HttpOnly_127.0.0.1\tFALSE\t/\tTRUE\t" + std::to_string(later) + "\tho\t2";
  const auto file = File("in.txt",
                         "# Netscape HTTP Cookie File\n\n"
                         "127.0.0.1\tFALSE\t/\tFALSE\t0\tplain\t1\r\n" +
                             httpOnly + "\n"
                             "127.0.0.1\tFALSE\t/other\tFALSE\t0\telsewhere\t3\n"
                             "127.0.0.1\tFALSE\t/\tFALSE\t1\texpired\t4\n"
                             ".example.com\tTRUE\t/\tFALSE\t0\tforeign\t5\n"
                             "127.0.0.1\tFALSE\t/\tFALSE\t0\tempty\n");
  halyard::Session s(Trusting());
  s.cookies().load(file);
  const std::string body = s.get(Httpbin() + "/cookies").body;
  for (const char* sent : {"\"plain\": \"1\"", "\"ho\": \"2\"", "\"empty\": \"\""})
    EXPECT_NE(body.find(sent), std::string::npos) << sent << " in " << body;
  for (const char* kept : {"elsewhere", "expired", "foreign"})
    EXPECT_EQ(body.find(kept), std::string::npos) << kept << " in " << body;
  // The five are plain, ho, elsewhere, foreign and empty; the cookie with expiry 1 is dropped on
  // load.
  EXPECT_EQ(s.cookies().get().size(), 5u);  // the expired one is not kept
  EXPECT_EQ(s.cookies().get("http://www.example.com/x"), "foreign=5");

  const auto saved = FDir / "out.txt";
  s.cookies().save(saved);
  const std::string text = Read(saved);
  EXPECT_EQ(text.rfind("# Netscape HTTP Cookie File\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n" + httpOnly + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n.example.com\tTRUE\t/\tFALSE\t0\tforeign\t5\n"), std::string::npos) << text;
  // A fresh jar loads the saved file, and each cookie's URL must get the same cookie field from
  // both jars, so the file round trip keeps what is sent where.
  halyard::CookieJar again;
  again.load(saved);
  ASSERT_EQ(again.get().size(), 5u);
  for (const halyard::Cookie& c : s.cookies().get())
    EXPECT_EQ(again.get("https://" + c.domain + c.path), s.cookies().get("https://" + c.domain + c.path));
}

TEST_F(CookieJarTest, AFileThatDoesNotParseAddsNothing) {
  const std::string good = "127.0.0.1\tFALSE\t/\tFALSE\t0\tgood\t1\n# a comment\n";
  const struct {
    const char* Line;
    const char* Why;
  } rows[] = {
      {"127.0.0.1 FALSE / FALSE 0 n v", "expected 7 fields separated by tabs, found 1"},
      {"127.0.0.1\tMAYBE\t/\tFALSE\t0\tn\tv", "not TRUE or FALSE"},
      {"127.0.0.1\tFALSE\t/\tFALSE\tsoon\tn\tv", "is not a number of seconds"},
      {"127.0.0.1\tFALSE\tnoslash\tFALSE\t0\tn\tv", "path starts with '/'"},
      {"127.0.0.1\tFALSE\t/\tFALSE\t0\tn\tv\x01x", "control characters"},
      {"127.0.0.1\tFALSE\t/\tFALSE\t0\t\tv", "a cookie name is a word"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Line);
    halyard::CookieJar jar;
    try {
      jar.load(File("bad.txt", good + row.Line + "\n"));
      ADD_FAILURE() << "loaded";
    } catch (const halyard::Error& e) {
      EXPECT_EQ(e.value(), halyard::errc::bad_argument);
      EXPECT_NE(std::string(e.what()).find("bad.txt does not parse: line 3: "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(row.Why), std::string::npos) << e.what();
    }
    // The jar stays empty after the throw.
    EXPECT_TRUE(jar.get().empty());
  }
  halyard::CookieJar jar;
  try {
    // A file that cannot be read is read_error, not bad_argument.
    jar.load(FDir / "missing.txt");
    ADD_FAILURE() << "loaded";
  } catch (const halyard::Error& e) {
    EXPECT_EQ(e.value(), halyard::errc::read_error) << e.what();
  }
  // A cookie set by hand is one line of the cookie field too.
  EXPECT_THROW(jar.set({.name = "n", .value = "v\r\nx-injected: 1", .domain = "127.0.0.1"}), halyard::Error);
  // Given a URL and Set-Cookie text, set returns false for a Domain of co.uk, and nothing is
  // stored, as the next line checks.
  EXPECT_FALSE(jar.set("https://www.example.co.uk/", "a=1; Domain=co.uk"));
  EXPECT_TRUE(jar.get().empty());
}

}  // namespace
