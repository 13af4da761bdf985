/*
 * Builds the second provider's client TLS handler from the TLS options and reads the ALPN protocol
 * it agreed on. When the build leaves that provider out, creating the handler raises
 * EqelTLSHandlerUnavailable and the ALPN query returns an empty string.
 */
#include "tcp/qelTCP_ClientTLS.h"

#include "net/IdException.h"
#ifdef HALYARD_HAVE_GNUTLS
#include "tls/qelSSL_SChannel_Tarn.h"
#endif

std::unique_ptr<TIdSSLIOHandlerSocketBase> qelCreateOtherTLSHandler(
    const TqelTCPTLS_Options& aOptions) {
#ifdef HALYARD_HAVE_GNUTLS
  auto handler = std::make_unique<TqelIdSSLIOHandlerSocketSChannel>();
  handler->SetPassThrough(false);
  handler->SetTLSVersion(aOptions.Version());
  handler->SetVerifyCertificate(aOptions.VerifyCertificate());
  if (aOptions.ALPNProtocols()) handler->SetALPNProtocols(*aOptions.ALPNProtocols());
  // A private CA and a client certificate work with this provider as with the other.
  handler->SetRootCertFile(aOptions.RootCertFile());
  handler->SetCertFile(aOptions.CertFile());
  handler->SetKeyFile(aOptions.KeyFile());
  handler->SetKeyPassword(aOptions.Password());
  return handler;
#else
  (void)aOptions;
  throw EqelTLSHandlerUnavailable("The SChannel TLS handler is not available in this build.");
#endif
}

std::string qelOtherTLSALPNProtocol(TIdIOHandler* AHandler) {
#ifdef HALYARD_HAVE_GNUTLS
  // Any handler of another type gives a null cast, so it falls through to the empty string.
  if (auto* handler = dynamic_cast<TqelIdSSLIOHandlerSocketSChannel*>(AHandler))
    return handler->GetALPNProtocol();
#else
  (void)AHandler;
#endif
  return "";
}
