#include "halyard/failures.h"

#include <iterator>

#include "net/IdException.h"
#include "net/IdStack.h"
#include "tls/IdSSLOpenSSLHeaders.h"
#include "tls/IdTLSFailure.h"

namespace halyard::detail {

const TFailureName kFailures[] = {
    {errc::unsupported_protocol, "unsupported protocol"},
    {errc::failed_init, "call not set up"},
    {errc::url_malformed, "malformed URL"},
    {errc::couldnt_resolve_host, "could not resolve host"},
    {errc::couldnt_connect, "could not connect"},
    {errc::weird_server_reply, "not an HTTP answer"},
    {errc::http2, "HTTP/2 error"},
    {errc::partial_file, "partial response"},
    {errc::http_returned_error, "HTTP error status"},
    {errc::write_error, "response body not taken"},
    {errc::read_error, "request body not readable"},
    {errc::out_of_memory, "out of memory"},
    {errc::operation_timedout, "timed out"},
    {errc::ssl_connect_error, "TLS handshake failed"},
    {errc::cancelled, "cancelled"},
    {errc::bad_argument, "bad argument"},
    {errc::too_many_redirects, "too many redirects"},
    {errc::got_nothing, "empty reply"},
    {errc::recv_error, "connection closed"},
    {errc::peer_failed_verification, "certificate not accepted"},
    {errc::bad_content_encoding, "undecodable content encoding"},
    {errc::ssl_cacert_badfile, "CA file not readable"},
    {errc::http2_stream, "HTTP/2 stream reset"},
    {errc::recursive_api_call, "blocking call on the session's own thread"},
    {errc::too_large, "status or header line too long"},
    {errc::session_closed, "session closed"},
};
const size_t kFailureCount = std::size(kFailures);

const char* FailureText(int aCode) {
  for (const TFailureName& f : kFailures)
    if (static_cast<int>(f.Code) == aCode) return f.Text;
  return nullptr;
}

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

namespace {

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
      case Id_WSAECONNRESET:
      case Id_WSAECONNABORTED:
        // The server accepted, then cut the connection (a refusal is 10061): not a failure
        // to connect.
        aMessage = "Recv failure: the connection was cut after connecting: " + cause;
        return errc::recv_error;
      default:
        aMessage = "Failed to connect: " + cause;
        return errc::couldnt_connect;
    }
  }
  if (dynamic_cast<const EIdConnectTimeout*>(&E) || dynamic_cast<const EIdReadTimeout*>(&E)) {
    aMessage = "Connection timed out: " + aMessage;
    return errc::operation_timedout;
  }
  // TLS failures by their kind, never by their text.
  std::string reason;
  const TTLSFailureKind kind = ClassifyTLSFailure(E, &reason);
  if (kind == tfkTrustFile) {
    aMessage = "Problem with the CA certificate file: " + OneLine(aMessage);
    return errc::ssl_cacert_badfile;
  }
  if (kind == tfkCertificateRejected || !aCertificateProblem.empty()) {
    aMessage = "SSL certificate problem: " + (reason.empty() ? aCertificateProblem : reason);
    return errc::peer_failed_verification;
  }
  // Any other OpenSSL failure (a session that broke after its handshake, say) counts as one of
  // TLS too.
  if (kind == tfkHandshake || dynamic_cast<const EIdOpenSSLError*>(&E)) {
    aMessage = "TLS handshake failed: " + aMessage;
    return errc::ssl_connect_error;
  }
  aMessage = "Failed to connect: " + aMessage;
  return errc::couldnt_connect;
}

}  // namespace halyard::detail
