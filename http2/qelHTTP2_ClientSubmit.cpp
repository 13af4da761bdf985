// Submitted requests: Submit and Cancel, the record that orders each request's observer
// calls, and the connection's notes and header blocks turned into those calls.
#include <utility>

#include "http2/engine/qelHTTP2_Classes.h"
#include "http2/qelHTTP2_Client.h"
#include "http2/qelHTTP2_ClientEvents.h"
#include "http2/qelHTTP2_RequestHeaders.h"
#include "http2/qelHTTP2_Submitted.h"
#include "platform/Recycler.h"
#include "tcp/qelBase_Helpers.h"

// ------------------------------------------------------------------ defer scope

namespace {

thread_local TqelHTTP2_DeferScope* tDeferScope = nullptr;
thread_local std::vector<std::function<void()>>* tDeferCalls = nullptr;

// Options for a submitted request share one block of option values per (follow, time-out)
// pair in a row: copying them takes no allocation.
const TqelHTTP2Request& SubmitTemplate(bool aFollow, int aTimeout) {
  thread_local std::unique_ptr<TqelHTTP2Request> made;
  if (!made || made->FollowRedirects() != aFollow || made->Timeout() != aTimeout) {
    made = std::make_unique<TqelHTTP2Request>();
    made->SetFollowRedirects(aFollow);
    made->SetTimeout(aTimeout);
    made->SetFieldsOnly(true);
  }
  return *made;
}

// Decoded "name=value" lines as fields (the pseudo-headers left out).
TqelHTTP2Fields FieldsOf(const TStringList& aLines) {
  TqelHTTP2Fields fields;
  fields.reserve(static_cast<size_t>(aLines.Count()));
  for (const std::string& line : aLines) {
    if (!line.empty() && line[0] == ':') continue;
    const size_t at = line.find('=');
    if (at == std::string::npos)
      fields.emplace_back(line, std::string());
    else
      fields.emplace_back(line.substr(0, at), line.substr(at + 1));
  }
  return fields;
}

}  // namespace

TqelHTTP2_DeferScope::TqelHTTP2_DeferScope() {
  if (tDeferScope) return;
  FOwner = true;
  tDeferScope = this;
  tDeferCalls = &FCalls;
}

TqelHTTP2_DeferScope::~TqelHTTP2_DeferScope() {
  if (!FOwner) return;
  tDeferScope = nullptr;
  tDeferCalls = nullptr;
  // Calls held meanwhile may hold more (they run here, outside any scope, at once).
  for (size_t i = 0; i < FCalls.size(); ++i) {
    std::function<void()> run = std::move(FCalls[i]);
    run();
  }
}

bool TqelHTTP2_DeferScope::Active() {
  return tDeferScope != nullptr;
}

void TqelHTTP2_DeferScope::Hold(std::function<void()> aRun) {
  tDeferCalls->push_back(std::move(aRun));
}

// ------------------------------------------------------------------ request record

bool TqelHTTP2_Submitted::Accept(TCall& aCall, TKind aKind) {
  switch (aKind) {
    case kCall:
      if (FEnded) return false;
      FQueue.push_back(std::move(aCall));
      return true;
    case kHeld:
      if (FEnded) return false;
      if (!FWrittenDone) {
        FHeld.push_back(std::move(aCall));
        return false;  // nothing to run yet
      }
      FQueue.push_back(std::move(aCall));
      return true;
    case kWritten:
      if (FEnded || !FNeeds.Written) return false;
      if (FWrittenDone) {  // written again (a resend, a followed 302): in order as any call
        FQueue.push_back(std::move(aCall));
        return true;
      }
      FWrittenDone = true;
      FQueue.push_back(std::move(aCall));
      break;
    case kEnd:
      if (FEnded) return false;
      FEnded = true;
      break;
  }
  for (TCall& held : FHeld) FQueue.push_back(std::move(held));
  FHeld.clear();
  if (aKind == kEnd) FQueue.push_back(std::move(aCall));
  return true;
}

void TqelHTTP2_Submitted::Drain(std::unique_lock<std::mutex>& aLock) {
  if (FRunning) return;  // the running thread takes it
  if (TqelHTTP2_DeferScope::Active()) {
    aLock.unlock();
    TqelHTTP2_DeferScope::Hold([self = shared_from_this()] {
      std::unique_lock<std::mutex> lock(self->FLock);
      self->DrainNow(lock);
    });
    return;
  }
  DrainNow(aLock);
}

void TqelHTTP2_Submitted::DrainNow(std::unique_lock<std::mutex>& aLock) {
  if (FRunning) return;
  FRunning = true;
  while (!FQueue.empty()) {
    TCall call = std::move(FQueue.front());
    FQueue.erase(FQueue.begin());
    std::shared_ptr<TqelHTTP2RequestObserver> observer = FObserver;
    aLock.unlock();
    if (observer) {
      try {
        call(*observer);
      } catch (...) {
        // An observer that raises loses that call; the component's threads go on.
      }
    }
    aLock.lock();
  }
  FRunning = false;
  if (FEnded && FObserver) {
    // The ending has run: the observer (and what it holds) goes now, outside the lock.
    std::shared_ptr<TqelHTTP2RequestObserver> gone = std::move(FObserver);
    aLock.unlock();
    gone.reset();
    aLock.lock();
  }
}

bool TqelHTTP2_Submitted::Idle() const {
  return !FRunning && FQueue.empty() && !TqelHTTP2_DeferScope::Active();
}

bool TqelHTTP2_Submitted::Data(const uint8_t* aData, size_t aSize) {
  std::unique_lock<std::mutex> lock(FLock);
  if (FEnded || !FObserver) return true;
  if (!Idle() || !FWrittenDone) {
    // Something runs before it: the piece is kept until its turn.
    TCall call = [id = FId, piece = std::vector<uint8_t>(aData, aData + aSize)](
                     TqelHTTP2RequestObserver& o) { o.OnData(id, piece.data(), piece.size()); };
    if (Accept(call, kHeld)) Drain(lock);
    return true;
  }
  FRunning = true;
  TqelHTTP2RequestObserver* observer = FObserver.get();  // kept while FRunning
  lock.unlock();
  bool more = true;
  try {
    more = observer->OnData(FId, aData, aSize);
  } catch (...) {
    more = false;  // an observer that fails on the body cannot take the rest
  }
  lock.lock();
  FRunning = false;
  DrainNow(lock);
  return more;
}

void TqelHTTP2_Submitted::Written(TCall aCall) {
  std::unique_lock<std::mutex> lock(FLock);
  if (Accept(aCall, kWritten)) Drain(lock);
}

bool TqelHTTP2_Submitted::TakeEnd() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FEnded) return false;
  FEnded = true;
  return true;
}

bool TqelHTTP2_Submitted::Fail(TqelHTTP2RequestFailure aFailure, const std::string& aMessage,
                               std::exception_ptr aCause, TqelHTTP2ConnectionClient* aConnection) {
  if (FEvents) {
    if (!TakeEnd()) return false;
    FEvents->Failed(aConnection, std::to_string(FId), aFailure, aMessage);
    return true;
  }
  const bool written = Sent.load();
  return End([id = FId, aFailure, aMessage, aCause, written](TqelHTTP2RequestObserver& o) {
    o.OnFailure(id, aFailure, aMessage, aCause, written);
  });
}

void TqelHTTP2_Submitted::EndSilently() {
  std::unique_lock<std::mutex> lock(FLock);
  if (FEnded) return;
  FEnded = true;
  FHeld.clear();
  if (!FRunning && FQueue.empty()) {
    std::shared_ptr<TqelHTTP2RequestObserver> gone = std::move(FObserver);
    lock.unlock();
  }
}

// ------------------------------------------------------------------ Submit and Cancel

TqelHTTP2RequestId TqelHTTP2CLient_Base::Submit(
    TqelHTTP2Submission aSubmission, std::shared_ptr<TqelHTTP2RequestObserver> aObserver) {
  return DoSubmit(std::move(aSubmission), std::move(aObserver), nullptr);
}

TqelHTTP2RequestId TqelHTTP2CLient_Base::DoSubmit(
    TqelHTTP2Submission aSubmission, std::shared_ptr<TqelHTTP2RequestObserver> aObserver,
    std::shared_ptr<TqelHTTP2_EventObserver> aEvents) {
  const TqelHTTP2RequestId id = FNextRequestId.fetch_add(1, std::memory_order_relaxed) + 1;
  // One per request, and many in flight: their blocks are recycled.
  auto state = std::allocate_shared<TqelHTTP2_Submitted>(TRecyclingAllocator<TqelHTTP2_Submitted>(),
                                                         id, std::move(aObserver));
  state->FEvents = std::move(aEvents);
  if (!aSubmission.Target.Valid) aSubmission.Target = TqelHTTP2Target::Parse(aSubmission.URL);
  const TqelHTTP2Target& target = aSubmission.Target;
  if (IsDestroying()) {
    state->Fail(rfCancelled, "Cancelled: the client is being destroyed.");
    return id;
  }
  if (!target.Valid) {
    state->Fail(rfOther, "Invalid URL.");
    return id;
  }
  const std::string key = std::to_string(id);
  if (state->FEvents) {
    // The request methods' requests go with the component's Request options as they are when
    // queued (taken under the queue lock, with the host).
    DoEnqueue(aSubmission.Method, target, nullptr, std::move(aSubmission.Body), key,
              std::move(state));
    return id;
  }
  TqelHTTP2Request options(
      SubmitTemplate(aSubmission.FollowRedirects, std::max(aSubmission.TimeoutMs, 0)));
  options.SetHost(target.Host);
  options.SetScheme(target.Scheme);
  options.SetNotes((state->Needs().Written ? TqelHTTP2Request::kNoteWritten : 0) |
                   (state->Needs().Progress ? TqelHTTP2Request::kNoteProgress : 0));
  state->FURL = std::move(aSubmission.URL);
  state->FFields = std::move(aSubmission.Fields);
  state->FMethodName = std::move(aSubmission.MethodName);
  options.SetOwnerState(std::move(state));
  DoEnqueue(aSubmission.Method, target, &options, std::move(aSubmission.Body), key, nullptr);
  return id;
}

void TqelHTTP2CLient_Base::Cancel(TqelHTTP2RequestId aId) {
  DoEndRequest(aId, rfCancelled, "Cancelled: the application cancelled the request.");
}

bool TqelHTTP2CLient_Base::DoEndRequest(TqelHTTP2RequestId aId, TqelHTTP2RequestFailure aFailure,
                                        const std::string& aMessage) {
  if (aId == 0) return false;
  const std::string key = std::to_string(aId);
  std::unique_ptr<TqelHTTP2_Request> item;
  {
    std::lock_guard<std::mutex> lock(FItemLock);
    TqelHTTP2_Requests& pending = RequestsPending();
    auto* p = static_cast<TqelHTTP2_Request*>(pending.GetItem(key));
    if (p) pending.ExtractItem(key).release();
    if (!p) p = static_cast<TqelHTTP2_Request*>(Requests().GetItem(key));
    if (p) {
      item = DoTakeItem(p);
    } else {
      // Ended already, or on its way back to the queue (DoResendUnprocessed looks here).
      FCancelMisses.push_back(key);
      if (FCancelMisses.size() > kCancelMisses) FCancelMisses.pop_front();
    }
  }
  if (!item) return false;
  TqelTCPConnectionRef ref = ReadyConnection();
  auto* c = AsHTTP2(ref.get());
  if (c) {
    try {
      c->CancelRequest(key);
    } catch (...) {
      // A socket failing here is reported by the reader thread, which ends the connection.
    }
  }
  DoRequestException(c, *item, aMessage, aFailure);
  return true;
}

// ------------------------------------------------------------------ connection hooks

void TqelHTTP2CLient_Base::DoSubmittedNote(TqelHTTP2ConnectionClient*,
                                           const TqelHTTP2RequestNote& aNote) {
  TqelHTTP2_Submitted* s = SubmittedOf(aNote.State);
  if (!s) return;
  const TqelHTTP2RequestId id = s->Id();
  if (!aNote.Written) {
    s->Call([id, sent = aNote.Sent, total = aNote.Total](TqelHTTP2RequestObserver& o) {
      o.OnUploadProgress(id, sent, total);
    });
    return;
  }
  TqelHTTP2WriteInfo info;
  info.Stream = static_cast<uint32_t>(aNote.Stream);
  info.NewConnection = aNote.First;
  info.Fields.reserve(aNote.Lines.size());
  for (const std::string& line : aNote.Lines) {
    const size_t at = line.find(':', 1);
    if (at == std::string::npos) continue;
    size_t value = at + 1;
    while (value < line.size() && line[value] == ' ') ++value;
    info.Fields.emplace_back(line.substr(0, at), line.substr(value));
  }
  s->Written([id, info = std::move(info)](TqelHTTP2RequestObserver& o) { o.OnWritten(id, info); });
}

void TqelHTTP2CLient_Base::DoSubmittedHeaders(TqelHTTP2ConnectionClient* Connection,
                                              TqelHTTP2_StreamResponse* aStream,
                                              TqelHTTP2_Frame_Headers* aHeaders) {
  if (!aStream->HasRequest()) return;
  const TqelHTTP2Request& sent = aStream->Request();
  TqelHTTP2_Submitted* s = SubmittedOf(sent.OwnerState());
  if (!s || s->FEvents) return;  // the events hear of the response whole
  const int status = aHeaders->Status();
  if (status == 0) {
    // Trailers (a block without :status after the final one).
    s->FTrailers = FieldsOf(aHeaders->Headers());
    return;
  }
  TqelHTTP2ResponseHead head;
  head.Status = status;
  if (s->Needs().HeadFields) {
    head.Fields = FieldsOf(aHeaders->Headers());
    head.URL = s->FURL;
  }
  std::string target;
  s->FHop = status >= 200 && Connection->FollowsRedirect(sent, *aHeaders, target);
  head.Final = status >= 200 && !s->FHop;
  if (s->FHop) {
    // Same server: the origin of the URL that answered, with the new path.
    const size_t authority = s->FURL.find("://");
    const size_t path = s->FURL.find('/', authority == std::string::npos ? 0 : authority + 3);
    s->FURL = s->FURL.substr(0, path) + target;
  }
  const TqelHTTP2RequestId id = s->Id();
  s->Call([id, head = std::move(head)](TqelHTTP2RequestObserver& o) { o.OnHead(id, head); }, true);
}

bool TqelHTTP2CLient_Base::DoSubmittedData(TqelHTTP2_StreamResponse* aStream,
                                           const TIdBytes& aBytes) {
  TqelHTTP2_Submitted* s = SubmittedOf(aStream->Request().OwnerState());
  if (s->FHop || aBytes.empty()) return true;  // a followed 302's body is not the response's
  if (s->Data(aBytes.data(), aBytes.size())) return true;
  s->EndSilently();
  return false;
}

void TqelHTTP2CLient_Base::DoSubmittedResponse(TqelHTTP2ConnectionClient* Connection,
                                               TqelHTTP2_StreamResponse* aStream,
                                               std::unique_ptr<TqelHTTP2_Request> aItem) {
  const int32_t stream = aStream->StreamIdentifier();
  std::shared_ptr<TqelHTTP2OwnerState> state = aStream->Request().OwnerState();
  TqelHTTP2_Submitted* s = SubmittedOf(state);
  TqelHTTP2Fields trailers = std::move(s->FTrailers);
  // The head's lines go back to the engine's pool: their storage serves the next responses.
  if (TqelHTTP2_Frame_Headers* h = aStream->Frame_Headers()) KeepHeaderLines(h->Headers());
  Connection->DoReleaseStream(stream);
  // Without its item the request ended already (cancelled, timed out): nothing is told.
  if (!aItem) return;
  const TqelHTTP2RequestId id = s->Id();
  s->End([id, trailers = std::move(trailers)](TqelHTTP2RequestObserver& o) {
    o.OnComplete(id, trailers);
  });
}

void TqelHTTP2CLient_Base::DoEndSubmitted(std::vector<std::unique_ptr<TqelHTTP2_Request>>& aItems,
                                          const std::string& aMessage) {
  for (auto& item : aItems) {
    TqelHTTP2_Submitted* s = SubmittedOf(item->Request());
    if (!s) continue;
    if (!s->FEvents)
      s->Fail(rfCancelled, aMessage);
    else if (s->TakeEnd())
      s->FEvents->Finish();  // no event, but a synchronous caller goes on
  }
}
