// Compression: what DeflateStream and CompressStream produce decodes with zlib itself and with
// InflateStream, for inputs from nothing to several MiB, memory and file streams both.
#include <gtest/gtest.h>

#include "CompressorTestSupport.h"
#include "http1/IdCompressorZLib.h"

using namespace ztest;

namespace {
struct TFraming {
  const char* Name;
  int Level, WindowBits, MemLevel, Strategy;
  int ZlibWindowBits;  // how zlib itself is told to decode it
};
const TFraming Framings[] = {
    {"DeflateStream level 6", 6, 15, 9, Z_DEFAULT_STRATEGY, 15},  // the fixed zlib parameters
    {"zlib stored", 0, 15, 9, Z_DEFAULT_STRATEGY, 15},
    {"gzip level 1", 1, 31, 8, Z_DEFAULT_STRATEGY, 31},
    {"raw level 9 filtered", 9, -15, 9, Z_FILTERED, -15},
    {"raw 9-bit window Huffman only", 6, -9, 1, Z_HUFFMAN_ONLY, -15},
    {"gzip run-length", 6, 31, 9, Z_RLE, 31},
};

void Compress(const TFraming& AFraming, TStream& AIn, TStream& AOut) {
  TIdCompressorZLib c;
  if (AFraming.WindowBits == 15 && AFraming.MemLevel == 9 &&
      AFraming.Strategy == Z_DEFAULT_STRATEGY)
    c.DeflateStream(AIn, AOut, AFraming.Level);
  else
    c.CompressStream(AIn, AOut, AFraming.Level, AFraming.WindowBits, AFraming.MemLevel,
                     AFraming.Strategy);
}
}  // namespace

TEST(CompressorRoundTrip, EveryFramingAndSize) {
  // Sizes around the 64 KiB pieces, and one of several MiB (only for two framings, for time).
  const size_t sizes[] = {0, 1, 65535, 65536, 65537, 200000, 3 * 1024 * 1024 + 5};
  const TIdBytes lead = Bytes("lead"), prefix = Bytes("prefix");
  TTempDir dir;
  for (size_t size : sizes) {
    const TIdBytes plain = Payload(size, static_cast<uint32_t>(size));
    for (const TFraming& f : Framings) {
      if (size > 1000000 && f.Level != 6) continue;
      for (TStreamKind kind : {skMemory, skFile}) {
        SCOPED_TRACE(std::to_string(size) + " / " + f.Name + " / " + KindName(kind));
        // Compress from after some leading octets into an output that already holds data.
        auto in = StreamOver(kind, Cat({lead, plain}), dir, "in", lead.size());
        auto packed = StreamOver(kind, prefix, dir, "packed", prefix.size());
        Compress(f, *in, *packed);
        EXPECT_EQ(in->Position(), in->Size());
        EXPECT_EQ(packed->Position(), packed->Size());
        const TIdBytes all = Contents(*packed);
        ASSERT_EQ(TIdBytes(all.begin(), all.begin() + prefix.size()), prefix);
        const TIdBytes encoded(all.begin() + prefix.size(), all.end());
        EXPECT_TRUE(SameOctets(plain, ZInflate(encoded, f.ZlibWindowBits)));

        packed->SetPosition(prefix.size());
        auto out = StreamOver(kind, {}, dir, "out");
        TIdCompressorZLib().InflateStream(*packed, *out);
        EXPECT_TRUE(SameOctets(plain, Contents(*out)));
        EXPECT_EQ(packed->Position(), packed->Size());
      }
    }
  }
}

// Compressing into a memory stream at a position before its end overwrites from there on and
// keeps what lies beyond the compressed octets.
TEST(CompressorRoundTrip, MemoryOutputIsNotTruncated) {
  const TIdBytes plain = Payload(1000);
  TBytesStream in(plain), out(TIdBytes(5000, 0xEE));
  out.SetPosition(10);
  TIdCompressorZLib().DeflateStream(in, out, 9);
  const int64_t end = out.Position();
  EXPECT_EQ(out.Size(), 5000);
  ASSERT_LT(end, 5000);
  EXPECT_EQ(out.Bytes()[end], 0xEE);
  EXPECT_TRUE(SameOctets(
      plain, ZInflate(TIdBytes(out.Bytes().begin() + 10, out.Bytes().begin() + end), 15)));
}
