#pragma once
// Connection intercepts: a chain of objects that see every octet sent and received and the
// connect and disconnect of the connection they serve. The I/O handler calls the chain's head.
#include <functional>

#include "net/IdComponent.h"

class TIdConnectionIntercept;
using TIdInterceptNotifyEvent = std::function<void(TIdConnectionIntercept* ASender)>;
using TIdInterceptStreamEvent =
    std::function<void(TIdConnectionIntercept* ASender, TIdBytes& ABuffer)>;

class TIdConnectionIntercept : public TIdBaseComponent {
 public:
  using TIdBaseComponent::TIdBaseComponent;

  // Remembers the connection, raises OnConnect, then connects the rest of the chain.
  virtual void Connect(TIdComponent* AConnection);
  // Disconnects the rest of the chain, raises OnDisconnect and forgets the connection.
  virtual void Disconnect();
  // Received octets go through the rest of the chain first, then this one (may replace them).
  virtual void Receive(TIdBytes& ABuffer);
  // Octets to send go through this one first, then the rest of the chain.
  virtual void Send(TIdBytes& ABuffer);

  TIdComponent* Connection() const { return FConnection; }
  TIdConnectionIntercept* Intercept() const { return FIntercept; }
  // Raises EIdInterceptCircularLink "<class>: Circular links are not allowed" on a loop.
  void SetIntercept(TIdConnectionIntercept* value);
  bool IsClient() const { return FIsClient; }

  TIdInterceptNotifyEvent OnConnect;
  TIdInterceptNotifyEvent OnDisconnect;
  TIdInterceptStreamEvent OnReceive;
  TIdInterceptStreamEvent OnSend;

 protected:
  void Notification(TIdInitializerComponent* AComponent) override;

  TIdComponent* FConnection = nullptr;
  TIdConnectionIntercept* FIntercept = nullptr;
  bool FIsClient = true;
};
