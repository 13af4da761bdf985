// How a Session's client component is set up beyond its defaults: the proxy, and what the TLS
// handshake tells (when TCP was connected, why a certificate was refused).
#include <openssl/x509_vfy.h>

#include "halyard/session_impl.h"
#include "net/IdSocks.h"
#include "tls/IdSSLOpenSSL.h"

namespace halyard::detail {

void TSessionClient::UseProxy(const std::string& aProxy) {
  if (aProxy.empty()) return;
  std::string rest = aProxy, scheme = "http";
  if (const size_t s = rest.find("://"); s != std::string::npos) {
    scheme = rest.substr(0, s);
    rest.erase(0, s + 3);
  }
  if (const size_t slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  TqelTCPProxy_Options* p = Proxy();
  if (const size_t at = rest.rfind('@'); at != std::string::npos) {
    const std::string user = rest.substr(0, at);
    const size_t colon = user.find(':');
    p->SetUsername(user.substr(0, colon));
    p->SetPassword(colon == std::string::npos ? "" : user.substr(colon + 1));
    rest.erase(0, at + 1);
  }
  const bool socks = scheme.rfind("socks", 0) == 0;
  int port = socks ? 1080 : 3128;
  if (const size_t colon = rest.rfind(':');
      colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
    port = std::atoi(rest.c_str() + colon + 1);
    rest.resize(colon);
  }
  if (rest.size() > 1 && rest.front() == '[') rest = rest.substr(1, rest.size() - 2);
  p->SetEnabled(true);
  p->SetHost(rest);
  p->SetPort(port);
  p->SetProxyType(socks ? pxySOCKS : pxyHTTP);
  FSocksVersion = scheme == "socks4" ? 4 : scheme == "socks4a" ? 41 : 0;
}

void TSessionClient::DoAssignProxy() {
  TqelHTTP2Client::DoAssignProxy();
  if (FProxySocks && Proxy()->Enabled() && FSocksVersion)
    FProxySocks->SetVersion(FSocksVersion == 4 ? svSocks4 : svSocks4A);
}

void TSessionClient::DoWatchHandshake(TIdSSLIOHandlerSocketBase* aHandler) {
  auto* h = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(aHandler);
  if (!h) return;
  h->OnBeforeConnect = [this](TObject*) { FConnectedAt.store(TClock::now()); };
  if (TLSOptions()->VerifyCertificate())
    h->OnVerifyPeer = [this](TIdX509*, bool AOk, int, int AError) {
      if (!AOk) {
        std::lock_guard<std::mutex> lock(FTagLock);
        if (FCertificateProblem.empty()) {
          const char* text = X509_verify_cert_error_string(AError);
          FCertificateProblem = text && *text ? text : "certificate not accepted";
        }
      }
      return AOk;
    };
}

}  // namespace halyard::detail
