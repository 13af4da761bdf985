// The reading engine fed by a fake server: frame cutting, header checks, CONTINUATION rules,
// response assembly, flow control and stream bookkeeping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "FakePeer.h"
#include "TestUtil.h"

namespace {

using TFields = std::vector<TqelHTTP2_TableEntry>;

// Payload filler of n equal octets, 'b' unless another is given.
TIdBytes Repeat(size_t n, char c = 'b') {
  return TIdBytes(n, static_cast<uint8_t>(c));
}

// A server stream touching every frame type and most paths of the reader.
TIdBytes RichStream() {
  TFakePeer p;
  // Connection-level traffic first, logged in order as settings, settings ack, ping and
  // window_update 0.
  p.Settings().Settings(true).Ping().WindowUpdate(0, 1000);
  // A 100 response on stream 1: it is logged as headers but does not appear in the assembled
  // response later.
  p.Status(1, "100");
  const TIdBytes block = p.Block(
      {{":status", "200"}, {"content-type", "text/plain"}, {"x-long", std::string(300, 'q')}});
  // The 200 block is cut across HEADERS without END_HEADERS (10 octets), CONTINUATION (90 octets)
  // and a final CONTINUATION with END_HEADERS; the decoded headers are logged only after the two
  // continuation events, once the block is whole.
  p.Raw(h2ftHEADERS, 0, 1, TIdBytes(block.begin(), block.begin() + 10));
  p.Raw(h2ftCONTINUATION, 0, 1, TIdBytes(block.begin() + 10, block.begin() + 100));
  p.Raw(h2ftCONTINUATION, HTTP2_FLAG_END_HEADERS, 1, TIdBytes(block.begin() + 100, block.end()));
  p.Raw(0x20, 0xff, 1, Repeat(7));  // unknown type: skipped
  // The second of these frames is padded with a pad length of 20, and its payload is logged as
  // fragments of 16363 and 21 octets, 16384 in all.
  p.Data(1, Repeat(16384), false).Data(1, Repeat(16384), false, true, 20);
  p.Data(1, Repeat(5000), false);
  p.Headers(1, {{"grpc-status", "0"}}, true);  // trailers end the stream
  // A headers-only response that ends stream 3 at once, so its body is 0.
  p.Headers(3, {{":status", "204"}}, true);
  const TIdBytes pp = p.Block({{":method", "GET"}, {":path", "/style.css"}});
  // The PUSH_PROMISE payload opens with the promised stream identifier, 2, in four octets,
  // followed by the request block; the log names the promised stream, not stream 5.
  TIdBytes ppPayload = Hex("00000002");
  ppPayload.insert(ppPayload.end(), pp.begin(), pp.end());
  p.Raw(h2ftPUSH_PROMISE, HTTP2_FLAG_END_HEADERS, 5, ppPayload);
  // The promised stream then answers with a 10-octet body that ends it.
  p.Status(2, "200").Data(2, Repeat(10), true);
  // PRIORITY payload: dependency on stream 1 and weight octet 0x10; it yields no event.
  p.Raw(h2ftPRIORITY, 0, 9, Hex("0000000110"));
  p.RSTStream(7, h2erCANCEL);
  // GOAWAY is logged with its frame's stream, 0, and its debug text.
  p.GoAway(7, h2erNO_ERROR, "bye");
  return p.Bytes();
}

}  // namespace

TEST(Reader, RichStreamGivesTheExpectedEvents) {
  TReader r;
  r.Feed(RichStream());
  // Stream 1's body is 16384 + 16363 + 21 + 5000 = 37768; the 100 response is gone and the trailer
  // grpc-status=0 follows the final headers.
  const std::vector<std::string> want = {
      "settings",
      "settings ack",
      "ping",
      "window_update 0",
      "headers 1 :status=100",
      "continuation",
      "continuation",
      "headers 1 :status=200 content-type=text/plain x-long=" + std::string(300, 'q'),
      "fragment 1 16384",
      "fragment 1 16363",
      "fragment 1 21",
      "fragment 1 5000",
      "headers 1 grpc-status=0",
      "response 1 body=37768 :status=200 content-type=text/plain x-long=" + std::string(300, 'q') +
          " grpc-status=0",
      "headers 3 :status=204",
      "response 3 body=0 :status=204",
      "push 2 :method=GET :path=/style.css",
      "headers 2 :status=200",
      "data-frame 2 10",
      "fragment 2 10",
      "response 2 body=10 :status=200",
      "rst 7",
      "goaway 0 bye"};
  EXPECT_EQ(r.Log, want);
  // Stream 2 is closed after its END_STREAM, while stream 1, opened by this side, is only
  // half-closed by the server's END_STREAM.
  EXPECT_EQ(r.Engine.GetStream(2)->StreamState(), h2ssClosed);
  EXPECT_EQ(r.Engine.GetStream(1)->StreamState(), h2ssHalfClosedRemote);
}

// The same stream fed one octet at a time and in random chunk sizes gives the same events.
TEST(Reader, SplittingAnywhereGivesTheSameEvents) {
  const TIdBytes stream = RichStream();
  TReader whole;
  whole.Feed(stream);
  std::mt19937 rng(42);
  for (int round = 0; round < 12; ++round) {
    TReader split;
    for (size_t at = 0; at < stream.size();) {
      // Round 0 reads one octet at a time, rounds 1 to 5 up to 20 octets, rounds 6 to 11 up to
      // 20000.
      const size_t n = round == 0 ? 1 : 1 + rng() % (round < 6 ? 20 : 20000);
      const size_t take = std::min(n, stream.size() - at);
      split.Engine.ReadBytes(stream.data() + at, take);
      at += take;
    }
    EXPECT_EQ(split.Log, whole.Log) << "round " << round;
    // Window updates must match too, so the credits sent do not depend on how the input was cut.
    EXPECT_EQ(split.Updates, whole.Updates) << "round " << round;
    // After the last octet no partial frame may be left pending.
    EXPECT_TRUE(split.Engine.BetweenFrames());
  }
}

TEST(Reader, FramesCompleteOnlyWithTheirLastOctet) {
  TFakePeer p;
  p.Settings().Ping();
  TReader r;
  r.Feed(p.Bytes());
  EXPECT_EQ(r.Log, (std::vector<std::string>{"settings", "ping"}));

  TFakePeer big;
  big.Status(1, "200").Data(1, Repeat(16384), true);
  TIdBytes b = big.Bytes();
  TReader r2;
  // Offset of the final DATA frame: its 9-octet header and 16384 payload octets are the last 16393
  // octets of the stream.
  const size_t data = b.size() - 16393;
  // Everything up to and including the DATA frame's header, then 8000 of its 16384 payload octets.
  r2.Engine.ReadBytes(b.data(), data + 9);
  r2.Engine.ReadBytes(b.data() + data + 9, 8000);
  // With 8384 payload octets still missing, nothing beyond the headers has been logged: a partial
  // DATA frame gives no fragment.
  EXPECT_EQ(r2.Log.back(), "headers 1 :status=200");
  // The last 8384 octets complete the frame, and the response follows at once.
  r2.Engine.ReadBytes(b.data() + data + 9 + 8000, 8384);
  EXPECT_EQ(r2.Log.back(), "response 1 body=16384 :status=200");

  TFakePeer two;
  two.Status(1, "200").Data(1, Repeat(1000), false).Data(1, Repeat(2000), true);
  TReader r3;
  r3.Feed(two.Bytes());
  // The data-frame event comes with the DATA frame that ends the stream, giving the whole body so
  // far (3000 = 1000 + 2000) before that frame's own fragment; stream 1 of the rich stream ends on
  // trailers and has none.
  EXPECT_EQ(r3.Log, (std::vector<std::string>{"headers 1 :status=200", "fragment 1 1000",
                                              "data-frame 1 3000", "fragment 1 2000",
                                              "response 1 body=3000 :status=200"}));
}

TEST(Reader, FrameHeaderChecks) {
  struct {
    const char* frame;
    const char* outcome;
  } cases[] = {
      {"004001 00 00 00000001",
       "h2erFRAME_SIZE_ERROR h2errGO_AWAY 0 Frame size greater than MaxFrameSize: 16384"},
      {"004001 fa 00 00000001",
       "h2erFRAME_SIZE_ERROR h2errGO_AWAY 0 Frame size greater than MaxFrameSize: 16384"},
      {"000008 06 00 00000003 0000000000000000",
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 PING FRAME: Stream Identifier can not be greater than "
       "zero."},
      {"000007 06 00 00000003 00000000000000",
       "h2erFRAME_SIZE_ERROR h2errGO_AWAY 0 PING FRAME: Frame size must be 8 octets."},
      {"000000 00 00 00000000",
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 DATA FRAME: Stream Identifier can not be zero."},
      {"000000 01 04 00000000",
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 HEADER FRAME: Stream Identifier can not be zero."},
      {"000005 02 00 00000000 0000000010",
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 PRIORITY FRAME: Stream Identifier can not be zero."},
      {"000004 03 00 00000000 00000000",
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 RST_STREAM FRAME: Stream Identifier can not be zero."},
      {"000000 04 00 00000001",
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 SETTINGS FRAME: Stream Identifier can not be greater "
       "than zero."},
      {"000004 05 04 00000000 00000002",
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 PUSH PROMISE FRAME: Stream Identifier can not be zero."},
      {"000008 07 00 00000001 0000000000000000",
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 GO AWAY: Stream Identifier can not be greater than "
       "zero."},
      {"000000 09 04 00000000",
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 CONTINUATION FRAME: Stream Identifier can not be zero."},
      {"000004 07 00 00000000 00000000",
       "h2erFRAME_SIZE_ERROR h2errGO_AWAY 0 GO AWAY FRAME: Payload must be at least 8 octets."},
      {"000000 08 00 00000000",
       "h2erFRAME_SIZE_ERROR h2errGO_AWAY 0 WINDOW UPDATE FRAME: Payload can not be empty."},
      {"000008 06 00 80000000 0000000000000000", "none"},  // the reserved bit is ignored
      {"000008 06 00 00000000 0000000000000000",
       "none"},  // PING before SETTINGS: the connection's rule
  };
  // A fresh reader per case; H2Error gives "code answer stream message", or "none" if nothing was
  // raised.
  for (const auto& c : cases) {
    TReader r;
    EXPECT_EQ(H2Error([&] { r.Feed(Hex(c.frame)); }), c.outcome) << c.frame;
  }
}

// An open block is broken by DATA and by an unknown type alike, and a CONTINUATION with no open
// block is refused even as the very first frame.
TEST(Reader, ContinuationRules) {
  TFakePeer p;
  const TIdBytes block = p.Block({{":status", "200"}});
  struct {
    std::vector<std::tuple<int, uint8_t, uint32_t>> frames;  // type, flags, stream
    const char* outcome;
  } cases[] = {
      {{{h2ftHEADERS, 0, 1}, {h2ftDATA, 0, 1}},
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 CONTINUATION frame must be preceded by HEADERS, "
       "PUSH_PROMISE or CONTINUATION."},
      {{{h2ftHEADERS, 0, 1}, {0x20, 0, 1}},
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 CONTINUATION frame must be preceded by HEADERS, "
       "PUSH_PROMISE or CONTINUATION."},
      {{{h2ftHEADERS, 0, 1}, {h2ftCONTINUATION, 4, 3}},
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 CONTINUATION FRAME: Stream Identifier differs from the "
       "header block's."},
      {{{h2ftHEADERS, 0, 1}, {h2ftHEADERS, 4, 1}},
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 A header block is still open: only CONTINUATION frames "
       "may follow."},
      {{{h2ftHEADERS, 4, 1}, {h2ftCONTINUATION, 4, 1}},
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 CONTINUATION frame must be preceded by Frame with no "
       "EndHeaders."},
      {{{h2ftCONTINUATION, 4, 1}, {h2ftHEADERS, 4, 3}},
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 CONTINUATION frame must be preceded by Frame with no "
       "EndHeaders."},  // even as the very first frame
      {{{h2ftHEADERS, 0, 1}, {h2ftCONTINUATION, 0, 1}, {h2ftCONTINUATION, 4, 1}}, "none"},
  };
  for (const auto& c : cases) {
    TFakePeer peer;
    for (auto [type, flags, stream] : c.frames) {
      const bool blockFrame = type == h2ftHEADERS || type == h2ftCONTINUATION;
      const bool firstOfBlock = type == h2ftHEADERS;
      // Only HEADERS frames carry the encoded block; every other frame, CONTINUATION included,
      // goes with an empty payload, which the last case shows is accepted.
      peer.Raw(type, flags, stream, blockFrame && firstOfBlock ? block : TIdBytes{});
    }
    TReader r;
    EXPECT_EQ(H2Error([&] { r.Feed(peer.Bytes()); }), c.outcome) << c.frames.size();
  }
}

// A block joined from CONTINUATION frames is decoded once: the decoder's dynamic table holds
// each indexed field once, as after a single-frame block.
TEST(Reader, JoinedBlockIsDecodedOnceAndBounded) {
  TFakePeer p;
  const TIdBytes block = p.Block({{":status", "200"}, {"x-a", "1"}, {"x-b", "2"}});
  TFakePeer split;
  // The block is split after its second octet.
  split.Raw(h2ftHEADERS, 0, 1, TIdBytes(block.begin(), block.begin() + 2));
  split.Raw(h2ftCONTINUATION, HTTP2_FLAG_END_HEADERS, 1, TIdBytes(block.begin() + 2, block.end()));
  TReader whole, joined;
  whole.Feed(TFakePeer().Raw(h2ftHEADERS, HTTP2_FLAG_END_HEADERS, 1, block).Bytes());
  joined.Feed(split.Bytes());
  // Two dynamic table entries and the same used size as the unsplit block show the joined octets
  // were decoded only once.
  EXPECT_EQ(joined.Engine.HPACK().DynamicTableLength(), 2);
  EXPECT_EQ(joined.Engine.HPACK().DynamicTableUsedSize(),
            whole.Engine.HPACK().DynamicTableUsedSize());
  EXPECT_EQ(joined.Log.back(), whole.Log.back());

  TFakePeer flood;
  flood.Raw(h2ftHEADERS, 0, 1, block);
  // 65 × 16384 = 1064960 octets of CONTINUATION already exceed the 1048576 limit before the block
  // itself is counted.
  for (int i = 0; i < 65; ++i) flood.Raw(h2ftCONTINUATION, 0, 1, Repeat(16384));
  TReader r;
  EXPECT_EQ(H2Error([&] { r.Feed(flood.Bytes()); }),
            "h2erENHANCE_YOUR_CALM h2errGO_AWAY 0 Header block larger than 1048576 octets.");
}

TEST(Reader, InformationalResponsesAreDroppedAndTrailersAppended) {
  TFakePeer p;
  // The 100 and 103 responses are dropped; the 200 headers are kept and the trailer t=2 is
  // appended after them.
  p.Status(1, "100").Status(1, "103").Headers(1, {{":status", "200"}, {"a", "1"}}, false);
  p.Data(1, Repeat(3), false).Headers(1, {{"t", "2"}}, true);
  // Stream 3 ends on trailers with no DATA, so its body is 0 and the trailer joins the 404
  // headers.
  p.Headers(3, {{":status", "404"}}, false).Headers(3, {{"t", "x"}}, true);  // trailers, no DATA
  TReader r;
  r.Feed(p.Bytes());
  const TqelHTTP2_StreamResponse* s1 = r.Engine.GetStream(1);
  EXPECT_EQ(s1->Frame_Headers()->Headers().Lines(),
            (std::vector<std::string>{":status=200", "a=1", "t=2"}));
  EXPECT_EQ(r.Engine.GetStream(3)->Frame_Headers()->Status(), 404);
  EXPECT_EQ(r.Log.back(), "response 3 body=0 :status=404 t=x");
}

TEST(Reader, ReceiveFlowControlCreditsWhatArrived) {
  TFakePeer p;
  p.Status(1, "200");
  for (int i = 0; i < 7; ++i) p.Data(1, Repeat(16384), false);
  p.Data(1, Repeat(1000), false, true, 99);  // padding counts: 1 + 1000 + 99
  p.Data(1, Repeat(16384), true);
  TReader r;
  r.Feed(p.Bytes());
  int64_t conn = 0, stream = 0;
  for (auto [id, inc] : r.Updates) (id == 0 ? conn : stream) += inc;
  // Seven full frames, the padded frame's 1100 octets and one last full frame: 8 × 16384 + 1100 =
  // 132172.
  const int64_t total = 8 * 16384 + 1100;
  // the connection gets back all but what is below the threshold; the stream never after its end
  EXPECT_EQ(conn + r.Engine.ReceiveWindow().Consumed(), total);
  // The read window is 65535 less whatever has arrived but not yet been credited.
  EXPECT_EQ(r.Engine.ReadWindowSize(), 65535 - r.Engine.ReceiveWindow().Consumed());
  EXPECT_EQ(stream, 6 * 16384);  // after frames 2, 4 and 6; none once the stream has ended
  // The first two updates each credit 32768, two full frames, first on the connection and then on
  // stream 1.
  EXPECT_EQ(r.Updates.front(), std::make_pair(0, 32768));
  EXPECT_EQ(r.Updates[1], std::make_pair(1, 32768));

  // Nothing is sent or credited without OnWriteBytes, so the peer overruns the window with
  // its fifth frame.
  TReader quiet(false);
  EXPECT_EQ(H2Error([&] { quiet.Feed(p.Bytes()); }),
            "h2erFLOW_CONTROL_ERROR h2errGO_AWAY 0 DATA FRAME: the connection's receive window is "
            "overrun.");
  // No WINDOW_UPDATE is recorded, so none was credited before the overrun.
  EXPECT_TRUE(quiet.Updates.empty());
}

TEST(Reader, SendWindowsFollowUpdatesAndSettings) {
  TFakePeer p;
  p.WindowUpdate(0, 1000).WindowUpdate(1, 500).InitialWindow(100000).WindowUpdate(3, 1);
  TReader r;
  r.Feed(p.Bytes());
  // The connection window is 65535 + 1000; SETTINGS does not change it.
  EXPECT_EQ(r.Engine.WriteWindowSize(), 66535);
  // Stream 1 was 65535 + 500 = 66035; raising the initial size to 100000 adds the difference
  // 34465, giving 100500.
  EXPECT_EQ(r.Engine.StreamSendWindow(1), 100500);
  // Stream 3 is first updated after SETTINGS, so it starts from 100000 and gets 1.
  EXPECT_EQ(r.Engine.StreamSendWindow(3), 100001);
  EXPECT_EQ(r.Engine.PeerInitialWindowSize(), 100000);

  TReader overflow;
  // 65535 + 2147483647 passes 2^31-1 on the connection, so the answer is GOAWAY.
  EXPECT_EQ(H2Error([&] { overflow.Feed(TFakePeer().WindowUpdate(0, 2147483647).Bytes()); }),
            "h2erFLOW_CONTROL_ERROR h2errGO_AWAY 0 WINDOW UPDATE FRAME: Window Size Increment has "
            "exceed 2^30.");
  TReader streamOverflow;
  EXPECT_EQ(H2Error([&] {
              // 65535 + 2147483647 - 65535 + 1 = 2^31, one past the limit on stream 3 alone, so
              // the answer is RST_STREAM on stream 3.
              streamOverflow.Feed(TFakePeer().WindowUpdate(3, 2147483647 - 65535 + 1).Bytes());
            }),
            "h2erFLOW_CONTROL_ERROR h2errRST_STREAM 3 WINDOW UPDATE FRAME: Window Size Increment "
            "has exceed 2^30.");
  TReader settingsOverflow;
  EXPECT_EQ(H2Error([&] {
              settingsOverflow.Feed(
                  TFakePeer().WindowUpdate(1, 2147483647 - 65535).InitialWindow(65536).Bytes());
            }),
            "h2erFLOW_CONTROL_ERROR h2errGO_AWAY 0 SETTINGS FRAME: Initial Window Size takes a "
            "stream window past 2^31-1.");
}

TEST(Reader, ReleasedStreamsAreFreedButRecognised) {
  TReader r;
  int released = 0;
  // Runs on each assembled response; deleting both of the stream's frames here leaves the engine
  // holding neither streams nor frames by the end.
  r.Engine.OnReadStreamResponse = [&](TObject*, TqelHTTP2_StreamResponse* s) {
    const int32_t id = s->StreamIdentifier();
    r.Engine.DeleteStreamFrameById(r.Engine.GetStreamFrameId(id, h2ftHEADERS));
    r.Engine.DeleteStreamFrameById(r.Engine.GetStreamFrameId(id, h2ftDATA));
    ++released;
  };
  // Odd identifiers 1 to 1999, 1000 streams, each registered as a request before its response is
  // fed.
  for (int32_t id = 1; id < 2001; id += 2) {
    TqelHTTP2Request req;
    r.Engine.AddStreamRequest(id, req);
    TFakePeer p;
    p.Status(id, "200").Data(id, Repeat(10), true);
    r.Feed(p.Bytes());
  }
  EXPECT_EQ(released, 1000);
  EXPECT_EQ(r.Engine.StreamCount(), 0);
  EXPECT_EQ(r.Engine.StreamFrames().Count(), 0);
  // Stream 11 is gone from the stream list but is still known to have been released.
  EXPECT_TRUE(r.Engine.IsReleasedStream(11));
  // late WINDOW_UPDATE and RST_STREAM on a finished stream are ignored; DATA is an error
  EXPECT_EQ(H2Error([&] { r.Feed(TFakePeer().WindowUpdate(11, 5).RSTStream(11, 8).Bytes()); }),
            "none");
  EXPECT_EQ(H2Error([&] { r.Feed(TFakePeer().Data(11, Repeat(1), true).Bytes()); }),
            "h2erSTREAM_CLOSED h2errGO_AWAY 0 Frame received on a closed stream.");
  EXPECT_EQ(r.Engine.StreamCount(), 0);

  TReader direct;
  // Status(1, "200", true) ends stream 1 with its headers.
  direct.Feed(TFakePeer().Status(1, "200", true).Bytes());
  direct.Engine.ReleaseStream(1);
  EXPECT_EQ(direct.Engine.GetStream(1), nullptr);
  EXPECT_EQ(direct.Engine.StreamCount(), 3);  // 3, 5 and 7 are still registered
  EXPECT_EQ(direct.Engine.StreamFrames().Count(), 0);
}

TEST(Reader, StreamStateErrorsThroughTheEngine) {
  struct {
    std::function<void(TFakePeer&)> build;
    const char* outcome;
  } cases[] = {
      {[](TFakePeer& p) { p.Data(9, Repeat(1), true); },
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 Idle Stream only accepts HEADERS or PUSHPROMISE frames."},
      {[](TFakePeer& p) { p.Status(2, "200"); },
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 Received Stream Identifier is Even."},
      {[](TFakePeer& p) { p.Status(1, "200", true).Data(1, Repeat(1), false); },
       "h2erSTREAM_CLOSED h2errGO_AWAY 0 Half Closed Remote Stream only accepts RST_STREAM, "
       "PRIORITY or WINDOW_UPDATE Frames."},
      {[](TFakePeer& p) { p.RSTStream(1, 8).Data(1, Repeat(1), true); },
       "h2erSTREAM_CLOSED h2errGO_AWAY 0 Frame received on a closed stream."},
      {[](TFakePeer& p) {
         const TIdBytes b = p.Block({{":path", "/"}});
         // The promised identifier is the odd stream 9; the engine refuses it with the same
         // wording as the even-stream case.
         TIdBytes pl = Hex("00000009");
         pl.insert(pl.end(), b.begin(), b.end());
         p.Raw(h2ftPUSH_PROMISE, HTTP2_FLAG_END_HEADERS, 1, pl);
       },
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 Received Stream Identifier is Even."},
  };
  for (const auto& c : cases) {
    TFakePeer p;
    c.build(p);
    TReader r;
    // A fresh reader per case.
    EXPECT_EQ(H2Error([&] { r.Feed(p.Bytes()); }), c.outcome);
  }
}

// A PUSH_PROMISE whose block continues in a CONTINUATION frame is checked as the promised
// stream once the block is complete.
TEST(Reader, PushPromiseAcrossContinuation) {
  TFakePeer p;
  const TIdBytes b = p.Block({{":method", "GET"}, {":path", "/pushed"}});
  TIdBytes first = Hex("00000002");
  // The first frame carries the promised stream 2 and just one octet of the block; the rest comes
  // in the CONTINUATION.
  first.insert(first.end(), b.begin(), b.begin() + 1);
  p.Raw(h2ftPUSH_PROMISE, 0, 1, first);
  p.Raw(h2ftCONTINUATION, HTTP2_FLAG_END_HEADERS, 1, TIdBytes(b.begin() + 1, b.end()));
  p.Status(2, "200", true);
  TReader r;
  r.Feed(p.Bytes());
  ASSERT_NE(r.Engine.GetStream(2), nullptr);
  EXPECT_EQ(r.Engine.GetStream(2)->Frame_PushPromise()->URL(), "/pushed");
  // The pushed stream's END_STREAM closes it fully.
  EXPECT_EQ(r.Engine.GetStream(2)->StreamState(), h2ssClosed);
}

// Writes the streams of these tests as seeds for the reader's fuzz target when
// HALYARD_FRAME_SEEDS names a folder.
TEST(Reader, WritesFuzzSeeds) {
  const char* dir = std::getenv("HALYARD_FRAME_SEEDS");
  if (!dir) GTEST_SKIP() << "HALYARD_FRAME_SEEDS not set";
  std::vector<TIdBytes> seeds = {RichStream()};
  TFakePeer a;
  a.Status(1, "200").Data(1, Repeat(100), false, true, 5).Headers(1, {{"t", "1"}}, true);
  seeds.push_back(a.Bytes());
  TFakePeer b;
  b.Settings().InitialWindow(1000).WindowUpdate(0, 10).Ping(true).GoAway(1, 2, "x");
  seeds.push_back(b.Bytes());
  // A hand-written seed: a CONTINUATION with END_HEADERS and no open block on stream 1, then a
  // connection WINDOW_UPDATE of 1.
  seeds.push_back(Hex("000000 09 04 00000001 000004 08 00 00000000 00000001"));
  // The target's first octet picks the read size: each stream is fed in reads of 4501 octets
  // (0x8F) and octet by octet (0x00).
  int n = 0;
  // Two files per seed, numbered seed_0 to seed_7 for these four seeds.
  for (const TIdBytes& seed : seeds)
    for (const char step : {'\x8F', '\x00'}) {
      std::ofstream out(std::string(dir) + "/seed_" + std::to_string(n++), std::ios::binary);
      // The read-size octet goes first, then the stream itself.
      out.put(step);
      out.write(reinterpret_cast<const char*>(seed.data()), seed.size());
    }
}
