// The TCP client component against loopback peers: echo exchanges over TCP and TLS in both
// modes, command order, writes that never stop reading, failures, timers and destruction.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tcp/qelTCP_Client.h"
#include "tests/tcp/TcpTestPeers.h"
#include "tests/tls/TlsTestPeer.h"

namespace {

TIdBytes B(const std::string& s) { return TIdBytes(s.begin(), s.end()); }

// What the handlers of one client saw.
struct TEvents {
  std::mutex m;
  std::string data;
  std::vector<std::string> log;
  std::vector<std::thread::id> threads;
  std::atomic<int> connects{0}, disconnects{0}, exceptions{0};

  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(m);
    log.push_back(e);
    threads.push_back(std::this_thread::get_id());
  }
  std::string Data() {
    std::lock_guard<std::mutex> lock(m);
    return data;
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(m);
    return log;
  }
};

void Wire(TqelTCPComponent& c, TEvents& ev) {
  c.OnConnect = [&](TqelTCPConnection*) {
    ev.Add("connect");
    ++ev.connects;
  };
  c.OnDisconnect = [&](TqelTCPConnection*) {
    ev.Add("disconnect");
    ++ev.disconnects;
  };
  c.OnBinary = [&](TqelTCPConnection*, TMemoryStream* d) {
    std::lock_guard<std::mutex> lock(ev.m);
    ev.data.append(reinterpret_cast<const char*>(d->Memory()), static_cast<size_t>(d->Size()));
  };
  c.OnException = [&](TqelTCPConnection*, const std::exception& e) {
    ev.Add(ClassNameOf(typeid(e)) + ": " + e.what());
    ++ev.exceptions;
  };
}

// Wires c to ev and has its reader thread connect it to 127.0.0.1:aPort in command mode.
void ConnectInCommandMode(TqelTCPClient& c, TEvents& ev, uint16_t aPort) {
  Wire(c, ev);
  c.SetHost("127.0.0.1");
  c.SetPort(aPort);
  c.SetTCPMode(tcpmCommands);
  c.AddCommand(tcmActive);
}

// A TLS server that echoes until the client goes.
TTlsTestServer::TOptions TlsEcho(const TTestPKI& pki) {
  TTlsTestServer::TOptions o;
  o.PKI = &pki;
  o.Script = [](SSL* ssl, int) {
    char buf[16384];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0) SSLWriteAll(ssl, std::string(buf, n));
  };
  return o;
}

}  // namespace

TEST(TCPClient, EchoOverTCPAndTLSInBothModes) {
  TTestPKI pki;
  for (bool tls : {false, true})
    for (TqelTCPMode mode : {tcpmDefault, tcpmCommands}) {
      SCOPED_TRACE(std::string(tls ? "TLS " : "TCP ") + (mode == tcpmDefault ? "default" : "commands"));
      std::unique_ptr<TTcpPeer> plain;
      std::unique_ptr<TTlsTestServer> secure;
      uint16_t port;
      if (tls) {
        secure = std::make_unique<TTlsTestServer>(TlsEcho(pki));
        port = secure->Port();
      } else {
        plain = std::make_unique<TTcpPeer>();
        port = plain->Port();
      }
      TEvents ev;
      TqelTCPClient c;
      Wire(c, ev);
      c.SetHost("127.0.0.1");
      c.SetPort(port);
      c.SetTLS(tls);
      c.TLSOptions()->SetVerifyCertificate(false);  // echo only; verification is tested with TLS
      c.SetTCPMode(mode);
      if (mode == tcpmDefault) {
        c.SetActive(true);  // connects on this thread
        ASSERT_TRUE(c.Active());
        ASSERT_NE(c.Connection(), nullptr);
        EXPECT_EQ(c.Connection()->IP(), "127.0.0.1");
        EXPECT_EQ(c.Connection()->Port(), port);
        c.Connection()->WriteBytes(B("hello "));
        c.Connection()->WriteBytes(B("world"));
      } else {
        c.AddCommand(tcmActive);
        c.AddBytes(B("hello "));
        c.AddBytes(B("world"));
      }
      ASSERT_TRUE(PumpUntil([&] { return ev.Data() == "hello world"; })) << ev.Data();
      if (mode == tcpmDefault)
        c.SetActive(false);
      else
        c.AddCommand(tcmNotActive);
      ASSERT_TRUE(PumpUntil([&] { return ev.disconnects == 1 && !c.Connection(); }));
      EXPECT_FALSE(c.Active());
      EXPECT_EQ(ev.Log(), (std::vector<std::string>{"connect", "disconnect"}));
      for (auto id : ev.Log().empty() ? std::vector<std::thread::id>{} : ev.threads)
        EXPECT_EQ(id, std::this_thread::get_id());  // neAsynchronous: on the main thread
    }
}

// Commands are carried out in queue order: connect, the writes, disconnect, and again; a
// second tcmActive while connected changes nothing.
TEST(TCPClient, CommandModeKeepsQueueOrder) {
  TTcpPeer peer([](int fd, int index, TTcpPeer& p) { p.ReadInto(fd, index); });
  TEvents ev;
  TqelTCPClient c;
  Wire(c, ev);
  std::vector<TqelTCPCommands> after;
  std::mutex afterLock;
  c.OnAfterCommand = [&](TqelTCPCommands cmd) {
    std::lock_guard<std::mutex> lock(afterLock);
    if (after.empty() || after.back() != cmd || cmd != tcmWriteBytes) after.push_back(cmd);
  };
  c.SetHost("127.0.0.1");
  c.SetPort(peer.Port());
  c.SetTCPMode(tcpmCommands);
  std::string first, second;
  c.AddCommand(tcmActive);
  c.AddCommand(tcmActive);
  for (int i = 0; i < 1000; ++i) {
    std::string piece = std::to_string(i) + ",";
    first += piece;
    c.AddBytes(B(piece));
  }
  c.AddCommand(tcmNotActive);
  c.AddCommand(tcmActive);
  for (int i = 0; i < 10; ++i) {
    second += "x" + std::to_string(i);
    c.AddBytes(B("x" + std::to_string(i)));
  }
  c.AddCommand(tcmNotActive);
  ASSERT_TRUE(PumpUntil([&] { return ev.disconnects == 2; }));
  ASSERT_TRUE(PumpUntil([&] { return peer.Received(1) == second; }));
  // The peer reads each connection on its own thread, possibly later than the second.
  EXPECT_TRUE(PumpUntil([&] { return peer.Received(0) == first; })) << peer.Received(0).size();
  // Each kind of event has its own pending list: the second disconnect can be delivered by
  // the first disconnect's drain before the second connect's drain has run.
  PumpUntil([&] { return ev.connects >= 2; });
  EXPECT_EQ(ev.connects, 2);
  // The hook runs after the disconnect has been reported: wait for its last call.
  PumpUntil([&] {
    std::lock_guard<std::mutex> lock(afterLock);
    return after.size() >= 6;
  });
  std::lock_guard<std::mutex> lock(afterLock);
  EXPECT_EQ(after, (std::vector<TqelTCPCommands>{tcmActive, tcmWriteBytes, tcmNotActive, tcmActive,
                                                 tcmWriteBytes, tcmNotActive}));
  EXPECT_LT(c.TCPClient()->WriteCalls(), 1010u);
}

// Commands tagged with a connection that has ended are dropped: its writes never reach the
// next connection and its disconnect never ends it. Untagged ones serve whatever is current.
TEST(TCPClient, CommandsOfAnEndedConnectionAreDropped) {
  TTcpPeer peer([](int fd, int index, TTcpPeer& p) { p.ReadInto(fd, index); });
  TEvents ev;
  TqelTCPClient c;
  ConnectInCommandMode(c, ev, peer.Port());
  ASSERT_TRUE(PumpUntil([&] { return ev.connects == 1; }));
  const uint64_t first = c.Connection()->Serial();
  c.AddBytes(B("old,"), first);
  c.AddCommand(tcmNotActive);
  c.AddCommand(tcmActive);
  c.AddBytes(B("stale"), first);
  c.AddCommand(tcmNotActive, first);
  c.AddBytes(B("new,"));
  ASSERT_TRUE(PumpUntil([&] { return peer.Received(1) == "new,"; }));
  const uint64_t second = c.Connection()->Serial();
  EXPECT_NE(second, first);
  c.AddBytes(B("tagged"), second);
  ASSERT_TRUE(PumpUntil([&] { return peer.Received(1) == "new,tagged"; }));
  EXPECT_EQ(peer.Received(0), "old,");
  // The events are posted to the main thread: the peer can read before they are delivered.
  PumpUntil([&] { return ev.connects >= 2 && ev.disconnects >= 1; });
  EXPECT_EQ(ev.connects, 2);
  EXPECT_EQ(ev.disconnects, 1);
}

// A large queued write that the peer does not take yet never stops the reader reading.
TEST(TCPClient, LargeWriteDoesNotStopReading) {
  const std::string big(8 << 20, 'z');
  std::atomic<bool> answered{false};
  TTcpPeer peer([&](int fd, int index, TTcpPeer& p) {
    TTcpPeer::SendAll(fd, "ping");  // sent while our side of the big write is stuck
    for (int i = 0; i < 1000 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    p.ReadInto(fd, index, [&] { return p.Received(index).size() >= big.size(); });
  });
  TEvents ev;
  TqelTCPClient c;
  ConnectInCommandMode(c, ev, peer.Port());
  c.AddBytes(TIdBytes(big.begin(), big.end()));
  ASSERT_TRUE(PumpUntil([&] { return ev.Data() == "ping"; }));
  answered = true;
  ASSERT_TRUE(PumpUntil([&] { return peer.Received(0).size() == big.size(); }, 20000));
  EXPECT_EQ(peer.Received(0), big);
}

// Many queued writes, more than one round of output takes, all leave even when the socket
// takes each round at once (nothing then waits for the socket to become writable).
TEST(TCPClient, ManyQueuedWritesAllLeave) {
  const size_t piece = 16384, pieces = 640;  // 10 MiB
  TTcpPeer peer([&](int fd, int index, TTcpPeer& p) {
    p.ReadInto(fd, index, [&] { return p.Received(index).size() >= piece * pieces; });
  });
  TEvents ev;
  TqelTCPClient c;
  ConnectInCommandMode(c, ev, peer.Port());
  ASSERT_TRUE(PumpUntil([&] { return ev.connects == 1; }));
  for (size_t i = 0; i < pieces; ++i) c.AddBytes(TIdBytes(piece, static_cast<uint8_t>('a' + i % 26)));
  ASSERT_TRUE(PumpUntil([&] { return peer.Received(0).size() == piece * pieces; }, 20000))
      << peer.Received(0).size() << " of " << piece * pieces;
  const std::string got = peer.Received(0);
  for (size_t i = 0; i < pieces; ++i)
    ASSERT_EQ(got[i * piece], static_cast<char>('a' + i % 26)) << "piece " << i;
}

// The peer closing: the failure, then the disconnect; both modes.
TEST(TCPClient, PeerCloseReportsOnceAndCommandModeReconnects) {
  for (TqelTCPMode mode : {tcpmDefault, tcpmCommands}) {
    TTcpPeer peer([](int fd, int, TTcpPeer&) { TTcpPeer::SendAll(fd, "bye"); });
    TEvents ev;
    TqelTCPClient c;
    Wire(c, ev);
    c.SetHost("127.0.0.1");
    c.SetPort(peer.Port());
    c.SetTCPMode(mode);
    if (mode == tcpmDefault)
      c.SetActive(true);
    else
      c.AddCommand(tcmActive);
    ASSERT_TRUE(PumpUntil([&] { return ev.disconnects == 1; }));
    EXPECT_EQ(ev.Data(), "bye");
    EXPECT_EQ(ev.Log(), (std::vector<std::string>{"connect",
                                                  "EIdConnClosedGracefully: Connection Closed Gracefully.",
                                                  "disconnect"}));
    if (mode == tcpmCommands) {
      c.AddCommand(tcmActive);
      ASSERT_TRUE(PumpUntil([&] { return ev.disconnects == 2; }));
      PumpUntil([&] { return ev.connects >= 2; });  // a list of its own, maybe drained later
      EXPECT_EQ(ev.connects, 2);
    }
  }
}

// Activation failures reach OnException (on the main thread) and never the caller.
TEST(TCPClient, ActivationFailuresGoToOnException) {
  TTcpPeer plainEcho;
  int refused;
  {
    TTestListener gone;
    refused = gone.Port();
  }
  struct TCase {
    const char* name;
    std::string host;
    int port;
    bool tls;
  } cases[] = {
      {"refused", "127.0.0.1", refused, false},
      {"unknown host", "nonexistent.invalid", 80, false},
      {"TLS against a plain server", "127.0.0.1", plainEcho.Port(), true},
  };
  for (const TCase& k : cases)
    for (TqelTCPMode mode : {tcpmDefault, tcpmCommands}) {
      SCOPED_TRACE(k.name);
      TEvents ev;
      TqelTCPClient c;
      Wire(c, ev);
      c.SetHost(k.host);
      c.SetPort(k.port);
      c.SetTLS(k.tls);
      c.SetTCPMode(mode);
      if (mode == tcpmDefault)
        EXPECT_NO_THROW(c.SetActive(true));
      else
        c.AddCommand(tcmActive);
      ASSERT_TRUE(PumpUntil([&] { return ev.exceptions == 1; }));
      CheckSynchronize(20);
      EXPECT_EQ(ev.exceptions, 1);
      EXPECT_EQ(ev.connects, 0);
      EXPECT_FALSE(c.Active());
      EXPECT_EQ(ev.threads[0], std::this_thread::get_id());
    }
}

// The watchdog counts its ticks and stops for good after Attempts; the heartbeat restarts
// with a new timer after a reconnection, and an interval of 0 never enables it.
TEST(TCPClient, WatchDogAttemptsAndHeartBeatRestart) {
  {
    int refused;
    {
      TTestListener gone;
      refused = gone.Port();
    }
    TEvents ev;
    TqelTCPClient c;
    Wire(c, ev);
    c.SetHost("127.0.0.1");
    c.SetPort(refused);
    c.WatchDog()->SetEnabled(true);
    c.WatchDog()->SetInterval(1);
    c.WatchDog()->SetAttempts(3);
    c.SetActive(true);  // fails, arms the watchdog
    ASSERT_NE(c.WatchDogTimer(), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return c.WatchDogTimer() == nullptr; }, 8000));
    EXPECT_EQ(c.WatchDogAttempts(), 3);
    EXPECT_EQ(ev.exceptions, 4);  // the first failure and one per tick
  }
  {
    TTcpPeer peer;
    TqelTCPClient c;
    std::atomic<int> beats{0};
    c.OnHeartBeat = [&](TObject*) { ++beats; };
    c.SetHost("127.0.0.1");
    c.SetPort(peer.Port());
    c.HeartBeat()->SetEnabled(true);
    c.HeartBeat()->SetInterval(1);
    c.SetActive(true);
    TqelTimer* first = c.HeartBeatTimer();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return beats >= 1; }));
    c.SetActive(false);
    EXPECT_EQ(c.HeartBeatTimer(), nullptr);
    c.SetActive(true);
    ASSERT_NE(c.HeartBeatTimer(), nullptr);
    EXPECT_TRUE(c.HeartBeatTimer()->Enabled());
    c.SetActive(false);
    c.HeartBeat()->SetInterval(0);
    c.SetActive(true);
    ASSERT_NE(c.HeartBeatTimer(), nullptr);
    EXPECT_FALSE(c.HeartBeatTimer()->Enabled());
  }
}

// Destroying the component with notifications pending, while the reader thread is inside a
// handler (running there, or waiting for the main thread), or from one of its own handlers.
TEST(TCPClient, DestructionAtAwkwardMoments) {
  TTcpPeer peer([](int fd, int, TTcpPeer&) {
    for (int i = 0; i < 50; ++i) {
      TTcpPeer::SendAll(fd, "data");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  struct TCase {
    const char* name;
    TwsNotifyEvent events;
    TqelTCPMode mode;
  } cases[] = {
      {"pending", neAsynchronous, tcpmCommands},
      {"reader in a handler", neNoSync, tcpmDefault},
      {"reader waiting for the main thread", neSynchronous, tcpmCommands},
      {"from its own handler", neAsynchronous, tcpmDefault},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    std::atomic<int> received{0};
    auto* c = new TqelTCPClient();
    c->SetNotifyEvents(k.events);
    c->SetTCPMode(k.mode);
    c->SetHost("127.0.0.1");
    c->SetPort(peer.Port());
    const std::string name = k.name;
    std::atomic<bool> deleted{false};
    c->OnBinary = [&, name](TqelTCPConnection*, TMemoryStream*) {
      ++received;
      if (name == "reader in a handler") std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (name == "from its own handler" && !deleted.exchange(true)) delete c;
    };
    if (k.mode == tcpmDefault)
      c->SetActive(true);
    else
      c->AddCommand(tcmActive);
    if (name == "from its own handler") {
      ASSERT_TRUE(PumpUntil([&] { return deleted.load(); }));
    } else {
      // Wait until data flows without running the drains.
      for (int i = 0; i < 400 && received == 0; ++i) {
        if (name != "pending") CheckSynchronize(5);
        else std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (name == "pending" && c->Connection() && c->Connection()->RecBytes() > 0) break;
      }
      delete c;
    }
    while (CheckSynchronize(10)) {
    }
  }
}

TEST(TCPClient, ScanningModes) {
  const TIdBytes crlf{'\r', '\n'};
  struct TCase {
    const char* name;
    TtcpEOFScanBuffer mode;
    TIdBytes marker;
    std::vector<std::string> reads;
    std::vector<std::string> blocks;
    std::string kept;
  } cases[] = {
      {"none delivers every read", eofScanNone, crlf, {"ab", "c"}, {"ab", "c"}, ""},
      {"latest: read ending in the marker", eofScanLatestBytes, crlf, {"a\r\nb\r\n"}, {"a\r\nb\r\n"}, ""},
      {"latest: partial kept for the next read", eofScanLatestBytes, crlf, {"ab", "c\r", "\n"},
       {"abc\r\n"}, ""},
      {"all: two lines in one read", eofScanAllBytes, crlf, {"a\r\nb\r\n"}, {"a\r\n", "b\r\n"}, ""},
      {"all: marker split across reads", eofScanAllBytes, crlf, {"a\r", "\nb", "c\r\nd"},
       {"a\r\n", "bc\r\n"}, "d"},
      {"all: no marker yet", eofScanAllBytes, crlf, {"abc"}, {}, "abc"},
      {"empty marker delivers nothing", eofScanAllBytes, {}, {"a\r\n"}, {}, ""},
      {"empty marker, latest", eofScanLatestBytes, {}, {"a"}, {}, ""},
      {"long marker", eofScanAllBytes, B("END"), {"xEN", "Dy", "ENDEN"}, {"xEND", "yEND"}, "EN"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    TIdBytes pending;
    std::vector<std::string> blocks;
    for (const std::string& r : k.reads)
      for (const TIdBytes& b : qelScanFrames(k.mode, k.marker, pending, B(r)))
        blocks.emplace_back(b.begin(), b.end());
    EXPECT_EQ(blocks, k.blocks);
    EXPECT_EQ(std::string(pending.begin(), pending.end()), k.kept);
  }
}

// A peer that never sends the end marker: the kept frame stops at MaxFrameSize, the failure
// is reported and the connection closed; complete frames before it still arrive.
TEST(TCPClient, FrameWithoutMarkerIsBounded) {
  TTcpPeer peer([](int fd, int index, TTcpPeer& p) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TTcpPeer::SendAll(fd, "a\r\n" + std::string(300000, 'x'));
    p.ReadInto(fd, index);
  });
  TEvents ev;
  TqelTCPClient c;
  Wire(c, ev);
  c.SetNotifyEvents(neNoSync);
  auto connect = c.OnConnect;
  c.OnConnect = [&](TqelTCPConnection* conn) {
    auto* client = static_cast<TqelTCPConnectionClient*>(conn);
    client->SetTCPEndOfFrameScanBuffer(eofScanAllBytes);
    client->AddTCPEndOfFrame('\r');
    client->AddTCPEndOfFrame('\n');
    client->SetMaxFrameSize(65536);
    connect(conn);
  };
  c.SetHost("127.0.0.1");
  c.SetPort(peer.Port());
  c.SetTCPMode(tcpmCommands);
  c.AddCommand(tcmActive);
  ASSERT_TRUE(PumpUntil([&] { return ev.disconnects == 1; })) << ev.Log().size();
  EXPECT_EQ(ev.Data(), "a\r\n");
  const std::vector<std::string> log = ev.Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_NE(log[1].find("EqelTCPFrameTooLarge"), std::string::npos) << log[1];
  EXPECT_NE(log[1].find("without its end marker"), std::string::npos) << log[1];
  EXPECT_EQ(log.back(), "disconnect");
}

// DisconnectPeer from another thread while the reader thread takes in a stream of octets:
// the reader keeps its buffers to itself, the disconnect is reported once, and the next
// connection works.
TEST(TCPClient, CrossThreadDisconnectPeerInCommandMode) {
  TTcpPeer peer([](int fd, int index, TTcpPeer& p) {
    if (index == 0) {
      const std::string chunk(16384, 'f');
      for (int i = 0; i < 2000; ++i) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
      }
      return;
    }
    p.ReadInto(fd, index);
  });
  TEvents ev;
  TqelTCPClient c;
  ConnectInCommandMode(c, ev, peer.Port());
  ASSERT_TRUE(PumpUntil([&] { return ev.Data().size() > 100000; }));
  // The peer may have sent everything and closed by now: then the connection has gone already.
  std::thread other([&] {
    if (auto* conn = c.Connection()) conn->DisconnectPeer();
  });
  other.join();
  ASSERT_TRUE(PumpUntil([&] { return ev.disconnects >= 1; }));
  PumpUntil([] { return false; }, 100);
  EXPECT_EQ(ev.disconnects, 1);
  c.AddCommand(tcmActive);
  c.AddBytes(B("again"));
  ASSERT_TRUE(PumpUntil([&] { return peer.Received(1) == "again"; })) << [&] {
    std::string all;
    for (auto& l : ev.Log()) all += l + "\n";
    return all;
  }();
  // The peer may read the bytes before the main thread has delivered the second connect.
  PumpUntil([&] { return ev.connects >= 2; });
  EXPECT_EQ(ev.connects, 2);
}

TEST(TCPClient, ConstructionDefaults) {
  TqelTCPClient c;
  EXPECT_EQ(c.NotifyEvents(), neAsynchronous);
  EXPECT_EQ(c.Port(), 80);
  EXPECT_FALSE(c.TLS());
  EXPECT_EQ(c.ReadTimeout(), -1);
  EXPECT_EQ(c.ConnectTimeout(), 0);
  EXPECT_EQ(c.WriteTimeout(), 0);
  EXPECT_FALSE(c.UseNagle());
  EXPECT_EQ(c.TCPMode(), tcpmDefault);
  EXPECT_EQ(c.Proxy()->Port(), 8080);
  EXPECT_EQ(c.WatchDog()->Interval(), 10);
  EXPECT_EQ(c.HeartBeat()->Interval(), 60);
  EXPECT_EQ(c.TCPKeepAlive()->Time(), 7200000);
  EXPECT_EQ(c.TCPKeepAlive()->Interval(), 1000);
  EXPECT_EQ(c.TLSOptions()->IOHandler(), iohOpenSSL);
  EXPECT_EQ(c.Version(), "4.4.3");
  TqelTCPWatchDog_Options w;  // class defaults differ from the client's
  EXPECT_EQ(w.Interval(), 60);
  TqelTCPTLS_Options a, b;
  a.ALPNProtocols()->Add("h2");
  a.SetVersion(tls1_3);
  b.Assign(&a);
  EXPECT_EQ(b.ALPNProtocols()->Count(), 1);
  EXPECT_EQ(b.Version(), tls1_3);
  EXPECT_THROW(b.Assign(&w), EConvertError);
}

// The write time-out and keep-alive settings reach the socket.
TEST(TCPClient, WriteTimeoutAndKeepAliveSocketOptions) {
  TTcpPeer peer;
  TqelTCPClient c;
  c.SetHost("127.0.0.1");
  c.SetPort(peer.Port());
  c.SetWriteTimeout(1500);
  c.TCPKeepAlive()->SetEnabled(true);
  c.TCPKeepAlive()->SetTime(30000);
  c.TCPKeepAlive()->SetInterval(5000);
  c.SetActive(true);
  ASSERT_TRUE(c.Active());
  const int fd = c.TCPClient()->Socket()->Binding()->Handle();
  timeval tv{};
  socklen_t len = sizeof(tv);
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 1500);
  int value = 0;
  len = sizeof(value);
  ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &len);
  EXPECT_EQ(value, 1);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, &len);
  EXPECT_EQ(value, 30);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &value, &len);
  EXPECT_EQ(value, 5);
  c.SetActive(false);
}
