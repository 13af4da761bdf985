#pragma once
// The TCP client: connection settings that it pushes into its I/O handler, and Connect, which
// makes an implicit handler of the default class when none is attached.
#include <memory>
#include <string>

#include "net/IdConnectTrace.h"
#include "net/IdTCPConnection.h"

class TIdTCPClientCustom : public TIdTCPConnection {
 public:
  explicit TIdTCPClientCustom(TObject* AOwner = nullptr);

  // Raises EIdAlreadyConnected "Already connected.", EIdHostRequired "A Host is required",
  // EIdPortRequired "A Port is required" before any socket exists; on a failure the handler is
  // closed and an implicit one released, and the failure propagates.
  virtual void Connect();
  void Connect(const std::string& AHost);
  void Connect(const std::string& AHost, uint16_t APort);

  // Pushes port, host, time-outs and the socket settings into the new handler.
  void SetIOHandler(TIdIOHandler* value) override;

  const std::string& Host() const { return FHost; }
  virtual void SetHost(const std::string& value);
  uint16_t Port() const { return FPort; }
  virtual void SetPort(uint16_t value);
  // For a host name, the family tried first (both are tried unless IPVersionOnly); an IP
  // literal connects over its own family.
  TIdIPVersion IPVersion() const { return FIPVersion; }
  virtual void SetIPVersion(TIdIPVersion value);
  // True: a host name is tried over IPVersion's addresses only.
  bool IPVersionOnly() const { return FIPVersionOnly; }
  void SetIPVersionOnly(bool value);
  int ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int value);
  // The handler's value when one is attached.
  int ReadTimeout() const;
  void SetReadTimeout(int value);
  const std::string& BoundIP() const { return FBoundIP; }
  void SetBoundIP(const std::string& value);
  uint16_t BoundPort() const { return FBoundPort; }
  void SetBoundPort(uint16_t value);
  uint16_t BoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(uint16_t value);
  uint16_t BoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(uint16_t value);
  TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
  void SetReuseSocket(TIdReuseSocket value);
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool value);
  // Hooks into the next connects, handed to the socket handler that makes them (see
  // TIdIOHandlerSocket::SetConnectTrace).
  const TIdConnectTrace& ConnectTrace() const { return FConnectTrace; }
  void SetConnectTrace(const TIdConnectTrace& value);
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& value) { FUsername = value; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& value) { FPassword = value; }

  TNotifyEvent OnConnected;
  TNotifyEvent OnBeforeBind;
  TNotifyEvent OnAfterBind;
  TNotifyEvent OnSocketAllocated;

 protected:
  virtual void DoOnConnected();
  // An instance of the default handler class.
  virtual std::unique_ptr<TIdIOHandler> MakeClientHandler();
  void PushSettings();
  // The settings a new handler takes over: host, port, time-outs and, for a socket, binding.
  void PushHandlerSettings(TIdIOHandler* aHandler);

  std::string FBoundIP;
  uint16_t FBoundPort = 0;
  uint16_t FBoundPortMax = 0;
  uint16_t FBoundPortMin = 0;
  int FConnectTimeout = 0;
  std::string FDestination;
  std::string FHost;
  TIdIPVersion FIPVersion = Id_IPv4;
  bool FIPVersionOnly = false;
  std::string FPassword;
  uint16_t FPort = 0;
  int FReadTimeout = IdTimeoutDefault;
  std::string FUsername;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  bool FUseNagle = true;
  TIdConnectTrace FConnectTrace;
};

class TIdTCPClient : public TIdTCPClientCustom {
 public:
  using TIdTCPClientCustom::TIdTCPClientCustom;
};
