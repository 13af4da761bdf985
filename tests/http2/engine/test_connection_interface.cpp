// What the HTTP/2 connection relies on: send windows and their notifications, local settings
// applied when sent and when acknowledged, the peer's settings, GOAWAY's last stream, streams
// the client reset, owned responses, and calls from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "FakePeer.h"
#include "TestUtil.h"

namespace {

TIdBytes Octets(size_t n) {
  return TIdBytes(n, static_cast<uint8_t>('d'));
}

TIdBytes PushPromise(TFakePeer& p, uint32_t aPromised) {
  const TIdBytes block = p.Block({{":method", "GET"}, {":path", "/pushed"}});
  TIdBytes payload(4);
  SetBigEndianValue(aPromised, 0, 4, payload);
  payload.insert(payload.end(), block.begin(), block.end());
  return payload;
}

}  // namespace

TEST(SendSide, WindowsAreSharedBetweenStreamsAndReopenWithNotifications) {
  TReader r;
  std::vector<int32_t> opened;
  r.Engine.OnSendWindowOpened = [&](TObject*, int32_t id) { opened.push_back(id); };
  EXPECT_EQ(r.Engine.SendAllowance(1), 65535);
  EXPECT_EQ(r.Engine.SendAllowance(9), 0);  // never registered
  EXPECT_EQ(r.Engine.TakeSendCredit(1, 70000), 65535);
  EXPECT_EQ(r.Engine.SendAllowance(3), 0);  // the connection window is spent
  EXPECT_EQ(r.Engine.TakeSendCredit(3, 10), 0);

  r.Feed(TFakePeer().WindowUpdate(0, 1000).Bytes());
  EXPECT_EQ(opened, (std::vector<int32_t>{0}));
  EXPECT_EQ(r.Engine.SendAllowance(1), 0);  // its own window is spent
  EXPECT_EQ(r.Engine.SendAllowance(3), 1000);
  r.Feed(TFakePeer().WindowUpdate(1, 300).Bytes());
  EXPECT_EQ(opened.back(), 1);
  EXPECT_EQ(r.Engine.SendAllowance(1), 300);

  // a larger initial window moves every stream's window and opens them all
  r.Feed(TFakePeer().InitialWindow(100000).Bytes());
  EXPECT_EQ(opened.back(), 0);
  EXPECT_EQ(r.Engine.StreamSendWindow(1), 300 + 100000 - 65535);
  EXPECT_EQ(r.Engine.StreamSendWindow(3), 100000);
  EXPECT_EQ(r.Engine.PeerInitialWindowSize(), 100000);
  TqelHTTP2Request req;
  r.Engine.AddStreamRequest(9, req);  // new streams start at the peer's initial size
  EXPECT_EQ(r.Engine.StreamSendWindow(9), 100000);

  // a smaller one may leave windows negative; nothing opens
  const size_t before = opened.size();
  r.Feed(TFakePeer().InitialWindow(1000).Bytes());
  EXPECT_EQ(opened.size(), before);
  EXPECT_EQ(r.Engine.StreamSendWindow(1), 300 + 1000 - 65535);
  EXPECT_EQ(r.Engine.SendAllowance(1), 0);

  r.Engine.ReleaseStream(9);
  EXPECT_EQ(r.Engine.SendAllowance(9), 0);
}

TEST(SendSide, PeerSettingsKeepWhatLaterFramesDoNotMention) {
  TReader r;
  TIdBytes entries = Hex("0005 00008000 0003 00000064 0001 00001000");
  r.Feed(TFakePeer().Raw(h2ftSETTINGS, 0, 0, entries).Bytes());
  r.Feed(TFakePeer().Raw(h2ftSETTINGS, 0, 0, Hex("0006 00000400")).Bytes());
  const TqelHTTP2_SettingsValues v = r.Engine.PeerSettings();
  EXPECT_EQ(v.MaxFrameSize, 32768);
  EXPECT_EQ(v.MaxConcurrentStreams, 100);
  EXPECT_EQ(v.MaxHeaderListSize, 1024);
  EXPECT_EQ(r.Engine.PeerMaxFrameSize(), 32768);
  EXPECT_EQ(r.Engine.PeerMaxConcurrentStreams(), 100);
  // an unsigned value above 2^31-1 means "unlimited", not a negative count
  r.Feed(TFakePeer().Raw(h2ftSETTINGS, 0, 0, Hex("0003 ffffffff")).Bytes());
  EXPECT_EQ(r.Engine.PeerMaxConcurrentStreams(), 2147483647);
}

// Until the peer acknowledges our SETTINGS the more lenient of old and new is enforced;
// with the ACK the new values hold.
TEST(LocalSettings, LenientUntilAcknowledged) {
  TReader r;
  TqelHTTP2Settings mine;
  mine.SetMaxFrameSize(32768);
  mine.SetInitialWindowSize(1 << 20);
  r.Engine.ApplyLocalSettings(mine);
  EXPECT_EQ(r.Engine.MaxFrameSize(), 32768);  // larger: at once
  EXPECT_EQ(r.Engine.GetStream(1)->ReceiveWindow().Available(), 1 << 20);  // open streams move
  TFakePeer big;
  big.Status(1, "200").Data(1, Octets(30000), false);
  EXPECT_EQ(H2Error([&] { r.Feed(big.Bytes()); }), "none");

  // going back down only counts once acknowledged
  TqelHTTP2Settings smaller;
  r.Engine.ApplyLocalSettings(smaller);
  r.Feed(TFakePeer().Settings(true).Bytes());  // acknowledges the first
  EXPECT_EQ(r.Engine.MaxFrameSize(), 32768);
  EXPECT_EQ(r.Engine.LocalSettings().MaxFrameSize, 32768);
  r.Feed(TFakePeer().Settings(true).Bytes());  // and the second
  EXPECT_EQ(r.Engine.MaxFrameSize(), 16384);
  EXPECT_EQ(r.Engine.LocalInitialWindowSize(), 65535);
  EXPECT_EQ(r.Engine.GetStream(3)->ReceiveWindow().Available(), 65535);
  EXPECT_EQ(H2Error([&] { r.Feed(TFakePeer().Raw(h2ftDATA, 0, 1, Octets(20000)).Bytes()); }),
            "h2erFRAME_SIZE_ERROR h2errGO_AWAY 0 Frame size greater than MaxFrameSize: 16384");
}

TEST(LocalSettings, HeaderTableLimitFollowsTheAnnouncement) {
  TReader r;
  TqelHTTP2_Frame_Settings sent(nullptr, h2frClient);
  sent.FHeaderTableSize = 256;
  r.Engine.ApplyLocalSettings(sent);
  EXPECT_EQ(r.Engine.HPACK().DynamicTableSizeLimit(), 4096);  // not yet acknowledged
  r.Feed(TFakePeer().Settings(true).Bytes());
  EXPECT_EQ(r.Engine.HPACK().DynamicTableSizeLimit(), 256);
}

TEST(GoAway, LastStreamIdIsKeptAndOnlyLowered) {
  TReader r;
  EXPECT_FALSE(r.Engine.GoAwayReceived());
  r.Feed(TFakePeer().GoAway(5, h2erNO_ERROR, "").Bytes());
  EXPECT_TRUE(r.Engine.GoAwayReceived());
  EXPECT_EQ(r.Engine.GoAwayLastStreamId(), 5);
  r.Feed(TFakePeer().GoAway(7, h2erPROTOCOL_ERROR, "").GoAway(3, h2erNO_ERROR, "").Bytes());
  EXPECT_EQ(r.Engine.GoAwayLastStreamId(), 3);
}

// After the client resets a stream, what the server had in flight for it is ignored: no
// events, DATA still counted and credited on the connection, header blocks still decoded so
// that later blocks referring to the dynamic table decode right.
TEST(CancelledStreams, InFlightFramesAreIgnoredButAccountedFor) {
  TReader r;
  r.Feed(TFakePeer().Settings().Bytes());
  r.Engine.CancelStream(1);
  r.Log.clear();
  TFakePeer p;
  p.Headers(1, {{":status", "200"}, {"x-table", "entry"}}, false);
  for (int i = 0; i < 4; ++i) p.Data(1, Octets(16384), false);
  p.Data(1, Octets(10), true).RSTStream(1, h2erCANCEL).WindowUpdate(1, 10);
  p.Headers(3, {{":status", "200"}, {"x-table", "entry"}}, true);  // indexed from the table
  EXPECT_EQ(H2Error([&] { r.Feed(p.Bytes()); }), "none");
  // late RST_STREAM and WINDOW_UPDATE are still reported, as on any finished stream
  EXPECT_EQ(r.Log, (std::vector<std::string>{"rst 1", "window_update 1",
                                             "headers 3 :status=200 x-table=entry",
                                             "response 3 body=0 :status=200 x-table=entry"}));
  int64_t credited = 0;
  for (auto [id, inc] : r.Updates) {
    EXPECT_EQ(id, 0);
    credited += inc;
  }
  EXPECT_EQ(credited + r.Engine.ReceiveWindow().Consumed(), 4 * 16384 + 10);
  EXPECT_EQ(r.Engine.GetStream(1), nullptr);
  EXPECT_EQ(r.Engine.SendAllowance(1), 0);
}

// A stream error resets only its stream: the octets after the failing frame are read by the
// next call, and the other streams go on.
TEST(StreamErrors, TheRestOfTheReadIsKept) {
  TReader r;
  TFakePeer p;
  p.Status(1, "200").Status(3, "200");
  p.WindowUpdate(1, 2147483647);  // overflows stream 1's send window: stream error
  p.Data(1, Octets(5), true).Data(3, Octets(5), true);
  EXPECT_EQ(H2Error([&] { r.Feed(p.Bytes()); }),
            "h2erFLOW_CONTROL_ERROR h2errRST_STREAM 1 WINDOW UPDATE FRAME: Window Size Increment "
            "has exceed 2^30.");
  r.Log.clear();
  EXPECT_EQ(H2Error([&] { r.Feed(TIdBytes{}); }), "none");
  EXPECT_EQ(r.Log, (std::vector<std::string>{"data-frame 3 5", "fragment 3 5",
                                             "response 3 body=5 :status=200"}));
  EXPECT_EQ(r.Engine.GetStream(1), nullptr);
}

// Responses decode into the storage of finished header lists: a new response gets exactly
// its own lines, in its frame event and in its kept frame, never a line of an earlier one.
TEST(ResponseHeaders, ReusedStorageCarriesNoEarlierLine) {
  for (int i = 0; i < 4; ++i)
    KeepHeaderLines({"stale=1", "stale=2", "stale=3", "stale=4", "stale=5"});
  TReader r;
  TFakePeer p;
  p.Headers(1, {{":status", "200"}, {"a", "b"}}, true);
  p.Headers(3, {{":status", "404"}}, false).Data(3, Octets(2), true);
  p.Headers(5, {{":status", "200"}, {"c", "d"}, {"e", "f"}}, false);
  p.Headers(5, {{"trailer", "t"}}, true);
  r.Feed(p.Bytes());
  EXPECT_EQ(r.Log, (std::vector<std::string>{
                       "headers 1 :status=200 a=b", "response 1 body=0 :status=200 a=b",
                       "headers 3 :status=404", "data-frame 3 2", "fragment 3 2",
                       "response 3 body=2 :status=404", "headers 5 :status=200 c=d e=f",
                       "headers 5 trailer=t", "response 5 body=0 :status=200 c=d e=f trailer=t"}));
}

// A response block that repeats the octets of an earlier one is decoded by the table of its
// own time: the same octets after the table changed mean other fields, and the same octets
// as trailers are checked as trailers.
TEST(ResponseHeaders, RepeatedBlocksDecodeByTheirOwnTable) {
  TReader r;
  for (int32_t id = 9; id <= 21; id += 2) r.Engine.AddStreamRequest(id, TqelHTTP2Request());
  const uint8_t end = HTTP2_FLAG_END_HEADERS | HTTP2_FLAG_END_STREAM;
  auto indexed = [](std::initializer_list<const char*> aField) {
    TIdBytes b = {0x88};  // :status 200, then literals added to the table
    for (const char* f : aField) {
      b.push_back(0x40);
      b.push_back(3);
      b.insert(b.end(), f, f + 3);
      b.push_back(1);
      b.push_back(static_cast<uint8_t>(f[3]));
    }
    return b;
  };
  const TIdBytes newest = {0x88, 0xBE};  // :status 200, dynamic entry 62 (the newest)
  TFakePeer p;
  p.Raw(h2ftHEADERS, end, 1, indexed({"x-a1"}));
  for (int32_t id : {3, 5, 7}) p.Raw(h2ftHEADERS, end, id, newest);
  p.Raw(h2ftHEADERS, end, 9, indexed({"x-b2"}));  // entry 62 is now x-b: 2
  for (int32_t id : {11, 13, 15}) p.Raw(h2ftHEADERS, end, id, newest);
  for (int32_t id : {17, 19}) p.Raw(h2ftHEADERS, end, id, {0x88});
  p.Raw(h2ftHEADERS, HTTP2_FLAG_END_HEADERS, 21, {0x88});
  r.Feed(p.Bytes());
  std::vector<std::string> responses;
  for (const std::string& line : r.Log)
    if (line.rfind("response ", 0) == 0) responses.push_back(line);
  EXPECT_EQ(responses, (std::vector<std::string>{
                           "response 1 body=0 :status=200 x-a=1",
                           "response 3 body=0 :status=200 x-a=1",
                           "response 5 body=0 :status=200 x-a=1",
                           "response 7 body=0 :status=200 x-a=1",
                           "response 9 body=0 :status=200 x-b=2",
                           "response 11 body=0 :status=200 x-b=2",
                           "response 13 body=0 :status=200 x-b=2",
                           "response 15 body=0 :status=200 x-b=2",
                           "response 17 body=0 :status=200",
                           "response 19 body=0 :status=200",
                       }));
  // The octets of those responses again, as trailers: a pseudo-header there is refused.
  EXPECT_EQ(H2Error([&] { r.Feed(TFakePeer().Raw(h2ftHEADERS, end, 21, {0x88}).Bytes()); }),
            "h2erPROTOCOL_ERROR h2errRST_STREAM 21 Malformed response: unexpected pseudo-header "
            ":status.");
}

TEST(OwnedResponses, OutliveTheStreamAndCopyDeeply) {
  TReader r;
  std::vector<TqelHTTP2_Response> kept;
  r.Engine.OnReadStreamResponse = [&](TObject*, TqelHTTP2_StreamResponse* s) {
    kept.push_back(s->TakeResponse());
    r.Engine.ReleaseStream(s->StreamIdentifier());
  };
  TqelHTTP2Request req;
  req.SetID("REQ-9");
  req.SetURL("/nine");
  r.Engine.AddStreamRequest(9, req);
  TFakePeer p;
  p.Headers(9, {{":status", "201"}, {"a", "b"}}, false);
  p.Raw(h2ftPUSH_PROMISE, HTTP2_FLAG_END_HEADERS, 9, PushPromise(p, 2));
  p.Data(9, Octets(7), true);
  p.Status(2, "200").Data(2, Octets(2), true);
  r.Feed(p.Bytes());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(r.Engine.StreamCount(), 4);  // 1, 3, 5 and 7
  EXPECT_EQ(r.Engine.StreamFrames().Count(), 0);
  TqelHTTP2_Response copy = kept[0];
  kept.clear();
  EXPECT_EQ(copy.StreamIdentifier, 9);
  EXPECT_EQ(copy.Status, 201);
  EXPECT_EQ(copy.Headers.Lines(), (std::vector<std::string>{":status=201", "a=b"}));
  EXPECT_EQ(copy.Data, Octets(7));
  ASSERT_NE(copy.Request, nullptr);
  EXPECT_EQ(copy.Request->ID(), "REQ-9");
  EXPECT_EQ(copy.URL, "/nine");
  EXPECT_FALSE(copy.Pushed);
}

TEST(OwnedResponses, PushedResponseCarriesItsPromise) {
  TReader r;
  TqelHTTP2_Response pushed;
  r.Engine.OnReadStreamResponse = [&](TObject*, TqelHTTP2_StreamResponse* s) {
    if (s->StreamIdentifier() == 2) pushed = s->TakeResponse();
  };
  TFakePeer p;
  p.Status(1, "200");
  p.Raw(h2ftPUSH_PROMISE, HTTP2_FLAG_END_HEADERS, 1, PushPromise(p, 2));
  p.Status(2, "200").Data(2, Octets(2), true);
  r.Feed(p.Bytes());
  EXPECT_TRUE(pushed.Pushed);
  EXPECT_EQ(pushed.Method, h2meGet);
  EXPECT_EQ(pushed.URL, "/pushed");
  EXPECT_EQ(pushed.Data, Octets(2));
}

// Registration and release from other threads while the owner reads: the owner applies them
// before the frames that need them. Run under ThreadSanitizer too.
TEST(Threads, RegisterAndReleaseFromOtherThreadsWhileReading) {
  constexpr int kPerThread = 300;
  TqelHTTP2_Frame engine;
  engine.SetFrameRole(h2frServer);
  std::mutex m;
  std::condition_variable cv;
  std::deque<int32_t> ready;                // registered, waiting for their response
  std::array<std::deque<int32_t>, 2> done;  // delivered, waiting to be released
  int finished = 0;
  std::atomic<int> responses{0};
  engine.OnReadStreamResponse = [&](TObject*, TqelHTTP2_StreamResponse* s) {
    const TqelHTTP2_Response resp = s->TakeResponse();
    ++responses;
    std::lock_guard<std::mutex> lock(m);
    done[(resp.StreamIdentifier / 2) % 2].push_back(resp.StreamIdentifier);
    cv.notify_all();
  };
  auto client = [&](int aIndex) {
    int released = 0;
    for (int i = 0; i < kPerThread; ++i) {
      const int32_t id = 1 + 2 * (2 * i + aIndex);
      TqelHTTP2Request req;
      req.SetID(std::to_string(id));
      engine.AddStreamRequest(id, req);
      std::lock_guard<std::mutex> lock(m);
      ready.push_back(id);
      cv.notify_all();
    }
    while (released < kPerThread) {
      int32_t id;
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return !done[aIndex].empty(); });
        id = done[aIndex].front();
        done[aIndex].pop_front();
      }
      engine.ReleaseStream(id);
      ++released;
    }
    std::lock_guard<std::mutex> lock(m);
    ++finished;
    cv.notify_all();
  };
  std::thread reader([&] {
    TFakePeer peer;
    for (int n = 0; n < 2 * kPerThread; ++n) {
      int32_t id;
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return !ready.empty(); });
        id = ready.front();
        ready.pop_front();
      }
      TFakePeer p;
      p.Status(id, "200").Data(id, Octets(10), true);
      engine.ReadBytes(p.Bytes());
    }
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return finished == 2; });
    lock.unlock();
    engine.ReadBytes(TIdBytes{});  // applies the last releases
  });
  std::thread a(client, 0), b(client, 1);
  a.join();
  b.join();
  reader.join();
  EXPECT_EQ(responses.load(), 2 * kPerThread);
  EXPECT_EQ(engine.StreamCount(), 0);
  EXPECT_EQ(engine.StreamFrames().Count(), 0);
}
