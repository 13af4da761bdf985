#pragma once
// The OpenSSL handler the TCP client framework creates: without a TLS session (never
// handshaken, or closed) it behaves like a closed socket instead of failing.
#include "tls/IdSSLOpenSSL.h"

class TqelIdSSLIOHandlerSocketOpenSSL : public TIdSSLIOHandlerSocketOpenSSL {
 public:
  using TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL;

 protected:
  // The result unchanged without a TLS session.
  int FilterSocketError(int AResult) override;
  // -1 without a TLS session.
  int ReceiveEncrypted(TIdBytes& VBuffer) override;
};
