#pragma once
// Errors of the zlib-backed compressor. They derive from the runtime's root exception, not from
// the networking family, and carry the negative zlib result that caused them.
#include <cstdint>

#include "platform/Exception.h"

class EZlibError : public Exception {
 public:
  // Message "ZLib Error (<code>)".
  explicit EZlibError(int32_t AErrorCode);
  int32_t ErrorCode() const { return FErrorCode; }

 private:
  int32_t FErrorCode;
};

// Raised by the deflating paths.
HALYARD_DECLARE_EXCEPTION(ECompressionError, EZlibError);
// Raised by the inflating paths.
HALYARD_DECLARE_EXCEPTION(EDecompressionError, EZlibError);
