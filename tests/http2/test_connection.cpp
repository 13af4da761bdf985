// The HTTP/2 connection against a fake server, without sockets: the connection runs in
// command mode and the test feeds the server's octets and reads what the client wrote.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ConnectionPeer.h"
#include "platform/SysUtils.h"

namespace {

using Fields = std::vector<TqelHTTP2_TableEntry>;

}  // namespace

// Expects a default connection to write the client preface, then a SETTINGS frame with an empty
// payload. The nine octets are the standard frame header: a 3-octet length of 0, type 4, no flags
// and stream 0. With settings given, the payload holds the two values set. Each is a 2-octet
// identifier and a 4-octet value: identifier 2 with 0 for push, and identifier 4 with 0x00100000 =
// 1048576.
TEST(Connection, PrefaceAndSettingsByteForByte) {
  TCapturedConnection plain;
  TIdBytes expected(HTTP2_CLIENT_PREFACE, HTTP2_CLIENT_PREFACE + HTTP2_CLIENT_PREFACE_SIZE);
  const TIdBytes emptySettings = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), emptySettings.begin(), emptySettings.end());
  EXPECT_EQ(plain.TakeOut(), expected);

  TqelHTTP2Settings settings;
  settings.SetEnablePush(false);
  settings.SetInitialWindowSize(1048576);
  TCapturedConnection tuned("example.org", 443, &settings);
  // Sent() parses what was written into frames; the preface is not a frame, so only the SETTINGS
  // frame is counted.
  const std::vector<TSentFrame> frames = tuned.Sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Type, h2ftSETTINGS);
  EXPECT_EQ(frames[0].Payload, (TIdBytes{0, 2, 0, 0, 0, 0, 0, 4, 0, 0x10, 0, 0}));
}

// Any frame other than SETTINGS that arrives first is a connection error. The client then answers
// nothing else, asks the transport to stop and ignores all later input.
TEST(Connection, FirstFrameMustBeSettings) {
  TCapturedConnection c;
  // Called only to drain the preface and SETTINGS, so that the next Sent() shows just the client's
  // reaction to the fed octets.
  c.Sent();
  c.Feed(TServerPeer::Ping(TIdBytes(8, 1)));
  const std::vector<TSentFrame> frames = c.Sent();
  ASSERT_EQ(frames.size(), 1u);  // no PING answer, only GOAWAY PROTOCOL_ERROR
  EXPECT_EQ(frames[0].Type, h2ftGOAWAY);
  // A GOAWAY payload is the last stream identifier and then the error code, so the code is the 4
  // octets read at offset 4.
  EXPECT_EQ(GetBigEndianValue(frames[0].Payload, 4, 4), h2erPROTOCOL_ERROR);
  // Commands() lists what the connection asked of its transport; a single tcmNotActive means it
  // shuts down once and does nothing else.
  EXPECT_EQ(c.Commands(), std::vector<TqelTCPCommands>{tcmNotActive});
  c.Feed(TServerPeer::Settings());  // nothing is read after our GOAWAY
  EXPECT_TRUE(c.Sent().empty());

  // RST_STREAM is exempt: reported even before SETTINGS.
  TCapturedConnection early;
  int32_t reported = -1;
  // The handler overwrites -1 only when the reset is reported, so the check below fails if the
  // early RST_STREAM was dropped.
  early.C->OnRSTStream = [&](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2RSTStreamProperty* p) {
    reported = p->StreamIdentifier();
  };
  // The first request takes stream 1, the first odd client-initiated identifier, which the reset
  // below names.
  early.C->Get("/", nullptr, nullptr);
  early.Feed(TServerPeer::RSTStream(1, h2erREFUSED_STREAM));
  EXPECT_EQ(reported, 1);
  EXPECT_TRUE(early.Commands().empty());
}

TEST(Connection, SettingsAndPingAnswers) {
  TCapturedConnection c;
  c.Sent();
  int connects = 0;
  // Counted so the test can show that OnConnect fires once for the server's SETTINGS and again
  // when the server acknowledges ours, ending at 2.
  c.C->OnConnect = [&](TObject*, TqelHTTP2ConnectionClient*) { ++connects; };
  c.Feed(TServerPeer::Settings({{SETTINGS_HEADER_TABLE_SIZE, 256}}));
  std::vector<TSentFrame> frames = c.Sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Type, h2ftSETTINGS);
  EXPECT_TRUE(frames[0].Ack());
  EXPECT_TRUE(frames[0].Payload.empty());
  EXPECT_EQ(connects, 1);
  // The server's SETTINGS_HEADER_TABLE_SIZE bounds the dynamic table of the encoder that writes
  // our header blocks.
  EXPECT_EQ(c.C->FrameWrite().HPACK().DynamicTableSizeLimit(), 256);
  // A later SETTINGS without the table size keeps it.
  c.Feed(TServerPeer::Settings({{SETTINGS_MAX_CONCURRENT_STREAMS, 50}}));
  c.Sent();
  EXPECT_EQ(c.C->FrameWrite().HPACK().DynamicTableSizeLimit(), 256);
  // The server's own SETTINGS was acknowledged above, but SettingsSent turns true only when the
  // server acknowledges the client's SETTINGS.
  EXPECT_FALSE(c.C->SettingsSent());
  c.Feed(TServerPeer::SettingsAck());
  EXPECT_TRUE(c.C->SettingsSent());
  EXPECT_EQ(connects, 2);

  const TIdBytes payload = {1, 2, 3, 4, 5, 6, 7, 8};
  c.Feed(TServerPeer::Ping(payload));
  // The second argument sets the ACK flag; an acknowledged PING is an answer and must not be
  // echoed, so only the first PING is answered.
  c.Feed(TServerPeer::Ping(TIdBytes(8, 9), true));  // an answer to us: no reply
  frames = c.Sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Type, h2ftPING);
  EXPECT_TRUE(frames[0].Ack());
  EXPECT_EQ(frames[0].Payload, payload);
  // A PING started by the client, without ACK; the test expects it to carry the 8 octets of the
  // PING received last.
  c.C->Ping();
  frames = c.Sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].Ack());
  EXPECT_EQ(frames[0].Payload, payload);
}

TEST(Connection, RequestHeadersOnTheWire) {
  // Port 8443 is not 443, so the authority expected below carries ":8443".
  TCapturedConnection c("h.test", 8443);
  // Open completes the SETTINGS exchange and drains its frames, so Sent() afterwards holds only
  // the request.
  c.Open();
  // Lines the handler adds are sent as "name: value" fields, but connection-specific ones are
  // still removed afterwards: the expected fields have "x-added" and no "connection".
  c.C->OnBeforeRequest = [](TObject*, TqelHTTP2ConnectionClient*, TStringList& lines) {
    lines.Add("x-added: 1");
    lines.Add("Connection: keep-alive");  // would make the server reject the stream
  };
  TqelHTTP2Request options;
  // An empty accept leaves the accept field out entirely, which keeps the expected field list
  // exact.
  options.SetAccept("");
  options.SetUserAgent("ua");
  options.SetID("ID1");
  c.C->Get("/a?b=1", nullptr, &options);
  // Get writes its method and URL back into the caller's options.
  EXPECT_EQ(options.Method(), h2meGet);
  EXPECT_EQ(options.URL(), "/a?b=1");
  const std::vector<TSentFrame> frames = c.Sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Stream, 1);
  EXPECT_TRUE(frames[0].EndStream());
  // Fields are the decoded header block as name=value pairs in wire order: the four pseudo-headers
  // first, then regular fields, then the handler's additions.
  EXPECT_EQ(frames[0].Fields,
            (std::vector<std::string>{":method=GET", ":scheme=https", ":path=/a?b=1",
                                      ":authority=h.test:8443", "user-agent=ua", "x-added=1"}));
  // The stream carries a copy of the options: the answer finds its request.
  ASSERT_NE(c.C->StreamResponse(1), nullptr);
  // The ID survives in the stream's own copy, so a response can be matched to its request after
  // the caller's options are gone.
  EXPECT_EQ(c.C->StreamResponse(1)->Request().ID(), "ID1");
}

// 40000 octets split at the default maximum frame size of 16384: 16384 + 16384 + 7232. All of it
// fits the default window of 65535, so every frame leaves at once.
TEST(Connection, PostOf40000OctetsIsThreeDataFrames) {
  TCapturedConnection c;
  c.Open();
  TBytesStream body(TIdBytes(40000, 'x'));
  c.C->Post("/up", &body, nullptr, nullptr);
  const std::vector<TSentFrame> frames = c.Sent();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].Type, h2ftHEADERS);
  EXPECT_FALSE(frames[0].EndStream());
  EXPECT_EQ(frames[0].Field("content-length"), "40000");
  // Each pair is a DATA payload size and whether that frame carries END_STREAM; only the last one
  // does.
  const std::vector<std::pair<size_t, bool>> data = {{16384, false}, {16384, false}, {7232, true}};
  for (size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(frames[i + 1].Type, h2ftDATA);
    EXPECT_EQ(frames[i + 1].Payload.size(), data[i].first);
    EXPECT_EQ(frames[i + 1].EndStream(), data[i].second);
  }

  // An empty body: HEADERS without END_STREAM, then one empty DATA frame that ends it.
  TBytesStream empty;
  // With an empty body stream, content-length is 0, yet the stream is ended by an empty DATA frame
  // and not by the HEADERS frame.
  c.C->Put("/empty", &empty, nullptr, nullptr);
  const std::vector<TSentFrame> put = c.Sent();
  ASSERT_EQ(put.size(), 2u);
  EXPECT_EQ(put[0].Field("content-length"), "0");
  EXPECT_TRUE(put[1].Payload.empty());
  EXPECT_TRUE(put[1].EndStream());
}

// The server grants 16 KiB at a time; the client never sends past either window, no frame
// is larger than allowed, and the body arrives whole and in order.
TEST(Connection, LargeUploadFollowsTheWindows) {
  TCapturedConnection c;
  // Only the stream's initial window drops to 16384; the connection window stays at the default
  // 65535, so the stream window is what limits each round.
  c.Open({{SETTINGS_INITIAL_WINDOW_SIZE, 16384}});
  TIdBytes body(1048576);
  // The i / 65536 term shifts every 64 KiB block, so no two blocks are equal and misplaced or
  // repeated chunks fail the final comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + i / 65536);
  TBytesStream source(body);
  c.C->Post("/up", &source, nullptr, nullptr);
  // The test's own copies of the two send windows, lowered by every DATA frame and raised by every
  // grant, so overdrafts are caught frame by frame.
  int64_t connWindow = 65535, streamWindow = 16384;
  TIdBytes received;
  bool ended = false;
  // A 1048576-octet body at 16384 per grant needs 64 rounds; the limit of 1000 only stops a client
  // that never ends.
  for (int round = 0; round < 1000 && !ended; ++round) {
    for (const TSentFrame& f : OfType(c.Sent(), h2ftDATA)) {
      ASSERT_LE(f.Payload.size(), 16384u);
      connWindow -= static_cast<int64_t>(f.Payload.size());
      streamWindow -= static_cast<int64_t>(f.Payload.size());
      ASSERT_GE(connWindow, 0);
      ASSERT_GE(streamWindow, 0);
      received.insert(received.end(), f.Payload.begin(), f.Payload.end());
      ended = f.EndStream();
    }
    if (ended) break;
    // The client must use the whole window before each grant. Otherwise, the grants sent here
    // would not match what it is waiting for.
    ASSERT_EQ(streamWindow, 0) << "the client stopped before the window was used";
    // One grant for the connection (stream 0) and one for stream 1 are fed together, so both
    // windows rise by 16384 at once.
    TIdBytes grant = TServerPeer::WindowUpdate(0, 16384);
    const TIdBytes s = TServerPeer::WindowUpdate(1, 16384);
    grant.insert(grant.end(), s.begin(), s.end());
    connWindow += 16384;
    streamWindow += 16384;
    c.Feed(grant);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(received, body);
}

TEST(Connection, LoweredInitialWindowMidUploadHoldsDataBack) {
  TCapturedConnection c;
  c.Open();
  TBytesStream source(TIdBytes(200000, 'u'));
  c.C->Post("/up", &source, nullptr, nullptr);
  size_t sent = 0;
  for (const TSentFrame& f : OfType(c.Sent(), h2ftDATA)) sent += f.Payload.size();
  // Both windows start at 65535, so exactly that much leaves before any grant.
  EXPECT_EQ(sent, 65535u);  // the default windows
  // The stream window becomes 16384 - 65535 = -49151; the connection gets plenty.
  c.Feed(TServerPeer::Settings({{SETTINGS_INITIAL_WINDOW_SIZE, 16384}}));
  // A large connection grant means only the negative stream window holds data back below.
  c.Feed(TServerPeer::WindowUpdate(0, 1000000));
  // -49151 + 49151 = 0: a window of zero still allows no DATA.
  c.Feed(TServerPeer::WindowUpdate(1, 49151));  // back to 0: still nothing may leave
  EXPECT_TRUE(OfType(c.Sent(), h2ftDATA).empty());
  // From 0, a grant of 10000 lets exactly one 10000-octet frame out.
  c.Feed(TServerPeer::WindowUpdate(1, 10000));
  const std::vector<TSentFrame> data = OfType(c.Sent(), h2ftDATA);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].Payload.size(), 10000u);
  // Raising it again opens every stream by the difference.
  c.Feed(TServerPeer::Settings({{SETTINGS_INITIAL_WINDOW_SIZE, 65535}}));
  // Raising the initial window from 16384 to 65535 adds 49151 to the stream window, which was 0.
  // With 200000 - 65535 - 10000 = 124465 octets left, exactly 49151 are sent.
  size_t more = 0;
  for (const TSentFrame& f : OfType(c.Sent(), h2ftDATA)) more += f.Payload.size();
  EXPECT_EQ(more, 65535u - 16384u);
}

TEST(Connection, MaxConcurrentStreamsQueuesRequestsInOrder) {
  TCapturedConnection c;
  // With a limit of one open stream, later requests wait in a queue and are not written.
  c.Open({{SETTINGS_MAX_CONCURRENT_STREAMS, 1}});
  for (int i = 0; i < 5; ++i) c.C->Get("/" + std::to_string(i), nullptr, nullptr);
  std::vector<std::string> paths;
  // Requests take streams 1, 3, 5, 7 and 9 in the order they were made; each response frees the
  // slot for the next one.
  for (int32_t stream = 1; stream <= 9; stream += 2) {
    const std::vector<TSentFrame> headers = OfType(c.Sent(), h2ftHEADERS);
    ASSERT_EQ(headers.size(), 1u) << "one stream at a time";
    EXPECT_EQ(headers[0].Stream, stream);
    paths.push_back(headers[0].Field(":path"));
    // (9 - stream) / 2 requests still wait: 4 while stream 1 is open, 0 while stream 9 is open.
    EXPECT_EQ(c.C->WaitingRequestCount(), (9 - stream) / 2);
    c.Feed(c.Peer.Response(stream, "200", "ok"));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/0", "/1", "/2", "/3", "/4"}));
  // After the fifth response the queue is empty and nothing more is written.
  EXPECT_TRUE(c.Sent().empty());
}

TEST(Connection, ResetStreamEndsOnlyThatRequest) {
  TCapturedConnection c;
  c.Open();
  std::vector<std::pair<int32_t, std::string>> resets;
  std::vector<int32_t> responses;
  c.C->OnRSTStream = [&](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2RSTStreamProperty* p) {
    resets.emplace_back(p->StreamIdentifier(), p->ErrorDescription());
  };
  c.C->OnStreamResponse = [&](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2_StreamResponse* s) {
    responses.push_back(s->StreamIdentifier());
  };
  for (int i = 0; i < 3; ++i) c.C->Get("/" + std::to_string(i), nullptr, nullptr);
  c.Sent();
  // The reset for stream 3 comes before the responses for 1 and 5 in one fed buffer, so the other
  // streams are handled after the reset.
  TIdBytes in = TServerPeer::RSTStream(3, h2erCANCEL);
  for (int32_t s : {1, 5}) {
    const TIdBytes r = c.Peer.Response(s, "200", "body");
    in.insert(in.end(), r.begin(), r.end());
  }
  c.Feed(in);
  // Error code h2erCANCEL is reported with its description "cancel".
  EXPECT_EQ(resets, (std::vector<std::pair<int32_t, std::string>>{{3, "cancel"}}));
  EXPECT_EQ(responses, (std::vector<int32_t>{1, 5}));
  // A reset stream counts as closed like the two answered ones, and the connection stays up with
  // no transport command.
  EXPECT_EQ(c.C->OpenStreamCount(), 0);
  EXPECT_TRUE(c.Commands().empty());

  // A synchronous caller on a reset stream wakes at once, its stream untouched.
  TBytesStream answer;
  // Get with a response stream blocks its thread until the stream ends, so it runs on its own
  // thread while this one feeds the server.
  std::thread caller([&] { c.C->Get("/sync", &answer, nullptr); });
  while (c.C->OpenStreamCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const uint64_t start = GetTickCount64();
  // Stream 7 is the fourth request after 1, 3 and 5.
  c.Feed(TServerPeer::RSTStream(7, h2erINTERNAL_ERROR));
  caller.join();
  // The caller must wake soon after the reset; 5 seconds is far above that but below a caller that
  // waited for a response.
  EXPECT_LT(GetTickCount64() - start, 5000u);
  // Nothing is written to the caller's stream for a reset request.
  EXPECT_EQ(answer.Size(), 0);
}

TEST(Connection, GoAwayFinishesProcessedStreamsAndHandsBackTheOthers) {
  TCapturedConnection c;
  c.Open();
  std::vector<std::string> unprocessed;
  std::vector<int32_t> responses;
  std::string goaway;
  c.C->OnUnprocessedRequest = [&](TObject*, TqelHTTP2ConnectionClient*, const std::string& id) {
    unprocessed.push_back(id);
  };
  c.C->OnStreamResponse = [&](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2_StreamResponse* s) {
    responses.push_back(s->StreamIdentifier());
  };
  c.C->OnGoAway = [&](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2GoAwayProperty* g) {
    goaway = std::to_string(g->LastStreamId()) + " " + g->ErrorDescription() + " " +
             g->AdditionalDebugData();
  };
  TqelHTTP2Request options;
  // Request A takes stream 1 and request B takes stream 3.
  for (const char* id : {"A", "B"}) {
    options.SetID(id);
    c.C->Get(std::string("/") + id, nullptr, &options);
  }
  c.Sent();
  // Last stream 1 means the server keeps working on stream 1, and stream 3 was never processed.
  c.Feed(TServerPeer::GoAway(1, h2erNO_ERROR, "restart"));
  EXPECT_EQ(goaway, "1 no error restart");
  std::vector<TSentFrame> frames = c.Sent();
  ASSERT_EQ(frames.size(), 1u);  // our own GOAWAY (code 0, last stream 0)
  EXPECT_EQ(frames[0].Type, h2ftGOAWAY);
  // The client's reply GOAWAY has last stream 0 and error code 0: eight zero octets.
  EXPECT_EQ(frames[0].Payload, TIdBytes(8, 0));
  // Only requests above the server's last stream are handed back, by their IDs.
  EXPECT_EQ(unprocessed, std::vector<std::string>{"B"});
  EXPECT_TRUE(c.Commands().empty()) << "stream 1 is still being answered";

  // After GOAWAY, a new request opens no stream and is handed back right away through
  // OnUnprocessedRequest.
  options.SetID("C");  // no new stream after GOAWAY
  c.C->Get("/C", nullptr, &options);
  EXPECT_TRUE(c.Sent().empty());
  EXPECT_EQ(unprocessed, (std::vector<std::string>{"B", "C"}));

  c.Feed(c.Peer.Response(1, "200", "still delivered"));
  EXPECT_EQ(responses, std::vector<int32_t>{1});
  // Once the last processed stream is answered, the connection asks its transport to stop.
  EXPECT_EQ(c.Commands(), std::vector<TqelTCPCommands>{tcmNotActive});

  // A stream the server never finishes holds the connection only so long.
  TCapturedConnection stuck;
  stuck.Open();
  // A short GOAWAY timeout, so a stream the server never finishes closes the connection when the
  // timeout ends and not immediately.
  stuck.C->SetGoAwayTimeout(50);
  stuck.C->Get("/slow", nullptr, nullptr);
  stuck.Feed(TServerPeer::GoAway(1, h2erNO_ERROR, ""));
  EXPECT_TRUE(stuck.Commands().empty());
  const uint64_t deadline = GetTickCount64() + 5000;
  // Polls for up to 5 seconds for the shutdown the timeout must cause.
  while (stuck.Commands().empty() && GetTickCount64() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(stuck.Commands(), std::vector<TqelTCPCommands>{tcmNotActive});
}

TEST(Connection, RedirectsAreResolvedAndBounded) {
  struct Case {
    const char* location;
    // Relative locations resolve against "/dir/sub/page", so "../up" from "/dir/sub/" gives
    // "/dir/up". Another host or another port is not the same origin, and the 302 reaches the
    // handler.
    const char* nextPath;  // nullptr: the 302 is delivered
  } cases[] = {
      {"https://example.org/abs?x=1", "/abs?x=1"},
      {"../up", "/dir/up"},
      {"https://other.example/", nullptr},
      {"https://example.org:8443/", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.location);
    TCapturedConnection c;
    c.Open();
    std::vector<int> statuses;
    c.C->OnStreamResponse = [&](TObject*, TqelHTTP2ConnectionClient*,
                                TqelHTTP2_StreamResponse* s) {
      statuses.push_back(s->Frame_Headers()->Status());
    };
    TqelHTTP2Request options;
    options.SetID("R");
    c.C->Get("/dir/sub/page", nullptr, &options);
    c.Sent();
    // The 302 arrives on stream 1; a redirect that is followed goes out on stream 3.
    c.Feed(c.Peer.Response(1, "302", "", {{"location", k.location}}));
    const std::vector<TSentFrame> headers = OfType(c.Sent(), h2ftHEADERS);
    // A followed redirect is a new GET, delivers no response for the 302 and carries the original
    // options, so ID "R" stays with it.
    if (k.nextPath) {
      ASSERT_EQ(headers.size(), 1u);
      EXPECT_EQ(headers[0].Field(":path"), k.nextPath);
      EXPECT_EQ(headers[0].Field(":method"), "GET");
      EXPECT_TRUE(statuses.empty());
      ASSERT_NE(c.C->StreamResponse(3), nullptr);
      EXPECT_EQ(c.C->StreamResponse(3)->Request().ID(), "R");  // still the same request
    } else {
      EXPECT_TRUE(headers.empty());
      EXPECT_EQ(statuses, std::vector<int>{302});
    }
  }
}

TEST(Connection, RedirectLoopEndsWithTheLast302AndSyncCallerFollows) {
  TCapturedConnection c;
  c.Open();
  std::vector<int> statuses;
  c.C->OnStreamResponse = [&](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2_StreamResponse* s) {
    statuses.push_back(s->Frame_Headers()->Status());
  };
  // "/loop" redirects to itself, so only the redirect limit ends it.
  c.C->Get("/loop", nullptr, nullptr);
  // Starts at -1 because the first HEADERS is the original request, not a redirect that was
  // followed.
  int followed = -1;
  for (int32_t stream = 1; stream < 200; stream += 2) {
    const std::vector<TSentFrame> headers = OfType(c.Sent(), h2ftHEADERS);
    if (headers.empty()) break;
    ++followed;
    c.Feed(c.Peer.Response(stream, "302", "", {{"location", "/loop"}}));
  }
  // After HTTP2_MAX_REDIRECTS redirects are followed, the next 302 is no longer followed and is
  // delivered.
  EXPECT_EQ(followed, HTTP2_MAX_REDIRECTS);
  EXPECT_EQ(statuses, std::vector<int>{302});

  // A synchronous caller receives the body of the page redirected to.
  TBytesStream answer;
  std::thread caller([&] { c.C->Get("/old", &answer, nullptr); });
  // The loop used HTTP2_MAX_REDIRECTS + 1 streams, 1 to 2 * HTTP2_MAX_REDIRECTS + 1. For a limit
  // of 5 these are streams 1 to 11, and the synchronous request takes 13.
  const int32_t first = 2 * (HTTP2_MAX_REDIRECTS + 1) + 1;
  while (c.C->OpenStreamCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  c.Feed(c.Peer.Response(first, "302", "", {{"location", "/new"}}));
  // The redirect from "/old" goes out on the next odd stream, first + 2, and its 200 completes the
  // synchronous call.
  c.Feed(c.Peer.Response(first + 2, "200", "the new page"));
  caller.join();
  EXPECT_EQ(std::string(answer.Bytes().begin(), answer.Bytes().end()), "the new page");
  // The caller's stream is left at position 0, ready to be read from the start.
  EXPECT_EQ(answer.Position(), 0);
}

TEST(Connection, PushPromiseAcceptedOrRefused) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "refused" : "accepted");
    TCapturedConnection c;
    c.Open();
    std::vector<std::string> delivered;
    c.C->OnPushPromise = [&](TObject*, TqelHTTP2ConnectionClient*, TqelHTTP2_Frame_PushPromise* p,
                             bool& aCancel) {
      EXPECT_EQ(p->URL(), "/style.css");
      // The handler decides through aCancel whether the promised stream is refused.
      aCancel = cancel;
    };
    c.C->OnStreamResponse = [&](TObject*, TqelHTTP2ConnectionClient*,
                                TqelHTTP2_StreamResponse* s) {
      delivered.push_back(std::to_string(s->StreamIdentifier()) + ":" +
                          s->Frame_Data()->DataString());
    };
    c.C->Get("/", nullptr, nullptr);
    c.Sent();
    // The server promises stream 2, an even server-initiated identifier, on the client's stream 1.
    c.Feed(c.Peer.PushPromise(1, 2,
                              Fields{{":method", "GET"},
                                     {":scheme", "https"},
                                     {":authority", "example.org"},
                                     {":path", "/style.css"}}));
    const std::vector<TSentFrame> frames = c.Sent();
    if (cancel) {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].Type, h2ftRST_STREAM);
      EXPECT_EQ(frames[0].Stream, 2);
      // A RST_STREAM payload is only the error code, so it is read as 4 octets at offset 0.
      EXPECT_EQ(GetBigEndianValue(frames[0].Payload, 4, 0), h2erREFUSED_STREAM);
    } else {
      // Accepting a promise sends nothing.
      EXPECT_TRUE(frames.empty());
    }
    TIdBytes in = c.Peer.Response(1, "200", "page");
    const TIdBytes pushed = c.Peer.Response(2, "200", "css");
    in.insert(in.end(), pushed.begin(), pushed.end());
    // A response on the refused stream 2 is dropped without a delivery; when accepted, it is
    // delivered like an ordinary response.
    c.Feed(in);
    EXPECT_EQ(delivered, cancel ? std::vector<std::string>{"1:page"}
                                : (std::vector<std::string>{"1:page", "2:css"}));
    // Frames on a refused pushed stream cause no connection error.
    EXPECT_TRUE(c.Commands().empty());
  }
}

// Synchronous requests from several threads each get their own answer, and header blocks
// written from many threads reach the wire in the order they were encoded (the fake server
// decodes every block with one HPACK context, which fails on any reordering).
TEST(Connection, ConcurrentWritersKeepHpackOrderAndOwnAnswers) {
  TCapturedConnection c;
  c.Open();
  // 3 threads each make 30 asynchronous requests and 1 synchronous one: 93 requests in all.
  constexpr int kThreads = 3, kEach = 30;
  std::vector<std::string> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      TqelHTTP2Request options;
      // The same options are used for every request of a thread, so each header block also carries
      // a custom field.
      options.CustomHeaders().Add("x-thread: " + std::to_string(t));
      for (int i = 0; i < kEach; ++i)
        c.C->Get("/t" + std::to_string(t) + "/" + std::to_string(i), nullptr, &options);
      TBytesStream answer;
      // Blocks until the response for this thread's own stream arrives; its body is the path, so a
      // crossed answer shows.
      c.C->Get("/sync" + std::to_string(t), &answer, &options);
      answers[t] = std::string(answer.Bytes().begin(), answer.Bytes().end());
    });
  // The reader side: answer PINGs and every request with its own path.
  int requests = 0;
  // The loop ends when all 93 requests are answered or after 20 seconds, so a lost request cannot
  // hang the test.
  uint64_t deadline = GetTickCount64() + 20000;
  while (requests < kThreads * (kEach + 1) && GetTickCount64() < deadline) {
    // Each round starts with a PING, so PING answers are written between header blocks from the
    // request threads. The cast keeps the count's low 8 bits.
    TIdBytes in = TServerPeer::Ping(TIdBytes(8, static_cast<uint8_t>(requests)));
    for (const TSentFrame& f : OfType(c.Sent(), h2ftHEADERS)) {
      ++requests;
      // The body echoes the request's path, which is how each synchronous caller checks it got its
      // own answer.
      const TIdBytes r = c.Peer.Response(f.Stream, "200", f.Field(":path"));
      in.insert(in.end(), r.begin(), r.end());
    }
    c.Feed(in);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(requests, kThreads * (kEach + 1));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(answers[t], "/sync" + std::to_string(t));
}
