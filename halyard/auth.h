#pragma once
// Credentials on the wire (Basic, Bearer, the answer to a Digest challenge) and query
// parameters. Not installed.
#include <string>

#include "halyard/halyard.hpp"

namespace halyard::detail {

// Why aAuth cannot be sent (a Basic user with ':', CR, LF or NUL anywhere, an empty token),
// or "".
std::string AuthProblem(const Auth& aAuth);
// The authorization field's value for Basic or Bearer, "" for none or Digest.
std::string AuthField(const Auth& aAuth);
// The authorization field answering the first Digest challenge of aChallenges (the
// www-authenticate fields of a 401) that this client can answer, for aMethod on aURI (path and
// query), or "" when none can be. aCNonce: the client nonce (empty: a random one).
std::string DigestAnswer(const Auth& aAuth, const Headers& aChallenges, const std::string& aMethod,
                         const std::string& aURI, const std::string& aCNonce = "");
// aURL with aParams appended to its query, before its fragment.
std::string WithParams(const std::string& aURL, const Params& aParams);

}  // namespace halyard::detail
