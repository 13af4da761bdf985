// Stream states, parity checks and the stream table.
#include <gtest/gtest.h>

#include "FakePeer.h"
#include "http2/engine/qelHTTP2_StreamResponse.h"

namespace {

// Builds a frame of the given type and role for the test stream; END_STREAM is set only on DATA
// and HEADERS frames, so aEndStream has no effect on any other type.
std::unique_ptr<TqelHTTP2_Frame_Base> FrameOf(Th2FrameType aType, bool aEndStream, int32_t aStream,
                                              Th2FrameRole aRole, TqelHTTP2_HPACK* aHPACK) {
  auto f = CreateFrameObject(aType, aHPACK, aRole);
  f->SetStreamIdentifier(aStream);
  // The casts rely on CreateFrameObject returning the frame class that matches aType.
  if (aType == h2ftDATA) static_cast<TqelHTTP2_Frame_Data*>(f.get())->FEndStream = aEndStream;
  if (aType == h2ftHEADERS) static_cast<TqelHTTP2_Frame_Headers*>(f.get())->FEndStream = aEndStream;
  return f;
}

}  // namespace

// Every (state, frame type, END_STREAM) pair: AddFrame does what the rule table says, and a
// refused frame changes nothing.
TEST(StreamStates, AddFrameFollowsTheTableForEveryPair) {
  TqelHTTP2_HPACK hpack;
  // Both loops walk the enum ranges by integer, so every state from h2ssIdle to h2ssClosed and
  // every frame type from h2ftDATA to h2ftCONTINUATION is tried, with and without END_STREAM.
  for (int st = h2ssIdle; st <= h2ssClosed; ++st)
    for (int type = h2ftDATA; type <= h2ftCONTINUATION; ++type)
      for (bool end : {false, true}) {
        // Stream 1 is odd, so a server PUSH_PROMISE on it fails the parity check before the state
        // rules apply; ParityFollowsTheRole covers that case instead.
        if (type == h2ftPUSH_PROMISE) continue;  // needs an even stream: below
        const auto state = static_cast<Th2StreamState>(st);
        // The table's verdict is the expected outcome, and AddFrame on a real stream must match
        // it.
        const auto t = StreamTransition(state, static_cast<Th2FrameType>(type), end);
        // A fresh stream for each pair, so no state or stored frame carries over from the previous
        // case.
        TqelHTTP2_StreamResponse s;
        s.SetStreamIdentifier(1);
        s.SetStreamState(state);
        auto f = FrameOf(static_cast<Th2FrameType>(type), end, 1, h2frServer, &hpack);
        // H2Error yields "none" when AddFrame returns normally, otherwise the error code, kind, a
        // zero and the message, as the refused branch below spells out.
        const std::string err =
            H2Error([&] { s.AddFrame(static_cast<Th2FrameType>(type), f.get()); });
        const std::string where = std::string(StreamStateName(state)) + " " +
                                  FrameTypeName(static_cast<Th2FrameType>(type)) +
                                  (end ? " END" : "");
        if (t.Allowed) {
          EXPECT_EQ(err, "none") << where;
          EXPECT_EQ(s.StreamState(), t.NewState) << where;
        } else {
          EXPECT_EQ(err, std::string(ErrorCodeName(t.ErrorCode)) + " h2errGO_AWAY 0 " + t.Message)
              << where;
          // A refused frame must leave the state unchanged and must not be kept as the stream's
          // DATA or HEADERS frame.
          EXPECT_EQ(s.StreamState(), state) << where;
          EXPECT_EQ(s.Frame_Data(), nullptr);
          EXPECT_EQ(s.Frame_Headers(), nullptr);
        }
      }
}

// The rules that matter most, stated independently of the table.
TEST(StreamStates, KeyRules) {
  struct {
    Th2StreamState state;
    Th2FrameType type;
    bool end;
    bool allowed;
    Th2StreamState next;
  } cases[] = {
      {h2ssIdle, h2ftHEADERS, false, true, h2ssOpen},
      {h2ssIdle, h2ftHEADERS, true, true, h2ssHalfClosedRemote},
      {h2ssIdle, h2ftPUSH_PROMISE, false, true, h2ssReservedRemote},
      {h2ssIdle, h2ftDATA, true, false, h2ssIdle},
      {h2ssIdle, h2ftWINDOW_UPDATE, false, false, h2ssIdle},
      {h2ssReservedRemote, h2ftHEADERS, false, true, h2ssHalfClosedLocal},
      {h2ssReservedRemote, h2ftHEADERS, true, true, h2ssClosed},
      {h2ssReservedRemote, h2ftDATA, false, false, h2ssReservedRemote},
      {h2ssOpen, h2ftDATA, false, true, h2ssOpen},
      {h2ssOpen, h2ftDATA, true, true, h2ssHalfClosedRemote},
      {h2ssOpen, h2ftRST_STREAM, false, true, h2ssClosed},
      {h2ssHalfClosedLocal, h2ftDATA, true, true, h2ssClosed},
      {h2ssHalfClosedRemote, h2ftWINDOW_UPDATE, false, true, h2ssHalfClosedRemote},
      {h2ssHalfClosedRemote, h2ftDATA, false, false, h2ssHalfClosedRemote},
      {h2ssClosed, h2ftPRIORITY, false, true, h2ssClosed},
      {h2ssClosed, h2ftDATA, true, false, h2ssClosed},
  };
  // These rows check StreamTransition alone; the full loop above ties it to AddFrame.
  for (const auto& c : cases) {
    const auto t = StreamTransition(c.state, c.type, c.end);
    EXPECT_EQ(t.Allowed, c.allowed) << StreamStateName(c.state) << " " << FrameTypeName(c.type);
    EXPECT_EQ(t.NewState, c.next) << StreamStateName(c.state) << " " << FrameTypeName(c.type);
  }
  // Both rows refuse DATA without END_STREAM but with different codes: STREAM_CLOSED once the
  // remote side has closed, PROTOCOL_ERROR on a stream never opened.
  EXPECT_EQ(StreamTransition(h2ssHalfClosedRemote, h2ftDATA, false).ErrorCode, h2erSTREAM_CLOSED);
  EXPECT_EQ(StreamTransition(h2ssIdle, h2ftDATA, false).ErrorCode, h2erPROTOCOL_ERROR);
}

// Parity depends on the frame role and the frame type: a server HEADERS is accepted on stream 3
// and refused on stream 2, while a server PUSH_PROMISE is accepted on stream 4 and refused on
// stream 3.
TEST(StreamStates, ParityFollowsTheRole) {
  TqelHTTP2_HPACK hpack;
  struct {
    Th2FrameRole role;
    Th2FrameType type;
    int32_t stream;
    const char* outcome;
  } cases[] = {
      {h2frServer, h2ftHEADERS, 2,
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 Received Stream Identifier is Even."},
      {h2frServer, h2ftHEADERS, 3, "none"},
      {h2frClient, h2ftHEADERS, 3,
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 Received Stream Identifier is Odd."},
      {h2frServer, h2ftPUSH_PROMISE, 3,
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 Received Stream Identifier is Even."},
      {h2frServer, h2ftPUSH_PROMISE, 4, "none"},
      {h2frClient, h2ftPUSH_PROMISE, 4,
       "h2erPROTOCOL_ERROR h2errGO_AWAY 0 Received Stream Identifier is Odd."},
  };
  for (const auto& c : cases) {
    TqelHTTP2_StreamResponse s;
    s.SetStreamIdentifier(c.stream);
    auto f = FrameOf(c.type, false, c.stream, c.role, &hpack);
    EXPECT_EQ(H2Error([&] { s.AddFrame(c.type, f.get()); }), c.outcome) << c.stream;
  }
  // a pushed stream's HEADERS is exempt from the general check
  TqelHTTP2_StreamResponse pushed;
  pushed.SetStreamIdentifier(2);
  auto pp = FrameOf(h2ftPUSH_PROMISE, false, 2, h2frServer, &hpack);
  // The PUSH_PROMISE reserves the stream, and the HEADERS that follows moves it from
  // reserved-remote to half-closed-local, as in KeyRules.
  pushed.AddFrame(h2ftPUSH_PROMISE, pp.get());
  auto h = FrameOf(h2ftHEADERS, false, 2, h2frServer, &hpack);
  EXPECT_EQ(H2Error([&] { pushed.AddFrame(h2ftHEADERS, h.get()); }), "none");
  EXPECT_EQ(pushed.StreamState(), h2ssHalfClosedLocal);
}

// AddRequest keeps its own copy of the request: the later change to a does not show in the table,
// and a second add with the same identifier leaves the first entry in place.
TEST(StreamTable, AddRequestKeepsTheFirstCopy) {
  TqelHTTP2_StreamResponses table;
  TqelHTTP2Request a, b;
  a.SetURL("/a");
  b.SetURL("/b");
  table.AddRequest(1, a);
  table.AddRequest(1, b);
  a.SetURL("/changed");
  ASSERT_NE(table.GetStream(1), nullptr);
  EXPECT_EQ(table.GetStream(1)->Request().URL(), "/a");
  // A stream created by AddRequest starts open.
  EXPECT_EQ(table.GetStream(1)->StreamState(), h2ssOpen);
  EXPECT_EQ(table.GetStream(3), nullptr);
  // DeleteStream reports true when an entry was removed, leaving the table empty here.
  EXPECT_TRUE(table.DeleteStream(1));
  EXPECT_EQ(table.Count(), 0);
}
