/*
 * Tests TIdTCPClient and its IO handler against one-connection loopback servers whose scripts send
 * and read fixed bytes. The tests cover connect status events and argument checks, and how failed
 * or timed-out connects drop an implicitly created handler but keep a caller-owned one. They also
 * cover read time-outs, peer close and reset, write buffering thresholds, line and stream reads
 * and writes with count prefixes, binding options, the handler registry and intercept chains. Many
 * scripts end with a RecvCount that a final write from the test answers, which keeps the server
 * open until the checks are done.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetTestServer.h"
#include "net/IdIOHandlerStack.h"
#include "net/IdTCPClient.h"
#include "platform/SysUtils.h"

namespace {

// A client connected to a one-connection loopback server running AScript.
struct TConnected {
  // Server is declared before Client, so it is listening before the constructor body calls
  // Connect, and it is destroyed after the client.
  TTestServer Server;
  TIdTCPClient Client;
  explicit TConnected(std::function<void(int)> AScript, bool AIPv6 = false)
      : Server(std::move(AScript), AIPv6) {
    Client.SetHost(AIPv6 ? "::1" : "127.0.0.1");
    Client.SetIPVersion(AIPv6 ? Id_IPv6 : Id_IPv4);
    Client.SetPort(Server.Port());
    Client.Connect();
  }
  // This dereferences the handler that Connect created, so it is only valid while the client still
  // holds a handler.
  TIdIOHandler& IO() { return *Client.IOHandler(); }
};

std::string Str(const TIdBytes& b) {
  return std::string(b.begin(), b.end());
}
TIdBytes Bytes(const std::string& s) {
  return TIdBytes(s.begin(), s.end());
}

// The probe closes on return, so nothing is listening on the returned port. Callers use it as a
// refused target or as a likely free port.
uint16_t ClosedPort() {
  TTestListener probe;
  return probe.Port();
}

}  // namespace

TEST(TCPClient, ConnectsOverIPv4AndIPv6WithStatusEvents) {
  struct TCase {
    const char* Host;
    TIdIPVersion Version;
    bool IPv6Server;
    std::vector<std::string> Status;
  };
  // The "Resolving hostname" status appears only for names, not for literal addresses, and the
  // connecting message shows the resolved address.
  const TCase cases[] = {
      {"127.0.0.1", Id_IPv4, false, {"Connecting to 127.0.0.1.", "Connected."}},
      {"LocalHost",
       Id_IPv4,
       false,
       {"Resolving hostname LocalHost.", "Connecting to 127.0.0.1.", "Connected."}},
      {"::1", Id_IPv6, true, {"Connecting to ::1.", "Connected."}},
      {"localhost",
       Id_IPv6,
       true,
       {"Resolving hostname localhost.", "Connecting to ::1.", "Connected."}},
  };
  for (const auto& c : cases) {
    TTestServer server(
        [](int fd) {
          // The script answers only an exact "ping\n" and then blocks on one more read while the
          // test checks the connection.
          if (RecvCount(fd, 5) == "ping\n") SendAll(fd, "pong\r\n");
          RecvCount(fd, 1);
        },
        c.IPv6Server);
    TIdTCPClient client;
    std::vector<std::string> status;
    int disconnected = 0;
    client.OnStatus = [&](TObject*, TIdStatus, const std::string& text) { status.push_back(text); };
    client.OnDisconnected = [&](TObject*) { ++disconnected; };
    client.SetIPVersion(c.Version);
    client.Connect(c.Host, server.Port());
    EXPECT_EQ(status, c.Status) << c.Host;
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.Socket()->Binding()->PeerPort(), server.Port());
    client.IOHandler()->Write(std::string("ping\n"));
    // ReadLn strips the CRLF the server sent.
    EXPECT_EQ(client.IOHandler()->ReadLn(), "pong");
    status.clear();
    client.Disconnect();
    // A second Disconnect on an already closed connection fires no events, so the status list and
    // the disconnect count are unchanged.
    client.Disconnect();  // not open any more: no events
    EXPECT_EQ(status, (std::vector<std::string>{"Disconnecting.", "Disconnected."}));
    EXPECT_EQ(disconnected, 1);
    EXPECT_FALSE(client.Connected());
  }
}

TEST(TCPClient, ConnectArgumentErrorsComeFirst) {
  TIdTCPClient client;
  try {
    // Port 0 is rejected before any handler is created, which is why IOHandler is still null
    // afterwards.
    client.Connect("127.0.0.1", 0);
    FAIL();
  } catch (const EIdPortRequired& e) {
    EXPECT_STREQ(e.what(), "A Port is required");
  }
  EXPECT_EQ(client.IOHandler(), nullptr);  // nothing was created
  client.SetHost("");
  client.SetPort(80);
  try {
    client.Connect();
    FAIL();
  } catch (const EIdHostRequired& e) {
    EXPECT_STREQ(e.what(), "A Host is required");
  }
  TTestServer server([](int fd) { RecvCount(fd, 1); });
  client.Connect("127.0.0.1", server.Port());
  try {
    // Connect on an open connection raises an error instead of reconnecting.
    client.Connect();
    FAIL();
  } catch (const EIdAlreadyConnected& e) {
    EXPECT_STREQ(e.what(), "Already connected.");
  }
  client.Disconnect();
}

TEST(TCPClient, RefusedConnectReleasesImplicitHandler) {
  TIdTCPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(ClosedPort());
  // The connect is tried twice to show that the implicit handler is released after each failure
  // and that a retry starts clean.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      client.Connect();
      FAIL();
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.LastError(), 10061);
    }
    EXPECT_EQ(client.IOHandler(), nullptr);
    EXPECT_FALSE(client.Connected());
  }
  // A caller-owned handler stays attached, closed.
  TIdIOHandlerStack handler;
  // A handler the caller set is neither released nor replaced when the connect fails; it is only
  // left closed.
  client.SetIOHandler(&handler);
  EXPECT_THROW(client.Connect(), EIdSocketError);
  EXPECT_EQ(client.IOHandler(), &handler);
  EXPECT_FALSE(handler.Opened());
}

// A listener whose accept queue is full drops further SYNs, so connects hang on loopback.
TEST(TCPClient, ConnectTimeoutEndsInTime) {
  TTestListener listener(false, 0);
  std::vector<int> fillers;
  // Four nonblocking connects that are never accepted fill the listener's queue, so the client's
  // connect gets no answer and must end by its own time-out.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(listener.Port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    fillers.push_back(fd);
  }
  TIdTCPClient client;
  client.SetConnectTimeout(300);
  const uint64_t start = GetTickCount64();
  try {
    client.Connect("127.0.0.1", listener.Port());
    FAIL() << "connected although the backlog is full";
  } catch (const EIdConnectTimeout& e) {
    EXPECT_STREQ(e.what(), "Connect timed out.");
  }
  // The limit is far above the 300 ms time-out but below any kernel connect time-out.
  EXPECT_LT(GetTickCount64() - start, 3000u);  // ended by the time-out, not by the kernel
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.IOHandler(), nullptr);
  for (int fd : fillers) ::close(fd);
}

TEST(TCPClient, ReadTimeouts) {
  TConnected c([](int fd) {
    RecvCount(fd, 1);  // wait for the go
    SendAll(fd, "late");
    RecvCount(fd, 1);
  });
  auto& io = c.IO();
  // The server sends nothing until it receives a byte, so a one-byte read must time out after 100
  // ms.
  io.SetReadTimeout(100);
  TIdBytes buf;
  try {
    io.ReadBytes(buf, 1);
    FAIL();
  } catch (const EIdReadTimeout& e) {
    EXPECT_STREQ(e.what(), "Read timed out.");
  }
  EXPECT_FALSE(io.CheckForDataOnSource(20));  // no exception for a poll
  io.ReadBytes(buf, -1);                      // waits once, returns what arrived: nothing
  EXPECT_TRUE(buf.empty());
  // ReadLn with its own time-out returns an empty string and sets ReadLnTimedOut instead of
  // throwing, and the connection stays open.
  EXPECT_EQ(io.ReadLn("", 50), "");
  EXPECT_TRUE(io.ReadLnTimedOut());
  EXPECT_TRUE(c.Client.Connected());
  // Both 0 and -1 are set as unlimited time-outs. Only for 0 is the go byte sent and a blocking
  // read made, which receives "late".
  for (int unlimited : {0, -1}) {
    io.SetReadTimeout(unlimited);
    if (unlimited == 0) {
      io.Write(std::string("g"));
      io.ReadBytes(buf, 4);
      EXPECT_EQ(Str(buf), "late");
    }
  }
  // This byte releases the server's final RecvCount.
  io.Write(std::string("x"));
}

TEST(TCPClient, PeerCloseWithBytesStillBuffered) {
  TConnected c([](int fd) { SendAll(fd, "0123456789"); });
  // After Join, the script has returned and the server side is closed, with all ten bytes sent
  // before the close.
  c.Server.Join();  // the bytes and the close are on their way
  auto& io = c.IO();
  ASSERT_TRUE(io.CheckForDataOnSource(5000));
  // The client still reports Connected while unread bytes remain.
  EXPECT_TRUE(c.Client.Connected());
  TIdBytes buf;
  // ReadBytes appends to buf, so reading 4 and then 6 leaves all ten bytes in order.
  io.ReadBytes(buf, 4);
  io.ReadBytes(buf, 6);
  EXPECT_EQ(Str(buf), "0123456789");
  // Once the buffer is empty, the peer's close surfaces as a graceful-close exception, and after
  // that Connected turns false.
  EXPECT_THROW(io.ReadBytes(buf, 1), EIdConnClosedGracefully);
  EXPECT_FALSE(c.Client.Connected());
  EXPECT_FALSE(io.CheckForDataOnSource(0));
}

TEST(TCPClient, ResetByPeerClosesTheHandler) {
  TConnected c([](int fd) {
    RecvCount(fd, 1);
    ResetClose(fd);
  });
  auto& io = c.IO();
  io.Write(std::string("x"));
  c.Server.Join();
  TIdBytes buf;
  try {
    io.ReadBytes(buf, 1);
    FAIL();
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), 10054);
  }
  // The reset closes the handler itself, not just the read.
  EXPECT_FALSE(io.Opened());
  EXPECT_FALSE(c.Client.Connected());
}

// Writing to a peer that has gone raises the socket error instead of killing the process.
TEST(TCPClient, WriteToGonePeerRaisesNoSigpipe) {
  TConnected c([](int fd) {
    RecvCount(fd, 1);
    ResetClose(fd);
  });
  c.IO().Write(std::string("x"));
  c.Server.Join();
  TIdBytes chunk(65536, 'z');
  bool raised = false;
  // The kernel may still accept a write after the reset, so up to twenty 64 KiB chunks are sent
  // until one fails. Either exception type counts as the failure.
  for (int i = 0; i < 20 && !raised; ++i) {
    try {
      c.IO().Write(chunk);
    } catch (const EIdSocketError& e) {
      raised = true;
      EXPECT_TRUE(e.LastError() == 10054 || e.LastError() == 10053 || e.LastError() == 10058)
          << e.LastError();
    } catch (const EIdConnClosedGracefully&) {
      raised = true;
    }
  }
  EXPECT_TRUE(raised);
  EXPECT_FALSE(c.Client.Connected());
}

TEST(TCPClient, WriteBufferingThresholds) {
  std::string received;
  // The script reads toward 600 bytes but only 550 ever arrive, so its read ends with the client's
  // Disconnect.
  TConnected c([&](int fd) { received = RecvCount(fd, 600); });
  std::vector<size_t> sends;
  TIdConnectionIntercept counter;
  counter.OnSend = [&](TIdConnectionIntercept*, TIdBytes& b) { sends.push_back(b.size()); };
  c.Client.SetIntercept(&counter);
  auto& io = c.IO();

  // With the default threshold of -1, nothing is sent until a flush or close.
  io.WriteBufferOpen();  // -1: nothing leaves until flushed
  io.Write(TIdBytes(250, 'a'));
  EXPECT_TRUE(sends.empty());
  io.WriteBufferFlush(40);
  io.WriteBufferClose();
  // The flush sends exactly 40 bytes, and the close sends the remaining 210 in one piece.
  EXPECT_EQ(sends, (std::vector<size_t>{40, 210}));
  EXPECT_FALSE(io.WriteBufferingActive());

  sends.clear();
  // With a threshold of 100, each time the buffer reaches 100 bytes those 100 are sent. The 250
  // bytes therefore go out as two sends, with 50 held back.
  io.WriteBufferOpen(100);
  io.Write(TIdBytes(250, 'b'));
  EXPECT_EQ(sends, (std::vector<size_t>{100, 100}));
  EXPECT_EQ(io.WriteBufferingActive(), true);
  // Cancel discards the 50 held bytes and ends buffering, so the next write goes out as a single
  // send of 100.
  io.WriteBufferCancel();  // the last 50 are dropped
  io.Write(TIdBytes{});    // nothing to send
  io.Write(TIdBytes(100, 'c'));
  EXPECT_EQ(sends, (std::vector<size_t>{100, 100, 100}));
  c.Client.Disconnect();
  c.Server.Join();
  // 550 bytes in total, with the 50 cancelled 'b' bytes missing.
  EXPECT_EQ(received, std::string(250, 'a') + std::string(200, 'b') + std::string(100, 'c'));
}

TEST(TCPClient, ReadLnTerminatorsAndMaxLength) {
  const std::string longLine(16385, 'L');
  TConnected c([&](int fd) {
    // This line tests CRLF and bare LF endings, a "|" terminator that keeps the CR before it, the
    // "END" terminator, one empty line, and then x.
    SendAll(fd, "abc\r\nabc\ndef\r|tail END\nx\r\n");
    SendAll(fd, longLine + "\n" + longLine + "\n\n \r\n  hi  \r\n\n\n");
    RecvCount(fd, 1);
  });
  auto& io = c.IO();
  struct TCase {
    const char* Terminator;
    std::string Expected;
  };
  const TCase lines[] = {{"", "abc"},      {"", "abc"}, {"|", "def\r"},
                         {"END", "tail "}, {"", ""},    {"", "x"}};
  for (const auto& l : lines) EXPECT_EQ(io.ReadLn(l.Terminator), l.Expected) << l.Terminator;

  // The first long line is 16385 bytes, one more than the 16384 limit, and the exception leaves
  // its bytes in the buffer.
  try {
    io.ReadLn();
    FAIL();
  } catch (const EIdReadLnMaxLineLengthExceeded& e) {
    EXPECT_STREQ(e.what(), "Max line length exceeded.");
  }
  // 16385 bytes of line plus 1 byte of LF.
  io.InputBuffer()->Remove(16386);  // drop the first long line and its LF
  bool split = false;
  // ReadLnSplit returns the first 16384 bytes and flags the split, leaving one 'L' and its LF,
  // which the next ReadLn reads.
  EXPECT_EQ(io.ReadLnSplit(split), std::string(16384, 'L'));
  EXPECT_TRUE(split);
  EXPECT_EQ(io.MaxLineAction(), maException);
  EXPECT_EQ(io.ReadLn(), "L");
  // An empty line and a spaces-only line are passed over, and the "  hi  " line is returned
  // trimmed.
  EXPECT_EQ(io.ReadLnWait(), "hi");  // blank lines are skipped
  try {
    // Only the two trailing empty lines remain, and they use up both allowed attempts.
    io.ReadLnWait(2);
    FAIL();
  } catch (const EIdReadLnWaitMaxAttemptsExceeded& e) {
    EXPECT_STREQ(e.what(), "Max line read attempts exceeded.");
  }
  io.Write(std::string("."));
}

TEST(TCPClient, ReadStreamCountsAndUntilDisconnect) {
  TConnected c([](int fd) {
    // The stream is read four ways: with a four-byte count, with an eight-byte count once
    // LargeStream is on, with an explicit size of 6, and then with everything until the server
    // closes.
    SendAll(fd, std::string("\0\0\0\5hello", 9));
    SendAll(fd, std::string("\0\0\0\0\0\0\0\4", 8) + "big!");
    SendAll(fd, "world!");
    SendAll(fd, std::string(100000, 'r'));
  });
  auto& io = c.IO();
  TStringStream first;
  io.ReadStream(&first);  // 32-bit count first
  EXPECT_EQ(first.DataString(), "hello");
  io.SetLargeStream(true);
  TStringStream second;
  io.ReadStream(&second);
  EXPECT_EQ(second.DataString(), "big!");
  TStringStream third;
  io.ReadStream(&third, 6);
  EXPECT_EQ(third.DataString(), "world!");
  TMemoryStream rest;
  // A size of -1 with the last argument true reads until the peer closes, after which the client
  // reports disconnected.
  io.ReadStream(&rest, -1, true);
  EXPECT_EQ(rest.Size(), 100000);
  EXPECT_FALSE(c.Client.Connected());
}

TEST(TCPClient, WriteStreamWithByteCount) {
  std::string received;
  TConnected c([&](int fd) { received = RecvCount(fd, 1 << 20); });
  auto& io = c.IO();
  // A 32768-byte send buffer makes the 70000 bytes go out in several chunks, and OnWork's last
  // wmWrite value is the payload size.
  io.SetSendBufferSize(32768);
  TMemoryStream stream;
  std::string payload(70000, 's');
  stream.WriteBuffer(payload.data(), static_cast<int64_t>(payload.size()));
  int64_t worked = 0;
  c.Client.OnWork = [&](TObject*, TWorkMode mode, int64_t n) {
    if (mode == wmWrite) worked = n;
  };
  // A size of 0 sends the whole stream, and true puts a four-byte count in front of it.
  io.Write(stream, 0, true);
  EXPECT_EQ(worked, 70000);  // the count itself is sent before the work starts
  TStringStream partial("abcdef");
  partial.SetPosition(3);
  // A size of -1 sends from position 3 to the end, which is "def".
  io.Write(partial, -1);  // from the position to the end
  TStringStream tooShort("abc");
  try {
    // Asking for 10 bytes from a three-byte stream raises an exception, but the final size check
    // shows that the three bytes were still sent.
    io.Write(tooShort, 10);
    FAIL();
  } catch (const EIdNoDataToRead& e) {
    EXPECT_STREQ(e.what(), "No data to read.");
  }
  c.Client.Disconnect();
  c.Server.Join();
  ASSERT_EQ(received.size(), 4u + 70000 + 3 + 3);
  // The count prefix comes first, ahead of the 70000 payload bytes.
  EXPECT_EQ(received.substr(0, 4), std::string("\0\1\x11\x70", 4));
  EXPECT_EQ(received.substr(4 + 70000), "defabc");
}

TEST(TCPClient, BindingSettings) {
  TTestServer server([](int fd) { RecvCount(fd, 1); });
  TIdTCPClient client;
  // The range covers the just-freed port and the two below it, and the bound local port must fall
  // inside it.
  const uint16_t high = ClosedPort();
  client.SetBoundIP("127.0.0.1");
  client.SetBoundPortMin(high - 2);
  client.SetBoundPortMax(high);
  client.SetUseNagle(false);
  int allocated = 0, bound = 0;
  client.OnSocketAllocated = [&](TObject*) { ++allocated; };
  client.OnAfterBind = [&](TObject*) { ++bound; };
  client.Connect("127.0.0.1", server.Port());
  auto* binding = client.Socket()->Binding();
  EXPECT_GE(binding->Port(), high - 2);
  EXPECT_LE(binding->Port(), high);
  EXPECT_EQ(binding->IP(), "127.0.0.1");
  EXPECT_EQ(binding->GetSockOpt(Id_IPPROTO_TCP, Id_TCP_NODELAY), 1);
  // OnSocketAllocated and OnAfterBind fire twice in total during one Connect.
  EXPECT_EQ(allocated + bound, 2);
  client.Disconnect();
}

TEST(IOHandler, RegistryAndDetachedHandler) {
  auto handler = TIdIOHandler::MakeDefaultIOHandler();
  // The default factory produces a TIdIOHandlerStack.
  EXPECT_NE(dynamic_cast<TIdIOHandlerStack*>(handler.get()), nullptr);
  EXPECT_NE(TIdIOHandler::MakeIOHandler<TIdIOHandlerSocket>(), nullptr);
  class TUnregisteredHandler : public TIdIOHandlerStack {};
  // TryMakeIOHandler returns null for a type that was never registered, while MakeIOHandler throws
  // with the type name in the message.
  EXPECT_EQ(TIdIOHandler::TryMakeIOHandler<TUnregisteredHandler>(), nullptr);
  try {
    TIdIOHandler::MakeIOHandler<TUnregisteredHandler>();
    FAIL();
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), "No IOHandler of type TUnregisteredHandler is installed.");
  }
  // A handler that never opened: empty writes check nothing, reads report the state.
  handler->Write(TIdBytes{});
  EXPECT_FALSE(handler->Connected());
  TIdBytes buf;
  EXPECT_THROW(handler->Write(Bytes("x")), EIdConnClosedGracefully);
  EXPECT_THROW(handler->ReadBytes(buf, 1), EIdConnClosedGracefully);
  // A connection forgets a caller-owned handler that is destroyed elsewhere.
  TIdTCPClient client;
  {
    // The handler is destroyed at the end of this scope, and the client then drops its pointer, so
    // both IOHandler and Socket read null.
    TIdIOHandlerStack own;
    client.SetIOHandler(&own);
    EXPECT_EQ(client.Socket(), &own);
  }
  EXPECT_EQ(client.IOHandler(), nullptr);
  EXPECT_EQ(client.Socket(), nullptr);
}

TEST(TCPClient, InterceptChainSeesBytesAndDisconnect) {
  std::string peerGot;
  TConnected c([&](int fd) {
    SendAll(fd, "hello\n");
    peerGot = RecvCount(fd, 3);
  });
  std::vector<std::string> events;
  TIdConnectionIntercept head, tail;
  head.SetIntercept(&tail);
  // Linking tail back to head would form a loop, so it is rejected.
  EXPECT_THROW(tail.SetIntercept(&head), EIdInterceptCircularLink);
  head.OnReceive = [&](TIdConnectionIntercept*, TIdBytes& b) {
    events.push_back("head receive " + Str(b));
    for (auto& ch : b) ch = static_cast<uint8_t>(toupper(ch));  // may replace the bytes
  };
  tail.OnReceive = [&](TIdConnectionIntercept*, TIdBytes& b) {
    events.push_back("tail receive " + Str(b));
  };
  head.OnSend = [&](TIdConnectionIntercept*, TIdBytes& b) { b.push_back('!'); };
  tail.OnDisconnect = [&](TIdConnectionIntercept*) { events.push_back("tail disconnect"); };
  c.Client.SetIntercept(&head);
  EXPECT_EQ(c.IO().ReadLn(), "HELLO");
  c.IO().Write(std::string("ok"));  // the peer gets "ok!"
  c.Client.Disconnect();
  c.Server.Join();
  EXPECT_EQ(peerGot, "ok!");
  // Received bytes pass through tail first and then head, and head's upper-casing reaches ReadLn.
  // The '!' that head appends on send reaches the peer, and the disconnect reaches tail.
  EXPECT_EQ(events, (std::vector<std::string>{"tail receive hello\n", "head receive hello\n",
                                              "tail disconnect"}));
}

TEST(IOHandler, DestinationLeavesOutTheDefaultPort) {
  TIdIOHandlerStack handler;
  // With a default port of 443, Destination leaves out ":443" but keeps any other port. For
  // "::1:8080", the text after the last colon is taken as the port.
  handler.SetDefaultPort(443);
  struct TCase {
    const char* Set;
    const char* Host;
    int Port;
    const char* Get;
  };
  const TCase cases[] = {{"example.org:443", "example.org", 443, "example.org"},
                         {"example.org:8443", "example.org", 8443, "example.org:8443"},
                         {"::1:8080", "::1", 8080, "::1:8080"}};
  for (const auto& c : cases) {
    handler.SetDestination(c.Set);
    EXPECT_EQ(handler.Host(), c.Host);
    EXPECT_EQ(handler.Port(), c.Port);
    EXPECT_EQ(handler.Destination(), c.Get);
  }
}
