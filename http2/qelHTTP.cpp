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

void TqelHTTP2ConnectionClient::FlushOutput() {
  // Requests that ended under the lock are told now.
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
  if (OnCommand)
    OnCommand(this, this, tcmNotActive, TIdBytes());
  else
    DisconnectPeer();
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

void TqelHTTP2ConnectionClient::DoHandleFrameHeaders(TqelHTTP2_Frame_Headers*) {
  CheckFirstFrame(h2ftHEADERS);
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
  const TqelHTTP2Request* sent =
      job && job->Options ? job->Options.get() : aStream->HasRequest() ? &aStream->Request() : nullptr;
  if (job && sent && headers && headers->Status() == 302 && job->Redirects < HTTP2_MAX_REDIRECTS) {
    std::string target;
    if (ResolveSameOriginRedirect(FAuthority, sent->URL(),
                                  headers->Location(), target)) {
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

// ------------------------------------------------------------------ requests

void TqelHTTP2ConnectionClient::Get(const std::string& aPath, TStream* aResponseContent,
                                    TqelHTTP2Request* aRequest) {
  DoWriteRequest(h2meGet, aPath, nullptr, aResponseContent, aRequest);
}
void TqelHTTP2ConnectionClient::Options(const std::string& aPath, TStream* aResponseContent,
                                        TqelHTTP2Request* aRequest) {
  DoWriteRequest(h2meOptions, aPath, nullptr, aResponseContent, aRequest);
}
void TqelHTTP2ConnectionClient::Trace(const std::string& aPath, TStream* aResponseContent,
                                      TqelHTTP2Request* aRequest) {
  DoWriteRequest(h2meTrace, aPath, nullptr, aResponseContent, aRequest);
}
void TqelHTTP2ConnectionClient::Delete(const std::string& aPath, TStream* aResponseContent,
                                       TqelHTTP2Request* aRequest) {
  DoWriteRequest(h2meDelete, aPath, nullptr, aResponseContent, aRequest);
}
void TqelHTTP2ConnectionClient::Connect(const std::string& aPath, TStream* aResponseContent,
                                        TqelHTTP2Request* aRequest) {
  DoWriteRequest(h2meConnect, aPath, nullptr, aResponseContent, aRequest);
}
void TqelHTTP2ConnectionClient::Head(const std::string& aPath, TqelHTTP2Request* aRequest) {
  DoWriteRequest(h2meHead, aPath, nullptr, nullptr, aRequest);
}
void TqelHTTP2ConnectionClient::Post(const std::string& aPath, TStream* aSource,
                                     TStream* aResponseContent, TqelHTTP2Request* aRequest) {
  DoWriteRequest(h2mePost, aPath, aSource, aResponseContent, aRequest);
}
void TqelHTTP2ConnectionClient::Put(const std::string& aPath, TStream* aSource,
                                    TStream* aResponseContent, TqelHTTP2Request* aRequest) {
  DoWriteRequest(h2mePut, aPath, aSource, aResponseContent, aRequest);
}
void TqelHTTP2ConnectionClient::Patch(const std::string& aPath, TStream* aSource,
                                      TStream* aResponseContent, TqelHTTP2Request* aRequest) {
  DoWriteRequest(h2mePatch, aPath, aSource, aResponseContent, aRequest);
}

void TqelHTTP2ConnectionClient::Send(Th2Methods aMethod, const std::string& aPath,
                                     std::shared_ptr<TStream> aSource,
                                     std::unique_ptr<TqelHTTP2Request> aRequest) {
  if (!aRequest) aRequest = std::make_unique<TqelHTTP2Request>();
  aRequest->SetMethod(aMethod);
  aRequest->SetURL(aPath);
  const TqelHTTP2Request* options = aRequest.get();
  Submit(MakeJob(aMethod, aPath, std::move(aSource), options, false, std::move(aRequest)));
}

void TqelHTTP2ConnectionClient::SendShared(Th2Methods aMethod, const std::string& aPath,
                                           std::shared_ptr<TStream> aSource,
                                           TStream* aResponseContent, TqelHTTP2Request* aRequest) {
  if (aRequest) {
    aRequest->SetMethod(aMethod);
    aRequest->SetURL(aPath);
  }
  TJob job = MakeJob(aMethod, aPath, std::move(aSource), aRequest, aResponseContent != nullptr);
  Submit(job);
  if (job->Waiter) DoWaitResponse(job->Waiter, aResponseContent, HTTP2_SYNC_WAIT_TIMEOUT);
}

TqelHTTP2ConnectionClient::TJob TqelHTTP2ConnectionClient::MakeJob(
    Th2Methods aMethod, const std::string& aPath, std::shared_ptr<TStream> aSource,
    const TqelHTTP2Request* aRequest, bool aWait, std::unique_ptr<TqelHTTP2Request> aOwned) {
  // One per request, and many in flight: their blocks are recycled.
  auto job = std::allocate_shared<TRequestJob>(TRecyclingAllocator<TRequestJob>());
  ReuseHeaderLines(job->Lines);  // overwritten, their room kept
  if (aOwned) {
    job->Options = std::move(aOwned);
  } else {
    job->Options = aRequest ? std::make_unique<TqelHTTP2Request>(*aRequest)
                            : std::make_unique<TqelHTTP2Request>();
  }
  job->Options->SetMethod(aMethod);
  job->Options->SetURL(aPath);
  if (aSource) {
    // Sent whole from its start, also when sent again: a stream that cannot go back fails.
    if (aSource->Seek(0, soBeginning) != 0)
      throw Exception("The request body cannot be read again from its start.");
    job->HasBody = true;
    job->Size = aSource->Size();
    job->Source = std::move(aSource);
  }
  BuildRequestHeaders(aMethod, aPath, FAuthority, job->HasBody ? job->Size : -1,
                      aRequest ? job->Options.get() : nullptr, job->Lines);
  if (OnBeforeRequest && (!WantsBeforeRequest || WantsBeforeRequest())) {
    OnBeforeRequest(this, this, job->Lines);
    RemoveConnectionSpecificHeaders(job->Lines);
  }
  if (aWait) {
    job->Waiter = std::make_shared<TWaiter>();
    job->Waiter->MainThread = IsMainThread();
  }
  return job;
}

void TqelHTTP2ConnectionClient::DoWriteRequest(Th2Methods aMethod, const std::string& aPath,
                                               TStream* aSource, TStream* aResponseContent,
                                               TqelHTTP2Request* aRequest) {
  if (aRequest) {
    aRequest->SetMethod(aMethod);
    aRequest->SetURL(aPath);
  }
  // The caller's stream is read now, once and whole from its start (as it always was here):
  // it need not outlive a wait that times out.
  std::shared_ptr<TStream> body;
  if (aSource) {
    auto copy = std::make_shared<TMemoryStream>();
    aSource->SetPosition(0);
    const int64_t size = std::max<int64_t>(aSource->Size(), 0);
    copy->SetSize(size);
    if (size > 0) aSource->ReadBuffer(copy->Memory(), size);
    body = std::move(copy);
  }
  TJob job = MakeJob(aMethod, aPath, std::move(body), aRequest, aResponseContent != nullptr);
  Submit(job);
  if (job->Waiter) DoWaitResponse(job->Waiter, aResponseContent, HTTP2_SYNC_WAIT_TIMEOUT);
}

void TqelHTTP2ConnectionClient::Submit(const TJob& aJob) {
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(FWriteLock);
    if (FGoAwayReceived || FClosing) {
      refused = true;
    } else {
      FWaiting.push_back(aJob);
      StartWaitingJobs();  // which stores the waiting count
    }
  }
  FlushOutput();
  if (refused) HandBack(aJob);
}

int32_t TqelHTTP2ConnectionClient::StreamLimit() {
  return FSettingsReceived ? FrameRead().PeerMaxConcurrentStreams() : HTTP2_INITIAL_STREAM_LIMIT;
}

void TqelHTTP2ConnectionClient::StartWaitingJobs() {
  // The count follows the list however this ends (a request that fails to encode raises).
  struct TCount {
    TqelHTTP2ConnectionClient& C;
    ~TCount() { C.FWaitingCount.store(C.FWaiting.size(), std::memory_order_relaxed); }
  } count{*this};
  while (!FWaiting.empty() && !FGoAwayReceived && !FClosing &&
         static_cast<int64_t>(FOpen.size()) < StreamLimit()) {
    TJob job = FWaiting.front();
    FWaiting.pop_front();
    StartJob(job);
  }
  if (!FWaiting.empty() && FSettingsReceived && FOpen.empty() && !FGoAwayReceived && !FClosing &&
      StreamLimit() <= 0) {
    for (TJob& job : FWaiting)
      EndLater(std::move(job), rfNoStreams,
               "The server accepts no streams (its SETTINGS_MAX_CONCURRENT_STREAMS is 0).");
    FWaiting.clear();
  }
}

void TqelHTTP2ConnectionClient::EndLater(TJob aJob, TqelHTTP2RequestFailure aFailure,
                                         std::string aText) {
  FEnded.push_back({std::move(aJob), aFailure, std::move(aText)});
  FEndedAny.store(true);
}

void TqelHTTP2ConnectionClient::StartJob(const TJob& aJob) {
  TqelHTTP2_Frame_Headers* h = FrameWrite().FrameTypes().Headers();
  h->ClearFlags();
  h->FEndHeaders = true;
  h->FEndStream = !aJob->HasBody;
  // The lines of the block written before serve a later request; these are written once
  // and not needed again.
  KeepHeaderLines(h->Headers());
  h->Headers() = std::move(aJob->Lines);
  TIdBytes& out = FHeadersOut;
  out.clear();
  try {
    h->WriteBytes(out);  // takes the next stream identifier and advances the HPACK state
  } catch (...) {
    aJob->Lines = std::move(h->Headers());
    throw;
  }
  aJob->Stream = h->StreamIdentifier();
  // Registered before the HEADERS octets are handed on, so the answer finds its request.
  aJob->ID = aJob->Options->ID();
  FrameRead().AddStreamRequest(aJob->Stream, std::move(aJob->Options));
  FOpen.set(aJob->Stream, aJob);
  // The owner's queue copies the octets (the room stays here); the own list takes them.
  QueueOutput(std::move(out));
  // Only a new body can move now: the others wait for window updates, which send them.
  if (aJob->HasBody) SendBodies();
}

// One DATA frame of a body, read from its stream as far as the windows allow; false when
// nothing could be sent. A stream that ends early resets the stream and lets the body go
// with Sent < Size (SendBodies ends the request).
bool TqelHTTP2ConnectionClient::SendBodyChunk(TRequestJob& aJob) {
  if (!aJob.HasBody) return false;
  const int64_t left = aJob.Size - aJob.Sent;
  int32_t grant = 0;
  if (left > 0) {
    const int32_t frame = std::min<int32_t>(HTTP2_DEFAULT_MAX_FRAME_SIZE,
                                            FrameRead().PeerMaxFrameSize());
    grant = FrameRead().TakeSendCredit(aJob.Stream,
                                       static_cast<int32_t>(std::min<int64_t>(left, frame)));
    if (grant == 0) return false;
  }
  TqelHTTP2_Frame_Data* d = FrameWrite().FrameTypes().Data();
  d->ClearFlags();
  d->SetStreamIdentifier(aJob.Stream);
  d->FData.resize(static_cast<size_t>(grant));
  int64_t got = 0;
  try {
    if (grant > 0 && aJob.Source->Seek(aJob.Sent, soBeginning) == aJob.Sent) {
      while (got < grant) {
        const int64_t n = aJob.Source->Read(d->FData.data() + got, grant - got);
        if (n <= 0) break;
        got += n;
      }
    }
  } catch (const std::exception& e) {
    aJob.ReadError = e.what();  // named in the request's failure
  }
  if (got < grant) {
    d->FData.clear();
    aJob.HasBody = false;
    aJob.Source.reset();
    WriteRSTStream(aJob.Stream, h2erCANCEL);
    return false;
  }
  aJob.Sent += grant;
  d->FEndStream = aJob.Sent == aJob.Size;
  TIdBytes out;
  d->WriteBytes(out);
  d->FData.clear();
  QueueOutput(std::move(out));
  if (d->FEndStream) {
    // sent whole: the stream is let go, but the request stays open for the answer
    aJob.Source.reset();
    aJob.HasBody = false;
  }
  return true;
}

// Round robin over the bodies still being sent, one frame each per turn, while the windows
// allow and the octets waiting to be written stay below HTTP2_BODY_BACKLOG.
void TqelHTTP2ConnectionClient::SendBodies() {
  // Set before the backlog is read (see OutputTaken).
  FWantRoom.store(true);
  bool full = false;
  bool progress = true;
  std::vector<int32_t> failed;
  while (progress && !full) {
    progress = false;
    auto start = FOpen.upper_bound(FLastServed);
    for (size_t n = 0; n < FOpen.size(); ++n) {
      if (start == FOpen.end()) start = FOpen.begin();
      TRequestJob& job = *start->second;
      if (job.HasBody) {
        if (OutputBacklog() >= HTTP2_BODY_BACKLOG) {
          full = true;
          break;
        }
        if (SendBodyChunk(job)) {
          progress = true;
          FLastServed = start->first;
        } else if (!job.HasBody) {
          failed.push_back(start->first);
        }
      }
      ++start;
    }
  }
  FWantRoom.store(full);
  for (int32_t stream : failed)
    if (TJob job = TakeJob(stream))
      EndLater(job, rfOther,
               "The request body could not be read after " + std::to_string(job->Sent) + " of " +
                   std::to_string(job->Size) + " octets" +
                   (job->ReadError.empty() ? "" : " (" + job->ReadError + ")") +
                   "; the stream was reset.");
}

TqelHTTP2ConnectionClient::TJob TqelHTTP2ConnectionClient::TakeJob(int32_t aStreamIdentifier) {
  auto it = FOpen.find(aStreamIdentifier);
  if (it == FOpen.end()) return nullptr;
  TJob job = it->second;
  FOpen.erase(it);
  return job;
}

void TqelHTTP2ConnectionClient::HandBack(const TJob& aJob) {
  if (aJob->Waiter) {
    FinishWaiter(aJob->Waiter, nullptr);
    return;
  }
  const std::string& id = aJob->Options ? aJob->Options->ID() : aJob->ID;
  if (OnUnprocessedRequest && !id.empty()) OnUnprocessedRequest(this, this, id);
}

void TqelHTTP2ConnectionClient::AbandonJobs() {
  std::vector<TJob> jobs;
  // The stream table may be read on the reading thread only (a server that closes the
  // connection is noticed there); elsewhere only the identifiers are kept.
  TqelHTTP2_Frame* reader = FFrameReadReady.load(std::memory_order_acquire);
  if (reader && !reader->OwnedByThisThread()) reader = nullptr;
  {
    std::lock_guard<std::mutex> lock(FWriteLock);
    for (auto& [id, job] : FOpen) {
      jobs.push_back(job);
      const std::string& key = job->Options ? job->Options->ID() : job->ID;
      if (key.empty()) continue;
      TLost& lost = FLost[key];
      if (TqelHTTP2_StreamResponse* s = reader ? reader->GetStream(id) : nullptr) {
        lost.Started = s->Frame_Headers() != nullptr;
        lost.Received = s->DataReceived();
        lost.Expected = s->ExpectedLength();
      }
    }
    jobs.insert(jobs.end(), FWaiting.begin(), FWaiting.end());
    FOpen.clear();
    FWaiting.clear();
    FWaitingCount.store(0, std::memory_order_relaxed);
  }
  for (const TJob& job : jobs)
    if (job->Waiter) FinishWaiter(job->Waiter, nullptr);
}

void TqelHTTP2ConnectionClient::FailJob(const TJob& aJob, TqelHTTP2RequestFailure aFailure,
                                        const std::string& aText) {
  if (aJob->Waiter) {
    FinishWaiter(aJob->Waiter, nullptr);
    return;
  }
  const std::string& id = aJob->Options ? aJob->Options->ID() : aJob->ID;
  if (OnRequestFailed && !id.empty()) OnRequestFailed(this, this, id, aFailure, aText);
}

void TqelHTTP2ConnectionClient::SetCloseCause(TqelHTTP2RequestFailure aFailure,
                                              const std::string& aText) {
  std::lock_guard<std::mutex> lock(FWriteLock);
  if (FCloseCause != rfOther) return;
  FCloseCause = aFailure;
  FCloseText = aText;
}

TqelHTTP2RequestFailure TqelHTTP2ConnectionClient::CloseCause(std::string* aText) {
  std::lock_guard<std::mutex> lock(FWriteLock);
  if (aText) *aText = FCloseText;
  return FCloseCause;
}

TqelHTTP2RequestFailure TqelHTTP2ConnectionClient::LostRequest(const std::string& aID,
                                                               std::string& aText) {
  std::lock_guard<std::mutex> lock(FWriteLock);
  if (FCloseCause == rfProtocolError || FCloseCause == rfNotHTTP2 || FCloseCause == rfCancelled) {
    aText = FCloseText;
    return FCloseCause;
  }
  const auto it = FLost.find(aID);
  if (it != FLost.end() && it->second.Started) {
    const TLost& lost = it->second;
    aText = "The connection was cut after " + std::to_string(lost.Received) +
            (lost.Expected >= 0 ? " of " + std::to_string(lost.Expected) : std::string()) +
            " octets of the body.";
    return rfCut;
  }
  if (FGoAwayReceived)
    aText = "The server ended the connection (GOAWAY) before the response arrived.";
  else
    aText = "The connection closed before the response arrived" +
            (FCloseText.empty() ? std::string(".") : ": " + FCloseText);
  return rfConnectionClosed;
}

// ------------------------------------------------------------------ synchronous wait

void TqelHTTP2ConnectionClient::FinishWaiter(const std::shared_ptr<TWaiter>& aWaiter,
                                             const TIdBytes* aBody) {
  {
    std::lock_guard<std::mutex> lock(aWaiter->Lock);
    if (aWaiter->Finished) return;
    aWaiter->Finished = true;
    if (aBody) {
      aWaiter->Answered = true;
      aWaiter->Body = *aBody;
    }
  }
  aWaiter->Done.notify_all();
  if (aWaiter->MainThread) Queue([] {});  // wakes the main thread's pump
}

void TqelHTTP2ConnectionClient::DoWaitResponse(const std::shared_ptr<TWaiter>& aWaiter,
                                               TStream* aResponseContent, int aTimeout) {
  // A wake-up this thread holds back (an event handler's batch) must not wait with it.
  TqelWakeBatch::Flush();
  const uint64_t deadline = GetTickCount64() + static_cast<uint64_t>(std::max(aTimeout, 0));
  std::exception_ptr handlerFailure;
  for (;;) {
    std::unique_lock<std::mutex> lock(aWaiter->Lock);
    if (aWaiter->Finished) break;
    const uint64_t now = GetTickCount64();
    if (now >= deadline) break;
    if (!aWaiter->MainThread) {
      aWaiter->Done.wait_for(lock, std::chrono::milliseconds(deadline - now));
      continue;
    }
    lock.unlock();
    // The reader thread may be waiting for the main thread (synchronized events): keep
    // running posted calls; an exception from one is posted again for the event loop.
    try {
      CheckSynchronize(static_cast<int>(std::min<uint64_t>(deadline - now, 100)));
    } catch (...) {
      if (!handlerFailure) handlerFailure = std::current_exception();
    }
  }
  if (handlerFailure) Queue([handlerFailure] { std::rethrow_exception(handlerFailure); });
  std::lock_guard<std::mutex> lock(aWaiter->Lock);
  if (aWaiter->Answered && aResponseContent) {
    aResponseContent->WriteBuffer(aWaiter->Body.data(),
                                  static_cast<int64_t>(aWaiter->Body.size()));
    aResponseContent->SetPosition(0);
  }
}
