#pragma once
// Small process-level helpers: GUIDs, the millisecond tick counter, sleeping, Base64.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/Types.h"

struct TGUID {
  std::array<uint8_t, 16> Bytes{};
};
// aText on one line, for messages: a CR LF becomes ": ", any other CR or LF a space (the
// layers below put line breaks between the parts of their texts).
std::string OneLineText(std::string aText);

// A new random (version 4) GUID.
TGUID CreateGUID();
// Registry form: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case.
std::string GUIDToString(const TGUID& Guid);

// Hash for identifiers this process makes itself (GUID text, stream keys) used as map keys:
// eight characters at a time, well below the cost of the standard string hash. Not for keys
// a peer chooses.
struct TIdentifierHash {
  size_t operator()(std::string_view aText) const noexcept {
    const char* p = aText.data();
    size_t n = aText.size();
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    auto mix = [&h](uint64_t w) {
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 29;
    };
    uint64_t w = 0;
    if (n < 8) {
      for (; n > 0; --n) w = (w << 8) | static_cast<uint8_t>(*p++);
    } else {
      for (; n > 8; n -= 8, p += 8) {
        std::memcpy(&w, p, 8);
        mix(w);
      }
      std::memcpy(&w, aText.data() + aText.size() - 8, 8);  // the last eight, overlapping
    }
    mix(w);
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

// Monotonic milliseconds since an arbitrary start; never wraps.
uint64_t GetTickCount64();
void Sleep(uint32_t Milliseconds);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string Base64Encode(const uint8_t* Data, size_t Len);
inline std::string Base64Encode(const TIdBytes& Bytes) {
  return Base64Encode(Bytes.data(), Bytes.size());
}
// Decodes standard Base64; white space is skipped. Raises EConvertError on other characters
// or a length that is not a whole number of quads.
TIdBytes Base64Decode(std::string_view Text);
