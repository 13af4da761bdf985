#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "net/IdBuffer.h"

namespace {

TIdBytes B(const std::string& s) {
  return TIdBytes(s.begin(), s.end());
}
std::string S(const TIdBytes& b) {
  return std::string(b.begin(), b.end());
}

}  // namespace

// Storage growth, head movement and compaction, step by step.
TEST(IdBuffer, GrowthCompactionAndShrink) {
  TIdBuffer buf;
  buf.SetGrowthFactor(8);
  buf.Write(B("abcd"));  // empty buffer: the storage becomes exactly the bytes
  EXPECT_EQ(buf.Capacity(), 4);
  buf.Write(B("ef"));  // too little room: size + new + growth
  EXPECT_EQ(buf.Capacity(), 4 + 2 + 8);
  buf.Remove(3);  // head moves, no copy
  EXPECT_EQ(buf.HeadIndex(), 3);
  EXPECT_EQ(buf.Size(), 3);
  buf.Write(B("g"));  // append compacts first (without shrinking)
  EXPECT_EQ(buf.HeadIndex(), 0);
  EXPECT_EQ(buf.Capacity(), 14);
  EXPECT_EQ(buf.ExtractToString(), "defg");
  EXPECT_EQ(buf.Capacity(), 0);  // removing everything releases the storage

  buf.Write(B(std::string(40, 'x')));
  buf.Remove(9);  // head past the growth factor: compacts and shrinks to size + growth
  EXPECT_EQ(buf.HeadIndex(), 0);
  EXPECT_EQ(buf.Size(), 31);
  EXPECT_EQ(buf.Capacity(), 31 + 8);  // spare room 9 > 8: cut to size + growth
  EXPECT_THROW(buf.SetCapacity(10), EIdException);
}

// Receiving in place, and storage kept across batches up to the retained size.
TEST(IdBuffer, InPlaceWritesAndRetainedStorage) {
  TIdBuffer buf;
  buf.SetGrowthFactor(8);
  buf.SetRetainCapacity(64);
  std::memcpy(buf.PrepareWrite(10), "0123456789", 10);
  buf.CommitWrite(4);  // only what arrived counts
  EXPECT_EQ(buf.Size(), 4);
  buf.Remove(1);
  std::memcpy(buf.PrepareWrite(3), "abc", 3);  // compacts first, like Write
  buf.CommitWrite(3);
  EXPECT_EQ(buf.HeadIndex(), 0);
  EXPECT_EQ(buf.ExtractToString(), "123abc");
  const int kept = buf.Capacity();
  EXPECT_GT(kept, 0);  // emptied, but small enough to keep
  buf.Write(B("xy"));
  EXPECT_EQ(buf.Capacity(), kept);
  EXPECT_EQ(buf.ExtractToString(), "xy");
  EXPECT_EQ(buf.Capacity(), kept);
  buf.Clear();  // an explicit clear always releases
  EXPECT_EQ(buf.Capacity(), 0);

  buf.Write(B(std::string(100, 'z')));  // beyond the retained size: released when emptied
  buf.Remove(100);
  EXPECT_EQ(buf.Capacity(), 0);
}

TEST(IdBuffer, ExtractionAndSearchTable) {
  struct TCase {
    const char* Name;
    std::function<std::string(TIdBuffer&)> Run;
    std::string Expected;  // result, or the exception message
  };
  const TCase cases[] = {
      {"all bytes", [](TIdBuffer& b) { return b.ExtractToString(-1); }, "hello world"},
      {"count",
       [](TIdBuffer& b) {
         std::string text = b.ExtractToString(5);
         return text + "|" + std::to_string(b.Size());
       },
       "hello|6"},
      {"zero count", [](TIdBuffer& b) { return b.ExtractToString(0) + std::to_string(b.Size()); },
       "11"},
      {"too many", [](TIdBuffer& b) { return b.ExtractToString(20); },
       "Not enough data in buffer. (20/11)"},
      {"copy at index stays",
       [](TIdBuffer& b) {
         TIdBytes out = B(">");
         b.ExtractToBytes(out, 5, true, 6);
         return S(out) + std::to_string(b.Size());
       },
       ">world11"},
      {"overwrite without append",
       [](TIdBuffer& b) {
         TIdBytes out = B("1234567");
         b.ExtractToBytes(out, 3, false);
         return S(out);
       },
       "hel4567"},
      {"index of pattern", [](TIdBuffer& b) { return std::to_string(b.IndexOf(B("wor"))); }, "6"},
      {"index from start", [](TIdBuffer& b) { return std::to_string(b.IndexOf(uint8_t('o'), 5)); },
       "7"},
      {"absent", [](TIdBuffer& b) { return std::to_string(b.IndexOf(B("xyz"))); }, "-1"},
      {"empty pattern", [](TIdBuffer& b) { return std::to_string(b.IndexOf(TIdBytes{})); },
       "Buffer terminator must be specified."},
      {"bad start", [](TIdBuffer& b) { return std::to_string(b.IndexOf(B("h"), 11)); },
       "Buffer start position is invalid."},
      {"peek", [](TIdBuffer& b) { return std::string(1, char(b.PeekByte(4))); }, "o"},
      {"peek out of range", [](TIdBuffer& b) { return std::to_string(b.PeekByte(11)); },
       "Index out of bounds."},
      {"relative to head",
       [](TIdBuffer& b) {
         b.Remove(6);
         return std::to_string(b.IndexOf(B("ld")));
       },
       "3"},
  };
  for (const auto& c : cases) {
    TIdBuffer buf;
    buf.Write(B("hello world"));
    std::string got;
    try {
      got = c.Run(buf);
    } catch (const EIdException& e) {
      got = e.Message();
    }
    EXPECT_EQ(got, c.Expected) << c.Name;
  }
}

TEST(IdBuffer, EmptyBufferAndRemovalCallback) {
  int removed = 0;
  TIdBuffer buf([&](TObject*, int n) { removed += n; });
  EXPECT_EQ(buf.IndexOf(B("x")), -1);
  EXPECT_EQ(buf.ExtractToString(1 - 1), "");
  try {
    buf.PeekByte(0);
    FAIL();
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), "No bytes in buffer.");
  }
  try {
    TIdBytes out;
    buf.ExtractToBytes(out, 5);
    FAIL();
  } catch (const EIdNotEnoughDataInBuffer& e) {
    EXPECT_STREQ(e.what(), "Not enough data in buffer. (5/0)");
  }
  buf.Write(B("abc"));
  TIdBytes out;
  EXPECT_THROW(buf.ExtractToBytes(out, 5), EIdNotEnoughDataInBuffer);
  buf.ExtractToBytes(out, 2);
  buf.Remove(10);
  EXPECT_EQ(removed, 2 + 10);
  EXPECT_EQ(buf.Size(), 0);
}

TEST(IdBuffer, IntegersStreamsAndText) {
  TIdBuffer buf;
  buf.WriteUInt16(0x0102);
  buf.WriteUInt32(0x03040506, false);
  buf.WriteUInt64(0x0708090A0B0C0D0EULL);
  EXPECT_EQ(buf.PeekByte(0), 1);
  EXPECT_EQ(buf.PeekByte(2), 6);  // host order is little-endian
  EXPECT_EQ(buf.ExtractToUInt16(), 0x0102);
  EXPECT_EQ(buf.ExtractToUInt32(-1, false), 0x03040506u);
  EXPECT_EQ(buf.ExtractToUInt64(), 0x0708090A0B0C0D0EULL);

  buf.Write(std::string("caf\xC3\xA9"), encUTF8);
  EXPECT_EQ(buf.Size(), 5);
  EXPECT_EQ(buf.ExtractToString(-1, encASCII), "caf??");
  buf.Write(std::string("caf\xC3\xA9"), enc8Bit);
  EXPECT_EQ(buf.Size(), 4);
  TMemoryStream stream;
  buf.ExtractToStream(&stream, 2);
  buf.SaveToStream(stream);
  EXPECT_EQ(stream.Size(), 4);
  EXPECT_EQ(buf.Size(), 2);
}

TEST(IdBuffer, TooMuchData) {
  TIdBuffer buf;
  buf.Write(B("abc"));
  // A stream whose announced length would pass 2147483647 buffered bytes is refused up front.
  TMemoryStream stream;
  try {
    buf.Write(stream, 2147483647LL);
    FAIL();
  } catch (const EIdTooMuchDataInBuffer& e) {
    EXPECT_STREQ(e.what(), "Too much data in buffer.");
  }
  EXPECT_EQ(buf.Size(), 3);
}
