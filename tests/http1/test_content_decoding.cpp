// Content decoding fed in pieces: every split of small bodies decodes to the same octets,
// failures carry the decoding library's words whatever the split, and the decoded size is
// bounded.
#include <gtest/gtest.h>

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
  auto decoder = TIdContentDecoder::Create(aCoding);
  if (!decoder) throw std::runtime_error("no decoder for " + aCoding);
  size_t at = 0;
  std::vector<size_t> cuts = aCuts;
  cuts.push_back(aInput.size());
  for (size_t cut : cuts) {
    // Each piece in memory of its own, as pieces arrive: nothing may be read past its end.
    const TIdBytes piece(aInput.begin() + at, aInput.begin() + cut);
    if (!decoder->Decode(piece.data(), piece.size(), aOutput, aLimit)) return false;
    at = cut;
  }
  if (aFinish) decoder->Finish();
  return true;
}

// Every way of cutting aInput that the tests try: whole, in two at each offset, octet by octet.
void ForEachSplit(const TIdBytes& aInput,
                  const std::function<void(const std::vector<size_t>&)>& aRun) {
  aRun({});
  for (size_t i = 0; i <= aInput.size(); ++i) aRun({i});
  std::vector<size_t> octets;
  for (size_t i = 1; i < aInput.size(); ++i) octets.push_back(i);
  aRun(octets);
}

std::string Describe(const std::vector<size_t>& aCuts) {
  if (aCuts.empty()) return "whole";
  if (aCuts.size() == 1) return "cut at " + std::to_string(aCuts[0]);
  return "octet by octet";
}

}  // namespace

TEST(ContentDecoding, EverySplitDecodesToTheSameOctets) {
  const TIdBytes text = Payload(300);
  const TIdBytes other = Bytes("a second member");
  const TIdBytes gz = ZDeflate(text, 31);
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ForEachSplit(c.Coded, [&](const std::vector<size_t>& aCuts) {
      SCOPED_TRACE(Describe(aCuts));
      TIdBytes out;
      try {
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
  EXPECT_FALSE(decoder->Ended());
  ASSERT_TRUE(decoder->Decode(gz.data() + gz.size() - 1, 1, out, 0));
  EXPECT_TRUE(decoder->Ended());
  EXPECT_EQ(out, Bytes("hello"));
}

// The decoded size is bounded, the bound itself allowed; a bomb (megabytes of zeros in a few
// kilobytes) stops at the bound instead of filling memory.
TEST(ContentDecoding, TheLimitBoundsTheDecodedBody) {
  const TIdBytes text = Payload(100000);
  const TIdBytes bomb = ZDeflate(TIdBytes(16 << 20, 0), 31, 9);
  struct Case {
    const char* Name;
    TIdBytes Coded;
    int64_t Limit;
    bool Within;
  } cases[] = {
      {"below", ZDeflate(text, 31), 99999, false},
      {"exactly", ZDeflate(text, 31), 100000, true},
      {"a bomb", bomb, 1 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    for (size_t piece : {c.Coded.size(), size_t{1000}, size_t{7}}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      std::vector<size_t> cuts;
      for (size_t at = piece; at < c.Coded.size(); at += piece) cuts.push_back(at);
      TIdBytes out;
      EXPECT_EQ(FeedCut("gzip", c.Coded, cuts, out, c.Limit), c.Within);
      EXPECT_LE(static_cast<int64_t>(out.size()), c.Limit);
    }
    TIdBytes whole;
    EXPECT_EQ(IdDecodeContent("gzip", c.Coded.data(), c.Coded.size(), whole, c.Limit), c.Within);
    EXPECT_LE(static_cast<int64_t>(whole.size()), c.Limit);
  }
}

TEST(ContentDecoding, OnlyKnownCodingsHaveADecoder) {
  for (const char* coding : {"gzip", "x-gzip", "deflate", "DEFLATE"}) {
    EXPECT_TRUE(TIdContentDecoder::Decodes(coding)) << coding;
    EXPECT_NE(TIdContentDecoder::Create(coding), nullptr) << coding;
  }
  for (const char* coding : {"", "identity", "br", "compress", "gzip, deflate", " gzip"}) {
    EXPECT_FALSE(TIdContentDecoder::Decodes(coding)) << coding;
    EXPECT_EQ(TIdContentDecoder::Create(coding), nullptr) << coding;
  }
  TIdBytes out;
  const uint8_t octet = 'x';
  EXPECT_THROW(IdDecodeContent("br", &octet, 1, out, 0), EIdContentDecodingError);
}
