#include "tcp/qelTCP_ClientTLS.h"

#include "net/IdException.h"

std::unique_ptr<TIdSSLIOHandlerSocketBase> qelCreateOtherTLSHandler(
    const TqelTCPTLS_Options& /*aOptions*/) {
  throw EIdException("The SChannel TLS handler is not available in this build.");
}

std::string qelOtherTLSALPNProtocol(TIdIOHandler* /*AHandler*/) { return ""; }
