// halyard tls HOST[:PORT]: connects through the TLS I/O handler and prints what was
// negotiated and what the server's certificate says.
#include <openssl/x509.h>

#include <iostream>
#include <sstream>

#include "net/IdTCPClient.h"
#include "tls/qelIdSSLIOHandlerSocketOpenSSL.h"
#ifdef HALYARD_HAVE_GNUTLS
#include "tls/qelSSL_SChannel_Tarn.h"
#endif
#include "tools/Command.h"

namespace {

const char kUsage[] =
    "usage: halyard tls HOST[:PORT] [--alpn LIST] [--servername NAME] [--cafile FILE]\n"
    "                   [--insecure] [--tls1.2] [--tls1.3] [--timeout MS]\n"
    "                   [--provider openssl|gnutls]\n"
    "  connects with TLS (port 443 by default) and prints the peer address, TLS version,\n"
    "  cipher, the protocol ALPN selected (or \"none\"), the peer certificate's subject,\n"
    "  issuer, validity and SHA-256 fingerprint, and whether verification passed.\n"
    "  --alpn LIST        protocols to offer, comma-separated (default h2)\n"
    "  --servername NAME  name for SNI and the certificate check (default HOST)\n"
    "  --cafile FILE      trust the CA certificates in FILE as well as the system store\n"
    "  --insecure         do not verify the certificate or the host name\n"
    "  --tls1.2, --tls1.3 allow only that version (default: 1.2 and 1.3)\n"
    "  --timeout MS       connect and handshake time-out (default 10000)\n"
    "  --provider NAME    TLS library: openssl (default) or gnutls; with gnutls, giving\n"
    "                     both or neither --tls1.2 and --tls1.3 leaves GnuTLS's default set\n";

// Options for one tls run, filled by ParseArgs. After ParseArgs returns, Versions holds one or
// both TLS versions and Host holds no brackets or port.
struct TTlsArgs {
  std::string Host;
  uint16_t Port = 443;
  std::string ALPN = "h2";
  // An empty ServerName means the handler is given no URI to check.
  std::string ServerName;
  std::string CAFile;
  bool Insecure = false;
  TIdSSLVersions Versions;
  int Timeout = 10000;
  bool GnuTLS = false;
};

// HOST, HOST:PORT, [IPV6]:PORT or a bare IPv6 literal.
void SplitTarget(const std::string& ATarget, TTlsArgs& VArgs) {
  // Worked cases: "[::1]:8443" gives host ::1 and port 8443; "example.org:8443" splits at its
  // single colon; "::1" has several colons, so it stays whole as the host and keeps port 443.
  std::string host = ATarget, port;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) throw EUsageError("unclosed [ in " + ATarget);
    // Text after ']' counts as a port only when it starts with ':'.
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (host.find(':') != std::string::npos && host.find(':') == host.rfind(':')) {
    port = host.substr(host.find(':') + 1);
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) throw EUsageError("no host given");
  VArgs.Host = host;
  if (!port.empty()) {
    long p = ParseCount("PORT", port);
    // ParseCount rejects non-numbers; this check bounds the value to a usable TCP port, so 0 and
    // 65536 are refused.
    if (p < 1 || p > 65535) throw EUsageError("port out of range: " + port);
    VArgs.Port = static_cast<uint16_t>(p);
  }
}

// Walks the arguments once, and an option that takes a value gets it through OptionValue. The
// target is split only after all options are read, and giving no version flag means both versions.
TTlsArgs ParseArgs(const std::vector<std::string>& AArgs) {
  TTlsArgs args;
  std::string target;
  for (size_t i = 0; i < AArgs.size(); ++i) {
    const std::string& a = AArgs[i];
    if (a == "--alpn") {
      args.ALPN = OptionValue(AArgs, i);
    } else if (a == "--servername") {
      args.ServerName = OptionValue(AArgs, i);
    } else if (a == "--cafile") {
      args.CAFile = OptionValue(AArgs, i);
    } else if (a == "--insecure") {
      args.Insecure = true;
    } else if (a == "--tls1.2") {
      args.Versions.insert(sslvTLSv1_2);
    } else if (a == "--tls1.3") {
      args.Versions.insert(sslvTLSv1_3);
    } else if (a == "--provider") {
      const std::string name = OptionValue(AArgs, i);
      if (name != "openssl" && name != "gnutls")
        throw EUsageError("unknown provider " + name + " (openssl or gnutls)");
      args.GnuTLS = name == "gnutls";
#ifndef HALYARD_HAVE_GNUTLS
      // In a build without GnuTLS the option is still recognised, so asking for gnutls fails with
      // this message instead of "unknown option".
      if (args.GnuTLS) throw EUsageError("this build has no GnuTLS provider");
#endif
    } else if (a == "--timeout") {
      args.Timeout = static_cast<int>(ParseCount(a, OptionValue(AArgs, i)));
    } else if (a.rfind("--", 0) == 0) {
      throw EUsageError("unknown option " + a);
    } else if (target.empty()) {
      target = a;
    } else {
      throw EUsageError("more than one target: " + a);
    }
  }
  if (target.empty()) throw EUsageError("no HOST given");
  SplitTarget(target, args);
  // Giving both flags and giving neither end with the same two-element set, which RunGnuTLS relies
  // on when it maps the set to one version or to the library default.
  if (args.Versions.empty()) args.Versions = {sslvTLSv1_2, sslvTLSv1_3};
  return args;
}

// The first failure OpenSSL reported while checking the chain or the name.
struct TVerifyOutcome {
  // X509_V_OK means no failure was recorded; the callback set in Configure writes only the first
  // error.
  int Error = X509_V_OK;
};

// Sets the handler up for a client handshake with the chosen versions, CA file, verification mode,
// ALPN list and name check. It also hooks verification so that VOutcome keeps the first error.
// VOutcome is captured by reference, so it must outlive the Connect that fires the callback.
void Configure(const TTlsArgs& AArgs, TqelIdSSLIOHandlerSocketOpenSSL& AHandler,
               TVerifyOutcome& VOutcome) {
  AHandler.SetPassThrough(false);
  AHandler.SSLOptions().SetSSLVersions(AArgs.Versions);
  AHandler.SSLOptions().SetMode(sslmClient);
  AHandler.SSLOptions().SetRootCertFile(AArgs.CAFile);
  // Verification is the handler's default; --insecure turns it off.
  if (AArgs.Insecure) AHandler.SSLOptions().SetVerifyMode({});
  std::stringstream list(AArgs.ALPN);
  // "h2,http/1.1" adds h2 and then http/1.1, in that order, to the offered list.
  for (std::string name; std::getline(list, name, ',');) AHandler.ALPNProtocols().Add(name);
  if (!AArgs.ServerName.empty()) AHandler.SetURIToCheck("https://" + AArgs.ServerName + "/");
  // Returning AOk unchanged leaves the accept or reject decision to OpenSSL. The lambda only
  // records why, so RunTls can print the reason after Connect throws.
  AHandler.OnVerifyPeer = [&VOutcome](TIdX509*, bool AOk, int, int AError) {
    if (!AOk && VOutcome.Error == X509_V_OK) VOutcome.Error = AError;
    return AOk;
  };
}

// Replaces every CR LF pair with ": " so a multi-line exception message prints on one line;
// "Handshake failed\r\nunknown CA" becomes "Handshake failed: unknown CA".
std::string OneLine(std::string AText) {
  for (size_t pos; (pos = AText.find("\r\n")) != std::string::npos;) AText.replace(pos, 2, ": ");
  return AText;
}

// A null certificate prints "none". Callers reach this only after Connect succeeded, so without
// --insecure the line reads "passed" without inspecting anything here.
void PrintCertificate(TIdX509* ACert, const TTlsArgs& AArgs) {
  if (TIdX509* cert = ACert) {
    std::cout << "subject:      " << cert->SubjectOneLine() << "\n";
    std::cout << "issuer:       " << cert->IssuerOneLine() << "\n";
    std::cout << "valid from:   " << cert->NotBefore() << "\n";
    std::cout << "valid until:  " << cert->NotAfter() << "\n";
    std::cout << "sha256:       " << cert->SHA256FingerprintAsString() << "\n";
  } else {
    std::cout << "certificate:  none\n";
  }
  std::cout << "verification: " << (AArgs.Insecure ? "off (--insecure)" : "passed") << "\n";
}

void PrintPeer(TIdTCPClient& AClient) {
  auto* binding = AClient.Socket()->Binding();
  // IPv6 peers are bracketed so the ":port" that follows stays unambiguous, as in [::1]:443.
  const std::string peer =
      binding->IPVersion() == Id_IPv6 ? "[" + binding->PeerIP() + "]" : binding->PeerIP();
  std::cout << "peer:         " << peer << ":" << binding->PeerPort() << "\n";
}

// Called only after a successful Connect. The cipher line is left out when the socket reports no
// cipher.
void PrintConnection(TIdTCPClient& AClient, TqelIdSSLIOHandlerSocketOpenSSL& AHandler,
                     const TTlsArgs& AArgs) {
  auto socket = AHandler.SSLSocket();
  PrintPeer(AClient);
  std::cout << "tls version:  " << AHandler.SSLVersion() << "\n";
  if (TIdSSLCipher* cipher = socket->Cipher())
    std::cout << "cipher:       " << cipher->Name() << " (" << cipher->Bits() << " bits)\n";
  const std::string alpn = AHandler.GetALPNProtocol();
  std::cout << "alpn:         " << (alpn.empty() ? "none" : alpn) << "\n";
  PrintCertificate(socket->PeerCert(), AArgs);
}


#ifdef HALYARD_HAVE_GNUTLS
// Does the same run as RunTls but through the GnuTLS handler. That handler takes a single TLS
// version and reports certificate failures through SChannelError, not through a verify callback.
int RunGnuTLS(const TTlsArgs& AArgs) {
  TqelIdSSLIOHandlerSocketSChannel handler;
  handler.SetPassThrough(false);
  // One requested version maps to tls1_2 or tls1_3. A set of two becomes tlsUndefined, which
  // leaves the library's default versions.
  handler.SetTLSVersion(AArgs.Versions.size() != 1     ? tlsUndefined
                        : AArgs.Versions.count(sslvTLSv1_2) ? tls1_2
                                                            : tls1_3);
  handler.SetVerifyCertificate(!AArgs.Insecure);
  handler.SetRootCertFile(AArgs.CAFile);
  std::stringstream list(AArgs.ALPN);
  for (std::string name; std::getline(list, name, ',');) handler.ALPNProtocols().Add(name);
  if (!AArgs.ServerName.empty()) handler.SetURIToCheck("https://" + AArgs.ServerName + "/");
  TIdTCPClient client;
  client.SetIOHandler(&handler);
  client.SetIPVersion(TIdStack::IsIPv6(AArgs.Host) ? Id_IPv6 : Id_IPv4);
  client.SetConnectTimeout(AArgs.Timeout);
  client.SetReadTimeout(AArgs.Timeout);
  try {
    client.Connect(AArgs.Host, AArgs.Port);
  } catch (const SChannelError& e) {
    std::cerr << e.ClassName() << ": " << OneLine(e.Message()) << "\n";
    if (e.CertStatus != 0) {
      // The library's own words for the status, after the code.
      const std::string& m = e.Message();
      // When "Certificate status = " is absent, the inner find gives npos and the outer find from
      // npos gives npos too, so the whole message is printed. Otherwise the text after the next ":
      // " is printed.
      const size_t colon = m.find(": ", m.find("Certificate status = "));
      std::cerr << "verification: failed ("
                << (colon == std::string::npos ? m : m.substr(colon + 2)) << ")\n";
    }
    return 1;
  } catch (const Exception& e) {
    std::cerr << e.ClassName() << ": " << OneLine(e.Message()) << "\n";
    return 1;
  }
  auto session = handler.Session();
  PrintPeer(client);
  std::cout << "tls version:  " << handler.SSLVersion() << "\n";
  int bits = 0;
  const std::string cipher = SChannelCipher(session.get(), bits);
  if (!cipher.empty()) std::cout << "cipher:       " << cipher << " (" << bits << " bits)\n";
  const std::string alpn = handler.GetALPNProtocol();
  std::cout << "alpn:         " << (alpn.empty() ? "none" : alpn) << "\n";
  const TIdBytes der = SChannelPeerCertificate(session.get());
  const unsigned char* p = der.data();
  // The peer certificate arrives as DER bytes, which d2i_X509 parses into an X509. An empty or
  // unparsable buffer leaves a null pointer, which prints as "certificate: none".
  X509* x509 = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  auto cert = x509 ? std::make_unique<TIdX509>(x509) : nullptr;
  // X509_free accepts a null pointer, so this line also runs when no certificate was parsed.
  X509_free(x509);
  PrintCertificate(cert.get(), AArgs);
  client.Disconnect();
  return 0;
}
#endif

// Entry point of the tls command. It parses the arguments and hands over to the GnuTLS path when
// asked; otherwise it connects with the OpenSSL handler and prints the session. Returns 1 on any
// Exception from Connect.
int RunTls(const std::vector<std::string>& AArgs) {
  const TTlsArgs args = ParseArgs(AArgs);
#ifdef HALYARD_HAVE_GNUTLS
  if (args.GnuTLS) return RunGnuTLS(args);
#endif
  TqelIdSSLIOHandlerSocketOpenSSL handler;
  TVerifyOutcome outcome;
  Configure(args, handler, outcome);
  TIdTCPClient client;
  client.SetIOHandler(&handler);
  // The IP version follows the form of HOST: an IPv6 literal connects over IPv6, and anything
  // else, including a host name, over IPv4.
  client.SetIPVersion(TIdStack::IsIPv6(args.Host) ? Id_IPv6 : Id_IPv4);
  client.SetConnectTimeout(args.Timeout);
  client.SetReadTimeout(args.Timeout);
  try {
    client.Connect(args.Host, args.Port);
  } catch (const Exception& e) {
    std::cerr << e.ClassName() << ": " << OneLine(e.Message()) << "\n";
    // A verification failure recorded by the callback is printed in OpenSSL's words after the
    // exception text.
    if (outcome.Error != X509_V_OK)
      std::cerr << "verification: failed (" << X509_verify_cert_error_string(outcome.Error)
                << ")\n";
    return 1;
  }
  PrintConnection(client, handler, args);
  client.Disconnect();
  return 0;
}

THalyardCommandRegistration GTlsCommand({"tls", "connect with TLS and show what was negotiated",
                                         kUsage, RunTls});

}  // namespace
