/*
 * Reads and writes big-endian integer fields in octet buffers, and copies text to octets and back
 * unchanged.
 */
#include "http2/engine/qelHTTP2_Helpers.h"

int32_t GetBigEndianValue(const uint8_t* Bytes, int Width, int Offset) {
  if (Width < 1 || Width > 4) return 0;
  uint32_t v = 0;
  // Each octet shifts the earlier ones up: {0x01,0x02} with Width 2 gives 0x0102.
  for (int i = 0; i < Width; ++i) v = (v << 8) | Bytes[Offset + i];
  return static_cast<int32_t>(v);
}

int32_t GetBigEndianValue(const TIdBytes& Bytes, int Width, int Offset) {
  return GetBigEndianValue(Bytes.data(), Width, Offset);
}

void SetBigEndianValue(uint32_t Value, int Offset, int Width, TIdBytes& Bytes) {
  // Fills from the last octet backwards, dropping bits above Width octets: 0x10203 with Width 2
  // writes 0x02,0x03.
  for (int i = Width - 1; i >= 0; --i) {
    Bytes[Offset + i] = static_cast<uint8_t>(Value & 0xFF);
    Value >>= 8;
  }
}

void AnsiStringToBytes(const std::string& Text, TIdBytes& Bytes) {
  Bytes.assign(Text.begin(), Text.end());
}

std::string BytesToUTF8String(const TIdBytes& Bytes) {
  return std::string(Bytes.begin(), Bytes.end());
}
