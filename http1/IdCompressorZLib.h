#pragma once
// The compressor over zlib. It keeps no state between calls: each call has its own zlib stream
// and buffers, so calls may run on several threads at once as long as their streams differ.
//
// Input held in a memory stream (the TMemoryStream family) is handed to zlib in place; other
// input is read in 65536-octet pieces. Output to a memory stream is produced straight into its
// memory; other output receives 65536-octet pieces. Decoding stops at MaxOutputSize (-4), and
// running out of memory is reported as zlib's memory error (-4) too.
#include "http1/IdZLibCompressorBase.h"

class TIdCompressorZLib : public TIdZLibCompressorBase {
 public:
  using TIdZLibCompressorBase::TIdZLibCompressorBase;

  void DeflateStream(TStream& AInStream, TStream& AOutStream, int ALevel) override;
  void InflateStream(TStream& AInStream, TStream& AOutStream) override;
  void CompressStream(TStream& AInStream, TStream& AOutStream, int ALevel, int AWindowBits,
                      int AMemLevel, int AStrategy) override;
  void DecompressStream(TStream& AInStream, TStream& AOutStream, int AWindowBits) override;

 private:
  void Compress(TStream& AInStream, TStream& AOutStream, int ALevel, int AWindowBits, int AMemLevel,
                int AStrategy);
};
