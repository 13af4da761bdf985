#pragma once
// Hooks into the making of one connection: name lookup, each TCP connect attempt, the TLS
// handshake. Every member is optional; they run on the thread that connects and must not
// block. A TCP client hands its hooks to the I/O handler that makes its connection.
#include <functional>
#include <string>
#include <vector>

// The outcome of a TLS handshake, in the words a verbose client prints.
struct TIdTLSOutcome {
  std::string Provider;      // "openssl" or "gnutls"
  std::string Version;       // "TLSv1.3", ...
  std::string Cipher;        // the cipher suite's name
  std::string ALPN;          // the protocol agreed ("" for none)
  bool Verify = true;        // the server's certificate was to be checked
  bool Verified = false;     // it was checked and accepted
  std::string VerifyResult;  // "ok", or why it was not accepted ("" when not checked)
  std::vector<std::string> Chain;  // subjects of the server's chain, its own first
};

struct TIdConnectTrace {
  std::function<void(const std::string& aHost)> ResolveStart;
  // aError empty on success.
  std::function<void(const std::string& aHost, const std::vector<std::string>& aAddresses,
                     const std::string& aError)>
      ResolveDone;
  // aFamily 4 or 6.
  std::function<void(const std::string& aIP, int aPort, int aFamily)> ConnectStart;
  std::function<void(const std::string& aIP, int aPort, const std::string& aError)> ConnectDone;
  std::function<void(const std::string& aHost)> TLSStart;
  std::function<void(const TIdTLSOutcome& aOutcome, const std::string& aError)> TLSDone;
  // Addresses given for aHost and aPort instead of a name lookup (curl's --resolve); none:
  // the name is looked up. Not a hook to watch with: it changes where the connect goes.
  std::function<std::vector<std::string>(const std::string& aHost, int aPort)> Lookup;
  // A Unix domain socket to connect to instead of the host (curl's --unix-socket); the host
  // still names the server for TLS. No proxy is used then. Empty: TCP.
  std::string UnixSocket;
};
