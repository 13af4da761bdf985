#pragma once
// A TCP connection: an I/O handler (owned when the connection made it), the intercept it hands
// to that handler, and disconnect with its events.
#include <atomic>
#include <memory>
#include <mutex>

#include "net/IdIOHandlerSocket.h"

class TIdTCPConnection : public TIdComponent {
 public:
  explicit TIdTCPConnection(TObject* AOwner = nullptr);
  // Closes an open handler (without events) and releases a managed one.
  ~TIdTCPConnection() override;

  TIdIOHandler* IOHandler() const { return FIOHandler; }
  // Attaches a caller-owned handler (null detaches). Raises EIdException "Cannot change a
  // connected IOHandler." while the current one is open, and "The IOHandler already has a
  // different Intercept assigned" when the new one carries a foreign intercept.
  virtual void SetIOHandler(TIdIOHandler* value);
  // The handler as a socket handler, or null.
  TIdIOHandlerSocket* Socket() const { return FSocket; }
  bool ManagedIOHandler() const { return FManagedIOHandler != nullptr; }
  TIdConnectionIntercept* Intercept() const { return FIntercept; }
  virtual void SetIntercept(TIdConnectionIntercept* value);

  virtual bool Connected();
  // Closes an open handler, raising OnDisconnected and the two status reports; a handler that
  // is not open fires nothing.
  virtual void Disconnect(bool ANotifyPeer = true);
  // Raises EIdConnClosedGracefully when the peer has gone, EIdNotConnected "Not Connected"
  // without a handler (when asked to raise).
  virtual void CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected = true);
  // Held while the handler is detached or freed, and by Disconnect while it closes the
  // handler: a thread closing the connection from outside holds it too, so a failed connect on
  // another thread cannot free the handler under its Close.
  std::recursive_mutex& HandlerLock() { return FHandlerLock; }
  // Passes a disconnect asked for on this thread to the thread that owns the socket; true when
  // it did, and that thread then does the work. Here the caller disconnects itself.
  virtual bool HandOverDisconnect() { return false; }

  TNotifyEvent OnDisconnected;

 protected:
  virtual void DoOnDisconnected();
  virtual void DisconnectNotifyPeer() {}
  // Takes ownership of AHandler and attaches it.
  void SetManagedIOHandler(std::unique_ptr<TIdIOHandler> AHandler);
  // Drops a managed handler (the connection is left without one).
  void ReleaseManagedIOHandler();
  void Notification(TIdInitializerComponent* AComponent) override;

  TIdConnectionIntercept* FIntercept = nullptr;
  // Atomic: a component being destroyed looks at them while its reader thread may still be
  // attaching the handler it connects with.
  std::atomic<TIdIOHandler*> FIOHandler{nullptr};
  std::unique_ptr<TIdIOHandler> FManagedIOHandler;
  std::atomic<TIdIOHandlerSocket*> FSocket{nullptr};

 private:
  void AttachIOHandler(TIdIOHandler* value);
  std::recursive_mutex FHandlerLock;
};
