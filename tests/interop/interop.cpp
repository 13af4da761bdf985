// The client component against six independent HTTP/2 servers on 127.0.0.1 (started by
// tests/interop/servers, which hands their URLs over in INTEROP_<NAME>_URL): nghttpd, the Go
// test server, httpbin under hypercorn, nginx, apache2 with mod_http2 and h2o. Every server
// runs the same scenarios, as far as it offers what they need; TLS is verified against the
// test services' CA.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "http2/qelHTTP2_Client.h"
#include "net/IdException.h"
#include "platform/Dispatch.h"

namespace {

struct Server {
  const char* Name;
  const char* Get;          // a small page
  const char* Echo;         // where bodies go
  const char* Gzip;         // a body the server sends gzip-encoded (null: none)
  const char* Push;         // a page whose resources are pushed (null: no push)
  const char* Redirect;     // the start of a 302 chain (null: none)
  const char* RedirectEnd;  // text the chain's last body contains
};

// What each server offers (their configuration is in tests/interop/servers).
const Server kServers[] = {
    {"NGHTTPD", "/index.html", "/echo", nullptr, "/push/index.html", nullptr, nullptr},
    {"NGINX", "/index.html", "/echo", "/text.txt", "/push/index.html", "/redirect/1", "final"},
    {"APACHE2", "/index.html", "/echo", "/text.txt", "/push/index.html", "/redirect/1", "final"},
    {"H2O", "/index.html", "/echo", "/text.txt", nullptr, "/redirect/1", "final"},
    {"GOLANG", "/reqinfo", "/ECHO", nullptr, "/serverpush", "/redirect", "HTTP/2"},
    {"HTTPBIN", "/get", "/anything", "/gzip", nullptr, "/redirect/3", "\"url\""},
};

std::string Env(const std::string& aName) {
  const char* v = std::getenv(aName.c_str());
  return v ? v : "";
}

bool PumpUntil(const std::function<bool()>& aDone, int aTimeoutMs = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (aDone()) return true;
    CheckSynchronize(10);
  }
  return aDone();
}

struct Answer {
  Th2Methods Method = h2meGet;
  std::string Status, Path, Body;
  std::map<std::string, std::string> Headers;
  bool Pushed = false;
};

// A verifying client on one server that keeps every answer and failure.
class Session {
 public:
  explicit Session(const std::string& aBase, TwsTLSIOHandler aProvider = iohOpenSSL)
      : FBase(aBase) {
    C.TLSOptions()->SetIOHandler(aProvider);
    C.TLSOptions()->SetRootCertFile(Env("HALYARD_CA_FILE"));
    C.TLSOptions()->SetVerifyCertificate(true);
    C.OnHTTP2Connect = [this](TObject*, TqelHTTP2ConnectionClient*) { ++Connects; };
    C.OnHTTP2Disconnect = [this](TObject*, TqelHTTP2ConnectionClient*) { ++Disconnects; };
    C.OnHTTP2GoAway = [this](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2GoAwayProperty*) {
      ++GoAways;
    };
    C.OnHTTP2Response = [this](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2RequestProperty* rq,
                               TqelHTTP2ResponseProperty* rs) {
      Answer a;
      a.Method = rq->Method();
      a.Status = rs->Headers().Values(":status");
      a.Path = rq->URL();
      a.Body = rs->DataString();
      a.Pushed = rs->PushPromise().Count() > 0;
      for (const char* h : {"content-encoding", "content-length"})
        a.Headers[h] = rs->Headers().Values(h);
      Answers.push_back(a);
    };
    C.OnHTTP2Exception = [this](TObject*, TqelHTTP2ConnectionClient*, Exception& E) {
      // A server closing its connection is reported too; that is no failure here.
      if (dynamic_cast<EIdSilentException*>(&E)) {
        ++Closes;
        return;
      }
      Failures.push_back(E.Message());
    };
    // TCP-level reports (a write left queued when the server closed, a failed connect) are
    // kept for the report; a failed connect shows as a missing answer.
    C.OnException = [this](TqelTCPConnection*, const std::exception& E) {
      TCPFailures.push_back(E.what());
    };
  }
  std::string Url(const std::string& aPath) const { return FBase + aPath; }
  // Waits for n answers (beyond those already counted) or a failure.
  bool Wait(size_t aAnswers, int aTimeoutMs = 60000) {
    return PumpUntil([&] { return Answers.size() >= aAnswers || !Failures.empty(); }, aTimeoutMs) &&
           Failures.empty();
  }
  std::string Report() const {
    std::string r;
    for (auto& f : Failures) r += "failure: " + f + "\n";
    for (auto& f : TCPFailures) r += "TCP failure: " + f + "\n";
    for (auto& a : Answers) r += "answer: " + a.Status + " " + a.Path + "\n";
    return r;
  }

  TqelHTTP2Client C;
  std::vector<Answer> Answers;
  std::vector<std::string> Failures;
  std::vector<std::string> TCPFailures;
  int Connects = 0, Disconnects = 0, GoAways = 0, Closes = 0;

 private:
  std::string FBase;
};

void PrintTo(const Server& aServer, std::ostream* aOut) {
  *aOut << aServer.Name;
}

// The TLS provider a case runs over: OpenSSL, or GnuTLS behind the second handler.
const char* ProviderName(TwsTLSIOHandler aProvider) {
  return aProvider == iohSChannel ? "GnuTLS" : "OpenSSL";
}

class Interop : public ::testing::TestWithParam<std::tuple<Server, TwsTLSIOHandler>> {
 protected:
  void SetUp() override {
    Base = Env(std::string("INTEROP_") + S().Name + "_URL");
    if (Base.empty()) GTEST_SKIP() << "INTEROP_" << S().Name << "_URL is not set";
  }
  const Server& S() const { return std::get<0>(GetParam()); }
  TwsTLSIOHandler Provider() const { return std::get<1>(GetParam()); }
  std::string Base;
};

INSTANTIATE_TEST_SUITE_P(Servers, Interop,
                         ::testing::Combine(::testing::ValuesIn(kServers),
                                            ::testing::Values(iohOpenSSL, iohSChannel)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).Name) + "_" +
                                  ProviderName(std::get<1>(info.param));
                         });

TEST_P(Interop, GetHeadAndPing) {
  Session s(Base, Provider());
  s.C.Get(s.Url(S().Get));
  s.C.Head(s.Url(S().Get));
  ASSERT_TRUE(s.Wait(2)) << s.Report();
  // Answers arrive in the order the server finishes them.
  for (const Answer& a : s.Answers) {
    EXPECT_EQ(a.Status, "200");
    EXPECT_EQ(a.Body.empty(), a.Method == h2meHead) << a.Body.substr(0, 80);
  }
  // PING answered: the connection stays and serves the next request.
  s.C.Ping();
  s.C.Get(s.Url(S().Get));
  ASSERT_TRUE(s.Wait(3)) << s.Report();
  EXPECT_EQ(s.Connects, 1);
}

// Bodies of 0 octets to 10 MB with every method that carries one; each server's echo shows
// what it received.
struct Up {
  Th2Methods Method;
  const char* Name;
  size_t Size;
};

void Upload(const std::string& aBase, const Server& aServer, TwsTLSIOHandler aProvider,
            const std::vector<Up>& aUps) {
  Session s(aBase, aProvider);
  const std::string name = aServer.Name;
  for (const Up& u : aUps) {
    TMemoryStream body;
    std::string text(u.Size, 'a');
    body.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
    body.SetPosition(0);
    const size_t before = s.Answers.size();
    switch (u.Method) {
      case h2mePost:
        s.C.Post(s.Url(aServer.Echo), &body);
        break;
      case h2mePut:
        s.C.Put(s.Url(aServer.Echo), &body);
        break;
      case h2mePatch:
        s.C.Patch(s.Url(aServer.Echo), &body);
        break;
      default:
        s.C.Delete(s.Url(aServer.Echo));
        break;
    }
    ASSERT_TRUE(s.Wait(before + 1, 90000)) << u.Name << " " << u.Size << "\n" << s.Report();
    const Answer& a = s.Answers.back();
    SCOPED_TRACE(std::string(u.Name) + " " + std::to_string(u.Size) + ": " + a.Status + " " +
                 a.Body.substr(0, 80));
    const size_t sent = u.Method == h2meDelete ? 0 : u.Size;
    if (name == "NGINX" && u.Method == h2meDelete) {
      EXPECT_EQ(a.Body, "DELETE \n");  // no body, no content-length to show
    } else if (name == "NGINX" || name == "APACHE2" || name == "H2O") {
      EXPECT_EQ(a.Body, std::string(u.Name) + " " + std::to_string(sent) + "\n");
    } else if (name == "NGHTTPD") {
      if (u.Method == h2mePost || u.Method == h2mePut) {
        EXPECT_EQ(a.Body.size(), sent);
      }
    } else if (name == "GOLANG") {
      if (u.Method == h2mePut) {
        EXPECT_EQ(a.Body, std::string(sent, 'A'));
      }
    } else if (name == "HTTPBIN") {
      EXPECT_EQ(a.Status, "200");
      EXPECT_NE(a.Body.find(std::string("\"method\": \"") + u.Name + "\""), std::string::npos);
    }
  }
  EXPECT_EQ(s.Connects, 1);
}

TEST_P(Interop, BodiesOfEveryMethod) {
  Upload(Base, S(), Provider(),
         {{h2mePost, "POST", 0},
          {h2mePost, "POST", 1},
          {h2mePut, "PUT", 100000},
          {h2mePatch, "PATCH", 70000},
          {h2meDelete, "DELETE", 0},
          {h2mePost, "POST", 1048576}});
}

TEST_P(Interop, TenMegabyteUploads) {
  Upload(Base, S(), Provider(), {{h2mePost, "POST", 10485760}, {h2mePut, "PUT", 10485760}});
}

// 100 and 180 requests queued at once go out on one connection, also where the server allows
// fewer concurrent streams than are queued.
TEST_P(Interop, HundredsOfConcurrentRequestsOnOneConnection) {
  Session s(Base, Provider());
  for (int n : {100, 180}) {
    const size_t before = s.Answers.size();
    for (int i = 0; i < n; ++i)
      s.C.Get(s.Url(std::string(S().Get) + "?i=" + std::to_string(i)));
    ASSERT_TRUE(s.Wait(before + n, 90000)) << s.Report();
    for (size_t i = before; i < s.Answers.size(); ++i) EXPECT_EQ(s.Answers[i].Status, "200");
  }
  EXPECT_EQ(s.Connects, 1);
}

TEST_P(Interop, GzipBodyDecoded) {
  if (!S().Gzip) GTEST_SKIP() << "no compressed body on this server";
  Session s(Base, Provider());
  s.C.Request().SetAcceptEncoding("gzip");
  s.C.Get(s.Url(S().Gzip));
  ASSERT_TRUE(s.Wait(1)) << s.Report();
  EXPECT_EQ(s.Answers[0].Headers["content-encoding"], "gzip");
  const std::string& body = s.Answers[0].Body;
  EXPECT_TRUE(body.find("compressible text line") != std::string::npos ||
              body.find("\"gzipped\": true") != std::string::npos)
      << body.substr(0, 200);
}

TEST_P(Interop, PushAcceptedAndRefused) {
  if (!S().Push) GTEST_SKIP() << "the server pushes nothing here";
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "accepted");
    Session s(Base, Provider());
    int promises = 0;
    s.C.OnHTTP2PushPromise = [&](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2_Frame_PushPromise*,
                                 bool& Cancel) {
      ++promises;
      Cancel = refuse;
    };
    s.C.Get(s.Url(S().Push));
    ASSERT_TRUE(s.Wait(1)) << s.Report();
    PumpUntil([&] { return false; }, 500);  // pushed answers arrive after the page's
    int pushed = 0;
    for (auto& a : s.Answers) pushed += a.Pushed;
    EXPECT_GT(promises, 0);
    if (refuse)
      EXPECT_EQ(pushed, 0);
    else
      EXPECT_EQ(pushed, promises);
    // The connection serves on after refused pushes.
    s.C.Get(s.Url(S().Get));
    ASSERT_TRUE(s.Wait(s.Answers.size() + 1)) << s.Report();
    // apache2 now and then closes the connection itself (no GOAWAY) after refused pushes, in
    // about 1 run of 40; the follow-up request must then arrive over a new connection.
    if (s.Closes == 0)
      EXPECT_EQ(s.Connects, 1) << "GOAWAYs " << s.GoAways << "\n" << s.Report();
    else
      EXPECT_EQ(s.Connects, 2) << "GOAWAYs " << s.GoAways << "\n" << s.Report();
  }
}

TEST_P(Interop, RedirectChainFollowed) {
  if (!S().Redirect) GTEST_SKIP() << "no redirect chain on this server";
  Session s(Base, Provider());
  s.C.Get(s.Url(S().Redirect));
  ASSERT_TRUE(s.Wait(1)) << s.Report();
  EXPECT_EQ(s.Answers[0].Status, "200");
  EXPECT_NE(s.Answers[0].Body.find(S().RedirectEnd), std::string::npos)
      << s.Answers[0].Body.substr(0, 200);
}

// The server closes an idle connection with GOAWAY; a request queued afterwards (and one
// left pending, kept by the policy) go out on a new connection.
TEST_P(Interop, IdleGoAwayThenReconnect) {
  const std::string name = S().Name;
  if (name != "NGINX" && name != "APACHE2" && name != "H2O")
    GTEST_SKIP() << "no short idle time-out configured";
  Session s(Base, Provider());
  s.C.OnHTTP2PendingRequests = [](TObject*, TqelHTTP2ConnectionClient*, bool& aReconnect,
                                  bool& aClear) {
    aReconnect = true;
    aClear = false;
  };
  s.C.Get(s.Url(S().Get));
  ASSERT_TRUE(s.Wait(1)) << s.Report();
  ASSERT_TRUE(PumpUntil([&] { return s.Disconnects == 1; }, 8000)) << s.Report();
  s.C.Get(s.Url(S().Get));
  ASSERT_TRUE(s.Wait(2)) << s.Report();
  EXPECT_EQ(s.Connects, 2);
}

class InteropHttpbin : public ::testing::TestWithParam<TwsTLSIOHandler> {};

INSTANTIATE_TEST_SUITE_P(Providers, InteropHttpbin, ::testing::Values(iohOpenSSL, iohSChannel),
                         [](const auto& info) { return std::string(ProviderName(info.param)); });

TEST_P(InteropHttpbin, AuthorizationAndCookies) {
  const std::string base = Env("INTEROP_HTTPBIN_URL");
  if (base.empty()) GTEST_SKIP() << "INTEROP_HTTPBIN_URL is not set";
  Session s(base, GetParam());
  std::vector<std::string> types;
  s.C.OnHTTP2Authorization = [&](TObject*, TqelHTTP2ConnectionClient*, const std::string& AuthType,
                                 const std::string&, std::string& UserName, std::string& Password,
                                 std::string& Token, bool&) {
    types.push_back(AuthType);
    UserName = "user";
    Password = "passwd";
    Token = "secret-token";
  };
  s.C.Get(s.Url("/basic-auth/user/passwd"));
  ASSERT_TRUE(s.Wait(1)) << s.Report();
  EXPECT_EQ(s.Answers[0].Status, "200");
  EXPECT_NE(s.Answers[0].Body.find("\"authenticated\": true"), std::string::npos);
  s.C.Get(s.Url("/bearer"));
  ASSERT_TRUE(s.Wait(2)) << s.Report();
  EXPECT_EQ(s.Answers[1].Status, "200");
  EXPECT_NE(s.Answers[1].Body.find("secret-token"), std::string::npos);
  EXPECT_EQ(types, (std::vector<std::string>{"Basic", "Bearer"}));

  // Without a handler: "Unauthorized" for that request, the connection stays.
  s.C.OnHTTP2Authorization = nullptr;
  s.C.Get(s.Url("/basic-auth/user/passwd"));
  ASSERT_TRUE(PumpUntil([&] { return !s.Failures.empty(); })) << s.Report();
  EXPECT_EQ(s.Failures[0], "Unauthorized");
  s.Failures.clear();

  s.C.Request().AddCookie("flavour", "oat");
  s.C.Get(s.Url("/cookies"));
  ASSERT_TRUE(s.Wait(3)) << s.Report();
  EXPECT_NE(s.Answers[2].Body.find("\"flavour\": \"oat\""), std::string::npos) << s.Answers[2].Body;
  EXPECT_EQ(s.Connects, 1);
}

// Resident size in octets.
long ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// 100,000 requests on one connection: what each one leaves behind (stream bookkeeping,
// notifications, queue items, response objects) is released, so the resident size measured
// after the first 20,000 hardly grows over the other 80,000.
TEST(InteropMemory, HundredThousandRequestsKeepTheResidentSizeFlat) {
  const std::string base = Env("INTEROP_NGHTTPD_URL");
  if (base.empty()) GTEST_SKIP() << "INTEROP_NGHTTPD_URL is not set";
  Session s(base);
  size_t answered = 0;
  s.C.OnHTTP2Response = [&](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2RequestProperty*,
                            TqelHTTP2ResponseProperty* rs) {
    answered += rs->Headers().Values(":status") == "200";
  };
  long after20k = 0;
  for (int batch = 1; batch <= 100; ++batch) {
    for (int i = 0; i < 1000; ++i) s.C.Get(s.Url("/index.html"));
    ASSERT_TRUE(PumpUntil([&] { return answered == batch * 1000u || !s.Failures.empty(); }, 60000))
        << answered << "\n"
        << s.Report();
    if (batch == 20) after20k = ResidentBytes();
  }
  const long growth = ResidentBytes() - after20k;
  EXPECT_LT(growth, 8L << 20) << "grew by " << growth << " octets over 80,000 requests";
  EXPECT_EQ(s.Connects, 1);
  EXPECT_EQ(s.C.RequestsPendingCount(), 0);
}

}  // namespace
