// The HTTP/2 connection over real TLS sockets against an in-process fake server on loopback.
#include <gtest/gtest.h>

#include <map>

#include "ConnectionPeer.h"
#include "TlsConnection.h"
#include "tests/tls/TlsTestPeer.h"

namespace {

// Built on first use and shared by every test here, so the test certificates are made only once.
const TTestPKI& PKI() {
  static TTestPKI pki;
  return pki;
}

std::string Text(const TIdBytes& b) { return std::string(b.begin(), b.end()); }

// A server session: sends its SETTINGS, then hands every frame the client sends to OnFrame
// until the client goes. Runs on the server's thread.
struct TH2Session {
  TServerPeer Peer;
  std::vector<std::pair<uint16_t, uint32_t>> Settings;
  std::function<void(SSL*, TH2Session&, const TSentFrame&)> OnFrame;
  std::vector<TSentFrame> Frames;
  // Counts every decrypted octet read, even without OnFrame, so a test can prove the client sent
  // nothing at all.
  size_t OctetsRead = 0;

  void Send(SSL* aSSL, const TIdBytes& aBytes) { SSLWriteAll(aSSL, Text(aBytes)); }
  // With no OnFrame the session sends no SETTINGS and only counts octets; either way it reads
  // until SSL_read returns zero or less, that is, until the client closes or the read fails.
  void Run(SSL* aSSL) {
    if (OnFrame) Send(aSSL, TServerPeer::Settings(Settings));
    char buf[16384];
    int n;
    while ((n = SSL_read(aSSL, buf, sizeof(buf))) > 0) {
      OctetsRead += static_cast<size_t>(n);
      if (!OnFrame) continue;
      for (TSentFrame& f : Peer.Parse(TIdBytes(buf, buf + n))) {
        // OnFrame gets the stored copy, so a handler may keep references into Frames while this
        // loop continues.
        Frames.push_back(f);
        OnFrame(aSSL, *this, Frames.back());
      }
    }
  }
};

}  // namespace

// The server selects no ALPN protocol, so DoStartHTTP2 must throw before writing anything, not
// even the connection preface.
TEST(ConnectionTLS, WithoutH2ByALPNNothingIsSent) {
  TH2Session session;
  TTlsTestServer server({.PKI = &PKI(),
                         .SelectALPN = "",
                         .Script = [&](SSL* s, int) { session.Run(s); }});
  {
    TTlsConnection c(server.Port());
    try {
      c.C->DoStartHTTP2(&c.Client, nullptr);
      ADD_FAILURE() << "no exception";
    } catch (const TqelHTTP2Exception& e) {
      EXPECT_STREQ(e.what(), "ALPN h2 is not supported.");
      EXPECT_EQ(e.ErrorCode(), h2erNO_ERROR);
      EXPECT_EQ(e.ErrorResponse(), h2errGO_AWAY);
    }
  }
  // Joined after the connection's scope ends: the client closing ends the session's read loop, and
  // joining makes OctetsRead safe to read here.
  server.Join();
  EXPECT_EQ(session.OctetsRead, 0u);
}

// Requests, a PING from the server and a 1 MiB upload against a server that grants 16 KiB
// at a time, all over one TLS connection.
TEST(ConnectionTLS, RequestsPingAndWindowedUpload) {
  TH2Session session;
  session.Settings = {{SETTINGS_INITIAL_WINDOW_SIZE, 16384}, {SETTINGS_MAX_FRAME_SIZE, 16384}};
  std::map<int32_t, TIdBytes> bodies;
  std::map<int32_t, int64_t> windows;  // the server's view of each stream's window
  // The connection window starts at the protocol default of 65535, since
  // SETTINGS_INITIAL_WINDOW_SIZE changes only stream windows.
  int64_t connWindow = 65535;
  bool overrun = false, pingAnswered = false;
  session.OnFrame = [&](SSL* ssl, TH2Session& s, const TSentFrame& f) {
    if (f.Type == h2ftPING && f.Ack()) pingAnswered = f.Payload == TIdBytes(8, 0xAB);
    if (f.Type == h2ftHEADERS) {
      windows[f.Stream] = 16384;
      if (f.Field(":path") == "/hello") {
        s.Send(ssl, TServerPeer::Ping(TIdBytes(8, 0xAB)));
        s.Send(ssl, s.Peer.Response(f.Stream, "200", "hello"));
      }
    }
    if (f.Type != h2ftDATA) return;
    const int64_t n = static_cast<int64_t>(f.Payload.size());
    windows[f.Stream] -= n;
    connWindow -= n;
    // Any DATA frame that drives a window below zero or exceeds the 16384 frame limit is recorded
    // as an overrun.
    if (windows[f.Stream] < 0 || connWindow < 0 || n > 16384) overrun = true;
    TIdBytes& body = bodies[f.Stream];
    body.insert(body.end(), f.Payload.begin(), f.Payload.end());
    if (f.EndStream()) {
      uint64_t sum = 0;
      for (uint8_t b : body) sum += b;
      s.Send(ssl, s.Peer.Response(f.Stream, "200",
                                  std::to_string(body.size()) + " " + std::to_string(sum)));
    } else if (windows[f.Stream] == 0) {
      TIdBytes grant = TServerPeer::WindowUpdate(0, 16384);
      const TIdBytes more = TServerPeer::WindowUpdate(f.Stream, 16384);
      grant.insert(grant.end(), more.begin(), more.end());
      windows[f.Stream] += 16384;
      connWindow += 16384;
      s.Send(ssl, grant);
    }
  };
  TTlsTestServer server({.PKI = &PKI(),
                         .SelectALPN = "h2",
                         .Script = [&](SSL* s, int) { session.Run(s); }});
  {
    TTlsConnection c(server.Port(), PKI().CAFile);
    c.Start();
    TBytesStream hello;
    c.C->Get("/hello", &hello, nullptr);
    EXPECT_EQ(Text(hello.Bytes()), "hello");

    TIdBytes upload(1048576);
    uint64_t sum = 0;
    // The sum is taken while filling, so the server's "size sum" reply can be checked exactly.
    for (size_t i = 0; i < upload.size(); ++i) sum += upload[i] = static_cast<uint8_t>(i % 251);
    TBytesStream source(upload), answer;
    c.C->Post("/upload", &source, &answer, nullptr);
    EXPECT_EQ(Text(answer.Bytes()), "1048576 " + std::to_string(sum));
    EXPECT_FALSE(c.ReaderEnded());
  }
  // The server thread writes overrun and pingAnswered; joining it first makes reading them here
  // well defined.
  server.Join();
  EXPECT_FALSE(overrun) << "DATA beyond a window or larger than a frame";
  EXPECT_TRUE(pingAnswered);
}
