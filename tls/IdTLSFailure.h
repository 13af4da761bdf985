#pragma once
// The kinds of TLS failure, the same for both providers, so that callers tell them apart by
// type and never by message text. Each is a mixin beside the provider's own exception class
// (which keeps its message and its place in the exception tree).
#include <exception>
#include <string>

// Carried by every exception raised because a TLS handshake failed or could not be set up
// (context, session, trust, client certificate). Socket failures during a handshake stay
// socket errors, and a connect time-out stays EIdConnectTimeout.
class ETLSHandshakeFailure {
 public:
  virtual ~ETLSHandshakeFailure() = default;
};

// The server's certificate (or its name) was not accepted. Reason: why, in the TLS library's
// words (OpenSSL's X509_verify_cert_error_string text, GnuTLS's verification status text).
class ETLSCertificateRejected : public virtual ETLSHandshakeFailure {
 public:
  explicit ETLSCertificateRejected(std::string AReason) : FReason(std::move(AReason)) {}
  const std::string& Reason() const { return FReason; }

 private:
  std::string FReason;
};

// The CA file to trust is missing, unreadable or holds no certificate.
class ETLSTrustFileFailure : public virtual ETLSHandshakeFailure {};

// The server's public key is none of those the handler pins (PinnedPublicKeys).
class ETLSPinnedKeyMismatch : public virtual ETLSHandshakeFailure {};

enum TTLSFailureKind { tfkNone, tfkHandshake, tfkCertificateRejected, tfkTrustFile, tfkPinnedKey };

// The kind of E (tfkNone: not a TLS failure); a rejected certificate's reason goes to VReason.
inline TTLSFailureKind ClassifyTLSFailure(const std::exception& E, std::string* VReason = nullptr) {
  if (auto* rejected = dynamic_cast<const ETLSCertificateRejected*>(&E)) {
    if (VReason) *VReason = rejected->Reason();
    return tfkCertificateRejected;
  }
  if (dynamic_cast<const ETLSTrustFileFailure*>(&E)) return tfkTrustFile;
  if (dynamic_cast<const ETLSPinnedKeyMismatch*>(&E)) return tfkPinnedKey;
  if (dynamic_cast<const ETLSHandshakeFailure*>(&E)) return tfkHandshake;
  return tfkNone;
}
