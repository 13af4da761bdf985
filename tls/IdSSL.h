#pragma once
// Common base of the TLS I/O handlers: while PassThrough is true reads and writes go straight
// to the socket, otherwise through the subclass's encrypted steps.
#include <functional>
#include <memory>
#include <string>

#include "net/IdConnectTrace.h"
#include "net/IdIOHandlerStack.h"

// The subject of a DER-encoded certificate in the one-line form both handlers report
// ("/CN=localhost"), or "" when it cannot be read.
std::string IdSSLSubjectOfDER(const TIdBytes& ADER);
// "TLS1.3" as "TLSv1.3": one spelling of the version for both handlers.
std::string IdSSLVersionName(const std::string& AVersion);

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
  std::string URIToCheckHost() const {
    size_t start = FURIToCheck.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = FURIToCheck.find_first_of("/?#", start);
    std::string authority =
        FURIToCheck.substr(start, end == std::string::npos ? end : end - start);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    if (!authority.empty() && authority[0] == '[')
      return authority.substr(1, authority.find(']') - 1);
    return authority.substr(0, authority.find(':'));
  }
  // A new handler with the same options, for secondary connections.
  virtual std::unique_ptr<TIdSSLIOHandlerSocketBase> Clone() = 0;
  // Runs the handshake on the connected socket unless passing through.
  virtual void StartSSL() = 0;

 protected:
  int ReceiveRaw(TIdBytes& VBuffer) override {
    return fPassThrough ? TIdIOHandlerStack::ReceiveRaw(VBuffer) : ReceiveEncrypted(VBuffer);
  }
  int SendRaw(const TIdBytes& ABuffer, int AOffset, int ALength) override {
    return fPassThrough ? TIdIOHandlerStack::SendRaw(ABuffer, AOffset, ALength)
                        : SendEncrypted(ABuffer, AOffset, ALength);
  }
  virtual int ReceiveEncrypted(TIdBytes& VBuffer) = 0;
  virtual int SendEncrypted(const TIdBytes& ABuffer, int AOffset, int ALength) = 0;
  // Runs AHandshake (the handshake with AServerName) between the connect trace's TLSStart and
  // TLSDone; TLSDone gets TLSOutcome and the failure's message ("" on success).
  void TracedHandshake(const std::string& AServerName, const std::function<void()>& AHandshake);
  // What the handler knows of the session it just set up: everything when AComplete (the
  // handshake succeeded), otherwise what a failed handshake left (provider, verification).
  virtual TIdTLSOutcome TLSOutcome(bool AComplete) = 0;

  bool fPassThrough = true;
  bool fIsPeer = false;
  std::string FURIToCheck;
};
