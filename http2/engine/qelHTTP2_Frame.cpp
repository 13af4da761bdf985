/*
 * Turns a stream of bytes into HTTP/2 frames, checks each frame's header, and hands each frame
 * type to its own handler; it also writes a few frame types. ReadBytes claims the reader for the
 * calling thread, puts any backlog left by a stream error in front of the new bytes, and passes
 * them to ReadFrames. ReadFrames builds the 9-octet header and then the payload across calls, and
 * ProcessFrame routes the finished frame. ReadFrameHeader checks length, stream identifier and
 * CONTINUATION order before any payload is read. Handlers update the flow windows, peer settings
 * and GOAWAY state, some of it under FSendLock, and report through optional On... callbacks.
 */
#include "http2/engine/qelHTTP2_Frame.h"

#include <algorithm>
#include <cstring>

#include "http2/engine/qelHTTP2_FrameInternal.h"
#include "http2/engine/qelHTTP2_Helpers.h"

namespace {

// Stream identifier rules of each frame type: whether 0 is refused, or anything above 0.
struct TStreamIdRule {
  // When set, a frame of this type on stream 0 is a connection error.
  bool ZeroFails;
  // When set, a frame of this type on any stream above 0 is a connection error.
  bool NonZeroFails;
  const char* Message;
};

// Read as kStreamIdRules[FFrameType], so the rows must stay in frame type order. WINDOW_UPDATE
// refuses neither case because stream 0 addresses the connection window.
constexpr TStreamIdRule kStreamIdRules[] = {
    /* DATA */ {true, false, "DATA FRAME: Stream Identifier can not be zero."},
    /* HEADERS */ {true, false, "HEADER FRAME: Stream Identifier can not be zero."},
    /* PRIORITY */ {true, false, "PRIORITY FRAME: Stream Identifier can not be zero."},
    /* RST_STREAM */ {true, false, "RST_STREAM FRAME: Stream Identifier can not be zero."},
    /* SETTINGS */
    {false, true, "SETTINGS FRAME: Stream Identifier can not be greater than zero."},
    /* PUSH_PROMISE */ {true, false, "PUSH PROMISE FRAME: Stream Identifier can not be zero."},
    /* PING */ {false, true, "PING FRAME: Stream Identifier can not be greater than zero."},
    /* GOAWAY */ {false, true, "GO AWAY: Stream Identifier can not be greater than zero."},
    /* WINDOW_UPDATE */ {false, false, ""},
    /* CONTINUATION */ {true, false, "CONTINUATION FRAME: Stream Identifier can not be zero."},
};

// Gives handlers a non-null payload pointer for frames of length 0.
const uint8_t kNoPayload[1] = {0};

// The frame types whose END_HEADERS flag decides whether a header block stays open.
bool CarriesHeaderBlock(int aType) {
  return aType == h2ftHEADERS || aType == h2ftPUSH_PROMISE || aType == h2ftCONTINUATION;
}

}  // namespace

TqelHTTP2_HPACK& TqelHTTP2_Frame::HPACK() {
  // Created on first use; FrameTypes() calls this, so building the frame types also builds the
  // HPACK instance they share.
  if (!FHPACK) FHPACK = std::make_unique<TqelHTTP2_HPACK>();
  return *FHPACK;
}

TqelHTTP2_FrameTypes& TqelHTTP2_Frame::FrameTypes() {
  // Every frame object gets the shared HPACK instance and this side's role.
  if (!FFrameTypes) FFrameTypes = std::make_unique<TqelHTTP2_FrameTypes>(&HPACK(), FFrameRole);
  return *FFrameTypes;
}

TqelHTTP2_StreamResponses& TqelHTTP2_Frame::Streams() {
  if (!FStreams) FStreams = std::make_unique<TqelHTTP2_StreamResponses>();
  return *FStreams;
}

TqelHTTP2_Stream_Frames& TqelHTTP2_Frame::StreamFrames() {
  if (!FStreamFrames) FStreamFrames = std::make_unique<TqelHTTP2_Stream_Frames>();
  return *FStreamFrames;
}

// ---------------------------------------------------------------- reading

void TqelHTTP2_Frame::DoClearFrame() {
  // Called only when no partial header is pending, so a header split across reads keeps its state.
  FFrameLength = 0;
  FFrameType = h2ftDATA;
  FStreamIdentifier = 0;
}

void TqelHTTP2_Frame::ReadBytes(const uint8_t* aData, size_t aLength) {
  // The calling thread becomes the owner; the lock is taken only when ownership changes, so
  // repeated calls from one thread skip it.
  const std::thread::id me = std::this_thread::get_id();
  if (FOwner.load() != me) {
    std::lock_guard<std::mutex> lock(FPendingLock);
    FOwner.store(me);
  }
  // Runs before reading as well as after, so anything queued since the last call takes effect
  // before new frames are parsed.
  ApplyPending();
  TIdBytes joined;
  if (!FBacklog.empty()) {  // what followed a stream error goes first
    // The swap empties FBacklog, so a new stream error can refill it, while joined keeps the bytes
    // alive for aData. Example: 10 backlog octets and 5 new ones are read as 15.
    joined.swap(FBacklog);
    joined.insert(joined.end(), aData, aData + aLength);
    aData = joined.data();
    aLength = joined.size();
  }
  if (FReadNewFrame && FHeaderFill == 0) DoClearFrame();
  DoReadBytes(aData, aLength, FReadNewFrame);
  ApplyPending();  // what the frames' handlers asked for
}

// The third parameter is ignored; the state lives in FReadNewFrame.
void TqelHTTP2_Frame::DoReadBytes(const uint8_t* aData, size_t aLength, bool) {
  // pos counts consumed octets, so after an exception the unread tail is known.
  size_t pos = 0;
  try {
    ReadFrames(aData, aLength, pos);
  } catch (const TqelHTTP2Exception& e) {
    // Only a stream-level error lets reading go on: the stream is marked failed and the unread
    // bytes wait in FBacklog for the next ReadBytes. A connection error drops the tail.
    if (e.ErrorResponse() == h2errRST_STREAM) {
      // the failing frame has been consumed: the rest is read by the next call
      StreamFailed(e.StreamIdentifier());
      FBacklog.assign(aData + pos, aData + aLength);
    }
    // Rethrown in both cases, so the caller sees every error.
    throw;
  }
}

void TqelHTTP2_Frame::ReadFrames(const uint8_t* aData, size_t aLength, size_t& pos) {
  // FReadNewFrame true means the header is still being collected; false means the FFrameLength
  // payload octets are.
  while (pos < aLength) {
    if (FReadNewFrame) {
      // The 9 header octets, kept across reads until complete.
      const size_t take = std::min(HTTP2_FRAME_HEADER_SIZE - FHeaderFill, aLength - pos);
      std::memcpy(FHeader.data() + FHeaderFill, aData + pos, take);
      FHeaderFill += take;
      pos += take;
      // FReadNewFrame stays true, so the next read goes on filling the header.
      if (FHeaderFill < HTTP2_FRAME_HEADER_SIZE) return;
      FHeaderFill = 0;
      // Requests made by the previous frame's handlers take effect before this header is parsed.
      ApplyPending();
      ReadFrameHeader();
      // A zero-length frame has no payload phase and is handled at once.
      if (FFrameLength == 0) ProcessFrame(kNoPayload, 0);
      continue;
    }
    // FPayloadFill counts payload octets already buffered from earlier reads.
    const size_t missing = static_cast<size_t>(FFrameLength - FPayloadFill);
    const size_t take = std::min(missing, aLength - pos);
    // Fast path: the payload is handed straight from the caller's buffer.
    if (FPayloadFill == 0 && take == missing) {  // the whole payload is here: no copy
      pos += take;
      ProcessFrame(aData + pos - take, FFrameLength);
      continue;
    }
    // Skipped frames only count their octets and buffer nothing.
    if (!FSkipping) {
      // FPayload only grows and is reused across frames.
      if (FPayload.size() < static_cast<size_t>(FFrameLength)) FPayload.resize(FFrameLength);
      std::memcpy(FPayload.data() + FPayloadFill, aData + pos, take);
    }
    FPayloadFill += static_cast<int32_t>(take);
    pos += take;
    // Example: a 100-octet payload arriving as 60 + 40 is copied in two steps and processed from
    // FPayload once FPayloadFill reaches 100.
    if (FPayloadFill == FFrameLength) ProcessFrame(FPayload.data(), FFrameLength);
  }
}

void TqelHTTP2_Frame::ReadFrameHeader() {
  const int type = FHeader[3];
  const uint8_t flags = FHeader[4];
  // Octets 0-2 hold the length, 3 the type, 4 the flags, and 5-8 the stream identifier, whose
  // reserved top bit is masked off.
  FFrameLength = GetBigEndianValue(FHeader.data(), 3, 0);
  FStreamIdentifier = GetBigEndianValue(FHeader.data(), 4, 5) & 0x7FFFFFFF;
  FReadNewFrame = false;
  FPayloadFill = 0;
  // The callback sees the raw type and flags, unknown types included.
  if (OnReadFrameHeader) OnReadFrameHeader(this, type, flags, FStreamIdentifier, FFrameLength);
  FSkipping = type > HTTP2_MAX_FRAME_TYPE;  // unknown types are skipped by their length
  FFrameType = FSkipping ? h2ftNONE : static_cast<Th2FrameType>(type);
  // Checked for unknown types too, before their payload is skipped.
  if (FFrameLength > FMaxFrameSize)
    ConnectionError(h2erFRAME_SIZE_ERROR,
                    Format("Frame size greater than MaxFrameSize: %d", FMaxFrameSize));
  if (FFrameType == h2ftPING && FFrameLength != 8)
    ConnectionError(h2erFRAME_SIZE_ERROR, "PING FRAME: Frame size must be 8 octets.");
  if (!FSkipping) {
    switch (FFrameType) {
      case h2ftDATA:
      case h2ftHEADERS:
      case h2ftSETTINGS:
      case h2ftPUSH_PROMISE:
      case h2ftPING:
      case h2ftCONTINUATION:
        // Only these types parse flags; the rest ignore them.
        FrameTypes().ByType(FFrameType)->ReadFlags(flags);
        break;
      default:
        break;
    }
    // Unknown types are not checked here because kStreamIdRules has no row for them.
    CheckStreamIdentifier();
  }
  // Runs for unknown frames too, so one of them inside an open header block breaks the block.
  ApplyContinuationRules(flags);
  CountEmptyFrame(flags);
}

// A frame that carries nothing and ends nothing costs us a round of work for no progress: a
// long run of them is a flood.
void TqelHTTP2_Frame::CountEmptyFrame(uint8_t aFlags) {
  // Example: DATA of length 0 without END_STREAM counts; a frame that carries anything, or ends
  // the stream or block, resets the run to 0.
  const bool empty =
      FFrameLength == 0 && !FSkipping &&
      ((FFrameType == h2ftCONTINUATION && !(aFlags & HTTP2_FLAG_END_HEADERS)) ||
       (FFrameType == h2ftDATA && !(aFlags & HTTP2_FLAG_END_STREAM)));
  if (!empty) {
    FEmptyFrames = 0;
    return;
  }
  // The error comes on frame number HTTP2_MAX_EMPTY_FRAMES + 1 of a run.
  if (++FEmptyFrames > HTTP2_MAX_EMPTY_FRAMES)
    ConnectionError(h2erENHANCE_YOUR_CALM,
                    std::string(FFrameType == h2ftDATA ? "DATA" : "CONTINUATION") +
                        " flood: more than " + std::to_string(HTTP2_MAX_EMPTY_FRAMES) +
                        " empty frames in a row.");
}

void TqelHTTP2_Frame::CheckStreamIdentifier() const {
  // FFrameType is a known type here, because the only caller skips unknown ones.
  const TStreamIdRule& rule = kStreamIdRules[FFrameType];
  if ((rule.ZeroFails && FStreamIdentifier == 0) || (rule.NonZeroFails && FStreamIdentifier > 0))
    ConnectionError(h2erPROTOCOL_ERROR, rule.Message);
}

// While a header block is open only CONTINUATION frames of its stream may follow; a
// CONTINUATION frame needs an open block.
void TqelHTTP2_Frame::ApplyContinuationRules(uint8_t aFlags) {
  // -1 stands for an unknown type and matches no known type.
  const int type = FSkipping ? -1 : FFrameType;
  {
    // FLastFrame describes the frame read just before this one.
    if (!FLastFrame.EndHeaders) {
      if (type == h2ftHEADERS || type == h2ftPUSH_PROMISE)
        ConnectionError(h2erPROTOCOL_ERROR,
                        "A header block is still open: only CONTINUATION frames may follow.");
      if (type != h2ftCONTINUATION)
        ConnectionError(h2erPROTOCOL_ERROR,
                        "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or "
                        "CONTINUATION.");
      // Example: HEADERS on stream 3 without END_HEADERS followed by CONTINUATION on stream 5 is
      // refused.
      if (FStreamIdentifier != FLastFrame.StreamIdentifier)
        ConnectionError(h2erPROTOCOL_ERROR,
                        "CONTINUATION FRAME: Stream Identifier differs from the header block's.");
    } else if (type == h2ftCONTINUATION) {
      ConnectionError(h2erPROTOCOL_ERROR,
                      "CONTINUATION frame must be preceded by Frame with no EndHeaders.");
    }
  }
  FLastFrame.FrameType = FSkipping ? h2ftNONE : FFrameType;
  FLastFrame.StreamIdentifier = FStreamIdentifier;
  // A block stays open only after HEADERS, PUSH_PROMISE or CONTINUATION without END_HEADERS; every
  // other frame leaves it closed.
  FLastFrame.EndHeaders = !CarriesHeaderBlock(type) || (aFlags & HTTP2_FLAG_END_HEADERS);
}

void TqelHTTP2_Frame::ProcessFrame(const uint8_t* aPayload, int aLength) {
  // Reset before any handler runs, so if a handler throws, the next bytes still start a new frame.
  FReadNewFrame = true;
  FPayloadFill = 0;
  if (FSkipping) {
    FSkipping = false;
    return;
  }
  // FInFrame is true while a handler runs; the destructor clears it even when the handler throws.
  struct TInFrame {
    bool& Flag;
    explicit TInFrame(bool& aFlag) : Flag(aFlag) { Flag = true; }
    ~TInFrame() { Flag = false; }
  } inFrame(FInFrame);
  switch (FFrameType) {
    case h2ftDATA:
      return ProcessData(aPayload, aLength);
    case h2ftHEADERS:
      return ProcessHeaders(aPayload, aLength);
    case h2ftPRIORITY:
      return ProcessPriority(aPayload, aLength);
    case h2ftRST_STREAM:
      return ProcessRSTStream(aPayload, aLength);
    case h2ftSETTINGS:
      return ProcessSettings(aPayload, aLength);
    case h2ftPUSH_PROMISE:
      return ProcessPushPromise(aPayload, aLength);
    case h2ftPING:
      return ProcessPing(aPayload, aLength);
    case h2ftGOAWAY:
      return ProcessGoAway(aPayload, aLength);
    case h2ftWINDOW_UPDATE:
      return ProcessWindowUpdate(aPayload, aLength);
    case h2ftCONTINUATION:
      return ProcessContinuation(aPayload, aLength);
    default:
      return;
  }
}

// ---------------------------------------------------------------- DATA

void TqelHTTP2_Frame::ProcessData(const uint8_t* aPayload, int aLength) {
  auto* f = Scratch<TqelHTTP2_Frame_Data>(h2ftDATA);
  f->ReadPayload(aPayload, aLength);
  // flow control counts the whole payload, padding included, whatever the stream's fate
  FReceiveWindow.Receive(aLength);
  if (FReceiveWindow.Available() < 0)
    ConnectionError(h2erFLOW_CONTROL_ERROR,
                    "DATA FRAME: the connection's receive window is overrun.");
  TqelHTTP2_StreamResponse* s = StreamForFrame(FStreamIdentifier, h2ftDATA, f);
  if (!s) {  // a stream we reset: only the connection's credit is returned
    if (OnWriteBytes)
      if (const int32_t credit = FReceiveWindow.TakeCredit()) SendWindowUpdate(0, credit);
    return;
  }
  s->ReceiveWindow().Receive(aLength);
  if (s->ReceiveWindow().Available() < 0)
    FailStream(h2erFLOW_CONTROL_ERROR, "DATA FRAME: the stream's receive window is overrun.",
               FStreamIdentifier);
  // DATA for a stream is accepted only after its response headers.
  if (!s->Frame_Headers())
    FailStream(h2erPROTOCOL_ERROR, "Malformed response: DATA before the response headers.",
               FStreamIdentifier);
  // Only the data octets count toward the expected length; both windows were charged aLength,
  // which includes padding.
  s->AddDataReceived(static_cast<int64_t>(f->FData.size()));
  // Example: with 100 expected, receiving 120 fails at once, and 60 with END_STREAM fails at the
  // end.
  if (const int64_t expected = s->ExpectedLength();
      expected >= 0 &&
      (s->DataReceived() > expected || (f->FEndStream && s->DataReceived() != expected)))
    FailStream(h2erPROTOCOL_ERROR, BodyLengthMismatch(s->DataReceived(), expected, f->FEndStream),
               FStreamIdentifier);
  TqelHTTP2_Frame_Data* body = s->Frame_Data();
  // The first DATA frame of a stream creates the body frame that collects every later frame's
  // data; it is kept under that stream's DATA frame id.
  if (!body) {
    auto kept = std::make_unique<TqelHTTP2_Frame_Data>(&HPACK(), FFrameRole);
    body = kept.get();
    body->SetStreamIdentifier(FStreamIdentifier);
    KeepFrame(GetStreamFrameId(FStreamIdentifier, h2ftDATA), std::move(kept));
    s->SetFrame_Data(body);
  }
  body->FData.insert(body->FData.end(), f->FData.begin(), f->FData.end());
  body->FEndStream = f->FEndStream;
  // The body's length is the sum of the payload lengths, padding included.
  body->SetFrameLength(body->FrameLength() + aLength);
  // OnReadFrameData fires once per stream, with the whole body, at END_STREAM.
  if (f->FEndStream) DoReadFrameData(body);
  DoReadStreamResponseFragment(s, f->FData);
  // Credit goes back only when there is a writer; otherwise consumed octets build up.
  if (OnWriteBytes) {
    if (const int32_t credit = FReceiveWindow.TakeCredit()) SendWindowUpdate(0, credit);
    // A stream the peer has closed gets no more stream credit.
    if (!s->RemoteClosed())
      if (const int32_t credit = s->ReceiveWindow().TakeCredit())
        SendWindowUpdate(FStreamIdentifier, credit);
  }
  // Fires after the window updates have been written.
  if (f->FEndStream) DoReadStreamResponse(s);
}

void TqelHTTP2_Frame::SendWindowUpdate(int32_t aStream, int32_t aIncrement) {
  // Reuses the shared WINDOW_UPDATE frame object; callers check that OnWriteBytes is set.
  TqelHTTP2_Frame_WindowUpdate* wu = FrameTypes().WindowUpdate();
  wu->SetStreamIdentifier(aStream);
  wu->FWindowSizeIncrement = aIncrement;
  TIdBytes out;
  wu->WriteBytes(out);
  OnWriteBytes(this, out);
}

// ---------------------------------------------------------------- the other frames

void TqelHTTP2_Frame::ProcessPriority(const uint8_t* aPayload, int aLength) {
  auto* f = Scratch<TqelHTTP2_Frame_Priority>(h2ftPRIORITY);
  f->ReadPayload(aPayload, aLength);
  // The exclusive bit is masked off before comparing.
  if ((f->FStreamDependency & 0x7FFFFFFF) == FStreamIdentifier)
    FailStream(h2erPROTOCOL_ERROR, "PRIORITY FRAME: a stream cannot depend on itself.",
               FStreamIdentifier);
  DoReadFramePriority(f);  // allowed on a stream in any state; no stream is recorded for it
}

void TqelHTTP2_Frame::ProcessRSTStream(const uint8_t* aPayload, int aLength) {
  auto* f = Scratch<TqelHTTP2_Frame_RSTStream>(h2ftRST_STREAM);
  f->ReadPayload(aPayload, aLength);
  // The handler is told even when no stream is found; only a found stream is dropped.
  TqelHTTP2_StreamResponse* s = StreamForFrame(FStreamIdentifier, h2ftRST_STREAM, f);
  DoReadFrameRSTStream(f);
  // no response will come: whatever was collected for it is freed now
  if (s) DropStream(FStreamIdentifier);
}

void TqelHTTP2_Frame::ProcessSettings(const uint8_t* aPayload, int aLength) {
  auto* f = Scratch<TqelHTTP2_Frame_Settings>(h2ftSETTINGS);
  f->ReadPayload(aPayload, aLength);
  // An acknowledgement carries no values and changes no peer setting.
  if (f->FACK) {
    LocalSettingsAcknowledged();
    DoReadFrameSettings(f);
    return;
  }
  bool opened = false;
  {
    // The same lock ProcessWindowUpdate holds around the send windows.
    std::lock_guard<std::mutex> lock(FSendLock);
    TqelHTTP2_SettingsValues& peer = FPeerSettings;
    // values above 2^31-1 read as negative: they mean "more than we will ever use"
    auto big = [](int32_t v) { return v < 0 ? HTTP2_MAX_WINDOW_SIZE : v; };
    if (f->Carries(SETTINGS_HEADER_TABLE_SIZE)) peer.HeaderTableSize = big(f->FHeaderTableSize);
    if (f->Carries(SETTINGS_ENABLE_PUSH)) peer.EnablePush = f->FEnablePush;
    if (f->Carries(SETTINGS_MAX_CONCURRENT_STREAMS)) {
      peer.MaxConcurrentStreams = big(f->FMaxConcurrentStreams);
      // An atomic copy, so it can be read without FSendLock.
      FPeerMaxConcurrentStreams.store(peer.MaxConcurrentStreams, std::memory_order_release);
    }
    if (f->Carries(SETTINGS_MAX_FRAME_SIZE)) peer.MaxFrameSize = f->FMaxFrameSize;
    if (f->Carries(SETTINGS_MAX_HEADER_LIST_SIZE))
      peer.MaxHeaderListSize = big(f->FMaxHeaderListSize);
    if (f->Carries(SETTINGS_ENABLE_CONNECT_PROTOCOL))
      peer.EnableConnectProtocol = f->FEnableConnectProtocol;
    // Only stream send windows move; FSendWindow is left as it is.
    if (f->Carries(SETTINGS_INITIAL_WINDOW_SIZE) &&
        f->FInitialWindowSize != peer.InitialWindowSize) {
      // every stream's send window moves by the difference (RFC 9113 section 6.9.2)
      for (auto& [id, window] : FStreamSendWindows)
        if (!window.ChangeInitial(f->FInitialWindowSize))
          ConnectionError(h2erFLOW_CONTROL_ERROR,
                          "SETTINGS FRAME: Initial Window Size takes a stream window past 2^31-1.");
      // Only a raise reports an opened window, after the lock is released and after the settings
      // callback.
      opened = f->FInitialWindowSize > peer.InitialWindowSize;
      peer.InitialWindowSize = f->FInitialWindowSize;
    }
  }
  DoReadFrameSettings(f);
  if (opened && OnSendWindowOpened) OnSendWindowOpened(this, 0);
}

void TqelHTTP2_Frame::ProcessPing(const uint8_t* aPayload, int aLength) {
  auto* f = Scratch<TqelHTTP2_Frame_Ping>(h2ftPING);
  f->ReadPayload(aPayload, aLength);
  DoReadFramePing(f);
}

void TqelHTTP2_Frame::ProcessGoAway(const uint8_t* aPayload, int aLength) {
  auto* f = Scratch<TqelHTTP2_Frame_GoAway>(h2ftGOAWAY);
  f->ReadPayload(aPayload, aLength);
  // a later GOAWAY may only lower the last stream identifier
  const int32_t last = f->FLastStreamid & 0x7FFFFFFF;
  // Example: a first GOAWAY with last 7 stores 7; a later 9 is ignored and a later 5 is stored.
  if (!FGoAwayReceived.load() || last < FGoAwayLastStreamId.load()) FGoAwayLastStreamId.store(last);
  // The error code always comes from the latest GOAWAY.
  FGoAwayErrorCode.store(f->FErrorCode);
  FGoAwayReceived.store(true);
  DoReadFrameGoAway(f);
}

void TqelHTTP2_Frame::ProcessWindowUpdate(const uint8_t* aPayload, int aLength) {
  auto* f = Scratch<TqelHTTP2_Frame_WindowUpdate>(h2ftWINDOW_UPDATE);
  f->ReadPayload(aPayload, aLength);
  static const char* const kOverflow =
      "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30.";
  bool opened = false;
  // Stream 0 addresses the connection's send window.
  if (FStreamIdentifier == 0) {
    std::lock_guard<std::mutex> lock(FSendLock);
    if (!FSendWindow.Increase(f->FWindowSizeIncrement))
      ConnectionError(h2erFLOW_CONTROL_ERROR, kOverflow);
    // A window that is still negative after the increment reports nothing.
    opened = FSendWindow.Available() > 0;
  } else if (StreamForFrame(FStreamIdentifier, h2ftWINDOW_UPDATE, f)) {
    bool overflow = false;
    {
      std::lock_guard<std::mutex> lock(FSendLock);
      auto it = FStreamSendWindows.find(FStreamIdentifier);
      // A stream without a send window entry is left as it is.
      if (it != FStreamSendWindows.end()) {
        overflow = !it->second.Increase(f->FWindowSizeIncrement);
        opened = it->second.Available() > 0;
      }
    }
    // The stream fails after the lock is released.
    if (overflow) FailStream(h2erFLOW_CONTROL_ERROR, kOverflow, FStreamIdentifier);
  }
  DoReadFrameWindowUpdate(f);
  if (opened && OnSendWindowOpened) OnSendWindowOpened(this, FStreamIdentifier);
}

// ---------------------------------------------------------------- writing and events

void TqelHTTP2_Frame::DoWriteBytes(TIdBytes& aOutput) {
  // Writes the current FFrameType only for these four types; any other type adds nothing to
  // aOutput.
  switch (FFrameType) {
    case h2ftHEADERS:
    case h2ftRST_STREAM:
    case h2ftPING:
    case h2ftGOAWAY:
      FrameTypes().ByType(FFrameType)->WriteBytes(aOutput);
      break;
    default:
      break;
  }
}

void TqelHTTP2_Frame::DoReadFrameData(TqelHTTP2_Frame_Data* aFrame) {
  // Each DoRead... method forwards to its callback and does nothing while that callback is unset.
  if (OnReadFrameData) OnReadFrameData(this, aFrame);
}
void TqelHTTP2_Frame::DoReadFrameHeaders(TqelHTTP2_Frame_Headers* aFrame) {
  if (OnReadFrameHeaders) OnReadFrameHeaders(this, aFrame);
}
void TqelHTTP2_Frame::DoReadFramePriority(TqelHTTP2_Frame_Priority* aFrame) {
  if (OnReadFramePriority) OnReadFramePriority(this, aFrame);
}
void TqelHTTP2_Frame::DoReadFrameRSTStream(TqelHTTP2_Frame_RSTStream* aFrame) {
  if (OnReadFrameRSTStream) OnReadFrameRSTStream(this, aFrame);
}
void TqelHTTP2_Frame::DoReadFrameSettings(TqelHTTP2_Frame_Settings* aFrame) {
  if (OnReadFrameSettings) OnReadFrameSettings(this, aFrame);
}
void TqelHTTP2_Frame::DoReadFramePushPromise(TqelHTTP2_Frame_PushPromise* aFrame) {
  if (OnReadFramePushPromise) OnReadFramePushPromise(this, aFrame);
}
void TqelHTTP2_Frame::DoReadFramePing(TqelHTTP2_Frame_Ping* aFrame) {
  if (OnReadFramePing) OnReadFramePing(this, aFrame);
}
void TqelHTTP2_Frame::DoReadFrameGoAway(TqelHTTP2_Frame_GoAway* aFrame) {
  if (OnReadFrameGoAway) OnReadFrameGoAway(this, aFrame);
}
void TqelHTTP2_Frame::DoReadFrameWindowUpdate(TqelHTTP2_Frame_WindowUpdate* aFrame) {
  if (OnReadFrameWindowUpdate) OnReadFrameWindowUpdate(this, aFrame);
}
void TqelHTTP2_Frame::DoReadFrameContinuation(TqelHTTP2_Frame_Continuation* aFrame) {
  if (OnReadFrameContinuation) OnReadFrameContinuation(this, aFrame);
}
void TqelHTTP2_Frame::DoReadStreamResponse(TqelHTTP2_StreamResponse* aStream) {
  if (OnReadStreamResponse) OnReadStreamResponse(this, aStream);
}
void TqelHTTP2_Frame::DoReadStreamResponseFragment(TqelHTTP2_StreamResponse* aStream,
                                                   const TIdBytes& aBytes) {
  // Empty fragments, such as DATA carrying only padding, are not reported.
  if (OnReadStreamResponseFragment && !aBytes.empty())
    OnReadStreamResponseFragment(this, aStream, aBytes);
}
