#pragma once
// The system's 8-bit code page is ISO-8859-1. Text is UTF-8 everywhere else.
#include <string>
#include <string_view>

#include "platform/Types.h"

// UTF-8 text to Latin-1 octets: code points up to U+00FF become one octet, others '?'.
// A byte that is not part of a valid UTF-8 sequence is taken as the octet it is.
TIdBytes TextToLatin1(std::string_view text);
std::string TextToLatin1String(std::string_view text);
// Latin-1 octets to UTF-8 text: each octet becomes its own code point.
std::string Latin1ToText(const uint8_t* data, size_t len);
inline std::string Latin1ToText(const TIdBytes& bytes) {
  return Latin1ToText(bytes.data(), bytes.size());
}
inline std::string Latin1ToText(std::string_view octets) {
  return Latin1ToText(reinterpret_cast<const uint8_t*>(octets.data()), octets.size());
}
// UTF-8 text to octets as they are, and back (no conversion).
inline TIdBytes TextToUTF8(std::string_view text) { return TIdBytes(text.begin(), text.end()); }
inline std::string UTF8ToText(const TIdBytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}
// True when the octets are well-formed UTF-8.
bool IsValidUTF8(std::string_view text);
// ASCII case folding (names compare this way; other octets are left alone).
std::string LowerCase(std::string_view s);
std::string UpperCase(std::string_view s);
bool SameText(std::string_view a, std::string_view b);
std::string Trim(std::string_view s);
// The same as a view into s: characters up to ' ' cut from both ends.
std::string_view TrimView(std::string_view s);
