#pragma once
// The exception tree of the networking core. Messages are the fixed texts the callers match.
#include "platform/Exception.h"

// Root of the networking exceptions.
HALYARD_DECLARE_EXCEPTION(EIdException, Exception);
// Failures that callers treat as normal ends (for example the peer closing).
HALYARD_DECLARE_EXCEPTION(EIdSilentException, EIdException);
HALYARD_DECLARE_EXCEPTION(EIdThreadException, EIdException);
HALYARD_DECLARE_EXCEPTION(EIdThreadTerminateAndWaitFor, EIdThreadException);

// I/O handler, buffer and connection.
HALYARD_DECLARE_EXCEPTION(EIdConnClosedGracefully, EIdSilentException);
HALYARD_DECLARE_EXCEPTION(EIdClosedSocket, EIdException);
HALYARD_DECLARE_EXCEPTION(EIdNotConnected, EIdException);
HALYARD_DECLARE_EXCEPTION(EIdReadTimeout, EIdException);
HALYARD_DECLARE_EXCEPTION(EIdReadLnMaxLineLengthExceeded, EIdException);
HALYARD_DECLARE_EXCEPTION(EIdReadLnWaitMaxAttemptsExceeded, EIdException);
HALYARD_DECLARE_EXCEPTION(EIdAlreadyConnected, EIdException);
HALYARD_DECLARE_EXCEPTION(EIdHostRequired, EIdException);
HALYARD_DECLARE_EXCEPTION(EIdPortRequired, EIdException);
HALYARD_DECLARE_EXCEPTION(EIdConnectTimeout, EIdException);
HALYARD_DECLARE_EXCEPTION(EIdConnectException, EIdException);
HALYARD_DECLARE_EXCEPTION(EIdTCPConnectionError, EIdException);
HALYARD_DECLARE_EXCEPTION(EIdNoDataToRead, EIdTCPConnectionError);
HALYARD_DECLARE_EXCEPTION(EIdFileNotFound, EIdTCPConnectionError);
HALYARD_DECLARE_EXCEPTION(EIdIOHandler, EIdException);
HALYARD_DECLARE_EXCEPTION(EIdIOHandlerRequiresLargeStream, EIdIOHandler);
HALYARD_DECLARE_EXCEPTION(EIdIOHandlerStreamDataTooLarge, EIdIOHandler);
HALYARD_DECLARE_EXCEPTION(EIdNotEnoughDataInBuffer, EIdException);
HALYARD_DECLARE_EXCEPTION(EIdTooMuchDataInBuffer, EIdException);

// Socket stack and socket handle. LastError holds the Winsock-style code.
class EIdSocketError : public EIdException {
 public:
  explicit EIdSocketError(std::string msg) : EIdException(std::move(msg)) {}
  EIdSocketError(int AErr, std::string msg) : EIdException(std::move(msg)), FLastError(AErr) {}
  int LastError() const { return FLastError; }

 private:
  int FLastError = 0;
};
HALYARD_DECLARE_EXCEPTION(EIdNotASocket, EIdSocketError);
// A connect's name lookup found no address (or got no answer): the socket error as the stack
// raised it (code and message), and the name that was looked up, so that callers can say
// which one.
class EIdHostNotFound : public EIdSocketError {
 public:
  EIdHostNotFound(int AErr, std::string msg, std::string AHost)
      : EIdSocketError(AErr, std::move(msg)), FHost(std::move(AHost)) {}
  const std::string& Host() const { return FHost; }

 private:
  std::string FHost;
};
HALYARD_DECLARE_EXCEPTION(EIdStackError, EIdException);
HALYARD_DECLARE_EXCEPTION(EIdIPVersionUnsupported, EIdStackError);
HALYARD_DECLARE_EXCEPTION(EIdStackInitializationFailed, EIdStackError);
HALYARD_DECLARE_EXCEPTION(EIdStackSetSizeExceeded, EIdStackError);
HALYARD_DECLARE_EXCEPTION(EIdSocketHandleError, EIdException);
HALYARD_DECLARE_EXCEPTION(EIdCouldNotBindSocket, EIdSocketHandleError);
HALYARD_DECLARE_EXCEPTION(EIdCanNotBindPortInRange, EIdSocketHandleError);
HALYARD_DECLARE_EXCEPTION(EIdInvalidPortRange, EIdSocketHandleError);
HALYARD_DECLARE_EXCEPTION(EIdCannotSetIPVersionWhenConnected, EIdSocketHandleError);
HALYARD_DECLARE_EXCEPTION(EIdPackageSizeTooBig, EIdSocketHandleError);
HALYARD_DECLARE_EXCEPTION(EIdNotAllBytesSent, EIdSocketHandleError);

// Intercept and proxy chains.
HALYARD_DECLARE_EXCEPTION(EIdInterceptCircularLink, EIdException);
HALYARD_DECLARE_EXCEPTION(EIdTransparentProxyCircularLink, EIdException);
