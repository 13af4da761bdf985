/*
 * Throws the HTTP/2 protocol exception and maps the enumerations to names for diagnostics, each
 * name found by a bounds-checked table lookup.
 */
#include "http2/engine/qelHTTP2_Types.h"

#include <cstring>

// Always throws; the header declares it [[noreturn]], so callers need no return after it.
void RaiseHTTP2Exception(Th2ErrorCodes aErrorCode, const std::string& Msg,
                         Th2ErrorResponse aErrorResponse, int32_t aStreamIdentifier) {
  throw TqelHTTP2Exception(aErrorCode, Msg, aErrorResponse, aStreamIdentifier);
}

namespace {
// Each table lists names in enum order. A negative value, or one at or past N, gives "unknown": in
// a table of 2, value 2 does.
template <size_t N>
const char* Lookup(const char* const (&names)[N], int value) {
  return value >= 0 && static_cast<size_t>(value) < N ? names[value] : "unknown";
}
}  // namespace

const char* ErrorCodeName(Th2ErrorCodes aCode) {
  // Holds 14 names, one per Th2ErrorCodes value, each with the h2er prefix.
  static const char* const names[] = {"h2erNO_ERROR",
                                      "h2erPROTOCOL_ERROR",
                                      "h2erINTERNAL_ERROR",
                                      "h2erFLOW_CONTROL_ERROR",
                                      "h2erSETTINGS_TIMEOUT",
                                      "h2erSTREAM_CLOSED",
                                      "h2erFRAME_SIZE_ERROR",
                                      "h2erREFUSED_STREAM",
                                      "h2erCANCEL",
                                      "h2erCOMPRESSION_ERROR",
                                      "h2erCONNECT_ERROR",
                                      "h2erENHANCE_YOUR_CALM",
                                      "h2erINADEQUATE_SECURITY",
                                      "h2erHTTP_1_1_REQUIRED"};
  return Lookup(names, aCode);
}

const char* WireErrorName(Th2ErrorCodes aCode) {
  const char* name = ErrorCodeName(aCode);
  // Drops the 4-character h2er prefix, so "h2erCANCEL" gives "CANCEL"; "unknown" has no prefix and
  // comes back whole.
  return std::strncmp(name, "h2er", 4) == 0 ? name + 4 : name;
}

const char* ErrorResponseName(Th2ErrorResponse aResponse) {
  static const char* const names[] = {"h2errGO_AWAY", "h2errRST_STREAM"};
  return Lookup(names, aResponse);
}

const char* FrameTypeName(Th2FrameType aType) {
  // Unlike the other tables, these names carry no prefix; h2ftNONE maps to "NONE".
  static const char* const names[] = {"DATA",          "HEADERS",      "PRIORITY", "RST_STREAM",
                                      "SETTINGS",      "PUSH_PROMISE", "PING",     "GOAWAY",
                                      "WINDOW_UPDATE", "CONTINUATION", "NONE"};
  return Lookup(names, aType);
}

const char* StreamStateName(Th2StreamState aState) {
  static const char* const names[] = {"h2ssIdle",  "h2ssReservedLocal",   "h2ssReservedRemote",
                                      "h2ssOpen",  "h2ssHalfClosedLocal", "h2ssHalfClosedRemote",
                                      "h2ssClosed"};
  return Lookup(names, aState);
}
