#pragma once
// OpenSSL for the TLS handlers: the library (linked, OpenSSL 3), the exception tree and how
// OpenSSL's failures become messages.
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "net/IdException.h"
#include "tls/qelTLS_Types.h"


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
HALYARD_DECLARE_EXCEPTION(EIdOSSLFDSetError, EIdOpenSSLAPISSLError);
HALYARD_DECLARE_EXCEPTION(EIdOSSLDataBindingError, EIdOpenSSLAPISSLError);
HALYARD_DECLARE_EXCEPTION(EIdOSSLAcceptError, EIdOpenSSLAPISSLError);
HALYARD_DECLARE_EXCEPTION(EIdOSSLConnectError, EIdOpenSSLAPISSLError);

class EIdOpenSSLAPICryptoError : public EIdOpenSSLError {
 public:
  explicit EIdOpenSSLAPICryptoError(std::string msg, unsigned long AErrorCode = 0)
      : EIdOpenSSLError(std::move(msg)), FErrorCode(AErrorCode) {}
  unsigned long ErrorCode() const { return FErrorCode; }

 private:
  unsigned long FErrorCode;
};
HALYARD_DECLARE_EXCEPTION(EIdOSSLUnderlyingCryptoError, EIdOpenSSLAPICryptoError);
HALYARD_DECLARE_EXCEPTION(EIdOSSLCreatingContextError, EIdOpenSSLAPICryptoError);
HALYARD_DECLARE_EXCEPTION(EIdOSSLLoadingRootCertError, EIdOpenSSLAPICryptoError);
HALYARD_DECLARE_EXCEPTION(EIdOSSLLoadingCertError, EIdOpenSSLAPICryptoError);
HALYARD_DECLARE_EXCEPTION(EIdOSSLLoadingKeyError, EIdOpenSSLAPICryptoError);
HALYARD_DECLARE_EXCEPTION(EIdOSSLLoadingDHParamsError, EIdOpenSSLAPICryptoError);
HALYARD_DECLARE_EXCEPTION(EIdDigestError, EIdOpenSSLAPICryptoError);
HALYARD_DECLARE_EXCEPTION(EIdDigestInitEx, EIdDigestError);
HALYARD_DECLARE_EXCEPTION(EIdDigestFinalEx, EIdDigestError);

HALYARD_DECLARE_EXCEPTION(EIdOSSLCouldNotLoadSSLLibrary, EIdOpenSSLError);
HALYARD_DECLARE_EXCEPTION(EIdOSSLModeNotSet, EIdOpenSSLError);
HALYARD_DECLARE_EXCEPTION(EIdOSSLGetMethodError, EIdOpenSSLError);
HALYARD_DECLARE_EXCEPTION(EIdOSSLCreatingSessionError, EIdOpenSSLError);
HALYARD_DECLARE_EXCEPTION(EIdOSSLSettingCipherError, EIdOpenSSLError);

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
// with the queued reason; an end of file raises AClass with "EOF was observed that violates
// the protocol"; a failed socket call raises the socket error; anything else AClass with
// OpenSSL's text for the code.
[[noreturn]] void RaiseSessionError(SSL* ASSL, int ARetCode, TIdSSLErrorClass AClass,
                                    const std::string& AText);
// The same decoding for an error code that was taken earlier.
[[noreturn]] void RaiseSessionErrorCode(int AErrorCode, int ARetCode, TIdSSLErrorClass AClass,
                                        const std::string& AText, int ASocketError);
