/*
 * Drives the TLS session through OpenSSL for the base handler's steps. The context is built before
 * the TCP connect from the options and the ALPN list, and each handshake creates a new
 * TIdSSLSocket. fSSLSocketLock guards only the two shared pointers. Every step copies the session
 * pointer under the lock, so Close or SetPassThrough(true) can drop a session while another thread
 * still reads through its own copy. OpenSSL failures are turned into exceptions through
 * LastCallError and RaiseSessionErrorCode. Registration with the handler registry runs during
 * static initialisation.
 */
#include "tls/IdSSLOpenSSL.h"

#include <openssl/x509.h>

#include "platform/SysUtils.h"

TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL(TObject* AOwner)
    : TIdSSLIOHandlerSocketBase(AOwner) {}

TIdSSLIOHandlerSocketOpenSSL::~TIdSSLIOHandlerSocketOpenSSL() {
  std::shared_ptr<TIdSSLSocket> socket;
  {
    std::lock_guard<std::mutex> guard(fSSLSocketLock);
    socket = std::move(fSSLSocket);
  }
  // A context or session may outlive the handler in another thread's copy. Clearing Parent means
  // anything that reaches the handler through it finds null.
  if (socket && socket->fSSLContext) socket->fSSLContext->Parent = nullptr;
  if (fSSLContext) fSSLContext->Parent = nullptr;
}

std::shared_ptr<TIdSSLSocket> TIdSSLIOHandlerSocketOpenSSL::SSLSocket() const {
  std::lock_guard<std::mutex> guard(fSSLSocketLock);
  // Returns a copy so the caller keeps the session alive after the lock is released.
  return fSSLSocket;
}

std::string TIdSSLIOHandlerSocketOpenSSL::GetALPNProtocol() {
  auto socket = SSLSocket();
  return socket ? socket->GetALPNProtocol() : "";
}

std::string TIdSSLIOHandlerSocketOpenSSL::SSLVersion() {
  auto socket = SSLSocket();
  return socket ? socket->SSLVersion() : "";
}

void TIdSSLIOHandlerSocketOpenSSL::InitContext(TIdSSLCtxMode ACtxMode) {
  auto context = std::make_shared<TIdSSLContext>();
  context->Assign(fxSSLOptions, FALPNProtocols.get());
  context->Parent = this;
  // The verify and status flags are set only when matching events are assigned.
  context->fVerifyOn = static_cast<bool>(OnVerifyPeer);
  context->fStatusInfoOn = OnStatusInfo || OnStatusInfoEx;
  // If this throws, the assignment below never runs and the previous context stays.
  context->InitContext(ACtxMode);
  std::lock_guard<std::mutex> guard(fSSLSocketLock);
  fSSLContext = std::move(context);
}

TIdSSLContext* TIdSSLIOHandlerSocketOpenSSL::SSLContext() const {
  std::lock_guard<std::mutex> guard(fSSLSocketLock);
  // The raw pointer stays valid only while fSSLContext holds it, and Close resets that.
  return fSSLContext.get();
}

void TIdSSLIOHandlerSocketOpenSSL::DoBeforeTCPConnect() {
  // An existing context is reused across reconnects until Close drops it.
  if (SSLContext()) return;
  try {
    InitContext(sslCtxClient);
  } catch (const EIdOSSLCouldNotLoadSSLLibrary&) {
    // A library that fails to load is tolerated while passing through. TLS started later then
    // fails, either in DoHandshake (null context) or in SetPassThrough's InitContext.
    if (!fPassThrough) throw;
  }
}

void TIdSSLIOHandlerSocketOpenSSL::DoAfterTCPConnect() {
  DoBeforeConnect();
}

TIdTLSOutcome TIdSSLIOHandlerSocketOpenSSL::TLSOutcome(bool AComplete) {
  TIdTLSOutcome outcome;
  outcome.Provider = "openssl";
  TIdSSLContext* context = SSLContext();
  outcome.Verify = context && context->VerifyPeerOn();
  auto socket = SSLSocket();
  // Without a session, the outcome carries only the provider and the Verify flag.
  if (!socket || !socket->fSSL) return outcome;
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(socket->fSSL))
    for (int i = 0; i < sk_X509_num(chain); ++i)
      outcome.Chain.push_back(TIdX509(sk_X509_value(chain, i)).SubjectOneLine());
  if (!AComplete) return outcome;
  outcome.Version = socket->SSLVersion();
  if (TIdSSLCipher* cipher = socket->Cipher()) outcome.Cipher = cipher->Name();
  outcome.ALPN = socket->GetALPNProtocol();
  if (outcome.Verify) {
    const long result = socket->VerifyResult();
    outcome.Verified = result == X509_V_OK;
    outcome.VerifyResult = outcome.Verified ? "ok" : X509_verify_cert_error_string(result);
  }
  return outcome;
}

TIdBytes TIdSSLIOHandlerSocketOpenSSL::PeerCertificateDER() {
  auto socket = SSLSocket();
  X509* cert = socket && socket->fSSL ? SSL_get0_peer_certificate(socket->fSSL) : nullptr;
  if (!cert) return {};
  // Two passes: the first, with null, only measures, and the second fills der and advances p.
  const int length = i2d_X509(cert, nullptr);
  if (length <= 0) return {};
  TIdBytes der(static_cast<size_t>(length));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

void TIdSSLIOHandlerSocketOpenSSL::DoHandshake() {
  std::shared_ptr<TIdSSLSocket> socket;
  std::shared_ptr<TIdSSLContext> context;
  {
    // Always a fresh session: one that ended (pass-through switched on) is never reused.
    std::lock_guard<std::mutex> guard(fSSLSocketLock);
    // The new session replaces any earlier one under the lock, so the accessors see it at once.
    fSSLSocket = std::make_shared<TIdSSLSocket>(this);
    socket = fSSLSocket;
    context = fSSLContext;
  }
  if (!context) throw EIdOSSLCouldNotLoadSSLLibrary("Could not load SSL library.");
  socket->fSSLContext = context;
  // No TLS wait may last without limit: the handshake's waits take this time-out, and writes
  // wait for the socket at most the send time-out (which callers may change later).
  const int timeout = FReadTimeOut < 1 ? 30000 : FReadTimeOut;
  socket->fTimeout = timeout;
  // FConnectDeadline is nonzero only inside EstablishConnection, so only that handshake gets the
  // deadline.
  if (FConnectDeadline) {
    socket->fDeadline = FConnectDeadline;
    socket->fDeadlineText = ConnectTimeoutText("The TLS handshake");
  }
  FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_RCVTIMEO, timeout);
  FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, timeout);
  TIdSSLMode mode = context->Mode();
  // With sslmUnassigned or sslmBoth, fIsPeer chooses the server side.
  if (mode != sslmClient && mode != sslmServer) mode = fIsPeer ? sslmServer : sslmClient;
  if (mode == sslmClient) {
    socket->fHostName = ServerName();
    socket->Connect(FBinding.get());
  } else {
    socket->Accept(FBinding.get());
  }
  // Reached only after Connect or Accept returns. A throwing handshake leaves pass-through as it
  // was.
  fSSLLayerClosed = false;
  fPassThrough = false;
}

void TIdSSLIOHandlerSocketOpenSSL::Close() {
  std::shared_ptr<TIdSSLSocket> socket;
  std::shared_ptr<TIdSSLContext> context;
  {
    std::lock_guard<std::mutex> guard(fSSLSocketLock);
    socket = std::move(fSSLSocket);
    context = std::move(fSSLContext);
  }
  // Shutdown sends close_notify without waiting, so Close does not block on the peer.
  if (socket) socket->Shutdown();
  // A reader still inside keeps the session (and its context) until it leaves.
  socket.reset();
  context.reset();
  fSSLLayerClosed = true;
  TIdSSLIOHandlerSocketBase::Close();
}

bool TIdSSLIOHandlerSocketOpenSSL::SessionReadable(int AMSec) {
  auto socket = SSLSocket();
  if (socket) {
    // IdTimeoutDefault means the session's reads may wait without limit.
    socket->fReadWait = AMSec == IdTimeoutDefault ? IdTimeoutInfinite : AMSec;
    if (socket->Pending() > 0) return true;
  }
  // Before waiting, what has been read is acknowledged (see BioRead): a session that ended
  // its last read on a record boundary has not seen the socket empty.
  if (AMSec != 0 && FBinding) {
    // Readable(0) only polls, so the acknowledgement happens only when nothing is waiting.
    if (TIdIOHandlerStack::Readable(0)) return true;
    FBinding->AckNow();
  }
  return false;
}

void TIdSSLIOHandlerSocketOpenSSL::SetPassThrough(bool value) {
  // Repeating the current value does nothing.
  if (value == fPassThrough) return;
  if (value) {
    std::shared_ptr<TIdSSLSocket> socket;
    {
      std::lock_guard<std::mutex> guard(fSSLSocketLock);
      socket = std::move(fSSLSocket);
    }
    if (socket) socket->Shutdown();
    if (FBinding && FBinding->HandleAllocated()) {
      // The session ran the socket non-blocking with time-outs. Plain steps need blocking with no
      // time-out.
      FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_RCVTIMEO, 0);
      FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, 0);
      GStack->SetBlocking(FBinding->Handle(), true);  // the plain steps block
    }
    fPassThrough = true;
    return;
  }
  if (FBinding && FBinding->HandleAllocated()) {
    // StartHandshake clears pass-through only if the handshake succeeds.
    if (!SSLContext()) InitContext(sslCtxClient);
    StartHandshake();
  } else {
    // With no socket yet, only the flag changes. EstablishConnection then restores it after the
    // connect, and StartSSL starts TLS.
    fPassThrough = false;
  }
}

std::unique_ptr<TIdSSLIOHandlerSocketBase> TIdSSLIOHandlerSocketOpenSSL::Clone() {
  auto clone = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>(Owner());
  clone->fxSSLOptions = fxSSLOptions;
  if (FALPNProtocols) clone->ALPNProtocols() = *FALPNProtocols;
  clone->SetPinnedPublicKeys(PinnedPublicKeys());
  // The clone's events call into this handler through the captured pointer.
  clone->OnStatusInfo = [this](const std::string& m) { DoStatusInfo(m); };
  clone->OnGetPassword = [this](std::string& p) { DoGetPassword(p); };
  clone->OnVerifyPeer = [this](TIdX509* c, bool ok, int d, int e) {
    return DoVerifyPeer(c, ok, d, e);
  };
  return clone;
}

int TIdSSLIOHandlerSocketOpenSSL::ReceiveEncrypted(TIdBytes& VBuffer) {
  auto socket = SSLSocket();
  if (!socket) throw EIdNotConnected("Not Connected");
  return socket->Recv(VBuffer);
}

int TIdSSLIOHandlerSocketOpenSSL::SendEncrypted(const TIdBytes& ABuffer, int AOffset, int ALength) {
  auto socket = SSLSocket();
  if (!socket) throw EIdNotConnected("Not Connected");
  return socket->Send(ABuffer, AOffset, ALength);
}

int TIdSSLIOHandlerSocketOpenSSL::FilterSocketError(int AResult) {
  auto socket = SSLSocket();
  if (fPassThrough || !socket) return TIdSSLIOHandlerSocketBase::FilterSocketError(AResult);
  int error, socketError;
  TIdSSLSocket::LastCallError(error, socketError);
  // SSL_ERROR_NONE counts as success (0). SSL_ERROR_SYSCALL hands the socket error to the base
  // check as -1. Any other code raises.
  switch (error) {
    case SSL_ERROR_NONE:
      return 0;
    case SSL_ERROR_SYSCALL:
      GStack->WSSetLastError(socketError);
      return TIdSSLIOHandlerSocketBase::FilterSocketError(-1);
    default:
      RaiseSessionErrorCode(error, AResult, secGeneric, "", socketError);
  }
}

void TIdSSLIOHandlerSocketOpenSSL::RaiseSocketFailure(int ACode) {
  auto socket = SSLSocket();
  // Aborts, resets, shutdowns and time-outs are raised as plain socket errors even while a session
  // exists.
  if (fPassThrough || !socket || ACode == Id_WSAECONNABORTED || ACode == Id_WSAECONNRESET ||
      ACode == Id_WSAESHUTDOWN || ACode == Id_WSAETIMEDOUT)
    TIdStack::RaiseSocketError(ACode);
  int error, socketError;
  TIdSSLSocket::LastCallError(error, socketError);
  RaiseSessionErrorCode(error, -1, secGeneric, "", socketError);
}

int TIdSSLIOHandlerSocketOpenSSL::ReceiveNowEncrypted(uint8_t* AData, int ALength) {
  auto socket = SSLSocket();
  // The non-waiting steps report a missing session as EIdClosedSocket, and the blocking ones as
  // EIdNotConnected.
  if (!socket) throw EIdClosedSocket("Disconnected.");
  return socket->RecvNow(AData, ALength);
}

int TIdSSLIOHandlerSocketOpenSSL::SendNowEncrypted(const uint8_t* AData, int ALength) {
  auto socket = SSLSocket();
  if (!socket) throw EIdClosedSocket("Disconnected.");
  return socket->SendNow(AData, ALength);
}

bool TIdSSLIOHandlerSocketOpenSSL::PendingDecrypted() {
  auto socket = SSLSocket();
  return socket && socket->Pending() > 0;
}

void TIdSSLIOHandlerSocketOpenSSL::DoBeforeConnect() {
  if (OnBeforeConnect) OnBeforeConnect(this);
}

void TIdSSLIOHandlerSocketOpenSSL::DoStatusInfo(const std::string& AMsg) {
  if (OnStatusInfo) OnStatusInfo(AMsg);
}

void TIdSSLIOHandlerSocketOpenSSL::DoStatusInfoEx(const SSL* ASSL, int AWhere, int ARet,
                                                  const std::string& AType,
                                                  const std::string& AMsg) {
  if (OnStatusInfoEx) OnStatusInfoEx(this, ASSL, AWhere, ARet, AType, AMsg);
}

void TIdSSLIOHandlerSocketOpenSSL::DoGetPassword(std::string& VPassword) {
  if (OnGetPassword) OnGetPassword(VPassword);
}

void TIdSSLIOHandlerSocketOpenSSL::DoGetPasswordEx(std::string& VPassword, bool AIsWrite) {
  if (OnGetPasswordEx) OnGetPasswordEx(this, VPassword, AIsWrite);
}

bool TIdSSLIOHandlerSocketOpenSSL::DoVerifyPeer(TIdX509* ACertificate, bool AOk, int ADepth,
                                                int AError) {
  if (!OnVerifyPeer) return true;
  return OnVerifyPeer(ACertificate, AOk, ADepth, AError);
}

void RegisterOpenSSLIOHandler() {
  TIdIOHandler::RegisterIOHandler<TIdSSLIOHandlerSocketOpenSSL>();
}

namespace {
// The comma expression runs the registration during static initialisation whenever this unit is
// linked.
const bool GRegistered = (RegisterOpenSSLIOHandler(), true);
}
