/*
 * Implements a chain of intercepts, each holding its connection and a link to the next. Connect
 * runs this intercept before the rest of the chain, and Disconnect runs the rest first, so
 * teardown reverses setup. Sends pass through this intercept before the next link, while receives
 * pass through the next link first. SetIntercept rejects loops and keeps free notifications so
 * that a freed link is cleared.
 */
#include "net/IdIntercept.h"

#include "net/IdException.h"

void TIdConnectionIntercept::Connect(TIdComponent* AConnection) {
  FConnection = AConnection;
  if (OnConnect) OnConnect(this);
  if (FIntercept) FIntercept->Connect(AConnection);
}

void TIdConnectionIntercept::Disconnect() {
  if (FIntercept) FIntercept->Disconnect();
  if (OnDisconnect) OnDisconnect(this);
  FConnection = nullptr;
}

void TIdConnectionIntercept::Receive(TIdBytes& ABuffer) {
  if (FIntercept) FIntercept->Receive(ABuffer);
  if (OnReceive) OnReceive(this, ABuffer);
}

void TIdConnectionIntercept::Send(TIdBytes& ABuffer) {
  if (OnSend) OnSend(this, ABuffer);
  if (FIntercept) FIntercept->Send(ABuffer);
}

void TIdConnectionIntercept::SetIntercept(TIdConnectionIntercept* value) {
  // For A linked to B, calling B.SetIntercept(A) walks from A to B, finds this, and throws.
  for (auto* link = value; link; link = link->FIntercept)
    if (link == this)
      throw EIdInterceptCircularLink(
          Format("%s: Circular links are not allowed", ClassName().c_str()));
  if (FIntercept) FIntercept->RemoveFreeNotification(this);
  FIntercept = value;
  if (value) value->FreeNotification(this);
}

void TIdConnectionIntercept::Notification(TIdInitializerComponent* AComponent) {
  if (AComponent == FIntercept) FIntercept = nullptr;
}
