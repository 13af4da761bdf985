#pragma once
// The OpenSSL TLS I/O handler: connects like the plain stack handler (a proxy handshake in
// clear), then runs the TLS client handshake with SNI and an ALPN offer; from then on the raw
// reads and writes go through OpenSSL. Options, context, session, and read-only views of the
// peer certificate and the cipher.
#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/StringList.h"
#include "tls/IdSSL.h"
#include "tls/IdSSLOpenSSLHeaders.h"

enum TIdSSLVersion {
  sslvSSLv2,
  sslvSSLv23,
  sslvSSLv3,
  sslvTLSv1,
  sslvTLSv1_1,
  sslvTLSv1_2,
  sslvTLSv1_3
};
using TIdSSLVersions = std::set<TIdSSLVersion>;
enum TIdSSLMode { sslmUnassigned, sslmClient, sslmServer, sslmBoth };
enum TIdSSLVerifyMode { sslvrfPeer, sslvrfFailIfNoPeerCert, sslvrfClientOnce };
using TIdSSLVerifyModeSet = std::set<TIdSSLVerifyMode>;
enum TIdSSLCtxMode { sslCtxClient, sslCtxServer };

// Options copied into the context at connect time.
class TIdSSLOptions {
 public:
  const std::string& RootCertFile() const { return fsRootCertFile; }
  void SetRootCertFile(const std::string& value) { fsRootCertFile = value; }
  const std::string& CertFile() const { return fsCertFile; }
  void SetCertFile(const std::string& value) { fsCertFile = value; }
  const std::string& KeyFile() const { return fsKeyFile; }
  void SetKeyFile(const std::string& value) { fsKeyFile = value; }
  const std::string& DHParamsFile() const { return fsDHParamsFile; }
  void SetDHParamsFile(const std::string& value) { fsDHParamsFile = value; }
  TIdSSLVersion Method() const { return fMethod; }
  // Selects the lowest version allowed; every later one is allowed too (the default, TLS 1.2,
  // allows 1.2 and 1.3). sslvSSLv23 allows every version.
  void SetMethod(TIdSSLVersion value);
  const TIdSSLVersions& SSLVersions() const { return fSSLVersions; }
  // The versions allowed run from the lowest to the highest listed. One version selects it as
  // the method (and it alone); anything else selects sslvSSLv23 (an empty remainder: every
  // version).
  void SetSSLVersions(const TIdSSLVersions& value);
  TIdSSLMode Mode() const { return fMode; }
  void SetMode(TIdSSLMode value) { fMode = value; }
  // [sslvrfPeer] by default: a client checks the server's chain (against RootCertFile and
  // VerifyDirs, else the system's trusted certificates) and its name. The empty set turns
  // checking off.
  const TIdSSLVerifyModeSet& VerifyMode() const { return fVerifyMode; }
  void SetVerifyMode(const TIdSSLVerifyModeSet& value) { fVerifyMode = value; }
  // 0 leaves OpenSSL's own chain limit in force.
  int VerifyDepth() const { return fVerifyDepth; }
  void SetVerifyDepth(int value) { fVerifyDepth = value; }
  const std::string& VerifyDirs() const { return fVerifyDirs; }
  void SetVerifyDirs(const std::string& value) { fVerifyDirs = value; }
  const std::string& CipherList() const { return fCipherList; }
  void SetCipherList(const std::string& value) { fCipherList = value; }

 private:
  std::string fsRootCertFile, fsCertFile, fsKeyFile, fsDHParamsFile;
  TIdSSLVersion fMethod = sslvTLSv1_2;
  TIdSSLVersions fSSLVersions{sslvTLSv1_2, sslvTLSv1_3};
  TIdSSLMode fMode = sslmUnassigned;
  TIdSSLVerifyModeSet fVerifyMode{sslvrfPeer};
  int fVerifyDepth = 0;
  std::string fVerifyDirs;
  std::string fCipherList;
};

// A read-only view of a certificate.
class TIdX509 {
 public:
  explicit TIdX509(X509* ACert);  // takes a reference
  ~TIdX509();
  TIdX509(const TIdX509&) = delete;
  TIdX509& operator=(const TIdX509&) = delete;

  std::string SubjectOneLine() const;
  std::string IssuerOneLine() const;
  std::string SubjectHash() const;
  std::string IssuerHash() const;
  // "AA:BB:..." upper-case hexadecimal.
  std::string FingerprintAsString(const EVP_MD* AMD) const;
  std::string MD5FingerprintAsString() const { return FingerprintAsString(EVP_md5()); }
  std::string SHA1FingerprintAsString() const { return FingerprintAsString(EVP_sha1()); }
  std::string SHA224FingerprintAsString() const { return FingerprintAsString(EVP_sha224()); }
  std::string SHA256FingerprintAsString() const { return FingerprintAsString(EVP_sha256()); }
  std::string SHA384FingerprintAsString() const { return FingerprintAsString(EVP_sha384()); }
  std::string SHA512FingerprintAsString() const { return FingerprintAsString(EVP_sha512()); }
  std::string SerialNumber() const;
  long Version() const;
  // "Mmm dd hh:mm:ss yyyy GMT".
  std::string NotBefore() const;
  std::string NotAfter() const;
  std::string SigType() const;
  X509* Certificate() const { return FX509; }

 private:
  X509* FX509;
};

class TIdSSLCipher {
 public:
  explicit TIdSSLCipher(const SSL_CIPHER* ACipher) : FCipher(ACipher) {}
  std::string Name() const;
  std::string Description() const;
  int Bits() const;
  std::string Version() const;

 private:
  const SSL_CIPHER* FCipher;
};

class TIdSSLIOHandlerSocketOpenSSL;

// One OpenSSL context built from the options.
class TIdSSLContext {
 public:
  // Raises EIdOSSLCouldNotLoadSSLLibrary "Could not load SSL library.".
  TIdSSLContext();
  ~TIdSSLContext();
  TIdSSLContext(const TIdSSLContext&) = delete;
  TIdSSLContext& operator=(const TIdSSLContext&) = delete;

  // Copies the options (and ALPN list) in.
  void Assign(const TIdSSLOptions& AOptions, const TStringList* AALPNProtocols);
  // Builds the OpenSSL context, or takes a shared one built from the same options (client
  // contexts without an own certificate); raises the loading and setting errors.
  void InitContext(TIdSSLCtxMode ACtxMode);
  // The RFC 7301 wire form of the list: a length byte and the name per non-empty entry.
  static TIdBytes ALPNWireFormat(const TStringList& AProtocols);
  bool VerifyPeerOn() const { return fVerifyMode.count(sslvrfPeer) != 0; }

  SSL_CTX* Context() const { return fContext; }
  TIdSSLMode Mode() const { return fMode; }
  int VerifyDepth() const { return fVerifyDepth; }
  std::atomic<TIdSSLIOHandlerSocketOpenSSL*> Parent{nullptr};
  bool fStatusInfoOn = false;
  bool fVerifyOn = false;

 private:
  void ApplyVersions();
  void LoadTrust();
  void LoadOwnCertificate();
  bool LoadPKCS12(const std::string& AFile, bool ACert);

  TIdSSLVersion fMethod = sslvTLSv1_2;
  TIdSSLVersions fSSLVersions{sslvTLSv1_2, sslvTLSv1_3};
  TIdSSLMode fMode = sslmUnassigned;
  std::string fsRootCertFile, fsCertFile, fsKeyFile, fsDHParamsFile;
  int fVerifyDepth = 0;
  TIdSSLVerifyModeSet fVerifyMode;
  std::string fVerifyDirs;
  std::string fCipherList;
  SSL_CTX* fContext = nullptr;
  // What the context is built from, for sharing it; empty when it is not shared.
  std::string SharingKey() const;
  int fSessionId = 1;
  TIdSSLCtxMode fCtxMode = sslCtxClient;
  TStringList FALPNProtocols;
};

// One TLS session over a socket handle. The socket is non-blocking from the handshake on;
// every OpenSSL call on the session runs under the session's lock, which is never held while
// waiting for the socket, so a reader and a writer never wait on each other.
class TIdSSLSocket {
 public:
  explicit TIdSSLSocket(TIdSSLIOHandlerSocketOpenSSL* AParent);
  ~TIdSSLSocket();
  TIdSSLSocket(const TIdSSLSocket&) = delete;
  TIdSSLSocket& operator=(const TIdSSLSocket&) = delete;

  // Client handshake with SNI (fHostName, not sent for an IP literal) and, when the context
  // verifies peers, a check of the host name against the certificate. Each wait for the peer
  // is bounded by fTimeout. Raises the EIdOSSL... errors; a local close EIdClosedSocket.
  void Connect(TIdSocketHandle* ABinding);
  void Accept(TIdSocketHandle* ABinding);
  // Decrypted bytes read, waiting up to fReadWait for them (0: the peer ended TLS or the
  // connection); negative on failure or time-out (LastCallError tells which).
  int Recv(TIdBytes& VBuffer);
  // Writes the whole range, each wait for the socket bounded by the send time-out; the count,
  // or a negative result on failure (LastCallError).
  int Send(const TIdBytes& ABuffer, int AOffset, int ALength);
  // Without waiting: decrypted bytes (0: the end; -1: nothing now). Failures raise.
  int RecvNow(uint8_t* AData, int ALength);
  // Without waiting: bytes taken (0: the socket is full; offer the same bytes again later).
  // Failures raise.
  int SendNow(const uint8_t* AData, int ALength);
  // Sends close_notify once, without waiting for the answer.
  void Shutdown();
  // Decrypted bytes held in the session.
  int Pending();
  std::string GetALPNProtocol();
  std::string SSLVersion();
  // The peer's certificate, or null.
  TIdX509* PeerCert();
  // The negotiated cipher, or null.
  TIdSSLCipher* Cipher();
  long VerifyResult();
  std::string GetSessionIDAsString();
  void SetCipherList(const std::string&) {}
  // SSL_get_error of this thread's last failed Recv or Send and the socket error behind it.
  static void LastCallError(int& VError, int& VSocketError);

  SSL* fSSL = nullptr;
  std::shared_ptr<TIdSSLContext> fSSLContext;  // kept while the session lives
  std::string fHostName;
  int fTimeout = 30000;            // ms the handshake may wait for the peer
  // The tick count by which the handshake must be done (0: none), and what its running out
  // raises (EIdConnectTimeout): the connect's time-out bounds the handshake too.
  uint64_t fDeadline = 0;
  std::string fDeadlineText;
  std::atomic<int> fReadWait{-2};  // ms a read may wait for more bytes (the caller's wait)

  // The session's transport (the BIO's data): socket failures are kept here, because they
  // cannot travel through OpenSSL as exceptions.
  struct TTransport {
    TIdSocketHandle* Binding = nullptr;
    int SocketError = 0;
    bool Closed = false;  // closed locally
  };

 private:
  void Bind(TIdSocketHandle* ABinding);
  void Handshake(bool AConnect);
  // One OpenSSL step under the lock: > 0 done, 0 the end (reads only), -1 wants the socket
  // (VWant: wfReadable or wfWritable), -2 failed (VError, VSocketError set).
  int ReadStep(uint8_t* AData, int ALength, int& VWant, int& VError, int& VSocketError);
  int WriteStep(const uint8_t* AData, int ALength, int& VWant, int& VError, int& VSocketError);
  // Waits outside the lock; false on time-out. A local close raises EIdClosedSocket.
  bool WaitSocket(int AWant, int ATimeout);
  int SendTimeout();
  [[noreturn]] void RaiseStepError(int AError, int ASocketError);

  TIdSSLIOHandlerSocketOpenSSL* fParent;
  TIdSocketHandle* fBinding = nullptr;
  TTransport fTransport;
  bool fShutdownSent = false;  // Shutdown was called (under fLock)
  std::mutex fLock;
  std::unique_ptr<TIdX509> fPeerCert;
  std::unique_ptr<TIdSSLCipher> fSSLCipher;
};

using TCallbackEvent = std::function<void(const std::string& AMsg)>;
using TCallbackExEvent = std::function<void(TObject* ASender, const SSL* ASSL, int AWhere, int ARet,
                                            const std::string& AType, const std::string& AMsg)>;
using TPasswordEvent = std::function<void(std::string& APassword)>;
using TPasswordEventEx =
    std::function<void(TObject* ASender, std::string& VPassword, bool AIsWrite)>;
using TVerifyPeerEvent =
    std::function<bool(TIdX509* ACertificate, bool AOk, int ADepth, int AError)>;
using TIOHandlerNotify = std::function<void(TObject* ASender)>;

class TIdSSLIOHandlerSocketOpenSSL : public TIdSSLIOHandlerSocketBase {
 public:
  explicit TIdSSLIOHandlerSocketOpenSSL(TObject* AOwner = nullptr);
  ~TIdSSLIOHandlerSocketOpenSSL() override;

  // Frees the TLS session and an owned context, then closes the socket.
  void Close() override;
  // True: shuts TLS down on a live session. False on a connected socket: starts TLS.
  void SetPassThrough(bool value) override;
  std::unique_ptr<TIdSSLIOHandlerSocketBase> Clone() override;

  TIdSSLOptions& SSLOptions() { return fxSSLOptions; }
  // The protocol the server selected, or "" (no session, no selection).
  std::string GetALPNProtocol() override;
  // OpenSSL's text of the negotiated version (for example "TLSv1.3"), or "".
  std::string SSLVersion() override;
  std::shared_ptr<TIdSSLSocket> SSLSocket() const;
  TIdSSLContext* SSLContext() const;

  TCallbackEvent OnStatusInfo;
  TCallbackExEvent OnStatusInfoEx;
  TPasswordEvent OnGetPassword;
  TPasswordEventEx OnGetPasswordEx;
  TVerifyPeerEvent OnVerifyPeer;
  TIOHandlerNotify OnBeforeConnect;

  // Used by the OpenSSL callbacks.
  virtual void DoStatusInfo(const std::string& AMsg);
  virtual void DoStatusInfoEx(const SSL* ASSL, int AWhere, int ARet, const std::string& AType,
                              const std::string& AMsg);
  virtual void DoGetPassword(std::string& VPassword);
  virtual void DoGetPasswordEx(std::string& VPassword, bool AIsWrite);
  // True when no OnVerifyPeer is assigned.
  virtual bool DoVerifyPeer(TIdX509* ACertificate, bool AOk, int ADepth, int AError);

 protected:
  // Builds the context before connecting (a library that cannot be loaded fails the connect
  // only when TLS is to be started).
  void DoBeforeTCPConnect() override;
  // Raises OnBeforeConnect.
  void DoAfterTCPConnect() override;
  virtual void DoBeforeConnect();
  // Runs the handshake on the connected socket (time-outs set first) and leaves pass-through.
  void DoHandshake() override;
  TIdTLSOutcome TLSOutcome(bool AComplete) override;
  TIdBytes PeerCertificateDER() override;
  int ReceiveEncrypted(TIdBytes& VBuffer) override;
  int SendEncrypted(const TIdBytes& ABuffer, int AOffset, int ALength) override;
  int FilterSocketError(int AResult) override;
  [[noreturn]] void RaiseSocketFailure(int ACode) override;
  int ReceiveNowEncrypted(uint8_t* AData, int ALength) override;
  int SendNowEncrypted(const uint8_t* AData, int ALength) override;
  bool PendingDecrypted() override;
  bool SessionReadable(int AMSec) override;
  void InitContext(TIdSSLCtxMode ACtxMode);

  std::shared_ptr<TIdSSLContext> fSSLContext;
  TIdSSLOptions fxSSLOptions;
  mutable std::mutex fSSLSocketLock;  // guards the two pointers, not the session
  std::shared_ptr<TIdSSLSocket> fSSLSocket;
  std::atomic<bool> fSSLLayerClosed{true};
};

// Registers the handler class with the handler registry (also done at start-up when this
// unit is linked).
void RegisterOpenSSLIOHandler();
