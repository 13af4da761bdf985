// The exit statuses failures are named with, as curl names them.
#include <gtest/gtest.h>

#include "halyard/failures.h"
#include "net/IdException.h"
#include "net/IdStack.h"
#include "tls/IdSSLOpenSSLHeaders.h"
#include "tls/qelSSL_SChannel_Tarn.h"

namespace {

// Checks how halyard::detail names connect failures the way curl does: socket errors by their
// code, TLS exceptions by their class, and a request that ended on a failed connect. Each test
// builds the exception directly and passes it to ConnectFailureCode with an empty second argument.
// That call returns the errc and writes the message into its out-parameter. SocketCase rows pair a
// socket error code with the errc expected for it and the text the message must start with.
struct SocketCase {
  int Error;
  halyard::errc Code;
  const char* Prefix;
};

// A connect that the server accepted and then reset or aborted had connected: it is a cut
// connection (56), not a failure to connect (7).
TEST(Failures, ConnectSocketErrorsByCause) {
  // A refused connection and a timeout both keep the "Failed to connect" prefix but get different
  // errc values. A reset or abort gets recv_error and the Recv failure prefix.
  const SocketCase cases[] = {
      {Id_WSAECONNREFUSED, halyard::errc::couldnt_connect, "Failed to connect: "},
      {Id_WSAECONNRESET, halyard::errc::recv_error, "Recv failure: "},
      {Id_WSAECONNABORTED, halyard::errc::recv_error, "Recv failure: "},
      {Id_WSAETIMEDOUT, halyard::errc::operation_timedout, "Failed to connect: "},
      {Id_WSAHOST_NOT_FOUND, halyard::errc::couldnt_resolve_host, "Could not resolve host: "},
  };
  for (const SocketCase& k : cases) {
    SCOPED_TRACE(k.Error);
    // Starts empty and is filled by ConnectFailureCode.
    std::string message;
    EXPECT_EQ(halyard::detail::ConnectFailureCode(EIdSocketError(k.Error, "Socket Error"), "",
                                                  message),
              k.Code);
    // rfind at position 0 succeeds only when the message begins with Prefix; the text after it is
    // not fixed here.
    EXPECT_EQ(message.rfind(k.Prefix, 0), 0u) << message;
  }
}

// TLS failures are named by their kind, the same for both providers; a text that only mentions
// TLS names nothing.
TEST(Failures, ConnectTLSFailuresByKind) {
  // The third argument carries the rejection's reason, and the expected message reports only that
  // reason after "SSL certificate problem: ", not the full text.
  const EIdOSSLCertificateRejected openSSLRefused(
      "Error connecting with SSL.\r\nerror:0A000086:SSL routines::certificate verify failed: "
      "self-signed certificate",
      0, "self-signed certificate");
  const SChannelCertificateRejected gnuTLSRefused(
      "SChannel initialization error: gnutls_handshake: Error in the certificate verification. "
      "Certificate status = 00000042: The certificate is NOT trusted.",
      0x42, "The certificate is NOT trusted.");
  // The expected message for this case shows the \r\n inside the text replaced by ": ", giving
  // "Could not load root certificate.: no file".
  const EIdOSSLLoadingRootCertError openSSLTrust("Could not load root certificate.\r\nno file");
  const SChannelTrustFileError gnuTLSTrust(
      "SChannel initialization error: gnutls_certificate_set_x509_trust_file(/x): no certificate "
      "found",
      0);
  const EIdOSSLConnectError openSSLHandshake(
      "Error connecting with SSL.\r\nEOF was observed that violates the protocol");
  const SChannelError gnuTLSHandshake("SChannel initialization error: gnutls_handshake: boom", 0);
  // A plain EIdException whose text mentions TLS still maps to couldnt_connect: words in the text
  // do not decide the kind.
  const EIdException mentionsTLS("TLS and SSL are only words here");
  const struct {
    // The array holds references to the locals above, which live until the loop ends.
    const std::exception& Failure;
    halyard::errc Code;
    const char* Message;
  } cases[] = {
      {openSSLRefused, halyard::errc::peer_failed_verification,
       "SSL certificate problem: self-signed certificate"},
      {gnuTLSRefused, halyard::errc::peer_failed_verification,
       "SSL certificate problem: The certificate is NOT trusted."},
      {openSSLTrust, halyard::errc::ssl_cacert_badfile,
       "Problem with the CA certificate file: Could not load root certificate.: no file"},
      {gnuTLSTrust, halyard::errc::ssl_cacert_badfile,
       "Problem with the CA certificate file: SChannel initialization error: "
       "gnutls_certificate_set_x509_trust_file(/x): no certificate found"},
      {openSSLHandshake, halyard::errc::ssl_connect_error,
       "TLS handshake failed: Error connecting with SSL.\r\nEOF was observed that violates the "
       "protocol"},
      {gnuTLSHandshake, halyard::errc::ssl_connect_error,
       "TLS handshake failed: SChannel initialization error: gnutls_handshake: boom"},
      {mentionsTLS, halyard::errc::couldnt_connect,
       "Failed to connect: TLS and SSL are only words here"},
  };
  for (const auto& k : cases) {
    std::string message;
    EXPECT_EQ(halyard::detail::ConnectFailureCode(k.Failure, "", message), k.Code) << k.Message;
    // The whole message is compared here, not just its start.
    EXPECT_EQ(message, k.Message);
  }
}

TEST(Failures, RequestEndedByAFailedConnect) {
  // rfConnectFailed is a request-level result and maps to the same errc as a refused connection.
  EXPECT_EQ(halyard::detail::RequestFailureCode(rfConnectFailed), halyard::errc::couldnt_connect);
}

}  // namespace
