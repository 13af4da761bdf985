// The Huffman code table, the table-driven decoder against the bit-by-bit tree walk, and
// the encoder.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "TestUtil.h"
#include "http2/engine/qelHTTP2_Huffman.h"
#include "platform/Exception.h"

namespace {

std::string Decode(const TIdBytes& b) {
  std::string out;
  HuffmanDecode(b.data(), b.size(), out);
  return out;
}

// "ok:<text>" or "error:<message>".
template <class F>
std::string Outcome(F&& f) {
  try {
    return "ok:" + f();
  } catch (const Exception& e) {
    return "error:" + e.Message();
  }
}

}  // namespace

// The code is canonical (codes of one length are consecutive, in symbol order, following the
// shorter ones) and complete (Kraft sum exactly 1): a typo in the table breaks one of these.
TEST(HuffmanCode, TableIsCanonicalAndComplete) {
  uint64_t code = 0;
  int length = 0;
  double kraft = 0;
  for (int bits = 5; bits <= 30; ++bits) {
    for (int sym = 0; sym <= HUFFMAN_EOS; ++sym) {
      if (HuffmanCodes[sym].Bits != bits) continue;
      code <<= bits - length;
      length = bits;
      EXPECT_EQ(HuffmanCodes[sym].Code, code) << "symbol " << sym;
      ++code;
      kraft += 1.0 / static_cast<double>(1ull << bits);
    }
  }
  EXPECT_DOUBLE_EQ(kraft, 1.0);
  EXPECT_EQ(HuffmanCodes[HUFFMAN_EOS].Code, 0x3fffffffu);
}

TEST(HuffmanCode, TreeBuildRejectsACodeEndingOnAnExistingNode) {
  const TqelHTTP2_HuffmanCode clash[] = {{0x0, 1}, {0x0, 1}};
  EXPECT_THROW(
      try { BuildHuffmanTree(clash, 2); } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "TreeNode alreay occupied");
        throw;
      },
      Exception);
}

TEST(Huffman, KnownStringsAndErrors) {
  struct {
    const char* coded;
    const char* outcome;
  } cases[] = {
      {"a8eb10649cbf", "ok:no-cache"},
      {"f1e3c2e5f23a6ba0ab90f4ff", "ok:www.example.com"},
      {"07", "ok:0"},
      {"", "ok:"},
      {"ff", "error:Padding exceeds 7 bits"},
      {"06", "error:Invalid padding"},
      {"fffffffc", "error:Encountered EOS in huffman code"},  // 30 ones
      {"1fffffffff", "error:Encountered EOS in huffman code"},
  };
  for (const auto& c : cases) {
    const TIdBytes b = Hex(c.coded);
    EXPECT_EQ(Outcome([&] { return Decode(b); }), c.outcome) << c.coded;
    EXPECT_EQ(Outcome([&] { return HuffmanDecodeTree(b.data(), b.size()); }), c.outcome);
  }
}

TEST(Huffman, EncodesWithOnePaddingAndRoundTripsEveryOctet) {
  const std::string text = "no-cache";
  TIdBytes out(GetHuffmanLength(text));
  EXPECT_EQ(HuffmanEncode(out.data(), reinterpret_cast<const uint8_t*>(text.data()), text.size()),
            6);
  EXPECT_EQ(ToHex(out), "a8eb10649cbf");

  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  TIdBytes coded(GetHuffmanLength(all));
  HuffmanEncode(coded.data(), reinterpret_cast<const uint8_t*>(all.data()), all.size());
  EXPECT_EQ(Decode(coded), all);
  EXPECT_EQ(HuffmanEncode(coded.data(), nullptr, 0), 0);
}

// The fast decoder must agree with the tree walk on any input, valid or not.
TEST(Huffman, TableDecoderMatchesTreeWalkOnRandomInput) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    TIdBytes b(rng() % 12);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    if (round % 2) {  // biased toward valid codes: encode random text, then maybe flip a bit
      std::string text(rng() % 20, ' ');
      for (auto& ch : text)
        ch = static_cast<char>(rng() % (round % 4 == 1 ? 256 : 96) + 32 * (round % 4 != 1));
      b.assign(GetHuffmanLength(text), 0);
      HuffmanEncode(b.data(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
      if (!b.empty() && round % 3 == 0) b[rng() % b.size()] ^= 1 << (rng() % 8);
    }
    ASSERT_EQ(Outcome([&] { return Decode(b); }),
              Outcome([&] { return HuffmanDecodeTree(b.data(), b.size()); }))
        << ToHex(b);
  }
}

// The one-pass shorter form: the same octets as the full encoder when they are fewer than
// the limit, else -1, and never more than limit + 7 octets of scratch (an exact-size heap
// buffer, so that the sanitizer sees an overrun).
TEST(Huffman, ShorterFormMatchesTheEncoderWithinItsScratch) {
  std::mt19937 rng(11);
  for (int round = 0; round < 5000; ++round) {
    std::string text(rng() % 90, ' ');
    for (auto& ch : text) ch = static_cast<char>(round % 3 ? rng() % 26 + 'a' : rng() % 256);
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    const size_t limit = round % 2 ? text.size() : rng() % 100;
    const int full = GetHuffmanLength(text);
    TIdBytes expected(full);
    HuffmanEncode(expected.data(), data, text.size());
    auto scratch = std::make_unique<uint8_t[]>(limit + 7);
    const int got = HuffmanEncodeShorter(scratch.get(), data, text.size(), limit);
    if (static_cast<size_t>(full) < limit) {
      ASSERT_EQ(got, full) << text;
      ASSERT_EQ(TIdBytes(scratch.get(), scratch.get() + got), expected);
    } else {
      ASSERT_EQ(got, -1) << text << " limit " << limit;
    }
  }
}
