/*
 * Implements the base transparent proxy: chained handshakes, chain links checked for loops and
 * cleared through free notification, copying of settings, and refusal of UDP and binding. With an
 * enabled chained proxy, Connect first runs this proxy's handshake towards the chained proxy, then
 * lets that proxy carry on over the same handler.
 */
#include "net/IdCustomTransparentProxy.h"

#include "net/IdException.h"

void TIdCustomTransparentProxy::Connect(TIdIOHandler* AIOHandler, const std::string& AHost,
                                        uint16_t APort, TIdIPVersion AIPVersion) {
  if (FChainedProxy && FChainedProxy->Enabled()) {
    // The hop to the chained proxy uses Id_IPv4; the caller's AIPVersion reaches only the last
    // handshake.
    PerformHandshake(AIOHandler, FChainedProxy->Host(), FChainedProxy->Port(), Id_IPv4);
    FChainedProxy->Connect(AIOHandler, AHost, APort, AIPVersion);
  } else {
    PerformHandshake(AIOHandler, AHost, APort, AIPVersion);
  }
}

void TIdCustomTransparentProxy::SetChainedProxy(TIdCustomTransparentProxy* value) {
  // The walk follows the chain from the new link. With A chained to B, B.SetChainedProxy(A)
  // reaches B from A and throws.
  for (auto* link = value; link; link = link->FChainedProxy)
    if (link == this)
      throw EIdTransparentProxyCircularLink(
          Format("%s: Circular links are not allowed", ClassName().c_str()));
  // The old link's mutual notification is removed, so neither object keeps the other in its list
  // after the change.
  if (FChainedProxy) FChainedProxy->RemoveFreeNotification(this);
  FChainedProxy = value;
  if (value) value->FreeNotification(this);
}

void TIdCustomTransparentProxy::Notification(TIdInitializerComponent* AComponent) {
  // Runs when the chained proxy is destroyed, so Connect never follows a pointer to a freed
  // object.
  if (AComponent == FChainedProxy) FChainedProxy = nullptr;
}

void TIdCustomTransparentProxy::Assign(const TIdCustomTransparentProxy* ASource) {
  if (!ASource || ASource == this) return;
  FHost = ASource->FHost;
  FPassword = ASource->FPassword;
  FPort = ASource->FPort;
  FIPVersion = ASource->FIPVersion;
  FUsername = ASource->FUsername;
}

namespace {
// Both helpers are [[noreturn]], so RecvFromUDP and Listen need no return statement.
[[noreturn]] void RaiseUDPNotSupported() {
  throw EIdTransparentProxyUDPNotSupported("UDP Not supported by this proxy.");
}
[[noreturn]] void RaiseCantBind() {
  throw EIdTransparentProxyCantBind("Transparent proxy cannot bind.");
}
}  // namespace

void TIdCustomTransparentProxy::OpenUDP(TIdSocketHandle*, const std::string&, uint16_t,
                                        TIdIPVersion) {
  RaiseUDPNotSupported();
}

void TIdCustomTransparentProxy::CloseUDP(TIdSocketHandle*) { RaiseUDPNotSupported(); }

int TIdCustomTransparentProxy::RecvFromUDP(TIdSocketHandle*, TIdBytes&, std::string&, uint16_t&,
                                           TIdIPVersion&, int) {
  RaiseUDPNotSupported();
}

void TIdCustomTransparentProxy::SendToUDP(TIdSocketHandle*, const std::string&, uint16_t,
                                          TIdIPVersion, const TIdBytes&) {
  RaiseUDPNotSupported();
}

void TIdCustomTransparentProxy::Bind(TIdIOHandler*, uint16_t) { RaiseCantBind(); }

bool TIdCustomTransparentProxy::Listen(TIdIOHandler*, int) { RaiseCantBind(); }
