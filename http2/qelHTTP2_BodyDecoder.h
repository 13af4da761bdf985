#pragma once
// A response body decoded piece by piece as it arrives ("gzip", or "deflate" in its zlib
// wrapper), so that a compressed body never sits whole in memory beside its decoded form, and
// the decoded form is bounded.
#include <zlib.h>

#include <cstdint>
#include <string>

#include "platform/Object.h"
#include "platform/Types.h"

// Whether an accept-encoding value (a list such as "gzip, deflate;q=0.5") accepts aCoding:
// named (x-gzip for gzip) or "*", with a weight above 0.
bool HTTP2AcceptsCoding(const std::string& aAcceptEncoding, const std::string& aCoding);

class TqelHTTP2BodyDecoder : public TObject {
 public:
  // aGZip: the gzip wrapper; otherwise the zlib wrapper ("deflate").
  explicit TqelHTTP2BodyDecoder(bool aGZip);
  ~TqelHTTP2BodyDecoder() override;
  TqelHTTP2BodyDecoder(const TqelHTTP2BodyDecoder&) = delete;
  TqelHTTP2BodyDecoder& operator=(const TqelHTTP2BodyDecoder&) = delete;

  // Appends the decoded octets of the next piece to Output. Raises EDecompressionError on
  // corrupt data ("Error - invalid header" for a deflate body without a zlib header), and
  // returns false, leaving Output at most aLimit octets long, when the decoded body would grow
  // beyond aLimit (> 0; 0: no bound).
  bool Decode(const uint8_t* aData, size_t aLength, int64_t aLimit);
  // After the last piece: whether the compressed data ended properly.
  bool Complete() const { return FEnded; }
  TIdBytes Output;

 private:
  bool Inflate(const uint8_t* aData, size_t aLength, int64_t aLimit);
  z_stream FZ{};
  TIdBytes FHead;  // deflate: the wrapper's first octet while the second is awaited
  bool FGZip;
  bool FReady = false;
  bool FEnded = false;
  bool FHeaderChecked = false;
};
