// Proxy handshakes against scripted proxies on loopback: every test ends with a ping through
// the tunnel (so a reply octet left unread shows up) or with the expected failure.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "NetTestServer.h"
#include "tests/proxy/ScriptedProxies.h"
#include "net/IdConnectThroughHttpProxy.h"
#include "net/IdIOHandlerStack.h"
#include "net/IdSocks.h"
#include "net/IdTCPClient.h"
#include "platform/SysUtils.h"

namespace {

// A line written through the tunnel must come back as "pong"; any reply octet the handshake left
// unread would arrive first and fail this.
void ExpectTunnel(TIdIOHandler* AIO) {
  AIO->Write(std::string("ping\n"));
  EXPECT_EQ(AIO->ReadLn(), "pong");
}

// A client whose plain handler goes through AProxy to AHost:APort.
struct TProxiedClient {
  // Declared before Client, so it is constructed first and destroyed last, outliving the client
  // that points to it.
  TIdIOHandlerStack Handler;
  TIdTCPClient Client;
  TProxiedClient(TIdCustomTransparentProxy& AProxy, const std::string& AHost, uint16_t APort) {
    Handler.SetTransparentProxy(&AProxy);
    // The read time-out keeps a script that never answers from hanging the test.
    Client.SetReadTimeout(3000);
    Client.SetIOHandler(&Handler);
    Client.SetHost(AHost);
    Client.SetPort(APort);
  }
};


// Runs AConnect and returns "" or "<exception type>: <message>".
template <class F>
std::string Outcome(F AConnect) {
  // typeid on the caught reference yields the thrown object's dynamic type, so the string names
  // the exact exception class, not std::exception.
  try {
    AConnect();
    return "";
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  }
}
// Names E statically, so it matches Outcome only when exactly E was thrown; a subclass of E would
// give a different name.
template <class E>
std::string Failure(const std::string& AMessage) {
  return std::string(typeid(E).name()) + ": " + AMessage;
}

}  // namespace

// --- HTTP CONNECT ---

TEST(HttpConnectProxy, AnswersAndCredentialRetries) {
  const std::string auth = "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n";  // user:pass
  const std::string connect = "CONNECT target.example:443 HTTP/1.0\r\n";
  const std::string ok = "HTTP/1.0 200 Connection established\r\n\r\n";
  const std::string challenge =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
      "Content-Length: 4\r\n\r\ndeny";
  struct TCase {
    const char* Name;
    std::string Host;
    bool Credentials;
    // Per connection: the answer to each request received on it.
    std::vector<std::vector<std::string>> Answers;
    // Every request head the proxy receives, in order.
    std::vector<std::string> Requests;
    std::string Outcome;  // "" when the tunnel stands
  };
  // "body discarded" passes only if the handshake reads the 7-octet body, since leftover "garbage"
  // would precede "pong"; the challenge's 4-octet body must likewise be consumed before the retry
  // on the same connection; a line break in the host fails before any request, so no head is
  // recorded; a 407 with credentials set is retried once, and a close header, in either header
  // name or letter case, moves that retry to a new connection.
  const TCase cases[] = {
      {"200", "target.example", false, {{ok}}, {connect + "\r\n"}, ""},
      {"empty status line", "target.example", false, {{"\r\n"}}, {connect + "\r\n"}, ""},
      {"body discarded",
       "target.example",
       false,
       {{"HTTP/1.1 200 OK\r\nContent-length: 7\r\nX-Other: 1\r\n\r\ngarbage"}},
       {connect + "\r\n"},
       ""},
      {"IPv6 literal in brackets",
       "::1",
       false,
       {{ok}},
       {"CONNECT [::1]:443 HTTP/1.0\r\n\r\n"},
       ""},
      {"line break in the host refused before sending",
       "target.example\r\nX-Injected: 1",
       false,
       {{}},
       {},
       Failure<EIdHttpProxyError>("Invalid host name for CONNECT.")},
      {"refused",
       "target.example",
       false,
       {{"HTTP/1.1 403 Forbidden\r\n\r\n"}},
       {connect + "\r\n"},
       Failure<EIdHttpProxyError>("403 Forbidden")},
      {"status word not a number",
       "target.example",
       false,
       {{"HTTP/1.1 OK fine\r\n\r\n"}},
       {connect + "\r\n"},
       Failure<EIdHttpProxyError>("OK fine")},
      {"407 without credentials",
       "target.example",
       false,
       {{challenge}},
       {connect + "\r\n"},
       Failure<EIdHttpProxyError>("407 Proxy Authentication Required")},
      {"407 then credentials on the same connection",
       "target.example",
       true,
       {{challenge, ok}},
       {connect + "\r\n", connect + auth + "\r\n"},
       ""},
      {"407 twice",
       "target.example",
       true,
       {{challenge, challenge}},
       {connect + "\r\n", connect + auth + "\r\n"},
       Failure<EIdHttpProxyError>("407 Proxy Authentication Required")},
      {"407 with close, credentials after a reconnect",
       "target.example",
       true,
       {{"HTTP/1.0 407 Auth\r\nProxy-Connection: CLOSE\r\n\r\n"}, {ok}},
       {connect + "\r\n", connect + auth + "\r\n"},
       ""},
      {"407 with Connection: close twice",
       "target.example",
       true,
       {{"HTTP/1.0 407 Auth\r\nConnection: close\r\n\r\n"},
        {"HTTP/1.0 407 Auth\r\nConnection: close\r\n\r\n"}},
       {connect + "\r\n", connect + auth + "\r\n"},
       Failure<EIdHttpProxyError>("407 Auth")},
  };
  // Each case gets its own server and proxy; SCOPED_TRACE tags failures with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> requests;
    std::vector<std::function<void(int)>> scripts;
    // One script per connection listed in Answers.
    for (size_t i = 0; i < c.Answers.size(); ++i) {
      const bool last = i + 1 == c.Answers.size();
      // Each script answers one request head per scripted answer, stops if the client closes
      // instead of sending a head, and then either serves the ping (last connection of a passing
      // case) or waits until the client goes.
      scripts.push_back([&, answers = c.Answers[i], last](int fd) {
        for (const auto& answer : answers) {
          const std::string head = RecvUntil(fd, "\r\n\r\n");
          if (head.empty()) return;
          requests.push_back(head);
          SendAll(fd, answer);
        }
        if (last && c.Outcome.empty())
          ServePing(fd);
        else
          RecvCount(fd, 1);
      });
    }
    // Held in an optional so it can be destroyed at the end of the case, before the recorded
    // requests are compared.
    std::optional<TScriptedProxy> server(std::in_place, std::move(scripts));
    TIdConnectThroughHttpProxy proxy;
    proxy.SetHost("127.0.0.1");
    proxy.SetPort(server->Port());
    proxy.SetEnabled(true);
    // Without credentials a 407 is final; with them the client retries with a Basic
    // Proxy-Authorization header.
    if (c.Credentials) {
      proxy.SetUsername("user");
      proxy.SetPassword("pass");
    }
    TProxiedClient client(proxy, c.Host, 443);
    // The client connects to the target, so its handler runs the CONNECT handshake through the
    // proxy.
    EXPECT_EQ(Outcome([&] { client.Client.Connect(); }), c.Outcome);
    if (c.Outcome.empty()) ExpectTunnel(&client.Handler);
    // A failed handshake must leave the client disconnected, a passing one connected.
    EXPECT_EQ(c.Outcome.empty(), client.Client.Connected());
    client.Client.Disconnect();
    server.reset();
    EXPECT_EQ(requests, c.Requests);
  }
}

TEST(HttpConnectProxy, SilentProxyIsATimeoutNotATunnel) {
  TTestServer server([](int fd) {
    RecvUntil(fd, "\r\n\r\n");
    RecvCount(fd, 1);
  });
  TIdConnectThroughHttpProxy proxy;
  proxy.SetHost("127.0.0.1");
  proxy.SetPort(server.Port());
  proxy.SetEnabled(true);
  TProxiedClient client(proxy, "target.example", 443);
  // With 200 ms the wait for the status line gives up quickly; the server stays silent until the
  // client goes.
  client.Client.SetReadTimeout(200);
  EXPECT_THROW(client.Client.Connect(), EIdReadTimeout);
  EXPECT_FALSE(client.Client.Connected());
}

// A connect time-out bounds the proxy's handshake as well: a proxy that accepts and never
// answers ends the connect in time, naming the phase, even without a read time-out.
TEST(TransparentProxy, ConnectTimeOutBoundsASilentProxy) {
  // Both kinds of proxy are checked: the server reads the opening message (3 octets for SOCKS 5,
  // the head for HTTP) and then stays silent.
  for (const bool socks : {false, true}) {
    TTestServer server([&](int fd) {
      if (socks)
        RecvCount(fd, 3);
      else
        RecvUntil(fd, "\r\n\r\n");
      RecvCount(fd, 1);  // until the client goes
    });
    TIdConnectThroughHttpProxy http;
    TIdSocksInfo socks5;
    // Both objects exist each round; only the chosen one is configured and used.
    TIdCustomTransparentProxy& proxy = socks ? static_cast<TIdCustomTransparentProxy&>(socks5) : http;
    proxy.SetHost("127.0.0.1");
    proxy.SetPort(server.Port());
    // Choosing a SOCKS version is enough to enable it, while the HTTP proxy needs SetEnabled.
    if (socks)
      socks5.SetVersion(svSocks5);
    else
      http.SetEnabled(true);
    TProxiedClient client(proxy, "target.example", 443);
    // So only the connect time-out can end the wait.
    client.Client.SetReadTimeout(-1);
    client.Client.SetConnectTimeout(300);
    const uint64_t start = GetTickCount64();
    EXPECT_EQ(Outcome([&] { client.Client.Connect(); }),
              Failure<EIdConnectTimeout>("The proxy handshake timed out after 300 ms."))
        << (socks ? "socks" : "http");
    // The bound is ten times the time-out, leaving room for scheduling.
    EXPECT_LT(GetTickCount64() - start, 3000u);
    EXPECT_FALSE(client.Client.Connected());
  }
}

// --- SOCKS 4 and 4A ---

TEST(Socks4Proxy, RequestsAndReplyCodes) {
  struct TCase {
    TSocksVersion Version;
    const char* Host;
    uint8_t Code;
    std::string Request;
    std::string Outcome;
  };
  // Port 443 is 0x01 0xBB.
  const std::string v4 = std::string("\x04\x01\x01\xBB\x7F\x00\x00\x01", 8) + "me" + '\0';
  // SOCKS 4A sends the host name itself after the user name instead of an address.
  const std::string v4a =
      std::string("\x04\x01\x01\xBB\x00\x00\x00\x01", 8) + "me" + '\0' + "target.example" + '\0';
  // Reply code 90 is the success case; 91, 92 and 93 each raise their own exception, and 0 gives
  // the unknown error.
  const TCase cases[] = {
      {svSocks4, "localhost", 90, v4, ""},
      {svSocks4A, "target.example", 90, v4a, ""},
      {svSocks4, "127.0.0.1", 91, v4, Failure<EIdSocksRequestFailed>("Request rejected or failed.")},
      {svSocks4A, "target.example", 92, v4a,
       Failure<EIdSocksRequestServerFailed>(
           "Request rejected because SOCKS server cannot connect.")},
      {svSocks4A, "target.example", 93, v4a,
       Failure<EIdSocksRequestIdentFailed>("Request rejected because the client program and "
                                           "identd report different user-ids.")},
      {svSocks4A, "target.example", 0, v4a,
       Failure<EIdSocksUnknownError>("Unknown socks error.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Host + std::to_string(c.Code));
    std::string request;
    // The script reads exactly the expected request length, sends an 8-octet reply carrying the
    // case's code, then serves the ping only in passing cases.
    std::optional<TTestServer> server(std::in_place, [&](int fd) {
      request = RecvCount(fd, c.Request.size());
      SendAll(fd, std::string("\x00", 1) + char(c.Code) + std::string("\x12\x34\x0A\x00\x00\x05", 6));
      if (c.Outcome.empty())
        ServePing(fd);
      else
        RecvCount(fd, 1);
    });
    TIdSocksInfo proxy;
    proxy.SetHost("127.0.0.1");
    proxy.SetPort(server->Port());
    proxy.SetVersion(c.Version);
    proxy.SetUsername("me");
    TProxiedClient client(proxy, c.Host, 443);
    EXPECT_EQ(Outcome([&] { client.Client.Connect(); }), c.Outcome);
    if (c.Outcome.empty()) ExpectTunnel(&client.Handler);
    client.Client.Disconnect();
    server.reset();
    // The request is captured even for failures, so each case checks what was sent.
    EXPECT_EQ(request, c.Request);
  }
}

// --- SOCKS 5 ---

TEST(Socks5Proxy, RequestsRepliesAndFailures) {
  // greet and greetAuth open the exchange without and with credentials; byName is the connect
  // request for target.example that each name case expects.
  const std::string greet = std::string("\x05\x01\x00", 3);
  const std::string greetAuth = std::string("\x05\x01\x02", 3);
  const std::string auth = std::string("\x01\x04user\x06secret", 13);
  const std::string byName = std::string("\x05\x01\x00\x03\x0E", 5) + "target.example" + "\x01\xBB";
  // reply(n) builds a server reply with the given code in its second octet, used for the failure
  // codes.
  const auto reply = [](uint8_t ARep) {
    return std::string("\x05", 1) + char(ARep) + std::string("\x00\x01\x0A\x00\x00\x05\x12\x34", 8);
  };
  struct TCase {
    const char* Name;
    const char* Host;
    bool Credentials;
    TSocks5Script Script;
    std::string Sent;
    std::string Outcome;
  };
  // Literal addresses are not sent in byName's form; replies naming a domain or an IPv6 address
  // must be read to their end for the ping to pass; code 9 and an unknown address type both give
  // the unknown error; Sent holds only what reached the proxy, so a refusal ends it early.
  const TCase cases[] = {
      {"name resolved by the proxy", "target.example", false, {}, greet + byName, ""},
      {"IPv4 literal", "10.1.2.3", false, {},
       greet + std::string("\x05\x01\x00\x01\x0A\x01\x02\x03\x01\xBB", 10), ""},
      {"IPv6 literal", "2001:db8::7", false, {},
       greet + std::string("\x05\x01\x00\x04\x20\x01\x0D\xB8", 8) + std::string(11, '\0') +
           "\x07\x01\xBB",
       ""},
      {"reply with a domain name", "target.example", false,
       {0, 0, std::string("\x05\x00\x00\x03\x07", 5) + "a.proxy" + "\x12\x34"}, greet + byName,
       ""},
      {"reply with an IPv6 address", "target.example", false,
       {0, 0, std::string("\x05\x00\x00\x04", 4) + std::string(16, '\x01') + "\x12\x34"},
       greet + byName, ""},
      {"user name and password", "target.example", true, {2, 0}, greetAuth + auth + byName, ""},
      {"credentials refused", "target.example", true, {2, 1}, greetAuth + auth,
       Failure<EIdSocksAuthError>("Authentication error to socks server.")},
      {"no acceptable method", "target.example", true, {255}, greetAuth,
       Failure<EIdSocksAuthMethodError>("Invalid socks authentication method.")},
      {"other method picked", "target.example", false, {2}, greet,
       Failure<EIdSocksAuthMethodError>("Invalid socks authentication method.")},
      {"REP 1", "target.example", false, {0, 0, reply(1)}, greet + byName,
       Failure<EIdSocksServerGeneralError>("General SOCKS server failure.")},
      {"REP 2", "target.example", false, {0, 0, reply(2)}, greet + byName,
       Failure<EIdSocksServerPermissionError>("Connection not allowed by ruleset.")},
      {"REP 3", "target.example", false, {0, 0, reply(3)}, greet + byName,
       Failure<EIdSocksServerNetUnreachableError>("Network unreachable.")},
      {"REP 4", "target.example", false, {0, 0, reply(4)}, greet + byName,
       Failure<EIdSocksServerHostUnreachableError>("Host unreachable.")},
      {"REP 5", "target.example", false, {0, 0, reply(5)}, greet + byName,
       Failure<EIdSocksServerConnectionRefusedError>("Connection refused.")},
      {"REP 6", "target.example", false, {0, 0, reply(6)}, greet + byName,
       Failure<EIdSocksServerTTLExpiredError>("TTL expired.")},
      {"REP 7", "target.example", false, {0, 0, reply(7)}, greet + byName,
       Failure<EIdSocksServerCommandError>("Command not supported.")},
      {"REP 8", "target.example", false, {0, 0, reply(8)}, greet + byName,
       Failure<EIdSocksServerAddressError>("Address type not supported.")},
      {"REP 9", "target.example", false, {0, 0, reply(9)}, greet + byName,
       Failure<EIdSocksUnknownError>("Unknown socks error.")},
      {"unknown address type in the reply", "target.example", false,
       {0, 0, std::string("\x05\x00\x00\x09\x00\x00\x00", 7)}, greet + byName,
       Failure<EIdSocksUnknownError>("Unknown socks error.")},
      {"proxy closes after the greeting", "target.example", false, {0, 0, "", true}, greet,
       Failure<EIdSocksServerRespondError>("Socks server did not respond.")},
  };
  // RunSocks5 plays the proxy from the case's script and records everything the client sent into
  // sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string sent;
    std::optional<TTestServer> server(
        std::in_place, [&](int fd) { RunSocks5(fd, c.Script, sent, c.Outcome.empty()); });
    TIdSocksInfo proxy;
    proxy.SetHost("127.0.0.1");
    proxy.SetPort(server->Port());
    proxy.SetVersion(svSocks5);
    if (c.Credentials) {
      proxy.SetAuthentication(saUsernamePassword);
      proxy.SetUsername("user");
      proxy.SetPassword("secret");
    }
    TProxiedClient client(proxy, c.Host, 443);
    EXPECT_EQ(Outcome([&] { client.Client.Connect(); }), c.Outcome);
    if (c.Outcome.empty()) ExpectTunnel(&client.Handler);
    client.Client.Disconnect();
    server.reset();
    EXPECT_EQ(sent, c.Sent);
  }
}

// The proxy reads the greeting and then returns without replying.
TEST(Socks5Proxy, ReadFailureKeepsTheCause) {
  TTestServer server([](int fd) { RecvCount(fd, 3); });
  TIdSocksInfo proxy;
  proxy.SetHost("127.0.0.1");
  proxy.SetPort(server.Port());
  proxy.SetVersion(svSocks5);
  TProxiedClient client(proxy, "target.example", 443);
  try {
    client.Client.Connect();
    FAIL() << "connected";
  } catch (const EIdSocksServerRespondError& e) {
    // The failure keeps the read error that caused it as its inner exception, here the graceful
    // close.
    ASSERT_TRUE(e.InnerException());
    EXPECT_THROW(std::rethrow_exception(e.InnerException()), EIdConnClosedGracefully);
  }
}

TEST(Socks5Proxy, UnknownReplyAddressTypeClosesTheHandler) {
  // Used directly, without a TCP client that would close the handler after any failure.
  std::string sent;
  TTestServer server([&](int fd) {
    RunSocks5(fd, {0, 0, std::string("\x05\x00\x00\x07\x00\x00\x00", 7)}, sent, false);
  });
  TIdIOHandlerStack handler;
  handler.SetHost("127.0.0.1");
  handler.SetPort(server.Port());
  handler.SetReadTimeout(3000);
  handler.Open();
  TIdSocksInfo proxy;
  proxy.SetVersion(svSocks5);
  // Calling Connect directly on an open handler, the proxy itself must close it when the reply's
  // address type is unknown.
  EXPECT_THROW(proxy.Connect(&handler, "target.example", 443), EIdSocksUnknownError);
  EXPECT_FALSE(handler.Opened());
}

TEST(Socks5Proxy, OverlongFieldsAreRefusedBeforeAnythingIsSent) {
  struct TCase {
    std::string User, Password, Host, Message;
  };
  const std::string longText(256, 'x');
  const TCase cases[] = {
      {longText, "p", "target.example", "User name longer than 255 octets."},
      {"u", longText, "target.example", "Password longer than 255 octets."},
      {"", "", longText + ".example", "Host name longer than 255 octets."},
  };
  for (const auto& c : cases) {
    // "unset" only changes if the server got a connection; the expected "" shows the client
    // connected yet sent no octet.
    std::string received = "unset";
    std::optional<TTestServer> server(std::in_place, [&](int fd) { received = RecvCount(fd, 1); });
    TIdSocksInfo proxy;
    proxy.SetHost("127.0.0.1");
    proxy.SetPort(server->Port());
    proxy.SetVersion(svSocks5);
    // The third case uses no authentication, so only its host name is too long.
    if (!c.User.empty()) proxy.SetAuthentication(saUsernamePassword);
    proxy.SetUsername(c.User);
    proxy.SetPassword(c.Password);
    TProxiedClient client(proxy, c.Host, 443);
    // Each field's limit is 255 octets; 256 is refused with EIdSocksTooLong.
    EXPECT_EQ(Outcome([&] { client.Client.Connect(); }), Failure<EIdSocksTooLong>(c.Message));
    server.reset();
    EXPECT_EQ(received, "");
  }
}

// --- both kinds ---

TEST(TransparentProxy, ChainRunsEachHandshakeInsideTheTunnelBefore) {
  // One scripted server plays an HTTP proxy that opens a tunnel to a SOCKS 5 proxy.
  std::string head, socks;
  // The script first answers the CONNECT and then, on the same connection, plays the SOCKS 5
  // proxy.
  TTestServer server([&](int fd) {
    head = RecvUntil(fd, "\r\n\r\n");
    SendAll(fd, "HTTP/1.1 200 OK\r\n\r\n");
    RunSocks5(fd, {}, socks, true);
  });
  TIdConnectThroughHttpProxy http;
  http.SetHost("127.0.0.1");
  http.SetPort(server.Port());
  http.SetEnabled(true);
  TIdSocksInfo socks5;
  socks5.SetHost("socks.example");
  socks5.SetPort(1080);
  socks5.SetVersion(svSocks5);
  // The HTTP proxy's tunnel reaches socks5, whose handshake then runs through that tunnel to the
  // target.
  http.SetChainedProxy(&socks5);
  // The reverse link would close a loop and is refused.
  EXPECT_THROW(socks5.SetChainedProxy(&http), EIdTransparentProxyCircularLink);
  TProxiedClient client(http, "target.example", 443);
  client.Client.Connect();
  ExpectTunnel(&client.Handler);
  client.Client.Disconnect();
  // Joined before reading head and socks, which the server thread writes.
  server.Join();
  EXPECT_EQ(head, "CONNECT socks.example:1080 HTTP/1.0\r\n\r\n");
  // Skips the 3-octet greeting; the request that follows names the host as byName does in the
  // SOCKS 5 test.
  EXPECT_EQ(socks.substr(3, 5), std::string("\x05\x01\x00\x03\x0E", 5));
}

TEST(TransparentProxy, EnabledAssignAndUnsupportedOperations) {
  TIdSocksInfo socks;
  EXPECT_EQ(socks.Port(), 1080);
  socks.SetEnabled(true);
  EXPECT_FALSE(socks.Enabled());  // no version chosen
  // Enabled follows the version: true for each of the three.
  for (auto version : {svSocks4, svSocks4A, svSocks5}) {
    socks.SetVersion(version);
    EXPECT_TRUE(socks.Enabled());
  }
  socks.SetVersion(svSocks4A);
  socks.SetAuthentication(saUsernamePassword);
  socks.SetHost("h");
  socks.SetUsername("u");
  TIdSocksInfo copy;
  copy.Assign(&socks);
  EXPECT_EQ(copy.Version(), svSocks4A);
  EXPECT_EQ(copy.Authentication(), saUsernamePassword);
  EXPECT_EQ(copy.Host(), "h");
  EXPECT_EQ(copy.Username(), "u");
  // The copy keeps SOCKS 4A, which has no UDP, so CloseUDP throws for it; Bind is refused as well.
  EXPECT_THROW(copy.CloseUDP(nullptr), EIdSocksUDPNotSupportedBySOCKSVersion);
  EXPECT_THROW(copy.Bind(nullptr, 1), EIdTransparentProxyCantBind);

  TIdConnectThroughHttpProxy http;
  EXPECT_FALSE(http.Enabled());
  http.SetEnabled(true);
  TIdConnectThroughHttpProxy httpCopy;
  httpCopy.Assign(&http);
  EXPECT_TRUE(httpCopy.Enabled());
  // The HTTP proxy supports neither UDP nor listening.
  EXPECT_THROW(http.CloseUDP(nullptr), EIdTransparentProxyUDPNotSupported);
  EXPECT_THROW(http.Listen(nullptr, 0), EIdTransparentProxyCantBind);
}
