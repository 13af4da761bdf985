// A hostile server: one table of crafted streams with the outcome each must have, and the
// memory a flood of such streams may take.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "FakePeer.h"
#include "TestUtil.h"

#if defined(__SANITIZE_ADDRESS__)
#define HALYARD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALYARD_ASAN 1
#endif
#endif

namespace {

using TFields = std::vector<TqelHTTP2_TableEntry>;

// Filler body of n identical octets. The cases check only its length, against flow-control windows
// or content-length.
TIdBytes Octets(size_t n) {
  return TIdBytes(n, static_cast<uint8_t>('d'));
}

// A GET registered on the stream, so that content-length is checked.
void Get(TReader& r, int32_t aStream) {
  TqelHTTP2Request req;
  req.SetMethod(h2meGet);
  // Registers a request with a method under aStream before anything is fed. Without this, stream 9
  // is unknown to the reader, as the case "HEADERS on an odd stream the client did not open"
  // shows. The HEAD case relies on stream 1 not being registered here, so its content-length is
  // not compared.
  r.Engine.AddStreamRequest(aStream, req);
}

void Acknowledged(TReader& r, const TqelHTTP2Settings& aSettings) {
  // The settings must be applied and the peer's SETTINGS frame fed before the case's own frames
  // are fed. These bytes go straight into the reader from a separate TFakePeer, so they are not
  // part of p.Bytes() and do not appear in the fuzz seeds.
  r.Engine.ApplyLocalSettings(aSettings);
  r.Feed(TFakePeer().Settings(true).Bytes());
}

TIdBytes Promise(TFakePeer&, uint32_t aPromised, const TIdBytes& aBlock) {
  // The payload of a PUSH_PROMISE frame without the PADDED flag: four octets for the promised
  // stream, then the header block fragment.
  TIdBytes payload(4);
  // The promised stream identifier goes into octets 0..3 big-endian, as the frame layout needs.
  // The identifiers used here are small, so the reserved top bit stays clear.
  SetBigEndianValue(aPromised, 0, 4, payload);
  payload.insert(payload.end(), aBlock.begin(), aBlock.end());
  return payload;
}

TIdBytes Promise(TFakePeer& p, uint32_t aPromised) {
  // The smallest request block a promise needs. It is built through p.Block, so it is encoded by
  // the same peer as the frames around it.
  return Promise(p, aPromised, p.Block({{":method", "GET"}, {":path", "/p"}}));
}

// Feeds everything, answering stream errors as the connection does (reset, read on), and
// returns the first connection error, or "none".
std::string FeedAll(TReader& r, const TIdBytes& aBytes, std::vector<std::string>* aResets = nullptr) {
  // Stream errors leave the rest of the input with the reader. After a reset, the loop feeds
  // nothing and the reader goes on from where it stopped.
  TIdBytes in = aBytes;
  for (;;) {
    try {
      r.Feed(in);
      // Reached only when a Feed call returns without throwing, so the whole input has been read.
      return "none";
    } catch (const TqelHTTP2Exception& e) {
      // The bare `throw;` inside the lambda rethrows the exception being handled. H2Error then
      // formats it the same way the case table does. This works only because the lambda runs
      // inside the catch block.
      if (e.ErrorResponse() != h2errRST_STREAM) return H2Error([&] { throw; });
      // Each stream error becomes one entry, so callers can count resets, such as the 520 refused
      // promises.
      if (aResets) aResets->push_back(H2Error([&] { throw; }));
      in.clear();
    }
  }
}

// Peak resident memory growth of aWork, in KiB, measured in a child process. -1 where it
// cannot be measured (AddressSanitizer keeps freed memory in quarantine; ThreadSanitizer
// multiplies every allocation by its shadow memory).
#if defined(__SANITIZE_THREAD__)
#define HALYARD_NO_PEAK_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HALYARD_NO_PEAK_MEMORY 1
#endif
#endif
#ifdef HALYARD_ASAN
#define HALYARD_NO_PEAK_MEMORY 1
#endif
long PeakGrowthKiB(const std::function<void()>& aWork) {
#ifdef HALYARD_NO_PEAK_MEMORY
  // Under a sanitizer the work still runs for its own expectations. The -1 tells callers to skip
  // their memory bounds.
  aWork();
  return -1;
#else
  int fds[2];
  // If the pipe cannot be made, the work is not run at all and the result is -1.
  if (pipe(fds) != 0) return -1;
  // The child gets a copy of the parent's memory, so its peak measures only what aWork adds, not
  // what earlier tests left behind.
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts at the current size
    // Reads one "Name:   N kB" line from /proc/self/status. rfind(aName, 0) == 0 is a prefix test,
    // and stol skips the leading spaces and stops at " kB". A field that is not found reads as 0.
    auto field = [](const char* aName) {
      std::ifstream status("/proc/self/status");
      std::string line;
      while (std::getline(status, line))
        if (line.rfind(aName, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
      return 0L;
    };
    // VmRSS is read right after the peak was reset, so VmHWM minus this base is the growth that
    // aWork alone caused.
    const long base = field("VmRSS");
    aWork();
    const long growth = field("VmHWM") - base;
    (void)!write(fds[1], &growth, sizeof growth);
    // Expectation failures in the child are recorded only in the child's copy of gtest, so the
    // exit code is how they reach the parent. _exit skips the child's static destructors and
    // atexit handlers.
    _exit(testing::Test::HasFailure() ? 1 : 0);  // failures in here are the parent's
  }
  // The parent closes its write end, so the read below ends with 0 octets if the child dies
  // without writing. The growth then becomes -1.
  close(fds[1]);
  long growth = -1;
  if (read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A failing child shows up as this one failure in the parent. The detailed messages stay in the
  // child's output.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the measured work failed";
  return growth;
#endif
}

// One row of the table. `what` labels failures, `build` writes frames into the peer and may first
// prepare the reader, and `outcome` is the exact H2Error string expected, or "none".
struct THostileCase {
  const char* what;
  std::function<void(TReader&, TFakePeer&)> build;
  const char* outcome;
};

// Declared here so the tests above can use the table; it is defined further down.
std::vector<THostileCase> HostileCases();

}  // namespace

TEST(Hostile, StreamsGetTheSoundOutcome) {
  // Each case gets a fresh reader and peer, so no HPACK table or stream state carries over. The
  // whole stream goes in one Feed with no FeedAll loop, so the first error of any kind decides the
  // case.
  for (const THostileCase& c : HostileCases()) {
    TReader r;
    TFakePeer p;
    c.build(r, p);
    EXPECT_EQ(H2Error([&] { r.Feed(p.Bytes()); }), c.outcome) << c.what;
  }
}

// Writes the table's streams as seeds when HALYARD_FRAME_SEEDS (reader target: a read-size
// octet, then the stream) and HALYARD_ACTION_SEEDS (actions target: streams 1 to 9
// registered, then the stream in reads of at most 256 octets) name folders.
TEST(Hostile, WritesFuzzSeeds) {
  const char* frames = std::getenv("HALYARD_FRAME_SEEDS");
  const char* actions = std::getenv("HALYARD_ACTION_SEEDS");
  // Runs only on request, because it writes into folders.
  if (!frames && !actions) GTEST_SKIP() << "no seed folder set";
  int n = 0;
  for (const THostileCase& c : HostileCases()) {
    TReader r;
    TFakePeer p;
    c.build(r, p);
    const TIdBytes& b = p.Bytes();
    if (frames) {
      // Both folders use the same hostile_n name for the same case, so a frame seed and its action
      // seed can be paired.
      std::ofstream out(std::string(frames) + "/hostile_" + std::to_string(n), std::ios::binary);
      out.put('\x8F');
      out.write(reinterpret_cast<const char*>(b.data()), b.size());
    }
    if (actions) {
      std::ofstream out(std::string(actions) + "/hostile_" + std::to_string(n), std::ios::binary);
      // Five action octets, written before any data.
      for (int k = 0; k < 5; ++k) out.put(static_cast<char>(2 | k << 3));  // register 1..9
      // Splits the stream into chunks of at most 256 octets, each written as the octet 0, then len
      // - 1, then the chunk. Writing len - 1 lets a length of 256 fit in one octet. For example, a
      // 600-octet stream becomes chunks of 256, 256 and 88, written with lengths 255, 255 and 87.
      for (size_t at = 0; at < b.size(); at += 256) {
        const size_t len = std::min<size_t>(256, b.size() - at);
        out.put(0);
        out.put(static_cast<char>(len - 1));
        out.write(reinterpret_cast<const char*>(b.data() + at), len);
      }
    }
    ++n;
  }
}

namespace {

std::vector<THostileCase> HostileCases() {
  // A local static, so the capture-less lambdas below can name it. It is the 4000-octet value that
  // the amplification cases reference over and over.
  static const std::string big(4000, 'b');
  std::vector<THostileCase> cases = {
      // header blocks piling up
      {"a second final header block without END_STREAM",
       [](TReader&, TFakePeer& p) { p.Status(1, "200").Headers(1, {{"x-more", "1"}}, false); },
       "h2erPROTOCOL_ERROR h2errRST_STREAM 1 Malformed response: a header block after the "
       "response's must end the stream (trailers)."},
      {"one trailer block, then nothing more",
       [](TReader&, TFakePeer& p) {
         // The first trailer block ends the stream. The second HEADERS then meets a stream that is
         // half-closed (remote), which is a connection error rather than a stream error.
         p.Status(1, "200").Headers(1, {{"t", "1"}}, true).Headers(1, {{"t", "2"}}, true);
       },
       "h2erSTREAM_CLOSED h2errGO_AWAY 0 Half Closed Remote Stream only accepts RST_STREAM, "
       "PRIORITY or WINDOW_UPDATE Frames."},
      {"pseudo-headers in trailers",
       [](TReader&, TFakePeer& p) { p.Status(1, "200").Headers(1, {{":status", "200"}}, true); },
       "h2erPROTOCOL_ERROR h2errRST_STREAM 1 Malformed response: unexpected pseudo-header "
       ":status."},
      {"a header list past the per-stream bound, by references to one large entry",
       [](TReader&, TFakePeer& p) {
         // The first block sends x-big literally and ends stream 1. The raw block on stream 3 then
         // references that entry, each reference adding at least the 4000-octet value. 65
         // references give at least 260000 octets, just under the 262144 bound, and 66 give at
         // least 264000, past it.
         p.Headers(1, {{":status", "200"}, {"x-big", big}}, true);
         TIdBytes block(67, 0xbe);
         block[0] = 0x88;  // :status 200, then the large entry 66 times
         p.Raw(h2ftHEADERS, HTTP2_FLAG_END_HEADERS, 3, block);
       },
       "h2erENHANCE_YOUR_CALM h2errRST_STREAM 3 Response header list larger than 262144 octets."},
      {"a promise list past the per-stream bound",
       [](TReader&, TFakePeer& p) {
         // Stream 1 is left open, so the promise has an open associated stream. Only the promised
         // list, with its 66 references, goes past the bound, so the reset names promised stream
         // 2.
         p.Headers(1, {{":status", "200"}, {"x-big", big}}, false);
         TIdBytes block = p.Block({{":method", "GET"}});
         block.insert(block.end(), 66, 0xbe);
         p.Raw(h2ftPUSH_PROMISE, HTTP2_FLAG_END_HEADERS, 1, Promise(p, 2, block));
       },
       "h2erENHANCE_YOUR_CALM h2errRST_STREAM 2 Push promise header list larger than 262144 "
       "octets."},
      {"more promised streams waiting than allowed",
       [](TReader&, TFakePeer& p) {
         p.Status(1, "200");
         // 101 promises for streams 2, 4, …, 202. The first 100 are kept waiting and the 101st,
         // stream 202, is refused as a stream error.
         for (uint32_t id = 2; id <= 202; id += 2)
           p.Raw(h2ftPUSH_PROMISE, HTTP2_FLAG_END_HEADERS, 1, Promise(p, id));
       },
       "h2erREFUSED_STREAM h2errRST_STREAM 202 PUSH PROMISE FRAME: too many promised streams are "
       "waiting."},
      // streams the client never opened
      {"HEADERS on an odd stream the client did not open",
       [](TReader&, TFakePeer& p) { p.Status(9, "200"); },
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 HEADERS FRAME: Stream was not opened by the client."},
      {"PUSH_PROMISE on a stream the server has finished",
       [](TReader&, TFakePeer& p) {
         // END_STREAM on the status finishes stream 1, so a later promise on it is a connection
         // error.
         p.Status(1, "200", true);
         p.Raw(h2ftPUSH_PROMISE, HTTP2_FLAG_END_HEADERS, 1, Promise(p, 2));
       },
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 PUSH PROMISE FRAME: the associated stream is neither "
       "open nor half-closed (local)."},
      {"PUSH_PROMISE once ENABLE_PUSH 0 is acknowledged",
       [](TReader& r, TFakePeer& p) {
         TqelHTTP2Settings s;
         s.SetEnablePush(false);
         Acknowledged(r, s);
         p.Status(1, "200");
         p.Raw(h2ftPUSH_PROMISE, HTTP2_FLAG_END_HEADERS, 1, Promise(p, 2));
       },
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 PUSH PROMISE FRAME: push is disabled."},
      // a stream the client reset
      {"frames in flight for a stream the client reset",
       [](TReader& r, TFakePeer& p) {
         // The client cancels stream 1 before any frame arrives. The server's HEADERS, DATA and
         // RST_STREAM on that stream, sent before it learned of the cancel, must all pass without
         // any error.
         r.Engine.CancelStream(1);
         p.Status(1, "200").Data(1, Octets(100), false).RSTStream(1, h2erCANCEL);
         p.Raw(h2ftPUSH_PROMISE, HTTP2_FLAG_END_HEADERS, 3, Promise(p, 2));  // 3 is still open
       },
       "none"},
      {"a promise on a stream the client reset",
       [](TReader& r, TFakePeer& p) {
         r.Engine.CancelStream(1);
         // The promise arrives on a stream the client has reset. Only the promised stream is
         // refused, with CANCEL, and the connection stays up.
         p.Raw(h2ftPUSH_PROMISE, HTTP2_FLAG_END_HEADERS, 1, Promise(p, 2));
       },
       "h2erCANCEL h2errRST_STREAM 2 PUSH PROMISE FRAME: the associated stream was reset."},
      // HPACK faults
      {"Huffman padding longer than 7 bits",
       [](TReader&, TFakePeer& p) { p.Raw(h2ftHEADERS, HTTP2_FLAG_END_HEADERS, 1, Hex("82 00 81 ff")); },
       "h2erCOMPRESSION_ERROR h2errGO_AWAY 0 Padding exceeds 7 bits"},
      {"an HPACK integer past 2^31-1",
       [](TReader&, TFakePeer& p) {
         p.Raw(h2ftHEADERS, HTTP2_FLAG_END_HEADERS, 1, Hex("ff ff ff ff ff 0f"));
       },
       "h2erCOMPRESSION_ERROR h2errGO_AWAY 0 Invalid Integer."},
      {"a table size update above our limit",
       [](TReader&, TFakePeer& p) { p.Raw(h2ftHEADERS, HTTP2_FLAG_END_HEADERS, 1, Hex("3f e1 3f 88")); },
       "h2erCOMPRESSION_ERROR h2errGO_AWAY 0 Table size limit exceeded"},
      // flow control
      {"DATA overrunning the connection window",
       [](TReader& r, TFakePeer& p) {
         // With no writer, no WINDOW_UPDATE goes out. Four 16384-octet frames make 65536 octets,
         // one past the 65535-octet connection window of RFC 7540. Stream 1 takes only 49152
         // octets, under its own window, and the fourth frame goes to stream 3. So the connection
         // window is the one overrun.
         r.Engine.OnWriteBytes = nullptr;  // nothing is credited back
         p.Status(1, "200").Status(3, "200");
         for (int i = 0; i < 3; ++i) p.Data(1, Octets(16384), false);
         p.Data(3, Octets(16384), false);
       },
       "h2erFLOW_CONTROL_ERROR h2errGO_AWAY 0 DATA FRAME: the connection's receive window is "
       "overrun."},
      {"DATA overrunning a stream window",
       [](TReader& r, TFakePeer& p) {
         TqelHTTP2Settings s;
         // A stream window of 1000 against a 1001-octet DATA frame: one octet over. This is a
         // stream error only, so the connection lives on.
         s.SetInitialWindowSize(1000);
         Acknowledged(r, s);
         p.Status(1, "200").Data(1, Octets(1001), false);
       },
       "h2erFLOW_CONTROL_ERROR h2errRST_STREAM 1 DATA FRAME: the stream's receive window is "
       "overrun."},
      // malformed responses
      {"DATA before HEADERS", [](TReader&, TFakePeer& p) { p.Data(1, Octets(5), true); },
       "h2erPROTOCOL_ERROR h2errRST_STREAM 1 Malformed response: DATA before the response "
       "headers."},
      {"an upper-case field name",
       [](TReader&, TFakePeer& p) { p.Headers(1, {{":status", "200"}, {"X-Up", "1"}}, true); },
       "h2erPROTOCOL_ERROR h2errRST_STREAM 1 Malformed response: invalid field name \"X-Up\"."},
      {"a field name with '=' (it would spoof the name=value lines)",
       [](TReader&, TFakePeer& p) {
         p.Headers(1, {{":status", "200"}, {"location=http://evil/", "x"}}, true);
       },
       "h2erPROTOCOL_ERROR h2errRST_STREAM 1 Malformed response: invalid field name "
       "\"location=http://evil/\"."},
      {"CR LF in a value (header injection)",
       [](TReader&, TFakePeer& p) {
         p.Headers(1, {{":status", "200"}, {"x-a", "1\r\nlocation=http://evil/"}}, true);
       },
       "h2erPROTOCOL_ERROR h2errRST_STREAM 1 Malformed response: CR, LF or NUL in the value of "
       "x-a."},
      {"NUL in a value",
       [](TReader&, TFakePeer& p) {
         p.Headers(1, {{":status", "200"}, {"x-a", std::string("a\0b", 3)}}, true);
       },
       "h2erPROTOCOL_ERROR h2errRST_STREAM 1 Malformed response: CR, LF or NUL in the value of "
       "x-a."},
      {"a pseudo-header after a regular field",
       [](TReader&, TFakePeer& p) { p.Headers(1, {{"x-a", "1"}, {":status", "200"}}, true); },
       "h2erPROTOCOL_ERROR h2errRST_STREAM 1 Malformed response: pseudo-header :status after a "
       "regular field."},
      {"a response without :status",
       [](TReader&, TFakePeer& p) { p.Headers(1, {{"x-a", "1"}}, true); },
       "h2erPROTOCOL_ERROR h2errRST_STREAM 1 Malformed response: no :status."},
      {"a 1xx response with END_STREAM",
       [](TReader&, TFakePeer& p) { p.Status(1, "103", true); },
       "h2erPROTOCOL_ERROR h2errRST_STREAM 1 Malformed response: an informational response "
       "cannot end the stream."},
      {"less DATA than content-length",
       [](TReader& r, TFakePeer& p) {
         Get(r, 9);
         // Only 3 octets arrive before END_STREAM against a declared 5, so the shortfall is found
         // when the stream ends.
         p.Headers(9, {{":status", "200"}, {"content-length", "5"}}, false).Data(9, Octets(3), true);
       },
       "h2erPROTOCOL_ERROR h2errRST_STREAM 9 Malformed response: the body is 3 octets, "
       "content-length said 5."},
      {"more DATA than content-length, before the end",
       [](TReader& r, TFakePeer& p) {
         Get(r, 9);
         // No END_STREAM here: 3 octets against 2 is caught as the DATA arrives, without waiting
         // for the end.
         p.Headers(9, {{":status", "200"}, {"content-length", "2"}}, false).Data(9, Octets(3), false);
       },
       "h2erPROTOCOL_ERROR h2errRST_STREAM 9 Malformed response: the body runs past its "
       "content-length (3 octets so far, content-length said 2)."},
      {"content-length of a response to HEAD is not compared",
       [](TReader&, TFakePeer& p) { p.Headers(1, {{":status", "200"}, {"content-length", "5"}}, true); },
       "none"},
      {"content-length that is not a number",
       [](TReader& r, TFakePeer& p) {
         Get(r, 9);
         // A list of two values is refused even though each part is a number.
         p.Headers(9, {{":status", "200"}, {"content-length", "5, 6"}}, true);
       },
       "h2erPROTOCOL_ERROR h2errRST_STREAM 9 Malformed response: invalid content-length."},
      // floods of frames that carry nothing and end nothing
      {"1,001 empty CONTINUATION frames in an open header block",
       [](TReader&, TFakePeer& p) {
         // The HEADERS frame has no END_HEADERS flag, so the block stays open. 1000 empty
         // CONTINUATION frames are allowed, and the 1001st trips the flood check.
         p.Raw(h2ftHEADERS, 0, 1, p.Block({{":status", "200"}}));
         for (int i = 0; i < 1001; ++i) p.Raw(h2ftCONTINUATION, 0, 1, {});
       },
       "h2erENHANCE_YOUR_CALM h2errGO_AWAY 0 CONTINUATION flood: more than 1000 empty frames in "
       "a row."},
      {"1,001 empty DATA frames without END_STREAM",
       [](TReader&, TFakePeer& p) {
         p.Status(1, "200");
         // Same count for DATA: after the status, 1001 empty frames without END_STREAM.
         for (int i = 0; i < 1001; ++i) p.Data(1, {}, false);
       },
       "h2erENHANCE_YOUR_CALM h2errGO_AWAY 0 DATA flood: more than 1000 empty frames in a row."},
      {"1,000 empty frames, then the block ends",
       [](TReader&, TFakePeer& p) {
         // The boundary case. Exactly 1000 empty frames pass. The 1001st empty frame is allowed
         // through because it ends something: the block here, or the stream in the last line. The
         // one-octet DATA in the middle starts a new run of 1000.
         p.Raw(h2ftHEADERS, 0, 1, p.Block({{":status", "200"}}));
         for (int i = 0; i < 1000; ++i) p.Raw(h2ftCONTINUATION, 0, 1, {});
         p.Raw(h2ftCONTINUATION, HTTP2_FLAG_END_HEADERS, 1, {});
         for (int i = 0; i < 1000; ++i) p.Data(1, {}, false);
         p.Data(1, Octets(1), false);
         for (int i = 0; i < 1000; ++i) p.Data(1, {}, false);
         p.Data(1, {}, true);
       },
       "none"},
      // smaller ones
      {"SETTINGS_MAX_FRAME_SIZE out of range",
       [](TReader&, TFakePeer& p) { p.Raw(h2ftSETTINGS, 0, 0, Hex("0005 00003fff")); },
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 Invalid Max Frame Size"},
      {"SETTINGS_ENABLE_PUSH 2", [](TReader&, TFakePeer& p) { p.Raw(h2ftSETTINGS, 0, 0, Hex("0002 00000002")); },
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 Invalid Enable Push"},
      {"an 8-octet WINDOW_UPDATE",
       [](TReader&, TFakePeer& p) { p.Raw(h2ftWINDOW_UPDATE, 0, 0, Hex("00000001 00000001")); },
       "h2erFRAME_SIZE_ERROR h2errGO_AWAY 0 WINDOW UPDATE FRAME: Payload must be 4 octets."},
      {"CONTINUATION as the first frame",
       [](TReader&, TFakePeer& p) { p.Raw(h2ftCONTINUATION, HTTP2_FLAG_END_HEADERS, 1, Hex("88")); },
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 CONTINUATION frame must be preceded by Frame with no "
       "EndHeaders."},
      {"PRIORITY depending on its own stream",
       [](TReader&, TFakePeer& p) { p.Raw(h2ftPRIORITY, 0, 3, Hex("00000003 10")); },
       "h2erPROTOCOL_ERROR h2errRST_STREAM 3 PRIORITY FRAME: a stream cannot depend on itself."},
      {"HEADERS depending on its own stream",
       [](TReader&, TFakePeer& p) {
         // The PRIORITY flag puts five priority octets, a stream dependency and a weight, in front
         // of the header block, so they are built first and the block is appended after.
         TIdBytes payload = Hex("80000001 10");
         const TIdBytes block = p.Block({{":status", "200"}});
         payload.insert(payload.end(), block.begin(), block.end());
         p.Raw(h2ftHEADERS, HTTP2_FLAG_END_HEADERS | HTTP2_FLAG_PRIORITY, 1, payload);
       },
       "h2erPROTOCOL_ERROR h2errRST_STREAM 1 HEADERS FRAME: a stream cannot depend on itself."},
  };
  // Returned by value, so each test gets its own copy of the lambdas and strings.
  return cases;
}

}  // namespace

// A stream error leaves the other streams going: the malformed one is reset, the next
// response on the connection is delivered.
TEST(Hostile, MalformedResponseSparesTheOtherStreams) {
  TReader r;
  TFakePeer p;
  // Stream 3 gets its headers first, so a response is already under way when stream 1 goes bad.
  p.Status(3, "200");
  // The upper-case name "Bad" makes stream 1 malformed. Its DATA arrives after the reset and must
  // be dropped, not delivered and not treated as a connection error.
  p.Headers(1, {{":status", "200"}, {"Bad", "1"}}, false).Data(1, Octets(5), true);
  p.Data(3, Octets(5), true);
  std::vector<std::string> resets;
  EXPECT_EQ(FeedAll(r, p.Bytes(), &resets), "none");
  EXPECT_EQ(resets.size(), 1u);
  // The last delivered response is stream 3, with its five body octets.
  EXPECT_EQ(r.Log.back(), "response 3 body=5 :status=200");
  // The reset stream has been removed from the engine, not just marked.
  EXPECT_EQ(r.Engine.GetStream(1), nullptr);
}

// The review's reproductions: header blocks appended without end, and promises of a thousand
// references to one 4 KB entry. Both stop early and keep memory small.
TEST(Hostile, HeaderAmplificationStaysBounded) {
  const std::string entry(4000, 'z');
  // HEADERS blocks on an open stream, each adding the large entry's reference many times
  const long appended = PeakGrowthKiB([&] {
    TReader r;
    TFakePeer p;
    p.Headers(1, {{":status", "200"}, {"x-big", entry}}, false);
    for (int i = 0; i < 400; ++i) p.Raw(h2ftHEADERS, HTTP2_FLAG_END_HEADERS, 1, TIdBytes(60, 0xbe));
    EXPECT_EQ(FeedAll(r, p.Bytes()), "none");
  });
  // 520 promises of 1,000 references each: every one is refused, none is kept
  const long promised = PeakGrowthKiB([&] {
    TReader r;
    TFakePeer p;
    p.Headers(1, {{":status", "200"}, {"x-big", entry}}, false);
    for (uint32_t i = 0; i < 520; ++i) {
      TIdBytes block = p.Block({{":method", "GET"}});
      block.insert(block.end(), 1000, 0xbe);
      p.Raw(h2ftPUSH_PROMISE, HTTP2_FLAG_END_HEADERS, 1, Promise(p, 2 + 2 * i, block));
    }
    std::vector<std::string> resets;
    EXPECT_EQ(FeedAll(r, p.Bytes(), &resets), "none");
    EXPECT_EQ(resets.size(), 520u);
    EXPECT_EQ(r.Engine.StreamCount(), 4);
    // past the hard bound of one block, decoding stops: a connection error
    TIdBytes block = p.Block({{":method", "GET"}});
    block.insert(block.end(), 1100, 0xbe);
    // Drops the 520 promises already fed, so only the next frame goes in. The reader keeps its
    // HPACK table, so index 62 still refers to the 4000-octet entry.
    p.Take();
    // 1100 references are at least 4,400,000 octets, past 4194304, so decoding stops partway with
    // a connection error.
    p.Raw(h2ftPUSH_PROMISE, HTTP2_FLAG_END_HEADERS, 1, Promise(p, 2000, block));
    EXPECT_EQ(FeedAll(r, p.Bytes()),
              "h2erENHANCE_YOUR_CALM h2errGO_AWAY 0 HPACK: decoded header list larger than "
              "4194304 octets.");
  });
  // the same with 60 references each: every promise fits, the waiting ones are bounded
  const long waiting = PeakGrowthKiB([&] {
    TReader r;
    TFakePeer p;
    p.Headers(1, {{":status", "200"}, {"x-big", entry}}, false);
    // At 60 references, each promise is at least 240000 octets and under 262144, so every one is
    // accepted. The first 100 wait and the other 420 are refused as too many waiting, which is 520
    // - 100.
    for (uint32_t i = 0; i < 520; ++i) {
      TIdBytes block = p.Block({{":method", "GET"}});
      block.insert(block.end(), 60, 0xbe);
      p.Raw(h2ftPUSH_PROMISE, HTTP2_FLAG_END_HEADERS, 1, Promise(p, 2 + 2 * i, block));
    }
    std::vector<std::string> resets;
    EXPECT_EQ(FeedAll(r, p.Bytes(), &resets), "none");
    EXPECT_EQ(resets.size(), 420u);
    EXPECT_EQ(r.Engine.StreamCount(), 4 + 100);
  });
  std::cout << "peak growth KiB: appended " << appended << ", promised " << promised
            << ", waiting " << waiting << "\n";
  // A result of -1 means the growth was not measured, and then no bound is checked.
  if (appended >= 0) {
    EXPECT_LT(appended, 16 * 1024);
    EXPECT_LT(promised, 32 * 1024);
    EXPECT_LT(waiting, 64 * 1024);  // 100 waiting promises of at most 256 KiB of lines
  }
}

// 100,000 streams of each kind leave nothing behind: answered and released, pushed, reset by
// the server, reset by the client.
TEST(Hostile, EveryKindOfStreamIsFreed) {
#ifdef HALYARD_ASAN
  // kStreams must be a multiple of kBatch, since the loop steps done by kBatch.
  constexpr int kStreams = 10000;  // the sanitizer pass looks for memory errors, not growth
#else
  constexpr int kStreams = 100000;
#endif
  constexpr int kBatch = 1000;
  const long growth = PeakGrowthKiB([&] {
    TqelHTTP2_Frame engine;
    engine.SetFrameRole(h2frServer);
    // Replies the engine writes are thrown away.
    engine.OnWriteBytes = [](TObject*, const TIdBytes&) {};
    int delivered = 0;
    // Each response is taken and its stream released inside the callback, so nothing stays in the
    // engine after delivery. That is what lets StreamCount reach 0.
    engine.OnReadStreamResponse = [&](TObject*, TqelHTTP2_StreamResponse* s) {
      const TqelHTTP2_Response resp = s->TakeResponse();
      // Each stream that is answered counts once: one per kind-0 round and two per kind-1 round
      // (the request and its push). That gives the 3 × kStreams checked below.
      delivered += resp.Status == 200;
      engine.ReleaseStream(resp.StreamIdentifier);
    };
    TFakePeer peer;
    TqelHTTP2Request req;
    // Client streams are odd, starting at 1, and pushed streams are even, starting at 2, each
    // stepping by 2. After 4 × 100000 streams, next reaches 800001 and pushed reaches 200002, both
    // far under 2^31 - 1.
    int32_t next = 1, pushed = 2;
    for (int kind = 0; kind < 4; ++kind)
      for (int done = 0; done < kStreams; done += kBatch) {
        for (int i = 0; i < kBatch; ++i, next += 2) {
          engine.AddStreamRequest(next, req);
          TFakePeer& w = peer;
          switch (kind) {
            case 0:
              w.Status(next, "200").Data(next, Octets(10), true);
              break;
            case 1:
              w.Status(next, "200");
              w.Raw(h2ftPUSH_PROMISE, HTTP2_FLAG_END_HEADERS, next, Promise(w, pushed));
              w.Data(next, Octets(10), true).Status(pushed, "200").Data(pushed, Octets(10), true);
              pushed += 2;
              break;
            case 2:
              w.Status(next, "200").Data(next, Octets(10), false).RSTStream(next, h2erCANCEL);
              break;
            case 3:
              // The client cancels before the server's full response is read. That response must
              // be absorbed without delivery and without leaving a stream behind.
              engine.CancelStream(next);
              w.Status(next, "200").Data(next, Octets(10), true);
              break;
          }
        }
        // Each batch is fed and taken out of the peer, so the input held at any one time stays at
        // one batch of frames.
        engine.ReadBytes(peer.Take());
      }
    EXPECT_EQ(delivered, 3 * kStreams);
    EXPECT_EQ(engine.StreamCount(), 0);
    // No frame may be left queued in the engine once every stream is done.
    EXPECT_EQ(engine.StreamFrames().Count(), 0);
  });
  if (growth >= 0) {
    EXPECT_LT(growth, 16 * 1024);
  }
}
