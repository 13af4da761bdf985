/*
 * Checks and applies the connection options. CheckConnectOptions runs over the Options once,
 * verifying the client certificate and key with OpenSSL, parsing the pinned keys and the resolve
 * entries into a TConnectSetup, and stops at the first problem with a code and a message.
 * ConfigureTLS later hands that setup's pins, the client certificate and the lowest TLS version to
 * whichever TLS handler a connection uses. GivenAddresses answers host lookups from the parsed
 * resolve entries, and ProxyFor picks a proxy from the options or the environment, dropping it
 * when the no-proxy list matches the host.
 */
#include "halyard/connect_options.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>

#include "net/IdStack.h"
#include "platform/CodePage.h"
#include "platform/SysUtils.h"
#include "tls/IdSSLOpenSSL.h"
#ifdef HALYARD_HAVE_GNUTLS
#include "tls/qelSSL_SChannel_Tarn.h"
#endif

namespace halyard::detail {

namespace {

// Hands OpenSSL the key's password (never a prompt on the terminal).
int GivePassword(char* aBuffer, int aSize, int, void* aPassword) {
  const std::string& p = *static_cast<const std::string*>(aPassword);
  // Returning 0 tells OpenSSL no password is available; one longer than its buffer is refused
  // rather than cut short.
  if (p.empty() || static_cast<int>(p.size()) > aSize) return 0;
  std::memcpy(aBuffer, p.data(), p.size());
  return static_cast<int>(p.size());
}

// Why the client certificate and key cannot be used, or "".
std::string ClientCertificateProblem(const Options& o) {
  // Only called when a certificate or a key is set, so an empty certificate here means a key
  // alone.
  if (o.client_cert.empty())
    return "a client key (" + o.client_key + ") without a client certificate";
  BIO* bio = BIO_new_file(o.client_cert.c_str(), "r");
  if (!bio) return "could not read the client certificate file " + o.client_cert;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return "no PEM certificate in the client certificate file " + o.client_cert;
  // Without a key file the key is looked for in the certificate file, which may hold both.
  const std::string& keyFile = o.client_key.empty() ? o.client_cert : o.client_key;
  std::string problem;
  EVP_PKEY* key = nullptr;
  if (!(bio = BIO_new_file(keyFile.c_str(), "r"))) {
    problem = "could not read the client key file " + keyFile;
  } else {
    // A copy, since the callback takes a non-const pointer.
    std::string password = o.client_key_password;
    key = PEM_read_bio_PrivateKey(bio, nullptr, GivePassword, &password);
    BIO_free(bio);
    if (!key)
      problem = "could not load the client key " + keyFile +
                (o.client_key_password.empty()
                     ? ": not a PEM private key, or encrypted and no password given"
                     : ": wrong password, or not a PEM private key");
    else if (X509_check_private_key(cert, key) != 1)
      problem =
          "the client key " + keyFile + " does not belong to the certificate " + o.client_cert;
  }
  // Empties OpenSSL's error queue so failures from these reads are not reported by a later,
  // unrelated OpenSSL call on this thread.
  ERR_clear_error();
  EVP_PKEY_free(key);
  X509_free(cert);
  return problem;
}

// The SHA-256 hash (Base64) of the public key in the PEM or DER file aFile, or "".
std::string KeyFileHash(const std::string& aFile) {
  BIO* bio = BIO_new_file(aFile.c_str(), "rb");
  if (!bio) return "";
  // PEM is tried first; on failure the BIO is rewound and the file read as DER.
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  if (!key) {
    (void)BIO_reset(bio);
    key = d2i_PUBKEY_bio(bio, nullptr);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (!key) return "";
  unsigned char* der = nullptr;
  // The key is encoded again as DER so the hash is over the same bytes whichever form the file
  // had.
  const int length = i2d_PUBKEY(key, &der);
  EVP_PKEY_free(key);
  const std::string hash = IdSSLPublicKeyHash(der, length);
  OPENSSL_free(der);
  return hash;
}

// The pins of aValue, or false when it is neither curl's sha256// list nor a key file.
bool ParsePins(const std::string& aValue, std::vector<std::string>& aPins) {
  static const std::string kPrefix = "sha256//";
  // Text not starting with "sha256//" is taken as the path of a key file.
  if (aValue.rfind(kPrefix, 0) != 0) {
    const std::string hash = KeyFileHash(aValue);
    if (hash.empty()) return false;
    aPins.push_back(hash);
    return true;
  }
  size_t start = 0;
  // "<=" makes a trailing ';' yield an empty piece, which fails the prefix check, so "sha256//X;"
  // is refused.
  while (start <= aValue.size()) {
    size_t end = aValue.find(';', start);
    if (end == std::string::npos) end = aValue.size();
    const std::string pin = Trim(aValue.substr(start, end - start));
    start = end + 1;
    if (pin.rfind(kPrefix, 0) != 0) return false;
    const std::string hash = pin.substr(kPrefix.size());
    // 32 octets in standard Base64: 43 characters and one "=".
    if (hash.size() != 44 || hash.back() != '=' ||
        hash.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") != 43)
      return false;
    aPins.push_back(hash);
  }
  return true;
}

// aText without the brackets of an IPv6 literal.
std::string Unbracketed(const std::string& aText) {
  return aText.size() > 1 && aText.front() == '[' && aText.back() == ']'
             ? aText.substr(1, aText.size() - 2)
             : aText;
}

// One --resolve entry, "host:port:address[,address...]", or false.
bool ParseResolve(const std::string& aEntry,
                  std::pair<std::string, std::vector<std::string>>& aResult) {
  // The entry must not be empty (checked by the caller). A '[' without ']' makes find return npos,
  // and npos + 1 is 0, which is refused below.
  size_t hostEnd = aEntry.front() == '[' ? aEntry.find(']') + 1 : aEntry.find(':');
  if (hostEnd == 0 || hostEnd == std::string::npos || hostEnd >= aEntry.size() ||
      aEntry[hostEnd] != ':')
    return false;
  const std::string host = LowerCase(Unbracketed(aEntry.substr(0, hostEnd)));
  const size_t portEnd = aEntry.find(':', hostEnd + 1);
  if (portEnd == std::string::npos) return false;
  const std::string port = aEntry.substr(hostEnd + 1, portEnd - hostEnd - 1);
  if (host.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::atoi(port.c_str()) > 65535)
    return false;
  aResult.first = host + ":" + std::to_string(std::atoi(port.c_str()));
  size_t start = portEnd + 1;
  // As with pins, a trailing ',' leaves an empty address, which is not an IP, so the entry is
  // refused.
  while (start <= aEntry.size()) {
    size_t end = aEntry.find(',', start);
    if (end == std::string::npos) end = aEntry.size();
    const std::string address = Unbracketed(Trim(aEntry.substr(start, end - start)));
    start = end + 1;
    if (!TIdStack::IsIP(address) && !TIdStack::IsIPv6(address)) return false;
    aResult.second.push_back(address);
  }
  return true;
}

std::string Env(const char* aName) {
  const char* v = std::getenv(aName);
  return v ? v : "";
}

// The environment's proxy for aScheme, as curl looks for it.
std::string EnvironmentProxy(const std::string& aScheme) {
  // For https the lower-case name is tried before HTTPS_PROXY; for http only http_proxy is read,
  // then both forms of all_proxy.
  std::string p = aScheme == "https" ? Env("https_proxy") : Env("http_proxy");
  if (p.empty() && aScheme == "https") p = Env("HTTPS_PROXY");
  if (p.empty()) p = Env("all_proxy");
  if (p.empty()) p = Env("ALL_PROXY");
  return p;
}

// aHost (an IP literal) lies in the network aNetwork of aBits leading bits.
bool InNetwork(const std::string& aHost, const std::string& aNetwork, int aBits) {
  unsigned char host[16], net[16];
  // The family follows the network's text, so a host of the other family fails inet_pton and does
  // not match.
  const bool v6 = aNetwork.find(':') != std::string::npos;
  const int family = v6 ? AF_INET6 : AF_INET;
  const int size = v6 ? 16 : 4;
  if (inet_pton(family, aHost.c_str(), host) != 1 || inet_pton(family, aNetwork.c_str(), net) != 1)
    return false;
  if (aBits < 0 || aBits > size * 8) return false;
  for (int i = 0; i < size && aBits > 0; ++i, aBits -= 8) {
    // Whole octets are compared while 8 or more bits remain, then a partial mask: 20 bits compare
    // two octets fully and the third under 0xF0.
    const unsigned char mask = aBits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - aBits));
    if ((host[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

}  // namespace

// The checks run in order and return at the first failure, leaving the setup filled only up to
// that point.
TConnectSetup CheckConnectOptions(const Options& o) {
  TConnectSetup s;
  if (!o.client_cert.empty() || !o.client_key.empty()) {
    if (std::string problem = ClientCertificateProblem(o); !problem.empty()) {
      s.Code = errc::ssl_certproblem;
      s.Message = problem;
      return s;
    }
  }
  if (!o.pinned_public_key.empty() && !ParsePins(o.pinned_public_key, s.Pins)) {
    s.Code = errc::bad_argument;
    s.Message = "the pinned public key '" + o.pinned_public_key +
                "' is neither sha256//BASE64[;sha256//BASE64...] nor a readable public key file";
    return s;
  }
  for (const std::string& entry : o.resolve) {
    std::pair<std::string, std::vector<std::string>> r;
    // The empty test comes first because ParseResolve reads the entry's first character.
    if (entry.empty() || !ParseResolve(entry, r)) {
      s.Code = errc::bad_argument;
      s.Message = "the resolve entry '" + entry + "' is not HOST:PORT:ADDRESS[,ADDRESS...]";
      return s;
    }
    s.Resolve.push_back(std::move(r));
  }
  return s;
}

void ConfigureTLS(TIdSSLIOHandlerSocketBase& aHandler, const Options& o,
                  const TConnectSetup& aSetup) {
  // Pins are set whatever the handler's type; a handler of neither type below gets only these.
  aHandler.SetPinnedPublicKeys(aSetup.Pins);
  const std::string& keyFile = o.client_key.empty() ? o.client_cert : o.client_key;
#ifdef HALYARD_HAVE_GNUTLS
  if (auto* g = dynamic_cast<TqelIdSSLIOHandlerSocketSChannel*>(&aHandler)) {
    if (!o.client_cert.empty()) {
      g->SetCertFile(o.client_cert);
      g->SetKeyFile(keyFile);
      g->SetKeyPassword(o.client_key_password);
    }
    if (o.tls_min_version != TlsVersion::any)
      g->SetTLSVersion(o.tls_min_version == TlsVersion::tls1_3 ? tls1_3 : tls1_2);
    // The version set is the lowest allowed, as the OpenSSL handler takes it (the component
    // sets TLS 1.2, which would otherwise keep its connections from TLS 1.3).
    g->SetTLSVersionMinimum(true);
    return;
  }
#endif
  if (auto* h = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(&aHandler)) {
    if (!o.client_cert.empty()) {
      h->SSLOptions().SetCertFile(o.client_cert);
      h->SSLOptions().SetKeyFile(keyFile);
      // The key's password is given on request through the callback, copied into it.
      h->OnGetPassword = [password = o.client_key_password](std::string& p) { p = password; };
    }
    // A method is the lowest version allowed.
    if (o.tls_min_version != TlsVersion::any)
      h->SSLOptions().SetMethod(o.tls_min_version == TlsVersion::tls1_3 ? sslvTLSv1_3
                                                                        : sslvTLSv1_2);
  }
}

// An exact "host:port" entry wins over a "*:port" one, and within each the first entry in the list
// wins. The host is lower-cased to match the keys ParseResolve made.
std::vector<std::string> GivenAddresses(const TConnectSetup& aSetup, const std::string& aHost,
                                        int aPort) {
  const std::string port = ":" + std::to_string(aPort);
  const std::string key = LowerCase(aHost) + port;
  for (const auto& [name, addresses] : aSetup.Resolve)
    if (name == key) return addresses;
  for (const auto& [name, addresses] : aSetup.Resolve)
    if (name == "*" + port) return addresses;
  return {};
}

bool NoProxyMatches(const std::string& aList, const std::string& aHost, int aPort) {
  const std::string host = LowerCase(Unbracketed(aHost));
  size_t start = 0;
  while (start < aList.size()) {
    size_t end = aList.find_first_of(", \t", start);
    if (end == std::string::npos) end = aList.size();
    std::string entry = LowerCase(aList.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An optional port: after "]" for a bracketed IPv6 entry, after a single ':' otherwise.
    int port = 0;
    size_t colon = std::string::npos;
    if (entry.front() == '[') {
      const size_t close = entry.find(']');
      if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':')
        colon = close + 1;
    } else if (entry.find(':') == entry.rfind(':')) {
      colon = entry.find(':');
    }
    if (colon != std::string::npos) {
      // A port that is not a number reads as 0, so the entry then applies to any port.
      port = std::atoi(entry.c_str() + colon + 1);
      entry.resize(colon);
    }
    entry = Unbracketed(entry);
    if (port != 0 && port != aPort) continue;
    if (const size_t slash = entry.find('/'); slash != std::string::npos) {
      if (InNetwork(host, entry.substr(0, slash), std::atoi(entry.c_str() + slash + 1)))
        return true;
      continue;
    }
    if (TIdStack::IsIP(entry) || TIdStack::IsIPv6(entry)) {
      // A plain IP entry is compared over all its bits, a single address.
      if (InNetwork(host, entry, entry.find(':') != std::string::npos ? 128 : 32)) return true;
      continue;
    }
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                          host[host.size() - entry.size() - 1] == '.'))
      return true;
  }
  return false;
}

std::string ProxyFor(const Options& o, const std::string& aScheme, const std::string& aHost,
                     int aPort) {
  if (!o.unix_socket.empty()) return "";  // the socket is the way there
  std::string proxy, noProxy;
  // A proxy given in the options, even an empty one that turns the environment's off, ignores the
  // environment's no-proxy variables.
  if (o.proxy) {
    proxy = *o.proxy;
    noProxy = o.no_proxy.value_or("");
  } else {
    proxy = EnvironmentProxy(aScheme);
    noProxy = o.no_proxy ? *o.no_proxy : Env("no_proxy");
    // A no_proxy option, even empty, is used as given; otherwise no_proxy is read, then NO_PROXY.
    if (!o.no_proxy && noProxy.empty()) noProxy = Env("NO_PROXY");
  }
  if (proxy.empty() || NoProxyMatches(noProxy, aHost, aPort)) return "";
  return proxy;
}

}  // namespace halyard::detail
