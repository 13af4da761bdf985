// The lines -v prints under a frame: nghttp's forms for each payload, and nothing unsafe or
// out of bounds for payloads that are short or carry control characters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/fetch_frames.h"

namespace {

// One row per frame: the type and flags bytes, the payload, the flag names expected from
// FrameFlagNames, and the expected payload text.
struct TCase {
  uint8_t Type, Flags;
  std::vector<uint8_t> Payload;
  const char* Flagnames;
  // '|' separates the expected lines. An empty text means nothing is printed beyond the header
  // line.
  const char* Text;
};

}  // namespace

TEST(FrameText, PayloadsAsNghttpPrintsThem) {
  // Ten spaces, put in front of every expected line.
  const std::string in = "          ";
  // The WINDOW_UPDATE row masks the reserved top bit, so 0x80008000 reads as 0x8000, which is
  // 32768.
  const TCase cases[] = {
      {4,
       0x00,
       {0, 3, 0, 0, 0, 100, 0, 4, 0, 0, 0xFF, 0xFF, 0, 0x2A, 0, 0, 0, 7},
       "",
       "(niv=3)\n|[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100]\n|"
       "[SETTINGS_INITIAL_WINDOW_SIZE(0x04):65535]\n|[UNKNOWN(0x2a):7]\n"},
      {4, 0x01, {}, "ACK", "(niv=0)\n"},
      {8, 0x00, {0x80, 0, 0x80, 0}, "", "(window_size_increment=32768)\n"},  // reserved bit off
      {3, 0x00, {0, 0, 0, 8}, "", "(error_code=CANCEL(0x08))\n"},
      {3, 0x00, {0, 0, 0, 0x42}, "", "(error_code=unknown(0x42))\n"},
      {7,
       0x00,
       {0, 0, 0, 5, 0, 0, 0, 1, 'n', 'o', '\x1b', '[', '2', 'J', 0xC3},
       "",
       "(last_stream_id=5, error_code=PROTOCOL_ERROR(0x01), opaque_data(7)=[no.[2J.])\n"},
      {7,
       0x00,
       {0x80, 0, 0, 0, 0, 0, 0, 0},
       "",
       "(last_stream_id=0, error_code=NO_ERROR(0x00), opaque_data(0)=[])\n"},
      {6, 0x01, {0, 1, 2, 3, 0xAB, 0xCD, 0xEF, 0xFF}, "ACK", "(opaque_data=00010203abcdefff)\n"},
      {2, 0x00, {0x80, 0, 0, 3, 15}, "", "(dep_stream_id=3, weight=16, exclusive=1)\n"},
      {1,
       0x2D,
       {2, 0, 0, 0, 11, 255, 0x82, 0, 0},
       "END_STREAM | END_HEADERS | PADDED | PRIORITY",
       "(padlen=2, dep_stream_id=11, weight=256, exclusive=0)\n"},
      {1, 0x04, {0x82}, "END_HEADERS", "(padlen=0)\n"},
      {5, 0x04, {0, 0, 0, 2, 0x82}, "END_HEADERS", "(padlen=0, promised_stream_id=2)\n"},
      {0, 0x09, {1, 'x', 0}, "END_STREAM | PADDED", ""},
      {9, 0x04, {0x82}, "END_HEADERS", ""},
      // Too short for their type: the header line alone.
      {7, 0x00, {0, 0, 0, 1}, "", ""},
      {8, 0x00, {0, 1}, "", ""},
      {6, 0x00, {1, 2, 3}, "", ""},
      {1, 0x28, {0, 0, 0}, "PADDED | PRIORITY", ""},
      {1, 0x08, {}, "PADDED", ""},
      {3, 0x00, {}, "", ""},
      {0x10, 0xFF, {1, 2}, "", ""},
  };
  for (const TCase& c : cases) {
    std::string want;
    // Example: "(niv=0)\n" has no bar, so the whole text becomes one indented line. The SETTINGS
    // row gives four lines.
    for (const char* p = c.Text; *p;) {
      const char* bar = std::strchr(p, '|');
      const std::string line = bar ? std::string(p, bar) : std::string(p);
      want += in + line;
      // Without a bar, p moves onto the terminating NUL and the loop ends.
      p = bar ? bar + 1 : p + line.size();
    }
    // The cases have no names, so failures are labelled with their type and flags.
    SCOPED_TRACE("type " + std::to_string(c.Type) + " flags " + std::to_string(c.Flags));
    EXPECT_EQ(FrameFlagNames(c.Type, c.Flags), c.Flagnames);
    // An empty payload passes a size of 0.
    EXPECT_EQ(FramePayloadText(c.Type, c.Flags, c.Payload.data(),
                               static_cast<uint32_t>(c.Payload.size())),
              want);
  }
}
