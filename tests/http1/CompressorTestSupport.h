#pragma once
// Shared helpers of the compressor tests: payloads, zlib used directly as the reference coder,
// and memory or file streams over given octets.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/Classes.h"

namespace ztest {

// Octets that compress partly: repeated text with pseudo-random octets mixed in.
inline TIdBytes Payload(size_t ASize, uint32_t ASeed = 1) {
  static const std::string text = "Halyard decodes gzip and deflate bodies. ";
  TIdBytes out(ASize);
  uint32_t state = ASeed;
  for (size_t i = 0; i < ASize; ++i) {
    state = state * 1664525u + 1013904223u;
    out[i] = (state >> 28) < 5 ? static_cast<uint8_t>(state >> 20) : text[i % text.size()];
  }
  return out;
}

// Compresses with zlib itself; AHeader (gzip framing only) sets the optional header fields.
inline TIdBytes ZDeflate(const TIdBytes& AData, int AWindowBits, int ALevel = 6,
                         gz_header* AHeader = nullptr) {
  z_stream z{};
  if (deflateInit2(&z, ALevel, Z_DEFLATED, AWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  if (AHeader && deflateSetHeader(&z, AHeader) != Z_OK) throw std::runtime_error("header");
  TIdBytes out(deflateBound(&z, AData.size()) + 1024);
  z.next_in = const_cast<Bytef*>(AData.data());
  z.avail_in = static_cast<uInt>(AData.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (r != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// Decodes one whole stream with zlib itself (window bits 47: zlib or gzip; -15: raw).
inline TIdBytes ZInflate(const TIdBytes& AData, int AWindowBits) {
  z_stream z{};
  if (inflateInit2(&z, AWindowBits) != Z_OK) throw std::runtime_error("inflateInit2");
  z.next_in = const_cast<Bytef*>(AData.data());
  z.avail_in = static_cast<uInt>(AData.size());
  TIdBytes out;
  int r = Z_OK;
  while (r == Z_OK) {
    uint8_t buf[65536];
    z.next_out = buf;
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, z.next_out);
  }
  inflateEnd(&z);
  if (r != Z_STREAM_END || z.avail_in != 0) throw std::runtime_error("inflate");
  return out;
}

inline TIdBytes Cat(std::initializer_list<TIdBytes> AParts) {
  TIdBytes out;
  for (const TIdBytes& p : AParts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline TIdBytes Bytes(std::string_view AText) {
  return TIdBytes(AText.begin(), AText.end());
}

// A directory under the system's temporary directory, removed with its contents.
class TTempDir {
 public:
  TTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halyard-http1-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    FPath = tmpl;
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  std::string File(const std::string& AName) const { return (FPath / AName).string(); }

 private:
  std::filesystem::path FPath;
};

enum TStreamKind { skMemory, skFile };
inline const char* KindName(TStreamKind AKind) {
  return AKind == skMemory ? "memory" : "file";
}

// A stream holding AData with the position at AStart: a memory stream or a file in ADir.
inline std::unique_ptr<TStream> StreamOver(TStreamKind AKind, const TIdBytes& AData,
                                           const TTempDir& ADir, const std::string& AName,
                                           int64_t AStart = 0) {
  std::unique_ptr<TStream> s;
  if (AKind == skMemory)
    s = std::make_unique<TBytesStream>(AData);
  else {
    s = std::make_unique<TFileStream>(ADir.File(AName), fmCreate);
    s->WriteBytes(AData);
  }
  s->SetPosition(AStart);
  return s;
}

// All octets of a stream; its position is kept.
inline TIdBytes Contents(TStream& AStream) {
  const int64_t pos = AStream.Position();
  AStream.SetPosition(0);
  TIdBytes out = AStream.ReadRemaining();
  AStream.SetPosition(pos);
  return out;
}

// Matches two octet arrays without printing megabytes on failure.
inline ::testing::AssertionResult SameOctets(const TIdBytes& AExpected, const TIdBytes& AActual) {
  if (AExpected == AActual) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < AExpected.size() && i < AActual.size() && AExpected[i] == AActual[i]) ++i;
  return ::testing::AssertionFailure() << "expected " << AExpected.size() << " octets, got "
                                       << AActual.size() << ", first difference at " << i;
}

}  // namespace ztest
