#include "net/IdIOHandlerStack.h"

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
  std::string ip;
  if ((version == Id_IPv6 && TIdStack::IsIPv6(host)) ||
      (version == Id_IPv4 && TIdStack::IsIP(host))) {
    ip = host;
  } else {
    DoStatus(hsResolving, host);
    ip = GStack->ResolveHost(host, version);
  }
  FBinding->SetPeer(ip, static_cast<uint16_t>(port), version);
  DoStatus(hsConnecting, ip);
  // -1 and 0 wait without limit; a finite time-out ends the attempt in time (a non-blocking
  // connect waited on with poll: closing a socket does not wake a blocked connect on Linux).
  const int timeout = FConnectTimeout > 0 ? FConnectTimeout : IdTimeoutInfinite;
  if (!FBinding->Connect(timeout)) {
    Close();
    throw EIdConnectTimeout("Connect timed out.");
  }
  if (proxy) proxy->Connect(this, FHost, static_cast<uint16_t>(FPort), FIPVersion);
}

int TIdIOHandlerStack::ReceiveRaw(TIdBytes& VBuffer) {
  return FBinding->Receive(VBuffer);
}

int TIdIOHandlerStack::SendRaw(const TIdBytes& ABuffer, int AOffset, int ALength) {
  return FBinding->Send(ABuffer, AOffset, ALength);
}
