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
    FIOHandler->Open();
    if (FIOHandler->Intercept()) FIOHandler->Intercept()->Connect(this);
    DoStatus(hsConnected);
    DoOnConnected();
  } catch (...) {
    if (FIOHandler) {
      try {
        FIOHandler->Close();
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
  if (!FDestination.empty()) FIOHandler->SetDestination(FDestination);
  FIOHandler->SetPort(FPort);
  FIOHandler->SetHost(FHost);
  FIOHandler->SetConnectTimeout(FConnectTimeout);
  FIOHandler->SetReadTimeout(FReadTimeout);
  if (!FSocket) return;
  FSocket->SetBoundIP(FBoundIP);
  FSocket->SetBoundPort(FBoundPort);
  FSocket->SetBoundPortMin(FBoundPortMin);
  FSocket->SetBoundPortMax(FBoundPortMax);
  FSocket->SetIPVersion(FIPVersion);
  FSocket->SetReuseSocket(FReuseSocket);
  FSocket->SetUseNagle(FUseNagle);
  FSocket->OnBeforeBind = OnBeforeBind;
  FSocket->OnAfterBind = OnAfterBind;
  FSocket->OnSocketAllocated = OnSocketAllocated;
}

void TIdTCPClientCustom::SetIOHandler(TIdIOHandler* value) {
  TIdTCPConnection::SetIOHandler(value);
  if (!FIOHandler) return;
  FIOHandler->SetPort(FPort);
  FIOHandler->SetHost(FHost);
  FIOHandler->SetConnectTimeout(FConnectTimeout);
  FIOHandler->SetReadTimeout(FReadTimeout);
  if (!FSocket) return;
  FSocket->SetBoundIP(FBoundIP);
  FSocket->SetBoundPort(FBoundPort);
  FSocket->SetBoundPortMin(FBoundPortMin);
  FSocket->SetBoundPortMax(FBoundPortMax);
  FSocket->SetIPVersion(FIPVersion);
  FSocket->SetReuseSocket(FReuseSocket);
  FSocket->SetUseNagle(FUseNagle);
}

std::unique_ptr<TIdIOHandler> TIdTCPClientCustom::MakeClientHandler() {
  return TIdIOHandler::MakeDefaultIOHandler(this);
}

void TIdTCPClientCustom::DoOnConnected() {
  if (OnConnected) OnConnected(this);
}

void TIdTCPClientCustom::SetHost(const std::string& value) {
  FHost = value;
  if (FIOHandler) FIOHandler->SetHost(value);
}

void TIdTCPClientCustom::SetPort(uint16_t value) {
  FPort = value;
  if (FIOHandler) FIOHandler->SetPort(value);
}

void TIdTCPClientCustom::SetIPVersion(TIdIPVersion value) {
  FIPVersion = value;
  if (FSocket) FSocket->SetIPVersion(value);
}

void TIdTCPClientCustom::SetConnectTimeout(int value) {
  FConnectTimeout = value;
  if (FIOHandler) FIOHandler->SetConnectTimeout(value);
}

int TIdTCPClientCustom::ReadTimeout() const {
  return FIOHandler ? FIOHandler->ReadTimeout() : FReadTimeout;
}

void TIdTCPClientCustom::SetReadTimeout(int value) {
  FReadTimeout = value;
  if (FIOHandler) FIOHandler->SetReadTimeout(value);
}

void TIdTCPClientCustom::SetBoundIP(const std::string& value) {
  FBoundIP = value;
  if (FSocket) FSocket->SetBoundIP(value);
}

void TIdTCPClientCustom::SetBoundPort(uint16_t value) {
  FBoundPort = value;
  if (FSocket) FSocket->SetBoundPort(value);
}

void TIdTCPClientCustom::SetBoundPortMin(uint16_t value) {
  FBoundPortMin = value;
  if (FSocket) FSocket->SetBoundPortMin(value);
}

void TIdTCPClientCustom::SetBoundPortMax(uint16_t value) {
  FBoundPortMax = value;
  if (FSocket) FSocket->SetBoundPortMax(value);
}

void TIdTCPClientCustom::SetReuseSocket(TIdReuseSocket value) {
  FReuseSocket = value;
  if (FSocket) FSocket->SetReuseSocket(value);
}

void TIdTCPClientCustom::SetUseNagle(bool value) {
  FUseNagle = value;
  if (FSocket) FSocket->SetUseNagle(value);
}
