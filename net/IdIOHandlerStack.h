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
  // anything else, the later among equals). Then the proxy builds its tunnel. A finite
  // ConnectTimeout bounds the whole: the name lookup, the connects and the proxy's handshake
  // (and, in the TLS handlers, the TLS handshake); each phase that runs out raises
  // EIdConnectTimeout naming itself (ConnectTimeoutText), the connects "Connect timed out.".
  void EstablishConnection() override;
  // "<APhase> timed out after <ConnectTimeout> ms.", the message of a connect time-out that
  // ran out in a phase other than the TCP connects.
  std::string ConnectTimeoutText(const std::string& APhase) const;

  // While EstablishConnection runs with a finite ConnectTimeout: the tick count by which the
  // whole connect must be done (the TLS handlers' handshake included); 0 otherwise.
  uint64_t FConnectDeadline = 0;
  int ReceiveRaw(TIdBytes& VBuffer) override;
  int SendRaw(const TIdBytes& ABuffer, int AOffset, int ALength) override;
};
