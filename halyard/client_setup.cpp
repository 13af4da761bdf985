// How a Session's client component is set up beyond its defaults: the proxy, the intercepts
// (rate limits, the traffic log) and the connect hooks.
#include <algorithm>
#include <cstdlib>

#include "halyard/frame_watch.h"
#include "net/IdSocks.h"

namespace halyard::detail {

// Copies the TLS outcome of a connection, field by field, into the public TlsInfo.
TlsInfo ToTlsInfo(const TIdTLSOutcome& aOutcome) {
  TlsInfo i;
  i.provider = aOutcome.Provider;
  i.version = aOutcome.Version;
  i.cipher = aOutcome.Cipher;
  i.alpn = aOutcome.ALPN;
  i.verify = aOutcome.Verify;
  i.verified = aOutcome.Verified;
  i.verify_result = aOutcome.VerifyResult;
  i.chain = aOutcome.Chain;
  return i;
}

TProxyURL SplitProxyURL(const std::string& aProxy) {
  TProxyURL u;
  std::string rest = aProxy;
  if (const size_t s = rest.find("://"); s != std::string::npos) {
    u.Scheme = rest.substr(0, s);
    std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    rest.erase(0, s + 3);
  }
  if (const size_t slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  if (const size_t at = rest.rfind('@'); at != std::string::npos) {
    const std::string credentials = rest.substr(0, at);
    const size_t colon = credentials.find(':');
    u.User = credentials.substr(0, colon);
    u.Password = colon == std::string::npos ? "" : credentials.substr(colon + 1);
    rest.erase(0, at + 1);
  }
  // The default port follows Socks(); a port given after the host replaces it.
  u.Port = u.Socks() ? 1080 : 3128;
  // A ':' followed later by ']' lies inside an IPv6 literal, so "[::1]" with no port keeps the
  // default.
  if (const size_t colon = rest.rfind(':');
      colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
    u.Port = std::atoi(rest.c_str() + colon + 1);
    rest.resize(colon);
  }
  // Only the leading '[' is checked; the last character is dropped with it.
  if (rest.size() > 1 && rest.front() == '[') rest = rest.substr(1, rest.size() - 2);
  u.Host = rest;
  return u;
}

// An empty proxy text leaves the component's proxy options untouched, and credentials are set only
// when a user was given.
void TSessionClient::UseProxy(const std::string& aProxy) {
  if (aProxy.empty()) return;
  const TProxyURL u = SplitProxyURL(aProxy);
  TqelTCPProxy_Options* p = Proxy();
  if (!u.User.empty()) {
    p->SetUsername(u.User);
    p->SetPassword(u.Password);
  }
  p->SetEnabled(true);
  p->SetHost(u.Host);
  p->SetPort(u.Port);
  p->SetProxyType(u.Socks() ? pxySOCKS : pxyHTTP);
  // 4 and 41 are read back in DoAssignProxy; 0 (socks5, http or no scheme) leaves the component's
  // SOCKS version as it is.
  FSocksVersion = u.Scheme == "socks4" ? 4 : u.Scheme == "socks4a" ? 41 : 0;
}

void TSessionClient::DoAssignProxy() {
  TqelHTTP2Client::DoAssignProxy();
  // Runs after the base assignment, so the version chosen here is the one that stays, and only
  // while the proxy is enabled.
  if (FProxySocks && Proxy()->Enabled() && FSocksVersion)
    FProxySocks->SetVersion(FSocksVersion == 4 ? svSocks4 : svSocks4A);
}

TSessionClient::~TSessionClient() { DoShutdown(); }

void TSessionClient::FramesOf(int aConnection) {
  if (FFrames) FFrames->Connection.store(aConnection);
}

// Builds a chain of intercepts bottom up: the Session's traffic log innermost, then the throttler,
// then the frame watch, and the outermost one goes to the TCP client.
void TSessionClient::DoAssignIntercepts() {
  TqelHTTP2Client::DoAssignIntercepts();  // none of its own: the Session's come instead
  const halyard::Options& o = FSession->FOptions;
  TIdConnectionIntercept* head = FSession->FLog.get();
  if (o.max_recv_speed > 0 || o.max_send_speed > 0) {
    if (!FThrottler) FThrottler = std::make_unique<TIdInterceptThrottler>();
    // Options are in bytes per second and the throttler takes bits as int: 300,000,000 B/s is
    // 2.4e9 bits, clamped to 2147483647.
    FThrottler->SetRecvBitsPerSec(static_cast<int>(std::min<long long>(o.max_recv_speed * 8, 0x7FFFFFFF)));
    FThrottler->SetSendBitsPerSec(static_cast<int>(std::min<long long>(o.max_send_speed * 8, 0x7FFFFFFF)));
    FThrottler->SetIntercept(head);
    head = FThrottler.get();
  }
  std::shared_ptr<TCall> owner = ConnectOwner();
  // The frame watch is made when the Session traces frames or the call this connect is for asks
  // for it, and restarted with that call.
  if (o.trace.frame || (owner && owner->FRequest.trace.frame)) {
    if (!FFrames) FFrames = std::make_unique<TFrameWatch>(FSession);
    FFrames->Restart(std::move(owner));
    FFrames->SetIntercept(head);
    head = FFrames.get();
  }
  TCPClient()->SetIntercept(head);
}

TIdConnectTrace TSessionClient::MakeConnectTrace() {
  // Each hook goes to the Session's trace and to that of the call the connect is for.
  auto emit = [this](auto aHook, const auto&... aArgs) {
    if (auto owner = ConnectOwner()) {
      owner->Emit(aHook, aArgs...);
    } else if (const auto& all = FSession->FOptions.trace.*aHook) {
      TOwnThread mark(FSession);
      all(aArgs...);
    }
  };
  TIdConnectTrace trace = ConnectTraceOf(
      emit,
      [this] {
        // Clearing the marks at the start of a connect lets a phase not reached read as zero
        // through Since, since a cleared time is before the call's start.
        FResolvedAt.store({});
        FConnectedAt.store({});
      },
      [this] { FResolvedAt.store(TClock::now()); }, [this] { FConnectedAt.store(TClock::now()); });
  // Lookups answer from the resolve entries; no match gives an empty list.
  trace.Lookup = [this](const std::string& aHost, int aPort) {
    return GivenAddresses(FSession->FSetup, aHost, aPort);
  };
  trace.UnixSocket = FSession->FOptions.unix_socket;
  return trace;
}

}  // namespace halyard::detail
