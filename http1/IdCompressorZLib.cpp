#include "http1/IdCompressorZLib.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "http1/IdZLib.h"

namespace {
constexpr int64_t PieceSize = 65536;  // input reads, output pieces, memory-output growth step

// Feeds zlib from a stream: a memory stream in place, any other in reads of PieceSize octets.
// The stream's position always stands after the octets handed to zlib so far.
class TZInput {
 public:
  explicit TZInput(TStream& AStream)
      : FStream(AStream), FMemory(dynamic_cast<TMemoryStream*>(&AStream)) {
    if (!FMemory) FBuffer = std::make_unique<uint8_t[]>(PieceSize);
  }

  // Hands zlib more octets after those it still holds; false when the stream has no more.
  bool TopUp(z_stream& AZ) { return FMemory ? TopUpInPlace(AZ) : TopUpByReading(AZ); }

  // Moves the stream back over the octets handed to zlib but not consumed.
  void GiveBack(z_stream& AZ) {
    if (AZ.avail_in > 0) FStream.Seek(-static_cast<int64_t>(AZ.avail_in), soCurrent);
    AZ.avail_in = 0;
  }

 private:
  bool TopUpInPlace(z_stream& AZ) {
    const int64_t pos = FMemory->Position();
    const int64_t count = std::min<int64_t>(FMemory->Size() - pos, UINT_MAX - AZ.avail_in);
    if (count <= 0) return false;
    // What zlib still holds ends exactly at the position, so the range stays contiguous.
    if (AZ.avail_in == 0) AZ.next_in = FMemory->Memory() + pos;
    AZ.avail_in += static_cast<uInt>(count);
    FMemory->Seek(count, soCurrent);
    return true;
  }

  bool TopUpByReading(z_stream& AZ) {
    const int64_t held = AZ.avail_in;
    if (held > 0 && AZ.next_in != FBuffer.get()) std::memmove(FBuffer.get(), AZ.next_in, held);
    AZ.next_in = FBuffer.get();
    int64_t got = 0;
    while (held + got < PieceSize) {
      const int64_t n = FStream.Read(FBuffer.get() + held + got, PieceSize - held - got);
      if (n <= 0) break;
      got += n;
    }
    AZ.avail_in = static_cast<uInt>(held + got);
    return got > 0;
  }

  TStream& FStream;
  TMemoryStream* FMemory;
  std::unique_ptr<uint8_t[]> FBuffer;
};

// Takes zlib's output at the stream's position: straight into a memory stream's memory (grown as
// needed and trimmed at the end, never below its former size), else through a PieceSize buffer.
// With a limit, zlib never gets room for more than one octet past it, and passing it raises
// -4 before the piece is written.
class TZOutput {
 public:
  explicit TZOutput(TStream& AStream, int64_t ALimit = 0)
      : FStream(AStream), FMemory(dynamic_cast<TMemoryStream*>(&AStream)), FLimit(ALimit) {
    if (FMemory) {
      FStart = FPos = FMemory->Position();
      FFormerSize = FMemory->Size();
    } else {
      FBuffer = std::make_unique<uint8_t[]>(PieceSize);
    }
  }
  ~TZOutput() {
    if (!FMemory) return;
    FMemory->SetSize(std::max(FFormerSize, FPos));
    FMemory->SetPosition(FPos);
  }
  TZOutput(const TZOutput&) = delete;
  TZOutput& operator=(const TZOutput&) = delete;

  // Gives zlib room for its next step.
  void Prepare(z_stream& AZ) {
    const int64_t room = FLimit > 0 ? FLimit - FWritten + 1 : INT64_MAX;
    if (!FMemory) {
      AZ.next_out = FBuffer.get();
      AZ.avail_out = static_cast<uInt>(std::min(PieceSize, room));
      return;
    }
    // Grow geometrically so that large outputs stay linear.
    if (FMemory->Size() <= FPos)
      FMemory->SetSize(FPos + std::min(std::max(PieceSize, FPos - FStart), room));
    AZ.next_out = FMemory->Memory() + FPos;
    AZ.avail_out = static_cast<uInt>(std::min({FMemory->Size() - FPos, room, int64_t{UINT_MAX}}));
    FBase = AZ.next_out;
  }

  // Takes what the step produced; false when the stream accepted fewer octets than given.
  bool Commit(const z_stream& AZ) {
    const uint8_t* base = FMemory ? FBase : FBuffer.get();
    const int64_t produced = AZ.next_out - base;
    FWritten += produced;
    if (FLimit > 0 && FWritten > FLimit) throw EDecompressionError(Z_MEM_ERROR);
    if (FMemory) {
      FPos += produced;
      return true;
    }
    return produced == 0 || FStream.Write(FBuffer.get(), produced) == produced;
  }

 private:
  TStream& FStream;
  TMemoryStream* FMemory;
  std::unique_ptr<uint8_t[]> FBuffer;
  const uint8_t* FBase = nullptr;
  int64_t FStart = 0, FPos = 0, FFormerSize = 0;
  const int64_t FLimit;  // 0: none
  int64_t FWritten = 0;
};

// A zlib inflater released on every path.
struct TInflater {
  z_stream Z{};
  bool Live = false;
  ~TInflater() { End(); }
  void Init(int AWindowBits) {
    const int r = inflateInit2(&Z, AWindowBits);
    if (r != Z_OK) throw EDecompressionError(r);
    Live = true;
  }
  void End() {
    if (Live) inflateEnd(&Z);
    Live = false;
  }
};

// A zlib deflater released on every path.
struct TDeflater {
  z_stream Z{};
  bool Live = false;
  ~TDeflater() {
    if (Live) deflateEnd(&Z);
  }
  void Init(int ALevel, int AWindowBits, int AMemLevel, int AStrategy) {
    const int r = deflateInit2(&Z, ALevel, Z_DEFLATED, AWindowBits, AMemLevel, AStrategy);
    if (r != Z_OK) throw ECompressionError(r);
    Live = true;
  }
};

// Wrappers probed, in order; when none fits, the data is raw deflate.
constexpr int ProbedWindowBits[] = {15 /* zlib */, 31 /* gzip */};
constexpr int RawWindowBits = -15;

// Initialises AInf for the wrapper the first input shows. A probe reads the wrapper's header
// with one block-bounded step and no output room; it fits when that step succeeds. The inflater
// that fits is kept, so a header longer than the first input is finished by the main loop.
void InitProbed(TInflater& AInf) {
  z_stream& z = AInf.Z;
  Bytef* const start = z.next_in;
  const uInt avail = z.avail_in;
  for (int bits : ProbedWindowBits) {
    AInf.Init(bits);
    Bytef none = 0;
    z.next_out = &none;
    z.avail_out = 0;
    const int r = inflate(&z, Z_BLOCK);
    if (r == Z_OK || r == Z_NEED_DICT) return;
    AInf.End();
    z.next_in = start;
    z.avail_in = avail;
  }
  AInf.Init(RawWindowBits);
}

// Inflates until the end of the stream (a wrapper's trailer included and checked), then leaves
// the input on the first octet after it.
void RunInflate(z_stream& AZ, TZInput& AIn, TZOutput& AOut) {
  for (;;) {
    if (AZ.avail_in == 0) AIn.TopUp(AZ);
    AOut.Prepare(AZ);
    int r = inflate(&AZ, Z_NO_FLUSH);
    if (!AOut.Commit(AZ)) throw EDecompressionError(Z_BUF_ERROR);
    if (r == Z_STREAM_END) break;
    if (r == Z_NEED_DICT) r = Z_DATA_ERROR;  // preset dictionaries are not supported
    if (r == Z_BUF_ERROR && AZ.avail_in == 0 && AIn.TopUp(AZ)) continue;
    if (r < 0) throw EDecompressionError(r);
  }
  AIn.GiveBack(AZ);
}
}  // namespace

void TIdCompressorZLib::InflateStream(TStream& AInStream, TStream& AOutStream) {
  try {
    TZInput input(AInStream);
    TInflater inflater;
    input.TopUp(inflater.Z);
    InitProbed(inflater);
    TZOutput output(AOutStream, MaxOutputSize());
    RunInflate(inflater.Z, input, output);
  } catch (const std::bad_alloc&) {
    throw EDecompressionError(Z_MEM_ERROR);
  }
}

void TIdCompressorZLib::DecompressStream(TStream& AInStream, TStream& AOutStream, int AWindowBits) {
  try {
    TZInput input(AInStream);
    TInflater inflater;
    inflater.Init(AWindowBits);
    TZOutput output(AOutStream, MaxOutputSize());
    RunInflate(inflater.Z, input, output);
  } catch (const std::bad_alloc&) {
    throw EDecompressionError(Z_MEM_ERROR);
  }
}

void TIdCompressorZLib::DeflateStream(TStream& AInStream, TStream& AOutStream, int ALevel) {
  CompressStream(AInStream, AOutStream, ALevel, 15, 9, Z_DEFAULT_STRATEGY);
}

void TIdCompressorZLib::CompressStream(TStream& AInStream, TStream& AOutStream, int ALevel,
                                       int AWindowBits, int AMemLevel, int AStrategy) {
  try {
    Compress(AInStream, AOutStream, ALevel, AWindowBits, AMemLevel, AStrategy);
  } catch (const std::bad_alloc&) {
    throw ECompressionError(Z_MEM_ERROR);
  }
}

void TIdCompressorZLib::Compress(TStream& AInStream, TStream& AOutStream, int ALevel,
                                 int AWindowBits, int AMemLevel, int AStrategy) {
  TZInput input(AInStream);
  TDeflater deflater;
  deflater.Init(ALevel, AWindowBits, AMemLevel, AStrategy);
  TZOutput output(AOutStream);
  z_stream& z = deflater.Z;
  bool more = true;
  for (;;) {
    if (z.avail_in == 0 && more) more = input.TopUp(z);
    output.Prepare(z);
    const int r = deflate(&z, z.avail_in == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (!output.Commit(z)) throw ECompressionError(Z_BUF_ERROR);
    if (r == Z_STREAM_END) break;
    if (r < 0 && r != Z_BUF_ERROR) throw ECompressionError(r);
  }
  input.GiveBack(z);
}
