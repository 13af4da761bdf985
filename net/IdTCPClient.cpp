#include "net/IdTCPClient.h"

TIdTCPClientCustom::TIdTCPClientCustom(TObject* AOwner) : TIdTCPConnection(AOwner) {}

void TIdTCPClientCustom::Connect() {
  if (Connected()) throw EIdAlreadyConnected("Already connected.");
  if (FHost.empty()) throw EIdHostRequired("A Host is required");
  if (FPort == 0) throw EIdPortRequired("A Port is required");
  if (!FIOHandler) {
    auto handler = MakeClientHandler();
    handler->OnStatus = OnStatus;
    SetManagedIOHandler(std::move(handler));
  }
  try {
    PushSettings();
    FIOHandler.load()->Open();
    if (FIOHandler.load()->Intercept()) FIOHandler.load()->Intercept()->Connect(this);
    DoStatus(hsConnected);
    DoOnConnected();
  } catch (...) {
    if (FIOHandler) {
      try {
        FIOHandler.load()->Close();
      } catch (...) {
      }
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
  if (!FDestination.empty()) FIOHandler.load()->SetDestination(FDestination);
  FIOHandler.load()->SetPort(FPort);
  FIOHandler.load()->SetHost(FHost);
  FIOHandler.load()->SetConnectTimeout(FConnectTimeout);
  FIOHandler.load()->SetReadTimeout(FReadTimeout);
  if (!FSocket) return;
  FSocket.load()->SetBoundIP(FBoundIP);
  FSocket.load()->SetBoundPort(FBoundPort);
  FSocket.load()->SetBoundPortMin(FBoundPortMin);
  FSocket.load()->SetBoundPortMax(FBoundPortMax);
  FSocket.load()->SetIPVersion(FIPVersion);
  FSocket.load()->SetReuseSocket(FReuseSocket);
  FSocket.load()->SetUseNagle(FUseNagle);
  FSocket.load()->OnBeforeBind = OnBeforeBind;
  FSocket.load()->OnAfterBind = OnAfterBind;
  FSocket.load()->OnSocketAllocated = OnSocketAllocated;
}

void TIdTCPClientCustom::SetIOHandler(TIdIOHandler* value) {
  TIdTCPConnection::SetIOHandler(value);
  if (!FIOHandler) return;
  FIOHandler.load()->SetPort(FPort);
  FIOHandler.load()->SetHost(FHost);
  FIOHandler.load()->SetConnectTimeout(FConnectTimeout);
  FIOHandler.load()->SetReadTimeout(FReadTimeout);
  if (!FSocket) return;
  FSocket.load()->SetBoundIP(FBoundIP);
  FSocket.load()->SetBoundPort(FBoundPort);
  FSocket.load()->SetBoundPortMin(FBoundPortMin);
  FSocket.load()->SetBoundPortMax(FBoundPortMax);
  FSocket.load()->SetIPVersion(FIPVersion);
  FSocket.load()->SetReuseSocket(FReuseSocket);
  FSocket.load()->SetUseNagle(FUseNagle);
}

std::unique_ptr<TIdIOHandler> TIdTCPClientCustom::MakeClientHandler() {
  return TIdIOHandler::MakeDefaultIOHandler(this);
}

void TIdTCPClientCustom::DoOnConnected() {
  if (OnConnected) OnConnected(this);
}

void TIdTCPClientCustom::SetHost(const std::string& value) {
  FHost = value;
  if (FIOHandler) FIOHandler.load()->SetHost(value);
}

void TIdTCPClientCustom::SetPort(uint16_t value) {
  FPort = value;
  if (FIOHandler) FIOHandler.load()->SetPort(value);
}

void TIdTCPClientCustom::SetIPVersion(TIdIPVersion value) {
  FIPVersion = value;
  if (FSocket) FSocket.load()->SetIPVersion(value);
}

void TIdTCPClientCustom::SetConnectTimeout(int value) {
  FConnectTimeout = value;
  if (FIOHandler) FIOHandler.load()->SetConnectTimeout(value);
}

int TIdTCPClientCustom::ReadTimeout() const {
  return FIOHandler ? FIOHandler.load()->ReadTimeout() : FReadTimeout;
}

void TIdTCPClientCustom::SetReadTimeout(int value) {
  FReadTimeout = value;
  if (FIOHandler) FIOHandler.load()->SetReadTimeout(value);
}

void TIdTCPClientCustom::SetBoundIP(const std::string& value) {
  FBoundIP = value;
  if (FSocket) FSocket.load()->SetBoundIP(value);
}

void TIdTCPClientCustom::SetBoundPort(uint16_t value) {
  FBoundPort = value;
  if (FSocket) FSocket.load()->SetBoundPort(value);
}

void TIdTCPClientCustom::SetBoundPortMin(uint16_t value) {
  FBoundPortMin = value;
  if (FSocket) FSocket.load()->SetBoundPortMin(value);
}

void TIdTCPClientCustom::SetBoundPortMax(uint16_t value) {
  FBoundPortMax = value;
  if (FSocket) FSocket.load()->SetBoundPortMax(value);
}

void TIdTCPClientCustom::SetReuseSocket(TIdReuseSocket value) {
  FReuseSocket = value;
  if (FSocket) FSocket.load()->SetReuseSocket(value);
}

void TIdTCPClientCustom::SetUseNagle(bool value) {
  FUseNagle = value;
  if (FSocket) FSocket.load()->SetUseNagle(value);
}
