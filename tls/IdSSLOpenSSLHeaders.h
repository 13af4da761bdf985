#pragma once
// OpenSSL for the TLS handlers: the library (linked, OpenSSL 3), the exception tree and how
// OpenSSL's failures become messages.
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "net/IdException.h"
#include "tls/IdTLSFailure.h"
#include "tls/qelTLS_Types.h"

// An exception class that also carries one of the TLS failure kinds (tls/IdTLSFailure.h).
#define HALYARD_DECLARE_TLS_EXCEPTION(Name, Base, Kind) \
  class Name : public Base, public virtual Kind {       \
   public:                                              \
    using Base::Base;                                   \
  }

HALYARD_DECLARE_EXCEPTION(EIdOpenSSLError, EIdException);

class EIdOpenSSLAPISSLError : public EIdOpenSSLError {
 public:
  explicit EIdOpenSSLAPISSLError(std::string msg, int AErrorCode = 0, int ARetCode = 0)
      : EIdOpenSSLError(std::move(msg)), FErrorCode(AErrorCode), FRetCode(ARetCode) {}
  int ErrorCode() const { return FErrorCode; }
  int RetCode() const { return FRetCode; }

 private:
  int FErrorCode;
  int FRetCode;
};
// Raised while a session is set up or its handshake runs: TLS handshake failures.
HALYARD_DECLARE_TLS_EXCEPTION(EIdOSSLFDSetError, EIdOpenSSLAPISSLError, ETLSHandshakeFailure);
HALYARD_DECLARE_TLS_EXCEPTION(EIdOSSLDataBindingError, EIdOpenSSLAPISSLError, ETLSHandshakeFailure);
HALYARD_DECLARE_TLS_EXCEPTION(EIdOSSLAcceptError, EIdOpenSSLAPISSLError, ETLSHandshakeFailure);
HALYARD_DECLARE_TLS_EXCEPTION(EIdOSSLConnectError, EIdOpenSSLAPISSLError, ETLSHandshakeFailure);

class EIdOpenSSLAPICryptoError : public EIdOpenSSLError {
 public:
  explicit EIdOpenSSLAPICryptoError(std::string msg, unsigned long AErrorCode = 0)
      : EIdOpenSSLError(std::move(msg)), FErrorCode(AErrorCode) {}
  unsigned long ErrorCode() const { return FErrorCode; }

 private:
  unsigned long FErrorCode;
};
HALYARD_DECLARE_EXCEPTION(EIdOSSLUnderlyingCryptoError, EIdOpenSSLAPICryptoError);
// OpenSSL's reason for a failed handshake.
HALYARD_DECLARE_TLS_EXCEPTION(EIdOSSLHandshakeCryptoError, EIdOSSLUnderlyingCryptoError,
                              ETLSHandshakeFailure);
// The handshake failed because the server's certificate was refused.
class EIdOSSLCertificateRejected : public EIdOSSLHandshakeCryptoError,
                                   public ETLSCertificateRejected {
 public:
  EIdOSSLCertificateRejected(std::string msg, unsigned long AErrorCode, std::string AReason)
      : EIdOSSLHandshakeCryptoError(std::move(msg), AErrorCode),
        ETLSCertificateRejected(std::move(AReason)) {}
};
HALYARD_DECLARE_TLS_EXCEPTION(EIdOSSLCreatingContextError, EIdOpenSSLAPICryptoError,
                              ETLSHandshakeFailure);
HALYARD_DECLARE_TLS_EXCEPTION(EIdOSSLLoadingRootCertError, EIdOpenSSLAPICryptoError,
                              ETLSTrustFileFailure);
HALYARD_DECLARE_TLS_EXCEPTION(EIdOSSLLoadingCertError, EIdOpenSSLAPICryptoError,
                              ETLSHandshakeFailure);
HALYARD_DECLARE_TLS_EXCEPTION(EIdOSSLLoadingKeyError, EIdOpenSSLAPICryptoError,
                              ETLSHandshakeFailure);
HALYARD_DECLARE_TLS_EXCEPTION(EIdOSSLLoadingDHParamsError, EIdOpenSSLAPICryptoError,
                              ETLSHandshakeFailure);
HALYARD_DECLARE_EXCEPTION(EIdDigestError, EIdOpenSSLAPICryptoError);
HALYARD_DECLARE_EXCEPTION(EIdDigestInitEx, EIdDigestError);
HALYARD_DECLARE_EXCEPTION(EIdDigestFinalEx, EIdDigestError);

HALYARD_DECLARE_TLS_EXCEPTION(EIdOSSLCouldNotLoadSSLLibrary, EIdOpenSSLError, ETLSHandshakeFailure);
HALYARD_DECLARE_EXCEPTION(EIdOSSLModeNotSet, EIdOpenSSLError);
HALYARD_DECLARE_TLS_EXCEPTION(EIdOSSLGetMethodError, EIdOpenSSLError, ETLSHandshakeFailure);
HALYARD_DECLARE_TLS_EXCEPTION(EIdOSSLCreatingSessionError, EIdOpenSSLError, ETLSHandshakeFailure);
HALYARD_DECLARE_TLS_EXCEPTION(EIdOSSLSettingCipherError, EIdOpenSSLError, ETLSHandshakeFailure);
HALYARD_DECLARE_TLS_EXCEPTION(EIdOSSLSettingALPNError, EIdOpenSSLError, ETLSHandshakeFailure);

// Initialises OpenSSL once per process; false (with WhyCouldNotLoadSSLLibrary) on failure.
bool LoadOpenSSLLibrary();
std::string WhyCouldNotLoadSSLLibrary();
// Loads the library and the algorithms a client context uses (OpenSSL keeps them for the
// process), so that a first connection set up meanwhile finds them ready. Any thread.
void PreloadOpenSSLClient();
// Returns once a preload running on another thread is done (at once when there is none).
void WaitForOpenSSLPreload();
// The API generation asked for (default oslAPI_1_0); it changes nothing with OpenSSL 3.
TwsOpenSSLAPI OpenSSLAPI();
void SetOpenSSLAPI(TwsOpenSSLAPI AValue);

// The text of the first queued OpenSSL error (at most 160 characters), and its code; the
// queue is emptied.
std::string TakeOpenSSLErrorText(unsigned long* VCode = nullptr);

// Raises T with AText, CR LF and the first queued OpenSSL error (only OpenSSL's text without
// AText).
template <class T>
[[noreturn]] void RaiseCryptoError(const std::string& AText) {
  unsigned long code = 0;
  std::string reason = TakeOpenSSLErrorText(&code);
  throw T(AText.empty() ? reason : AText + "\r\n" + reason, code);
}

// How a failed session call is reported (see RaiseSessionError).
enum TIdSSLErrorClass {
  secConnect,  // EIdOSSLConnectError
  secAccept,   // EIdOSSLAcceptError
  secGeneric,  // EIdOpenSSLAPISSLError
};
// Decodes SSL_get_error for ARetCode: a protocol failure raises EIdOSSLUnderlyingCryptoError
// (EIdOSSLHandshakeCryptoError for secConnect and secAccept) with the queued reason; an end of file
// raises AClass with "EOF was observed that violates the protocol"; a failed socket call raises the
// socket error; anything else AClass with OpenSSL's text for the code.
[[noreturn]] void RaiseSessionError(SSL* ASSL, int ARetCode, TIdSSLErrorClass AClass,
                                    const std::string& AText);
// The same decoding for an error code that was taken earlier.
[[noreturn]] void RaiseSessionErrorCode(int AErrorCode, int ARetCode, TIdSSLErrorClass AClass,
                                        const std::string& AText, int ASocketError);
