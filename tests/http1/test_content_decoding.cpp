// Content decoding fed in pieces: every split of small bodies decodes to the same octets,
// failures carry the decoding library's words whatever the split, and the decoded size is
// bounded.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <functional>
#include <string>
#include <vector>

#include "CompressorTestSupport.h"
#include "http1/IdContentDecoding.h"

using namespace ztest;

namespace {

// Feeds aInput to a fresh decoder in pieces that end at aCuts (ascending offsets), appending
// to aOutput; returns Decode's last answer.
bool FeedCut(const std::string& aCoding, const TIdBytes& aInput, const std::vector<size_t>& aCuts,
             TIdBytes& aOutput, int64_t aLimit = 0, bool aFinish = true) {
  // Create returns null for a coding it does not know; throwing turns that into a test failure
  // instead of a null dereference.
  auto decoder = TIdContentDecoder::Create(aCoding);
  if (!decoder) throw std::runtime_error("no decoder for " + aCoding);
  size_t at = 0;
  std::vector<size_t> cuts = aCuts;
  // The input's end is added as the last cut, so with no cuts there is one piece holding
  // everything. A cut at 0 or at the end gives an empty first or last piece, which Decode must
  // also accept.
  cuts.push_back(aInput.size());
  for (size_t cut : cuts) {
    // Each piece in memory of its own, as pieces arrive: nothing may be read past its end.
    const TIdBytes piece(aInput.begin() + at, aInput.begin() + cut);
    // A false answer from Decode, as when the limit is passed, ends the feed without Finish being
    // called.
    if (!decoder->Decode(piece.data(), piece.size(), aOutput, aLimit)) return false;
    at = cut;
  }
  // A body cut short can be valid in every piece it has, so Finish is where the missing end has to
  // be reported.
  if (aFinish) decoder->Finish();
  return true;
}

// Every way of cutting aInput that the tests try: whole, in two at each offset, octet by octet.
void ForEachSplit(const TIdBytes& aInput,
                  const std::function<void(const std::vector<size_t>&)>& aRun) {
  aRun({});
  // One run for every offset from 0 to the size, both ends included. For 3 octets the runs are {},
  // {0}, {1}, {2}, {3} and {1, 2}.
  for (size_t i = 0; i <= aInput.size(); ++i) aRun({i});
  std::vector<size_t> octets;
  for (size_t i = 1; i < aInput.size(); ++i) octets.push_back(i);
  // Cuts 1 to size-1 give single-octet pieces; for an empty or one-octet input this is the same as
  // the whole run.
  aRun(octets);
}

TIdBytes Brotli(const TIdBytes& aData) {
  // size goes in as the capacity of out and comes back as the encoded length, which the resize
  // then keeps.
  size_t size = BrotliEncoderMaxCompressedSize(aData.size());
  TIdBytes out(size);
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             aData.size(), aData.data(), &size, out.data()))
    throw std::runtime_error("brotli encoding failed");
  out.resize(size);
  return out;
}

// One zstd frame; aWindowLog > 0 sets the window it declares (streamed: its size unsaid, so
// the window is not shrunk to fit it).
TIdBytes Zstd(const TIdBytes& aData, int aWindowLog = 0) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (aWindowLog > 0) ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, aWindowLog);
  TIdBytes out(ZSTD_compressBound(aData.size()) + 64);
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer i{aData.data(), aData.size(), 0};
  // With a window set, the first call only continues the frame, so the encoder never learns the
  // total size in advance.
  size_t r = ZSTD_compressStream2(c, &o, &i, aWindowLog > 0 ? ZSTD_e_continue : ZSTD_e_end);
  // Forces the loop to run, so the frame is always ended by at least one ZSTD_e_end call.
  if (aWindowLog > 0 && !ZSTD_isError(r)) r = 1;  // then ended
  while (!ZSTD_isError(r) && r != 0) r = ZSTD_compressStream2(c, &o, &i, ZSTD_e_end);
  ZSTD_freeCCtx(c);
  if (ZSTD_isError(r)) throw std::runtime_error("zstd encoding failed");
  out.resize(o.pos);
  return out;
}

std::string Describe(const std::vector<size_t>& aCuts) {
  if (aCuts.empty()) return "whole";
  if (aCuts.size() == 1) return "cut at " + std::to_string(aCuts[0]);
  // ForEachSplit makes no other list of more than one cut.
  return "octet by octet";
}

}  // namespace

TEST(ContentDecoding, EverySplitDecodesToTheSameOctets) {
  const TIdBytes text = Payload(300);
  const TIdBytes other = Bytes("a second member");
  const TIdBytes gz = ZDeflate(text, 31);
  // Octets after a gzip member are dropped unless they begin another member; a lone 0x1F is
  // dropped too. Trailing octets after deflate and brotli bodies are ignored as well, unlike zstd
  // in the next test.
  struct Case {
    const char* Name;
    const char* Coding;
    TIdBytes Coded;
    TIdBytes Expected;
  } cases[] = {
      {"gzip", "gzip", gz, text},
      {"x-gzip", "x-gzip", gz, text},
      {"names ignore case", "GZip", gz, text},
      {"zlib-wrapped deflate", "deflate", ZDeflate(text, 15), text},
      {"empty body in gzip", "gzip", ZDeflate({}, 31), {}},
      {"two gzip members", "gzip", Cat({gz, ZDeflate(other, 31)}), Cat({text, other})},
      {"gzip then other octets", "gzip", Cat({gz, Bytes("\x1f junk \x1f\x8b")}), text},
      {"gzip then a lone 0x1F", "gzip", Cat({gz, Bytes("\x1f")}), text},
      {"deflate then other octets", "deflate", Cat({ZDeflate(text, 15), Bytes("zz")}), text},
      {"brotli", "br", Brotli(text), text},
      {"brotli then other octets", "br", Cat({Brotli(text), Bytes("zz")}), text},
      {"empty body in brotli", "br", Brotli({}), {}},
      {"zstd", "zstd", Zstd(text), text},
      {"two zstd frames", "zstd", Cat({Zstd(text), Zstd(other)}), Cat({text, other})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ForEachSplit(c.Coded, [&](const std::vector<size_t>& aCuts) {
      SCOPED_TRACE(Describe(aCuts));
      TIdBytes out = Bytes("kept>");  // decoded octets are appended
      ASSERT_TRUE(FeedCut(c.Coding, c.Coded, aCuts, out));
      ASSERT_TRUE(SameOctets(Cat({Bytes("kept>"), c.Expected}), out));
    });
    TIdBytes whole;
    // A limit of 0 does not bound the output here: the full 300 octets are expected back.
    ASSERT_TRUE(IdDecodeContent(c.Coding, c.Coded.data(), c.Coded.size(), whole, 0));
    EXPECT_TRUE(SameOctets(c.Expected, whole));
  }
}

TEST(ContentDecoding, CorruptAndCutBodiesFailWithTheSameWordsForEverySplit) {
  const TIdBytes text = Payload(300);
  const TIdBytes gz = ZDeflate(text, 31);
  TIdBytes flipped = gz;
  flipped[gz.size() - 6] ^= 0x01;  // the checksum no longer matches
  const TIdBytes zlib = ZDeflate(text, 15);
  const TIdBytes br = Brotli(text);
  const TIdBytes zst = Zstd(text);
  // A lone octet under deflate is reported as a cut body, whereas two octets that cannot form a
  // zlib header fail as an invalid header. Raw deflate counts as an invalid header, so "deflate"
  // bodies must be zlib-wrapped.
  struct Case {
    const char* Name;
    const char* Coding;
    TIdBytes Coded;
    const char* Message;
  } cases[] = {
      {"not gzip at all", "gzip", Bytes("not gzip at all"), "ZLib Error (-3)"},
      {"gzip with a bad checksum", "gzip", flipped, "ZLib Error (-3)"},
      {"gzip cut short", "gzip", TIdBytes(gz.begin(), gz.end() - 3), "ZLib Error (-5)"},
      {"second gzip member cut in its header", "gzip", Cat({gz, Bytes("\x1f\x8b\x08")}),
       "ZLib Error (-5)"},
      {"empty gzip body", "gzip", {}, "ZLib Error (-5)"},
      {"raw deflate under deflate", "deflate", ZDeflate(text, -15), "Error - invalid header"},
      {"plain text under deflate", "deflate", Bytes("xx"), "Error - invalid header"},
      {"deflate cut short", "deflate", TIdBytes(zlib.begin(), zlib.end() - 5), "ZLib Error (-5)"},
      {"a lone octet under deflate", "deflate", Bytes("x"), "ZLib Error (-5)"},
      {"not brotli", "br", Bytes("not brotli at all"), "Brotli Error: PADDING_2"},
      {"brotli cut short", "br", TIdBytes(br.begin(), br.end() - 3),
       "Brotli Error: the coded body ends early"},
      {"not zstd", "zstd", Bytes("not zstd at all"), "Zstd Error: Unknown frame descriptor"},
      {"zstd cut short", "zstd", TIdBytes(zst.begin(), zst.end() - 3),
       "Zstd Error: the coded body ends early"},
      {"zstd then other octets", "zstd", Cat({zst, Bytes("zz")}),
       "Zstd Error: Unknown frame descriptor"},
      // A frame asking for a 64 MiB window would make the decoder take that much memory.
      {"zstd window beyond 8 MiB", "zstd", Zstd(text, 26),
       "Zstd Error: Frame requires too much memory for decoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ForEachSplit(c.Coded, [&](const std::vector<size_t>& aCuts) {
      SCOPED_TRACE(Describe(aCuts));
      TIdBytes out;
      try {
        // The answer is ignored; the failure may come from Decode or from Finish, and either must
        // throw with the same message.
        FeedCut(c.Coding, c.Coded, aCuts, out);
        ADD_FAILURE() << "no failure";
      } catch (const EIdContentDecodingError& e) {
        EXPECT_EQ(e.Message(), c.Message);
      }
    });
    TIdBytes whole;
    try {
      IdDecodeContent(c.Coding, c.Coded.data(), c.Coded.size(), whole, 0);
      ADD_FAILURE() << "no failure";
    } catch (const EIdContentDecodingError& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
}

TEST(ContentDecoding, EndedSaysWhetherTheCodedBodyIsComplete) {
  const TIdBytes gz = ZDeflate(Bytes("hello"), 31);
  auto decoder = TIdContentDecoder::Create("gzip");
  TIdBytes out;
  ASSERT_TRUE(decoder->Decode(gz.data(), gz.size() - 1, out, 0));
  // Every octet but the trailer's last has been given, so the body is not yet complete; Ended
  // turns true with that octet, without Finish.
  EXPECT_FALSE(decoder->Ended());
  ASSERT_TRUE(decoder->Decode(gz.data() + gz.size() - 1, 1, out, 0));
  EXPECT_TRUE(decoder->Ended());
  EXPECT_EQ(out, Bytes("hello"));
}

// The decoded size is bounded, the bound itself allowed; a bomb (megabytes of zeros in a few
// kilobytes) stops at the bound instead of filling memory.
TEST(ContentDecoding, TheLimitBoundsTheDecodedBody) {
  const TIdBytes text = Payload(100000);
  const TIdBytes zeros(16 << 20, 0);
  const TIdBytes bomb = ZDeflate(zeros, 31, 9);
  struct Case {
    const char* Name;
    const char* Coding;
    TIdBytes Coded;
    int64_t Limit;
    bool Within;
  } cases[] = {
      {"below", "gzip", ZDeflate(text, 31), 99999, false},
      {"exactly", "gzip", ZDeflate(text, 31), 100000, true},
      {"a bomb", "gzip", bomb, 1 << 20, false},
      {"a brotli bomb", "br", Brotli(zeros), 1 << 20, false},
      {"a zstd bomb", "zstd", Zstd(zeros), 1 << 20, false},
      {"zstd exactly", "zstd", Zstd(text), 100000, true},
      // The frame's end comes with a full run of output: the body is still complete.
      {"zstd of whole runs", "zstd", Zstd(Payload(65536)), 65536, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Whole, in pieces of 1000 octets, and in pieces of 7.
    for (size_t piece : {c.Coded.size(), size_t{1000}, size_t{7}}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      std::vector<size_t> cuts;
      // A 2500-octet body in pieces of 1000 gets cuts at 1000 and 2000, giving pieces of 1000,
      // 1000 and 500; when the piece size is the whole body there are no cuts.
      for (size_t at = piece; at < c.Coded.size(); at += piece) cuts.push_back(at);
      TIdBytes out;
      EXPECT_EQ(FeedCut(c.Coding, c.Coded, cuts, out, c.Limit), c.Within);
      // Even when the limit is passed, the output never grows beyond it.
      EXPECT_LE(static_cast<int64_t>(out.size()), c.Limit);
    }
    TIdBytes whole;
    EXPECT_EQ(IdDecodeContent(c.Coding, c.Coded.data(), c.Coded.size(), whole, c.Limit), c.Within);
    EXPECT_LE(static_cast<int64_t>(whole.size()), c.Limit);
  }
}

TEST(ContentDecoding, OnlyKnownCodingsHaveADecoder) {
  for (const char* coding : {"gzip", "x-gzip", "deflate", "DEFLATE", "br", "zstd", "ZSTD"}) {
    // Decodes and Create agree on every name: case is ignored, but surrounding spaces, lists of
    // codings and "identity" are not recognised.
    EXPECT_TRUE(TIdContentDecoder::Decodes(coding)) << coding;
    EXPECT_NE(TIdContentDecoder::Create(coding), nullptr) << coding;
  }
  for (const char* coding : {"", "identity", "compress", "gzip, deflate", " gzip", "brotli"}) {
    EXPECT_FALSE(TIdContentDecoder::Decodes(coding)) << coding;
    EXPECT_EQ(TIdContentDecoder::Create(coding), nullptr) << coding;
  }
  TIdBytes out;
  const uint8_t octet = 'x';
  // IdDecodeContent reports an unknown coding with the same exception type it uses for bad bodies.
  EXPECT_THROW(IdDecodeContent("compress", &octet, 1, out, 0), EIdContentDecodingError);
}
