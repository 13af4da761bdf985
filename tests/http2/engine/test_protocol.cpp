// Octet routines and the protocol exception.
#include <gtest/gtest.h>

#include "TestUtil.h"
#include "http2/engine/qelHTTP2_Const.h"
#include "http2/engine/qelHTTP2_Helpers.h"
#include "http2/engine/qelHTTP2_Types.h"

// Each case reads width octets from offset as one big-endian int32: "00004000" from offset 1 over
// three octets is 0x004000 = 16384, four 0xff octets come back as -1 through the sign bit, and a
// width of 5 over four octets is expected to give 0.
TEST(BigEndian, ReadsFieldsOfEachWidth) {
  struct {
    const char* bytes;
    int width, offset;
    int32_t want;
  } cases[] = {
      {"ffffffff", 4, 0, -1}, {"00004000", 3, 1, 16384},
      {"00004000", 5, 0, 0},  {"80000000", 4, 0, INT32_MIN},
      {"012c", 2, 0, 300},    {"7fffffff", 4, 0, 2147483647},
      {"aa", 1, 0, 0xaa},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetBigEndianValue(Hex(c.bytes), c.width, c.offset), c.want) << c.bytes;
}

// 300 = 0x012c fills two octets exactly; writing 5 over four octets at offset 5 zeroes octets 5 to
// 7 and puts 5 in the last, leaving octets 0 to 4 at 0xEE.
TEST(BigEndian, WritesRightAlignedAndClearsTheField) {
  TIdBytes b(2);
  SetBigEndianValue(300, 0, 2, b);
  EXPECT_EQ(ToHex(b), "012c");
  TIdBytes nine(9, 0xEE);
  SetBigEndianValue(5, 5, 4, nine);
  EXPECT_EQ(ToHex(nine), "eeeeeeeeee00000005");
}

// The top bit of a four-octet stream identifier is reserved, so masking the read value with
// 0x7FFFFFFF turns 0x80000000 into stream 0.
TEST(BigEndian, ReservedBitOfAStreamIdentifierMasksToZero) {
  const TIdBytes id = Hex("80000000");
  EXPECT_EQ(GetBigEndianValue(id, 4, 0) & 0x7FFFFFFF, 0);
}

// Octets above 0x7f, the two-octet UTF-8 é among them, go to bytes and back one for one, so eight
// in gives eight out and a count of eight.
TEST(Text, OctetsTravelUnchanged) {
  const std::string odd("\xff\x80 caf\xc3\xa9", 8);
  TIdBytes b;
  AnsiStringToBytes(odd, b);
  EXPECT_EQ(b.size(), 8u);
  EXPECT_EQ(BytesToUTF8String(b), odd);
  EXPECT_EQ(GetAsciiByteCount(odd), 8);
}

TEST(ProtocolException, CarriesCodeAnswerAndStream) {
  try {
    RaiseHTTP2Exception(h2erFRAME_SIZE_ERROR, "Frame Size Error.", h2errRST_STREAM, 7);
    FAIL();
  } catch (const TqelHTTP2Exception& e) {
    EXPECT_EQ(e.Message(), "Frame Size Error.");
    EXPECT_EQ(e.ErrorCode(), h2erFRAME_SIZE_ERROR);
    EXPECT_EQ(e.ErrorResponse(), h2errRST_STREAM);
    EXPECT_EQ(e.StreamIdentifier(), 7);
  }
  // Wire values of an error code and a frame type, and a method's name, pinned so that a shifted
  // enum shows up here.
  EXPECT_EQ(h2erHTTP_1_1_REQUIRED, 0xd);
  EXPECT_EQ(h2ftCONTINUATION, 9);
  EXPECT_STREQ(H2MethodNames[h2mePatch], "PATCH");
}
