/*
 * Tests the process-wide socket stack and the socket handle built on it. The stack tests check
 * several things: usage counting creates GStack for the first user and destroys it after the last,
 * errno and resolver results map to numeric socket codes with fixed messages, and IPv4 literals
 * and localhost resolve as expected. The handle tests use real loopback sockets from TTestListener
 * and TTestServer to check port-range binding, socket options, refused connects and waits on
 * descriptors above 1023. Every test that needs a live stack holds a TStackUser for the length of
 * its scope.
 */
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/resource.h>

#include <cerrno>
#include <string>
#include <vector>

#include "NetTestServer.h"
#include "net/IdSocketHandle.h"
#include "net/IdStackLinux.h"
#include "tests/net/StackTestSupport.h"

TEST(IdStack, CreatedByFirstUsageDestroyedByLast) {
  // Starting from zero users ensures that the stack seen below is created by this test's
  // TStackUser and is not left over from an earlier test.
  ASSERT_EQ(TIdStack::UsageCount(), 0);
  {
    TStackUser a;
    TIdStack* first = GStack;
    ASSERT_NE(first, nullptr);
    {
      TStackUser b;
      // A second user shares the existing instance instead of creating a new one, so the count
      // goes to 2 while GStack stays the same.
      EXPECT_EQ(GStack, first);
      EXPECT_EQ(TIdStack::UsageCount(), 2);
    }
  }
  // Leaving both scopes brings the count back to zero, which destroys the stack and clears GStack.
  EXPECT_EQ(GStack, nullptr);
  // With no factory set, IncUsage must throw before it creates anything. The factory is restored
  // right after this so that later users can build the stack again.
  TIdStack::SetStackClass(nullptr);
  try {
    TIdStack::IncUsage();
    FAIL();
  } catch (const EIdStackError& e) {
    EXPECT_STREQ(e.what(), "Stack Class is undefined.");
  }
  TIdStack::SetStackClass([] { return std::make_unique<TIdStackLinux>(); });
  TStackUser again;  // the stack can be created again in the same process
  EXPECT_NE(GStack, nullptr);
}

TEST(IdStack, ErrorCodesAndMessages) {
  struct TCase {
    int Errno;
    int Code;
    const char* Text;
  };
  // EPIPE maps to the same code and text as ECONNRESET, so a write to a closed peer reads as a
  // reset.
  const TCase cases[] = {
      {ECONNREFUSED, 10061, "Connection refused."},
      {ECONNRESET, 10054, "Connection reset by peer."},
      {ETIMEDOUT, 10060, "Connection timed out."},
      {ECONNABORTED, 10053, "Software caused connection abort."},
      {ENOTSOCK, 10038, "Socket operation on non-socket."},
      {EADDRINUSE, 10048, "Address already in use."},
      {EHOSTUNREACH, 10065, "No route to host."},
      {EPIPE, 10054, "Connection reset by peer."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TIdStackLinux::ErrnoToCode(c.Errno), c.Code) << c.Errno;
    // The message is always "Socket Error # " and the code, then CRLF, then the text for that
    // code.
    EXPECT_EQ(TIdStack::WSTranslateSocketErrorMsg(c.Code),
              "Socket Error # " + std::to_string(c.Code) + "\r\n" + c.Text);
  }
  // A code with no known text still gets the header line, with nothing after the CRLF.
  EXPECT_EQ(TIdStack::WSTranslateSocketErrorMsg(12345), "Socket Error # 12345\r\n");
  // All three resolver failures collapse into 11001, the code that RaiseSocketError reports as
  // "Host not found.".
  for (int rc : {EAI_NONAME, EAI_NODATA, EAI_FAIL})
    EXPECT_EQ(TIdStackLinux::ResolverErrorToCode(rc, 0), 11001) << rc;
  try {
    TIdStack::RaiseSocketError(11001);
    FAIL();
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), 11001);
    EXPECT_STREQ(e.what(), "Socket Error # 11001\r\nHost not found.");
  }
  // Code 10038 raises the narrower EIdNotASocket type.
  EXPECT_THROW(TIdStack::RaiseSocketError(10038), EIdNotASocket);
  TStackUser user;
  errno = ECONNRESET;
  // A negative result makes CheckForSocketError read errno. ECONNRESET gives 10054, which is in
  // the ignore list, so it is returned rather than thrown. ECONNREFUSED is not in the list, so it
  // throws.
  EXPECT_EQ(GStack->CheckForSocketError(-1, {10054, 10053}), 10054);
  errno = ECONNREFUSED;
  EXPECT_THROW(GStack->CheckForSocketError(-1, {10054}), EIdSocketError);
  // A non-negative result is returned unchanged, with no errno lookup.
  EXPECT_EQ(GStack->CheckForSocketError(7), 7);
}

TEST(IdStack, LiteralsAndLocalhost) {
  struct TCase {
    const char* Text;
    bool IPv4;
  };
  // Only four dot-separated decimal parts from 0 to 255 count as valid. Three or five parts, empty
  // parts, letters, a trailing space and the empty string are all rejected.
  const TCase ipv4[] = {{"1.2.3.4", true},   {"0.0.0.0", true},    {"255.255.255.255", true},
                        {"1.2.3", false},    {"1.2.3.4.5", false}, {"256.1.1.1", false},
                        {"1.2.3.", false},   {"a.b.c.d", false},   {"1..2.3", false},
                        {"1.2.3.4 ", false}, {"", false}};
  for (const auto& c : ipv4) EXPECT_EQ(TIdStack::IsIP(c.Text), c.IPv4) << c.Text;

  TStackUser user;
  // localhost matches in any letter case and resolves to the loopback address of the requested
  // version.
  for (const char* name : {"localhost", "LOCALHOST", "Localhost"}) {
    EXPECT_EQ(GStack->ResolveHost(name, Id_IPv4), "127.0.0.1");
    EXPECT_EQ(GStack->ResolveHost(name, Id_IPv6), "::1");
  }
  EXPECT_EQ(GStack->ResolveHost("10.1.2.3", Id_IPv4), "10.1.2.3");
  // IPv6 results come back fully expanded: all eight groups are written, leading zeros are dropped
  // and hex digits are upper case. An embedded IPv4 tail becomes two hex groups.
  EXPECT_EQ(GStack->ResolveHost("::1", Id_IPv6), "0:0:0:0:0:0:0:1");
  EXPECT_EQ(GStack->ResolveHost("fe80::0a:B", Id_IPv6), "FE80:0:0:0:0:0:A:B");
  EXPECT_EQ(GStack->ResolveHost("::ffff:1.2.3.4", Id_IPv6), "0:0:0:0:0:FFFF:102:304");
  // A version value outside the enumerators raises EIdIPVersionUnsupported instead of falling
  // through to a resolver call.
  EXPECT_THROW(GStack->ResolveHost("x", static_cast<TIdIPVersion>(7)), EIdIPVersionUnsupported);
  // The resolver itself, answered from the hosts file.
  EXPECT_EQ(GStack->HostByName("localhost", Id_IPv4), "127.0.0.1");
}

TEST(IdSocketHandle, PortRangesAndBindErrors) {
  // The listener keeps this port busy for the whole test, so every bind to it fails.
  TTestListener taken;  // occupies one port on 127.0.0.1
  TIdSocketHandle handle;
  handle.AllocateSocket();
  handle.SetIP("127.0.0.1");
  handle.SetClientPortMin(5000);
  // A minimum above the maximum is rejected before any bind is tried, and both bounds appear in
  // the message.
  handle.SetClientPortMax(4000);
  try {
    handle.Bind();
    FAIL();
  } catch (const EIdInvalidPortRange& e) {
    EXPECT_STREQ(e.what(), "Invalid Port Range (5000 - 4000)");
  }
  // In a one-port range whose only port is taken, every candidate fails, so the range error is
  // raised.
  handle.SetClientPortMin(taken.Port());
  handle.SetClientPortMax(taken.Port());
  try {
    handle.Bind();
    FAIL();
  } catch (const EIdCanNotBindPortInRange& e) {
    EXPECT_EQ(e.Message(), "Can not bind in port range (" + std::to_string(taken.Port()) + " - " +
                               std::to_string(taken.Port()) + ")");
  }
  // Clearing the range to 0..0 makes Bind use the fixed port. The failure wraps a nested socket
  // error that carries the address-in-use code 10048.
  handle.SetClientPortMin(0);
  handle.SetClientPortMax(0);
  handle.SetPort(taken.Port());
  try {
    handle.Bind();
    FAIL();
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_STREQ(e.what(), "Could not bind socket.");
    try {
      std::rethrow_if_nested(e);
      FAIL();
    } catch (const EIdSocketError& inner) {
      EXPECT_EQ(inner.LastError(), 10048);
    }
  }
  // A free range binds the highest free port first.
  TIdSocketHandle ranged;
  ranged.AllocateSocket();
  ranged.SetIP("127.0.0.1");
  // This range holds two ports and the higher one is taken, so the bind must land on the lower
  // one. The test is skipped if that port is busy too.
  ranged.SetClientPortMin(taken.Port() - 1);
  ranged.SetClientPortMax(taken.Port());
  try {
    ranged.Bind();
    EXPECT_EQ(ranged.Port(), taken.Port() - 1);
  } catch (const EIdCanNotBindPortInRange&) {
    GTEST_SKIP() << "neighbouring port is in use";
  }
}

TEST(IdSocketHandle, IPVersionCloseAndReadable) {
  TIdSocketHandle handle;
  // The version is checked only once a socket exists, and setting the current value again is
  // accepted.
  handle.SetIPVersion(Id_IPv6);  // no socket yet: allowed
  handle.AllocateSocket();
  handle.SetIPVersion(Id_IPv6);  // the same value: nothing happens
  try {
    handle.SetIPVersion(Id_IPv4);
    FAIL();
  } catch (const EIdCannotSetIPVersionWhenConnected& e) {
    EXPECT_STREQ(e.what(), "Cannot change IPVersion when connected");
  }
  EXPECT_TRUE(handle.UseNagle());
  // Turning Nagle off shows up as TCP_NODELAY reading back 1.
  handle.SetUseNagle(false);
  EXPECT_EQ(handle.GetSockOpt(Id_IPPROTO_TCP, Id_TCP_NODELAY), 1);
  handle.SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, 1500);
  EXPECT_EQ(handle.GetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO), 1500);
  handle.SetKeepAliveValues(true, 2500, 1000);
  EXPECT_EQ(handle.GetSockOpt(Id_SOL_SOCKET, Id_SO_KEEPALIVE), 1);
  handle.CloseSocket();
  handle.CloseSocket();  // harmless
  EXPECT_FALSE(handle.HandleAllocated());
  // Readable on a closed handle raises a graceful-close exception even with a zero wait.
  EXPECT_THROW(handle.Readable(0), EIdConnClosedGracefully);
}

TEST(IdSocketHandle, ConnectRefusedAndPeerAddresses) {
  uint16_t closedPort;
  {
    // The probe's port is freed when it goes out of scope, so a connect to it is expected to be
    // refused.
    TTestListener probe;
    closedPort = probe.Port();
  }
  TIdSocketHandle handle;
  handle.AllocateSocket();
  handle.SetPeer("127.0.0.1", closedPort);
  try {
    handle.Connect();
    FAIL();
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), 10061);
    EXPECT_STREQ(e.what(), "Socket Error # 10061\r\nConnection refused.");
  }
  EXPECT_TRUE(handle.HandleAllocated());  // a failed connect leaves the socket allocated

  TTestListener listener(true);
  TIdSocketHandle six;
  six.SetIPVersion(Id_IPv6);
  six.AllocateSocket();
  six.SetPeer("::1", listener.Port(), Id_IPv6);
  ASSERT_TRUE(six.Connect());
  // Addresses are reported in expanded form, so ::1 appears with all eight groups, both for the
  // peer and for the local end.
  EXPECT_EQ(six.PeerIP(), "0:0:0:0:0:0:0:1");
  EXPECT_EQ(six.PeerPort(), listener.Port());
  EXPECT_EQ(six.IP(), "0:0:0:0:0:0:0:1");
  EXPECT_NE(six.Port(), 0);
}

// select() on a descriptor above 1023 corrupts memory; the wait must work for any number.
TEST(IdSocketHandle, WaitsOnHighDescriptors) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // There must be room for descriptors past 1100, plus the socket itself.
  if (lim.rlim_cur < 1200) GTEST_SKIP() << "descriptor limit too low";
  std::vector<int> filler;
  while (filler.empty() || filler.back() < 1100) filler.push_back(::dup(0));
  TTestServer server([](int fd) {
    SendAll(fd, "x");
    RecvCount(fd, 1);
  });
  TIdSocketHandle handle;
  handle.AllocateSocket();
  EXPECT_GT(handle.Handle(), 1023);
  handle.SetPeer("127.0.0.1", server.Port());
  ASSERT_TRUE(handle.Connect());
  EXPECT_TRUE(handle.Readable(5000));
  TIdBytes buf(10);
  EXPECT_EQ(handle.Receive(buf), 1);
  // The single byte has been consumed, so a zero-time wait now reports nothing.
  EXPECT_FALSE(handle.Readable(0));
  // This byte lets the server's RecvCount return, so Join can finish.
  handle.Send(TIdBytes{'y'});
  server.Join();
  for (int fd : filler) ::close(fd);
}
