#include "http1/IdContentDecoding.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <new>

#include "platform/CodePage.h"

namespace {

EIdContentDecodingError ZLibFailure(int aCode) {
  return EIdContentDecodingError(Format("ZLib Error (%d)", aCode));
}

// zlib's inflater for one wrapper: "gzip" (members back to back) or "deflate" (the zlib
// wrapper, whose first two octets are checked before anything is decoded).
class TZLibDecoder : public TIdContentDecoder {
 public:
  // A failed set-up is raised by the first Decode.
  explicit TZLibDecoder(bool aGZip)
      : FGZip(aGZip), FInit(inflateInit2(&FZ, aGZip ? 15 + 16 : 15)) {}
  ~TZLibDecoder() override {
    if (FInit == Z_OK) inflateEnd(&FZ);
  }
  TZLibDecoder(const TZLibDecoder&) = delete;
  TZLibDecoder& operator=(const TZLibDecoder&) = delete;

  bool DecodeTo(const uint8_t* aData, size_t aLength, const TIdDecodedSink& aSink) override {
    if (FInit != Z_OK) throw ZLibFailure(FInit);
    if (FTrailing) return true;
    try {
      if (!FGZip && !FHeaderChecked) return CheckHeader(aData, aLength, aSink);
      if (FGZip && FEnded && !FHead.empty()) return NextMember(aData, aLength, aSink);
      return Inflate(aData, aLength, aSink);
    } catch (const std::bad_alloc&) {
      throw ZLibFailure(Z_MEM_ERROR);
    }
  }
  bool Ended() const override { return FEnded; }

 protected:
  EIdContentDecodingError EndedEarly() const override { return ZLibFailure(Z_BUF_ERROR); }

 private:
  // deflate: the zlib wrapper's first two octets, as a big-endian number, are a multiple of 31.
  bool CheckHeader(const uint8_t* aData, size_t aLength, const TIdDecodedSink& aSink) {
    FHead.insert(FHead.end(), aData, aData + aLength);
    if (FHead.size() < 2) return true;
    FHeaderChecked = true;
    if ((FHead[0] * 256 + FHead[1]) % 31 != 0)
      throw EIdContentDecodingError("Error - invalid header");
    return InflateHeld(aSink);
  }

  // gzip: the first octet after a member came alone; the next piece says whether another
  // member starts.
  bool NextMember(const uint8_t* aData, size_t aLength, const TIdDecodedSink& aSink) {
    if (aLength == 0) return true;
    FHead.push_back(aData[0]);
    if (!InflateHeld(aSink)) return false;
    return Inflate(aData + 1, aLength - 1, aSink);
  }

  bool InflateHeld(const TIdDecodedSink& aSink) {
    TIdBytes held;
    held.swap(FHead);
    return Inflate(held.data(), held.size(), aSink);
  }

  bool Inflate(const uint8_t* aData, size_t aLength, const TIdDecodedSink& aSink) {
    FZ.next_in = const_cast<Bytef*>(aData);
    FZ.avail_in = static_cast<uInt>(aLength);
    while (FZ.avail_in > 0 && !FTrailing) {
      if (FEnded && !StartNextMember()) break;
      const int r = InflateSome(aSink);
      if (r == kStopped) return false;
      if (r == Z_STREAM_END)
        FEnded = true;
      else if (r == Z_BUF_ERROR)
        break;  // no progress possible: more input is needed
    }
    return true;
  }

  // After a gzip member another may follow (magic 0x1F 0x8B); anything else after the end is
  // ignored, to the body's end. A first octet that cannot be told yet waits for the next piece.
  bool StartNextMember() {
    if (FGZip && FZ.avail_in == 1 && FZ.next_in[0] == 0x1F) {
      FHead.assign(FZ.next_in, FZ.next_in + 1);
      FZ.avail_in = 0;
      return false;
    }
    if (!FGZip || FZ.next_in[0] != 0x1F || FZ.next_in[1] != 0x8B) {
      FTrailing = true;
      return false;
    }
    inflateReset(&FZ);
    FEnded = false;
    return true;
  }

  static constexpr int kStopped = 1000;  // beside zlib's own results

  // Inflates what zlib holds to aSink: zlib's result, or kStopped.
  int InflateSome(const TIdDecodedSink& aSink) {
    uint8_t out[16384];
    int r;
    do {
      FZ.next_out = out;
      FZ.avail_out = sizeof(out);
      r = inflate(&FZ, Z_NO_FLUSH);
      if (r == Z_NEED_DICT) r = Z_DATA_ERROR;  // preset dictionaries are not supported
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) throw ZLibFailure(r);
      const size_t produced = sizeof(out) - FZ.avail_out;
      if (produced > 0 && !aSink(out, produced)) return kStopped;
    } while (FZ.avail_out == 0 && r != Z_STREAM_END);
    return r;
  }

  z_stream FZ{};
  TIdBytes FHead;  // octets held until they can be told apart (see CheckHeader, NextMember)
  const bool FGZip;
  const int FInit;  // inflateInit2's result
  bool FEnded = false;
  bool FHeaderChecked = false;
  bool FTrailing = false;  // the body ended and what followed is ignored
};

// Brotli's streaming decoder; what follows the end of the coded body is ignored, as for gzip.
class TBrotliDecoder : public TIdContentDecoder {
 public:
  TBrotliDecoder() : FState(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~TBrotliDecoder() override {
    if (FState) BrotliDecoderDestroyInstance(FState);
  }
  TBrotliDecoder(const TBrotliDecoder&) = delete;
  TBrotliDecoder& operator=(const TBrotliDecoder&) = delete;

  bool DecodeTo(const uint8_t* aData, size_t aLength, const TIdDecodedSink& aSink) override {
    if (!FState) throw EIdContentDecodingError("Brotli Error: out of memory");
    size_t availIn = aLength;
    const uint8_t* nextIn = aData;
    while (!FEnded) {
      uint8_t out[16384];
      size_t availOut = sizeof(out);
      uint8_t* nextOut = out;
      const BrotliDecoderResult r =
          BrotliDecoderDecompressStream(FState, &availIn, &nextIn, &availOut, &nextOut, nullptr);
      if (r == BROTLI_DECODER_RESULT_ERROR)
        throw EIdContentDecodingError(std::string("Brotli Error: ") +
                                      BrotliDecoderErrorString(BrotliDecoderGetErrorCode(FState)));
      const size_t produced = sizeof(out) - availOut;
      if (produced > 0 && !aSink(out, produced)) return false;
      if (r == BROTLI_DECODER_RESULT_SUCCESS) FEnded = true;
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) break;
    }
    return true;
  }
  bool Ended() const override { return FEnded; }

 protected:
  EIdContentDecodingError EndedEarly() const override {
    return EIdContentDecodingError("Brotli Error: the coded body ends early");
  }

 private:
  BrotliDecoderState* FState;
  bool FEnded = false;
};

// Zstandard's streaming decoder: frames back to back. The window a frame may ask for is bounded
// at 8 MiB (windowLog 23), as HTTP's zstd coding requires, so that a body cannot make the
// decoder take more memory than that.
class TZstdDecoder : public TIdContentDecoder {
 public:
  TZstdDecoder() : FContext(ZSTD_createDCtx()) {
    if (FContext) ZSTD_DCtx_setParameter(FContext, ZSTD_d_windowLogMax, 23);
  }
  ~TZstdDecoder() override { ZSTD_freeDCtx(FContext); }
  TZstdDecoder(const TZstdDecoder&) = delete;
  TZstdDecoder& operator=(const TZstdDecoder&) = delete;

  bool DecodeTo(const uint8_t* aData, size_t aLength, const TIdDecodedSink& aSink) override {
    if (!FContext) throw EIdContentDecodingError("Zstd Error: out of memory");
    if (aLength == 0) return true;
    ZSTD_inBuffer in{aData, aLength, 0};
    for (;;) {
      uint8_t buffer[16384];
      ZSTD_outBuffer out{buffer, sizeof(buffer), 0};
      const size_t r = ZSTD_decompressStream(FContext, &out, &in);
      if (ZSTD_isError(r)) throw EIdContentDecodingError(std::string("Zstd Error: ") + ZSTD_getErrorName(r));
      FEnded = r == 0;
      if (out.pos > 0 && !aSink(buffer, out.pos)) return false;
      // Done with this piece once it is read and the decoder has no more to give (a frame's
      // end says so: asked again, it would wait for the next frame).
      if (in.pos == in.size && (FEnded || out.pos < out.size)) break;
    }
    return true;
  }
  bool Ended() const override { return FEnded; }

 protected:
  EIdContentDecodingError EndedEarly() const override {
    return EIdContentDecodingError("Zstd Error: the coded body ends early");
  }

 private:
  ZSTD_DCtx* FContext;
  bool FEnded = false;  // the last frame read is complete
};

// One row per coding decoded.
struct TCodingRow {
  const char* Name;
  std::unique_ptr<TIdContentDecoder> (*Make)();
};

template <bool GZip>
std::unique_ptr<TIdContentDecoder> MakeZLib() {
  return std::make_unique<TZLibDecoder>(GZip);
}

const TCodingRow kCodings[] = {
    {"gzip", MakeZLib<true>},
    {"x-gzip", MakeZLib<true>},
    {"deflate", MakeZLib<false>},
    {"br", []() -> std::unique_ptr<TIdContentDecoder> { return std::make_unique<TBrotliDecoder>(); }},
    {"zstd", []() -> std::unique_ptr<TIdContentDecoder> { return std::make_unique<TZstdDecoder>(); }},
};

const TCodingRow* Row(const std::string& aCoding) {
  const std::string name = LowerCase(aCoding);
  for (const TCodingRow& row : kCodings)
    if (name == row.Name) return &row;
  return nullptr;
}

}  // namespace

std::unique_ptr<TIdContentDecoder> TIdContentDecoder::Create(const std::string& aCoding) {
  const TCodingRow* row = Row(aCoding);
  return row ? row->Make() : nullptr;
}

bool TIdContentDecoder::Decodes(const std::string& aCoding) {
  return Row(aCoding) != nullptr;
}

bool TIdContentDecoder::Decode(const uint8_t* aData, size_t aLength, TIdBytes& aOutput,
                               int64_t aLimit) {
  return DecodeTo(aData, aLength, [&](const uint8_t* aOut, size_t aCount) {
    if (aLimit > 0 && static_cast<int64_t>(aOutput.size() + aCount) > aLimit) return false;
    aOutput.insert(aOutput.end(), aOut, aOut + aCount);
    return true;
  });
}

void TIdContentDecoder::Finish() const {
  if (!Ended()) throw EndedEarly();
}

bool IdDecodeContent(const std::string& aCoding, const uint8_t* aData, size_t aLength,
                     TIdBytes& aOutput, int64_t aLimit) {
  std::unique_ptr<TIdContentDecoder> decoder = TIdContentDecoder::Create(aCoding);
  if (!decoder) throw EIdContentDecodingError("Unsupported content coding: " + aCoding);
  if (!decoder->Decode(aData, aLength, aOutput, aLimit)) return false;
  decoder->Finish();
  return true;
}
