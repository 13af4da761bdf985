// The HTTP/2 connection against the local test services (httpbin under hypercorn, the Go
// server): real servers with their own flow control, over TLS with the certificate verified.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/ServicesEnv.h"
#include "TlsConnection.h"

namespace {

// The port of a service URL "https://127.0.0.1:PORT".
uint16_t PortOf(const std::string& aName) {
  const std::string& url = Services().at(aName);
  return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

std::string Text(const TIdBytes& b) { return std::string(b.begin(), b.end()); }

// Exposes the request writer, so DELETE can carry a body as well.
class TOpenConnection : public TqelHTTP2ConnectionClient {
 public:
  using TqelHTTP2ConnectionClient::DoWriteRequest;
};

struct TServiceConnection : TTlsConnection {
  explicit TServiceConnection(const std::string& aName)
      : TTlsConnection(PortOf(aName), Services().at("HALYARD_CA_FILE"), "127.0.0.1",
                       new TOpenConnection()) {
    C->OnStreamResponse = [this](TObject*, TqelHTTP2ConnectionClient*,
                                 TqelHTTP2_StreamResponse* s) {
      std::lock_guard<std::mutex> lock(FLock);
      // Only the answer Request waits for: a synchronous request's answer may come late.
      if (!s->HasRequest() || s->Request().Method() != FMethod || s->Request().URL() != FPath)
        return;
      FBody = s->Frame_Data() ? Text(s->Frame_Data()->FData) : std::string();
      Status = s->Frame_Headers() ? s->Frame_Headers()->Status() : 0;
      FDone = true;
    };
    Start();
  }
  // One request at a time; the body as received. Waits on the response event with a bound
  // wider than the synchronous 10 s, so a busy machine does not fail large transfers.
  std::string Request(Th2Methods aMethod, const std::string& aPath, TStream* aBody) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FDone = false;
      FBody.clear();
      FMethod = aMethod;
      FPath = aPath;
    }
    static_cast<TOpenConnection*>(C)->DoWriteRequest(aMethod, aPath, aBody, nullptr, nullptr);
    WaitUntil(
        [this] {
          std::lock_guard<std::mutex> lock(FLock);
          return FDone;
        },
        120000);
    std::lock_guard<std::mutex> lock(FLock);
    return FBody;
  }

  int Status = 0;  // of the last response (read after Request)

 private:
  std::mutex FLock;
  bool FDone = false;
  std::string FBody;
  Th2Methods FMethod = h2meGet;
  std::string FPath;
};

uint32_t CRC32(const TIdBytes& aData) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t b : aData) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

}  // namespace

class ConnectionServices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Services().count("HALYARD_HTTPBIN_URL")) GTEST_SKIP() << "test services not up";
  }
};

TEST_F(ConnectionServices, HttpbinEchoesBodiesOfEveryMethod) {
  TServiceConnection c("HALYARD_HTTPBIN_URL");
  std::string big(10000000, ' ');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  for (Th2Methods method : {h2mePost, h2mePut, h2mePatch, h2meDelete}) {
    for (const std::string& body : {std::string(), std::string("x"), big}) {
      SCOPED_TRACE(std::string(H2MethodNames[method]) + " " + std::to_string(body.size()));
      TBytesStream source(TIdBytes(body.begin(), body.end()));
      const std::string answer = c.Request(method, "/anything?m=1", &source);
      ASSERT_FALSE(answer.empty());
      const nlohmann::json echo = nlohmann::json::parse(answer);
      EXPECT_EQ(echo["method"], H2MethodNames[method]);
      EXPECT_EQ(echo["args"]["m"], "1");
      EXPECT_TRUE(echo["data"] == body) << "echoed " << echo["data"].get<std::string>().size();
      EXPECT_EQ(echo["headers"]["Host"], Services().at("HALYARD_HTTPBIN_URL").substr(8));
    }
  }
  EXPECT_FALSE(c.ReaderEnded());
}

TEST_F(ConnectionServices, HttpbinGetAndHead) {
  TServiceConnection c("HALYARD_HTTPBIN_URL");
  TBytesStream answer;
  TqelHTTP2Request options;
  options.SetUserAgent("halyard-test");
  c.C->Get("/get", &answer, &options);
  const nlohmann::json echo = nlohmann::json::parse(Text(answer.Bytes()));
  EXPECT_EQ(echo["headers"]["User-Agent"], "halyard-test");

  EXPECT_EQ(c.Request(h2meHead, "/get", nullptr), "");  // HEAD: no body
  EXPECT_EQ(c.Status, 200);
}

TEST_F(ConnectionServices, GoServerEchoCrcAndLargeDownload) {
  TServiceConnection c("HALYARD_GOLANG_URL");
  TIdBytes mib(1048576);
  for (size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<uint8_t>('a' + (i * 7) % 26);
  TBytesStream source(mib);
  const std::string crc = c.Request(h2mePut, "/crc32", &source);
  char expected[64];
  std::snprintf(expected, sizeof(expected), "bytes=%zu, CRC32=%08x\n", mib.size(), CRC32(mib));
  EXPECT_EQ(crc, expected);

  const std::string echoed = c.Request(h2mePut, "/ECHO", &source);
  std::string upper = Text(mib);
  for (char& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
  EXPECT_TRUE(echoed == upper) << "echoed " << echoed.size() << " octets";

  // The ~10 MB archive, compared with what curl receives from the same server.
  const std::string file = c.Request(h2meGet, "/file/go.src.tar.gz", nullptr);
  const std::string command = "curl -s --http2 --cacert '" + Services().at("HALYARD_CA_FILE") +
                              "' '" + Services().at("HALYARD_GOLANG_URL") + "/file/go.src.tar.gz'";
  std::string reference;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) reference.append(buf, n);
    pclose(p);
  }
  ASSERT_GT(reference.size(), 1000000u);
  EXPECT_EQ(file.size(), reference.size());
  EXPECT_TRUE(file == reference);
}
