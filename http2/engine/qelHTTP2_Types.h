#pragma once
// HTTP/2 enumerations, the protocol exception and small shared types.
#include <array>
#include <cstdint>
#include <string>

#include "platform/Exception.h"

// Frame type octet; h2ftNONE is never sent and marks "no frame" / "not known yet".
enum Th2FrameType {
  h2ftDATA,
  h2ftHEADERS,
  h2ftPRIORITY,
  h2ftRST_STREAM,
  h2ftSETTINGS,
  h2ftPUSH_PROMISE,
  h2ftPING,
  h2ftGOAWAY,
  h2ftWINDOW_UPDATE,
  h2ftCONTINUATION,
  h2ftNONE
};

// Error codes of RST_STREAM and GOAWAY; ordinals are the wire codes.
enum Th2ErrorCodes {
  h2erNO_ERROR,
  h2erPROTOCOL_ERROR,
  h2erINTERNAL_ERROR,
  h2erFLOW_CONTROL_ERROR,
  h2erSETTINGS_TIMEOUT,
  h2erSTREAM_CLOSED,
  h2erFRAME_SIZE_ERROR,
  h2erREFUSED_STREAM,
  h2erCANCEL,
  h2erCOMPRESSION_ERROR,
  h2erCONNECT_ERROR,
  h2erENHANCE_YOUR_CALM,
  h2erINADEQUATE_SECURITY,
  h2erHTTP_1_1_REQUIRED
};

// How the owner answers a protocol error: GOAWAY (connection) or RST_STREAM (stream).
enum Th2ErrorResponse { h2errGO_AWAY, h2errRST_STREAM };

// The end of the connection whose frames an engine or frame object handles.
enum Th2FrameRole { h2frClient, h2frServer };

// Stream states of RFC 7540 section 5.1.
enum Th2StreamState {
  h2ssIdle,
  h2ssReservedLocal,
  h2ssReservedRemote,
  h2ssOpen,
  h2ssHalfClosedLocal,
  h2ssHalfClosedRemote,
  h2ssClosed
};

// Request methods, in the order of the method-name table (qelHTTP2_Const.h).
enum Th2Methods {
  h2meHead,
  h2meGet,
  h2mePost,
  h2meOptions,
  h2meTrace,
  h2mePut,
  h2meDelete,
  h2meConnect,
  h2mePatch
};

// Opaque data of a PING frame.
using TqelHTTP2PingPayload = std::array<uint8_t, 8>;

// A protocol violation: the error code to report, how to answer it and the stream concerned
// (0 for connection errors).
class TqelHTTP2Exception : public Exception {
 public:
  TqelHTTP2Exception(Th2ErrorCodes aErrorCode, const std::string& Msg,
                     Th2ErrorResponse aErrorResponse, int32_t aStreamIdentifier)
      : Exception(Msg),
        FErrorCode(aErrorCode),
        FErrorResponse(aErrorResponse),
        FStreamIdentifier(aStreamIdentifier) {}

  Th2ErrorCodes ErrorCode() const { return FErrorCode; }
  Th2ErrorResponse ErrorResponse() const { return FErrorResponse; }
  int32_t StreamIdentifier() const { return FStreamIdentifier; }

 private:
  Th2ErrorCodes FErrorCode;
  Th2ErrorResponse FErrorResponse;
  int32_t FStreamIdentifier;
};

// Throws a TqelHTTP2Exception built from the four arguments.
[[noreturn]] void RaiseHTTP2Exception(Th2ErrorCodes aErrorCode, const std::string& Msg,
                                      Th2ErrorResponse aErrorResponse, int32_t aStreamIdentifier);

// Names used by diagnostics ("h2erPROTOCOL_ERROR", "h2ftDATA", "DATA", ...). Values out of
// range give "unknown".
const char* ErrorCodeName(Th2ErrorCodes aCode);
// The code as the wire protocol names it ("PROTOCOL_ERROR"), or "unknown".
const char* WireErrorName(Th2ErrorCodes aCode);
const char* ErrorResponseName(Th2ErrorResponse aResponse);
const char* FrameTypeName(Th2FrameType aType);
const char* StreamStateName(Th2StreamState aState);
