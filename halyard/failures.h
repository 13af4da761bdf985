#pragma once
// How the component's failures become errc values: the numbers `halyard fetch` exits with (the
// tool reads them from here too).
#include <exception>
#include <string>

#include "halyard/halyard.hpp"
#include "http2/qelHTTP.h"

namespace halyard::detail {

// A request that ended without its response, by the cause the component gave.
errc RequestFailureCode(TqelHTTP2RequestFailure aFailure);

// A failure to connect (TCP, proxy or TLS), with the message as curl would phrase it in
// aMessage; aCertificateProblem: OpenSSL's reason when the certificate was refused, else "".
errc ConnectFailureCode(const std::exception& E, const std::string& aCertificateProblem,
                        std::string& aMessage);

}  // namespace halyard::detail
