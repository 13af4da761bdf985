#pragma once
// Common base of the TLS I/O handlers: the steps both providers share. While PassThrough is true
// reads and writes go straight to the socket, otherwise through the provider's session steps;
// a connect travels in clear (a proxy's handshake included), then the handshake runs, reported
// to the connect trace.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/IdConnectTrace.h"
#include "net/IdIOHandlerStack.h"
#include "platform/Exception.h"
#include "platform/StringList.h"
#include "tls/IdTLSFailure.h"

// The subject of a DER-encoded certificate in the one-line form both handlers report
// ("/CN=localhost"), or "" when it cannot be read.
std::string IdSSLSubjectOfDER(const TIdBytes& ADER);
// "TLS1.3" as "TLSv1.3": one spelling of the version for both handlers.
std::string IdSSLVersionName(const std::string& AVersion);
// The SHA-256 hash, in Base64, of a public key (SubjectPublicKeyInfo, DER), as curl's sha256//
// pins name it; "" when there is none.
std::string IdSSLPublicKeyHash(const unsigned char* ASPKI, int ALength);
// The same for the public key of a DER-encoded certificate; "" when it cannot be read.
std::string IdSSLPublicKeyHashOfDER(const TIdBytes& ADER);

// The handshake succeeded but the server's key is not pinned (see PinnedPublicKeys).
class EIdTLSPinnedKeyMismatch : public Exception, public ETLSPinnedKeyMismatch {
 public:
  using Exception::Exception;
};

// A thread that may not use TLS for a while (a pool thread gone idle) gives back the TLS
// libraries' state kept for it (OpenSSL's error queue and random generators); they make it
// again when the thread next uses them.
void IdSSLThreadRest();

class TIdSSLIOHandlerSocketBase : public TIdIOHandlerStack {
 public:
  using TIdIOHandlerStack::TIdIOHandlerStack;

  bool PassThrough() const { return fPassThrough; }
  virtual void SetPassThrough(bool value) { fPassThrough = value; }
  bool IsPeer() const { return fIsPeer; }
  void SetIsPeer(bool value) { fIsPeer = value; }
  // A URL whose host names the server for the handshake.
  const std::string& URIToCheck() const { return FURIToCheck; }
  virtual void SetURIToCheck(const std::string& value) { FURIToCheck = value; }
  // The host part of URIToCheck ("https://user@host:port/path" gives "host"), without the
  // brackets of an IPv6 literal; empty when no URL is set.
  std::string URIToCheckHost() const;
  // The name sent for SNI and checked against the certificate: the host of URIToCheck when it
  // has one, else Host. Through a proxy tunnel this is still the target, never the proxy.
  std::string ServerName() const;
  // Protocol names to offer, in preference order (empty entries are skipped).
  TStringList& ALPNProtocols();
  void SetALPNProtocols(const TStringList& value) { ALPNProtocols() = value; }
  // The protocol the server chose, or "" (no session, no choice).
  virtual std::string GetALPNProtocol() = 0;
  // The library's text of the negotiated version ("TLSv1.3", "TLS1.3"), or "".
  virtual std::string SSLVersion() = 0;
  // A new handler with the same options, for secondary connections.
  virtual std::unique_ptr<TIdSSLIOHandlerSocketBase> Clone() = 0;
  // Runs the handshake on the connected socket unless passing through.
  virtual void StartSSL();
  // Public-key pins: SHA-256 hashes in Base64 (IdSSLPublicKeyHashOfDER). When any is set, a
  // handshake whose server certificate has another key fails with EIdTLSPinnedKeyMismatch
  // before anything is sent. Empty by default: no pin.
  const std::vector<std::string>& PinnedPublicKeys() const { return FPinnedPublicKeys; }
  void SetPinnedPublicKeys(const std::vector<std::string>& value) { FPinnedPublicKeys = value; }
  // True when decrypted input waits in the session or the socket becomes readable within AMSec.
  bool Readable(int AMSec = IdTimeoutDefault) override;

 protected:
  // Connects in clear (the proxy's handshake included), whatever PassThrough says, then runs
  // StartSSL. A finite ConnectTimeout bounds this connect's handshake too.
  void EstablishConnection() override;
  // Before the TCP connect and after it (before the handshake); nothing by default.
  virtual void DoBeforeTCPConnect() {}
  virtual void DoAfterTCPConnect() {}
  // Runs DoHandshake between the connect trace's TLSStart and TLSDone.
  void StartHandshake();
  // The provider's handshake on the connected socket; leaves pass-through on success.
  virtual void DoHandshake() = 0;
  // What the handler knows of the session it just set up: everything when AComplete (the
  // handshake succeeded), otherwise what a failed handshake left (provider, verification).
  virtual TIdTLSOutcome TLSOutcome(bool AComplete) = 0;
  // The server's own certificate (DER) of the session just set up; empty when unknown.
  virtual TIdBytes PeerCertificateDER() { return {}; }

  int ReceiveRaw(TIdBytes& VBuffer) override {
    return fPassThrough ? TIdIOHandlerStack::ReceiveRaw(VBuffer) : ReceiveEncrypted(VBuffer);
  }
  int SendRaw(const TIdBytes& ABuffer, int AOffset, int ALength) override {
    return fPassThrough ? TIdIOHandlerStack::SendRaw(ABuffer, AOffset, ALength)
                        : SendEncrypted(ABuffer, AOffset, ALength);
  }
  int ReceiveNow(uint8_t* AData, int ALength) override {
    return fPassThrough ? TIdIOHandlerStack::ReceiveNow(AData, ALength)
                        : ReceiveNowEncrypted(AData, ALength);
  }
  int SendNow(const uint8_t* AData, int ALength) override {
    return fPassThrough ? TIdIOHandlerStack::SendNow(AData, ALength)
                        : SendNowEncrypted(AData, ALength);
  }
  bool HasPendingInput() override { return !fPassThrough && PendingDecrypted(); }
  // The session's steps, used while not passing through. Blocking: the count, 0 at the end,
  // negative on failure. Without waiting: as ReceiveNow and SendNow (failures raise).
  virtual int ReceiveEncrypted(TIdBytes& VBuffer) = 0;
  virtual int SendEncrypted(const TIdBytes& ABuffer, int AOffset, int ALength) = 0;
  virtual int ReceiveNowEncrypted(uint8_t* AData, int ALength) = 0;
  virtual int SendNowEncrypted(const uint8_t* AData, int ALength) = 0;
  // Decrypted input waits in the session.
  virtual bool PendingDecrypted() = 0;
  // Readable's session part: takes AMSec as the wait of the session's blocking reads; true
  // when input can be read at once.
  virtual bool SessionReadable(int AMSec) = 0;

  bool fPassThrough = true;
  bool fIsPeer = false;
  std::string FURIToCheck;
  std::unique_ptr<TStringList> FALPNProtocols;
  std::vector<std::string> FPinnedPublicKeys;
};
