#pragma once
// Octet routines: big-endian fields and text to octets and back.
#include <cstdint>
#include <string>

#include "platform/Types.h"

// The Width octets at Offset, most significant first, for Width 1 to 4 (other widths give
// 0). A four-octet value with the top bit set comes out negative. The octets must exist.
int32_t GetBigEndianValue(const TIdBytes& Bytes, int Width, int Offset);
int32_t GetBigEndianValue(const uint8_t* Bytes, int Width, int Offset);
// Zeroes Bytes[Offset .. Offset+Width-1] and writes Value there, right-aligned, most
// significant octet first. Bytes must already be long enough.
void SetBigEndianValue(uint32_t Value, int Offset, int Width, TIdBytes& Bytes);
// Header names and values are carried as the octets they are: text to octets is a copy.
void AnsiStringToBytes(const std::string& Text, TIdBytes& Bytes);
// Octets to text, unchanged (they are taken as UTF-8).
std::string BytesToUTF8String(const TIdBytes& Bytes);
// Number of octets the text occupies; the length counted by HPACK sizes.
inline int GetAsciiByteCount(const std::string& Text) {
  return static_cast<int>(Text.size());
}
