#include "halyard/failures.h"

#include "net/IdException.h"
#include "net/IdStack.h"
#include "tls/IdSSLOpenSSLHeaders.h"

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
    case rfConnectFailed:
      return errc::couldnt_connect;
    default:
      return errc::http2;
  }
}

errc ConnectFailureCode(const std::exception& E, const std::string& aCertificateProblem,
                        std::string& aMessage) {
  aMessage = E.what();
  if (auto* s = dynamic_cast<const EIdSocketError*>(&E)) {
    switch (s->LastError()) {
      case Id_WSAHOST_NOT_FOUND:
      case 11004:  // no address of the wanted family
        aMessage = "Could not resolve host: " + aMessage;
        return errc::couldnt_resolve_host;
      case Id_WSAETIMEDOUT:
        aMessage = "Connection timed out: " + aMessage;
        return errc::operation_timedout;
      case Id_WSAECONNRESET:
      case Id_WSAECONNABORTED:
        // The server accepted, then cut the connection (a refusal is 10061): not a failure
        // to connect.
        aMessage = "Recv failure: the connection was cut after connecting: " + aMessage;
        return errc::recv_error;
      default:
        aMessage = "Failed to connect: " + aMessage;
        return errc::couldnt_connect;
    }
  }
  if (dynamic_cast<const EIdConnectTimeout*>(&E) || dynamic_cast<const EIdReadTimeout*>(&E)) {
    aMessage = "Connection timed out: " + aMessage;
    return errc::operation_timedout;
  }
  const bool tls = dynamic_cast<const EIdOpenSSLAPISSLError*>(&E) != nullptr ||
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
