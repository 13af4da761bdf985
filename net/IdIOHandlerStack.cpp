#include "net/IdIOHandlerStack.h"

#include "platform/SysUtils.h"

bool TIdIOHandlerStack::Connected() {
  if (!InputBufferIsEmpty()) return true;
  return HasSource() && Opened() && !ClosedGracefully() && !FBinding->PeerClosed();
}

void TIdIOHandlerStack::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
  bool lost = false;
  if (ClosedGracefully()) {
    if (HasSource()) {
      Close();
      DoStatus(hsDisconnected);
    }
    lost = true;
  } else {
    lost = !HasSource();
  }
  if (lost && (AIgnoreBuffer || InputBufferIsEmpty()) && ARaiseExceptionIfDisconnected)
    throw EIdConnClosedGracefully("Connection Closed Gracefully.");
}

bool TIdIOHandlerStack::Readable(int AMSec) {
  if (!FBinding) throw EIdConnClosedGracefully("Connection Closed Gracefully.");
  return FBinding->Readable(AMSec);
}

void TIdIOHandlerStack::EstablishConnection() {
  TIdIOHandlerSocket::EstablishConnection();
  TIdCustomTransparentProxy* proxy =
      FTransparentProxy && FTransparentProxy->Enabled() ? FTransparentProxy : nullptr;
  const std::string host = proxy ? proxy->Host() : FHost;
  const int port = proxy ? proxy->Port() : FPort;
  const TIdIPVersion version = proxy ? proxy->IPVersion() : FIPVersion;
  // -1 and 0 wait without limit; a finite time-out bounds the name lookup and the connect
  // together (a non-blocking connect waited on with poll: closing a socket does not wake a
  // blocked connect on Linux).
  const bool bounded = FConnectTimeout > 0;
  const uint64_t deadline = GetTickCount64() + (bounded ? FConnectTimeout : 0);
  auto timedOut = [this]() {
    Close();
    throw EIdConnectTimeout("Connect timed out.");
  };
  std::string ip;
  if ((version == Id_IPv6 && TIdStack::IsIPv6(host)) ||
      (version == Id_IPv4 && TIdStack::IsIP(host))) {
    ip = host;
  } else {
    DoStatus(hsResolving, host);
    try {
      ip = GStack->ResolveHost(host, version, bounded ? FConnectTimeout : IdTimeoutInfinite);
    } catch (const EIdSocketError& e) {
      if (!bounded || e.LastError() != Id_WSAETIMEDOUT) throw;
      timedOut();
    }
  }
  FBinding->SetPeer(ip, static_cast<uint16_t>(port), version);
  DoStatus(hsConnecting, ip);
  int timeout = IdTimeoutInfinite;
  if (bounded) {
    const uint64_t now = GetTickCount64();
    if (now >= deadline) timedOut();
    timeout = static_cast<int>(deadline - now);
  }
  if (!FBinding->Connect(timeout)) timedOut();
  if (proxy) proxy->Connect(this, FHost, static_cast<uint16_t>(FPort), FIPVersion);
}

int TIdIOHandlerStack::ReceiveRaw(TIdBytes& VBuffer) {
  return FBinding->Receive(VBuffer);
}

int TIdIOHandlerStack::SendRaw(const TIdBytes& ABuffer, int AOffset, int ALength) {
  return FBinding->Send(ABuffer, AOffset, ALength);
}
