// Frame objects: parsing, validation and writing of each frame type.
#include <gtest/gtest.h>

#include "FakePeer.h"
#include "TestUtil.h"
#include "http2/engine/qelHTTP2_Classes.h"

namespace {

// Shares one HPACK context among the client-role frame templates; Parse fills the same template
// object that types.Data(), types.Headers() and the other accessors return, so a test reads the
// parsed fields straight after Parse.
struct TFrameFixture : ::testing::Test {
  TqelHTTP2_HPACK hpack;
  TqelHTTP2_FrameTypes types{&hpack, h2frClient};

  // Reads flags and payload into the template of aType; the exception text, or "none".
  std::string Parse(Th2FrameType aType, uint8_t aFlags, const std::string& aPayloadHex,
                    int32_t aStream = 1) {
    // The stream identifier is set before the payload is read because some errors carry it, as the
    // PRIORITY case shows with stream 3 in its text.
    TqelHTTP2_Frame_Base* f = types.ByType(aType);
    f->SetStreamIdentifier(aStream);
    f->ReadFlags(aFlags);
    const TIdBytes payload = Hex(aPayloadHex);
    return H2Error([&] { f->ReadPayload(payload); });
  }
};

// The frames in a written byte stream: (type, flags, stream, payload length).
std::vector<std::tuple<int, int, int, int>> Frames(const TIdBytes& b) {
  // Each frame starts with a 9-octet header: a 3-octet length, the type at octet 3, flags at octet
  // 4 and a 4-octet stream identifier from octet 5. The walk steps over header and payload, so a
  // 16384-octet frame at 0 puts the next one at 16393, and it stops once fewer than 9 octets
  // remain.
  std::vector<std::tuple<int, int, int, int>> out;
  for (size_t at = 0; at + 9 <= b.size();) {
    const int len = GetBigEndianValue(b, 3, at);
    out.emplace_back(b[at + 3], b[at + 4], GetBigEndianValue(b, 4, at + 5), len);
    at += 9 + len;
  }
  return out;
}

}  // namespace

// Each row feeds one payload to the template of its type. For DATA with PADDED (0x8) the first
// octet is the pad length: no octet at all, or a pad of 4 with only 3 octets after it, is refused,
// while a pad of 3 over 3 zero octets gives empty data. HEADERS with PADDED and PRIORITY (0x28)
// needs 1 + 5 octets before any block, so 5 octets are too short, and the pad length must fit what
// follows the block.
TEST_F(TFrameFixture, PayloadValidationTable) {
  struct {
    Th2FrameType type;
    uint8_t flags;
    const char* payload;
    int32_t stream;
    // The expected exception text in the form H2Error gives it, or "none" when the payload is
    // accepted.
    const char* outcome;
  } cases[] = {
      {h2ftDATA, 0x8, "", 1, "h2erPROTOCOL_ERROR h2errGO_AWAY 0 Padding Length is invalid."},
      {h2ftDATA, 0x8, "04 616263", 1,
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 Padding Length is invalid."},
      {h2ftDATA, 0x8, "03 000000", 1, "none"},
      {h2ftHEADERS, 0x28, "03 80000003", 1,
       "h2erFRAME_SIZE_ERROR h2errGO_AWAY 0 HEADERS FRAME: Payload too short."},
      {h2ftHEADERS, 0x28, "02 8000000310 82 0000", 1, "none"},
      {h2ftHEADERS, 0x28, "04 8000000310 82 0000", 1,
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 Padding Length is invalid."},
      {h2ftPUSH_PROMISE, 0x4, "000002", 1,
       "h2erFRAME_SIZE_ERROR h2errGO_AWAY 0 PUSH_PROMISE FRAME: Payload too short."},
      {h2ftPRIORITY, 0, "00000001", 3, "h2erFRAME_SIZE_ERROR h2errGO_AWAY 3 Frame Size Error."},
      {h2ftRST_STREAM, 0, "0000000100", 3, "h2erFRAME_SIZE_ERROR h2errGO_AWAY 0 Frame Size Error."},
      {h2ftSETTINGS, 0x1, "000400010000", 0,
       "h2erFRAME_SIZE_ERROR h2errGO_AWAY 0 When Settings FRAME has ACK enabled, payload must be "
       "empty."},
      {h2ftSETTINGS, 0, "0004000100", 0,
       "h2erFRAME_SIZE_ERROR h2errGO_AWAY 0 SETTINGS FRAME: Payload must be multiple of 6 octets."},
      {h2ftSETTINGS, 0, "000700000001 000480000000", 0,
       "h2erFLOW_CONTROL_ERROR h2errGO_AWAY 0 Invalid Initial Window Size"},
      {h2ftSETTINGS, 0, "000500003fff", 0,
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 Invalid Max Frame Size"},
      {h2ftSETTINGS, 0, "000501000000", 0,
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 Invalid Max Frame Size"},
      {h2ftSETTINGS, 0, "000200000002", 0, "h2erPROTOCOL_ERROR h2errGO_AWAY 0 Invalid Enable Push"},
      {h2ftSETTINGS, 0, "000200000001 000200000000", 0, "none"},
      {h2ftSETTINGS, 0, "010000000000 000500ffffff", 0, "none"},
      {h2ftPING, 0, "0102", 0, "generic Invalid Ping Frame Payload."},
      {h2ftGOAWAY, 0, "00000001000000", 0,
       "h2erFRAME_SIZE_ERROR h2errGO_AWAY 0 GO AWAY FRAME: Payload must be at least 8 octets."},
      {h2ftWINDOW_UPDATE, 0, "", 0,
       "h2erFRAME_SIZE_ERROR h2errGO_AWAY 0 WINDOW UPDATE FRAME: Payload can not be empty."},
      {h2ftWINDOW_UPDATE, 0, "000001", 0,
       "h2erFRAME_SIZE_ERROR h2errGO_AWAY 0 WINDOW UPDATE FRAME: Payload must be 4 octets."},
      {h2ftWINDOW_UPDATE, 0, "00000000", 0,
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 WINDOW UPDATE FRAME: WindowSizeIncrement value must be "
       "between 1 and 2^30"},
      {h2ftWINDOW_UPDATE, 0, "80000001", 0,
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 WINDOW UPDATE FRAME: WindowSizeIncrement value must be "
       "between 1 and 2^30"},
      {h2ftWINDOW_UPDATE, 0, "7fffffff", 0, "none"},
      {h2ftWINDOW_UPDATE, 0, "00000005 00000000", 0,
       "h2erFRAME_SIZE_ERROR h2errGO_AWAY 0 WINDOW UPDATE FRAME: Payload must be 4 octets."},
  };
  // For SETTINGS, an initial window of 0x80000000 is a flow-control error, a max frame size of
  // 0x3fff or 0x01000000 is out of range while 0x00ffffff is accepted, enable-push must be 0 or 1
  // and may repeat, and an entry with identifier 0x0100 is passed over. Fixed sizes are checked
  // too: PRIORITY 5, RST_STREAM 4, PING 8, WINDOW_UPDATE 4 and GOAWAY at least 8 octets. A
  // WINDOW_UPDATE increment of 0 or with the top bit set is refused, and 0x7fffffff is accepted.
  for (const auto& c : cases)
    EXPECT_EQ(Parse(c.type, c.flags, c.payload, c.stream), c.outcome)
        << FrameTypeName(c.type) << " " << c.payload;
}

TEST_F(TFrameFixture, ParsesFieldsOfEachType) {
  // Flags 0x9 are PADDED and END_STREAM: a pad-length octet of 2, the two data octets, then two
  // pad octets.
  ASSERT_EQ(Parse(h2ftDATA, 0x9, "02 6869 0000"), "none");
  EXPECT_EQ(types.Data()->DataString(), "hi");
  EXPECT_TRUE(types.Data()->FEndStream);
  // A pad length of 0 with nothing after it parses as a DATA frame with empty data.
  ASSERT_EQ(Parse(h2ftDATA, 0x8, "00"), "none");
  EXPECT_TRUE(types.Data()->FData.empty());

  // padded with priority: only the block between is decoded
  ASSERT_EQ(Parse(h2ftHEADERS, 0x2c, "03 80000005 10 8884 000000"), "none");
  // Flags 0x2c add END_HEADERS to PADDED and PRIORITY: pad length 3, then the dependency word
  // 0x80000005 and weight 0x10, then the block 88 84 (static entries 8, :status 200, and 4, :path
  // /), and finally three pad octets.
  EXPECT_EQ(types.Headers()->Headers().Lines(),
            (std::vector<std::string>{":status=200", ":path=/"}));
  EXPECT_EQ(types.Headers()->Status(), 200);
  // 0x80000005 read as a signed 32-bit value is -2147483643, which is why the dependency compares
  // below 0.
  EXPECT_LT(types.Headers()->FStreamDependency, 0);  // the exclusive bit is kept
  EXPECT_EQ(types.Headers()->FWeight, 16);

  // The rejected SETTINGS has still stored its value: 0x80000000 in the signed field reads below
  // zero.
  ASSERT_EQ(Parse(h2ftSETTINGS, 0, "000480000000"),
            "h2erFLOW_CONTROL_ERROR h2errGO_AWAY 0 Invalid Initial Window Size");
  EXPECT_LT(types.Settings()->FInitialWindowSize, 0);
  // Identifier 2 turns push off, 4 sets the window to 0x100000 = 1048576, 8 enables the connect
  // protocol, and the unknown 0x0100 leaves the header table at its 4096 default.
  ASSERT_EQ(Parse(h2ftSETTINGS, 0, "000200000000 000400100000 010000000001 000800000001"), "none");
  EXPECT_FALSE(types.Settings()->FEnablePush);
  EXPECT_EQ(types.Settings()->FInitialWindowSize, 1048576);
  EXPECT_EQ(types.Settings()->FHeaderTableSize, 4096);  // 0x0100 is not identifier 1
  EXPECT_TRUE(types.Settings()->FEnableConnectProtocol);

  // Eight octets give last stream 3 and error code 2 with no debug data; octets past the eighth
  // become the debug text.
  ASSERT_EQ(Parse(h2ftGOAWAY, 0, "00000003 00000002"), "none");
  EXPECT_EQ(types.GoAway()->FLastStreamid, 3);
  EXPECT_EQ(types.GoAway()->FErrorCode, 2);
  EXPECT_EQ(types.GoAway()->FAdditionalDebugData, "");
  ASSERT_EQ(Parse(h2ftGOAWAY, 0, "00000003 00000002 6f6f7073"), "none");
  EXPECT_EQ(types.GoAway()->FAdditionalDebugData, "oops");

  hpack.SetHuffmanStrategy(h2huNever);
  TqelHTTP2_HPACK server;
  TIdBytes block;
  int used, count;
  // The block comes from a separate fresh encoder whose dynamic table starts as empty as the
  // fixture's decoder, so indexed references agree; the payload is the 4-octet promised stream 2
  // followed by that block, under flag 0x4 END_HEADERS.
  server.Encode(block, 0, {{":method", "get"}, {":path", "/x"}}, used, count);
  ASSERT_EQ(Parse(h2ftPUSH_PROMISE, 0x4, "00000002" + ToHex(block)), "none");
  EXPECT_EQ(types.PushPromise()->FPromisedStreamid, 2);
  EXPECT_EQ(types.PushPromise()->Method(), h2meHead);  // "get" is not "GET"
  EXPECT_EQ(types.PushPromise()->URL(), "/x");
}

TEST_F(TFrameFixture, WritesFrames) {
  TIdBytes out;
  // With every setting at its default no entry is written: only the 9-octet header, with length 0,
  // type 4, no flags and stream 0.
  types.Settings()->WriteBytes(out);
  EXPECT_EQ(ToHex(out), "000000040000000000");
  out.clear();
  // Changing two settings writes only those two entries, 2 × 6 = 12 octets (0x00000c), each a
  // 2-octet identifier and a 4-octet value.
  types.Settings()->FEnablePush = false;
  types.Settings()->FInitialWindowSize = 1048576;
  types.Settings()->WriteBytes(out);
  EXPECT_EQ(ToHex(out),
            "00000c040000000000"
            "000200000000"
            "000400100000");

  out.clear();
  // 40000 octets leave in frames of at most 16384 (16384 + 16384 + 7232), and END_STREAM (flag 1)
  // sits only on the last.
  types.Data()->SetStreamIdentifier(5);
  types.Data()->FData.assign(40000, 'x');
  types.Data()->FEndStream = true;
  types.Data()->WriteBytes(out);
  EXPECT_EQ(Frames(out), (std::vector<std::tuple<int, int, int, int>>{
                             {0, 0, 5, 16384}, {0, 0, 5, 16384}, {0, 1, 5, 7232}}));

  // padding goes into every frame, each with its own pad length
  out.clear();
  types.Data()->FPadded = true;
  types.Data()->FPadLength = 10;
  types.Data()->WriteBytes(out);
  const auto padded = Frames(out);
  ASSERT_EQ(padded.size(), 3u);
  // The first frame carries only PADDED (0x8); the last adds END_STREAM for 0x9.
  EXPECT_EQ(std::get<1>(padded[0]), 0x8);
  EXPECT_EQ(std::get<1>(padded[2]), 0x9);
  TIdBytes joined;
  // Reading each frame back through the same template with its own flags strips the pad-length
  // octet and the padding, so the joined data parts must give the 40000 octets again.
  for (size_t at = 0; at < out.size();) {
    const int len = GetBigEndianValue(out, 3, at);
    types.Data()->ReadFlags(out[at + 4]);
    types.Data()->ReadPayload(out.data() + at + 9, len);
    joined.insert(joined.end(), types.Data()->FData.begin(), types.Data()->FData.end());
    at += 9 + len;
  }
  EXPECT_EQ(joined, TIdBytes(40000, 'x'));

  out.clear();
  // RST_STREAM: length 4, type 3, stream 7, error code 8 for CANCEL.
  types.RSTStream()->FStreamIdentifier = 7;
  types.RSTStream()->FErrorCode = h2erCANCEL;
  types.RSTStream()->WriteBytes(out);
  EXPECT_EQ(ToHex(out), "00000403000000000700000008");
  out.clear();
  // PING with ACK: length 8, type 6, flag 1, stream 0, then the eight payload octets as given.
  types.Ping()->FACK = true;
  types.Ping()->SetPayLoad({1, 2, 3, 4, 5, 6, 7, 8});
  types.Ping()->WriteBytes(out);
  EXPECT_EQ(ToHex(out), "0000080601000000000102030405060708");
  out.clear();
  // GOAWAY: length 9 = last stream 1 (4 octets) + PROTOCOL_ERROR as 1 (4 octets) + one debug
  // octet.
  types.GoAway()->FLastStreamid = 1;
  types.GoAway()->FErrorCode = h2erPROTOCOL_ERROR;
  types.GoAway()->FAdditionalDebugData = "x";
  types.GoAway()->WriteBytes(out);
  EXPECT_EQ(ToHex(out),
            "0000090700000000000000000100000001"
            "78");
  // Writing a PRIORITY frame throws instead of producing octets.
  EXPECT_THROW(types.Priority()->WriteBytes(out), Exception);
}

TEST(HeadersWriter, HandsOutStreamIdentifiersByRole) {
  // Each role hands out its own parity, client 1 then 3 and server 2 then 4, advancing by 2 with
  // every HEADERS written.
  for (auto [role, first, second] : {std::tuple{h2frClient, 1, 3}, std::tuple{h2frServer, 2, 4}}) {
    TqelHTTP2_HPACK hpack;
    TqelHTTP2_FrameTypes types(&hpack, role);
    TIdBytes out;
    types.Headers()->Headers().Add(":method: GET");
    types.Headers()->FEndHeaders = true;
    types.Headers()->WriteBytes(out);
    EXPECT_EQ(types.Headers()->LastStreamIdentifier(), first);
    types.Headers()->WriteBytes(out);
    EXPECT_EQ(types.Headers()->LastStreamIdentifier(), second);
    // Both writes appended to out, so the stream field at octet 5 belongs to the first frame and
    // must hold the first identifier.
    EXPECT_EQ(GetBigEndianValue(out, 4, 5), first);
  }
}

// Stream identifiers are never reused: past 2^31-1 no HEADERS is written and the encoder
// state is left as it was, so the connection can be replaced cleanly.
TEST(HeadersWriter, RefusesToPassTheLastStreamIdentifier) {
  // The subclass reaches FNewStreamIdentifier so the counter can start near the end of the
  // identifier space.
  struct TNearTheEnd : TqelHTTP2_Frame_Headers {
    using TqelHTTP2_Frame_Headers::TqelHTTP2_Frame_Headers;
    void Jump(int32_t aLast) { FNewStreamIdentifier = aLast; }
  };
  TqelHTTP2_HPACK hpack;
  TNearTheEnd h(&hpack, h2frClient);
  h.FEndHeaders = true;
  h.Headers().Add("x-new: field");
  // With the counter at 2147483645 the write uses 2147483647, the last odd identifier; the next
  // write would need 2147483649.
  h.Jump(2147483645);
  TIdBytes out;
  h.WriteBytes(out);
  EXPECT_EQ(h.LastStreamIdentifier(), 2147483647);
  // The table length is taken before the refused write so the test can show that the refusal added
  // no entry.
  const int entries = hpack.DynamicTableLength();
  h.Headers().Clear();
  h.Headers().Add("x-other: field");
  // The refusal is a NO_ERROR at connection level, and the last identifier stays 2147483647.
  EXPECT_EQ(H2Error([&] { h.WriteBytes(out); }),
            "h2erNO_ERROR h2errGO_AWAY 0 Stream identifiers are used up: open a new connection "
            "for new requests.");
  EXPECT_EQ(h.LastStreamIdentifier(), 2147483647);
  EXPECT_EQ(hpack.DynamicTableLength(), entries);
}

// A peer that allows a smaller table than ours gets the smaller size announced before any
// block could refer past its table.
TEST(HeadersWriter, HonoursThePeersTableSizeLimit) {
  TqelHTTP2_HPACK hpack;
  TqelHTTP2_FrameTypes types(&hpack, h2frClient);
  // Our encoder is limited to 256 octets, and the peer's decoder gets both the same limit and a
  // table of that size, so any reference beyond what 256 octets hold would fail to decode there.
  hpack.SetDynamicTableSizeLimit(256);  // the peer's SETTINGS_HEADER_TABLE_SIZE
  auto* h = types.Headers();
  h->FEndHeaders = true;
  TqelHTTP2_HPACK peer;  // a peer whose table holds 256 octets
  peer.SetDynamicTableSizeLimit(256);
  peer.HeaderTable().SetMaxDynamicTableSize(256);
  // Each round brings a new 40-octet value; by RFC 7541 sizing an x-request entry costs 9 + 40 +
  // 32 = 81 octets and x-same 6 + 1 + 32 = 39, so a 256-octet table holds only a few rounds and
  // must evict early.
  for (int i = 0; i < 20; ++i) {
    h->Headers().Clear();
    h->Headers().Add("x-request: " + std::string(40, 'a' + i));
    h->Headers().Add("x-same: 1");
    TIdBytes out;
    h->WriteBytes(out);
    TStringList lines;
    // Decoding starts at offset 9, past the frame header, and runs to the end of the single frame.
    ASSERT_EQ(H2Error([&] { peer.Decode(out, 9, static_cast<int>(out.size()), lines); }), "none");
    EXPECT_EQ(lines.Lines(),
              (std::vector<std::string>{"x-request=" + std::string(40, 'a' + i), "x-same=1"}));
    EXPECT_LE(hpack.DynamicTableSize(), 256);
  }
}

// A writer sends again the octets of a block whose lines repeat while its table is
// unchanged. Repeats mixed with blocks that add and evict entries, and with table size
// changes, must still decode to their own lines at the peer, block after block.
TEST(HeadersWriter, RepeatedBlocksDecodeRightWhateverTheTableDid) {
  TqelHTTP2_HPACK hpack;
  TqelHTTP2_FrameTypes types(&hpack, h2frClient);
  hpack.SetDynamicTableSizeLimit(256);
  auto* h = types.Headers();
  TqelHTTP2_HPACK peer;
  peer.SetDynamicTableSizeLimit(256);
  // The peer mirrors the writer's 256-octet limit and table size.
  peer.HeaderTable().SetMaxDynamicTableSize(256);
  const std::vector<std::vector<std::string>> sets = {
      {":method: GET", ":path: /a", "x-one: " + std::string(50, '1')},
      {":method: GET", ":path: /a", "x-two: " + std::string(50, '2')},
      {":method: GET", ":path: /b", "x-big: " + std::string(150, 'b')},  // evicts
  };
  // Repeats of each set, a set that evicts what a repeat refers to, and size changes.
  const char* plan = "0000111002222000s11S00201s0S1";
  // In the plan, digits pick a set by index; s shrinks the writer's table to 128 and S restores
  // 256, and a size change writes no block of its own.
  int repeated = 0;
  TIdBytes last;
  for (const char* step = plan; *step; ++step) {
    if (*step == 's' || *step == 'S') {
      hpack.SetDynamicTableSize(*step == 's' ? 128 : 256);
      continue;
    }
    const auto& set = sets[static_cast<size_t>(*step - '0')];
    h->Headers().Clear();
    for (const auto& line : set) h->Headers().Add(line);
    h->FEndHeaders = true;
    TIdBytes out;
    h->WriteBytes(out);
    // Only the HPACK octets after the 9-octet header are compared, so a repeat counts when the
    // block is byte-identical to the one just before it.
    const TIdBytes block(out.begin() + 9, out.end());
    repeated += block == last;
    last = block;
    TStringList lines;
    ASSERT_EQ(H2Error([&] { peer.Decode(out, 9, static_cast<int>(out.size()), lines); }), "none")
        << "step " << (step - plan);
    std::vector<std::string> want;
    for (const auto& line : set) {
      // The expected lines go through HeaderLineToField, so they carry the same name form that the
      // writer puts on the wire.
      const TqelHTTP2_TableEntry f = HeaderLineToField(line);
      want.push_back(f.Name() + "=" + f.Value());
    }
    EXPECT_EQ(lines.Lines(), want) << "step " << (step - plan);
  }
  // Among the consecutive steps that reuse a set, at least 6 must have gone out as the very same
  // octets.
  EXPECT_GE(repeated, 6);  // the repeats did go out as the same octets
}

TEST(HeadersWriter, TurnsLinesIntoFields) {
  struct {
    const char* line;
    const char* name;
    const char* value;
  } cases[] = {
      {":method: GET", ":method", "GET"},
      {"Accept: text/html", "accept", "text/html"},
      {"location: https://h:8443/a", "location", "https://h:8443/a"},
      {"X-Empty:", "x-empty", ""},
  };
  // Names are lowercased and the split falls after the name: a leading colon stays in the name,
  // later colons stay in the value, and a line ending in the colon gives an empty value.
  for (const auto& c : cases) {
    const TqelHTTP2_TableEntry f = HeaderLineToField(c.line);
    EXPECT_EQ(f.Name(), c.name) << c.line;
    EXPECT_EQ(f.Value(), c.value) << c.line;
  }
}

// A block larger than one frame leaves as HEADERS + CONTINUATION frames (END_STREAM on the
// first, END_HEADERS on the last only) and nothing is dropped.
TEST(HeadersWriter, LargeBlockLeavesAsHeadersAndContinuations) {
  TqelHTTP2_HPACK hpack;
  TqelHTTP2_FrameTypes types(&hpack, h2frClient);
  auto* h = types.Headers();
  h->Headers().Add(":status: 200");
  // 400 lines of over 100 octets each come to far more than 16384, so the block has to span
  // several frames.
  for (int i = 0; i < 400; ++i)
    h->Headers().Add("x-h" + std::to_string(i) + ": " + std::string(100, 'a' + i % 26));
  h->FEndHeaders = true;
  h->FEndStream = true;
  TIdBytes out;
  h->WriteBytes(out);
  const auto frames = Frames(out);
  ASSERT_GE(frames.size(), 3u);
  // The first frame is HEADERS (type 1) with only END_STREAM and a full 16384-octet payload; the
  // middle ones are CONTINUATION (type 9) with no flags, and only the last carries END_HEADERS
  // (0x4).
  EXPECT_EQ(frames.front(), std::make_tuple(1, 0x1, 1, 16384));
  for (size_t i = 1; i + 1 < frames.size(); ++i)
    EXPECT_EQ(frames[i], std::make_tuple(9, 0, 1, 16384));
  EXPECT_EQ(std::get<0>(frames.back()), 9);
  EXPECT_EQ(std::get<1>(frames.back()), 0x4);

  TReader reader;
  reader.Engine.HPACK().SetHuffmanStrategy(h2huNever);
  reader.Feed(out);
  ASSERT_NE(reader.Engine.GetStream(1), nullptr);
  const TqelHTTP2_Frame_Headers* got = reader.Engine.GetStream(1)->Frame_Headers();
  ASSERT_NE(got, nullptr);
  // 401 is the 400 added lines plus :status, read back as one header list on stream 1.
  EXPECT_EQ(got->Headers().Count(), 401);
  EXPECT_EQ(got->Headers().Values("x-h399"), std::string(100, 'a' + 399 % 26));
}

// Blocks of different lengths written one after another into one buffer, then read on
// one connection: each stream shows exactly its own lines, none left from a longer block.
TEST(HeadersWriter, BlocksOfDifferentLengthsKeepTheirOwnLines) {
  TqelHTTP2_HPACK hpack;
  TqelHTTP2_FrameTypes types(&hpack, h2frClient);
  auto* h = types.Headers();
  const std::vector<std::vector<std::string>> blocks = {
      {":status: 200", "Content-Type: text/plain", "x-long: " + std::string(60, 'l')},
      {":status: 204"},
      {":status: 200", "x-long: " + std::string(30, 'm')},
  };
  // A leading 0xAB shows that WriteBytes appends behind what out already holds rather than
  // replacing it.
  TIdBytes out = {0xAB};  // something already waiting: the frames go behind it
  for (const auto& b : blocks) {
    h->Headers().Clear();
    for (const auto& line : b) h->Headers().Add(line);
    h->FEndHeaders = true;
    h->FEndStream = true;
    h->WriteBytes(out);
  }
  ASSERT_EQ(out[0], 0xAB);
  TReader reader;
  // That extra octet is cut off before feeding, since it belongs to no frame.
  reader.Feed(TIdBytes(out.begin() + 1, out.end()));
  std::vector<std::string> shown;
  for (const auto& line : reader.Log)
    if (line.rfind("headers ", 0) == 0) shown.push_back(line);
  // The client role numbers the three blocks 1, 3 and 5, and Content-Type reaches the reader
  // lowercased.
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "headers 1 :status=200 content-type=text/plain x-long=" +
                           std::string(60, 'l'),
                       "headers 3 :status=204",
                       "headers 5 :status=200 x-long=" + std::string(30, 'm')}));
}

TEST(FrameObjects, StatusIsTheNumberOfTheStatusLineOnly) {
  const struct {
    std::vector<std::string> lines;
    int status;
  } cases[] = {
      {{":status=204"}, 204},
      {{"x-a=1", ":STATUS=301"}, 301},  // names compare without case
      {{":status=2x0"}, 0},
      {{":status="}, 0},
      {{":status=1234567890"}, 0},  // more digits than a status could have
      {{":statusx=200"}, 0},
      {{}, 0},
  };
  TqelHTTP2_HPACK hpack;
  // A number comes only from a line named :status, compared without case, whose value is digits
  // few enough for a status; a bad value, an empty one, a longer name or no line at all gives 0.
  for (const auto& c : cases) {
    TqelHTTP2_Frame_Headers h(&hpack, h2frClient);
    for (const auto& line : c.lines) h.Headers().Add(line);
    EXPECT_EQ(h.Status(), c.status) << (c.lines.empty() ? "" : c.lines.back());
  }
}

// Assign between frames of the same class copies that class's own fields only; from another frame
// class, Ping here, it copies the base fields, so stream 9 comes over; an object that is not a
// frame raises EConvertError.
TEST(FrameObjects, AssignCopiesOwnFieldsFromTheSameClassOnly) {
  TqelHTTP2_HPACK hpack;
  TqelHTTP2_Frame_Data a(&hpack, h2frClient), b(&hpack, h2frServer);
  a.FEndStream = true;
  a.SetStreamIdentifier(9);
  b.Assign(&a);
  EXPECT_TRUE(b.FEndStream);
  EXPECT_EQ(b.StreamIdentifier(), 0);  // base fields are not copied between same classes
  TqelHTTP2_Frame_Ping p(&hpack, h2frClient);
  p.Assign(&a);
  EXPECT_EQ(p.StreamIdentifier(), 9);
  EXPECT_EQ(p.FrameRole(), h2frClient);
  TStringList notAFrame;
  EXPECT_THROW(p.Assign(&notAFrame), EConvertError);
}
