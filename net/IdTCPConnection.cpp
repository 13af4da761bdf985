#include "net/IdTCPConnection.h"

TIdTCPConnection::TIdTCPConnection(TObject* AOwner) : TIdComponent(AOwner) {}

TIdTCPConnection::~TIdTCPConnection() {
  if (FIOHandler && FIOHandler.load()->Opened()) {
    try {
      FIOHandler.load()->Close();
    } catch (...) {
    }
  }
  AttachIOHandler(nullptr);
}

void TIdTCPConnection::SetIOHandler(TIdIOHandler* value) {
  if (value == FIOHandler) return;
  if (FIOHandler && FIOHandler.load()->Opened())
    throw EIdException("Cannot change a connected IOHandler.");
  AttachIOHandler(value);
}

void TIdTCPConnection::AttachIOHandler(TIdIOHandler* value) {
  if (value == FIOHandler) return;
  if (value && value->Intercept() && FIntercept && value->Intercept() != FIntercept)
    throw EIdException("The IOHandler already has a different Intercept assigned");
  TIdIOHandler* old = FIOHandler;
  FIOHandler = nullptr;
  FSocket = nullptr;
  if (old) {
    old->SetWorkTarget(nullptr);
    old->RemoveFreeNotification(this);
  }
  if (FManagedIOHandler && FManagedIOHandler.get() == old) FManagedIOHandler.reset();
  FIOHandler = value;
  if (!value) return;
  value->SetWorkTarget(this);
  if (FIntercept) value->SetIntercept(FIntercept);
  value->FreeNotification(this);
  FSocket = dynamic_cast<TIdIOHandlerSocket*>(value);
}

void TIdTCPConnection::SetManagedIOHandler(std::unique_ptr<TIdIOHandler> AHandler) {
  TIdIOHandler* handler = AHandler.get();
  SetIOHandler(handler);
  FManagedIOHandler = std::move(AHandler);
}

void TIdTCPConnection::ReleaseManagedIOHandler() {
  if (FManagedIOHandler && FManagedIOHandler.get() == FIOHandler) AttachIOHandler(nullptr);
  FManagedIOHandler.reset();
}

void TIdTCPConnection::SetIntercept(TIdConnectionIntercept* value) {
  if (value == FIntercept) return;
  if (FIOHandler && FIOHandler.load()->Intercept() && FIOHandler.load()->Intercept() != FIntercept &&
      FIOHandler.load()->Intercept() != value)
    throw EIdException("The IOHandler already has a different Intercept assigned");
  if (FIntercept) FIntercept->RemoveFreeNotification(this);
  FIntercept = value;
  if (value) value->FreeNotification(this);
  if (FIOHandler) FIOHandler.load()->SetIntercept(value);
}

void TIdTCPConnection::Notification(TIdInitializerComponent* AComponent) {
  if (AComponent == FIntercept) FIntercept = nullptr;
  if (AComponent == FIOHandler) {
    FIOHandler = nullptr;
    FSocket = nullptr;
  }
}

bool TIdTCPConnection::Connected() {
  return FIOHandler && FIOHandler.load()->Connected();
}

void TIdTCPConnection::Disconnect(bool ANotifyPeer) {
  try {
    if (ANotifyPeer && Connected()) DisconnectNotifyPeer();
  } catch (...) {
    // the peer may be gone already; closing goes on
  }
  if (FIOHandler && FIOHandler.load()->Opened()) {
    DoStatus(hsDisconnecting);
    FIOHandler.load()->Close();
    DoOnDisconnected();
    DoStatus(hsDisconnected);
  }
}

void TIdTCPConnection::DoOnDisconnected() {
  if (OnDisconnected) OnDisconnected(this);
}

void TIdTCPConnection::CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected) {
  if (FIOHandler)
    FIOHandler.load()->CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
  else if (ARaiseExceptionIfDisconnected)
    throw EIdNotConnected("Not Connected");
}
