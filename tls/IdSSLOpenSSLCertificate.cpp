// Read-only views of a certificate and of a cipher.
#include <openssl/bn.h>
#include <openssl/x509.h>

#include "platform/SysUtils.h"
#include "tls/IdSSLOpenSSL.h"

namespace {

std::string BioToString(BIO* ABio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(ABio, &data);
  // A memory BIO's data carries no terminator, so the length comes from BIO_get_mem_data; a
  // negative length becomes 0.
  return std::string(data ? data : "", static_cast<size_t>(std::max(0L, len)));
}

}  // namespace

TIdX509::TIdX509(X509* ACert) : FX509(ACert) {
  // Taking a reference lets the destructor release only this object's hold, while the caller keeps
  // its own; a null certificate is allowed.
  if (FX509) X509_up_ref(FX509);
}

TIdX509::~TIdX509() {
  X509_free(FX509);
}

static std::string NameOneLine(const X509_NAME* AName) {
  if (!AName) return "";
  char buf[512];
  // Names longer than the buffer are cut to 511 characters plus the terminator.
  X509_NAME_oneline(AName, buf, sizeof(buf));
  return buf;
}

std::string TIdX509::SubjectOneLine() const {
  return NameOneLine(X509_get_subject_name(FX509));
}
std::string TIdX509::IssuerOneLine() const {
  return NameOneLine(X509_get_issuer_name(FX509));
}
std::string TIdX509::SubjectHash() const {
  // The hash is printed as eight lowercase hex digits, the form used in hashed certificate
  // folders.
  return Format("%08lx", X509_subject_name_hash(FX509));
}
std::string TIdX509::IssuerHash() const {
  return Format("%08lx", X509_issuer_name_hash(FX509));
}

std::string TIdX509::FingerprintAsString(const EVP_MD* AMD) const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!X509_digest(FX509, AMD, md, &len)) RaiseCryptoError<EIdDigestError>("");
  std::string text;
  // Each byte becomes two uppercase hex digits, joined by colons: bytes 0x0A and 0xFF give
  // "0A:FF".
  for (unsigned int i = 0; i < len; ++i) text += Format(i ? ":%02X" : "%02X", md[i]);
  return text;
}

std::string TIdX509::SerialNumber() const {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(FX509), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string text = hex ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  return text;
}

long TIdX509::Version() const {
  // The value is zero-based: 2 stands for an X.509 v3 certificate.
  return X509_get_version(FX509);
}

static std::string TimeText(const ASN1_TIME* ATime) {
  BIO* bio = BIO_new(BIO_s_mem());
  ASN1_TIME_print(bio, ATime);
  std::string text = BioToString(bio);
  BIO_free(bio);
  return text;
}

std::string TIdX509::NotBefore() const {
  return TimeText(X509_get0_notBefore(FX509));
}
std::string TIdX509::NotAfter() const {
  return TimeText(X509_get0_notAfter(FX509));
}
std::string TIdX509::SigType() const {
  return OBJ_nid2ln(X509_get_signature_nid(FX509));
}

std::string TIdSSLCipher::Name() const {
  return SSL_CIPHER_get_name(FCipher);
}
std::string TIdSSLCipher::Description() const {
  char buf[256];
  std::string text = SSL_CIPHER_description(FCipher, buf, sizeof(buf));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}
int TIdSSLCipher::Bits() const {
  // Passing null returns only the cipher's secret bits.
  return SSL_CIPHER_get_bits(FCipher, nullptr);
}
std::string TIdSSLCipher::Version() const {
  return SSL_CIPHER_get_version(FCipher);
}
