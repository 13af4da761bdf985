#pragma once
// Base of the transparent proxies: when one is attached to a socket I/O handler and enabled,
// the handler connects to the proxy and hands the open connection to Connect, which turns it
// into a tunnel to the final host.
#include <string>

#include "net/IdComponent.h"
#include "net/IdException.h"

class TIdIOHandler;
class TIdSocketHandle;

HALYARD_DECLARE_EXCEPTION(EIdTransparentProxyCantBind, EIdException);
HALYARD_DECLARE_EXCEPTION(EIdTransparentProxyUDPNotSupported, EIdException);

class TIdCustomTransparentProxy : public TIdComponent {
 public:
  using TIdComponent::TIdComponent;

  // Runs the handshake(s) over AIOHandler so that it reaches AHost:APort; with an enabled
  // chained proxy, first a handshake towards that proxy, then its own Connect.
  virtual void Connect(TIdIOHandler* AIOHandler, const std::string& AHost, uint16_t APort,
                       TIdIPVersion AIPVersion = Id_IPv4);
  virtual bool Enabled() const { return false; }
  virtual void SetEnabled(bool) {}
  // Copies host, password, port, IP version and user name (not the chained proxy).
  virtual void Assign(const TIdCustomTransparentProxy* ASource);

  // Binding, listening and UDP through the proxy; none of them is offered by this base class.
  virtual void OpenUDP(TIdSocketHandle* ABinding, const std::string& AHost = "",
                       uint16_t APort = 0, TIdIPVersion AIPVersion = Id_IPv4);
  virtual void CloseUDP(TIdSocketHandle* ABinding);
  virtual int RecvFromUDP(TIdSocketHandle* ABinding, TIdBytes& ABuffer, std::string& VPeerIP,
                          uint16_t& VPeerPort, TIdIPVersion& VIPVersion, int ATimeout = -1);
  virtual void SendToUDP(TIdSocketHandle* ABinding, const std::string& AHost, uint16_t APort,
                         TIdIPVersion AIPVersion, const TIdBytes& ABuffer);
  virtual void Bind(TIdIOHandler* AIOHandler, uint16_t APort);
  virtual bool Listen(TIdIOHandler* AIOHandler, int ATimeout);

  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& value) { FHost = value; }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t value) { FPort = value; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion value) { FIPVersion = value; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& value) { FUsername = value; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& value) { FPassword = value; }
  TIdCustomTransparentProxy* ChainedProxy() const { return FChainedProxy; }
  // Raises EIdTransparentProxyCircularLink "<class>: Circular links are not allowed" on a loop.
  void SetChainedProxy(TIdCustomTransparentProxy* value);

 protected:
  // The proxy's own handshake towards AHost:APort; nothing in this base class.
  virtual void PerformHandshake(TIdIOHandler*, const std::string&, uint16_t, TIdIPVersion) {}
  void Notification(TIdInitializerComponent* AComponent) override;

  std::string FHost;
  std::string FPassword;
  uint16_t FPort = 0;
  TIdIPVersion FIPVersion = Id_IPv4;
  std::string FUsername;
  TIdCustomTransparentProxy* FChainedProxy = nullptr;
};
