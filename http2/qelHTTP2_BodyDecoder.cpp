/*
 * Decides whether an accept-encoding list accepts a coding, and builds a response body decoder
 * that reports a compressed stream that ended early. The list is scanned item by item, and a name
 * match is then checked against its q weight.
 */
#include "http2/qelHTTP2_BodyDecoder.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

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
  // Using <= makes the last item, after the final comma, get checked too.
  while (start <= aAcceptEncoding.size()) {
    size_t end = aAcceptEncoding.find(',', start);
    if (end == std::string::npos) end = aAcceptEncoding.size();
    const std::string item = aAcceptEncoding.substr(start, end - start);
    start = end + 1;
    const size_t semi = item.find(';');
    const std::string name = Lower(Trim(item.substr(0, semi)));
    // The name is lowered, but aCoding is compared as given.
    if (name != aCoding && name != "*" && !(aCoding == "gzip" && name == "x-gzip")) continue;
    if (semi == std::string::npos) return true;
    const std::string params = Lower(item.substr(semi + 1));
    const size_t q = params.find("q=");
    // "gzip;q=0" gives 0 and is skipped, so a later item may still match. "gzip;q=0.5" accepts.
    if (q == std::string::npos || std::strtod(params.c_str() + q + 2, nullptr) > 0) return true;
  }
  return false;
}

TqelHTTP2BodyDecoder::TqelHTTP2BodyDecoder(const std::string& aCoding)
    : FDecoder(TIdContentDecoder::Create(aCoding)) {
  if (!FDecoder) throw EIdContentDecodingError("Unsupported content coding: " + aCoding);
}

std::string TqelHTTP2BodyDecoder::Unfinished() const {
  try {
    // The error's message becomes the result.
    FDecoder->Finish();
    return {};
  } catch (const EIdContentDecodingError& E) {
    return E.Message();
  }
}
