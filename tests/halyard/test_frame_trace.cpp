// The frames of a connection read from its octets as `halyard fetch -v` prints them: nghttp's
// forms for each payload, the fields of header blocks, a recorded exchange read back in any
// split, and nothing unsafe or out of bounds for short or hostile payloads.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "halyard/frame_trace.h"
#include "halyard_test_paths.h"

using namespace halyard;
using namespace halyard::detail;

namespace {

using Octets = std::vector<uint8_t>;
const std::string kIn = "          ";

Octets Frame(uint8_t aType, uint8_t aFlags, uint32_t aStream, const Octets& aPayload) {
  const size_t n = aPayload.size();
  Octets f = {uint8_t(n >> 16),
              uint8_t(n >> 8),
              uint8_t(n),
              aType,
              aFlags,
              uint8_t(aStream >> 24),
              uint8_t(aStream >> 16),
              uint8_t(aStream >> 8),
              uint8_t(aStream)};
  f.insert(f.end(), aPayload.begin(), aPayload.end());
  return f;
}

// A field as an HPACK literal without indexing, new name, no Huffman (short strings only).
Octets Literal(const std::string& aName, const std::string& aValue) {
  Octets o = {0, uint8_t(aName.size())};
  o.insert(o.end(), aName.begin(), aName.end());
  o.push_back(uint8_t(aValue.size()));
  o.insert(o.end(), aValue.begin(), aValue.end());
  return o;
}

Octets Cat(std::initializer_list<Octets> aParts) {
  Octets out;
  for (const Octets& p : aParts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Octets kPreface = [] {
  const char* p = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  return Octets(p, p + 24);
}();

// A frame as -v prints it: the header line without its time, then the summary.
std::string Printed(const FrameInfo& aInfo) {
  char line[160];
  std::snprintf(line, sizeof line, "%s %s frame <length=%u, flags=0x%02x, stream_id=%u>\n",
                aInfo.sent ? "send" : "recv", aInfo.type_name.c_str(), aInfo.length, aInfo.flags,
                aInfo.stream);
  return line + aInfo.summary;
}

// Feeds aOctets cut at aCuts (ascending), each piece in memory of its own.
std::vector<TTracedFrame> FeedCut(TFrameTrace& aTrace, bool aSent, const Octets& aOctets,
                                  std::vector<size_t> aCuts) {
  std::vector<TTracedFrame> frames;
  aCuts.push_back(aOctets.size());
  size_t at = 0;
  for (size_t cut : aCuts) {
    const Octets piece(aOctets.begin() + at, aOctets.begin() + cut);
    for (TTracedFrame& f : aTrace.Feed(aSent, piece.data(), piece.size())) frames.push_back(f);
    at = cut;
  }
  return frames;
}

Octets ReadFile(const std::filesystem::path& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  return Octets(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path Data(const char* aName) {
  return std::filesystem::path(HALYARD_SOURCE_DIR) / "tests" / "halyard" / "data" / aName;
}

// The frames of a `fetch -v` transcript, one direction's: each frame's lines with the time
// taken off its header line ("[   0.004] recv ..."); other lines ("* Connected ...") skipped.
std::vector<std::string> TranscriptFrames(const std::string& aText, bool aSent) {
  std::vector<std::string> frames;
  std::istringstream in(aText);
  std::string line;
  bool keep = false;
  while (std::getline(in, line)) {
    if (line.rfind('[', 0) == 0) {
      line = line.substr(line.find("] ") + 2);
      keep = line.rfind(aSent ? "send " : "recv ", 0) == 0;
      if (keep) frames.push_back(line + "\n");
    } else if (keep && line.rfind(kIn, 0) == 0) {
      frames.back() += line + "\n";
    }
  }
  return frames;
}

}  // namespace

TEST(FrameTrace, PayloadLinesAsNghttpPrintsThem) {
  struct TCase {
    uint8_t Type, Flags;
    Octets Payload;
    const char* Flagnames;
    const char* Text;  // lines separated by '|', each indented when compared
  };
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
    for (const char* p = c.Text; *p;) {
      const char* bar = std::strchr(p, '|');
      const std::string line = bar ? std::string(p, bar) : std::string(p);
      want += kIn + line;
      p = bar ? bar + 1 : p + line.size();
    }
    SCOPED_TRACE("type " + std::to_string(c.Type) + " flags " + std::to_string(c.Flags));
    EXPECT_EQ(FrameFlagNames(c.Type, c.Flags), c.Flagnames);
    EXPECT_EQ(FramePayloadText(c.Type, c.Flags, c.Payload.data(),
                               static_cast<uint32_t>(c.Payload.size())),
              want);
  }
  EXPECT_EQ(FrameTypeName(0), "DATA");
  EXPECT_EQ(FrameTypeName(9), "CONTINUATION");
  EXPECT_EQ(FrameTypeName(10), "UNKNOWN(10)");
}

// Octets recorded between `halyard fetch -v --http2-prior-knowledge` (two requests) and
// nghttpd, read back in every split, give the lines the tool printed for them.
TEST(FrameTrace, RecordedExchangeReadsAsFetchVerbosePrintedIt) {
  const Octets sent = ReadFile(Data("fetch_v_client.bin"));
  const Octets received = ReadFile(Data("fetch_v_server.bin"));
  const Octets transcript = ReadFile(Data("fetch_v.txt"));
  ASSERT_FALSE(sent.empty());
  ASSERT_FALSE(received.empty());
  const std::string text(transcript.begin(), transcript.end());
  for (bool aSent : {true, false}) {
    SCOPED_TRACE(aSent ? "sent" : "received");
    const Octets& octets = aSent ? sent : received;
    const std::vector<std::string> want = TranscriptFrames(text, aSent);
    ASSERT_GE(want.size(), 5u);
    std::vector<std::vector<size_t>> splits = {{}};
    for (size_t i = 1; i < octets.size(); ++i) splits.push_back({i});
    splits.emplace_back();
    for (size_t i = 1; i < octets.size(); ++i) splits.back().push_back(i);
    for (const auto& cuts : splits) {
      SCOPED_TRACE(cuts.size() == 1 ? "cut at " + std::to_string(cuts[0])
                                    : std::to_string(cuts.size() + 1) + " pieces");
      TFrameTrace trace;
      std::vector<std::string> got;
      for (const TTracedFrame& f : FeedCut(trace, aSent, octets, cuts)) {
        EXPECT_EQ(f.Info.sent, aSent);
        got.push_back(Printed(f.Info));
      }
      ASSERT_EQ(got, want);
    }
  }
}

// A header block's fields go with the frame that ends it, whatever carries the fragment
// (padding, priority, a promised stream, CONTINUATION frames); DATA is reported without its
// payload being needed.
TEST(FrameTrace, HeaderBlocksAndTheFramesAroundThem) {
  const Octets status = Literal(":status", "200");
  const Octets type = Literal("content-type", "text/plain");
  const Octets server = Cat({
      Frame(1, 0x00, 1, status),                                      // no END_HEADERS yet
      Frame(9, 0x04, 1, type),                                        // ends the block
      Frame(1, 0x2C, 3, Cat({{1, 0x80, 0, 0, 1, 15}, status, {0}})),  // PADDED | PRIORITY
      Frame(5, 0x04, 1, Cat({{0, 0, 0, 2}, Literal(":path", "/p")})),
      Frame(0, 0x01, 1, Octets(40000, 'x')),
      Frame(0, 0x00, 3, {}),
  });
  TFrameTrace trace;
  const std::vector<TTracedFrame> frames = FeedCut(trace, false, server, {5, 100, 20000});
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_FALSE(frames[0].HeaderBlock);
  EXPECT_EQ(frames[0].Info.summary, kIn + "(padlen=0)\n");
  EXPECT_TRUE(frames[1].HeaderBlock);
  EXPECT_EQ(frames[1].Fields, (Headers{{":status", "200"}, {"content-type", "text/plain"}}));
  EXPECT_EQ(frames[1].Info.summary,
            kIn + "; END_HEADERS\n" + kIn + ":status: 200\n" + kIn + "content-type: text/plain\n");
  EXPECT_EQ(frames[2].Fields, (Headers{{":status", "200"}}));
  EXPECT_EQ(frames[2].Info.stream, 3u);
  EXPECT_EQ(frames[3].Fields, (Headers{{":path", "/p"}}));
  EXPECT_EQ(frames[3].Info.summary, kIn + "; END_HEADERS\n" + kIn +
                                        "(padlen=0, promised_stream_id=2)\n" + kIn + ":path: /p\n");
  EXPECT_EQ(frames[4].Info.length, 40000u);
  EXPECT_EQ(frames[4].Info.summary, kIn + "; END_STREAM\n");
  EXPECT_FALSE(frames[4].HeaderBlock);
  EXPECT_EQ(frames[5].Info.length, 0u);
  EXPECT_EQ(frames[5].Info.summary, "");
}

// A block that does not decode says why, and its direction reports nothing more (the header
// table is lost); the other direction goes on, and a new connection starts afresh.
TEST(FrameTrace, UndecodableBlockEndsItsDirection) {
  const Octets good = Frame(1, 0x05, 1, Literal(":method", "GET"));
  const Octets bad = Frame(1, 0x05, 3, {0xBF});  // index 63: not in any table
  TFrameTrace trace;
  ASSERT_EQ(trace.Feed(true, kPreface.data(), kPreface.size()).size(), 0u);
  const Octets sent = Cat({bad, good});
  std::vector<TTracedFrame> frames = trace.Feed(true, sent.data(), sent.size());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].HeaderBlock);
  EXPECT_NE(frames[0].Info.summary.find(kIn + "(header block not decodable: "), std::string::npos)
      << frames[0].Info.summary;
  EXPECT_TRUE(trace.Feed(true, good.data(), good.size()).empty());
  EXPECT_EQ(trace.Feed(false, good.data(), good.size()).size(), 1u);

  trace.Reset();
  const Octets again = Cat({kPreface, good});
  frames = trace.Feed(true, again.data(), again.size());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Fields, (Headers{{":method", "GET"}}));
}

TEST(FrameTrace, ResponseHeadSizeCountsAsCurlDoes) {
  const Headers fields = {{":status", "302"}, {"location", "/next"}, {"content-length", "0"}};
  const std::string head = "HTTP/2 302 \r\nlocation: /next\r\ncontent-length: 0\r\n\r\n";
  EXPECT_EQ(ResponseHeadSize(fields), static_cast<long long>(head.size()));
  EXPECT_EQ(ResponseHeadSize({{":status", "200"}}), 15);
}
