/*
 * Converts between UTF-8 text and wire octets by encoding: UTF-8 passes through unchanged and
 * 8-bit goes through Latin-1. Any other value, encASCII or an unresolved encDefault, falls to the
 * default branch and is treated as ASCII, with each octet above 127 replaced by '?'.
 */
#include "net/IdGlobal.h"

#include "platform/CodePage.h"

TIdBytes IdTextToBytes(const std::string& AText, TIdTextEncoding AEncoding) {
  switch (AEncoding) {
    case encUTF8:
      return TextToUTF8(AText);
    case enc8Bit:
      return TextToLatin1(AText);
    default: {
      TIdBytes bytes = TextToLatin1(AText);
      for (auto& b : bytes)
        if (b > 127) b = '?';
      return bytes;
    }
  }
}

std::string IdBytesToText(const uint8_t* AData, size_t ALength, TIdTextEncoding AEncoding) {
  switch (AEncoding) {
    case encUTF8:
      return std::string(reinterpret_cast<const char*>(AData), ALength);
    case enc8Bit:
      return Latin1ToText(AData, ALength);
    default: {
      std::string text(reinterpret_cast<const char*>(AData), ALength);
      for (auto& c : text)
        if (static_cast<unsigned char>(c) > 127) c = '?';
      return text;
    }
  }
}
