#pragma once
// Abstract compressor: turns HTTP bodies in the "deflate" and "gzip" content codings back into
// plain octets, stream to stream, and compresses in the other direction.
//
// Every operation reads its input from the input stream's current position and writes at the
// output stream's current position; the output is neither cleared nor truncated. Both streams
// stay the caller's. Inflating paths fail with EDecompressionError, deflating paths with
// ECompressionError, each carrying the negative zlib result (IdZLib.h).
#include <cstdint>

#include "platform/Classes.h"
#include "platform/Object.h"

class TIdZLibCompressorBase : public TObject {
 public:
  explicit TIdZLibCompressorBase(TObject* AOwner = nullptr) : FOwner(AOwner) {}
  TObject* Owner() const { return FOwner; }

  // True when the compressor can be used.
  virtual bool IsReady() const { return true; }

  // Most octets one decoding call may write (0: no limit). A call that would write more fails
  // with EDecompressionError -4 (Z_MEM_ERROR), as running out of memory does; what was written
  // before stays in the output. The default keeps a small body from expanding without bound.
  static constexpr int64_t DefaultMaxOutputSize = int64_t{1} << 30;
  int64_t MaxOutputSize() const { return FMaxOutputSize; }
  void SetMaxOutputSize(int64_t value) { FMaxOutputSize = value < 0 ? 0 : value; }

  // Compresses into the zlib format (window bits 15, memory level 9, default strategy) at
  // ALevel 0..9.
  virtual void DeflateStream(TStream& AInStream, TStream& AOutStream, int ALevel) = 0;
  // Decodes zlib-wrapped, gzip-wrapped or raw deflate data, probing for the wrapper. A wrapper's
  // trailer is checked (bad checksum or length: error -3). The input is left on the first octet
  // after the compressed data (after the trailer for a wrapped stream). Input ending early: -5.
  virtual void InflateStream(TStream& AInStream, TStream& AOutStream) = 0;
  // Compresses with the given zlib parameters; the window bits choose the framing as in zlib
  // (8..15 zlib, 24..31 gzip, -15..-8 raw).
  virtual void CompressStream(TStream& AInStream, TStream& AOutStream, int ALevel, int AWindowBits,
                              int AMemLevel, int AStrategy) = 0;
  // Decodes one stream with caller-given window bits (no probing); input left as InflateStream.
  virtual void DecompressStream(TStream& AInStream, TStream& AOutStream, int AWindowBits) = 0;
  // Decodes a body labelled "deflate" whatever its wrapping (zlib, raw; gzip too), as
  // InflateStream does.
  virtual void DecompressDeflateStream(TStream& AInStream, TStream& AOutStream);
  // Decodes a gzip body: one member, and each further member that follows it directly. The input
  // is not modified; it is left after the last member decoded. Octets after a member that do not
  // start another member are left unread. A header cut short: error -5.
  virtual void DecompressGZipStream(TStream& AInStream, TStream& AOutStream);

  // Decodes a zlib-wrapped "deflate" body. Fails with EIdException "Error - invalid header" when
  // the first two octets (a missing octet counts as 0) are not a multiple of 31 as a 16-bit
  // big-endian number; nothing is written then and the input stands after the octets read. On
  // success the input position is restored to where it stood before the call.
  void DecompressHTTPDeflate(TStream& AInStream, TStream& AOutStream);
  // DeflateStream under its HTTP name.
  void CompressHTTPDeflate(TStream& AInStream, TStream& AOutStream, int ALevel);
  // DecompressStream under its FTP name.
  void DecompressFTPDeflate(TStream& AInStream, TStream& AOutStream, int AWindowBits);
  // CompressStream under its FTP name.
  void CompressFTPDeflate(TStream& AInStream, TStream& AOutStream, int ALevel, int AWindowBits,
                          int AMemLevel, int AStrategy);

 private:
  TObject* FOwner;  // not owned
  int64_t FMaxOutputSize = DefaultMaxOutputSize;
};
