/*
 * Turns HTTP/2 error codes into text, converts UTF-8 and UTF-16 bytes to UTF-8 text, and holds
 * request and response properties whose members are created on first use. A response body is
 * stored in a memory stream. It is decoded first when its content-encoding is gzip or deflate, and
 * read back whole when asked for as text. A fragment's text decoding is chosen by the byte-order
 * mark it starts with.
 */
#include "http2/qelHTTP2_Properties.h"

#include <array>

#include "http1/IdContentDecoding.h"
#include "platform/CodePage.h"

namespace {

// Indexed by the error code itself, so codes 0 to 13 have text; HTTP2ErrorDescription returns an
// empty string for any other code.
const std::array<const char*, 14> kErrorDescriptions = {
    "no error",           "protocol error",    "internal error",   "flow control error",
    "settings timeout",   "stream closed",     "frame size error", "refused stream",
    "cancel",             "compression error", "connect error",    "enhance your calm",
    "inadequate security", "required"};

// Writes one code point as 1 to 4 bytes, for example 0xE9 as C3 A9; both callers keep the value at
// or below 0x10FFFF.
void AppendUTF8(std::string& aText, uint32_t aCodePoint) {
  if (aCodePoint < 0x80) {
    aText += static_cast<char>(aCodePoint);
  } else if (aCodePoint < 0x800) {
    aText += static_cast<char>(0xC0 | (aCodePoint >> 6));
    aText += static_cast<char>(0x80 | (aCodePoint & 0x3F));
  } else if (aCodePoint < 0x10000) {
    aText += static_cast<char>(0xE0 | (aCodePoint >> 12));
    aText += static_cast<char>(0x80 | ((aCodePoint >> 6) & 0x3F));
    aText += static_cast<char>(0x80 | (aCodePoint & 0x3F));
  } else {
    aText += static_cast<char>(0xF0 | (aCodePoint >> 18));
    aText += static_cast<char>(0x80 | ((aCodePoint >> 12) & 0x3F));
    aText += static_cast<char>(0x80 | ((aCodePoint >> 6) & 0x3F));
    aText += static_cast<char>(0x80 | (aCodePoint & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

// The body from its start to its end, leaving the position at the end.
TIdBytes ReadWhole(TMemoryStream& aStream) {
  // Rewinds first, then reads in 1 MiB blocks; a read returning zero or less stops early, and the
  // result is trimmed to the octets actually read.
  aStream.SetPosition(0);
  TIdBytes out(static_cast<size_t>(aStream.Size()));
  size_t at = 0;
  constexpr int64_t kBlock = 1048576;
  while (at < out.size()) {
    const int64_t want = std::min<int64_t>(kBlock, static_cast<int64_t>(out.size() - at));
    const int64_t got = aStream.Read(out.data() + at, want);
    if (got <= 0) break;
    at += static_cast<size_t>(got);
  }
  out.resize(at);
  return out;
}

}  // namespace

std::string HTTP2ErrorDescription(int32_t aErrorCode) {
  if (aErrorCode < 0 || aErrorCode >= static_cast<int32_t>(kErrorDescriptions.size())) return {};
  return kErrorDescriptions[static_cast<size_t>(aErrorCode)];
}

// Valid sequences are copied byte for byte; a bad lead byte, a short sequence, an overlong form, a
// surrogate or a value above 0x10FFFF becomes U+FFFD.
std::string UTF8BytesToText(const uint8_t* aData, size_t aLength) {
  std::string text;
  text.reserve(aLength);
  size_t i = 0;
  while (i < aLength) {
    const uint8_t lead = aData[i];
    if (lead < 0x80) {
      text += static_cast<char>(lead);
      ++i;
      continue;
    }
    int extra = 0;
    uint32_t cp = 0, min = 0;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
      AppendUTF8(text, kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    // Stops at the first byte that is not a continuation byte; j then points at it, so that byte
    // is read again as a lead. E2 82 41 gives U+FFFD then 'A'.
    for (; j <= i + extra; ++j) {
      if (j >= aLength || (aData[j] & 0xC0) != 0x80) break;
      cp = (cp << 6) | (aData[j] & 0x3F);
    }
    // Overlong example: C0 80 yields cp 0, which is below min 0x80, so one U+FFFD replaces both
    // bytes.
    if (j != i + extra + 1 || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // one replacement character per broken sequence; resume after what was consumed
      AppendUTF8(text, kReplacement);
      i = j > i + 1 ? j : i + 1;
      continue;
    }
    text.append(reinterpret_cast<const char*>(aData + i), static_cast<size_t>(extra + 1));
    i = j;
  }
  return text;
}

std::string UTF16BytesToText(const uint8_t* aData, size_t aLength, bool aBigEndian) {
  std::string text;
  text.reserve(aLength);
  auto unit = [&](size_t at) -> uint32_t {
    return aBigEndian ? (aData[at] << 8) | aData[at + 1] : aData[at] | (aData[at + 1] << 8);
  };
  size_t i = 0;
  while (i + 1 < aLength) {
    uint32_t cp = unit(i);
    i += 2;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 < aLength && unit(i) >= 0xDC00 && unit(i) <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; a high surrogate without a low
        // one consumes only itself.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i) - 0xDC00);
        i += 2;
      } else {
        cp = kReplacement;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    AppendUTF8(text, cp);
  }
  // With an odd length, the last octet has no partner and is reported as one U+FFFD.
  if (i < aLength) AppendUTF8(text, kReplacement);  // an odd octet at the end
  return text;
}

// ------------------------------------------------------------------ request

TqelHTTP2Request& TqelHTTP2RequestProperty::Request() {
  if (!FRequest) FRequest = std::make_unique<TqelHTTP2Request>();
  return *FRequest;
}

// ------------------------------------------------------------------ response

TStringList& TqelHTTP2ResponseProperty::Headers() {
  if (!FHeaders) FHeaders = std::make_unique<TStringList>();
  return *FHeaders;
}

TStringList& TqelHTTP2ResponseProperty::PushPromise() {
  if (!FPushPromise) FPushPromise = std::make_unique<TStringList>();
  return *FPushPromise;
}

std::string TqelHTTP2ResponseProperty::DataString() const {
  if (!FData) return {};
  // The stream's whole content is passed to Latin1ToText, and its position is left at the end.
  return Latin1ToText(ReadWhole(*FData));
}

std::string TqelHTTP2ResponseProperty::DataUTF8() const {
  if (!FData) return {};
  const TIdBytes bytes = ReadWhole(*FData);
  return UTF8BytesToText(bytes.data(), bytes.size());
}

void TqelHTTP2ResponseProperty::DoDecodeData(TIdBytes aBytes) {
  // Cleared first, so if decoding throws, no earlier or partial body remains.
  FData.reset();
  const std::string coding = FHeaders ? FHeaders->Values("content-encoding") : std::string();
  auto body = std::make_unique<TMemoryStream>();
  // Only the exact values deflate and gzip are decoded; any other value, or no header, stores the
  // bytes as received.
  if (coding == "deflate" || coding == "gzip") {
    // Bounded, so that a small body cannot expand without end.
    constexpr int64_t kMaxDecoded = int64_t{1} << 30;
    TIdBytes decoded;
    // A false return from the decoder always throws this message; the cap is 1073741824 octets.
    if (!IdDecodeContent(coding, aBytes.data(), aBytes.size(), decoded, kMaxDecoded))
      throw EIdContentDecodingError(Format("The decoded body exceeds %lld octets.",
                                           static_cast<long long>(kMaxDecoded)));
    body->TakeBytes(std::move(decoded));
  } else {
    body->TakeBytes(std::move(aBytes));
  }
  FData = std::move(body);  // only a body decoded whole is stored
}

void TqelHTTP2ResponseProperty::SetBytes(TIdBytes aBytes) {
  auto body = std::make_unique<TMemoryStream>();
  body->TakeBytes(std::move(aBytes));
  FData = std::move(body);
}

// ------------------------------------------------------------------ fragment

std::string TqelHTTP2ResponseFragmentProperty::DataString() const {
  const uint8_t* d = FBytes.data();
  const size_t n = FBytes.size();
  // The byte-order mark is not stripped, so the text starts with U+FEFF; without a mark, the bytes
  // go to Latin1ToText.
  if (n >= 3 && d[0] == 0xEF && d[1] == 0xBB && d[2] == 0xBF) return UTF8BytesToText(d, n);
  if (n >= 2 && d[0] == 0xFF && d[1] == 0xFE) return UTF16BytesToText(d, n, false);
  if (n >= 2 && d[0] == 0xFE && d[1] == 0xFF) return UTF16BytesToText(d, n, true);
  return Latin1ToText(FBytes);
}
