#pragma once
// Small process-level helpers: GUIDs, the millisecond tick counter, sleeping, Base64.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Types.h"

struct TGUID {
  std::array<uint8_t, 16> Bytes{};
};
// A new random (version 4) GUID.
TGUID CreateGUID();
// Registry form: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case.
std::string GUIDToString(const TGUID& Guid);

// Monotonic milliseconds since an arbitrary start; never wraps.
uint64_t GetTickCount64();
void Sleep(uint32_t Milliseconds);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string Base64Encode(const uint8_t* Data, size_t Len);
inline std::string Base64Encode(const TIdBytes& Bytes) { return Base64Encode(Bytes.data(), Bytes.size()); }
// Decodes standard Base64; white space is skipped. Raises EConvertError on other characters
// or a length that is not a whole number of quads.
TIdBytes Base64Decode(std::string_view Text);
