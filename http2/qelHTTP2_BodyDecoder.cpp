#include "http2/qelHTTP2_BodyDecoder.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "net/IdException.h"
#include "http1/IdZLib.h"

namespace {

std::string Trim(const std::string& aText) {
  const size_t b = aText.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return aText.substr(b, aText.find_last_not_of(" \t") - b + 1);
}

std::string Lower(std::string aText) {
  std::transform(aText.begin(), aText.end(), aText.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return aText;
}

}  // namespace

bool HTTP2AcceptsCoding(const std::string& aAcceptEncoding, const std::string& aCoding) {
  size_t start = 0;
  while (start <= aAcceptEncoding.size()) {
    size_t end = aAcceptEncoding.find(',', start);
    if (end == std::string::npos) end = aAcceptEncoding.size();
    const std::string item = aAcceptEncoding.substr(start, end - start);
    start = end + 1;
    const size_t semi = item.find(';');
    const std::string name = Lower(Trim(item.substr(0, semi)));
    if (name != aCoding && name != "*" && !(aCoding == "gzip" && name == "x-gzip")) continue;
    if (semi == std::string::npos) return true;
    const std::string params = Lower(item.substr(semi + 1));
    const size_t q = params.find("q=");
    if (q == std::string::npos || std::strtod(params.c_str() + q + 2, nullptr) > 0) return true;
  }
  return false;
}

TqelHTTP2BodyDecoder::TqelHTTP2BodyDecoder(bool aGZip) : FGZip(aGZip) {
  FReady = inflateInit2(&FZ, aGZip ? 15 + 16 : 15) == Z_OK;
}

TqelHTTP2BodyDecoder::~TqelHTTP2BodyDecoder() {
  if (FReady) inflateEnd(&FZ);
}

bool TqelHTTP2BodyDecoder::Decode(const uint8_t* aData, size_t aLength, int64_t aLimit) {
  if (!FReady) throw EDecompressionError(Z_MEM_ERROR);
  if (!FGZip && !FHeaderChecked) {
    // The zlib wrapper's first two octets are checked as the whole-body decoder checks them.
    FHead.insert(FHead.end(), aData, aData + aLength);
    if (FHead.size() < 2) return true;
    FHeaderChecked = true;
    if ((FHead[0] * 256 + FHead[1]) % 31 != 0) throw EIdException("Error - invalid header");
    TIdBytes head;
    head.swap(FHead);
    return Inflate(head.data(), head.size(), aLimit);
  }
  return Inflate(aData, aLength, aLimit);
}

bool TqelHTTP2BodyDecoder::Inflate(const uint8_t* aData, size_t aLength, int64_t aLimit) {
  uint8_t out[16384];
  FZ.next_in = const_cast<Bytef*>(aData);
  FZ.avail_in = static_cast<uInt>(aLength);
  while (FZ.avail_in > 0) {
    if (FEnded) {
      // Another gzip member may follow; anything else after the end is ignored.
      if (!FGZip || FZ.avail_in < 2 || FZ.next_in[0] != 0x1F || FZ.next_in[1] != 0x8B) break;
      inflateReset(&FZ);
      FEnded = false;
    }
    int r;
    do {
      FZ.next_out = out;
      FZ.avail_out = sizeof(out);
      r = inflate(&FZ, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) throw EDecompressionError(r);
      const size_t produced = sizeof(out) - FZ.avail_out;
      if (aLimit > 0 && static_cast<int64_t>(Output.size() + produced) > aLimit) return false;
      Output.insert(Output.end(), out, out + produced);
    } while (FZ.avail_out == 0 && r != Z_STREAM_END);
    if (r == Z_STREAM_END)
      FEnded = true;
    else if (r == Z_BUF_ERROR)
      break;  // no progress possible: more input is needed
  }
  return true;
}
