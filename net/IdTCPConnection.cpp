/*
 * Holds a connection's links to its I/O handler and intercept. AttachIOHandler is the one place
 * that rewires FIOHandler, FSocket, the work target and the free notifications, and it frees an
 * owned handler that is being replaced. SetIOHandler refuses to swap out an open handler.
 * SetManagedIOHandler and ReleaseManagedIOHandler add ownership for implicit handlers.
 * Notification clears the links when a watched component is destroyed. Disconnect closes under
 * FHandlerLock but fires its events outside it.
 */
#include "net/IdTCPConnection.h"

TIdTCPConnection::TIdTCPConnection(TObject* AOwner) : TIdComponent(AOwner) {}

TIdTCPConnection::~TIdTCPConnection() {
  if (TIdIOHandler* h = IOHandler(); h && h->Opened()) {
    try {
      h->Close();
    } catch (...) {
      // A destructor must not raise; the connection is going, so there is no one to tell.
    }
  }
  // Detaching also frees an owned handler.
  AttachIOHandler(nullptr);
}

void TIdTCPConnection::SetIOHandler(TIdIOHandler* value) {
  // Reassigning the same open handler returns here, before the open check can raise.
  if (value == FIOHandler) return;
  if (TIdIOHandler* h = IOHandler(); h && h->Opened())
    throw EIdException("Cannot change a connected IOHandler.");
  AttachIOHandler(value);
}

void TIdTCPConnection::AttachIOHandler(TIdIOHandler* value) {
  std::lock_guard<std::recursive_mutex> lock(FHandlerLock);
  if (value == FIOHandler) return;
  // Raises before anything changes. When the connection has no intercept, the handler keeps its
  // own.
  if (value && value->Intercept() && FIntercept && value->Intercept() != FIntercept)
    throw EIdException("The IOHandler already has a different Intercept assigned");
  TIdIOHandler* old = FIOHandler;
  FIOHandler = nullptr;
  FSocket = nullptr;
  if (old) {
    old->SetWorkTarget(nullptr);
    old->RemoveFreeNotification(this);
  }
  // An owned handler is freed only when it is the one being replaced.
  if (FManagedIOHandler && FManagedIOHandler.get() == old) FManagedIOHandler.reset();
  FIOHandler = value;
  if (!value) return;
  value->SetWorkTarget(this);
  if (FIntercept) value->SetIntercept(FIntercept);
  value->FreeNotification(this);
  // Null when the handler is not a socket handler.
  FSocket = dynamic_cast<TIdIOHandlerSocket*>(value);
}

void TIdTCPConnection::SetManagedIOHandler(std::unique_ptr<TIdIOHandler> AHandler) {
  std::lock_guard<std::recursive_mutex> lock(FHandlerLock);
  TIdIOHandler* handler = AHandler.get();
  // Ownership is taken only after attaching, so the reset in AttachIOHandler frees the previous
  // owned handler, not this one.
  SetIOHandler(handler);
  FManagedIOHandler = std::move(AHandler);
}

void TIdTCPConnection::ReleaseManagedIOHandler() {
  std::lock_guard<std::recursive_mutex> lock(FHandlerLock);
  // A handler the caller attached since then stays attached; only ownership is dropped.
  if (FManagedIOHandler && FManagedIOHandler.get() == FIOHandler) AttachIOHandler(nullptr);
  FManagedIOHandler.reset();
}

void TIdTCPConnection::SetIntercept(TIdConnectionIntercept* value) {
  if (value == FIntercept) return;
  TIdIOHandler* h = IOHandler();
  // Raises only when the handler holds a third intercept, neither the old one nor the new one.
  if (h && h->Intercept() && h->Intercept() != FIntercept && h->Intercept() != value)
    throw EIdException("The IOHandler already has a different Intercept assigned");
  if (FIntercept) FIntercept->RemoveFreeNotification(this);
  FIntercept = value;
  if (value) value->FreeNotification(this);
  if (h) h->SetIntercept(value);
}

void TIdTCPConnection::Notification(TIdInitializerComponent* AComponent) {
  // The components are only forgotten, not called. FManagedIOHandler is left as it is.
  if (AComponent == FIntercept) FIntercept = nullptr;
  if (AComponent == FIOHandler) {
    FIOHandler = nullptr;
    FSocket = nullptr;
  }
}

bool TIdTCPConnection::Connected() {
  TIdIOHandler* h = IOHandler();
  return h && h->Connected();
}

void TIdTCPConnection::Disconnect(bool ANotifyPeer) {
  try {
    if (ANotifyPeer && Connected()) DisconnectNotifyPeer();
  } catch (...) {
    // the peer may be gone already; closing goes on
  }
  auto opened = [this] {
    TIdIOHandler* h = IOHandler();
    return h && h->Opened();
  };
  {
    std::lock_guard<std::recursive_mutex> lock(FHandlerLock);
    // Checked again below, because another thread may close the handler while hsDisconnecting is
    // being reported. An already closed handler produces no events at all.
    if (!opened()) return;
  }
  DoStatus(hsDisconnecting);
  {
    // The events run without the lock: their handlers may wait for other threads.
    std::lock_guard<std::recursive_mutex> lock(FHandlerLock);
    if (!opened()) return;
    IOHandler()->Close();
  }
  // Reached only when this call closed the handler.
  DoOnDisconnected();
  DoStatus(hsDisconnected);
}

void TIdTCPConnection::DoOnDisconnected() {
  if (OnDisconnected) OnDisconnected(this);
}

void TIdTCPConnection::CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected) {
  if (TIdIOHandler* h = IOHandler())
    h->CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
  else if (ARaiseExceptionIfDisconnected)
    throw EIdNotConnected("Not Connected");
}
