#pragma once
// Helpers shared by the component library: identifiers, ticks, Base64, octet arrays and
// the small stream and list flavours.
#include <cstdint>
#include <string>

#include "platform/Classes.h"
#include "platform/StringList.h"
#include "platform/Types.h"

// A new random GUID as 32 upper-case hexadecimal digits (no braces, no hyphens).
std::string NewGuid();
// The platform's monotonic 64-bit millisecond tick counter.
uint64_t GetTicks();
// Text converted to octets in the 8-bit code page (Latin-1), as standard Base64.
std::string EncodeBase64(const std::string& Text);
// Grows Dest by Source's length and copies Source to its end.
void ExtendBytes(const TIdBytes& Source, TIdBytes& Dest);

class TqelStringStream : public TStringStream {
 public:
  using TStringStream::TStringStream;
};

// A memory stream holding ABytes, positioned at 0.
class TqelBytesStream : public TMemoryStream {
 public:
  explicit TqelBytesStream(const TIdBytes& ABytes = {});
};

// A string list split by commas only ("," delimiter, strict-delimiter mode).
class TqelDelimitedStringList : public TStringList {
 public:
  TqelDelimitedStringList();
};
