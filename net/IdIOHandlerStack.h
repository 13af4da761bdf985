#pragma once
// The plain TCP I/O handler, and the default handler class.
#include "net/IdIOHandlerSocket.h"

class TIdIOHandlerStack : public TIdIOHandlerSocket {
 public:
  using TIdIOHandlerSocket::TIdIOHandlerSocket;

  // Bytes still buffered, or: socket, open, not closed by the peer (as far as the socket shows
  // without reading). Reads nothing and changes nothing, so any thread may ask.
  bool Connected() override;
  // A peer close closes the handler (reporting hsDisconnected); see TIdIOHandler.
  void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true,
                          bool AIgnoreBuffer = false) override;
  bool Readable(int AMSec = IdTimeoutDefault) override;

 protected:
  // Binds, resolves the target (the proxy's when one is enabled), connects within
  // ConnectTimeout (> 0; EIdConnectTimeout "Connect timed out." after closing), then lets the
  // proxy build its tunnel.
  void EstablishConnection() override;
  int ReceiveRaw(TIdBytes& VBuffer) override;
  int SendRaw(const TIdBytes& ABuffer, int AOffset, int ALength) override;
};
