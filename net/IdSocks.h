#pragma once
// SOCKS 4, 4A and 5 tunnels (SOCKS 5 with user name and password authentication).
#include <exception>
#include <memory>

#include "net/IdCustomTransparentProxy.h"

class TIdIOHandlerStack;

enum TSocksAuthentication { saNoAuthentication, saUsernamePassword };
enum TSocksVersion { svNoSocks, svSocks4, svSocks4A, svSocks5 };

HALYARD_DECLARE_EXCEPTION(EIdSocksError, EIdException);
HALYARD_DECLARE_EXCEPTION(EIdSocksRequestFailed, EIdSocksError);
HALYARD_DECLARE_EXCEPTION(EIdSocksRequestServerFailed, EIdSocksError);
HALYARD_DECLARE_EXCEPTION(EIdSocksRequestIdentFailed, EIdSocksError);
HALYARD_DECLARE_EXCEPTION(EIdSocksUnknownError, EIdSocksError);
HALYARD_DECLARE_EXCEPTION(EIdSocksAuthMethodError, EIdSocksError);
HALYARD_DECLARE_EXCEPTION(EIdSocksAuthError, EIdSocksError);
HALYARD_DECLARE_EXCEPTION(EIdSocksServerGeneralError, EIdSocksError);
HALYARD_DECLARE_EXCEPTION(EIdSocksServerPermissionError, EIdSocksError);
HALYARD_DECLARE_EXCEPTION(EIdSocksServerNetUnreachableError, EIdSocksError);
HALYARD_DECLARE_EXCEPTION(EIdSocksServerHostUnreachableError, EIdSocksError);
HALYARD_DECLARE_EXCEPTION(EIdSocksServerConnectionRefusedError, EIdSocksError);
HALYARD_DECLARE_EXCEPTION(EIdSocksServerTTLExpiredError, EIdSocksError);
HALYARD_DECLARE_EXCEPTION(EIdSocksServerCommandError, EIdSocksError);
HALYARD_DECLARE_EXCEPTION(EIdSocksServerAddressError, EIdSocksError);
// A user name, password or host name that does not fit the protocol's one-octet length.
HALYARD_DECLARE_EXCEPTION(EIdSocksTooLong, EIdSocksError);
HALYARD_DECLARE_EXCEPTION(EIdSocksUDPNotSupportedBySOCKSVersion, EIdException);

// The proxy did not answer (time-out, closed connection); the read failure is kept.
class EIdSocksServerRespondError : public EIdSocksError {
 public:
  EIdSocksServerRespondError(std::string msg, std::exception_ptr AInner)
      : EIdSocksError(std::move(msg)), FInnerException(std::move(AInner)) {}
  const std::exception_ptr& InnerException() const { return FInnerException; }

 private:
  std::exception_ptr FInnerException;
};

class TIdSocksInfo : public TIdCustomTransparentProxy {
 public:
  explicit TIdSocksInfo(TObject* AOwner = nullptr);
  ~TIdSocksInfo() override;

  // True exactly for a SOCKS version; setting it changes nothing (choose a Version instead).
  bool Enabled() const override;
  void SetEnabled(bool) override {}
  // Also copies Authentication and Version when ASource is a SOCKS proxy.
  void Assign(const TIdCustomTransparentProxy* ASource) override;

  // UDP association is not built; SOCKS 4 and 4A refuse it with their own error.
  void OpenUDP(TIdSocketHandle* ABinding, const std::string& AHost = "", uint16_t APort = 0,
               TIdIPVersion AIPVersion = Id_IPv4) override;
  void CloseUDP(TIdSocketHandle* ABinding) override;
  int RecvFromUDP(TIdSocketHandle* ABinding, TIdBytes& ABuffer, std::string& VPeerIP,
                  uint16_t& VPeerPort, TIdIPVersion& VIPVersion, int ATimeout = -1) override;
  void SendToUDP(TIdSocketHandle* ABinding, const std::string& AHost, uint16_t APort,
                 TIdIPVersion AIPVersion, const TIdBytes& ABuffer) override;

  TSocksAuthentication Authentication() const { return FAuthentication; }
  void SetAuthentication(TSocksAuthentication value) { FAuthentication = value; }
  TSocksVersion Version() const { return FVersion; }
  void SetVersion(TSocksVersion value) { FVersion = value; }
  TIdIOHandlerStack* UDPSocksAssociation() const { return FUDPSocksAssociation.get(); }

 protected:
  void PerformHandshake(TIdIOHandler* AIOHandler, const std::string& AHost, uint16_t APort,
                        TIdIPVersion AIPVersion) override;
  virtual void MakeSocks4Request(TIdIOHandler* AIOHandler, const std::string& AHost,
                                 uint16_t APort);
  virtual void MakeSocks5Request(TIdIOHandler* AIOHandler, const std::string& AHost,
                                 uint16_t APort);

  TSocksAuthentication FAuthentication = saNoAuthentication;
  TSocksVersion FVersion = svNoSocks;
  std::unique_ptr<TIdIOHandlerStack> FUDPSocksAssociation;

 private:
  void CheckUDPVersion() const;
};
