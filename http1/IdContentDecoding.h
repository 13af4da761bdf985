#pragma once
// Content decoding of HTTP bodies, the one header other layers use for it: a decoder fed a body
// piece by piece as it arrives, and the same for a body held whole. Codings decoded: "gzip"
// (several members in a row too), its old name "x-gzip", and "deflate" (zlib-wrapped). Names
// are compared without regard to case.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Exception.h"
#include "platform/Types.h"

// The one failure of content decoding: corrupt data, or data that stops short of its end.
// Messages keep the decoding library's words ("ZLib Error (-3)", "Error - invalid header").
HALYARD_DECLARE_EXCEPTION(EIdContentDecodingError, Exception);

// Takes decoded octets as they come, in runs of at most 16 KiB; false stops the decoding.
using TIdDecodedSink = std::function<bool(const uint8_t* aData, size_t aLength)>;

class TIdContentDecoder {
 public:
  virtual ~TIdContentDecoder() = default;

  // A decoder for aCoding, or null for a coding not decoded here.
  static std::unique_ptr<TIdContentDecoder> Create(const std::string& aCoding);
  // Whether Create makes a decoder for aCoding.
  static bool Decodes(const std::string& aCoding);

  // Hands the decoded octets of the next piece (any split) to aSink as they come, so that a
  // small piece that inflates far is never held whole. Returns false when aSink did; the
  // decoder is of no further use then. Raises EIdContentDecodingError on corrupt data.
  virtual bool DecodeTo(const uint8_t* aData, size_t aLength, const TIdDecodedSink& aSink) = 0;
  // Appends the decoded octets of the next piece (any split) to aOutput. Returns false, with
  // aOutput at most aLimit octets long, when it would grow beyond aLimit (> 0; 0: no bound);
  // the decoder is of no further use then. Raises EIdContentDecodingError on corrupt data.
  bool Decode(const uint8_t* aData, size_t aLength, TIdBytes& aOutput, int64_t aLimit);
  // Whether the pieces so far end a complete coded body (what follows its end is ignored).
  virtual bool Ended() const = 0;
  // After the last piece: raises EIdContentDecodingError unless Ended().
  void Finish() const;

 protected:
  // The failure Finish raises, in the coding's own words.
  virtual EIdContentDecodingError EndedEarly() const = 0;
};

// Decodes a whole body coded with aCoding, appending to aOutput: false when the decoded body
// would grow beyond aLimit (as Decode). Raises EIdContentDecodingError on corrupt data, on
// data that stops short, and for a coding not decoded here.
bool IdDecodeContent(const std::string& aCoding, const uint8_t* aData, size_t aLength,
                     TIdBytes& aOutput, int64_t aLimit);
