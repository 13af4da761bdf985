#include "http2/engine/qelHTTP2_Frame.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "http2/engine/qelHTTP2_Helpers.h"

namespace {

[[noreturn]] void ConnectionError(Th2ErrorCodes aCode, const std::string& aMsg) {
  RaiseHTTP2Exception(aCode, aMsg, h2errGO_AWAY, 0);
}

// What a body that disagrees with its content-length is told as: its length once the stream
// has ended, or that it has already run past the announced one.
std::string BodyLengthMismatch(int64_t aReceived, int64_t aExpected, bool aEnded) {
  if (aEnded)
    return "Malformed response: the body is " + std::to_string(aReceived) +
           " octets, content-length said " + std::to_string(aExpected) + ".";
  return "Malformed response: the body runs past its content-length (" + std::to_string(aReceived) +
         " octets so far, content-length said " + std::to_string(aExpected) + ").";
}

// Stream identifier rules of each frame type: whether 0 is refused, or anything above 0.
struct TStreamIdRule {
  bool ZeroFails;
  bool NonZeroFails;
  const char* Message;
};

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

const uint8_t kNoPayload[1] = {0};

bool CarriesHeaderBlock(int aType) {
  return aType == h2ftHEADERS || aType == h2ftPUSH_PROMISE || aType == h2ftCONTINUATION;
}

}  // namespace

void TqelHTTP2_Stream_Frame::Clear() {
  FFrameLength = 0;
}

void TqelHTTP2_Stream_Frames::AddItem(std::unique_ptr<TqelHTTP2_Stream_Frame> aItem) {
  auto [it, made] = FItems.try_emplace(aItem->ID());
  if (!made) {
    // The view key points into the holder it came with: it follows the new holder.
    auto node = FItems.extract(it);
    node.mapped() = std::move(aItem);
    node.key() = node.mapped()->ID();
    FItems.insert(std::move(node));
    return;
  }
  it->second = std::move(aItem);
  FCount.fetch_add(1, std::memory_order_relaxed);
}

TqelHTTP2_Stream_Frame* TqelHTTP2_Stream_Frames::GetItem(std::string_view aID) const {
  auto it = FItems.find(aID);
  return it == FItems.end() ? nullptr : it->second.get();
}

std::unique_ptr<TqelHTTP2_Stream_Frame> TqelHTTP2_Stream_Frames::ExtractItem(std::string_view aID) {
  auto it = FItems.find(aID);
  if (it == FItems.end()) return nullptr;
  std::unique_ptr<TqelHTTP2_Stream_Frame> item = std::move(it->second);
  FItems.erase(it);
  FCount.fetch_sub(1, std::memory_order_relaxed);
  return item;
}

TqelHTTP2_Frame::TqelHTTP2_Frame() {
  DoClearFrame();
}

TqelHTTP2_Frame::~TqelHTTP2_Frame() {
  FLastStream = nullptr;
  FStreams.reset();
  FStreamFrames.reset();
}

TqelHTTP2_HPACK& TqelHTTP2_Frame::HPACK() {
  if (!FHPACK) FHPACK = std::make_unique<TqelHTTP2_HPACK>();
  return *FHPACK;
}

TqelHTTP2_FrameTypes& TqelHTTP2_Frame::FrameTypes() {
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

template <class T>
T* TqelHTTP2_Frame::Scratch(Th2FrameType aType) {
  auto& p = FScratch[aType];
  if (!p || p->FrameRole() != FFrameRole) p = CreateFrameObject(aType, &HPACK(), FFrameRole);
  T* f = static_cast<T*>(p.get());
  f->Assign(FrameTypes().ByType(aType));  // the flags read into the template
  f->SetStreamIdentifier(FStreamIdentifier);
  f->SetFrameLength(FFrameLength);
  return f;
}

// ---------------------------------------------------------------- streams

std::string TqelHTTP2_Frame::GetStreamFrameId(int32_t aStreamIdentifier,
                                              Th2FrameType aFrameType) const {
  char text[24];  // "<stream>_<type>", short enough to stay inside the string
  char* end = std::to_chars(text, text + 12, aStreamIdentifier).ptr;
  *end++ = '_';
  end = std::to_chars(end, text + sizeof(text), static_cast<int>(aFrameType)).ptr;
  return std::string(text, end);
}

TqelHTTP2_StreamResponse* TqelHTTP2_Frame::GetStream(int32_t aStreamIdentifier) {
  // A frame's handling asks for its stream several times over: the last answer is kept.
  if (FLastStream && FLastStreamID == aStreamIdentifier) return FLastStream;
  TqelHTTP2_StreamResponse* s = Streams().GetStream(aStreamIdentifier);
  if (!s) return nullptr;
  FLastStreamID = aStreamIdentifier;
  FLastStream = s;
  return s;
}

bool TqelHTTP2_Frame::IsReleasedStream(int32_t aStreamIdentifier) {
  return aStreamIdentifier > 0 && !GetStream(aStreamIdentifier) &&
         aStreamIdentifier <= FHighestStream[aStreamIdentifier & 1];
}

TqelHTTP2_StreamResponse* TqelHTTP2_Frame::NewStream(int32_t aStream, Th2StreamState aState) {
  TqelHTTP2_StreamResponse* s = Streams().NewStream(aStream, aState);
  s->ReceiveWindow() = TqelHTTP2_FlowWindow(FLocalInitialWindowSize);
  if (FLastStreamID == aStream) FLastStream = s;
  FHighestStream[aStream & 1] = std::max(FHighestStream[aStream & 1], aStream);
  return s;
}

void TqelHTTP2_Frame::AddStreamRequest(int32_t aStreamIdentifier,
                                       const TqelHTTP2Request& aRequest) {
  AddStreamRequest(aStreamIdentifier, std::make_unique<TqelHTTP2Request>(aRequest));
}

void TqelHTTP2_Frame::AddStreamRequest(int32_t aStreamIdentifier,
                                       std::unique_ptr<TqelHTTP2Request> aRequest) {
  {
    // the send window exists at once, so the caller may ask how much it may send
    std::lock_guard<std::mutex> lock(FSendLock);
    FStreamSendWindows.try_emplace(aStreamIdentifier,
                                   TqelHTTP2_FlowWindow(FPeerSettings.InitialWindowSize));
  }
  if (!aRequest) aRequest = std::make_unique<TqelHTTP2Request>();
  RunOrQueue(TPendingAction(aStreamIdentifier, std::move(aRequest)));
}

void TqelHTTP2_Frame::RegisterStream(int32_t aStreamIdentifier,
                                     std::unique_ptr<TqelHTTP2Request> aRequest) {
  if (GetStream(aStreamIdentifier)) return;
  // The copy made for this call is not used afterwards: the stream takes it over.
  NewStream(aStreamIdentifier, h2ssOpen)->TakeRequest(std::move(aRequest));
}

void TqelHTTP2_Frame::CancelStream(int32_t aStreamIdentifier) {
  {
    std::lock_guard<std::mutex> lock(FSendLock);
    FStreamSendWindows.erase(aStreamIdentifier);
  }
  RunOrQueue([this, aStreamIdentifier] {
    MarkCancelled(aStreamIdentifier);
    DropStream(aStreamIdentifier);
  });
}

// The most recent resets are remembered; frames for an older one count as frames on a
// closed stream again.
static constexpr size_t kMaxCancelledStreams = 4096;

void TqelHTTP2_Frame::MarkCancelled(int32_t aStreamIdentifier) {
  if (aStreamIdentifier <= 0 || !FCancelled.insert(aStreamIdentifier).second) return;
  FCancelledOrder.push_back(aStreamIdentifier);
  if (FCancelledOrder.size() > kMaxCancelledStreams) {
    FCancelled.erase(FCancelledOrder.front());
    FCancelledOrder.pop_front();
  }
  FHighestStream[aStreamIdentifier & 1] =
      std::max(FHighestStream[aStreamIdentifier & 1], aStreamIdentifier);
}

bool TqelHTTP2_Frame::IsCancelled(int32_t aStreamIdentifier) const {
  return FCancelled.count(aStreamIdentifier) != 0;
}

void TqelHTTP2_Frame::FailStream(Th2ErrorCodes aCode, const std::string& aMsg,
                                 int32_t aStreamIdentifier) {
  RaiseHTTP2Exception(aCode, aMsg, h2errRST_STREAM, aStreamIdentifier);
}

// The owner answers a stream error with RST_STREAM: from here on the stream is one we reset.
void TqelHTTP2_Frame::StreamFailed(int32_t aStreamIdentifier) {
  {
    std::lock_guard<std::mutex> lock(FSendLock);
    FStreamSendWindows.erase(aStreamIdentifier);
  }
  MarkCancelled(aStreamIdentifier);
  DropStream(aStreamIdentifier);
}

// ---------------------------------------------------------------- calls from other threads

void TqelHTTP2_Frame::RunOrQueue(TPendingAction aAction) {
  // The owner with nothing queued runs it at once: no other thread runs an action meanwhile,
  // and what this thread queued before it owned the engine would show as pending.
  if (!FHasPending.load() && FOwner.load() == std::this_thread::get_id()) {
    RunAction(aAction);
    return;
  }
  std::lock_guard<std::mutex> lock(FPendingLock);
  const std::thread::id owner = FOwner.load();
  if (owner == std::thread::id() || owner == std::this_thread::get_id()) {
    // keep the call order: what was queued before goes first
    std::vector<TPendingAction> queued;
    queued.swap(FPending);
    FHasPending.store(false);
    for (TPendingAction& a : queued) RunAction(a);
    RunAction(aAction);
    return;
  }
  FPending.push_back(std::move(aAction));
  FHasPending.store(true);
}

void TqelHTTP2_Frame::RunAction(TPendingAction& aAction) {
  if (aAction.Request)
    RegisterStream(aAction.Stream, std::move(aAction.Request));
  else
    aAction.Call();
}

void TqelHTTP2_Frame::ApplyPending() {
  if (!FHasPending.load()) return;
  std::vector<TPendingAction> actions;
  {
    std::lock_guard<std::mutex> lock(FPendingLock);
    actions.swap(FPending);
    FHasPending.store(false);
  }
  for (TPendingAction& a : actions) RunAction(a);
  // The emptied vector goes back with its room: every request queues an action here.
  actions.clear();
  std::lock_guard<std::mutex> lock(FPendingLock);
  if (FPending.empty()) FPending.swap(actions);
}

// ---------------------------------------------------------------- local settings

namespace {

// Whichever of two announcements lets the peer do more.
TqelHTTP2_SettingsValues Lenient(const TqelHTTP2_SettingsValues& a,
                                 const TqelHTTP2_SettingsValues& b) {
  TqelHTTP2_SettingsValues v = a;
  // the larger number; for the two flags, either set
  ForEachHTTP2Setting(v, b, [](auto& aField, const auto& aOther) {
    aField = std::max(aField, aOther);
  });
  return v;
}

}  // namespace

void TqelHTTP2_Frame::ApplyLocalSettings(const TqelHTTP2_Frame_Settings& aSent) {
  TqelHTTP2_SettingsValues v;
  CopyHTTP2Settings(v, aSent);
  RunOrQueue([this, v] { LocalSettingsSent(v); });
}

void TqelHTTP2_Frame::ApplyLocalSettings(const TqelHTTP2Settings& aSent) {
  TqelHTTP2_SettingsValues v;
  CopyHTTP2Settings(v, aSent);
  RunOrQueue([this, v] { LocalSettingsSent(v); });
}

void TqelHTTP2_Frame::LocalSettingsSent(const TqelHTTP2_SettingsValues& aValues) {
  FLocalUnacked.push_back(aValues);
  EnforceLocalSettings();
}

void TqelHTTP2_Frame::LocalSettingsAcknowledged() {
  if (FLocalUnacked.empty()) return;  // an ACK for settings nobody told us about
  FLocalAcked = FLocalUnacked.front();
  FLocalUnacked.pop_front();
  EnforceLocalSettings();
}

void TqelHTTP2_Frame::EnforceLocalSettings() {
  TqelHTTP2_SettingsValues v = FLocalAcked;
  for (const TqelHTTP2_SettingsValues& u : FLocalUnacked) v = Lenient(v, u);
  FMaxFrameSize = std::clamp(v.MaxFrameSize, HTTP2_DEFAULT_MAX_FRAME_SIZE, HTTP2_MAX_MAX_FRAME_SIZE);
  HPACK().SetDynamicTableSizeLimit(std::max(v.HeaderTableSize, 0));
  // one block may decode to more than a stream keeps (it is then refused), up to a hard bound
  FLocalHeaderListSize = std::max(v.MaxHeaderListSize, 0);
  HPACK().SetMaxHeaderListSize(std::max<int64_t>(HPACK_DEFAULT_MAX_HEADER_LIST_SIZE, HeaderListLimit()) >
                                       HTTP2_MAX_WINDOW_SIZE
                                   ? HTTP2_MAX_WINDOW_SIZE
                                   : static_cast<int32_t>(std::max<int64_t>(
                                         HPACK_DEFAULT_MAX_HEADER_LIST_SIZE, HeaderListLimit())));
  FLocalMaxConcurrentStreams = v.MaxConcurrentStreams;
  FPushAllowed = v.EnablePush;
  SetLocalInitialWindow(std::clamp(v.InitialWindowSize, 0, HTTP2_MAX_WINDOW_SIZE));
}

// Every open stream's receive window moves by the difference (RFC 9113 section 6.9.2).
void TqelHTTP2_Frame::SetLocalInitialWindow(int32_t aValue) {
  if (aValue == FLocalInitialWindowSize) return;
  Streams().ForEach(
      [aValue](TqelHTTP2_StreamResponse& aStream) { aStream.ReceiveWindow().ChangeInitial(aValue); });
  FLocalInitialWindowSize = aValue;
}

// ---------------------------------------------------------------- send side

TqelHTTP2_SettingsValues TqelHTTP2_Frame::PeerSettings() const {
  std::lock_guard<std::mutex> lock(FSendLock);
  return FPeerSettings;
}

int64_t TqelHTTP2_Frame::WriteWindowSize() const {
  std::lock_guard<std::mutex> lock(FSendLock);
  return FSendWindow.Available();
}

int64_t TqelHTTP2_Frame::StreamSendWindow(int32_t aStreamIdentifier) const {
  std::lock_guard<std::mutex> lock(FSendLock);
  auto it = FStreamSendWindows.find(aStreamIdentifier);
  return it == FStreamSendWindows.end() ? 0 : it->second.Available();
}

int32_t TqelHTTP2_Frame::SendAllowance(int32_t aStreamIdentifier) const {
  std::lock_guard<std::mutex> lock(FSendLock);
  auto it = FStreamSendWindows.find(aStreamIdentifier);
  if (it == FStreamSendWindows.end()) return 0;
  const int64_t n = std::min(FSendWindow.Available(), it->second.Available());
  return n > 0 ? static_cast<int32_t>(n) : 0;
}

int32_t TqelHTTP2_Frame::TakeSendCredit(int32_t aStreamIdentifier, int32_t aWanted) {
  std::lock_guard<std::mutex> lock(FSendLock);
  auto it = FStreamSendWindows.find(aStreamIdentifier);
  if (it == FStreamSendWindows.end() || aWanted <= 0) return 0;
  const int64_t n = std::min<int64_t>(
      {static_cast<int64_t>(aWanted), FSendWindow.Available(), it->second.Available()});
  if (n <= 0) return 0;
  FSendWindow.Spend(static_cast<int32_t>(n));
  it->second.Spend(static_cast<int32_t>(n));
  return static_cast<int32_t>(n);
}

TqelHTTP2_StreamResponse* TqelHTTP2_Frame::StreamForFrame(int32_t aStream, Th2FrameType aType,
                                                          TqelHTTP2_Frame_Base* aFrame) {
  if (TqelHTTP2_StreamResponse* s = GetStream(aStream)) {
    s->SetStreamState(s->CheckFrame(aType, aFrame));
    NoteReserved(s);
    return s;
  }
  if (IsReleasedStream(aStream)) {
    // Late RST_STREAM, WINDOW_UPDATE and PRIORITY frames on a finished stream are ignored, and
    // anything the server still had in flight for a stream we reset.
    if (aType == h2ftRST_STREAM || aType == h2ftWINDOW_UPDATE || aType == h2ftPRIORITY ||
        IsCancelled(aStream))
      return nullptr;
    ConnectionError(h2erSTREAM_CLOSED, "Frame received on a closed stream.");
  }
  // Streams of our own parity exist only once we open them.
  const bool ours = (aStream & 1) == (FFrameRole == h2frServer ? 1 : 0);
  if (ours && aType == h2ftHEADERS)
    ConnectionError(h2erPROTOCOL_ERROR, "HEADERS FRAME: Stream was not opened by the client.");
  // A stream not seen yet is idle: checked before it is recorded.
  TqelHTTP2_StreamResponse probe;
  probe.SetStreamIdentifier(aStream);
  const Th2StreamState next = probe.CheckFrame(aType, aFrame);
  TqelHTTP2_StreamResponse* s = NewStream(aStream, next);
  NoteReserved(s);
  return s;
}

void TqelHTTP2_Frame::NoteReserved(TqelHTTP2_StreamResponse* aStream) {
  if (aStream->StreamState() == h2ssReservedRemote)
    FReserved.insert(aStream->StreamIdentifier());
  else
    FReserved.erase(aStream->StreamIdentifier());
}

TqelHTTP2_Stream_Frame* TqelHTTP2_Frame::KeepFrame(const std::string& aKey,
                                                   std::unique_ptr<TqelHTTP2_Frame_Base> aFrame) {
  auto sf = std::make_unique<TqelHTTP2_Stream_Frame>();
  sf->SetID(aKey);
  sf->FFrameType = aFrame->FrameType();
  sf->SetFrame(std::move(aFrame));
  TqelHTTP2_Stream_Frame* p = sf.get();
  StreamFrames().AddItem(std::move(sf));
  return p;
}

// A finished stream whose response has been taken (or never came) is freed, its promise
// included.
void TqelHTTP2_Frame::ReleaseIfFinished(TqelHTTP2_StreamResponse* aStream) {
  if (!aStream || !aStream->RemoteClosed() || aStream->Frame_Data() || aStream->Frame_Headers())
    return;
  DropStream(aStream->StreamIdentifier());
}

void TqelHTTP2_Frame::DeleteStreamFrameById(const std::string& aId) {
  // Only frame holders are kept in the collector: taken out with one look-up.
  std::unique_ptr<TqelHTTP2_Stream_Frame> item = StreamFrames().ExtractItem(aId);
  if (!item) return;
  TqelHTTP2_Stream_Frame* sf = item.get();
  TqelHTTP2_StreamResponse* owner = nullptr;
  if (TqelHTTP2_Frame_Base* f = sf->Frame()) {
    owner = GetStream(f->StreamIdentifier());
    if (owner) owner->ForgetFrame(f);
  }
  item.reset();
  ReleaseIfFinished(owner);
}

void TqelHTTP2_Frame::DeleteStreamFrames(int32_t aStreamIdentifier) {
  TqelHTTP2_StreamResponse* s = GetStream(aStreamIdentifier);
  if (!s) {
    DeleteStreamFrameById(GetStreamFrameId(aStreamIdentifier, h2ftHEADERS));
    DeleteStreamFrameById(GetStreamFrameId(aStreamIdentifier, h2ftDATA));
    return;
  }
  if (TqelHTTP2_Frame_Base* kept = s->Frame_Headers()) {
    s->ForgetFrame(kept);
    DeleteKeptFrame(GetStreamFrameId(aStreamIdentifier, h2ftHEADERS), kept);
  }
  if (TqelHTTP2_Frame_Base* kept = s->Frame_Data()) {
    s->ForgetFrame(kept);
    DeleteKeptFrame(GetStreamFrameId(aStreamIdentifier, h2ftDATA), kept);
  }
  ReleaseIfFinished(s);
}

void TqelHTTP2_Frame::DeleteKeptFrame(const std::string& aKey, const TqelHTTP2_Frame_Base* aFrame) {
  TqelHTTP2_Stream_Frame* holder = StreamFrames().GetItem(aKey);
  if (holder && holder->Frame() == aFrame) StreamFrames().DeleteItem(aKey);
}

std::string TqelHTTP2_Frame::PromiseFrameId(int32_t aAssociated, int32_t aPromised) const {
  return GetStreamFrameId(aAssociated, h2ftPUSH_PROMISE) + "_" + std::to_string(aPromised);
}

void TqelHTTP2_Frame::ReleaseStream(int32_t aStreamIdentifier) {
  {
    std::lock_guard<std::mutex> lock(FSendLock);
    FStreamSendWindows.erase(aStreamIdentifier);
  }
  RunOrQueue([this, aStreamIdentifier] { DropStream(aStreamIdentifier); });
}

void TqelHTTP2_Frame::DropStream(int32_t aStreamIdentifier) {
  {
    std::lock_guard<std::mutex> lock(FSendLock);
    FStreamSendWindows.erase(aStreamIdentifier);
  }
  FReserved.erase(aStreamIdentifier);
  TqelHTTP2_StreamResponse* s = GetStream(aStreamIdentifier);
  // A stream's kept DATA and HEADERS frames are the ones it points to: without either there is
  // nothing of it to look for.
  if (!s || s->Frame_Data() || s->Frame_Headers())
    for (Th2FrameType t : {h2ftDATA, h2ftHEADERS})
      StreamFrames().DeleteItem(GetStreamFrameId(aStreamIdentifier, t));
  if (!s) return;
  if (const TqelHTTP2_Frame_Base* pp = s->Frame_PushPromise())
    DeleteKeptFrame(PromiseFrameId(s->AssociatedStream(), aStreamIdentifier), pp);
  if (FLastStreamID == aStreamIdentifier) FLastStream = nullptr;
  Streams().DeleteStream(aStreamIdentifier);
}

// ---------------------------------------------------------------- reading

void TqelHTTP2_Frame::DoClearFrame() {
  FFrameLength = 0;
  FFrameType = h2ftDATA;
  FStreamIdentifier = 0;
}

void TqelHTTP2_Frame::ReadBytes(const uint8_t* aData, size_t aLength) {
  const std::thread::id me = std::this_thread::get_id();
  if (FOwner.load() != me) {
    std::lock_guard<std::mutex> lock(FPendingLock);
    FOwner.store(me);
  }
  ApplyPending();
  TIdBytes joined;
  if (!FBacklog.empty()) {  // what followed a stream error goes first
    joined.swap(FBacklog);
    joined.insert(joined.end(), aData, aData + aLength);
    aData = joined.data();
    aLength = joined.size();
  }
  if (FReadNewFrame && FHeaderFill == 0) DoClearFrame();
  DoReadBytes(aData, aLength, FReadNewFrame);
}

void TqelHTTP2_Frame::DoReadBytes(const uint8_t* aData, size_t aLength, bool) {
  size_t pos = 0;
  try {
    ReadFrames(aData, aLength, pos);
  } catch (const TqelHTTP2Exception& e) {
    if (e.ErrorResponse() == h2errRST_STREAM) {
      // the failing frame has been consumed: the rest is read by the next call
      StreamFailed(e.StreamIdentifier());
      FBacklog.assign(aData + pos, aData + aLength);
    }
    throw;
  }
}

void TqelHTTP2_Frame::ReadFrames(const uint8_t* aData, size_t aLength, size_t& pos) {
  while (pos < aLength) {
    if (FReadNewFrame) {
      // The 9 header octets, kept across reads until complete.
      const size_t take = std::min(HTTP2_FRAME_HEADER_SIZE - FHeaderFill, aLength - pos);
      std::memcpy(FHeader.data() + FHeaderFill, aData + pos, take);
      FHeaderFill += take;
      pos += take;
      if (FHeaderFill < HTTP2_FRAME_HEADER_SIZE) return;
      FHeaderFill = 0;
      ApplyPending();
      ReadFrameHeader();
      if (FFrameLength == 0) ProcessFrame(kNoPayload, 0);
      continue;
    }
    const size_t missing = static_cast<size_t>(FFrameLength - FPayloadFill);
    const size_t take = std::min(missing, aLength - pos);
    if (FPayloadFill == 0 && take == missing) {  // the whole payload is here: no copy
      pos += take;
      ProcessFrame(aData + pos - take, FFrameLength);
      continue;
    }
    if (!FSkipping) {
      if (FPayload.size() < static_cast<size_t>(FFrameLength)) FPayload.resize(FFrameLength);
      std::memcpy(FPayload.data() + FPayloadFill, aData + pos, take);
    }
    FPayloadFill += static_cast<int32_t>(take);
    pos += take;
    if (FPayloadFill == FFrameLength) ProcessFrame(FPayload.data(), FFrameLength);
  }
}

void TqelHTTP2_Frame::ReadFrameHeader() {
  const int type = FHeader[3];
  const uint8_t flags = FHeader[4];
  FFrameLength = GetBigEndianValue(FHeader.data(), 3, 0);
  FStreamIdentifier = GetBigEndianValue(FHeader.data(), 4, 5) & 0x7FFFFFFF;
  FReadNewFrame = false;
  FPayloadFill = 0;
  if (OnReadFrameHeader) OnReadFrameHeader(this, type, flags, FStreamIdentifier, FFrameLength);
  FSkipping = type > HTTP2_MAX_FRAME_TYPE;  // unknown types are skipped by their length
  FFrameType = FSkipping ? h2ftNONE : static_cast<Th2FrameType>(type);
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
        FrameTypes().ByType(FFrameType)->ReadFlags(flags);
        break;
      default:
        break;
    }
    CheckStreamIdentifier();
  }
  ApplyContinuationRules(flags);
}

void TqelHTTP2_Frame::CheckStreamIdentifier() const {
  const TStreamIdRule& rule = kStreamIdRules[FFrameType];
  if ((rule.ZeroFails && FStreamIdentifier == 0) || (rule.NonZeroFails && FStreamIdentifier > 0))
    ConnectionError(h2erPROTOCOL_ERROR, rule.Message);
}

// While a header block is open only CONTINUATION frames of its stream may follow; a
// CONTINUATION frame needs an open block.
void TqelHTTP2_Frame::ApplyContinuationRules(uint8_t aFlags) {
  const int type = FSkipping ? -1 : FFrameType;
  {
    if (!FLastFrame.EndHeaders) {
      if (type == h2ftHEADERS || type == h2ftPUSH_PROMISE)
        ConnectionError(h2erPROTOCOL_ERROR,
                        "A header block is still open: only CONTINUATION frames may follow.");
      if (type != h2ftCONTINUATION)
        ConnectionError(h2erPROTOCOL_ERROR,
                        "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or "
                        "CONTINUATION.");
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
  FLastFrame.EndHeaders = !CarriesHeaderBlock(type) || (aFlags & HTTP2_FLAG_END_HEADERS);
}

void TqelHTTP2_Frame::ProcessFrame(const uint8_t* aPayload, int aLength) {
  FReadNewFrame = true;
  FPayloadFill = 0;
  if (FSkipping) {
    FSkipping = false;
    return;
  }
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
    ConnectionError(h2erFLOW_CONTROL_ERROR, "DATA FRAME: the connection's receive window is overrun.");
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
  if (!s->Frame_Headers())
    FailStream(h2erPROTOCOL_ERROR, "Malformed response: DATA before the response headers.",
               FStreamIdentifier);
  s->AddDataReceived(static_cast<int64_t>(f->FData.size()));
  if (const int64_t expected = s->ExpectedLength();
      expected >= 0 && (s->DataReceived() > expected ||
                        (f->FEndStream && s->DataReceived() != expected)))
    FailStream(h2erPROTOCOL_ERROR, BodyLengthMismatch(s->DataReceived(), expected, f->FEndStream),
               FStreamIdentifier);
  TqelHTTP2_Frame_Data* body = s->Frame_Data();
  if (!body) {
    auto kept = std::make_unique<TqelHTTP2_Frame_Data>(&HPACK(), FFrameRole);
    body = kept.get();
    body->SetStreamIdentifier(FStreamIdentifier);
    KeepFrame(GetStreamFrameId(FStreamIdentifier, h2ftDATA), std::move(kept));
    s->SetFrame_Data(body);
  }
  body->FData.insert(body->FData.end(), f->FData.begin(), f->FData.end());
  body->FEndStream = f->FEndStream;
  body->SetFrameLength(body->FrameLength() + aLength);
  if (f->FEndStream) DoReadFrameData(body);
  DoReadStreamResponseFragment(s, f->FData);
  if (OnWriteBytes) {
    if (const int32_t credit = FReceiveWindow.TakeCredit()) SendWindowUpdate(0, credit);
    if (!s->RemoteClosed())
      if (const int32_t credit = s->ReceiveWindow().TakeCredit())
        SendWindowUpdate(FStreamIdentifier, credit);
  }
  if (f->FEndStream) DoReadStreamResponse(s);
}

void TqelHTTP2_Frame::SendWindowUpdate(int32_t aStream, int32_t aIncrement) {
  TqelHTTP2_Frame_WindowUpdate* wu = FrameTypes().WindowUpdate();
  wu->SetStreamIdentifier(aStream);
  wu->FWindowSizeIncrement = aIncrement;
  TIdBytes out;
  wu->WriteBytes(out);
  OnWriteBytes(this, out);
}

// ---------------------------------------------------------------- header blocks

// The decoder rewrites the lines of the block it decodes and cuts the rest: the old lines
// stay, so their strings keep their room for the next block.
template <class T>
void TqelHTTP2_Frame::ClearKeepingLines(T& aFrame) {
  TStringList lines = std::move(aFrame.Headers());
  aFrame.Clear();
  aFrame.Headers() = std::move(lines);
}

void TqelHTTP2_Frame::ProcessHeaders(const uint8_t* aPayload, int aLength) {
  auto* f = Scratch<TqelHTTP2_Frame_Headers>(h2ftHEADERS);
  ClearKeepingLines(*f);
  int start = 0, end = 0;
  f->HeaderBlockBounds(aPayload, aLength, start, end);
  if (f->FEndHeaders)
    HandleHeaderBlock(h2ftHEADERS, FStreamIdentifier, aPayload + start, end - start, 0);
  else
    StartHeaderBlock(h2ftHEADERS, aPayload + start, end - start, 0);
}

void TqelHTTP2_Frame::ProcessPushPromise(const uint8_t* aPayload, int aLength) {
  auto* f = Scratch<TqelHTTP2_Frame_PushPromise>(h2ftPUSH_PROMISE);
  ClearKeepingLines(*f);
  int start = 0, end = 0;
  f->HeaderBlockBounds(aPayload, aLength, start, end);
  if (f->FEndHeaders)
    HandleHeaderBlock(h2ftPUSH_PROMISE, FStreamIdentifier, aPayload + start, end - start,
                      f->FPromisedStreamid);
  else
    StartHeaderBlock(h2ftPUSH_PROMISE, aPayload + start, end - start, f->FPromisedStreamid);
}

void TqelHTTP2_Frame::StartHeaderBlock(Th2FrameType aType, const uint8_t* aFragment, int aLength,
                                       int32_t aPromised) {
  FBlock.Open = true;
  FBlock.FrameType = aType;
  FBlock.StreamIdentifier = FStreamIdentifier;
  FBlock.PromisedStreamIdentifier = aPromised;
  FBlock.Fragment.clear();
  AppendToHeaderBlock(aFragment, aLength);
}

void TqelHTTP2_Frame::AppendToHeaderBlock(const uint8_t* aFragment, int aLength) {
  if (FBlock.Fragment.size() + aLength > static_cast<size_t>(HTTP2_MAX_HEADER_BLOCK_SIZE))
    ConnectionError(h2erENHANCE_YOUR_CALM,
                    Format("Header block larger than %d octets.", HTTP2_MAX_HEADER_BLOCK_SIZE));
  FBlock.Fragment.insert(FBlock.Fragment.end(), aFragment, aFragment + aLength);
}

void TqelHTTP2_Frame::ProcessContinuation(const uint8_t* aPayload, int aLength) {
  auto* f = Scratch<TqelHTTP2_Frame_Continuation>(h2ftCONTINUATION);
  f->ReadPayload(aPayload, aLength);
  DoReadFrameContinuation(f);
  if (!FBlock.Open) return;  // a CONTINUATION opening the connection: nothing to join
  AppendToHeaderBlock(aPayload, aLength);
  if (!f->FEndHeaders) return;
  FBlock.Open = false;
  HandleHeaderBlock(FBlock.FrameType, FBlock.StreamIdentifier, FBlock.Fragment.data(),
                    static_cast<int>(FBlock.Fragment.size()), FBlock.PromisedStreamIdentifier);
}

void TqelHTTP2_Frame::HandleHeaderBlock(Th2FrameType aType, int32_t aStream, const uint8_t* aBlock,
                                        int aLength, int32_t aPromised) {
  if (aType == h2ftHEADERS)
    HandleResponseHeaders(aStream, aBlock, aLength);
  else
    HandlePushPromise(aStream, aBlock, aLength, aPromised);
}

namespace {

enum TBlockKind { bkResponse, bkTrailers, bkPromise };

// Checks one decoded header list as a response, trailers or a promised request (RFC 9113
// sections 8.1 to 8.3) while it is decoded. The first fault is kept; decoding goes on so that
// the HPACK state stays in step.
struct THeaderCheck {
  explicit THeaderCheck(TBlockKind aKind) : Kind(aKind) {}

  TBlockKind Kind;
  std::string Error;
  bool Regular = false;  // a regular field was seen: no pseudo-header may follow
  uint32_t Pseudo = 0;   // pseudo-headers seen (bits)
  int Status = -1;
  int64_t ContentLength = -1;
  int64_t Octets = 0;
  int64_t Plain = 0;  // names and values alone

  void Fail(const std::string& aMsg) {
    if (Error.empty()) Error = aMsg;
  }

  // Names are lower case visible ASCII without '=' (the lines are "name=value"); ':' only
  // opens a pseudo-header. Values carry no NUL, CR or LF.
  static bool GoodName(const std::string& aName) {
    for (size_t i = 0; i < aName.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(aName[i]);
      if (c <= 0x20 || (c >= 'A' && c <= 'Z') || c >= 0x7f || c == '=' || (c == ':' && i > 0))
        return false;
    }
    return true;
  }
  static bool GoodValue(const std::string& aValue) {
    const void* p = aValue.data();
    const size_t n = aValue.size();
    return !std::memchr(p, '\r', n) && !std::memchr(p, '\n', n) && !std::memchr(p, 0, n);
  }
  // Decimal digits, or a list of equal ones ("10, 10"); -1 otherwise.
  static int64_t ParseLength(const std::string& aValue) {
    int64_t result = -1;
    size_t i = 0;
    while (i <= aValue.size()) {
      while (i < aValue.size() && (aValue[i] == ' ' || aValue[i] == '\t')) ++i;
      int64_t n = 0;
      size_t digits = 0;
      for (; i < aValue.size() && aValue[i] >= '0' && aValue[i] <= '9'; ++i, ++digits) {
        if (n > (int64_t{1} << 50)) return -1;
        n = n * 10 + (aValue[i] - '0');
      }
      while (i < aValue.size() && (aValue[i] == ' ' || aValue[i] == '\t')) ++i;
      if (digits == 0 || (result >= 0 && n != result)) return -1;
      result = n;
      if (i == aValue.size()) return result;
      if (aValue[i] != ',') return -1;
      ++i;
    }
    return -1;
  }

  void Field(const std::string& aName, const std::string& aValue, int32_t aSize) {
    Octets += aSize;
    Plain += static_cast<int64_t>(aName.size() + aValue.size());
    if (!GoodName(aName)) return Fail("invalid field name \"" + aName + "\"");
    if (!GoodValue(aValue)) return Fail("CR, LF or NUL in the value of " + aName);
    if (aName[0] == ':') {
      if (Regular) return Fail("pseudo-header " + aName + " after a regular field");
      static const char* const kRequest[] = {":method", ":scheme", ":authority", ":path"};
      int bit = -1;
      if (Kind == bkResponse && aName == ":status") bit = 0;
      if (Kind == bkPromise)
        for (int i = 0; i < 4; ++i)
          if (aName == kRequest[i]) bit = i + 1;
      if (bit < 0) return Fail("unexpected pseudo-header " + aName);
      if (Pseudo & (1u << bit)) return Fail("repeated pseudo-header " + aName);
      Pseudo |= 1u << bit;
      if (bit == 0) {
        if (aValue.size() != 3 || !std::all_of(aValue.begin(), aValue.end(), ::isdigit))
          return Fail(":status is not a three-digit code");
        Status = std::stoi(aValue);
      }
      return;
    }
    Regular = true;
    if (aName == "content-length") {
      const int64_t n = ParseLength(aValue);
      if (n < 0 || (ContentLength >= 0 && n != ContentLength))
        return Fail("invalid content-length");
      ContentLength = n;
    }
  }

  void Finish(bool aEndStream) {
    if (Kind == bkResponse && Status < 0) Fail("no :status");
    if (Kind == bkResponse && Status >= 100 && Status < 200 && aEndStream)
      Fail("an informational response cannot end the stream");
    if (Kind == bkTrailers && !aEndStream)
      Fail("a header block after the response's must end the stream (trailers)");
  }
};

// Lines are reused in place: overwriting keeps their storage.
void SetLine(TStringList& aList, int aIndex, const std::string& aName, const std::string& aValue,
             std::string& aScratch) {
  aScratch.assign(aName);
  aScratch.push_back('=');
  aScratch.append(aValue);
  aList.SetOrAdd(aIndex, aScratch);
}

}  // namespace

int64_t TqelHTTP2_Frame::HeaderListLimit() const {
  return FLocalHeaderListSize == DEFAULT_MAX_HEADER_LIST_SIZE ? HTTP2_MAX_STREAM_HEADER_OCTETS
                                                              : FLocalHeaderListSize;
}

// Decodes a block into aLines, keeping lines only while the stream's budget lasts; the
// whole block is always decoded.
template <class TCheck>
void TqelHTTP2_Frame::DecodeChecked(const uint8_t* aBlock, int aLength, TStringList& aLines,
                                    TCheck& aCheck, int64_t aBudget) {
  int count = 0;
  HPACK().DecodeBlock(aBlock, aLength,
                      [&](const std::string& aName, const std::string& aValue, int32_t aSize) {
                        if (aCheck.Octets + aSize > aBudget) {  // refused anyway: only count
                          aCheck.Octets += aSize;
                          aCheck.Plain += static_cast<int64_t>(aName.size() + aValue.size());
                          return false;
                        }
                        aCheck.Field(aName, aValue, aSize);
                        SetLine(aLines, count++, aName, aValue, FLine);
                        return true;
                      });
  aLines.Truncate(count);
}

struct TqelHTTP2_Frame::TSameResponseBlock {
  TIdBytes Block;
  uint64_t Version = 0;
  int32_t SizeLimit = 0, MaxString = 0, MaxList = 0;
  THeaderCheck Check{bkResponse};  // its kind and findings (a block with a fault is not kept)
  bool HasLines = false;           // the block came twice: its lines are kept
  TStringList Lines;
};

namespace {

// Blocks past this size are decoded each time: comparing them would cost about as much.
constexpr int kSameBlockMax = 1024;

}  // namespace

// A block is decoded once. The first final (non-1xx) block becomes the response's headers;
// informational blocks are dropped; one more block, which must end the stream, holds the
// trailers and is appended.
void TqelHTTP2_Frame::HandleResponseHeaders(int32_t aStream, const uint8_t* aBlock, int aLength) {
  auto* f = static_cast<TqelHTTP2_Frame_Headers*>(FScratch[h2ftHEADERS].get());
  f->SetStreamIdentifier(aStream);
  f->FEndHeaders = true;
  TqelHTTP2_StreamResponse* known = GetStream(aStream);
  THeaderCheck check(known && known->Frame_Headers() ? bkTrailers : bkResponse);
  const int64_t budget = HeaderListLimit() - (known ? known->HeaderOctets() : 0);
  TqelHTTP2_HPACK& hpack = HPACK();
  const uint64_t version = hpack.TableVersion();
  TSameResponseBlock* same = FSameResponse.get();
  const bool repeated =
      same && same->Version == version && same->Check.Kind == check.Kind &&
      same->SizeLimit == hpack.DynamicTableSizeLimit() &&
      same->MaxString == hpack.MaxStringLength() && same->MaxList == hpack.MaxHeaderListSize() &&
      same->Block.size() == static_cast<size_t>(aLength) &&
      std::memcmp(same->Block.data(), aBlock, same->Block.size()) == 0;
  if (repeated && same->HasLines && same->Check.Octets <= budget) {
    f->Headers().Assign(&same->Lines);  // over the list's own strings
    check = same->Check;
  } else {
    DecodeChecked(aBlock, aLength, f->Headers(), check, budget);
    // A table-neutral block is remembered by its octets; what it decodes to is kept once it
    // comes a second time (blocks that never repeat cost no copy of their lines).
    if (aLength <= kSameBlockMax && hpack.TableVersion() == version && check.Error.empty() &&
        check.Octets <= budget) {
      if (!same) {
        FSameResponse = std::make_unique<TSameResponseBlock>();
        same = FSameResponse.get();
      }
      same->Check = check;
      if (repeated) {
        same->Lines.Assign(&f->Headers());
        same->HasLines = true;
      } else {
        same->Block.assign(aBlock, aBlock + aLength);
        same->Version = version;
        same->SizeLimit = hpack.DynamicTableSizeLimit();
        same->MaxString = hpack.MaxStringLength();
        same->MaxList = hpack.MaxHeaderListSize();
        same->HasLines = false;
      }
    }
  }
  // Only this thread writes the counts: a plain add, published for readers elsewhere.
  FHeaderBlockOctets.store(FHeaderBlockOctets.load(std::memory_order_relaxed) + aLength,
                           std::memory_order_relaxed);
  FHeaderFieldOctets.store(FHeaderFieldOctets.load(std::memory_order_relaxed) + check.Plain,
                           std::memory_order_relaxed);
  TqelHTTP2_StreamResponse* s = StreamForFrame(aStream, h2ftHEADERS, f);
  if (!s) return;  // a stream we reset: decoded for the HPACK state only
  if (f->FPriority && (f->FStreamDependency & 0x7FFFFFFF) == aStream)
    FailStream(h2erPROTOCOL_ERROR, "HEADERS FRAME: a stream cannot depend on itself.", aStream);
  check.Finish(f->FEndStream);
  if (!check.Error.empty())
    FailStream(h2erPROTOCOL_ERROR, "Malformed response: " + check.Error + ".", aStream);
  if (check.Octets > budget)
    FailStream(h2erENHANCE_YOUR_CALM,
               Format("Response header list larger than %d octets.",
                      static_cast<int>(HeaderListLimit())),
               aStream);
  // The decoded lines of a response's first final block move to its kept frame once the
  // frame's own event has seen them (or the block failed), if the stream still keeps that
  // frame then; the decoding list takes a finished list in their place, whose strings the
  // next block overwrites without allocating.
  struct TMoveLines {
    TqelHTTP2_Frame* Engine;
    TqelHTTP2_Frame_Headers* From;
    int32_t Stream;
    TqelHTTP2_Frame_Headers* To = nullptr;
    std::vector<std::string> Spare;
    void Run() noexcept {
      if (!To) return;
      TqelHTTP2_StreamResponse* s = Engine->GetStream(Stream);
      if (s && s->Frame_Headers() == To) {
        From->Headers().SwapLines(Spare);
        To->Headers().SwapLines(Spare);
      }
      To = nullptr;
    }
    ~TMoveLines() { Run(); }
  } moved{this, f, aStream, nullptr, {}};
  TqelHTTP2_Frame_Headers* kept = s->Frame_Headers();
  const bool informational = check.Kind == bkResponse && check.Status < 200;
  if (check.Kind == bkTrailers) {
    kept->Headers().AddStrings(f->Headers());
    kept->FEndStream = true;
    s->AddHeaderOctets(check.Octets);
  } else if (!informational) {
    auto h = std::make_unique<TqelHTTP2_Frame_Headers>(&HPACK(), FFrameRole);
    kept = h.get();
    kept->Assign(f);
    kept->SetStreamIdentifier(aStream);
    moved.To = kept;
    moved.Spare = ReuseHeaderLines();
    KeepFrame(GetStreamFrameId(aStream, h2ftHEADERS), std::move(h));
    s->SetFrame_Headers(kept);
    s->AddHeaderOctets(check.Octets);
    const bool head = s->Frame_PushPromise()
                          ? s->Frame_PushPromise()->Method() == h2meHead
                          : s->HasRequest() && s->Request().Method() == h2meHead;
    const bool noContent = head || check.Status == 204 || check.Status == 304;
    s->SetExpectedLength(noContent ? -1 : check.ContentLength);
  }
  if (f->FEndStream && s->ExpectedLength() >= 0 && s->DataReceived() != s->ExpectedLength())
    FailStream(h2erPROTOCOL_ERROR, BodyLengthMismatch(s->DataReceived(), s->ExpectedLength(), true),
               aStream);
  DoReadFrameHeaders(f);
  if (f->FEndStream) {
    moved.Run();
    DoReadStreamResponse(s);
  }
}

void TqelHTTP2_Frame::HandlePushPromise(int32_t aStream, const uint8_t* aBlock, int aLength,
                                        int32_t aPromised) {
  auto* f = static_cast<TqelHTTP2_Frame_PushPromise*>(FScratch[h2ftPUSH_PROMISE].get());
  auto pp = std::make_unique<TqelHTTP2_Frame_PushPromise>(&HPACK(), FFrameRole);
  pp->Assign(f);
  pp->FEndHeaders = true;
  pp->FPromisedStreamid = aPromised;
  THeaderCheck check(bkPromise);
  const int64_t budget = HeaderListLimit();
  DecodeChecked(aBlock, aLength, pp->Headers(), check, budget);
  if (!FPushAllowed)
    ConnectionError(h2erPROTOCOL_ERROR, "PUSH PROMISE FRAME: push is disabled.");
  const int32_t promised = aPromised & 0x7FFFFFFF;
  if (promised == 0 || GetStream(promised) || promised <= FHighestStream[promised & 1])
    ConnectionError(h2erPROTOCOL_ERROR,
                    "PUSH PROMISE FRAME: Promised Stream Identifier is not a new stream.");
  // The associated stream must be one we opened and the server has not finished; a promise
  // on a stream we reset still reserves the promised stream, which we reset too.
  TqelHTTP2_StreamResponse* assoc = GetStream(aStream);
  if (!assoc && IsCancelled(aStream))
    FailStream(h2erCANCEL, "PUSH PROMISE FRAME: the associated stream was reset.", promised);
  if (!assoc || (assoc->StreamState() != h2ssOpen && assoc->StreamState() != h2ssHalfClosedLocal))
    ConnectionError(h2erPROTOCOL_ERROR,
                    "PUSH PROMISE FRAME: the associated stream is neither open nor half-closed "
                    "(local).");
  pp->SetStreamIdentifier(promised);
  TqelHTTP2_StreamResponse* s = StreamForFrame(promised, h2ftPUSH_PROMISE, pp.get());
  s->SetFrame_PushPromise(pp.get());
  s->SetAssociatedStream(aStream);
  TqelHTTP2_Frame_PushPromise* kept = pp.get();
  KeepFrame(PromiseFrameId(aStream, promised), std::move(pp));
  if (!check.Error.empty())
    FailStream(h2erPROTOCOL_ERROR, "Malformed push promise: " + check.Error + ".", promised);
  if (check.Octets > budget)
    FailStream(h2erENHANCE_YOUR_CALM,
               Format("Push promise header list larger than %d octets.",
                      static_cast<int>(HeaderListLimit())),
               promised);
  s->AddHeaderOctets(check.Octets);
  if (FReserved.size() > ReservedStreamLimit())
    FailStream(h2erREFUSED_STREAM, "PUSH PROMISE FRAME: too many promised streams are waiting.",
               promised);
  DoReadFramePushPromise(kept);
}

size_t TqelHTTP2_Frame::ReservedStreamLimit() const {
  return std::min<size_t>(HTTP2_MAX_RESERVED_STREAMS,
                          static_cast<size_t>(std::max(FLocalMaxConcurrentStreams, 0)));
}

// ---------------------------------------------------------------- the other frames

void TqelHTTP2_Frame::ProcessPriority(const uint8_t* aPayload, int aLength) {
  auto* f = Scratch<TqelHTTP2_Frame_Priority>(h2ftPRIORITY);
  f->ReadPayload(aPayload, aLength);
  if ((f->FStreamDependency & 0x7FFFFFFF) == FStreamIdentifier)
    FailStream(h2erPROTOCOL_ERROR, "PRIORITY FRAME: a stream cannot depend on itself.",
               FStreamIdentifier);
  DoReadFramePriority(f);  // allowed on a stream in any state; no stream is recorded for it
}

void TqelHTTP2_Frame::ProcessRSTStream(const uint8_t* aPayload, int aLength) {
  auto* f = Scratch<TqelHTTP2_Frame_RSTStream>(h2ftRST_STREAM);
  f->ReadPayload(aPayload, aLength);
  TqelHTTP2_StreamResponse* s = StreamForFrame(FStreamIdentifier, h2ftRST_STREAM, f);
  DoReadFrameRSTStream(f);
  // no response will come: whatever was collected for it is freed now
  if (s) DropStream(FStreamIdentifier);
}

void TqelHTTP2_Frame::ProcessSettings(const uint8_t* aPayload, int aLength) {
  auto* f = Scratch<TqelHTTP2_Frame_Settings>(h2ftSETTINGS);
  f->ReadPayload(aPayload, aLength);
  if (f->FACK) {
    LocalSettingsAcknowledged();
    DoReadFrameSettings(f);
    return;
  }
  bool opened = false;
  {
    std::lock_guard<std::mutex> lock(FSendLock);
    TqelHTTP2_SettingsValues& peer = FPeerSettings;
    // values above 2^31-1 read as negative: they mean "more than we will ever use"
    auto big = [](int32_t v) { return v < 0 ? HTTP2_MAX_WINDOW_SIZE : v; };
    if (f->Carries(SETTINGS_HEADER_TABLE_SIZE)) peer.HeaderTableSize = big(f->FHeaderTableSize);
    if (f->Carries(SETTINGS_ENABLE_PUSH)) peer.EnablePush = f->FEnablePush;
    if (f->Carries(SETTINGS_MAX_CONCURRENT_STREAMS)) {
      peer.MaxConcurrentStreams = big(f->FMaxConcurrentStreams);
      FPeerMaxConcurrentStreams.store(peer.MaxConcurrentStreams, std::memory_order_release);
    }
    if (f->Carries(SETTINGS_MAX_FRAME_SIZE)) peer.MaxFrameSize = f->FMaxFrameSize;
    if (f->Carries(SETTINGS_MAX_HEADER_LIST_SIZE))
      peer.MaxHeaderListSize = big(f->FMaxHeaderListSize);
    if (f->Carries(SETTINGS_ENABLE_CONNECT_PROTOCOL))
      peer.EnableConnectProtocol = f->FEnableConnectProtocol;
    if (f->Carries(SETTINGS_INITIAL_WINDOW_SIZE) &&
        f->FInitialWindowSize != peer.InitialWindowSize) {
      // every stream's send window moves by the difference (RFC 9113 section 6.9.2)
      for (auto& [id, window] : FStreamSendWindows)
        if (!window.ChangeInitial(f->FInitialWindowSize))
          ConnectionError(h2erFLOW_CONTROL_ERROR,
                          "SETTINGS FRAME: Initial Window Size takes a stream window past 2^31-1.");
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
  if (!FGoAwayReceived.load() || last < FGoAwayLastStreamId.load()) FGoAwayLastStreamId.store(last);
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
  if (FStreamIdentifier == 0) {
    std::lock_guard<std::mutex> lock(FSendLock);
    if (!FSendWindow.Increase(f->FWindowSizeIncrement))
      ConnectionError(h2erFLOW_CONTROL_ERROR, kOverflow);
    opened = FSendWindow.Available() > 0;
  } else if (StreamForFrame(FStreamIdentifier, h2ftWINDOW_UPDATE, f)) {
    bool overflow = false;
    {
      std::lock_guard<std::mutex> lock(FSendLock);
      auto it = FStreamSendWindows.find(FStreamIdentifier);
      if (it != FStreamSendWindows.end()) {
        overflow = !it->second.Increase(f->FWindowSizeIncrement);
        opened = it->second.Available() > 0;
      }
    }
    if (overflow) FailStream(h2erFLOW_CONTROL_ERROR, kOverflow, FStreamIdentifier);
  }
  DoReadFrameWindowUpdate(f);
  if (opened && OnSendWindowOpened) OnSendWindowOpened(this, FStreamIdentifier);
}

// ---------------------------------------------------------------- writing and events

void TqelHTTP2_Frame::DoWriteBytes(TIdBytes& aOutput) {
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
  if (OnReadStreamResponseFragment && !aBytes.empty())
    OnReadStreamResponseFragment(this, aStream, aBytes);
}
