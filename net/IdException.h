#pragma once
// Root of the networking exceptions.
#include "platform/Exception.h"

HALYARD_DECLARE_EXCEPTION(EIdException, Exception);
// Failures that callers treat as normal ends (for example the peer closing).
HALYARD_DECLARE_EXCEPTION(EIdSilentException, EIdException);
HALYARD_DECLARE_EXCEPTION(EIdThreadException, EIdException);
HALYARD_DECLARE_EXCEPTION(EIdThreadTerminateAndWaitFor, EIdThreadException);
