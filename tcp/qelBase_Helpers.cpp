#include "tcp/qelBase_Helpers.h"

#include <array>
#include <cstring>

#include "platform/CodePage.h"
#include "platform/SysUtils.h"

namespace {

// Two hexadecimal digits per octet value, upper case.
constexpr std::array<char, 512> kHexPairs = [] {
  std::array<char, 512> t{};
  const char* digits = "0123456789ABCDEF";
  for (int i = 0; i < 256; ++i) {
    t[static_cast<size_t>(2 * i)] = digits[i >> 4];
    t[static_cast<size_t>(2 * i + 1)] = digits[i & 15];
  }
  return t;
}();

}  // namespace

std::string NewGuid() {
  // One per queued request and per write command: written pairwise into a string made once.
  const TGUID g = CreateGUID();
  std::string out(32, '0');
  char* p = out.data();
  for (int i = 0; i < 16; ++i) std::memcpy(p + 2 * i, &kHexPairs[2 * size_t{g.Bytes[i]}], 2);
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
