// The connection's requests: writing them (HEADERS, or a wait for a stream the server allows),
// sending their bodies as the windows open, handing back or failing those that cannot finish,
// and the wait of a synchronous caller.
#include <algorithm>
#include <utility>

#include "http2/engine/qelHTTP2_Const.h"
#include "http2/qelHTTP.h"
#include "http2/qelHTTP2_RequestHeaders.h"
#include "platform/Dispatch.h"
#include "platform/SysUtils.h"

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
  job->State = job->Options->OwnerState();
  job->Notes = job->Options->Notes();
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
  const bool first = !std::exchange(FWroteAny, true);  // the connection's first request
  if (aJob->State) aJob->State->Sent.store(true);
  if ((aJob->Notes & TqelHTTP2Request::kNoteWritten) && OnRequestNote) {
    TqelHTTP2RequestNote note;
    note.State = aJob->State;
    note.Stream = aJob->Stream;
    note.Written = true;
    note.First = first;
    note.Total = aJob->HasBody ? aJob->Size : 0;
    for (const std::string& line : h->Headers()) note.Lines.push_back(line);
    FNotes.push_back(std::move(note));
    FNotesAny.store(true);
  }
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
  if (aJob.Size < 0) return SendStreamedChunk(aJob);
  const int64_t left = aJob.Size - aJob.Sent;
  int32_t grant = 0;
  if (left > 0) {
    const int32_t frame =
        std::min<int32_t>(HTTP2_DEFAULT_MAX_FRAME_SIZE, FrameRead().PeerMaxFrameSize());
    grant = FrameRead().TakeSendCredit(aJob.Stream,
                                       static_cast<int32_t>(std::min<int64_t>(left, frame)));
    if (grant == 0) return false;
  }
  const bool last = aJob.Sent + grant == aJob.Size;
  // The DATA frame is built in the octets that go out: its header, then the body read into
  // place (no copy of the body on the way).
  TIdBytes out;
  TqelHTTP2_Frame_Base::AppendFrame(out, h2ftDATA, last ? HTTP2_FLAG_END_STREAM : 0, aJob.Stream,
                                    nullptr, grant);
  uint8_t* room = out.data() + HTTP2_FRAME_HEADER_SIZE;
  int64_t got = 0;
  try {
    if (grant > 0 && aJob.Source->Seek(aJob.Sent, soBeginning) == aJob.Sent) {
      while (got < grant) {
        const int64_t n = aJob.Source->Read(room + got, grant - got);
        if (n <= 0) break;
        got += n;
      }
    }
  } catch (const std::exception& e) {
    aJob.ReadError = e.what();  // named in the request's failure
  }
  if (got < grant) {
    aJob.HasBody = false;
    aJob.Source.reset();
    WriteRSTStream(aJob.Stream, h2erCANCEL);
    return false;
  }
  aJob.Sent += grant;
  QueueOutput(std::move(out));
  NoteProgress(aJob);
  if (last) {
    // sent whole: the stream is let go, but the request stays open for the answer
    aJob.Source.reset();
    aJob.HasBody = false;
  }
  return true;
}

// The same for a body of unknown size (no content-length): read forward, at most what the
// windows allow, and ended by the DATA frame sent once the stream says it has no more.
bool TqelHTTP2ConnectionClient::SendStreamedChunk(TRequestJob& aJob) {
  if (aJob.Held.empty() && !aJob.AtEnd) {
    const int32_t frame =
        std::min<int32_t>(HTTP2_DEFAULT_MAX_FRAME_SIZE, FrameRead().PeerMaxFrameSize());
    const int32_t room = std::min(frame, FrameRead().SendAllowance(aJob.Stream));
    if (room <= 0) return false;
    aJob.Held.resize(static_cast<size_t>(room));
    int64_t got = 0;
    try {
      while (got < room) {
        const int64_t n = aJob.Source->Read(aJob.Held.data() + got, room - got);
        if (n <= 0) {
          aJob.AtEnd = true;
          break;
        }
        got += n;
      }
    } catch (const std::exception& e) {
      aJob.ReadError = e.what();
      aJob.Held.clear();
      aJob.HasBody = false;
      aJob.Source.reset();
      WriteRSTStream(aJob.Stream, h2erCANCEL);
      return false;
    }
    aJob.Held.resize(static_cast<size_t>(got));
  }
  // Only this thread spends the windows, so the credit normally covers what was read; what
  // it does not cover waits for the next window update.
  int32_t grant = 0;
  if (!aJob.Held.empty()) {
    grant = FrameRead().TakeSendCredit(aJob.Stream, static_cast<int32_t>(aJob.Held.size()));
    if (grant == 0) return false;
  }
  const bool last = aJob.AtEnd && static_cast<size_t>(grant) == aJob.Held.size();
  TIdBytes out;
  TqelHTTP2_Frame_Base::AppendFrame(out, h2ftDATA, last ? HTTP2_FLAG_END_STREAM : 0, aJob.Stream,
                                    aJob.Held.data(), grant);
  aJob.Held.erase(aJob.Held.begin(), aJob.Held.begin() + grant);
  aJob.Sent += grant;
  QueueOutput(std::move(out));
  NoteProgress(aJob);
  if (last) {
    aJob.Source.reset();
    aJob.HasBody = false;
  }
  return true;
}

void TqelHTTP2ConnectionClient::NoteProgress(const TRequestJob& aJob) {
  if (!(aJob.Notes & TqelHTTP2Request::kNoteProgress) || !OnRequestNote) return;
  TqelHTTP2RequestNote note;
  note.State = aJob.State;
  note.Stream = aJob.Stream;
  note.Sent = aJob.Sent;
  note.Total = aJob.Size;
  FNotes.push_back(std::move(note));
  FNotesAny.store(true);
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
               "The request body could not be read after " + std::to_string(job->Sent) +
                   (job->Size < 0 ? std::string() : " of " + std::to_string(job->Size)) +
                   " octets" +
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
  WakeWaiter(aWaiter->Done, aWaiter->MainThread);
}

void TqelHTTP2ConnectionClient::DoWaitResponse(const std::shared_ptr<TWaiter>& aWaiter,
                                               TStream* aResponseContent, int aTimeout) {
  // A wake-up this thread holds back (an event handler's batch) must not wait with it.
  TqelWakeBatch::Flush();
  // The reader thread may be waiting for the main thread (synchronized events).
  WaitForAnswer(aWaiter->Lock, aWaiter->Done, aWaiter->MainThread, aTimeout,
                [&] { return aWaiter->Finished; });
  std::lock_guard<std::mutex> lock(aWaiter->Lock);
  if (aWaiter->Answered && aResponseContent) {
    aResponseContent->WriteBuffer(aWaiter->Body.data(), static_cast<int64_t>(aWaiter->Body.size()));
    aResponseContent->SetPosition(0);
  }
}
