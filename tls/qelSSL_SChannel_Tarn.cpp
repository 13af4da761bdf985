// Built when the GnuTLS library is present.
#ifdef HALYARD_HAVE_GNUTLS
#include "tls/qelSSL_SChannel_Tarn.h"

#include <algorithm>

#include "net/IdStack.h"
#include "platform/CodePage.h"
#include "platform/SysUtils.h"

namespace {

// The reason of a TLS failure found by FilterSocketError, raised by RaiseSocketFailure on the
// same thread after the handler has been closed.
thread_local std::string GPendingFailure;

}  // namespace

TqelIdSSLIOHandlerSocketSChannel::TqelIdSSLIOHandlerSocketSChannel(TObject* AOwner)
    : TIdSSLIOHandlerSocketBase(AOwner) {}

TqelIdSSLIOHandlerSocketSChannel::~TqelIdSSLIOHandlerSocketSChannel() {
  ReleaseSession(true);
}

void TqelIdSSLIOHandlerSocketSChannel::SetOnCredentials(TCredentialsEvent value) {
  // The session always calls back into the handler; the event is looked up at that time.
  FOnCredentials = std::move(value);
}

std::shared_ptr<TSSLInfo> TqelIdSSLIOHandlerSocketSChannel::Session() const {
  std::lock_guard<std::mutex> guard(FSSLLock);
  return FSSL;
}

std::unique_ptr<TIdSSLIOHandlerSocketBase> TqelIdSSLIOHandlerSocketSChannel::Clone() {
  return std::make_unique<TqelIdSSLIOHandlerSocketSChannel>();
}

TIdBytes TqelIdSSLIOHandlerSocketSChannel::PeerCertificateDER() {
  auto ssl = Session();
  if (!ssl) return {};
  std::vector<TIdBytes> chain = SChannelPeerCertificates(ssl.get());
  return chain.empty() ? TIdBytes{} : std::move(chain.front());
}

TIdTLSOutcome TqelIdSSLIOHandlerSocketSChannel::TLSOutcome(bool AComplete) {
  TIdTLSOutcome outcome;
  outcome.Provider = "gnutls";
  outcome.Verify = FVerifyCertificate;
  if (!AComplete) {
    // A refused chain is still worth showing (it says who answered).
    if (SChannelLastCertStatus() != 0)
      for (const TIdBytes& cert : SChannelLastCertChain())
        outcome.Chain.push_back(IdSSLSubjectOfDER(cert));
    return outcome;
  }
  auto ssl = Session();
  if (!ssl) return outcome;
  outcome.Version = IdSSLVersionName(SChannelVersion(ssl.get()));
  int bits = 0;
  outcome.Cipher = SChannelCipher(ssl.get(), bits);
  outcome.ALPN = SChannelGetALPNProtocol(ssl.get());
  // A session opened with verification on passed it: GnuTLS refuses the handshake otherwise.
  outcome.Verified = FVerifyCertificate;
  outcome.VerifyResult = FVerifyCertificate ? "ok" : "";
  for (const TIdBytes& cert : SChannelPeerCertificates(ssl.get()))
    outcome.Chain.push_back(IdSSLSubjectOfDER(cert));
  return outcome;
}

void TqelIdSSLIOHandlerSocketSChannel::DoHandshake() {
  ReleaseSession(false);
  const int timeout = FReadTimeOut < 1 ? 30000 : FReadTimeOut;
  // Within a connect, its time-out bounds the handshake too.
  int handshakeTimeout = timeout;
  const uint64_t deadline = FConnectDeadline;
  if (deadline) {
    const uint64_t now = GetTickCount64();
    if (now >= deadline) throw EIdConnectTimeout(ConnectTimeoutText("The TLS handshake"));
    handshakeTimeout = static_cast<int>(std::min<uint64_t>(timeout, deadline - now));
  }
  TSSLInfo* ssl = SChannelOpen(FBinding.get(), TextToLatin1String(ServerName()), FTLSVersion,
                               FALPNProtocols.get(), FVerifyCertificate, FRootCertFile,
                               handshakeTimeout, CredentialsCallBack, this, FTLSVersionMinimum);
  if (!ssl && deadline && GetTickCount64() >= deadline)
    throw EIdConnectTimeout(ConnectTimeoutText("The TLS handshake"));
  if (!ssl) {
    const std::string message = "SChannel initialization error: " + SChannelLastError();
    if (SChannelLastCertStatus() != 0)
      throw SChannelCertificateRejected(message, SChannelLastCertStatus(),
                                        SChannelLastCertReason());
    if (SChannelLastTrustFileFailed()) throw SChannelTrustFileError(message, 0);
    throw SChannelError(message, 0);
  }
  ssl->WriteWait = timeout;
  std::lock_guard<std::mutex> guard(FSSLLock);
  FSSL = std::shared_ptr<TSSLInfo>(ssl, SChannelClose);
}

void TqelIdSSLIOHandlerSocketSChannel::CredentialsCallBack(TSSLInfo* ASSL, void* AUserData) {
  auto* self = static_cast<TqelIdSSLIOHandlerSocketSChannel*>(AUserData);
  // Runs inside the TLS library: nothing may escape.
  try {
    if (self->FOnCredentials) self->FOnCredentials(self);
  } catch (...) {
    // The handshake goes on with the files set before; it fails there, and says so, if the
    // server needed what the handler did not give.
  }
  ASSL->CertFile = self->FCertFile;
  ASSL->KeyFile = self->FKeyFile;
  ASSL->KeyPassword = self->FKeyPassword;
}

void TqelIdSSLIOHandlerSocketSChannel::ReleaseSession(bool ACloseNotify) {
  std::shared_ptr<TSSLInfo> ssl;
  {
    std::lock_guard<std::mutex> guard(FSSLLock);
    ssl = std::move(FSSL);
  }
  if (ssl && ACloseNotify) SChannelShutdown(ssl.get());
  // A reader or writer still inside keeps the session until it leaves.
}

void TqelIdSSLIOHandlerSocketSChannel::Close() {
  ReleaseSession(true);
  TIdSSLIOHandlerSocketBase::Close();
}

bool TqelIdSSLIOHandlerSocketSChannel::Connected() {
  if (fPassThrough) return TIdSSLIOHandlerSocketBase::Connected();
  if (!InputBufferIsEmpty()) return true;
  // A state query: reads nothing, so any thread may ask.
  return Session() && Opened() && !ClosedGracefully() && FBinding && !FBinding->PeerClosed();
}

bool TqelIdSSLIOHandlerSocketSChannel::SessionReadable(int AMSec) {
  auto ssl = Session();
  if (!ssl) return false;
  ssl->ReadWait = AMSec == IdTimeoutDefault ? IdTimeoutInfinite : AMSec;
  return SChannelPending(ssl.get()) > 0;
}

void TqelIdSSLIOHandlerSocketSChannel::SetPassThrough(bool value) {
  if (!value && fPassThrough && FBinding && FBinding->HandleAllocated()) {
    StartHandshake();
    fPassThrough = false;
    return;
  }
  fPassThrough = value;
}

std::string TqelIdSSLIOHandlerSocketSChannel::GetALPNProtocol() {
  auto ssl = Session();
  return ssl ? SChannelGetALPNProtocol(ssl.get()) : "";
}

std::string TqelIdSSLIOHandlerSocketSChannel::SSLVersion() {
  auto ssl = Session();
  return ssl ? SChannelVersion(ssl.get()) : "";
}

int TqelIdSSLIOHandlerSocketSChannel::ReceiveEncrypted(TIdBytes& VBuffer) {
  auto ssl = Session();
  if (!ssl) return 0;  // no session (never opened, or closed): like a closed connection
  return SChannelRead(ssl.get(), VBuffer.data(), static_cast<int>(VBuffer.size()));
}

int TqelIdSSLIOHandlerSocketSChannel::SendEncrypted(const TIdBytes& ABuffer, int AOffset,
                                                    int ALength) {
  auto ssl = Session();
  if (!ssl) return 0;
  int done = 0;
  while (done < ALength) {
    int n = SChannelWrite(ssl.get(), ABuffer.data() + AOffset + done, ALength - done);
    if (n <= 0) return n < 0 ? -1 : 0;
    done += n;
  }
  return done;
}

int TqelIdSSLIOHandlerSocketSChannel::FilterSocketError(int AResult) {
  if (fPassThrough || AResult != Id_SOCKET_ERROR)
    return TIdSSLIOHandlerSocketBase::FilterSocketError(AResult);
  auto ssl = Session();
  if (!ssl || !FBinding || !FBinding->HandleAllocated()) return Id_WSAESHUTDOWN;
  if (ssl->TLSFailure.load()) {
    std::lock_guard<std::mutex> guard(ssl->ErrorLock);
    GPendingFailure = ssl->LastError;
    return Id_WSAECONNABORTED;
  }
  const int code = ssl->Error.load();
  GStack->WSSetLastError(code > 0 ? code : Id_WSAECONNABORTED);
  return TIdSSLIOHandlerSocketBase::FilterSocketError(Id_SOCKET_ERROR);
}

void TqelIdSSLIOHandlerSocketSChannel::RaiseSocketFailure(int ACode) {
  if (!GPendingFailure.empty()) {
    // A broken session: a socket error for the layers above, with the TLS library's reason.
    std::string reason = std::move(GPendingFailure);
    GPendingFailure.clear();
    throw EIdSocketError(ACode, reason);
  }
  TIdStack::RaiseSocketError(ACode);
}

void TqelIdSSLIOHandlerSocketSChannel::RaiseSessionFailure(TSSLInfo* ASSL) {
  if (!FBinding || !FBinding->HandleAllocated()) throw EIdClosedSocket("Disconnected.");
  if (ASSL->TLSFailure.load()) {
    std::lock_guard<std::mutex> guard(ASSL->ErrorLock);
    throw EIdSocketError(Id_WSAECONNABORTED, ASSL->LastError);
  }
  const int code = ASSL->Error.load();
  TIdStack::RaiseSocketError(code > 0 ? code : Id_WSAECONNABORTED);
}

int TqelIdSSLIOHandlerSocketSChannel::ReceiveNowEncrypted(uint8_t* AData, int ALength) {
  auto ssl = Session();
  if (!ssl) {
    if (!FBinding || !FBinding->HandleAllocated()) throw EIdClosedSocket("Disconnected.");
    return 0;
  }
  const int n = SChannelReadNow(ssl.get(), AData, ALength);
  if (n < -1) RaiseSessionFailure(ssl.get());
  // A local close shuts the socket down, which reads like the peer's close.
  if (n == 0 && (!FBinding || !FBinding->HandleAllocated())) throw EIdClosedSocket("Disconnected.");
  return n;
}

int TqelIdSSLIOHandlerSocketSChannel::SendNowEncrypted(const uint8_t* AData, int ALength) {
  auto ssl = Session();
  if (!ssl) throw EIdClosedSocket("Disconnected.");
  const int n = SChannelWriteNow(ssl.get(), AData, ALength);
  if (n < 0) RaiseSessionFailure(ssl.get());
  return n;
}

bool TqelIdSSLIOHandlerSocketSChannel::PendingDecrypted() {
  auto ssl = Session();
  return ssl && SChannelPending(ssl.get()) > 0;
}

#endif  // HALYARD_HAVE_GNUTLS
