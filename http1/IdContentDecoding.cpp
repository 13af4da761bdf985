#include "http1/IdContentDecoding.h"

#include <zlib.h>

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

  bool Decode(const uint8_t* aData, size_t aLength, TIdBytes& aOutput, int64_t aLimit) override {
    if (FInit != Z_OK) throw ZLibFailure(FInit);
    if (FTrailing) return true;
    try {
      if (!FGZip && !FHeaderChecked) return CheckHeader(aData, aLength, aOutput, aLimit);
      if (FGZip && FEnded && !FHead.empty()) return NextMember(aData, aLength, aOutput, aLimit);
      return Inflate(aData, aLength, aOutput, aLimit);
    } catch (const std::bad_alloc&) {
      throw ZLibFailure(Z_MEM_ERROR);
    }
  }
  bool Ended() const override { return FEnded; }

 protected:
  EIdContentDecodingError EndedEarly() const override { return ZLibFailure(Z_BUF_ERROR); }

 private:
  // deflate: the zlib wrapper's first two octets, as a big-endian number, are a multiple of 31.
  bool CheckHeader(const uint8_t* aData, size_t aLength, TIdBytes& aOutput, int64_t aLimit) {
    FHead.insert(FHead.end(), aData, aData + aLength);
    if (FHead.size() < 2) return true;
    FHeaderChecked = true;
    if ((FHead[0] * 256 + FHead[1]) % 31 != 0)
      throw EIdContentDecodingError("Error - invalid header");
    return InflateHeld(aOutput, aLimit);
  }

  // gzip: the first octet after a member came alone; the next piece says whether another
  // member starts.
  bool NextMember(const uint8_t* aData, size_t aLength, TIdBytes& aOutput, int64_t aLimit) {
    if (aLength == 0) return true;
    FHead.push_back(aData[0]);
    if (!InflateHeld(aOutput, aLimit)) return false;
    return Inflate(aData + 1, aLength - 1, aOutput, aLimit);
  }

  bool InflateHeld(TIdBytes& aOutput, int64_t aLimit) {
    TIdBytes held;
    held.swap(FHead);
    return Inflate(held.data(), held.size(), aOutput, aLimit);
  }

  bool Inflate(const uint8_t* aData, size_t aLength, TIdBytes& aOutput, int64_t aLimit) {
    FZ.next_in = const_cast<Bytef*>(aData);
    FZ.avail_in = static_cast<uInt>(aLength);
    while (FZ.avail_in > 0 && !FTrailing) {
      if (FEnded && !StartNextMember()) break;
      const int r = InflateSome(aOutput, aLimit);
      if (r == kOverLimit) return false;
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

  static constexpr int kOverLimit = 1000;  // beside zlib's own results

  // Inflates what zlib holds into aOutput: zlib's result, or kOverLimit.
  int InflateSome(TIdBytes& aOutput, int64_t aLimit) {
    uint8_t out[16384];
    int r;
    do {
      FZ.next_out = out;
      FZ.avail_out = sizeof(out);
      r = inflate(&FZ, Z_NO_FLUSH);
      if (r == Z_NEED_DICT) r = Z_DATA_ERROR;  // preset dictionaries are not supported
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) throw ZLibFailure(r);
      const size_t produced = sizeof(out) - FZ.avail_out;
      if (aLimit > 0 && static_cast<int64_t>(aOutput.size() + produced) > aLimit) return kOverLimit;
      aOutput.insert(aOutput.end(), out, out + produced);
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
