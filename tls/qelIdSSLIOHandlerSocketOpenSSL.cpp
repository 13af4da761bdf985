/*
 * Without a TLS session, socket results pass through unchanged and encrypted reads give -1, as for
 * a closed socket.
 */
#include "tls/qelIdSSLIOHandlerSocketOpenSSL.h"

int TqelIdSSLIOHandlerSocketOpenSSL::FilterSocketError(int AResult) {
  if (!SSLSocket()) return AResult;
  return TIdSSLIOHandlerSocketOpenSSL::FilterSocketError(AResult);
}

int TqelIdSSLIOHandlerSocketOpenSSL::ReceiveEncrypted(TIdBytes& VBuffer) {
  if (!SSLSocket()) return -1;
  return TIdSSLIOHandlerSocketOpenSSL::ReceiveEncrypted(VBuffer);
}
