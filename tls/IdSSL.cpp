#include "tls/IdSSL.h"

#include <openssl/x509.h>

#include "tls/IdTLSFailure.h"

std::string IdSSLSubjectOfDER(const TIdBytes& ADER) {
  const unsigned char* p = ADER.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(ADER.size()));
  if (!cert) return "";
  char buf[512] = {};
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof(buf));
  X509_free(cert);
  return buf;
}

std::string IdSSLVersionName(const std::string& AVersion) {
  if (AVersion.size() > 3 && AVersion.compare(0, 3, "TLS") == 0 && AVersion[3] >= '0' &&
      AVersion[3] <= '9')
    return "TLSv" + AVersion.substr(3);
  return AVersion;
}

void TIdSSLIOHandlerSocketBase::TracedHandshake(const std::string& AServerName,
                                                const std::function<void()>& AHandshake) {
  const TIdConnectTrace& trace = FConnectTrace;
  if (trace.TLSStart) trace.TLSStart(AServerName);
  try {
    AHandshake();
  } catch (const std::exception& e) {
    if (trace.TLSDone) {
      TIdTLSOutcome outcome = TLSOutcome(false);
      std::string reason;
      if (ClassifyTLSFailure(e, &reason) == tfkCertificateRejected) outcome.VerifyResult = reason;
      trace.TLSDone(outcome, e.what());
    }
    throw;
  }
  if (trace.TLSDone) trace.TLSDone(TLSOutcome(true), "");
}
