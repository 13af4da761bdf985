#pragma once
// An I/O handler over a socket handle: binding settings, bind events, the transparent proxy,
// and the socket failure rules of the raw steps.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "net/IdConnectTrace.h"
#include "net/IdCustomTransparentProxy.h"
#include "net/IdIOHandler.h"
#include "net/IdSocketHandle.h"

using TNotifyEvent = std::function<void(TObject* ASender)>;

class TIdIOHandlerSocket : public TIdIOHandler {
 public:
  explicit TIdIOHandlerSocket(TObject* AOwner = nullptr);
  ~TIdIOHandlerSocket() override;

  // Resets (or creates) the binding and, with a host and a port, connects.
  void Open() override;
  // Closes the socket, then the base steps.
  void Close() override;
  // "host:port"; the port is left out when it is 0 or the default port.
  std::string Destination() const override;

  TIdSocketHandle* Binding() const { return FBinding.get(); }
  const std::string& BoundIP() const { return FBoundIP; }
  void SetBoundIP(const std::string& value) { FBoundIP = value; }
  uint16_t BoundPort() const { return FBoundPort; }
  void SetBoundPort(uint16_t value) { FBoundPort = value; }
  uint16_t BoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(uint16_t value) { FBoundPortMin = value; }
  uint16_t BoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(uint16_t value) { FBoundPortMax = value; }
  uint16_t DefaultPort() const { return FDefaultPort; }
  void SetDefaultPort(uint16_t value) { FDefaultPort = value; }
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool value);
  TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
  void SetReuseSocket(TIdReuseSocket value) { FReuseSocket = value; }
  // For a host name, the family tried first; both families are tried unless IPVersionOnly.
  // An IP literal connects over its own family.
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion value) { FIPVersion = value; }
  // True: a host name is tried over IPVersion's addresses only (as curl's -4 / -6).
  bool IPVersionOnly() const { return FIPVersionOnly; }
  void SetIPVersionOnly(bool value) { FIPVersionOnly = value; }
  // The attached proxy (not owned), or null.
  TIdCustomTransparentProxy* TransparentProxy() const { return FTransparentProxy; }
  void SetTransparentProxy(TIdCustomTransparentProxy* value);

  // Hooks into the next connects: the name lookup and each TCP attempt (through a proxy, the
  // proxy's), and the TLS handshake in the TLS handlers. Set before connecting.
  const TIdConnectTrace& ConnectTrace() const { return FConnectTrace; }
  void SetConnectTrace(const TIdConnectTrace& value) { FConnectTrace = value; }
  // The local address and port of the connection ("" and 0 without one).
  std::string LocalIP() const { return FBinding ? FBinding->IP() : std::string(); }
  uint16_t LocalPort() const { return FBinding ? FBinding->Port() : 0; }

  TNotifyEvent OnBeforeBind;
  TNotifyEvent OnAfterBind;
  TNotifyEvent OnSocketAllocated;

 protected:
  // Allocates, binds and configures the socket; subclasses then connect it.
  virtual void EstablishConnection();
  // Allocates a socket of AIPVersion in ABinding and binds and configures it with the handler's
  // settings; AEvents fires the bind events (for the binding itself, not for extra attempts).
  void PrepareSocket(TIdSocketHandle& ABinding, TIdIPVersion AIPVersion, bool AEvents);
  // A further socket for a connect that races the binding's; Close closes it too. It lives
  // until DropAttempts.
  TIdSocketHandle* AddAttempt();
  void DropAttempts();
  virtual void DoBeforeBind();
  virtual void DoAfterBind();
  virtual void DoSocketAllocated();
  bool HasSource() const override;
  int FilterSocketError(int AResult) override;
  [[noreturn]] void RaiseSocketFailure(int ACode) override;
  int WaitTransport(bool ARead, bool AWrite, int ATimeout, int AWakeFd) override;
  int ReceiveNow(uint8_t* AData, int ALength) override;
  int SendNow(const uint8_t* AData, int ALength) override;
  void Notification(TIdInitializerComponent* AComponent) override;

  std::unique_ptr<TIdSocketHandle> FBinding;
  // Guards FBinding being made by Open while another thread's Close reads it (a component
  // closing the socket to wake a reader that is still connecting).
  std::mutex FBindingLock;
  std::vector<std::unique_ptr<TIdSocketHandle>> FAttempts;  // guarded by FBindingLock
  std::string FBoundIP;
  uint16_t FBoundPort = 0;
  uint16_t FBoundPortMax = 0;
  uint16_t FBoundPortMin = 0;
  uint16_t FDefaultPort = 0;
  TIdCustomTransparentProxy* FTransparentProxy = nullptr;
  bool FUseNagle = true;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  TIdIPVersion FIPVersion = Id_IPv4;
  bool FIPVersionOnly = false;
  TIdConnectTrace FConnectTrace;
};
