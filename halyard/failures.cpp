#include "halyard/failures.h"

#include "net/IdException.h"
#include "net/IdStack.h"
#include "tls/IdSSLOpenSSLHeaders.h"
#include "tls/qelSSL_SChannel_Tarn.h"

namespace halyard::detail {

errc RequestFailureCode(TqelHTTP2RequestFailure aFailure) {
  switch (aFailure) {
    case rfStreamError:
    case rfStreamReset:
      return errc::http2_stream;
    case rfCut:
      return errc::partial_file;
    case rfConnectionClosed:
    case rfNoStreams:
      return errc::recv_error;
    case rfTimeout:
      return errc::operation_timedout;
    default:
      return errc::http2;
  }
}

namespace {

// curl's CA-file error (its exit status 77): the trusted certificates could not be loaded.
constexpr errc kCACertFileError = static_cast<errc>(77);

// One line: the component's texts carry line breaks between their parts.
std::string OneLine(std::string aText) {
  for (size_t at; (at = aText.find("\r\n")) != std::string::npos;) aText.replace(at, 2, ": ");
  for (char& c : aText)
    if (c == '\n' || c == '\r') c = ' ';
  return aText;
}

}  // namespace

errc ConnectFailureCode(const std::exception& E, const std::string& aCertificateProblem,
                        std::string& aMessage) {
  aMessage = E.what();
  if (auto* s = dynamic_cast<const EIdSocketError*>(&E)) {
    // The cause in the platform's words; the Winsock-style code stays in the exception.
    const std::string cause = GStack ? GStack->PlatformErrorText(s->LastError()) : OneLine(aMessage);
    switch (s->LastError()) {
      case Id_WSAHOST_NOT_FOUND:
      case Id_WSATRY_AGAIN:
      case Id_WSANO_DATA: {
        auto* h = dynamic_cast<const EIdHostNotFound*>(&E);
        aMessage = "Could not resolve host: " + (h ? h->Host() : cause);
        return errc::couldnt_resolve_host;
      }
      case Id_WSAETIMEDOUT:
        aMessage = "Failed to connect: " + cause;
        return errc::operation_timedout;
      default:
        aMessage = "Failed to connect: " + cause;
        return errc::couldnt_connect;
    }
  }
  if (dynamic_cast<const EIdConnectTimeout*>(&E) || dynamic_cast<const EIdReadTimeout*>(&E)) {
    aMessage = "Connection timed out: " + aMessage;
    return errc::operation_timedout;
  }
  const bool gnutls = dynamic_cast<const SChannelError*>(&E) != nullptr;
  if (dynamic_cast<const EIdOSSLLoadingRootCertError*>(&E) ||
      (gnutls && aMessage.find("set_x509_trust_file") != std::string::npos)) {
    aMessage = "Problem with the CA certificate file: " + OneLine(aMessage);
    return kCACertFileError;
  }
  const bool tls = gnutls || dynamic_cast<const EIdOpenSSLAPISSLError*>(&E) != nullptr ||
                   aMessage.find("SSL") != std::string::npos ||
                   aMessage.find("TLS") != std::string::npos;
  if (!aCertificateProblem.empty() ||
      aMessage.find("certificate verify failed") != std::string::npos ||
      aMessage.find("Certificate status") != std::string::npos) {
    aMessage = "SSL certificate problem: " +
               (aCertificateProblem.empty() ? aMessage : aCertificateProblem);
    return errc::peer_failed_verification;
  }
  if (tls) {
    aMessage = "TLS handshake failed: " + aMessage;
    return errc::ssl_connect_error;
  }
  aMessage = "Failed to connect: " + aMessage;
  return errc::couldnt_connect;
}

}  // namespace halyard::detail
