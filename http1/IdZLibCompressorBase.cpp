/*
 * Maps each named format onto the four abstract primitives; only the gzip and HTTP deflate paths
 * add logic of their own. The gzip path loops over concatenated members, and the HTTP deflate path
 * checks the zlib header before decoding and restores the input position afterwards.
 */
#include "http1/IdZLibCompressorBase.h"

#include "net/IdException.h"

namespace {
constexpr int GZipWindowBits = 31;  // 15-bit window with the gzip wrapper

// True when the next two octets are a gzip member's magic (0x1F 0x8B); the position is kept.
bool AtGZipMember(TStream& AStream) {
  // Reads at most two octets and seeks back by exactly what was read, so a one-octet tail or an
  // empty tail also leaves the position unchanged.
  uint8_t magic[2] = {0, 0};
  int64_t got = AStream.Read(magic, 2);
  if (got > 0) AStream.Seek(-got, soCurrent);
  return got == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
}
}  // namespace

void TIdZLibCompressorBase::DecompressDeflateStream(TStream& AInStream, TStream& AOutStream) {
  InflateStream(AInStream, AOutStream);
}

void TIdZLibCompressorBase::DecompressGZipStream(TStream& AInStream, TStream& AOutStream) {
  // The do-loop decodes one member even when the input does not start with the magic. Each pass
  // leaves the input after a member's trailer, where the peek looks for the next one.
  do {
    DecompressStream(AInStream, AOutStream, GZipWindowBits);
  } while (AtGZipMember(AInStream));
}

void TIdZLibCompressorBase::DecompressHTTPDeflate(TStream& AInStream, TStream& AOutStream) {
  const int64_t start = AInStream.Position();
  uint8_t header[2] = {0, 0};
  for (uint8_t& octet : header) {
    if (AInStream.Read(&octet, 1) != 1) octet = 0;
  }
  // Example: 0x78 0x9C gives 120*256+156 = 30876 = 31*996, so it is accepted.
  if ((header[0] * 256 + header[1]) % 31 != 0) throw EIdException("Error - invalid header");
  // Rewinds so the header octets reach InflateStream, which probes the wrapper itself. If decoding
  // throws, the restore on the next line is skipped.
  AInStream.SetPosition(start);
  InflateStream(AInStream, AOutStream);
  AInStream.SetPosition(start);
}

void TIdZLibCompressorBase::CompressHTTPDeflate(TStream& AInStream, TStream& AOutStream,
                                                int ALevel) {
  DeflateStream(AInStream, AOutStream, ALevel);
}

void TIdZLibCompressorBase::DecompressFTPDeflate(TStream& AInStream, TStream& AOutStream,
                                                 int AWindowBits) {
  DecompressStream(AInStream, AOutStream, AWindowBits);
}

void TIdZLibCompressorBase::CompressFTPDeflate(TStream& AInStream, TStream& AOutStream, int ALevel,
                                               int AWindowBits, int AMemLevel, int AStrategy) {
  CompressStream(AInStream, AOutStream, ALevel, AWindowBits, AMemLevel, AStrategy);
}
