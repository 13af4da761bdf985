#include "tcp/qelBase_Helpers.h"

#include "platform/CodePage.h"
#include "platform/SysUtils.h"

std::string NewGuid() {
  std::string s = GUIDToString(CreateGUID());
  std::string out;
  out.reserve(32);
  for (char c : s)
    if (c != '{' && c != '}' && c != '-') out.push_back(c);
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
