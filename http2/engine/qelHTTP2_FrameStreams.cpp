// The frame engine's stream bookkeeping (the stream table and the frame collector, kept in
// step), the calls other threads make, the local settings and the send side.
#include <algorithm>
#include <charconv>

#include "http2/engine/qelHTTP2_Frame.h"
#include "http2/engine/qelHTTP2_FrameInternal.h"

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
  // Inside a frame's handlers it waits for the frame's end (the next frame, or read).
  const bool mine = FOwner.load() == std::this_thread::get_id();
  if (!FHasPending.load() && mine && !FInFrame) {
    RunAction(aAction);
    return;
  }
  std::lock_guard<std::mutex> lock(FPendingLock);
  const std::thread::id owner = FOwner.load();
  if (owner == std::thread::id() || (owner == std::this_thread::get_id() && !FInFrame)) {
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
  ForEachHTTP2Setting(v, b,
                      [](auto& aField, const auto& aOther) { aField = std::max(aField, aOther); });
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
  FMaxFrameSize =
      std::clamp(v.MaxFrameSize, HTTP2_DEFAULT_MAX_FRAME_SIZE, HTTP2_MAX_MAX_FRAME_SIZE);
  HPACK().SetDynamicTableSizeLimit(std::max(v.HeaderTableSize, 0));
  // one block may decode to more than a stream keeps (it is then refused), up to a hard bound
  FLocalHeaderListSize = std::max(v.MaxHeaderListSize, 0);
  HPACK().SetMaxHeaderListSize(std::max<int64_t>(HPACK_DEFAULT_MAX_HEADER_LIST_SIZE,
                                                 HeaderListLimit()) > HTTP2_MAX_WINDOW_SIZE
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
  Streams().ForEach([aValue](TqelHTTP2_StreamResponse& aStream) {
    aStream.ReceiveWindow().ChangeInitial(aValue);
  });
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
