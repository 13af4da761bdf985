#pragma once
// The Session's connect settings beyond trust: client certificates, the lowest TLS version,
// public-key pins, addresses given for names, and the proxy of a URL (its own or the
// environment's). Not installed.
#include <functional>
#include <string>
#include <vector>

#include "halyard/halyard.hpp"

class TIdSSLIOHandlerSocketBase;

namespace halyard::detail {

// The connect settings of a Session as checked once when it is made: a setting that cannot be
// used makes Code non-zero, and every call ends with it before anything is sent.
struct TConnectSetup {
  errc Code{};
  std::string Message;
  std::vector<std::string> Pins;  // SHA-256 hashes of public keys, Base64
  // "host:port" (host lower case, "*" for any) to the addresses given for it.
  std::vector<std::pair<std::string, std::vector<std::string>>> Resolve;
  bool Failed() const { return Code != errc{}; }
};
TConnectSetup CheckConnectOptions(const Options& aOptions);

// A TLS handler of either provider, made by the HTTP/2 component or the HTTP/1.1 pool, given
// the client certificate, the lowest version and the pins.
void ConfigureTLS(TIdSSLIOHandlerSocketBase& aHandler, const Options& aOptions,
                  const TConnectSetup& aSetup);

// The name lookup the connect trace's Lookup hook does: the addresses given for aHost:aPort,
// or none (then the name is looked up).
std::vector<std::string> GivenAddresses(const TConnectSetup& aSetup, const std::string& aHost,
                                        int aPort);

// The proxy for a URL of aScheme, aHost and aPort: Options::proxy when set, else the
// environment's as curl reads it, "" when none, no_proxy names the host, or a Unix socket is
// the way there.
std::string ProxyFor(const Options& aOptions, const std::string& aScheme, const std::string& aHost,
                     int aPort);
// True when the no_proxy list aList names aHost (and aPort).
bool NoProxyMatches(const std::string& aList, const std::string& aHost, int aPort);

}  // namespace halyard::detail
