#pragma once
// The plain TCP I/O handler, and the default handler class.
#include "net/IdIOHandlerSocket.h"

// How long a connect attempt runs alone before the next address is tried too (RFC 8305).
constexpr int IdConnectHeadStart = 250;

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
  // Resolves the target (the proxy's when one is enabled) to every address, then connects to
  // them as RFC 8305 says: the next attempt starts IdConnectHeadStart ms after the previous
  // one, or at once when it fails; the first to connect becomes the binding, the others are
  // closed. All within ConnectTimeout (> 0; EIdConnectTimeout "Connect timed out." after
  // closing). When every address fails, the most telling failure is raised (a refusal before
  // anything else, the later among equals). Then the proxy builds its tunnel.
  void EstablishConnection() override;
  int ReceiveRaw(TIdBytes& VBuffer) override;
  int SendRaw(const TIdBytes& ABuffer, int AOffset, int ALength) override;
};
