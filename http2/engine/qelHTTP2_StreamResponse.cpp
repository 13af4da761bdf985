/*
 * Applies the HTTP/2 stream state rules to each incoming frame, keeps the parts of a stream's
 * response, and holds the table of streams by identifier. A list of rules is resolved at compile
 * time into a table indexed by state and frame kind, which StreamTransition reads.
 * DoUpdateStreamState passes that table the frame's END_STREAM flag and raises a GOAWAY-level
 * exception when a frame is forbidden. CheckFrame runs that state check and then the identifier
 * parity check without changing the stream. AddFrame stores the resulting state and the frame
 * pointers, which TakeResponse later turns into an owned TqelHTTP2_Response.
 */
#include "http2/engine/qelHTTP2_StreamResponse.h"

#include <string>

namespace {

// Frame kinds the state rules tell apart.
enum TFrameKind {
  fkEndStream,
  fkHeaders,
  fkPushPromise,
  fkPriority,
  fkWindowUpdate,
  fkRSTStream,
  fkContinuation,
  // fkOther covers DATA without END_STREAM and every frame type KindOf does not list; fkAny, after
  // it, is only a wildcard in rules and must stay last.
  fkOther,
  fkAny
};

// When Allowed is false, Keep and NewState are not read: the error comes from kStateFailures for
// the state.
struct TStateRule {
  Th2StreamState State;
  TFrameKind Kind;
  bool Allowed;
  bool Keep;                // allowed and the state stays
  Th2StreamState NewState;  // allowed and the state moves here
};

// Values for Keep: kMove makes the transition take NewState, and kSame keeps the current state
// whatever NewState says.
constexpr bool kMove = false;
constexpr bool kSame = true;

// Rows are tried in order; the first whose state and kind match decides. fkEndStream stands
// for DATA or HEADERS carrying END_STREAM, and is tried before fkHeaders.
constexpr TStateRule kStateRules[] = {
    {h2ssIdle, fkEndStream, true, kMove,
     h2ssHalfClosedRemote},  // only HEADERS gets here (see below)
    {h2ssIdle, fkHeaders, true, kMove, h2ssOpen},
    {h2ssIdle, fkPushPromise, true, kMove, h2ssReservedRemote},
    {h2ssIdle, fkAny, false, kSame, h2ssIdle},
    {h2ssReservedLocal, fkPriority, true, kSame, h2ssReservedLocal},
    {h2ssReservedLocal, fkWindowUpdate, true, kSame, h2ssReservedLocal},
    {h2ssReservedLocal, fkRSTStream, true, kMove, h2ssClosed},
    {h2ssReservedLocal, fkAny, false, kSame, h2ssReservedLocal},
    {h2ssReservedRemote, fkEndStream, true, kMove, h2ssClosed},  // HEADERS only (see below)
    {h2ssReservedRemote, fkHeaders, true, kMove, h2ssHalfClosedLocal},
    {h2ssReservedRemote, fkPriority, true, kSame, h2ssReservedRemote},
    {h2ssReservedRemote, fkWindowUpdate, true, kSame, h2ssReservedRemote},
    {h2ssReservedRemote, fkRSTStream, true, kMove, h2ssClosed},
    {h2ssReservedRemote, fkAny, false, kSame, h2ssReservedRemote},
    {h2ssOpen, fkEndStream, true, kMove, h2ssHalfClosedRemote},
    {h2ssOpen, fkRSTStream, true, kMove, h2ssClosed},
    {h2ssOpen, fkAny, true, kSame, h2ssOpen},
    {h2ssHalfClosedLocal, fkEndStream, true, kMove, h2ssClosed},
    {h2ssHalfClosedLocal, fkRSTStream, true, kMove, h2ssClosed},
    {h2ssHalfClosedLocal, fkAny, true, kSame, h2ssHalfClosedLocal},
    {h2ssHalfClosedRemote, fkPriority, true, kSame, h2ssHalfClosedRemote},
    {h2ssHalfClosedRemote, fkWindowUpdate, true, kSame, h2ssHalfClosedRemote},
    {h2ssHalfClosedRemote, fkContinuation, true, kSame, h2ssHalfClosedRemote},
    {h2ssHalfClosedRemote, fkRSTStream, true, kMove, h2ssClosed},
    {h2ssHalfClosedRemote, fkAny, false, kSame, h2ssHalfClosedRemote},
    {h2ssClosed, fkPriority, true, kSame, h2ssClosed},
    {h2ssClosed, fkAny, false, kSame, h2ssClosed},
};

struct TStateFailure {
  Th2ErrorCodes Code;
  const char* Message;
};

// The failure of each state (indexed by Th2StreamState).
constexpr TStateFailure kStateFailures[] = {
    {h2erPROTOCOL_ERROR, "Idle Stream only accepts HEADERS or PUSHPROMISE frames."},
    {h2erPROTOCOL_ERROR,
     "Reserved Local Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames."},
    {h2erPROTOCOL_ERROR,
     "Reserved Remote Stream only accepts HEADERS, RST_STREAM, PRIORITY or WINDOW_UPDATE "
     "Frames."},
    {h2erPROTOCOL_ERROR, ""},
    {h2erPROTOCOL_ERROR, ""},
    {h2erSTREAM_CLOSED,
     "Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames."},
    {h2erSTREAM_CLOSED, "Closed Stream only accepts PRIORITY frames."},
};

// This gives 7, so kStateFailures needs one row per Th2StreamState in enum order; StreamTransition
// indexes it by state and uses this count as its range bound.
constexpr int kStates = static_cast<int>(sizeof(kStateFailures) / sizeof(kStateFailures[0]));
constexpr int kKinds = fkAny;  // the kinds a frame can be

// The rules resolved into one cell per (state, kind): the first matching row, as the rules
// read, or none (a frame that leaves the state alone).
struct TStateTable {
  // Cells start null, and a cell stays null only when no row of its state matches. Every state's
  // rows here end in an fkAny row, so all 7 x 8 cells are filled.
  const TStateRule* Cell[kStates][kKinds] = {};
  constexpr TStateTable() {
    for (int st = 0; st < kStates; ++st)
      for (int k = 0; k < kKinds; ++k)
        for (const TStateRule& r : kStateRules)
          if (r.State == st && (r.Kind == k || r.Kind == fkAny)) {
            Cell[st][k] = &r;
            break;
          }
  }
};
// Built at compile time, so each lookup is one array index.
constexpr TStateTable kStateTable;

// END_STREAM decides the kind only for DATA and HEADERS; for every other type the flag is ignored.
TFrameKind KindOf(Th2FrameType aType, bool aEndStream) {
  switch (aType) {
    case h2ftDATA:
      return aEndStream ? fkEndStream : fkOther;
    case h2ftHEADERS:
      return aEndStream ? fkEndStream : fkHeaders;
    case h2ftPUSH_PROMISE:
      return fkPushPromise;
    case h2ftPRIORITY:
      return fkPriority;
    case h2ftWINDOW_UPDATE:
      return fkWindowUpdate;
    case h2ftRST_STREAM:
      return fkRSTStream;
    case h2ftCONTINUATION:
      return fkContinuation;
    default:
      return fkOther;
  }
}

// The frame must really be of the type aType names, because the casts are unchecked; types other
// than DATA and HEADERS report no END_STREAM.
bool EndStreamOf(Th2FrameType aType, const TqelHTTP2_Frame_Base* aFrame) {
  if (aType == h2ftDATA) return static_cast<const TqelHTTP2_Frame_Data*>(aFrame)->FEndStream;
  if (aType == h2ftHEADERS) return static_cast<const TqelHTTP2_Frame_Headers*>(aFrame)->FEndStream;
  return false;
}

// Every forbidden transition is a connection error: a GOAWAY response with stream identifier 0.
[[noreturn]] void Fail(Th2ErrorCodes aCode, const char* aMsg) {
  RaiseHTTP2Exception(aCode, aMsg, h2errGO_AWAY, 0);
}

}  // namespace

Th2StreamTransition StreamTransition(Th2StreamState aState, Th2FrameType aFrameType,
                                     bool aEndStream) {
  TFrameKind kind = KindOf(aFrameType, aEndStream);
  // In the idle and reserved states only a HEADERS frame opens the stream; DATA with
  // END_STREAM is just "another frame" there.
  if (kind == fkEndStream && aFrameType == h2ftDATA &&
      (aState == h2ssIdle || aState == h2ssReservedRemote))
    kind = fkOther;
  // A state outside 0..6 is let through unchanged instead of being used as an index.
  if (aState < 0 || aState >= kStates) return {true, aState, h2erNO_ERROR, ""};
  // For example, h2ssIdle with HEADERS and END_STREAM gives fkEndStream, so h2ssHalfClosedRemote;
  // without END_STREAM it gives h2ssOpen. DATA with END_STREAM on an idle stream becomes fkOther
  // and hits the forbidding fkAny row.
  const TStateRule* r = kStateTable.Cell[aState][kind];
  if (!r) return {true, aState, h2erNO_ERROR, ""};
  // The error code and text depend only on the state, not on the frame: any forbidden frame in
  // h2ssClosed gives h2erSTREAM_CLOSED.
  if (!r->Allowed)
    return {false, aState, kStateFailures[aState].Code, kStateFailures[aState].Message};
  return {true, r->Keep ? aState : r->NewState, h2erNO_ERROR, ""};
}

// Deep copy: the request options are copied through Assign into a new object, so two responses
// never share one. A source without options leaves this one without options.
TqelHTTP2_Response& TqelHTTP2_Response::operator=(const TqelHTTP2_Response& aOther) {
  if (this == &aOther) return *this;
  StreamIdentifier = aOther.StreamIdentifier;
  Status = aOther.Status;
  Headers = aOther.Headers;
  Data = aOther.Data;
  Request.reset();
  if (aOther.Request) {
    Request = std::make_unique<TqelHTTP2Request>();
    Request->Assign(aOther.Request.get());
  }
  Pushed = aOther.Pushed;
  PushPromise = aOther.PushPromise;
  Method = aOther.Method;
  URL = aOther.URL;
  return *this;
}

// The body is moved out of the kept DATA frame, so a second call yields empty Data. Method and URL
// come from the PUSH_PROMISE when there is one, else from the request, else they keep their
// defaults.
TqelHTTP2_Response TqelHTTP2_StreamResponse::TakeResponse() {
  TqelHTTP2_Response r;
  r.StreamIdentifier = FStreamIdentifier;
  if (FFrame_Headers) {
    r.Status = FFrame_Headers->Status();
    r.Headers = FFrame_Headers->Headers();
  }
  if (FFrame_Data) r.Data = std::move(FFrame_Data->FData);
  if (FRequest) {
    r.Request = std::make_unique<TqelHTTP2Request>();
    r.Request->Assign(FRequest.get());
  }
  if (FFrame_PushPromise) {
    r.Pushed = true;
    r.PushPromise = FFrame_PushPromise->Headers();
    r.Method = FFrame_PushPromise->Method();
    r.URL = FFrame_PushPromise->URL();
  } else if (FRequest) {
    r.Method = FRequest->Method();
    r.URL = FRequest->URL();
  }
  return r;
}

TqelHTTP2_StreamResponse::TqelHTTP2_StreamResponse() = default;
TqelHTTP2_StreamResponse::~TqelHTTP2_StreamResponse() = default;

// Creates empty options on the first call, so HasRequest is true afterwards even when nothing was
// assigned.
TqelHTTP2Request& TqelHTTP2_StreamResponse::Request() {
  if (!FRequest) FRequest = std::make_unique<TqelHTTP2Request>();
  return *FRequest;
}

// The base item's ID becomes the decimal text of the identifier, so 5 gives "5".
void TqelHTTP2_StreamResponse::SetStreamIdentifier(int32_t aValue) {
  FStreamIdentifier = aValue;
  SetID(std::to_string(aValue));
}

// Computes the next state but does not store it. Frames on stream 0 are connection frames and
// leave the state as it is.
Th2StreamState TqelHTTP2_StreamResponse::DoUpdateStreamState(Th2FrameType aFrameType,
                                                             TqelHTTP2_Frame_Base* aFrame) {
  if (aFrame->StreamIdentifier() == 0) return FStreamState;
  const Th2StreamTransition t =
      StreamTransition(FStreamState, aFrameType, EndStreamOf(aFrameType, aFrame));
  if (!t.Allowed) Fail(t.ErrorCode, t.Message);
  return t.NewState;
}

// Parity comes from this stream's own identifier, not the frame's. A client-role frame needs an
// even stream and a server-role frame an odd one, so stream 3 passes for h2frServer and fails for
// h2frClient; PUSH_PROMISE expects the reverse. RST_STREAM, CONTINUATION, acknowledged SETTINGS or
// PING, and DATA or HEADERS on a stream with a kept PUSH_PROMISE skip the check.
void TqelHTTP2_StreamResponse::DoCheckStreamIdentifier(Th2FrameType aFrameType,
                                                       TqelHTTP2_Frame_Base* aFrame) {
  if (aFrame->StreamIdentifier() == 0) return;
  switch (aFrameType) {
    case h2ftRST_STREAM:
    case h2ftCONTINUATION:
      return;
    case h2ftSETTINGS:
      if (static_cast<TqelHTTP2_Frame_Settings*>(aFrame)->FACK) return;
      break;
    case h2ftPING:
      if (static_cast<TqelHTTP2_Frame_Ping*>(aFrame)->FACK) return;
      break;
    case h2ftDATA:
    case h2ftHEADERS:
      if (FFrame_PushPromise) return;  // a pushed stream
      break;
    case h2ftPUSH_PROMISE: {
      const bool odd = FStreamIdentifier % 2 == 1;
      if (aFrame->FrameRole() == h2frClient && !odd)
        Fail(h2erPROTOCOL_ERROR, "Received Stream Identifier is Odd.");
      if (aFrame->FrameRole() == h2frServer && odd)
        Fail(h2erPROTOCOL_ERROR, "Received Stream Identifier is Even.");
      return;
    }
    default:
      break;
  }
  const bool odd = FStreamIdentifier % 2 == 1;
  if (aFrame->FrameRole() == h2frClient && odd)
    Fail(h2erPROTOCOL_ERROR, "Received Stream Identifier is Odd.");
  if (aFrame->FrameRole() == h2frServer && !odd)
    Fail(h2erPROTOCOL_ERROR, "Received Stream Identifier is Even.");
}

Th2StreamState TqelHTTP2_StreamResponse::CheckFrame(Th2FrameType aFrameType,
                                                    TqelHTTP2_Frame_Base* aFrame) {
  // The state check runs first, so if it raises, nothing has been touched yet.
  const Th2StreamState next = DoUpdateStreamState(aFrameType, aFrame);
  // a PUSH_PROMISE is checked as the pushed stream it makes
  TqelHTTP2_Frame_PushPromise* const kept = FFrame_PushPromise;
  // While DoCheckStreamIdentifier runs, an override sees the incoming PUSH_PROMISE as the stream's
  // own. The previous pointer is put back on both exits, so CheckFrame changes nothing.
  if (aFrameType == h2ftPUSH_PROMISE)
    FFrame_PushPromise = static_cast<TqelHTTP2_Frame_PushPromise*>(aFrame);
  try {
    DoCheckStreamIdentifier(aFrameType, aFrame);
  } catch (...) {
    FFrame_PushPromise = kept;
    throw;
  }
  FFrame_PushPromise = kept;
  return next;
}

void TqelHTTP2_StreamResponse::AddFrame(Th2FrameType aFrameType, TqelHTTP2_Frame_Base* aFrame) {
  // The state is stored only after both checks pass, so a raise leaves the state and the kept
  // frames as before. Kept frames are not owned: a later frame of the same type replaces the
  // pointer, and the owner must call ForgetFrame before freeing one.
  FStreamState = CheckFrame(aFrameType, aFrame);
  if (aFrameType == h2ftDATA) FFrame_Data = static_cast<TqelHTTP2_Frame_Data*>(aFrame);
  if (aFrameType == h2ftHEADERS) FFrame_Headers = static_cast<TqelHTTP2_Frame_Headers*>(aFrame);
  if (aFrameType == h2ftPUSH_PROMISE)
    FFrame_PushPromise = static_cast<TqelHTTP2_Frame_PushPromise*>(aFrame);
}

// Each slot is cleared only when it holds aFrame; the other slots stay as they are.
void TqelHTTP2_StreamResponse::ForgetFrame(const TqelHTTP2_Frame_Base* aFrame) {
  if (FFrame_Data == aFrame) FFrame_Data = nullptr;
  if (FFrame_Headers == aFrame) FFrame_Headers = nullptr;
  if (FFrame_PushPromise == aFrame) FFrame_PushPromise = nullptr;
}

// ---------------------------------------------------------------- the table

TqelHTTP2_StreamResponse* TqelHTTP2_StreamResponses::GetStream(int32_t aStreamIdentifier) const {
  auto it = FItems.find(aStreamIdentifier);
  return it == FItems.end() ? nullptr : it->second.get();
}

// The state is set directly, without the transition rules. try_emplace finds or makes the slot,
// and the assignment frees any stream already kept there. FCount grows only for a new identifier,
// so it keeps matching the map size.
TqelHTTP2_StreamResponse* TqelHTTP2_StreamResponses::NewStream(int32_t aStreamIdentifier,
                                                               Th2StreamState aState) {
  auto s = std::make_unique<TqelHTTP2_StreamResponse>();
  s->SetStreamIdentifier(aStreamIdentifier);
  s->SetStreamState(aState);
  // Taken before the move, since s is empty afterwards.
  TqelHTTP2_StreamResponse* p = s.get();
  auto [it, made] = FItems.try_emplace(aStreamIdentifier);
  it->second = std::move(s);
  if (made) FCount.fetch_add(1, std::memory_order_relaxed);
  return p;
}

TqelHTTP2_StreamResponse* TqelHTTP2_StreamResponses::AddRequest(int32_t aStreamIdentifier,
                                                                const TqelHTTP2Request& aRequest) {
  // A known stream is returned as it is: aRequest is not copied into it and its state is kept.
  if (TqelHTTP2_StreamResponse* s = GetStream(aStreamIdentifier)) return s;
  // A new stream starts in h2ssOpen, skipping h2ssIdle.
  TqelHTTP2_StreamResponse* s = NewStream(aStreamIdentifier, h2ssOpen);
  s->Request().Assign(&aRequest);
  return s;
}

bool TqelHTTP2_StreamResponses::DeleteStream(int32_t aStreamIdentifier) {
  auto it = FItems.find(aStreamIdentifier);
  if (it == FItems.end()) return false;
  // Taken out of the table before it is freed.
  std::unique_ptr<TqelHTTP2_StreamResponse> s = std::move(it->second);
  FItems.erase(it);
  // s is freed when the function returns, after the erase and the count update, so the table no
  // longer reaches the stream while it is destroyed.
  FCount.fetch_sub(1, std::memory_order_relaxed);
  return true;
}
