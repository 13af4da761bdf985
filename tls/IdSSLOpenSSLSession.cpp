// One TLS session over a socket handle, and its transport.
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "platform/CodePage.h"
#include "platform/SysUtils.h"
#include "tls/IdSSLOpenSSL.h"
#include "tls/IdSSLOpenSSLInternal.h"

namespace {

using TTransport = TIdSSLSocket::TTransport;

// SSL_get_error value standing for "the socket was closed locally".
constexpr int kClosedLocally = -100;

// Why this thread's last Recv or Send failed (a reader and a writer never see each other's).
thread_local int GLastError = 0;
thread_local int GLastSocketError = 0;

void SetLastCallError(int AError, int ASocketError) {
  GLastError = AError;
  GLastSocketError = ASocketError;
}

// The transport reads and writes the handler's socket without waiting: "nothing now" goes to
// OpenSSL as a retry, and the session waits for the socket outside its lock. Failures are
// kept in the transport (no exception may cross OpenSSL).
int BioWrite(BIO* ABio, const char* AData, int ALength) {
  auto* transport = static_cast<TTransport*>(BIO_get_data(ABio));
  BIO_clear_retry_flags(ABio);
  try {
    int n = transport->Binding->SendNow(reinterpret_cast<const uint8_t*>(AData), ALength);
    if (n > 0) return n;
    BIO_set_retry_write(ABio);
    return -1;
  } catch (const EIdClosedSocket&) {
    transport->Closed = true;
  } catch (const EIdSocketError& e) {
    transport->SocketError = e.LastError();
  } catch (...) {
    transport->SocketError = Id_WSAENOTSOCK;
  }
  return -1;
}

int BioRead(BIO* ABio, char* AData, int ALength) {
  auto* transport = static_cast<TTransport*>(BIO_get_data(ABio));
  BIO_clear_retry_flags(ABio);
  try {
    int n = transport->Binding->ReceiveNow(reinterpret_cast<uint8_t*>(AData), ALength);
    if (n > 0) return n;
    if (n == 0) {
      BIO_set_flags(ABio, BIO_FLAGS_IN_EOF);
      return 0;
    }
    // Everything that arrived is taken and the session waits for more: the peer may be
    // waiting for our acknowledgement before it sends it (a TLS reader takes a record in
    // pieces, which the delayed-ACK heuristics read as an exchange worth waiting for).
    transport->Binding->AckNow();
    BIO_set_retry_read(ABio);
    return -1;
  } catch (const EIdClosedSocket&) {
    transport->Closed = true;
  } catch (const EIdSocketError& e) {
    transport->SocketError = e.LastError();
  } catch (...) {
    transport->SocketError = Id_WSAENOTSOCK;
  }
  return -1;
}

long BioCtrl(BIO* ABio, int ACmd, long, void*) {
  switch (ACmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(ABio, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* ABio) {
  BIO_set_init(ABio, 1);
  return 1;
}

BIO_METHOD* TransportBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "halyard socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

int WantOf(int AError) {
  return AError == SSL_ERROR_WANT_WRITE ? wfWritable : wfReadable;
}

}  // namespace

TIdSSLSocket::TIdSSLSocket(TIdSSLIOHandlerSocketOpenSSL* AParent) : fParent(AParent) {}

TIdSSLSocket::~TIdSSLSocket() {
  if (fSSL) SSL_free(fSSL);
}

void TIdSSLSocket::LastCallError(int& VError, int& VSocketError) {
  VError = GLastError;
  VSocketError = GLastSocketError;
}

void TIdSSLSocket::Bind(TIdSocketHandle* ABinding) {
  fSSL = SSL_new(fSSLContext->Context());
  if (!fSSL) throw EIdOSSLCreatingSessionError("Error creating SSL session.");
  if (SSL_set_ex_data(fSSL, IdSSLSocketExIndex(), this) != 1)
    throw EIdOSSLDataBindingError("Error binding data to SSL socket.");
  // Writes may end after a whole record, and a write that has to wait is offered again from
  // wherever the caller keeps the bytes.
  SSL_set_mode(fSSL, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  BIO* bio = BIO_new(TransportBioMethod());
  if (!bio || !ABinding->HandleAllocated()) {
    BIO_free(bio);
    throw EIdOSSLFDSetError("Error setting File Descriptor for SSL");
  }
  fTransport.Binding = ABinding;
  BIO_set_data(bio, &fTransport);
  SSL_set_bio(fSSL, bio, bio);
  fBinding = ABinding;
  GStack->SetBlocking(ABinding->Handle(), false);
}

void TIdSSLSocket::Connect(TIdSocketHandle* ABinding) {
  Bind(ABinding);
  ERR_clear_error();
  if (!fHostName.empty()) {
    const bool literal = TIdStack::IsIP(fHostName) || TIdStack::IsIPv6(fHostName);
    // Server names are host names: an address is never sent as one.
    if (!literal) SSL_set_tlsext_host_name(fSSL, TextToLatin1String(fHostName).c_str());
    // A valid chain is not enough: the certificate must name the server that was asked for.
    if (fSSLContext->VerifyPeerOn()) {
      if (literal)
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(fSSL), fHostName.c_str());
      else
        SSL_set1_host(fSSL, fHostName.c_str());
    }
  }
  Handshake(true);
  TIdSSLIOHandlerSocketOpenSSL* parent = fSSLContext->Parent;
  if (fSSLContext->fStatusInfoOn && parent && Cipher())
    parent->DoStatusInfo("Cipher: name = " + fSSLCipher->Name() +
                         "; description = " + fSSLCipher->Description() +
                         "; bits = " + std::to_string(fSSLCipher->Bits()) +
                         "; version = " + fSSLCipher->Version() + "; ");
}

void TIdSSLSocket::Accept(TIdSocketHandle* ABinding) {
  Bind(ABinding);
  ERR_clear_error();
  Handshake(false);
}

void TIdSSLSocket::Handshake(bool AConnect) {
  const TIdSSLErrorClass errorClass = AConnect ? secConnect : secAccept;
  const char* text =
      AConnect ? "Error connecting with SSL." : "Error accepting connection with SSL.";
  while (true) {
    int ret, err, socketError;
    long verifyResult;
    bool closed;
    {
      std::lock_guard<std::mutex> guard(fLock);
      ERR_clear_error();
      fTransport.SocketError = 0;
      ret = AConnect ? SSL_connect(fSSL) : SSL_accept(fSSL);
      if (ret == 1) return;
      err = SSL_get_error(fSSL, ret);
      socketError = fTransport.SocketError;
      closed = fTransport.Closed;
      verifyResult = SSL_get_verify_result(fSSL);
    }
    if (closed) throw EIdClosedSocket("Disconnected.");
    // A rejected certificate says why ("certificate verify failed" alone does not).
    if (err == SSL_ERROR_SSL &&
        ERR_GET_REASON(ERR_peek_error()) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      unsigned long code = 0;
      std::string reason = TakeOpenSSLErrorText(&code);
      std::string why = "certificate verify failed";
      if (verifyResult != X509_V_OK) {
        why = X509_verify_cert_error_string(verifyResult);
        reason += ": " + why;
      }
      throw EIdOSSLCertificateRejected(std::string(text) + "\r\n" + reason, code, why);
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      int wait = fTimeout;
      if (fDeadline) {
        const uint64_t now = GetTickCount64();
        wait = now >= fDeadline ? 0 : static_cast<int>(std::min<uint64_t>(wait, fDeadline - now));
      }
      if (wait > 0 && WaitSocket(WantOf(err), wait)) continue;
      if (fDeadline && GetTickCount64() >= fDeadline) throw EIdConnectTimeout(fDeadlineText);
      socketError = Id_WSAETIMEDOUT;
    }
    RaiseSessionErrorCode(err, ret, errorClass, text, socketError);
  }
}

bool TIdSSLSocket::WaitSocket(int AWant, int ATimeout) {
  if (!fBinding) return false;
  return fBinding->WaitFor(AWant == wfReadable, AWant == wfWritable, ATimeout) != 0;
}

int TIdSSLSocket::SendTimeout() {
  int timeout = 0;
  try {
    timeout = fBinding ? fBinding->GetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO) : 0;
  } catch (const EIdException&) {
    return 0;  // the socket is gone; the next write reports it
  }
  return timeout > 0 ? timeout : IdTimeoutInfinite;
}

int TIdSSLSocket::ReadStep(uint8_t* AData, int ALength, int& VWant, int& VError,
                           int& VSocketError) {
  std::lock_guard<std::mutex> guard(fLock);
  ERR_clear_error();
  fTransport.SocketError = 0;
  const int ret = SSL_read(fSSL, AData, ALength);
  if (ret > 0) return ret;
  const int err = SSL_get_error(fSSL, ret);
  // Once this side has ended the session, whatever the peer does next (its answer, its close)
  // is the consequence of the local close.
  if (fTransport.Closed || fShutdownSent) {
    VError = kClosedLocally;
    return -2;
  }
  if (err == SSL_ERROR_ZERO_RETURN) return 0;
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    VWant = WantOf(err);
    return -1;
  }
  // A peer that closes without close_notify: the end of the connection, as it always was.
  if (err == SSL_ERROR_SSL &&
      ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return 0;
  }
  VError = err;
  VSocketError = fTransport.SocketError;
  return -2;
}

int TIdSSLSocket::WriteStep(const uint8_t* AData, int ALength, int& VWant, int& VError,
                            int& VSocketError) {
  std::lock_guard<std::mutex> guard(fLock);
  ERR_clear_error();
  fTransport.SocketError = 0;
  const int ret = SSL_write(fSSL, AData, ALength);
  if (ret > 0) return ret;
  const int err = SSL_get_error(fSSL, ret);
  if (err == SSL_ERROR_ZERO_RETURN) return 0;
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    VWant = WantOf(err);
    return -1;
  }
  VError = fTransport.Closed ? kClosedLocally : err;
  VSocketError = fTransport.SocketError;
  return -2;
}

void TIdSSLSocket::RaiseStepError(int AError, int ASocketError) {
  if (AError == kClosedLocally) throw EIdClosedSocket("Disconnected.");
  RaiseSessionErrorCode(AError, -1, secGeneric, "", ASocketError);
}

int TIdSSLSocket::Recv(TIdBytes& VBuffer) {
  while (true) {
    int want = 0, err = 0, socketError = 0;
    const int n =
        ReadStep(VBuffer.data(), static_cast<int>(VBuffer.size()), want, err, socketError);
    if (n >= 0) return n;
    if (n == -2) {
      if (err == kClosedLocally) RaiseStepError(err, socketError);
      SetLastCallError(err, socketError);
      return -1;
    }
    // A record without application data (a session ticket) or part of one: wait outside the
    // lock, so writers can go on, and no longer than the caller was prepared to wait.
    if (!WaitSocket(want, fReadWait.load())) {
      SetLastCallError(SSL_ERROR_SYSCALL, Id_WSAETIMEDOUT);
      return -1;
    }
  }
}

int TIdSSLSocket::Send(const TIdBytes& ABuffer, int AOffset, int ALength) {
  int total = 0;
  while (total < ALength) {
    int want = 0, err = 0, socketError = 0;
    const int n = WriteStep(ABuffer.data() + AOffset + total, ALength - total, want, err,
                            socketError);
    if (n > 0) {
      total += n;
      continue;
    }
    if (n == 0) return total;
    if (n == -2) {
      if (err == kClosedLocally) RaiseStepError(err, socketError);
      SetLastCallError(err, socketError);
      return -1;
    }
    if (want == wfReadable) {
      // Only the reader reads the socket: look again shortly instead of waiting on input the
      // reader may take first.
      WaitSocket(want, 10);
      continue;
    }
    if (!WaitSocket(want, SendTimeout())) {
      SetLastCallError(SSL_ERROR_SYSCALL, Id_WSAETIMEDOUT);
      return -1;
    }
  }
  return total;
}

int TIdSSLSocket::RecvNow(uint8_t* AData, int ALength) {
  int want = 0, err = 0, socketError = 0;
  const int n = ReadStep(AData, ALength, want, err, socketError);
  if (n == -2) RaiseStepError(err, socketError);
  return n;
}

int TIdSSLSocket::SendNow(const uint8_t* AData, int ALength) {
  int want = 0, err = 0, socketError = 0;
  const int n = WriteStep(AData, ALength, want, err, socketError);
  if (n == -2) RaiseStepError(err, socketError);
  if (n == 0) throw EIdConnClosedGracefully("Connection Closed Gracefully.");
  return n < 0 ? 0 : n;
}

void TIdSSLSocket::Shutdown() {
  std::lock_guard<std::mutex> guard(fLock);
  fShutdownSent = true;
  if (!fSSL || !SSL_is_init_finished(fSSL)) return;
  // One close_notify if the socket takes it now; the peer's answer is not awaited (a dead peer
  // must not hold up a disconnect).
  ERR_clear_error();
  SSL_shutdown(fSSL);
  ERR_clear_error();
}

int TIdSSLSocket::Pending() {
  std::lock_guard<std::mutex> guard(fLock);
  return fSSL ? SSL_pending(fSSL) : 0;
}

std::string TIdSSLSocket::GetALPNProtocol() {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  if (fSSL) SSL_get0_alpn_selected(fSSL, &data, &len);
  return len > 0 && data ? Latin1ToText(data, len) : "";
}

std::string TIdSSLSocket::SSLVersion() {
  return fSSL ? SSL_get_version(fSSL) : "";
}

TIdX509* TIdSSLSocket::PeerCert() {
  if (!fPeerCert && fSSL) {
    X509* cert = SSL_get1_peer_certificate(fSSL);
    if (cert) {
      fPeerCert = std::make_unique<TIdX509>(cert);
      X509_free(cert);
    }
  }
  return fPeerCert.get();
}

TIdSSLCipher* TIdSSLSocket::Cipher() {
  if (!fSSLCipher && fSSL && SSL_get_current_cipher(fSSL))
    fSSLCipher = std::make_unique<TIdSSLCipher>(SSL_get_current_cipher(fSSL));
  return fSSLCipher.get();
}

long TIdSSLSocket::VerifyResult() {
  return fSSL ? SSL_get_verify_result(fSSL) : X509_V_OK;
}

std::string TIdSSLSocket::GetSessionIDAsString() {
  std::string text;
  SSL_SESSION* session = fSSL ? SSL_get_session(fSSL) : nullptr;
  if (!session) return text;
  unsigned int len = 0;
  const unsigned char* id = SSL_SESSION_get_id(session, &len);
  for (unsigned int i = 0; i < len; ++i) text += Format("%02x", id[i]);
  return text;
}
