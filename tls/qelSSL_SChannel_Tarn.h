#pragma once
// The second TLS I/O handler of the TCP client framework: connects like the plain stack
// handler (a proxy handshake in clear), then runs a TLS client session of the GnuTLS session
// layer (qelSSL_SChannel.h) with SNI, an ALPN offer, a version choice and certificate
// verification (on unless turned off). Reads and writes then go through the session.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/StringList.h"
#include "tls/IdSSL.h"
#include "tls/IdTLSFailure.h"
#include "tls/qelSSL_SChannel.h"

// A failed handshake. CertStatus holds the verification status when the certificate (or its
// name) was rejected, else 0.
class SChannelError : public Exception, public virtual ETLSHandshakeFailure {
 public:
  SChannelError(const std::string& AMsg, unsigned AStatus) : Exception(AMsg), CertStatus(AStatus) {}
  unsigned CertStatus = 0;
};
// The server's certificate was refused (Reason: GnuTLS's verification status text).
class SChannelCertificateRejected : public SChannelError, public ETLSCertificateRejected {
 public:
  SChannelCertificateRejected(const std::string& AMsg, unsigned AStatus, std::string AReason)
      : SChannelError(AMsg, AStatus), ETLSCertificateRejected(std::move(AReason)) {}
};
// The CA file could not be used.
class SChannelTrustFileError : public SChannelError, public ETLSTrustFileFailure {
 public:
  using SChannelError::SChannelError;
};

using TCredentialsEvent = std::function<void(TObject* Sender)>;

class TqelIdSSLIOHandlerSocketSChannel : public TIdSSLIOHandlerSocketBase {
 public:
  explicit TqelIdSSLIOHandlerSocketSChannel(TObject* AOwner = nullptr);
  ~TqelIdSSLIOHandlerSocketSChannel() override;

  // Fires when the server asks for a client certificate, before CertFile and KeyFile are read,
  // so a handler can set them.
  const TCredentialsEvent& OnCredentials() const { return FOnCredentials; }
  void SetOnCredentials(TCredentialsEvent value);
  // Verifies the server's chain against RootCertFile (else the system's trusted roots) and its
  // certificate against the server name. On at creation; false turns checking off.
  bool VerifyCertificate() const { return FVerifyCertificate; }
  void SetVerifyCertificate(bool value) { FVerifyCertificate = value; }
  // tls1_0 .. tls1_3 allow that version alone; tlsUndefined the system's default set.
  TwsTLSVersions TLSVersion() const { return FTLSVersion; }
  void SetTLSVersion(TwsTLSVersions value) { FTLSVersion = value; }
  // True: TLSVersion is the lowest version allowed, later ones too (false by default).
  bool TLSVersionMinimum() const { return FTLSVersionMinimum; }
  void SetTLSVersionMinimum(bool value) { FTLSVersionMinimum = value; }
  // CA certificates (PEM) trusted instead of the system's store (empty: the system's).
  const std::string& RootCertFile() const { return FRootCertFile; }
  void SetRootCertFile(const std::string& value) { FRootCertFile = value; }
  // Client certificate chain and private key (PEM or DER; the key may sit in CertFile), offered
  // when the server asks.
  const std::string& CertFile() const { return FCertFile; }
  void SetCertFile(const std::string& value) { FCertFile = value; }
  const std::string& KeyFile() const { return FKeyFile; }
  void SetKeyFile(const std::string& value) { FKeyFile = value; }
  // The password of an encrypted private key (empty: the key is not encrypted).
  const std::string& KeyPassword() const { return FKeyPassword; }
  void SetKeyPassword(const std::string& value) { FKeyPassword = value; }

  // A new handler of this class without owner, with default settings.
  std::unique_ptr<TIdSSLIOHandlerSocketBase> Clone() override;
  // Sends close_notify (without waiting), releases the session, then closes the socket.
  void Close() override;
  // Passing through: the socket's state; otherwise input still buffered, or a session open and
  // not ended by the peer (as far as the socket shows without reading).
  bool Connected() override;
  // False on a connected socket opens the session at once; otherwise only the flag changes.
  void SetPassThrough(bool value) override;
  // The protocol the server chose, or "" (no session, no choice).
  std::string GetALPNProtocol() override;
  // The negotiated protocol version ("TLS1.3"), or "".
  std::string SSLVersion() override;
  // The open session (shared: a close from another thread never frees it under a running
  // call), or null.
  std::shared_ptr<TSSLInfo> Session() const;

 protected:
  // Opens the session on the connected socket; raises SChannelError "SChannel initialization
  // error: " and the reason (SChannelCertificateRejected, SChannelTrustFileError for those
  // kinds).
  void DoHandshake() override;
  TIdTLSOutcome TLSOutcome(bool AComplete) override;
  TIdBytes PeerCertificateDER() override;
  int ReceiveEncrypted(TIdBytes& VBuffer) override;
  int SendEncrypted(const TIdBytes& ABuffer, int AOffset, int ALength) override;
  int FilterSocketError(int AResult) override;
  [[noreturn]] void RaiseSocketFailure(int ACode) override;
  // Readiness-driven steps through the session: a record that is only partly there reads as
  // nothing yet; the rest of a record already decrypted counts as pending input.
  int ReceiveNowEncrypted(uint8_t* AData, int ALength) override;
  int SendNowEncrypted(const uint8_t* AData, int ALength) override;
  bool PendingDecrypted() override;
  bool SessionReadable(int AMSec) override;

 private:
  // Raises the failure of a session call: EIdClosedSocket after a local close, otherwise a
  // socket error (for a broken session with the TLS library's reason).
  [[noreturn]] void RaiseSessionFailure(TSSLInfo* ASSL);
  static void CredentialsCallBack(TSSLInfo* ASSL, void* AUserData);
  // Takes the session away; with ACloseNotify the peer is told first.
  void ReleaseSession(bool ACloseNotify);

  mutable std::mutex FSSLLock;  // guards the pointer, not the session
  std::shared_ptr<TSSLInfo> FSSL;
  TCredentialsEvent FOnCredentials;
  bool FVerifyCertificate = true;
  TwsTLSVersions FTLSVersion = tls1_0;
  bool FTLSVersionMinimum = false;
  std::string FRootCertFile, FCertFile, FKeyFile, FKeyPassword;
};
