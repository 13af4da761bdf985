#include "tcp/qelBase_Helpers.h"

#include "platform/CodePage.h"
#include "platform/SysUtils.h"

std::string NewGuid() {
  static const char kHex[] = "0123456789ABCDEF";
  const TGUID g = CreateGUID();
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[g.Bytes[i] >> 4];
    out[2 * i + 1] = kHex[g.Bytes[i] & 15];
  }
  return out;
}

uint64_t GetTicks() { return GetTickCount64(); }

std::string EncodeBase64(const std::string& Text) {
  TqelStringStream stream(Text);
  return Base64Encode(stream.Bytes());
}

void ExtendBytes(const TIdBytes& Source, TIdBytes& Dest) {
  Dest.insert(Dest.end(), Source.begin(), Source.end());
}

TqelBytesStream::TqelBytesStream(const TIdBytes& ABytes) {
  if (!ABytes.empty()) {
    WriteBytes(ABytes);
    SetPosition(0);
  }
}

TqelDelimitedStringList::TqelDelimitedStringList() {
  SetDelimiter(',');
  SetStrictDelimiter(true);
}
