#pragma once
// A response body decoded piece by piece as it arrives ("gzip", or "deflate" in its zlib
// wrapper), so that a compressed body never sits whole in memory beside its decoded form, and
// the decoded form is bounded. Kept with its stream as the stream's body state.
#include <cstdint>
#include <memory>
#include <string>

#include "http1/IdContentDecoding.h"
#include "platform/Object.h"
#include "platform/Types.h"

// Whether an accept-encoding value (a list such as "gzip, deflate;q=0.5") accepts aCoding:
// named (x-gzip for gzip) or "*", with a weight above 0.
bool HTTP2AcceptsCoding(const std::string& aAcceptEncoding, const std::string& aCoding);

class TqelHTTP2BodyDecoder : public TObject {
 public:
  // aCoding: a coding TIdContentDecoder decodes.
  explicit TqelHTTP2BodyDecoder(const std::string& aCoding);

  // Appends the decoded octets of the next piece to Output. Raises EIdContentDecodingError on
  // corrupt data ("Error - invalid header" for a deflate body without a zlib header), and
  // returns false, leaving Output at most aLimit octets long, when the decoded body would grow
  // beyond aLimit (> 0; 0: no bound).
  bool Decode(const uint8_t* aData, size_t aLength, int64_t aLimit) {
    return FDecoder->Decode(aData, aLength, Output, aLimit);
  }
  // After the last piece: whether the compressed data ended properly.
  bool Complete() const { return FDecoder->Ended(); }
  // After the last piece: "" when the compressed data ended properly, else the failure's words.
  std::string Unfinished() const;
  TIdBytes Output;

 private:
  std::unique_ptr<TIdContentDecoder> FDecoder;
};
