// Decoding: the same data under every wrapping and from every producer, where the input is left,
// appending to the output, and the failure table (bad headers, checksums, cut input, short
// writes).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "CompressorTestSupport.h"
#include "net/IdException.h"
#include "http1/IdCompressorZLib.h"
#include "http1/IdZLib.h"

using namespace ztest;

// Zlib failures derive from Exception but not from EIdException, so a handler for EIdException
// does not catch them, while both the compression and decompression errors can be caught together
// as EZlibError.
static_assert(std::is_base_of_v<Exception, EZlibError>);
static_assert(!std::is_base_of_v<EIdException, EZlibError>);
static_assert(std::is_base_of_v<EZlibError, EDecompressionError>);
static_assert(std::is_base_of_v<EZlibError, ECompressionError>);

namespace {

// The enumerators index the names table in OpName, so the two must stay in the same order.
enum TOp { opInflate, opDeflateBody, opGZip, opHTTPDeflate };
const char* OpName(TOp AOp) {
  static const char* names[] = {"InflateStream", "DecompressDeflateStream", "DecompressGZipStream",
                                "DecompressHTTPDeflate"};
  return names[AOp];
}

// A fresh compressor for each call, so nothing such as an output bound carries over from one
// decode to the next.
void Decode(TOp AOp, TStream& AIn, TStream& AOut) {
  TIdCompressorZLib c;
  switch (AOp) {
    case opInflate:
      c.InflateStream(AIn, AOut);
      break;
    case opDeflateBody:
      c.DecompressDeflateStream(AIn, AOut);
      break;
    case opGZip:
      c.DecompressGZipStream(AIn, AOut);
      break;
    case opHTTPDeflate:
      c.DecompressHTTPDeflate(AIn, AOut);
      break;
  }
}

// Which operations accept a framing: every one goes through InflateStream's probing, gzip
// members through DecompressGZipStream, zlib streams through DecompressHTTPDeflate.
enum TFraming { frZlib, frGZip, frRaw };
std::vector<TOp> OpsFor(TFraming AFraming) {
  switch (AFraming) {
    case frZlib:
      return {opInflate, opDeflateBody, opHTTPDeflate};
    case frGZip:
      return {opInflate, opDeflateBody, opGZip};
    // Raw deflate has no header to recognise it by, so only the two probing entry points are tried
    // on it.
    default:
      return {opInflate, opDeflateBody};
  }
}

// Encoded must decode to exactly Plain; Framing picks, through OpsFor, which operations are run on
// it.
struct TFixture {
  std::string Name;
  TFraming Framing;
  TIdBytes Encoded, Plain;
};

// Reads the whole file as binary. A file that cannot be opened throws, so a missing fixture fails
// the test rather than comparing against an empty body.
TIdBytes ReadFile(const std::string& AName) {
  std::ifstream f(AName, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + AName);
  return TIdBytes(std::istreambuf_iterator<char>(f), {});
}

// A gzip header with every optional field, written by zlib.
struct TFullHeader {
  // Extra is built with an explicit length because of its embedded zero octet. It holds one
  // subfield: two identifier octets, a two-octet little-endian length of 4, then four data octets.
  std::string Extra = std::string("XY\x04\x00", 4) + "abcd", Name = "body.txt", Comment = "note";
  // Value-initialised, so every field not set below is zero.
  gz_header Header{};
  TFullHeader() {
    // The header points into this object's own strings: it must outlive every ZDeflate call that
    // uses it, and a copy of TFullHeader would still point at the original's strings.
    Header.extra = reinterpret_cast<Bytef*>(Extra.data());
    Header.extra_len = static_cast<uInt>(Extra.size());
    Header.name = reinterpret_cast<Bytef*>(Name.data());
    Header.comment = reinterpret_cast<Bytef*>(Comment.data());
    // Asks zlib to write the two-octet header CRC, which adds the last 2 counted in Length.
    Header.hcrc = 1;
    Header.os = 3;
  }
  // Fixed part 10, XLEN 2, then extra, name and comment each with its zero terminator, then the
  // header CRC: 10 + 2 + 8 + 9 + 5 + 2 = 36 octets for these values.
  size_t Length() const { return 10 + 2 + Extra.size() + Name.size() + 1 + Comment.size() + 1 + 2; }
};

// Window bits 15 give a zlib stream, 31 a gzip member and -15 raw deflate, following zlib's
// convention.
std::vector<TFixture> ZlibMadeFixtures() {
  const TIdBytes p = Payload(100000), none;
  // full stays alive until the return list has been built, which covers the ZDeflate call that
  // reads its header.
  TFullHeader full;
  return {
      {"zlib level 0", frZlib, ZDeflate(p, 15, 0), p},
      {"zlib level 1", frZlib, ZDeflate(p, 15, 1), p},
      {"zlib level 9", frZlib, ZDeflate(p, 15, 9), p},
      {"zlib empty", frZlib, ZDeflate(none, 15), none},
      {"gzip plain", frGZip, ZDeflate(p, 31), p},
      {"gzip all header fields", frGZip, ZDeflate(p, 31, 6, &full.Header), p},
      {"gzip empty", frGZip, ZDeflate(none, 31), none},
      {"raw", frRaw, ZDeflate(p, -15), p},
      {"raw empty", frRaw, ZDeflate(none, -15), none},
  };
}

// Fixtures made by Python's zlib and gzip modules and by the gzip command.
std::vector<TFixture> ToolMadeFixtures(const TTempDir& ADir) {
  // The script writes its outputs into the temporary directory, where they are then read back
  // under the names listed below.
  const std::string cmd =
      std::string("/usr/bin/python3 ") + HALYARD_HTTP1_FIXTURE_SCRIPT + " " + ADir.File("");
  // A non-zero exit status throws, so a missing interpreter or a failing script stops the test
  // instead of leading to reads of absent files.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("fixture script failed: " + cmd);
  // Every tool-made file encodes this same payload, so it becomes Plain for all of them.
  const TIdBytes plain = ReadFile(ADir.File("payload.bin"));
  // The order is relied upon: GZipMembersInSequence takes entry 6 as cmd_n.gz and asserts that
  // name.
  const std::pair<const char*, TFraming> files[] = {
      {"py.zlib", frZlib},     {"py.raw", frRaw},          {"py.gz", frGZip},
      {"py_fname.gz", frGZip}, {"py_allflags.gz", frGZip}, {"py_bigheader.gz", frGZip},
      {"cmd_n.gz", frGZip},    {"cmd_name9.gz", frGZip},
  };
  std::vector<TFixture> out;
  for (const auto& [name, framing] : files)
    out.push_back({name, framing, ReadFile(ADir.File(name)), plain});
  return out;
}

const TIdBytes Lead = Bytes("abc");        // octets before the data: decoding starts after them
const TIdBytes Trail = Bytes("TRAILING");  // octets after the data: left unread
const TIdBytes Prefix = Bytes("prefix:");  // octets already in the output: kept

// Decodes every fixture with every operation that accepts its framing, from memory and file
// streams, starting mid-stream, with octets following and an output already holding data.
void CheckDecodesEverywhere(const std::vector<TFixture>& AFixtures) {
  TTempDir dir;
  for (const TFixture& f : AFixtures)
    for (TStreamKind kind : {skMemory, skFile})
      for (TOp op : OpsFor(f.Framing)) {
        SCOPED_TRACE(f.Name + " / " + KindName(kind) + " / " + OpName(op));
        // The input is positioned after Lead, so decoding must begin at the current position
        // rather than at zero; the output is positioned at its end, so the decoded octets must be
        // appended after Prefix.
        auto in = StreamOver(kind, Cat({Lead, f.Encoded, Trail}), dir, "in", Lead.size());
        auto out = StreamOver(kind, Prefix, dir, "out", Prefix.size());
        Decode(op, *in, *out);
        EXPECT_TRUE(SameOctets(Cat({Prefix, f.Plain}), Contents(*out)));
        EXPECT_EQ(out->Position(), static_cast<int64_t>(Prefix.size() + f.Plain.size()));
        // DecompressHTTPDeflate is expected to leave the input where it started, at 3; every other
        // operation stops just past the encoded data and before Trail, at 3 + Encoded.size().
        const int64_t after = op == opHTTPDeflate ? 0 : static_cast<int64_t>(f.Encoded.size());
        EXPECT_EQ(in->Position(), static_cast<int64_t>(Lead.size()) + after);
      }
}

}  // namespace

TEST(CompressorDecode, ZlibMadeDataDecodesUnderEveryWrapping) {
  CheckDecodesEverywhere(ZlibMadeFixtures());
}

// Needs the interpreter at /usr/bin/python3 and the fixture script; otherwise ToolMadeFixtures
// throws.
TEST(CompressorDecode, PythonAndGzipCommandDataDecodes) {
  TTempDir tools;
  CheckDecodesEverywhere(ToolMadeFixtures(tools));
}

// The HTTP "deflate" header test: every compression level's header passes, others fail before
// anything is written.
TEST(CompressorDecode, HTTPDeflateHeaderTest) {
  const TIdBytes p = Payload(5000);
  // The second header octet that zlib writes at each level from 0 to 9. Asserting it pins the
  // exact headers that DecompressHTTPDeflate's test is run against.
  const uint8_t flg[10] = {0x01, 0x01, 0x5E, 0x5E, 0x5E, 0x5E, 0x9C, 0xDA, 0xDA, 0xDA};
  for (int level = 0; level <= 9; ++level) {
    SCOPED_TRACE(level);
    const TIdBytes z = ZDeflate(p, 15, level);
    ASSERT_EQ(z[0], 0x78);
    ASSERT_EQ(z[1], flg[level]);
    TBytesStream in(z), out;
    TIdCompressorZLib().DecompressHTTPDeflate(in, out);
    EXPECT_TRUE(SameOctets(p, out.Bytes()));
  }
  // Each row gives the input and the position it must be left at. The first row's header pair
  // fails the zlib check that the 16-bit header be a multiple of 31, with both octets read, so the
  // position is 2 + 2 = 4. The second row stops after the one available octet, at 3.
  const std::pair<TIdBytes, int64_t> invalid[] = {
      {Cat({Bytes("ab"), TIdBytes{0x78, 0x00}, ZDeflate(p, -15)}), 4},
      {Bytes("ab\x78"), 3},  // one octet: the missing one counts as 0
  };
  for (const auto& [bytes, stands] : invalid) {
    TBytesStream in(bytes), out(Prefix);
    // Skips the "ab", so the header is looked for at the current position.
    in.SetPosition(2);
    try {
      TIdCompressorZLib().DecompressHTTPDeflate(in, out);
      ADD_FAILURE() << "no exception";
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message(), "Error - invalid header");
    }
    EXPECT_EQ(in.Position(), stands);
    // Nothing is written before the header is rejected; the output still holds only Prefix.
    EXPECT_EQ(out.Bytes(), Prefix);
  }
}

namespace {
// An output that accepts only ALimit octets in all.
class TLimitedStream : public TStream {
 public:
  // Write accepts min(Count, FLimit - Size()) octets, never fewer than zero. With a limit of 70000
  // and 65536 octets already held, a 65536-octet write takes 4464, and every later write takes 0.
  explicit TLimitedStream(int64_t ALimit) : FLimit(ALimit) {}
  int64_t Read(void* Buffer, int64_t Count) override { return FData.Read(Buffer, Count); }
  int64_t Write(const void* Buffer, int64_t Count) override {
    return FData.Write(Buffer, std::max<int64_t>(0, std::min(Count, FLimit - FData.Size())));
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return FData.Seek(Offset, Origin); }
  void SetSize(int64_t NewSize) override { FData.SetSize(NewSize); }
  TBytesStream FData;
  int64_t FLimit;
};

struct TFailure {
  const char* Name;
  TIdBytes Input;
  std::vector<TOp> Ops;
  // The zlib return code that the EDecompressionError must carry.
  int Code;
  TIdBytes DecodedFirst;  // what the output must hold when the failure is met
};

// Works on a copy: flips the bits of AXor in the octet at AIndex and returns the result.
TIdBytes With(TIdBytes ABytes, size_t AIndex, uint8_t AXor) {
  ABytes[AIndex] ^= AXor;
  return ABytes;
}
// ALength must not exceed ABytes.size().
TIdBytes Cut(const TIdBytes& ABytes, size_t ALength) {
  return TIdBytes(ABytes.begin(), ABytes.begin() + ALength);
}

// Raw deflate of AData, flushed to an octet boundary, then a block of the reserved type.
TIdBytes ThenBadBlock(const TIdBytes& AData) {
  // Raw deflate (window bits -15), so the appended octets follow the deflate data directly, with
  // no trailer in between.
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The extra room takes the octets of the full flush, so one deflate call consumes all of the
  // input.
  TIdBytes out(deflateBound(&z, AData.size()) + 64);
  z.next_in = const_cast<Bytef*>(AData.data());
  z.avail_in = static_cast<uInt>(AData.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // A full flush ends on an octet boundary and writes no final block, so the next octet begins a
  // new block header.
  deflate(&z, Z_FULL_FLUSH);
  out.resize(z.total_out);
  deflateEnd(&z);
  out.push_back(0x07);  // final block, type 3 (reserved)
  out.push_back(0x00);
  return out;
}
}  // namespace

TEST(CompressorDecode, FailureTable) {
  const TIdBytes p = Payload(300000);
  const TIdBytes z = ZDeflate(p, 15), g = ZDeflate(p, 31), raw = ZDeflate(p, -15);
  const TIdBytes half = Cut(p, 150000), none;
  // all holds the two operations that accept every framing; each checksum row runs only on the
  // operations that take its wrapping.
  const std::vector<TOp> all = {opInflate, opDeflateBody}, zlibOps = {opInflate, opHTTPDeflate},
                         gzipOps = {opInflate, opGZip};
  // The trailer rows flip octets inside the checksums: the zlib Adler-32 ends the stream, while a
  // gzip member ends with a CRC-32 and then a four-octet length, at size-8 and size-4. All of p is
  // expected to be written before those checks fail.
  const TFailure rows[] = {
      {"zlib Adler-32 wrong", With(z, z.size() - 1, 0x01), zlibOps, Z_DATA_ERROR, p},
      {"gzip CRC-32 wrong", With(g, g.size() - 8, 0x80), gzipOps, Z_DATA_ERROR, p},
      {"gzip length wrong", With(g, g.size() - 4, 0x01), gzipOps, Z_DATA_ERROR, p},
      {"reserved block type after good data", ThenBadBlock(half), all, Z_DATA_ERROR, half},
      {"zlib header asking for a dictionary", TIdBytes{0x78, 0xBB, 0, 0, 0, 1, 0x03, 0x00}, zlibOps,
       Z_DATA_ERROR, none},
      {"not a gzip member", z, {opGZip}, Z_DATA_ERROR, none},
      {"zlib cut in the deflate data", Cut(z, z.size() / 2), all, Z_BUF_ERROR, {}},
      {"zlib cut in the trailer", Cut(z, z.size() - 2), zlibOps, Z_BUF_ERROR, p},
      {"gzip cut in the trailer", Cut(g, g.size() - 3), gzipOps, Z_BUF_ERROR, p},
      {"raw cut", Cut(raw, raw.size() - 20), all, Z_BUF_ERROR, {}},
      {"empty input", none, {opInflate, opDeflateBody, opGZip, opHTTPDeflate}, Z_BUF_ERROR, none},
  };
  TTempDir dir;
  for (const TFailure& row : rows)
    for (TStreamKind kind : {skMemory, skFile})
      for (TOp op : row.Ops) {
        SCOPED_TRACE(std::string(row.Name) + " / " + KindName(kind) + " / " + OpName(op));
        auto in = StreamOver(kind, row.Input, dir, "in");
        auto out = StreamOver(kind, none, dir, "out");
        try {
          Decode(op, *in, *out);
          ADD_FAILURE() << "no exception";
        } catch (const EDecompressionError& e) {
          EXPECT_EQ(e.ErrorCode(), row.Code);
          // The message carries the numeric code, so Z_DATA_ERROR gives "ZLib Error (-3)".
          EXPECT_EQ(e.Message(), "ZLib Error (" + std::to_string(row.Code) + ")");
        }
        const TIdBytes got = Contents(*out);
        // Rows with an exact DecodedFirst, or with empty input, are compared exactly. Every other
        // row only needs its output to be a leading part of p, and an empty output passes as a
        // zero-length part.
        if (!row.DecodedFirst.empty() || row.Input.empty())
          EXPECT_TRUE(SameOctets(row.DecodedFirst, got));
        else  // cut short: whatever came out is a prefix of the payload
          EXPECT_TRUE(SameOctets(Cut(p, got.size()), got));
      }
}

// A gzip header cut anywhere (fixed part, FEXTRA, FNAME, FCOMMENT, FHCRC) fails with -5 without
// reading past the input or writing anything.
TEST(CompressorDecode, GZipHeaderCutShort) {
  TFullHeader full;
  const TIdBytes g = ZDeflate(Payload(1000), 31, 6, &full.Header);
  TTempDir dir;
  // Lengths from 0 through 36. At 36 the whole header is present but none of the deflate data, so
  // every length is still a cut body.
  for (size_t length = 0; length <= full.Length(); ++length)
    for (TStreamKind kind : {skMemory, skFile}) {
      SCOPED_TRACE(std::to_string(length) + " / " + KindName(kind));
      auto in = StreamOver(kind, Cut(g, length), dir, "in");
      auto out = StreamOver(kind, Prefix, dir, "out", Prefix.size());
      try {
        TIdCompressorZLib().DecompressGZipStream(*in, *out);
        ADD_FAILURE() << "no exception";
      } catch (const EDecompressionError& e) {
        EXPECT_EQ(e.ErrorCode(), Z_BUF_ERROR);
      }
      // Nothing is appended after Prefix, whatever part of the header was read.
      EXPECT_EQ(Contents(*out), Prefix);
    }
}

TEST(CompressorDecode, OutputTakingFewerOctetsFails) {
  const TIdBytes p = Payload(200000);
  TBytesStream in(ZDeflate(p, 31));
  // The output takes only 70000 of the 200000 octets, so inflation cannot move its output forward
  // and reports Z_BUF_ERROR.
  TLimitedStream out(70000);
  try {
    TIdCompressorZLib().InflateStream(in, out);
    ADD_FAILURE() << "no exception";
  } catch (const EDecompressionError& e) {
    EXPECT_EQ(e.ErrorCode(), Z_BUF_ERROR);
  }
  // Exactly the first 70000 decoded octets were accepted before the failure.
  EXPECT_TRUE(SameOctets(Cut(p, 70000), out.FData.Bytes()));
}

// Members written one after another form one gzip body; InflateStream stops after the first.
TEST(CompressorDecode, GZipMembersInSequence) {
  TTempDir tools;
  const auto fixtures = ToolMadeFixtures(tools);
  const TIdBytes& first = fixtures[6].Encoded;  // gzip -n
  ASSERT_EQ(fixtures[6].Name, "cmd_n.gz");
  const TIdBytes p2 = Payload(70000, 7), second = ZDeflate(p2, 31), none;
  // Three members follow one another, the third encoding nothing, and then Trail, which does not
  // begin a gzip member.
  const TIdBytes body = Cat({first, second, ZDeflate(none, 31), Trail});
  for (TStreamKind kind : {skMemory, skFile}) {
    SCOPED_TRACE(KindName(kind));
    auto in = StreamOver(kind, body, tools, "in");
    auto out = StreamOver(kind, none, tools, "out");
    TIdCompressorZLib().DecompressGZipStream(*in, *out);
    EXPECT_TRUE(SameOctets(Cat({fixtures[6].Plain, p2}), Contents(*out)));
    // DecompressGZipStream decodes every member, the empty one adding nothing, and stops just
    // before Trail.
    EXPECT_EQ(in->Position(), static_cast<int64_t>(body.size() - Trail.size()));

    auto in2 = StreamOver(kind, body, tools, "in2");
    auto out2 = StreamOver(kind, none, tools, "out2");
    TIdCompressorZLib().InflateStream(*in2, *out2);
    EXPECT_TRUE(SameOctets(fixtures[6].Plain, Contents(*out2)));
    // InflateStream stops at the end of the first member and leaves the input right there.
    EXPECT_EQ(in2->Position(), static_cast<int64_t>(first.size()));
  }
}

TEST(CompressorDecode, BadParametersFail) {
  TBytesStream in(ZDeflate(Payload(10), 15)), out;
  try {
    // 99 is not a window-bits value that zlib accepts, so initialisation fails with Z_STREAM_ERROR
    // before any data is read.
    TIdCompressorZLib().DecompressStream(in, out, 99);
    ADD_FAILURE() << "no exception";
  } catch (const EDecompressionError& e) {
    EXPECT_EQ(e.ErrorCode(), Z_STREAM_ERROR);
  }
  try {
    // Level 12 lies outside zlib's levels, so compression fails with the same code, this time as
    // an ECompressionError.
    TIdCompressorZLib().CompressStream(in, out, 12, 15, 9, Z_DEFAULT_STRATEGY);
    ADD_FAILURE() << "no exception";
  } catch (const ECompressionError& e) {
    EXPECT_EQ(e.ErrorCode(), Z_STREAM_ERROR);
    EXPECT_EQ(e.Message(), "ZLib Error (-2)");
  }
}

// A small body that expands past the output bound fails with -4 instead of filling memory; a
// body exactly at the bound decodes. Every decoding entry point honours it.
TEST(CompressorDecode, OutputBound) {
  TTempDir tools;
  // 4 MiB of zeros packs into less than 8 KiB at level 9, so a small body expands far beyond a 1
  // MiB bound.
  const TIdBytes zeros(4u << 20, 0), none;
  const TIdBytes packed = ZDeflate(zeros, 31, 9);
  ASSERT_LT(packed.size(), 8192u);
  EXPECT_EQ(TIdCompressorZLib().MaxOutputSize(), TIdZLibCompressorBase::DefaultMaxOutputSize);
  // HTTP deflate is left out because the packed data is a gzip member, which it does not accept.
  for (TOp op : {opInflate, opDeflateBody, opGZip})
    for (TStreamKind kind : {skMemory, skFile}) {
      SCOPED_TRACE(std::string(OpName(op)) + " " + KindName(kind));
      TIdCompressorZLib c;
      c.SetMaxOutputSize(1 << 20);
      auto in = StreamOver(kind, packed, tools, "in");
      auto out = StreamOver(kind, none, tools, "out");
      try {
        switch (op) {
          case opInflate:
            c.InflateStream(*in, *out);
            break;
          case opDeflateBody:
            c.DecompressDeflateStream(*in, *out);
            break;
          default:
            c.DecompressGZipStream(*in, *out);
            break;
        }
        ADD_FAILURE() << "no exception";
      } catch (const EDecompressionError& e) {
        EXPECT_EQ(e.ErrorCode(), Z_MEM_ERROR);
      }
      // Output stops at the bound instead of carrying on to 4 MiB.
      EXPECT_LE(out->Size(), 1 << 20);

      // The same compressor is reused after the failure; with the bound equal to the decoded size,
      // the body is allowed and decodes in full.
      c.SetMaxOutputSize(static_cast<int64_t>(zeros.size()));
      auto in2 = StreamOver(kind, packed, tools, "in2");
      auto out2 = StreamOver(kind, none, tools, "out2");
      c.DecompressGZipStream(*in2, *out2);
      EXPECT_EQ(out2->Size(), static_cast<int64_t>(zeros.size()));
    }
}
