/*
 * Converts between hex text and octets, for writing expected wire bytes in engine tests.
 */
#pragma once
// Small helpers shared by the engine tests.
#include <string>

#include "platform/Types.h"

// "82 86 84" or "828684" to octets (white space ignored).
inline TIdBytes Hex(const std::string& text) {
  TIdBytes out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    // A nibble waits in hi for its partner, and any other character is skipped; an odd last nibble
    // is dropped, so "abc" gives one octet, 0xab.
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(const TIdBytes& bytes) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) out += {d[b >> 4], d[b & 15]};
  return out;
}
