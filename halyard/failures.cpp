/*
 * Turns the component's failures into errc codes and curl-style messages. kFailures gives each
 * code its short text, which FailureText finds by a linear search. RequestFailureCode maps the
 * causes the HTTP/2 component gives for a request that ended without its response.
 * ConnectFailureCode sorts a connect exception by type: socket errors by their Winsock-style code,
 * then timeouts, then the TLS failure kinds. SessionConnectFailure and HTTP1FailureCode build on
 * it, and HTTP1FailureCode first rethrows an exception_ptr to match the HTTP/1.1 exception types.
 */
#include "halyard/failures.h"

#include <iterator>

#include "http1/IdHTTP.h"
#include "net/IdException.h"
#include "net/IdStack.h"
#include "platform/SysUtils.h"
#include "tls/IdSSLOpenSSLHeaders.h"
#include "tls/IdTLSFailure.h"

namespace halyard::detail {

// FailureText searches this table, so a code with no entry here reads as no errc and gets nullptr.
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
    {errc::ssl_certproblem, "client certificate not usable"},
    {errc::peer_failed_verification, "certificate not accepted"},
    {errc::bad_content_encoding, "undecodable content encoding"},
    {errc::ssl_cacert_badfile, "CA file not readable"},
    {errc::ssl_pinnedpubkeynotmatch, "public key not pinned"},
    {errc::http2_stream, "HTTP/2 stream reset"},
    {errc::recursive_api_call, "blocking call on the session's own thread"},
    {errc::too_large, "status or header line too long"},
    {errc::session_closed, "session closed"},
};
const size_t kFailureCount = std::size(kFailures);

// The code is compared as a plain int, so a raw number such as an exit status can be looked up.
// Any value not in the table gives nullptr.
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
    case rfCancelled:
      return errc::cancelled;  // the Session ends its requests only when their calls end
    // Any cause not listed above counts as a general HTTP/2 error.
    default:
      return errc::http2;
  }
}

errc ConnectFailureCode(const std::exception& E, const std::string& aCertificateProblem,
                        std::string& aMessage) {
  aMessage = E.what();
  // Socket errors are sorted by their Winsock-style code, not by their text.
  if (auto* s = dynamic_cast<const EIdSocketError*>(&E)) {
    // The cause in the platform's words; the Winsock-style code stays in the exception.
    const std::string cause =
        GStack ? GStack->PlatformErrorText(s->LastError()) : OneLineText(aMessage);
    switch (s->LastError()) {
      case Id_WSAHOST_NOT_FOUND:
      case Id_WSATRY_AGAIN:
      case Id_WSANO_DATA: {
        // The host is named when the exception carries it; otherwise the platform's cause text is
        // used.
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
  // Connect and read timeouts are recognised by type, after the socket-error codes.
  if (dynamic_cast<const EIdConnectTimeout*>(&E) || dynamic_cast<const EIdReadTimeout*>(&E)) {
    aMessage = "Connection timed out: " + aMessage;
    return errc::operation_timedout;
  }
  // TLS failures by their kind, never by their text.
  std::string reason;
  // The ClassifyTLSFailure call also fills reason, which the certificate branch prefers over
  // aCertificateProblem.
  const TTLSFailureKind kind = ClassifyTLSFailure(E, &reason);
  // The pin and trust-file kinds are tested before the certificate problem, so a pin mismatch is
  // reported as such even when aCertificateProblem is set.
  if (kind == tfkPinnedKey) return errc::ssl_pinnedpubkeynotmatch;  // the message is curl's
  if (kind == tfkTrustFile) {
    aMessage = "Problem with the CA certificate file: " + OneLineText(aMessage);
    return errc::ssl_cacert_badfile;
  }
  // A non-empty aCertificateProblem marks a refused certificate even when the kind does not.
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
  // Anything not matched above is reported as a plain failure to connect.
  aMessage = "Failed to connect: " + aMessage;
  return errc::couldnt_connect;
}

errc SessionConnectFailure(const std::exception& E, const std::string& aCAFile, std::string& aMessage) {
  // An empty certificate problem is passed, so here only the tfkCertificateRejected kind leads to
  // peer_failed_verification.
  const errc code = ConnectFailureCode(E, "", aMessage);
  if (code == errc::ssl_cacert_badfile && !aCAFile.empty())
    aMessage = "error setting certificate file: " + aCAFile;  // curl's words
  return code;
}

errc HTTP1FailureCode(std::exception_ptr aError, bool aConnected, int aMaxLine,
                      const std::string& aCAFile, std::string& aMessage) {
  // Catch clauses are tried in order, so an exception type derived from a later one must stay
  // above it.
  try {
    std::rethrow_exception(aError);
  } catch (const EIdHTTPTooManyRedirects& e) {
    aMessage = e.what();
    return errc::too_many_redirects;
  } catch (const EIdUnknownProtocol& e) {
    aMessage = e.what();
    return errc::unsupported_protocol;
  } catch (const EIdRequestBodyUnreadable& e) {
    aMessage = e.what();
    return errc::read_error;
  } catch (const EIdHTTPIncompleteBody& e) {
    // A negative Remaining means the number of missing bytes is not known.
    aMessage = e.Remaining() >= 0 ? "Transfer closed with " + std::to_string(e.Remaining()) +
                                        " bytes remaining to read"
                                  : "Transfer closed with outstanding read data remaining";
    return errc::partial_file;
  } catch (const EIdHTTPMalformedResponse& e) {
    aMessage = std::string("Weird server reply: ") + e.what();
    return errc::weird_server_reply;
  } catch (const EIdHTTPEmptyReply&) {
    aMessage = "Empty reply from server";
    return errc::got_nothing;
  } catch (const EIdReadLnMaxLineLengthExceeded&) {
    aMessage = "Too large response headers: a status or header line is longer than " +
               std::to_string(aMaxLine) + " octets";
    return errc::too_large;
  } catch (const EIdHTTPResponseError& e) {
    aMessage = std::string("Failure when receiving data from the peer: ") + e.what();
    return errc::recv_error;
  } catch (const EIdReadTimeout& e) {
    aMessage = std::string("Operation timed out: ") + e.what();
    return errc::operation_timedout;
  } catch (const EIdSocketError& e) {
    // Once the connection stood, a socket error is a receive failure. Before that it is sorted as
    // a connect failure.
    if (aConnected) {
      // The cause in the platform's words, as curl says it.
      aMessage = "Recv failure: " + (GStack ? GStack->PlatformErrorText(e.LastError()) : std::string(e.what()));
      return errc::recv_error;
    }
    return SessionConnectFailure(e, aCAFile, aMessage);
  } catch (const std::exception& e) {
    const errc code = SessionConnectFailure(e, aCAFile, aMessage);
    // Any other exception that would read as couldnt_connect on a live connection becomes
    // recv_error. TLS and timeout codes stay as they are.
    if (code == errc::couldnt_connect && aConnected) {
      aMessage = std::string("Failure when receiving data from the peer: ") + e.what();
      return errc::recv_error;
    }
    return code;
  } catch (...) {
    // Anything that is not a std::exception gets a fixed message and counts as a receive failure.
    aMessage = "The exchange failed.";
    return errc::recv_error;
  }
}

}  // namespace halyard::detail
