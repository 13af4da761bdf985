#pragma once
// Tunnel through an HTTP proxy with CONNECT; answers a 407 once with Basic credentials, on the
// same connection or, when the proxy closes it, on a new one.
#include "net/IdCustomTransparentProxy.h"

HALYARD_DECLARE_EXCEPTION(EIdHttpProxyError, EIdException);

class TIdConnectThroughHttpProxy : public TIdCustomTransparentProxy {
 public:
  using TIdCustomTransparentProxy::TIdCustomTransparentProxy;

  bool Enabled() const override { return FEnabled; }
  void SetEnabled(bool value) override { FEnabled = value; }
  // Also copies Enabled when ASource is an HTTP proxy.
  void Assign(const TIdCustomTransparentProxy* ASource) override;

  // The authority of the CONNECT line: "host:port", IPv6 literals in brackets.
  static std::string ConnectTarget(const std::string& AHost, uint16_t APort);

 protected:
  void PerformHandshake(TIdIOHandler* AIOHandler, const std::string& AHost, uint16_t APort,
                        TIdIPVersion AIPVersion) override;
  // Sends CONNECT (with Proxy-Authorization when AWithCredentials) and reads the answer; raises
  // EIdHttpProxyError unless the tunnel stands.
  virtual void SendConnectRequest(TIdIOHandler* AIOHandler, const std::string& AHost,
                                  uint16_t APort, bool AWithCredentials);

  // True only while the connection is reopened to send credentials.
  bool FAuthorizationRequired = false;
  bool FEnabled = false;
};
