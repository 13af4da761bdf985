// The HTTP/2 connection of the client: its engines, output, start, close and ping, the
// reading path (frames and their handlers) and the responses it hands to the component.
#include "http2/qelHTTP.h"

#include <algorithm>
#include <cstring>

#include "http2/engine/qelHTTP2_Const.h"
#include "http2/qelHTTP2_RequestHeaders.h"
#include "platform/Dispatch.h"
#include "platform/SysUtils.h"

namespace {

// The SETTINGS acknowledgement: an empty SETTINGS frame with ACK.
const TIdBytes kSettingsAck = {0, 0, 0, h2ftSETTINGS, HTTP2_FLAG_ACK, 0, 0, 0, 0};

}  // namespace

TqelHTTP2ConnectionClient::TqelHTTP2ConnectionClient() = default;

TqelHTTP2ConnectionClient::~TqelHTTP2ConnectionClient() {
  StopGoAwayTimer();
  AbandonJobs();
}

// ------------------------------------------------------------------ engines

TqelHTTP2_Frame& TqelHTTP2ConnectionClient::FrameRead() {
  // Asked for many times per request: only its creation takes the lock.
  if (TqelHTTP2_Frame* f = FFrameReadReady.load(std::memory_order_acquire)) return *f;
  std::lock_guard<std::mutex> lock(FEngineLock);
  if (!FFrameRead) {
    auto f = std::make_unique<TqelHTTP2_Frame>();
    f->SetFrameRole(h2frServer);
    f->OnWriteBytes = [this](TObject*, const TIdBytes& b) {
      if (!b.empty()) WriteBytes(b);
    };
    f->OnReadFrameData = [this](TObject*, TqelHTTP2_Frame_Data* p) { DoHandleFrameData(p); };
    f->OnReadFrameHeaders = [this](TObject*, TqelHTTP2_Frame_Headers* p) {
      DoHandleFrameHeaders(p);
    };
    f->OnReadFramePriority = [this](TObject*, TqelHTTP2_Frame_Priority* p) {
      DoHandleFramePriority(p);
    };
    f->OnReadFrameSettings = [this](TObject*, TqelHTTP2_Frame_Settings* p) {
      DoHandleFrameSettings(p);
    };
    f->OnReadFramePushPromise = [this](TObject*, TqelHTTP2_Frame_PushPromise* p) {
      DoHandleFramePushPromise(p);
    };
    f->OnReadFramePing = [this](TObject*, TqelHTTP2_Frame_Ping* p) { DoHandleFramePing(p); };
    f->OnReadFrameGoAway = [this](TObject*, TqelHTTP2_Frame_GoAway* p) { DoHandleFrameGoAway(p); };
    f->OnReadFrameWindowUpdate = [this](TObject*, TqelHTTP2_Frame_WindowUpdate* p) {
      DoHandleFrameWindowUpdate(p);
    };
    f->OnReadFrameRSTStream = [this](TObject*, TqelHTTP2_Frame_RSTStream* p) {
      DoHandleFrameRSTStream(p);
    };
    f->OnReadFrameContinuation = [this](TObject*, TqelHTTP2_Frame_Continuation* p) {
      DoHandleFrameContinuation(p);
    };
    f->OnReadStreamResponse = [this](TObject*, TqelHTTP2_StreamResponse* s) {
      DoHandleStreamResponse(s);
    };
    f->OnReadStreamResponseFragment = [this](TObject*, TqelHTTP2_StreamResponse* s,
                                             const TIdBytes& b) {
      DoHandleStreamResponseFragment(s, b);
    };
    f->OnSendWindowOpened = [this](TObject*, int32_t) {
      {
        std::lock_guard<std::mutex> lock(FWriteLock);
        SendBodies();
      }
      FlushOutput();
    };
    FFrameRead = std::move(f);
    FFrameReadReady.store(FFrameRead.get(), std::memory_order_release);
  }
  return *FFrameRead;
}

TqelHTTP2_Frame& TqelHTTP2ConnectionClient::FrameWrite() {
  if (TqelHTTP2_Frame* f = FFrameWriteReady.load(std::memory_order_acquire)) return *f;
  std::lock_guard<std::mutex> lock(FEngineLock);
  if (!FFrameWrite) {
    FFrameWrite = std::make_unique<TqelHTTP2_Frame>();
    FFrameWrite->SetFrameRole(h2frClient);
    FFrameWriteReady.store(FFrameWrite.get(), std::memory_order_release);
  }
  return *FFrameWrite;
}

TqelHTTP2_StreamResponse* TqelHTTP2ConnectionClient::StreamResponse(int32_t aStreamIdentifier) {
  return FrameRead().GetStream(aStreamIdentifier);
}

int TqelHTTP2ConnectionClient::OpenStreamCount() {
  std::lock_guard<std::mutex> lock(FWriteLock);
  return static_cast<int>(FOpen.size());
}

int TqelHTTP2ConnectionClient::WaitingRequestCount() {
  std::lock_guard<std::mutex> lock(FWriteLock);
  return static_cast<int>(FWaiting.size());
}

// ------------------------------------------------------------------ output

void TqelHTTP2ConnectionClient::QueueOutput(TIdBytes&& aBytes) {
  // Nothing follows the disconnect we asked for (a heartbeat PING would fail on a closed
  // socket and be reported as an error).
  if (aBytes.empty() || FDropped) return;
  if (OnCommand) {
    FHanded += static_cast<int64_t>(aBytes.size());
    OnCommand(this, this, tcmWriteBytes, aBytes);  // the owner's queue keeps the order
  } else {
    FOutputSize += static_cast<int64_t>(aBytes.size());
    FOutput.push_back(std::move(aBytes));
  }
}

int64_t TqelHTTP2ConnectionClient::OutputBacklog() {
  if (!OnCommand) return FOutputSize;
  return FOutputTracked ? std::max<int64_t>(FHanded - SendBytes(), 0) : 0;
}

void TqelHTTP2ConnectionClient::OutputTaken() {
  // Paired with SendBodies, which sets FWantRoom before it reads the backlog: either it sees
  // what was taken, or this sees the flag.
  if (!FWantRoom.load()) return;
  {
    std::lock_guard<std::mutex> lock(FWriteLock);
    SendBodies();
  }
  FlushOutput();
}

void TqelHTTP2ConnectionClient::CountOwedAck(const char* aFrame) {
  if (!OnCommand || !FOutputTracked) return;  // written at once, or not measured
  const int64_t written = SendBytes();
  while (!FAcksOwed.empty() && FAcksOwed.front() <= written) FAcksOwed.pop_front();
  FAcksOwed.push_back(FHanded);
  if (FAcksOwed.size() <= static_cast<size_t>(HTTP2_MAX_OWED_ACKS)) return;
  FAcksOwed.clear();
  throw TqelHTTP2Exception(h2erENHANCE_YOUR_CALM,
                           std::string(aFrame) + " flood: more than " +
                               std::to_string(HTTP2_MAX_OWED_ACKS) +
                               " acknowledgements owed that the server does not read.",
                           h2errGO_AWAY, 0);
}

void TqelHTTP2ConnectionClient::FlushOutput() {
  // What was noted and the requests that ended under the lock are told now.
  if (FNotesAny.load()) {
    std::vector<TqelHTTP2RequestNote> notes;
    {
      std::lock_guard<std::mutex> lock(FWriteLock);
      notes.swap(FNotes);
      FNotesAny.store(false);
    }
    if (OnRequestNote)
      for (const TqelHTTP2RequestNote& n : notes) OnRequestNote(this, n);
    // The list's room serves the next notes (one per request written).
    notes.clear();
    std::lock_guard<std::mutex> lock(FWriteLock);
    if (FNotes.empty()) FNotes.swap(notes);
  }
  std::vector<TEnded> ended;
  if (FEndedAny.load()) {
    std::lock_guard<std::mutex> lock(FWriteLock);
    ended.swap(FEnded);
    FEndedAny.store(false);
  }
  bool streams = false;
  for (const TEnded& e : ended) {
    if (e.Job->Stream) {
      FrameRead().CancelStream(e.Job->Stream);
      streams = true;
    }
    FailJob(e.Job, e.Failure, e.Text);
  }
  if (streams) StreamsChanged();
  if (OnCommand) return;
  std::lock_guard<std::mutex> socket(FSocketLock);
  for (;;) {
    TIdBytes next;
    {
      std::lock_guard<std::mutex> lock(FWriteLock);
      // Written out: bodies held back for the backlog go on.
      if (FOutput.empty() && FWantRoom) SendBodies();
      if (FOutput.empty()) return;
      next = std::move(FOutput.front());
      FOutput.pop_front();
      FOutputSize -= static_cast<int64_t>(next.size());
    }
    OpenWriteBuffer();
    try {
      TqelTCPConnection_Tarn::WriteBytes(next);
    } catch (...) {
      FlushWriteBuffer();
      throw;
    }
    FlushWriteBuffer();
  }
}

void TqelHTTP2ConnectionClient::WriteBytes(const TIdBytes& aBytes) {
  {
    std::lock_guard<std::mutex> lock(FWriteLock);
    QueueOutput(TIdBytes(aBytes));
  }
  FlushOutput();
}

void TqelHTTP2ConnectionClient::WriteRSTStream(int32_t aStreamIdentifier, Th2ErrorCodes aError) {
  TqelHTTP2_Frame_RSTStream* rst = FrameWrite().FrameTypes().RSTStream();
  rst->FStreamIdentifier = aStreamIdentifier;
  rst->FErrorCode = aError;
  TIdBytes out;
  rst->WriteBytes(out);
  QueueOutput(std::move(out));
}

// ------------------------------------------------------------------ start, close, ping

void TqelHTTP2ConnectionClient::DoStartHTTP2(TIdTCPConnection* aTCPConnection,
                                             const TqelHTTP2Settings* aSettings) {
  if (aTCPConnection) AssignTCPConnection(aTCPConnection);
  FrameRead();  // the reading engine and its handlers stand before anything is sent
  {
    std::lock_guard<std::mutex> lock(FWriteLock);
    TqelHTTP2_Frame_Settings* s = FrameWrite().FrameTypes().Settings();
    if (aSettings) {
      s->FEnableConnectProtocol = aSettings->EnableConnectProtocol();
      s->FEnablePush = aSettings->EnablePush();
      s->FHeaderTableSize = aSettings->HeaderTableSize();
      s->FInitialWindowSize = aSettings->InitialWindowSize();
      s->FMaxConcurrentStreams = aSettings->MaxConcurrentStreams();
      s->FMaxFrameSize = aSettings->MaxFrameSize();
      s->FMaxHeaderListSize = aSettings->MaxHeaderListSize();
    }
  }
  if (FTLS && ALPNProtocol() != "h2") {
    SetCloseCause(rfNotHTTP2, "The server did not agree to HTTP/2: ALPN h2 is not supported.");
    throw TqelHTTP2Exception(h2erNO_ERROR, "ALPN h2 is not supported.", h2errGO_AWAY, 0);
  }
  {
    std::lock_guard<std::mutex> lock(FWriteLock);
    TIdBytes out(HTTP2_CLIENT_PREFACE, HTTP2_CLIENT_PREFACE + HTTP2_CLIENT_PREFACE_SIZE);
    TqelHTTP2_Frame_Settings* s = FrameWrite().FrameTypes().Settings();
    s->FACK = false;
    s->WriteBytes(out);
    FrameRead().ApplyLocalSettings(*s);
    QueueOutput(std::move(out));
  }
  FlushOutput();
}

void TqelHTTP2ConnectionClient::OpenConnectionWindow(int32_t aSize) {
  {
    std::lock_guard<std::mutex> lock(FWriteLock);
    TqelHTTP2_FlowWindow& window = FrameRead().ReceiveWindow();
    if (aSize <= window.Initial()) return;
    const int32_t increment = aSize - window.Initial();
    if (!window.ChangeInitial(aSize)) return;
    TqelHTTP2_Frame_WindowUpdate* wu = FrameWrite().FrameTypes().WindowUpdate();
    wu->SetStreamIdentifier(0);
    wu->FWindowSizeIncrement = increment;
    TIdBytes out;
    wu->WriteBytes(out);
    QueueOutput(std::move(out));
  }
  FlushOutput();
}

void TqelHTTP2ConnectionClient::DoClose(Th2ErrorCodes aCode, const std::string& aText) {
  {
    std::lock_guard<std::mutex> lock(FWriteLock);
    TqelHTTP2_Frame_GoAway* g = FrameWrite().FrameTypes().GoAway();
    g->FErrorCode = aCode;
    g->FAdditionalDebugData = aText;
    TIdBytes out;
    g->WriteBytes(out);
    QueueOutput(std::move(out));
  }
  FClosing = true;
  FlushOutput();
  Disconnect();
}

void TqelHTTP2ConnectionClient::DoPing() {
  {
    std::lock_guard<std::mutex> lock(FWriteLock);
    TqelHTTP2_Frame_Ping* p = FrameWrite().FrameTypes().Ping();
    p->FACK = false;
    TIdBytes out;
    p->WriteBytes(out);
    QueueOutput(std::move(out));
  }
  FlushOutput();
}

void TqelHTTP2ConnectionClient::CancelStream(int32_t aStreamIdentifier, Th2ErrorCodes aError) {
  TJob job;
  {
    std::lock_guard<std::mutex> lock(FWriteLock);
    WriteRSTStream(aStreamIdentifier, aError);
    job = TakeJob(aStreamIdentifier);
  }
  FrameRead().CancelStream(aStreamIdentifier);
  FlushOutput();
  if (job) {
    FailJob(job, rfCancelled, "Cancelled: the stream was reset by the client.");
    StreamsChanged();
  }
}

void TqelHTTP2ConnectionClient::CancelRequest(const std::string& aID) {
  if (aID.empty()) return;
  auto named = [&](const TJob& aJob) {
    return (aJob->Options ? aJob->Options->ID() : aJob->ID) == aID;
  };
  int32_t stream = 0;
  {
    std::lock_guard<std::mutex> lock(FWriteLock);
    // A time-out path: a scan of what is in flight is cheap beside it.
    for (auto it = FWaiting.begin(); it != FWaiting.end(); ++it)
      if (named(*it)) {
        FWaiting.erase(it);
        FWaitingCount.store(FWaiting.size(), std::memory_order_relaxed);
        return;
      }
    for (auto it = FOpen.begin(); it != FOpen.end(); ++it)
      if (named(it->second)) {
        stream = it->first;
        FOpen.erase(it);
        WriteRSTStream(stream, h2erCANCEL);
        break;
      }
  }
  if (!stream) return;
  FrameRead().CancelStream(stream);
  FlushOutput();
  StreamsChanged();
}

void TqelHTTP2ConnectionClient::Disconnect() {
  FClosing = true;
  CancelGoAwayTimer();
  AbandonJobs();
  if (FDropped.exchange(true)) return;  // asked once
  if (OnCommand) {
    TIdBytes none;
    OnCommand(this, this, tcmNotActive, none);
  } else {
    DisconnectPeer();
  }
}

void TqelHTTP2ConnectionClient::DoAfterException() {
  FClosing = true;
  CancelGoAwayTimer();
  AbandonJobs();
  if (Disconnected()) return;
  SetDisconnected(true);
  FDropped = true;
  DisconnectPeer();
}

void TqelHTTP2ConnectionClient::DoNotifyException(Exception& E) {
  if (OnException) OnException(this, this, E);
}

// ------------------------------------------------------------------ reading

void TqelHTTP2ConnectionClient::DoReadData() {
  // The buffer is lent out for the call: a read nested in an event handler gets its own.
  TIdBytes bytes;
  bytes.swap(FReadBuffer);
  bytes.clear();
  ReadData(bytes, -1);
  if (!bytes.empty()) DoReadBytes(bytes);
  bytes.swap(FReadBuffer);
}

void TqelHTTP2ConnectionClient::DoReadBytes(const TIdBytes& aBytes) {
  if (FClosing) return;  // our GOAWAY went out: nothing more is read
  if (!FReadAny && !aBytes.empty()) {
    FReadAny = true;
    if (CheckNotHTTP2(aBytes)) return;
  }
  const uint8_t* data = aBytes.data();
  size_t length = aBytes.size();
  for (;;) {
    try {
      FrameRead().ReadBytes(data, length);
      break;
    } catch (const TqelHTTP2Exception& E) {
      DoProtocolError(E);
      if (E.ErrorResponse() != h2errRST_STREAM) return;
      length = 0;  // the engine kept what followed the failing frame
    }
  }
  CheckGoAwayDrained();
}

void TqelHTTP2ConnectionClient::DoProtocolError(const TqelHTTP2Exception& E) {
  const std::string code = WireErrorName(E.ErrorCode());
  if (E.ErrorResponse() == h2errGO_AWAY) {
    // The requests on the connection end with this reason; the server reads it in the
    // GOAWAY's debug data.
    SetCloseCause(rfProtocolError, "HTTP/2 protocol error " + code + ": " + E.Message());
    DoClose(E.ErrorCode(), E.Message());
    return;
  }
  TJob job;
  {
    std::lock_guard<std::mutex> lock(FWriteLock);
    WriteRSTStream(E.StreamIdentifier(), E.ErrorCode());
    job = TakeJob(E.StreamIdentifier());
  }
  FlushOutput();
  if (job) {
    FailJob(job, rfStreamError,
            "HTTP/2 stream " + std::to_string(E.StreamIdentifier()) + " reset by the client (" +
                code + "): " + E.Message());
    StreamsChanged();
  }
}

bool TqelHTTP2ConnectionClient::CheckNotHTTP2(const TIdBytes& aBytes) {
  // An HTTP/2 server's first octets are a frame header; "HTTP/" is an HTTP/1.x status line.
  static const char kHTTP1[] = "HTTP/";
  if (aBytes.size() < 5 || std::memcmp(aBytes.data(), kHTTP1, 5) != 0) return false;
  std::string line;
  for (uint8_t c : aBytes) {
    if (c == '\r' || c == '\n' || line.size() >= 80) break;
    line += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  SetCloseCause(rfNotHTTP2, "The server did not speak HTTP/2: it answered \"" + line + "\".");
  DoClose(h2erPROTOCOL_ERROR, "");
  return true;
}

void TqelHTTP2ConnectionClient::CheckFirstFrame(Th2FrameType aType) {
  // The server's connection preface is a SETTINGS frame: anything else is a protocol error.
  if (!FSettingsReceived && aType != h2ftSETTINGS)
    throw TqelHTTP2Exception(
        h2erPROTOCOL_ERROR,
        std::string("The server's first frame was ") + FrameTypeName(aType) + ", not SETTINGS.",
        h2errGO_AWAY, 0);
}

void TqelHTTP2ConnectionClient::DoHandleFrameData(TqelHTTP2_Frame_Data*) {
  CheckFirstFrame(h2ftDATA);
}

void TqelHTTP2ConnectionClient::DoHandleFrameHeaders(TqelHTTP2_Frame_Headers* aFrame) {
  CheckFirstFrame(h2ftHEADERS);
  if (!OnStreamHeaders || !aFrame) return;
  if (TqelHTTP2_StreamResponse* s = FrameRead().GetStream(aFrame->StreamIdentifier()))
    OnStreamHeaders(this, s, aFrame);
}

void TqelHTTP2ConnectionClient::DoHandleFramePriority(TqelHTTP2_Frame_Priority*) {
  CheckFirstFrame(h2ftPRIORITY);
}

void TqelHTTP2ConnectionClient::DoHandleFrameWindowUpdate(TqelHTTP2_Frame_WindowUpdate*) {
  CheckFirstFrame(h2ftWINDOW_UPDATE);
}

void TqelHTTP2ConnectionClient::DoHandleFrameContinuation(TqelHTTP2_Frame_Continuation*) {}

void TqelHTTP2ConnectionClient::DoHandleFrameSettings(TqelHTTP2_Frame_Settings* aFrame) {
  FSettingsReceived = true;
  if (aFrame->FACK) {
    FSettingsSent = true;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(FWriteLock);
    QueueOutput(TIdBytes(kSettingsAck));
    CountOwedAck("SETTINGS");
    // What the peer announced so far (a SETTINGS frame may carry only some values).
    const TqelHTTP2_SettingsValues peer = FrameRead().PeerSettings();
    TqelHTTP2_Frame_Settings* s = FrameWrite().FrameTypes().Settings();
    s->FEnableConnectProtocol = peer.EnableConnectProtocol;
    s->FEnablePush = peer.EnablePush;
    s->FHeaderTableSize = peer.HeaderTableSize;
    s->FInitialWindowSize = peer.InitialWindowSize;
    s->FMaxConcurrentStreams = peer.MaxConcurrentStreams;
    s->FMaxFrameSize = peer.MaxFrameSize;
    s->FMaxHeaderListSize = peer.MaxHeaderListSize;
    FrameWrite().HPACK().SetDynamicTableSizeLimit(peer.HeaderTableSize);
    StartWaitingJobs();  // the stream limit may have grown
  }
  FlushOutput();
  if (OnConnect) OnConnect(this, this);
}

void TqelHTTP2ConnectionClient::DoHandleFramePing(TqelHTTP2_Frame_Ping* aFrame) {
  CheckFirstFrame(h2ftPING);
  if (aFrame->FACK) return;
  {
    std::lock_guard<std::mutex> lock(FWriteLock);
    TqelHTTP2_Frame_Ping* p = FrameWrite().FrameTypes().Ping();
    p->FACK = true;
    p->SetPayLoad(aFrame->PayLoad());
    TIdBytes out;
    p->WriteBytes(out);
    QueueOutput(std::move(out));
    CountOwedAck("PING");
  }
  FlushOutput();
}

void TqelHTTP2ConnectionClient::DoHandleFramePushPromise(TqelHTTP2_Frame_PushPromise* aFrame) {
  CheckFirstFrame(h2ftPUSH_PROMISE);
  bool cancel = false;
  if (OnPushPromise) OnPushPromise(this, this, aFrame, cancel);
  if (!cancel) return;
  const int32_t promised = aFrame->StreamIdentifier();
  {
    std::lock_guard<std::mutex> lock(FWriteLock);
    WriteRSTStream(promised, h2erREFUSED_STREAM);
  }
  FrameRead().CancelStream(promised);  // what the server already sent for it is ignored
  FlushOutput();
}

void TqelHTTP2ConnectionClient::DoHandleFrameRSTStream(TqelHTTP2_Frame_RSTStream* aFrame) {
  const int32_t stream = aFrame->StreamIdentifier();
  TJob job;
  {
    std::lock_guard<std::mutex> lock(FWriteLock);
    job = TakeJob(stream);
  }
  if (job && job->Waiter) FinishWaiter(job->Waiter, nullptr);  // wakes the caller at once
  if (OnRSTStream) {
    TqelHTTP2RSTStreamProperty property(stream, aFrame->FErrorCode);
    OnRSTStream(this, this, &property);
  }
  if (job) StreamsChanged();
}

void TqelHTTP2ConnectionClient::DoHandleFrameGoAway(TqelHTTP2_Frame_GoAway* aFrame) {
  CheckFirstFrame(h2ftGOAWAY);
  {
    std::lock_guard<std::mutex> lock(FWriteLock);
    TIdBytes out;
    FrameWrite().FrameTypes().GoAway()->WriteBytes(out);
    QueueOutput(std::move(out));
  }
  FlushOutput();
  if (OnGoAway) {
    TqelHTTP2GoAwayProperty property(aFrame->FLastStreamid & 0x7FFFFFFF, aFrame->FErrorCode,
                                     aFrame->FAdditionalDebugData);
    OnGoAway(this, this, &property);
  }
  // Streams above the last stream were not processed: hand them back, together with the
  // requests still waiting for a stream. The others are read to their end.
  std::vector<TJob> unprocessed;
  {
    std::lock_guard<std::mutex> lock(FWriteLock);
    FGoAwayReceived = true;
    FGoAwayLastStream = FrameRead().GoAwayLastStreamId();
    FGoAwayDeadline = GetTickCount64() + static_cast<uint64_t>(std::max(FGoAwayTimeout, 0));
    for (auto it = FOpen.begin(); it != FOpen.end();) {
      if (it->first > FGoAwayLastStream) {
        unprocessed.push_back(it->second);
        it = FOpen.erase(it);
      } else {
        ++it;
      }
    }
    unprocessed.insert(unprocessed.end(), FWaiting.begin(), FWaiting.end());
    FWaiting.clear();
    FWaitingCount.store(0, std::memory_order_relaxed);
  }
  for (const TJob& job : unprocessed) {
    if (job->Stream) FrameRead().CancelStream(job->Stream);
    HandBack(job);
  }
  CheckGoAwayDrained();
  if (!FDropped) StartGoAwayTimer();
}

void TqelHTTP2ConnectionClient::StartGoAwayTimer() {
  std::lock_guard<std::mutex> lock(FTimerLock);
  if (FGoAwayTimer.joinable() || FTimerStop) return;  // one timer per connection
  const auto timeout = std::chrono::milliseconds(std::max(FGoAwayTimeout, 0));
  FGoAwayTimer = std::thread([this, timeout] {
    std::unique_lock<std::mutex> wait(FTimerLock);
    if (FTimerWake.wait_for(wait, timeout, [this] { return FTimerStop; })) return;
    wait.unlock();
    // Nothing is touched after this call: the connection may be gone once it returns.
    if (!FClosing && !FDropped) Disconnect();
  });
}

void TqelHTTP2ConnectionClient::CancelGoAwayTimer() {
  {
    std::lock_guard<std::mutex> lock(FTimerLock);
    FTimerStop = true;
  }
  FTimerWake.notify_all();
}

void TqelHTTP2ConnectionClient::StopGoAwayTimer() {
  CancelGoAwayTimer();
  if (!FGoAwayTimer.joinable()) return;
  if (FGoAwayTimer.get_id() == std::this_thread::get_id())
    FGoAwayTimer.detach();  // released by its own Disconnect
  else
    FGoAwayTimer.join();
}

void TqelHTTP2ConnectionClient::CheckGoAwayDrained() {
  if (!FGoAwayReceived || FDropped) return;
  {
    std::lock_guard<std::mutex> lock(FWriteLock);
    if (!FOpen.empty() && GetTickCount64() < FGoAwayDeadline) return;
  }
  Disconnect();
}

// ------------------------------------------------------------------ responses

void TqelHTTP2ConnectionClient::DoHandleStreamResponse(TqelHTTP2_StreamResponse* aStream) {
  const int32_t id = aStream->StreamIdentifier();
  TJob job;
  bool bodyUnsent = false;
  {
    std::lock_guard<std::mutex> lock(FWriteLock);
    job = TakeJob(id);
    // The server answered before the whole body was sent: the rest is not wanted.
    if (job && job->HasBody) {
      bodyUnsent = true;
      WriteRSTStream(id, h2erCANCEL);
    }
  }
  // The stream is cancelled only once its response has been handed on: cancelling frees what
  // the reading engine keeps for it, aStream included.
  struct TCancelAfter {
    TqelHTTP2ConnectionClient* Connection;
    int32_t Stream;
    bool Active;
    ~TCancelAfter() {
      if (!Active) return;
      try {
        Connection->FrameRead().CancelStream(Stream);
        Connection->FlushOutput();
      } catch (...) {
        // A destructor must not raise: a write that fails here means the connection is
        // failing, and its close ends this stream's request with the cause.
      }
    }
  } cancelAfter{this, id, bodyUnsent};
  TqelHTTP2_Frame_Headers* headers = aStream->Frame_Headers();
  // The options the request went with: the stream holds them once it is open.
  const TqelHTTP2Request* sent = job && job->Options     ? job->Options.get()
                                 : aStream->HasRequest() ? &aStream->Request()
                                                         : nullptr;
  if (job && sent && headers) {
    std::string target;
    if (FollowsRedirect(*sent, *headers, target)) {
      TqelHTTP2Request options;
      options.Assign(sent);
      options.SetRedirects(job->Redirects + 1);
      TJob next = MakeJob(h2meGet, target, nullptr, &options, false);
      next->Waiter = job->Waiter;
      next->Redirects = job->Redirects + 1;
      DoReleaseStream(id);  // the 302 itself is not reported
      Submit(next);
      StreamsChanged();
      return;
    }
  }
  if (job && job->Waiter) {
    TqelHTTP2_Frame_Data* data = aStream->Frame_Data();
    const TIdBytes empty;
    FinishWaiter(job->Waiter, data ? &data->FData : &empty);
  }
  if (OnStreamResponse) OnStreamResponse(this, this, aStream);
  if (job) StreamsChanged();
}

bool TqelHTTP2ConnectionClient::FollowsRedirect(const TqelHTTP2Request& aSent,
                                                const TqelHTTP2_Frame_Headers& aHeaders,
                                                std::string& aTarget) const {
  return aSent.FollowRedirects() && aSent.Redirects() < HTTP2_MAX_REDIRECTS &&
         aHeaders.Status() == 302 &&
         ResolveSameOriginRedirect(FAuthority, aSent.URL(), aHeaders.Location(), aTarget);
}

void TqelHTTP2ConnectionClient::DoHandleStreamResponseFragment(TqelHTTP2_StreamResponse* aStream,
                                                               const TIdBytes& aBytes) {
  if (OnStreamResponseFragment) OnStreamResponseFragment(this, this, aStream, aBytes);
}

void TqelHTTP2ConnectionClient::DoReleaseStream(int32_t aStreamIdentifier) {
  FrameRead().DeleteStreamFrames(aStreamIdentifier);
}

// A stream closed: waiting requests may start; after GOAWAY the end may have come.
void TqelHTTP2ConnectionClient::StreamsChanged() {
  // Requests wait only while the stream limit is reached, so most closes find none. The
  // caller closed the stream under FWriteLock: a request that began waiting before that is
  // counted here, and one that came after found the stream free.
  if (FWaitingCount.load(std::memory_order_relaxed) > 0) {
    std::lock_guard<std::mutex> lock(FWriteLock);
    StartWaitingJobs();
  }
  FlushOutput();
  CheckGoAwayDrained();
}
