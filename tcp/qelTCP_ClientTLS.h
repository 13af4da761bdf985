#pragma once
// The TLS handler of the second provider (TLS option IOHandler = iohSChannel), kept apart so
// the provider plugs in here.
#include <memory>
#include <string>

#include "tcp/qelTCP_Classes.h"
#include "tls/IdSSL.h"

// A client handler configured from the options (no pass-through, version, certificate
// verification, ALPN offer). Raises EIdException while no second provider is built in.
std::unique_ptr<TIdSSLIOHandlerSocketBase> qelCreateOtherTLSHandler(
    const TqelTCPTLS_Options& aOptions);
// The ALPN protocol agreed on AHandler when it is the second provider's handler, else "".
std::string qelOtherTLSALPNProtocol(TIdIOHandler* AHandler);
