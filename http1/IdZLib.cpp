/*
 * A zlib error exception whose message and FErrorCode both hold the numeric code.
 */
#include "http1/IdZLib.h"

EZlibError::EZlibError(int32_t AErrorCode)
    : Exception(Format("ZLib Error (%d)", AErrorCode)), FErrorCode(AErrorCode) {}
