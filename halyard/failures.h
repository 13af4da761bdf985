#pragma once
// How the component's failures become errc values: the numbers `halyard fetch` exits with (the
// tool reads them from here too).
#include <exception>
#include <string>

#include "halyard/halyard.hpp"
#include "http2/qelHTTP.h"

namespace halyard::detail {

// One failure: its code (the exit status `halyard fetch` gives for it) and its short text.
struct TFailureName {
  errc Code;
  const char* Text;
};
// Every errc, once each, in ascending order; the error category's messages come from here.
extern const TFailureName kFailures[];
extern const size_t kFailureCount;
// The short text of aCode, or nullptr for a value that is no errc.
const char* FailureText(int aCode);

// A request that ended without its response, by the cause the component gave.
errc RequestFailureCode(TqelHTTP2RequestFailure aFailure);

// A failure to connect (TCP, proxy or TLS), with the message as curl would phrase it in
// aMessage; aCertificateProblem: OpenSSL's reason when the certificate was refused, else "".
errc ConnectFailureCode(const std::exception& E, const std::string& aCertificateProblem,
                        std::string& aMessage);

// ConnectFailureCode as a Session reports it: a CA file (aCAFile, Options::ca_file) that cannot
// be used is named in curl's words.
errc SessionConnectFailure(const std::exception& E, const std::string& aCAFile, std::string& aMessage);

// A failed HTTP/1.1 exchange (aError), as curl names it: aConnected, the connection stood;
// aMaxLine, the longest header line allowed; aCAFile, Options::ca_file.
errc HTTP1FailureCode(std::exception_ptr aError, bool aConnected, int aMaxLine,
                      const std::string& aCAFile, std::string& aMessage);

}  // namespace halyard::detail
