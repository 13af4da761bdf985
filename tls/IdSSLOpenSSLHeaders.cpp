#include "tls/IdSSLOpenSSLHeaders.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "net/IdStack.h"

namespace {

std::atomic<TwsOpenSSLAPI> GAPI{oslAPI_1_0};
std::once_flag GLoadOnce;
std::atomic<bool> GLoaded{false};
std::string GLoadError;

[[noreturn]] void ThrowSSLClass(TIdSSLErrorClass AClass, const std::string& AMessage, int ACode,
                                int ARet) {
  switch (AClass) {
    case secConnect:
      throw EIdOSSLConnectError(AMessage, ACode, ARet);
    case secAccept:
      throw EIdOSSLAcceptError(AMessage, ACode, ARet);
    default:
      throw EIdOpenSSLAPISSLError(AMessage, ACode, ARet);
  }
}

std::string Join(const std::string& AText, const std::string& AReason) {
  return AText.empty() ? AReason : AText + "\r\n" + AReason;
}

const char* SSLErrorCodeText(int ACode) {
  switch (ACode) {
    case SSL_ERROR_NONE:
      return "SSL_ERROR_NONE";
    case SSL_ERROR_ZERO_RETURN:
      return "SSL_ERROR_ZERO_RETURN";
    case SSL_ERROR_WANT_READ:
      return "SSL_ERROR_WANT_READ";
    case SSL_ERROR_WANT_WRITE:
      return "SSL_ERROR_WANT_WRITE";
    case SSL_ERROR_WANT_CONNECT:
      return "SSL_ERROR_WANT_CONNECT";
    case SSL_ERROR_WANT_ACCEPT:
      return "SSL_ERROR_WANT_ACCEPT";
    case SSL_ERROR_WANT_X509_LOOKUP:
      return "SSL_ERROR_WANT_X509_LOOKUP";
    default:
      return "SSL_ERROR";
  }
}

}  // namespace

bool LoadOpenSSLLibrary() {
  std::call_once(GLoadOnce, [] {
    GLoaded = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                               nullptr) == 1;
    if (!GLoaded) GLoadError = TakeOpenSSLErrorText();
  });
  return GLoaded;
}

namespace {
// Held while the algorithms are fetched for a preload, so that a context made meanwhile waits
// for them instead of fetching them a second time; set once a context may be made.
std::mutex GPreloadLock;
bool GPreloaded = false;
}  // namespace

void PreloadOpenSSLClient() {
  std::lock_guard<std::mutex> lock(GPreloadLock);
  if (GPreloaded) return;
  GPreloaded = true;
  if (!LoadOpenSSLLibrary()) return;
  SSL_CTX_free(SSL_CTX_new(TLS_client_method()));
  ERR_clear_error();
}

void IdSSLThreadRest() {
  if (GLoaded) OPENSSL_thread_stop();
}

void WaitForOpenSSLPreload() {
  std::lock_guard<std::mutex> lock(GPreloadLock);
  GPreloaded = true;  // a preload that starts later has nothing left to do
}

std::string WhyCouldNotLoadSSLLibrary() {
  return GLoadError;
}
TwsOpenSSLAPI OpenSSLAPI() {
  return GAPI.load();
}
void SetOpenSSLAPI(TwsOpenSSLAPI AValue) {
  GAPI.store(AValue);
}

std::string TakeOpenSSLErrorText(unsigned long* VCode) {
  unsigned long code = ERR_get_error();
  if (VCode) *VCode = code;
  char buf[161] = {};
  if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  return buf;
}

void RaiseSessionErrorCode(int AErrorCode, int ARetCode, TIdSSLErrorClass AClass,
                           const std::string& AText, int ASocketError) {
  unsigned long queued = ERR_peek_error();
  // OpenSSL 3 reports a peer that closes without close_notify as a protocol error; it is the
  // end of file that violates the protocol.
  const bool eof =
      AErrorCode == SSL_ERROR_SYSCALL ||
      (AErrorCode == SSL_ERROR_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
  if ((AErrorCode == SSL_ERROR_SSL && !eof) || (AErrorCode == SSL_ERROR_SYSCALL && queued != 0)) {
    if (AClass != secGeneric) RaiseCryptoError<EIdOSSLHandshakeCryptoError>(AText);
    RaiseCryptoError<EIdOSSLUnderlyingCryptoError>(AText);
  }
  if (eof && (ARetCode == 0 || AErrorCode == SSL_ERROR_SSL)) {
    ERR_clear_error();
    ThrowSSLClass(AClass, Join(AText, "EOF was observed that violates the protocol"), AErrorCode,
                  ARetCode);
  }
  if (AErrorCode == SSL_ERROR_SYSCALL) {
    ERR_clear_error();
    TIdStack::RaiseSocketError(ASocketError);
  }
  ERR_clear_error();
  ThrowSSLClass(AClass, Join(AText, SSLErrorCodeText(AErrorCode)), AErrorCode, ARetCode);
}

void RaiseSessionError(SSL* ASSL, int ARetCode, TIdSSLErrorClass AClass, const std::string& AText) {
  // The platform error as the stack reports it (the mapping is the stack's business).
  const int socketError = GStack ? GStack->WSGetLastError() : 0;
  RaiseSessionErrorCode(SSL_get_error(ASSL, ARetCode), ARetCode, AClass, AText, socketError);
}
