/*
 * Runs the client's connect sequence and keeps its settings in step with the attached I/O handler.
 * Each setter stores its value in a field and, when a handler is attached, forwards it at once:
 * host, port and time-outs to any handler, binding, IP version, reuse, Nagle and trace settings
 * only when Socket() gives a socket handler. PushHandlerSettings copies all fields into a handler
 * when it is attached, and PushSettings copies them again right before Open. Connect checks its
 * preconditions, makes an implicit handler if none is attached, opens it, then runs the intercept,
 * the status and OnConnected; on any failure it closes and frees that implicit handler before
 * rethrowing.
 */
#include "net/IdTCPClient.h"

TIdTCPClientCustom::TIdTCPClientCustom(TObject* AOwner) : TIdTCPConnection(AOwner) {}

void TIdTCPClientCustom::Connect() {
  if (Connected()) throw EIdAlreadyConnected("Already connected.");
  if (FHost.empty()) throw EIdHostRequired("A Host is required");
  if (FPort == 0) throw EIdPortRequired("A Port is required");
  // The implicit handler is owned by the connection. SetManagedIOHandler attaches it through the
  // virtual SetIOHandler, so it already holds the client's settings.
  if (!FIOHandler) {
    auto handler = MakeClientHandler();
    // OnStatus is copied once, here; a later change to the client's OnStatus does not reach this
    // handler.
    handler->OnStatus = OnStatus;
    SetManagedIOHandler(std::move(handler));
  }
  try {
    // Runs even for a handler the caller attached, so values set directly on the handler are
    // overwritten by the client's fields. For example, a read time-out of 5000 set on the handler
    // gives way to FReadTimeout.
    PushSettings();
    TIdIOHandler* h = IOHandler();
    h->Open();
    // The intercept's Connect runs after the socket is open and before hsConnected and
    // OnConnected.
    if (TIdConnectionIntercept* intercept = h->Intercept()) intercept->Connect(this);
    DoStatus(hsConnected);
    DoOnConnected();
  } catch (...) {
    std::lock_guard<std::recursive_mutex> lock(HandlerLock());
    if (TIdIOHandler* h = IOHandler()) {
      try {
        h->Close();
      } catch (...) {
        // The connect's own failure, raised again below, is the one the caller needs.
      }
      // Only an implicit handler is released; a handler the caller attached stays attached,
      // closed, and can be opened again.
      if (ManagedIOHandler()) ReleaseManagedIOHandler();
    }
    throw;
  }
}

void TIdTCPClientCustom::Connect(const std::string& AHost) {
  SetHost(AHost);
  Connect();
}

void TIdTCPClientCustom::Connect(const std::string& AHost, uint16_t APort) {
  SetHost(AHost);
  SetPort(APort);
  Connect();
}

void TIdTCPClientCustom::PushSettings() {
  TIdIOHandler* h = IOHandler();
  // An empty FDestination leaves the handler's own destination as it is.
  if (!FDestination.empty()) h->SetDestination(FDestination);
  PushHandlerSettings(h);
  if (TIdIOHandlerSocket* socket = Socket()) {
    socket->OnBeforeBind = OnBeforeBind;
    socket->OnAfterBind = OnAfterBind;
    socket->OnSocketAllocated = OnSocketAllocated;
  }
}

void TIdTCPClientCustom::SetIOHandler(TIdIOHandler* value) {
  TIdTCPConnection::SetIOHandler(value);
  // Runs even when the base returns early for the same handler; nothing is pushed when the base
  // raises for an open handler.
  if (TIdIOHandler* h = IOHandler()) PushHandlerSettings(h);
}

void TIdTCPClientCustom::PushHandlerSettings(TIdIOHandler* aHandler) {
  aHandler->SetPort(FPort);
  aHandler->SetHost(FHost);
  aHandler->SetConnectTimeout(FConnectTimeout);
  aHandler->SetReadTimeout(FReadTimeout);
  TIdIOHandlerSocket* socket = Socket();
  // The socket-only settings below stay in the fields when the handler is not a socket handler.
  if (!socket) return;
  socket->SetBoundIP(FBoundIP);
  socket->SetBoundPort(FBoundPort);
  socket->SetBoundPortMin(FBoundPortMin);
  socket->SetBoundPortMax(FBoundPortMax);
  socket->SetIPVersion(FIPVersion);
  socket->SetIPVersionOnly(FIPVersionOnly);
  socket->SetReuseSocket(FReuseSocket);
  socket->SetUseNagle(FUseNagle);
  socket->SetConnectTrace(FConnectTrace);
}

void TIdTCPClientCustom::SetConnectTrace(const TIdConnectTrace& value) {
  FConnectTrace = value;
  if (TIdIOHandlerSocket* socket = Socket()) socket->SetConnectTrace(value);
}

std::unique_ptr<TIdIOHandler> TIdTCPClientCustom::MakeClientHandler() {
  return TIdIOHandler::MakeDefaultIOHandler(this);
}

void TIdTCPClientCustom::DoOnConnected() {
  if (OnConnected) OnConnected(this);
}

void TIdTCPClientCustom::SetHost(const std::string& value) {
  FHost = value;
  if (TIdIOHandler* h = IOHandler()) h->SetHost(value);
}

void TIdTCPClientCustom::SetPort(uint16_t value) {
  FPort = value;
  if (TIdIOHandler* h = IOHandler()) h->SetPort(value);
}

void TIdTCPClientCustom::SetIPVersion(TIdIPVersion value) {
  FIPVersion = value;
  if (TIdIOHandlerSocket* socket = Socket()) socket->SetIPVersion(value);
}

void TIdTCPClientCustom::SetIPVersionOnly(bool value) {
  FIPVersionOnly = value;
  if (TIdIOHandlerSocket* socket = Socket()) socket->SetIPVersionOnly(value);
}

void TIdTCPClientCustom::SetConnectTimeout(int value) {
  FConnectTimeout = value;
  if (TIdIOHandler* h = IOHandler()) h->SetConnectTimeout(value);
}

int TIdTCPClientCustom::ReadTimeout() const {
  TIdIOHandler* h = IOHandler();
  // Can differ from FReadTimeout when the time-out was set on the handler itself.
  return h ? h->ReadTimeout() : FReadTimeout;
}

void TIdTCPClientCustom::SetReadTimeout(int value) {
  FReadTimeout = value;
  if (TIdIOHandler* h = IOHandler()) h->SetReadTimeout(value);
}

void TIdTCPClientCustom::SetBoundIP(const std::string& value) {
  FBoundIP = value;
  if (TIdIOHandlerSocket* socket = Socket()) socket->SetBoundIP(value);
}

void TIdTCPClientCustom::SetBoundPort(uint16_t value) {
  FBoundPort = value;
  if (TIdIOHandlerSocket* socket = Socket()) socket->SetBoundPort(value);
}

void TIdTCPClientCustom::SetBoundPortMin(uint16_t value) {
  FBoundPortMin = value;
  if (TIdIOHandlerSocket* socket = Socket()) socket->SetBoundPortMin(value);
}

void TIdTCPClientCustom::SetBoundPortMax(uint16_t value) {
  FBoundPortMax = value;
  if (TIdIOHandlerSocket* socket = Socket()) socket->SetBoundPortMax(value);
}

void TIdTCPClientCustom::SetReuseSocket(TIdReuseSocket value) {
  FReuseSocket = value;
  if (TIdIOHandlerSocket* socket = Socket()) socket->SetReuseSocket(value);
}

void TIdTCPClientCustom::SetUseNagle(bool value) {
  FUseNagle = value;
  if (TIdIOHandlerSocket* socket = Socket()) socket->SetUseNagle(value);
}
