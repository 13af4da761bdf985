/*
 * Reads DER certificates through OpenSSL, either for the subject line or for the SHA-256 Base64
 * hash of the public key, and holds the steps both TLS handlers share. EstablishConnection forces
 * pass-through for the TCP connect so any proxy handshake goes in clear, then restores the flag
 * and calls StartSSL. StartSSL hands off to StartHandshake, which wraps the provider's DoHandshake
 * between the connect trace's TLSStart and TLSDone and checks the public-key pins before the
 * session is used.
 */
#include "tls/IdSSL.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

#include "platform/SysUtils.h"
#include "tls/IdTLSFailure.h"

std::string IdSSLSubjectOfDER(const TIdBytes& ADER) {
  const unsigned char* p = ADER.data();
  // d2i_X509 advances p. Empty or malformed DER gives null, and the function then returns "".
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(ADER.size()));
  if (!cert) return "";
  char buf[512] = {};
  // The buffer starts zeroed, and OpenSSL cuts the line to fit its 512 bytes, terminator included.
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof(buf));
  X509_free(cert);
  return buf;
}

std::string IdSSLPublicKeyHash(const unsigned char* ASPKI, int ALength) {
  if (!ASPKI || ALength <= 0) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool ok =
      EVP_Digest(ASPKI, static_cast<size_t>(ALength), digest, &size, EVP_sha256(), nullptr) == 1;
  return ok ? Base64Encode(digest, size) : "";
}

std::string IdSSLPublicKeyHashOfDER(const TIdBytes& ADER) {
  const unsigned char* p = ADER.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(ADER.size()));
  if (!cert) return "";
  unsigned char* spki = nullptr;
  // With spki null, i2d allocates the encoding. A negative length reaches IdSSLPublicKeyHash,
  // which then gives "". The certificate can be freed first because spki is its own allocation.
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
  X509_free(cert);
  const std::string hash = IdSSLPublicKeyHash(spki, length);
  OPENSSL_free(spki);
  return hash;
}

std::string IdSSLVersionName(const std::string& AVersion) {
  // "TLS1.3" becomes "TLSv1.3". "TLSv1.3" is returned as given because its fourth character is not
  // a digit.
  if (AVersion.size() > 3 && AVersion.compare(0, 3, "TLS") == 0 && AVersion[3] >= '0' &&
      AVersion[3] <= '9')
    return "TLSv" + AVersion.substr(3);
  return AVersion;
}

std::string TIdSSLIOHandlerSocketBase::URIToCheckHost() const {
  // Without "://" the authority starts at offset 0, so "host:443" gives "host".
  size_t start = FURIToCheck.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = FURIToCheck.find_first_of("/?#", start);
  // When no '/', '?' or '#' follows, npos as the length takes the rest of the string.
  std::string authority = FURIToCheck.substr(start, end == std::string::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority[0] == '[')
    return authority.substr(1, authority.find(']') - 1);
  return authority.substr(0, authority.find(':'));
}

std::string TIdSSLIOHandlerSocketBase::ServerName() const {
  if (!FURIToCheck.empty()) {
    std::string host = URIToCheckHost();
    if (!host.empty()) return host;
  }
  return FHost;
}

TStringList& TIdSSLIOHandlerSocketBase::ALPNProtocols() {
  // The list is created on first use, and Clone copies it only when it exists.
  if (!FALPNProtocols) FALPNProtocols = std::make_unique<TStringList>();
  return *FALPNProtocols;
}

void TIdSSLIOHandlerSocketBase::StartSSL() {
  if (!fPassThrough) StartHandshake();
}

bool TIdSSLIOHandlerSocketBase::Readable(int AMSec) {
  // Decrypted bytes already held by the session count as readable even when the socket has nothing
  // new.
  if (!fPassThrough && SessionReadable(AMSec)) return true;
  return TIdIOHandlerStack::Readable(AMSec);
}

void TIdSSLIOHandlerSocketBase::EstablishConnection() {
  DoBeforeTCPConnect();
  const bool passThrough = fPassThrough;
  // The flag is restored on both the throwing and the normal path before StartSSL reads it.
  fPassThrough = true;
  // The connect's time-out bounds this connect's handshake only (not a later StartSSL).
  struct TEnd {
    uint64_t& Deadline;
    // The destructor runs on every exit, after StartSSL. The handshake inside still sees the
    // connect deadline, and a later StartSSL does not.
    ~TEnd() { Deadline = 0; }
  } end{FConnectDeadline};
  try {
    TIdIOHandlerStack::EstablishConnection();
  } catch (...) {
    fPassThrough = passThrough;
    throw;
  }
  fPassThrough = passThrough;
  DoAfterTCPConnect();
  StartSSL();
}

void TIdSSLIOHandlerSocketBase::StartHandshake() {
  const TIdConnectTrace& trace = FConnectTrace;
  if (trace.TLSStart) trace.TLSStart(ServerName());
  try {
    DoHandshake();
  } catch (const std::exception& e) {
    if (trace.TLSDone) {
      TIdTLSOutcome outcome = TLSOutcome(false);
      std::string reason;
      // Only a certificate rejection fills VerifyResult, with the classifier's reason.
      if (ClassifyTLSFailure(e, &reason) == tfkCertificateRejected) outcome.VerifyResult = reason;
      trace.TLSDone(outcome, e.what());
    }
    throw;
  }
  if (!FPinnedPublicKeys.empty()) {
    // Checked before anything is sent on the session; a mismatch fails the handshake.
    const std::string hash = IdSSLPublicKeyHashOfDER(PeerCertificateDER());
    // An unreadable certificate gives an empty hash, which counts as a mismatch.
    if (hash.empty() || std::find(FPinnedPublicKeys.begin(), FPinnedPublicKeys.end(), hash) ==
                            FPinnedPublicKeys.end()) {
      EIdTLSPinnedKeyMismatch e(
          "SSL: public key does not match pinned public key (server's: sha256//" + hash + ")");
      // The handshake itself completed, so TLSDone gets the full outcome together with the pin
      // error text.
      if (trace.TLSDone) trace.TLSDone(TLSOutcome(true), e.what());
      throw e;
    }
  }
  if (trace.TLSDone) trace.TLSDone(TLSOutcome(true), "");
}
