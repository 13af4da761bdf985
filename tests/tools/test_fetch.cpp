// The parts of halyard fetch that need no server: standard output in URL order whatever order
// the answers end in, -w's figures, and the Session values the options become.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/Command.h"
#include "tools/fetch_output.h"
#include "tools/fetch_request.h"
#include "tools/fetch_writeout.h"

namespace {

// Runs aBody with standard output going to a temporary file; returns what was written.
template <class F>
std::string CaptureStdout(F aBody) {
  // Flushing first keeps earlier buffered output out of the capture file.
  std::fflush(stdout);
  FILE* file = std::tmpfile();
  // The real stdout descriptor is saved so that it can be restored once aBody returns.
  const int saved = ::dup(1);
  ::dup2(::fileno(file), 1);
  aBody();
  ::dup2(saved, 1);
  ::close(saved);
  // The file is rewound to read back everything aBody wrote.
  std::rewind(file);
  std::string out;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) out.append(buffer, n);
  std::fclose(file);
  return out;
}

// Joins every value of the field with "|", in order, and returns "" when the field is absent;
// names match exactly, so "Cookie" and "cookie" are separate lookups.
std::string Header(const halyard::Headers& aFields, const std::string& aName) {
  std::string all;
  for (const auto& [name, value] : aFields)
    if (name == aName) all += (all.empty() ? "" : "|") + value;
  return all;
}

}  // namespace

TEST(FetchOutput, StandardOutputFollowsTheURLOrderAndFilesTheirOwn) {
  const std::string file = ::testing::TempDir() + "fetch_output_file";
  // 9u << 20 is 9,437,184 bytes.
  const std::string big(9u << 20, 'b');  // held back in a temporary file
  const std::string out = CaptureStdout([&] {
    // One entry per URL index; the empty entries go to standard output, and index 1 goes to the
    // file.
    TFetchOutput o({"", file, "", ""});
    o.Write(3, "fourth ");
    o.Write(2, big);
    o.WriteStdout(1, "[w1]");  // -w of the URL written to a file
    o.Write(1, "to the file");
    // Index 3 finishes first, yet its text must wait until 0, 1 and 2 have been written.
    o.Finish(3);
    o.Finish(1);
    o.Write(0, "first ");
    o.Finish(0);
    o.Finish(2);
  });
  // The expected output is in index order: 0's body, 1's -w text (its body went to the file), 2's
  // big body, then 3's.
  EXPECT_EQ(out, "first [w1]" + big + "fourth ");
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "to the file");
}

TEST(FetchOutput, AnEmptyAnswerLeavesAnEmptyFileAndARetryWritesItAfresh) {
  const std::string file = ::testing::TempDir() + "fetch_output_retry";
  TFetchOutput o({file});
  o.Write(0, "the 503's body");
  // Restart drops the body written so far, so the retried answer begins again from nothing.
  o.Restart(0);
  // MakeFile returns "" on success; otherwise it returns the error text, as with the missing
  // directory below.
  EXPECT_EQ(o.MakeFile(0), "");
  o.Finish(0);
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
  TFetchOutput missing({::testing::TempDir() + "no/such/dir/x"});
  EXPECT_NE(missing.MakeFile(0).find("Failed to open the file"), std::string::npos);
  EXPECT_THROW(missing.Write(0, "x"), EFetchWrite);
}

TEST(FetchWriteOut, FiguresAsCurlShowsThem) {
  auto response = std::make_shared<halyard::Response>();
  response->status = 404;
  response->http_version = "2";
  response->url = "https://h/b";
  response->redirects = 1;
  response->headers = {{"content-type", "text/plain"}};
  response->timings.connect = std::chrono::milliseconds(5);
  response->info.num_connects = 1;
  response->info.remote_port = 443;
  // Started and Ended are offsets from the start of the run, not from this request.
  TFetchResult r{.URL = "https://h/a", .Written = 7, .Response = response};
  r.Started = std::chrono::milliseconds(1000);  // a retry, one second into the run
  r.Ended = std::chrono::milliseconds(2000);
  struct {
    const char* Format;
    int Exit;
    const char* Version;
    const char* Want;
  } const kCases[] = {
      {"%{http_code} %{size_download} %{num_redirects} %{url} %{url_effective}", 0, "2",
       "404 7 1 https://h/a https://h/b"},
      {"%{time_connect} %{time_appconnect} %{time_total} %{speed_download}", 0, "2",
       "1.005000 0.000000 2.000000 3"},
      {"%{content_type}|%{remote_port}|%{num_connects}|%{bogus}|100%%\\t\\x", 0, "2",
       "text/plain|443|1|%{bogus}|100%\t\\x"},
      // a failure: no status over HTTP/2, the status line's over HTTP/1.1, -f's status
      {"%{http_code} %{exitcode}", 92, "2", "000 92"},
      {"%{http_code} %{exitcode}", 18, "1.1", "404 18"},
      {"%{http_code} %{exitcode}", 22, "2", "404 22"},
  };
  // Each case sets its own HTTP version and exit code on the shared result before formatting.
  for (const auto& c : kCases) {
    response->http_version = c.Version;
    r.Exit = c.Exit;
    EXPECT_EQ(WriteOut(c.Format, r), c.Want) << c.Format;
  }
  // With no response, the figures fall back: 000, version 0, url_effective taken from URL, and 0
  // connects.
  TFetchResult none{.URL = "http://h/", .Exit = 7};
  EXPECT_EQ(WriteOut("%{http_code} %{http_version} %{url_effective} %{num_connects}", none),
            "000 0 http://h/ 0");
}

TEST(FetchRequest, OptionsBecomeTheSessionsValues) {
  TFetchArgs a;
  a.MethodName = "POST";
  a.HasBody = true;
  a.Body = std::make_shared<const std::string>("a=1");
  a.Headers = {"Accept: text/html", "X-Two: 2", "Cookie: y=8"};
  a.Cookies = "x=9; z=1";
  a.User = "me:pw";
  a.Compressed = true;
  halyard::Request r = FetchRequest(a, "https://h/p");
  EXPECT_EQ(r.method, "POST");
  // The Accept given with -H replaces the default one, so only one value comes back.
  EXPECT_EQ(Header(r.headers, "accept"), "text/html");  // replaced, not sent twice
  EXPECT_EQ(Header(r.headers, "content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(Header(r.headers, "X-Two"), "2");
  // The -H Cookie and the -b cookies stay separate fields: "y=8" under "Cookie" and "x=9; z=1"
  // under "cookie".
  EXPECT_EQ(Header(r.headers, "Cookie") + "|" + Header(r.headers, "cookie"), "y=8|x=9; z=1");
  ASSERT_TRUE(r.auth);  // -u: the Session sends the credentials
  EXPECT_EQ(r.auth->scheme, halyard::Auth::Scheme::basic);
  EXPECT_EQ(r.auth->user + "|" + r.auth->password, "me|pw");
  EXPECT_EQ(Header(r.headers, "accept-encoding"), "");  // the Session asks when decoding
  auto& body = std::get<halyard::Producer>(r.body);
  char buffer[8];
  // Each pass reads the 3-byte body, then sees 0 at its end, then rewinds, so a resent request
  // gets the body again.
  for (int pass = 0; pass < 2; ++pass) {  // read, rewound, read again
    EXPECT_EQ(body.size, 3);
    EXPECT_EQ(std::string(buffer, body.read(buffer, sizeof(buffer))), "a=1");
    EXPECT_EQ(body.read(buffer, sizeof(buffer)), 0u);
    EXPECT_TRUE(body.rewind());
  }
  EXPECT_TRUE(FetchOptions(a).decompress);
  a.Digest = true;
  // The user text is split at the first colon only: "me:p:w" gives the password "p:w".
  a.User = "me:p:w";
  EXPECT_EQ(FetchRequest(a, "https://h/p").auth->password, "p:w");
  EXPECT_EQ(FetchRequest(a, "https://h/p").auth->scheme, halyard::Auth::Scheme::digest);
  a.Headers.push_back("Authorization: Mine");  // the caller's own field goes instead
  EXPECT_FALSE(FetchRequest(a, "https://h/p").auth);
}

TEST(FetchRequest, ProxiesAndProtocols) {
  struct {
    const char* Proxy;
    const char* Socks4;
    bool Socks4A;
    const char* Socks5;
    const char* User;
    const char* Want;
  } const kCases[] = {
      {"127.0.0.1:3128", "", false, "", "", "http://127.0.0.1:3128"},
      {"socks5h://u:p@h:1080/", "", false, "", "other:x", "socks5://u:p@h:1080"},
      {"", "h:1", true, "", "", "socks4a://h:1"},
      {"", "h:1", false, "", "", "socks4://h:1"},
      {"", "", false, "h:2", "u:p", "socks5://u:p@h:2"},
      {"", "", false, "", "", nullptr},  // none given: the environment's (the Session reads it)
  };
  for (const auto& c : kCases) {
    TFetchArgs a;
    a.Proxy = c.Proxy;
    a.Socks4 = c.Socks4;
    a.Socks4A = c.Socks4A;
    a.Socks5Hostname = c.Socks5;
    a.ProxyUser = c.User;
    if (c.Want)
      EXPECT_EQ(FetchOptions(a).proxy, c.Want) << c.Proxy << c.Socks4 << c.Socks5;
    else
      EXPECT_FALSE(FetchOptions(a).proxy.has_value());
  }
  // -x "": no proxy at all, not the environment's.
  TFetchArgs off;
  // ProxySet with an empty Proxy asks for no proxy at all, which shows as "" rather than no value.
  off.ProxySet = true;
  EXPECT_EQ(FetchOptions(off).proxy, "");
  TFetchArgs bad;
  bad.Proxy = "ftp://h:1";
  // A proxy with the ftp scheme is refused as a usage error.
  EXPECT_THROW(FetchOptions(bad), EUsageError);

  TFetchArgs a;
  // By default HTTP/2 is used over TLS and redirects are not followed.
  EXPECT_EQ(FetchOptions(a).http_version, halyard::HttpVersion::http2_tls);
  EXPECT_FALSE(FetchOptions(a).follow_redirects);
  a.PriorKnowledge = true;
  EXPECT_EQ(FetchOptions(a).http_version, halyard::HttpVersion::http2_prior_knowledge);
  // Http11 wins over PriorKnowledge, which is still set from the line above.
  a.Http11 = true;
  EXPECT_EQ(FetchOptions(a).http_version, halyard::HttpVersion::http1_1);
  a.Insecure = true;
  a.CAFile = "unused.pem";
  EXPECT_EQ(FetchOptions(a).ca_file, "");  // -k: the file is not read
}

TEST(FetchRequest, TextThatWouldSplitTheRequestIsRefused) {
  struct {
    const char* Method;
    const char* Header;
    const char* Cookies;
    int Want;
  } const kCases[] = {
      {"GET", "X-A: 1", "", 0},
      {"GE\r\nT", "", "", 27},
      {"GET", "X-A: 1\r\nX-B: 2", "", 43},
      {"GET", "", "c=1\nX: 2", 43},
  };
  // 0 means the text is accepted; otherwise the return must equal the table's code for that case.
  for (const auto& c : kCases) {
    TFetchArgs a;
    a.MethodName = c.Method;
    // An empty header entry means no -H is given at all.
    if (*c.Header) a.Headers = {c.Header};
    a.Cookies = c.Cookies;
    std::string why;
    EXPECT_EQ(RefusedRequestText(a, why), c.Want) << c.Method << c.Header << c.Cookies;
  }
}

TEST(FetchRequest, CertificatesTLSControlsResolveAndNoProxy) {
  TFetchArgs a;
  a.Cert = "c.pem";
  a.Key = "k.pem";
  a.KeyPassword = "pw";
  a.TLSMin = "1.3";
  a.PinnedPubKey = "sha256//x";
  // The second entry carries the IPv6 address ::1 after "b:2:", and the list is passed on
  // unchanged.
  a.Resolve = {"a:1:127.0.0.1", "b:2:::1"};
  a.NoProxySet = true;
  const halyard::Options o = FetchOptions(a);
  EXPECT_EQ(o.client_cert, "c.pem");
  EXPECT_EQ(o.client_key, "k.pem");
  EXPECT_EQ(o.client_key_password, "pw");
  EXPECT_EQ(o.tls_min_version, halyard::TlsVersion::tls1_3);
  EXPECT_EQ(o.pinned_public_key, "sha256//x");
  EXPECT_EQ(o.resolve, a.Resolve);
  EXPECT_EQ(o.no_proxy, "");  // given, though empty: the environment's no_proxy is not read
  TFetchArgs d;
  d.TLSMin = "1.2";
  EXPECT_EQ(FetchOptions(d).tls_min_version, halyard::TlsVersion::tls1_2);
  // Without NoProxySet, no_proxy has no value.
  EXPECT_FALSE(FetchOptions(d).no_proxy.has_value());
}
