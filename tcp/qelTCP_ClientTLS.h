#pragma once
// The TLS handler of the second provider (TLS option IOHandler = iohSChannel), kept apart so
// the provider plugs in here.
#include <memory>
#include <string>

#include "net/IdException.h"
#include "tcp/qelTCP_Classes.h"
#include "tls/IdSSL.h"
#include "tls/IdTLSFailure.h"

// The second provider is not built in: TLS cannot be set up.
class EqelTLSHandlerUnavailable : public EIdException, public virtual ETLSHandshakeFailure {
 public:
  using EIdException::EIdException;
};

// A client handler configured from the options (no pass-through, version, certificate
// verification, ALPN offer). Raises EqelTLSHandlerUnavailable while no second provider is
// built in.
std::unique_ptr<TIdSSLIOHandlerSocketBase> qelCreateOtherTLSHandler(
    const TqelTCPTLS_Options& aOptions);
// The ALPN protocol agreed on AHandler when it is the second provider's handler, else "".
std::string qelOtherTLSALPNProtocol(TIdIOHandler* AHandler);
