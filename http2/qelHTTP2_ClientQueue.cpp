// The client component's request queue: the queued and pending lists, the request methods
// that fill them, the owner's step that writes them, time-outs, and
// how each request ends when it cannot be written or its connection goes.
#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

#include "http2/qelHTTP2_Client.h"
#include "http2/qelHTTP2_ClientEvents.h"
#include "http2/qelHTTP2_Submitted.h"
#include "net/IdException.h"
#include "net/IdStack.h"
#include "platform/Dispatch.h"
#include "tcp/qelBase_Helpers.h"

namespace {

constexpr int64_t kCopyBufferSize = 1048576;
constexpr int kSynchronousWaitMs = 10000;

// The octets of a request body from the stream's current position to its end, in memory
// sized once (no growth by doubling), read in 1 MiB steps.
std::shared_ptr<TMemoryStream> CopyBody(TStream* aSource) {
  if (!aSource) return nullptr;
  auto copy = std::make_shared<TMemoryStream>();
  const int64_t size = std::max<int64_t>(aSource->Size() - aSource->Position(), 0);
  copy->SetSize(size);
  int64_t done = 0;
  while (done < size) {
    const int64_t n = aSource->Read(copy->Memory() + done, std::min(size - done, kCopyBufferSize));
    if (n <= 0) break;
    done += n;
  }
  copy->SetSize(done);
  copy->SetPosition(0);
  return copy;
}

// Why the last DoRequest on this thread wrote nothing.
std::string& LastRequestError() {
  thread_local std::string text;
  return text;
}

std::unique_ptr<TqelHTTP2_Request> CloneRequest(TqelHTTP2_Request& aItem) {
  auto c = std::make_unique<TqelHTTP2_Request>();
  c->SetID(aItem.ID());
  c->SetMethod(aItem.Method());
  c->SetTarget(aItem.Target());
  c->SetRequest(aItem.Request());
  c->SetSharedSource(aItem.SharedSource());  // the body is shared, not copied
  c->FResends = aItem.FResends;
  c->FAuthorizations = aItem.FAuthorizations;
  c->FDeadline = aItem.FDeadline;
  return c;
}

// The components whose queued requests this thread is writing, innermost first: a handler
// run meanwhile (one that waits for a synchronous answer pumps events) must not start a
// second run for the same component, which would overtake the request being written.
struct TWritingQueued {
  const void* Client;
  TWritingQueued* Outer;
};
thread_local TWritingQueued* tWritingQueued = nullptr;

}  // namespace

// ------------------------------------------------------------------ queue items

TqelHTTP2_Request::TqelHTTP2_Request() : FRequest(std::make_unique<TqelHTTP2Request>()) {}

TqelHTTP2_Request::TqelHTTP2_Request(const TqelHTTP2Request& aRequest)
    : FRequest(std::make_unique<TqelHTTP2Request>(aRequest)) {}

void TqelHTTP2_Request::SetSource(TStream* aValue) {
  FSource = CopyBody(aValue);
}

TqelHTTP2Target TqelHTTP2Target::Parse(const std::string& aURL) {
  TqelHTTP2Target t;
  try {
    t.Valid = ParseHTTP2URL(aURL, t.Scheme, t.Host, t.Path, t.Port);
  } catch (const std::exception&) {
    // Not a URL that can be split: Valid stays false and the request is reported as an
    // invalid URL when its turn comes.
  }
  return t;
}

TqelHTTP2_Request* TqelHTTP2_Requests::AddRequest(Th2Methods aMethod,
                                                  const TqelHTTP2Target& aTarget,
                                                  const TqelHTTP2Request& aRequest,
                                                  std::shared_ptr<TStream> aSource, std::string aID,
                                                  std::shared_ptr<TqelHTTP2OwnerState> aState) {
  auto item = std::make_unique<TqelHTTP2_Request>(aRequest);
  if (aState) item->Request().SetOwnerState(std::move(aState));
  item->SetID(std::move(aID));
  item->SetMethod(aMethod);
  item->SetTarget(aTarget);
  item->SetSharedSource(std::move(aSource));
  if (const int timeout = aRequest.Timeout(); timeout > 0)
    item->FDeadline = GetTickCount64() + static_cast<uint64_t>(timeout);
  TqelHTTP2_Request* p = item.get();
  AddItem(item.release());
  SignalAdded();
  return p;
}

void TqelHTTP2_Requests::AddExisting(TqelHTTP2_Request* aItem) {
  AddItemOnce(aItem);
  SignalAdded();
}

void TqelHTTP2_Requests::SignalAdded() {
  // A run of requests queued by one thread (an event handler's, a batch of submissions) wakes
  // the owner once, at its end.
  TqelWakeBatch::Wake(this, [](void* p) { static_cast<TqelHTTP2_Requests*>(p)->Signal(); });
}

TqelHTTP2_Request* TqelHTTP2_Requests::GetRequest() {
  if (!FEnabled.load()) return nullptr;
  return static_cast<TqelHTTP2_Request*>(GetItemByIndex(0));
}

TqelHTTP2_Request* TqelHTTP2_Requests::TakeRequest() {
  if (!FEnabled.load()) return nullptr;
  return static_cast<TqelHTTP2_Request*>(ExtractItem(0).release());
}

void TqelHTTP2_Requests::SetEnabled(bool aValue) {
  FEnabled.store(aValue);
  Signal();
}

void TqelHTTP2_Requests::Signal() {
  if (FWaker) FWaker(FWakerTarget);
}

// ------------------------------------------------------------------ queueing

TqelHTTP2_Requests& TqelHTTP2CLient_Base::Requests() {
  if (TqelHTTP2_Requests* made = FRequestsMade.load(std::memory_order_acquire)) return *made;
  std::lock_guard<std::mutex> lock(FQueuesLock);
  if (!FRequests) {
    FRequests = std::make_unique<TqelHTTP2_Requests>();
    FRequests->SetWaker([](void* p) { static_cast<TqelHTTP2CLient_Base*>(p)->WakeOwner(); },
                        this);
  }
  FRequestsMade.store(FRequests.get(), std::memory_order_release);
  return *FRequests;
}

TqelHTTP2_Requests& TqelHTTP2CLient_Base::RequestsPending() {
  if (TqelHTTP2_Requests* made = FRequestsPendingMade.load(std::memory_order_acquire)) return *made;
  std::lock_guard<std::mutex> lock(FQueuesLock);
  if (!FRequestsPending) FRequestsPending = std::make_unique<TqelHTTP2_Requests>();
  FRequestsPendingMade.store(FRequestsPending.get(), std::memory_order_release);
  return *FRequestsPending;
}

int TqelHTTP2CLient_Base::RequestsCount() {
  return Requests().Count();
}
int TqelHTTP2CLient_Base::RequestsPendingCount() {
  return RequestsPending().Count();
}

void TqelHTTP2CLient_Base::Head(const std::string& aURL) {
  DoQueueRequest(h2meHead, aURL, nullptr, nullptr);
}
void TqelHTTP2CLient_Base::Get(const std::string& aURL) {
  DoQueueRequest(h2meGet, aURL, nullptr, nullptr);
}
void TqelHTTP2CLient_Base::Post(const std::string& aURL, TStream* aSource,
                                TStream* aResponseContent) {
  DoQueueRequest(h2mePost, aURL, aSource, aResponseContent);
}
void TqelHTTP2CLient_Base::Options(const std::string& aURL) {
  DoQueueRequest(h2meOptions, aURL, nullptr, nullptr);
}
void TqelHTTP2CLient_Base::Trace(const std::string& aURL) {
  DoQueueRequest(h2meTrace, aURL, nullptr, nullptr);
}
void TqelHTTP2CLient_Base::Put(const std::string& aURL, TStream* aSource,
                               TStream* aResponseContent) {
  DoQueueRequest(h2mePut, aURL, aSource, aResponseContent);
}
void TqelHTTP2CLient_Base::Delete(const std::string& aURL) {
  DoQueueRequest(h2meDelete, aURL, nullptr, nullptr);
}
void TqelHTTP2CLient_Base::Connect(const std::string& aURL) {
  DoQueueRequest(h2meConnect, aURL, nullptr, nullptr);
}
void TqelHTTP2CLient_Base::Patch(const std::string& aURL, TStream* aSource,
                                 TStream* aResponseContent) {
  DoQueueRequest(h2mePatch, aURL, aSource, aResponseContent);
}

void TqelHTTP2CLient_Base::DoQueueRequest(Th2Methods aMethod, const std::string& aURL,
                                          TStream* aSource, TStream* aResponseContent) {
  if (IsDestroying()) return;
  DoQueueSharedRequest(aMethod, aURL, CopyBody(aSource), aResponseContent);
}

void TqelHTTP2CLient_Base::DoQueueSharedRequest(Th2Methods aMethod, const std::string& aURL,
                                                std::shared_ptr<TStream> aSource,
                                                TStream* aResponseContent) {
  if (IsDestroying()) return;
  // The request methods are the submit call with the events' observer.
  TqelHTTP2Submission submission;
  submission.Method = aMethod;
  submission.Target = TqelHTTP2Target::Parse(aURL);  // the URL itself stays with the observer
  submission.Body = std::move(aSource);
  std::shared_ptr<TqelHTTP2_EventObserver::TWaited> waited;
  if (aResponseContent) {
    waited = std::make_shared<TqelHTTP2_EventObserver::TWaited>();
    waited->MainThread = IsMainThread();
  }
  const TqelHTTP2RequestId id =
      DoSubmit(std::move(submission), nullptr,
               std::make_shared<TqelHTTP2_EventObserver>(this, aMethod, aURL, waited));
  if (!waited) return;
  // Bounded by the connect's time and the answer's together.
  const int wait =
      (ConnectTimeout() > 0 ? ConnectTimeout() : kSynchronousWaitMs) + HTTP2_SYNC_WAIT_TIMEOUT;
  if (!DoWaitFinished(*waited, wait))
    DoEndRequest(id, rfTimeout, "The request timed out after " + std::to_string(wait) + " ms.");
  std::lock_guard<std::mutex> lock(waited->Lock);
  aResponseContent->WriteBuffer(waited->Body.data(), static_cast<int64_t>(waited->Body.size()));
  aResponseContent->SetPosition(0);
}

bool TqelHTTP2CLient_Base::DoWaitFinished(TqelHTTP2_Waited& aWaited, int aTimeoutMs) {
  // A wake-up this thread holds back (an event handler's batch: the owner's among them) must
  // not wait with it. The reader thread may be waiting for the main thread (events
  // it waits for).
  TqelWakeBatch::Flush();
  return WaitForAnswer(aWaited.Lock, aWaited.Done, aWaited.MainThread, aTimeoutMs,
                       [&] { return aWaited.Finished; });
}

void TqelHTTP2CLient_Base::DoEnqueue(Th2Methods aMethod, const TqelHTTP2Target& aTarget,
                                     const TqelHTTP2Request* aOptions,
                                     std::shared_ptr<TStream> aBody, std::string aID,
                                     std::shared_ptr<TqelHTTP2OwnerState> aState) {
  // Failures found while the queue lock is held (a change of server ending others) reach
  // their observers once it is let go.
  TqelHTTP2_DeferScope defer;
  std::lock_guard<std::mutex> lock(FQueueLock);
  const int failures = FConnectFailures.load();
  DoPrepareConnection(aTarget, true);
  if (!aOptions) {
    FRequest->SetHost(Host());
    aOptions = FRequest.get();
  }
  Requests().AddRequest(aMethod, aTarget, *aOptions, std::move(aBody), std::move(aID),
                        std::move(aState));
  // A connect that failed before the request was in the queue did not end it, and nothing
  // else may try again: it gets a connect of its own.
  if (FConnectFailures.load() != failures && !FHTTP2Connection.load()) AddCommand(tcmActive);
  // No earlier than the item's own deadline (taken before it was queued): at worst one early
  // look at the lists.
  if (const int timeout = aOptions->Timeout(); timeout > 0)
    DoStartTimeouts(GetTickCount64() + static_cast<uint64_t>(timeout));
}

void TqelHTTP2CLient_Base::DoStartTimeouts(uint64_t aDeadline) {
  std::lock_guard<std::mutex> lock(FTimeoutLock);
  if (FTimeoutStop || aDeadline >= FTimeoutNext) return;
  if (!FTimeoutLoop) FTimeoutLoop = IOLoop();
  if (!FTimeoutLoop) return;  // being destroyed
  if (FTimeoutTimer) FTimeoutLoop->CancelTimer(FTimeoutTimer);
  FTimeoutNext = aDeadline;
  FTimeoutTimer = FTimeoutLoop->AddTimer(aDeadline, [this, run = FTimeoutRun] {
    {
      std::lock_guard<std::mutex> guard(run->Lock);
      if (run->Stopped) return;
      run->Runner = std::this_thread::get_id();
    }
    {
      std::lock_guard<std::mutex> guard(FTimeoutLock);
      FTimeoutTimer = 0;
      FTimeoutNext = UINT64_MAX;
    }
    const uint64_t next = DoCheckTimeouts();
    if (next != UINT64_MAX) DoStartTimeouts(next);
    std::lock_guard<std::mutex> guard(run->Lock);
    run->Runner = std::thread::id();
    run->Done.notify_all();
  });
}

void TqelHTTP2CLient_Base::DoStopTimeouts() {
  std::shared_ptr<TqelIOLoop> loop;
  uint64_t timer;
  {
    std::lock_guard<std::mutex> lock(FTimeoutLock);
    FTimeoutStop = true;
    loop = FTimeoutLoop;
    timer = FTimeoutTimer;
    FTimeoutTimer = 0;
  }
  if (loop && timer) loop->CancelTimer(timer);
  std::unique_lock<std::mutex> lock(FTimeoutRun->Lock);
  FTimeoutRun->Stopped = true;
  // A look at the lists under way on the loop ends first (not when this is that look).
  const auto me = std::this_thread::get_id();
  FTimeoutRun->Done.wait(lock, [&] {
    return FTimeoutRun->Runner == std::thread::id() || FTimeoutRun->Runner == me;
  });
}

uint64_t TqelHTTP2CLient_Base::DoCheckTimeouts() {
  uint64_t next = UINT64_MAX;
  if (IsDestroying()) return next;
  const uint64_t now = GetTickCount64();
  std::vector<std::unique_ptr<TqelHTTP2_Request>> expired;
  {
    std::lock_guard<std::mutex> lock(FItemLock);
    TqelHTTP2_Requests& queued = Requests();
    TqelHTTP2_Requests& pending = RequestsPending();
    std::vector<TqelHTTP2_Request*> due;
    auto look = [&](TqelHTTP2_Request* p) {
      if (!p->FDeadline) return false;
      if (now >= p->FDeadline) return true;
      next = std::min(next, p->FDeadline);
      return false;
    };
    for (int i = 0; auto* p = pending.GetItemAs<TqelHTTP2_Request>(i); ++i)
      if (look(p)) due.push_back(p);
    for (int i = 0; auto* p = queued.GetItemAs<TqelHTTP2_Request>(i); ++i)
      if (!pending.GetItem(p->ID()) && look(p)) due.push_back(p);
    for (TqelHTTP2_Request* p : due) {
      if (pending.GetItem(p->ID())) pending.ExtractItem(p->ID()).release();
      expired.push_back(DoTakeItem(p));
    }
  }
  if (expired.empty()) return next;
  TqelTCPConnectionRef ref = ReadyConnection();
  auto* c = AsHTTP2(ref.get());
  for (auto& item : expired) {
    if (c) c->CancelRequest(item->ID());
    const uint64_t timeout = item->Request().Timeout();
    DoRequestException(c, *item, "The request timed out after " + std::to_string(timeout) + " ms.",
                       rfTimeout);
  }
  return next;
}

// ------------------------------------------------------------------ writing queued requests

void TqelHTTP2CLient_Base::WakeOwner() {
  FOwnerWork.store(true);
  WakeReader();
}

bool TqelHTTP2CLient_Base::OnOwnerThread() const {
  TqelIdTCPClient* client = TCPClientIfAny();
  return client && client->OnReaderThread();
}

void TqelHTTP2CLient_Base::DoOwnerStep() {
  if (!FOwnerWork.exchange(false) || IsDestroying()) return;
  // The writes of this run leave with the command queue this thread serves next: they need
  // no wake-up of it.
  TqelWakeBatch batch;
  if (!DoWriteQueued(kRequestRun)) WakeOwner();  // more left: the next step goes on
  TqelWakeBatch::Forget(static_cast<TqelTCPCLient_Base*>(this));
}

bool TqelHTTP2CLient_Base::DoWriteQueued(int aLimit) {
  // A handler run meanwhile (one that waits for a synchronous answer pumps events) must not
  // start a second run, which would overtake the request being written.
  for (TWritingQueued* w = tWritingQueued; w; w = w->Outer)
    if (w->Client == this) return true;
  if (IsDestroying()) return true;
  // Observer calls made meanwhile run once the run is over.
  TqelHTTP2_DeferScope defer;
  struct TMark {
    TWritingQueued Here;
    explicit TMark(const void* aClient) : Here{aClient, tWritingQueued} { tWritingQueued = &Here; }
    ~TMark() { tWritingQueued = Here.Outer; }
  } mark(this);
  TqelHTTP2_Requests& queued = Requests();
  TqelHTTP2_Requests& pending = RequestsPending();
  // One turn of the item lock between two requests: it gives back the one just written and
  // takes the next.
  std::unique_lock<std::mutex> items(FItemLock);
  TqelHTTP2_Request* item = nullptr;
  for (int n = 0;; ++n) {
    if (item) {
      item->FInUse = false;
      if (item->FOrphaned) delete item;
      item = nullptr;
    }
    if (n >= aLimit) return queued.GetRequest() == nullptr;
    // Taken under the item lock: the head may have been removed meanwhile.
    item = queued.TakeRequest();
    if (!item) return true;
    pending.AddItemOnce(item);
    item->FInUse = true;
    item->FUnprocessed = false;  // sent again now: from here on it is pending as any other
    items.unlock();
    try {
      DoRequestItem(*item);
    } catch (const std::exception& e) {
      // The request could not be written: it ends here, with the reason.
      if (auto failed = DoRemovePendingRequest(item->ID()))
        DoRequestException(AsHTTP2(ReadyConnection().get()), *failed, e.what());
    }
    items.lock();
    if (item->FOrphaned) {
      // Ended (cancelled, timed out) while it was being written: a reset asked for meanwhile
      // found no stream yet, so the stream it may have opened is reset now.
      const std::string id = item->ID();
      items.unlock();
      try {
        TqelTCPConnectionRef ref = ReadyConnection();
        if (auto* c = AsHTTP2(ref.get())) c->CancelRequest(id);
      } catch (...) {
        // A socket failing here is reported by the reader thread, which ends the connection.
      }
      items.lock();
    }
  }
}

void TqelHTTP2CLient_Base::DoWriteQueuedHere() {
  if (!OnOwnerThread()) return;
  // The wake-up this thread's batch holds for the queue is dropped once nothing is left.
  if (DoWriteQueued(kRequestRun)) TqelWakeBatch::Forget(&Requests());
}

void TqelHTTP2CLient_Base::DoReadDone() {
  // Requests the handlers of this read queued (an application answering each response with
  // the next request) leave with this thread's next write.
  FAnswersThisRead = 0;
  if (!IsDestroying()) DoWriteQueuedHere();
}

void TqelHTTP2CLient_Base::DoRequestItem(TqelHTTP2_Request& aItem) {
  // The ready connection and the server it goes to, read together.
  std::string connectedHost;
  int connectedPort = 0;
  const TqelTCPConnectionRef ref = [&] {
    std::lock_guard<std::mutex> lock(FHTTP2Lock);
    connectedHost = FConnectedHost;
    connectedPort = FConnectedPort;
    return TqelTCPConnectionRef(FHTTP2Ready ? FHTTP2Connection.load() : nullptr);
  }();
  auto* c = AsHTTP2(ref.get());
  if (!c) return;  // stays pending: the next connect sends it, or the disconnect policy ends it
  const TqelHTTP2Target& target = aItem.Target();
  if (!target.Valid) {
    if (auto item = DoRemovePendingRequest(aItem.ID()))
      DoRequestException(c, *item, "Invalid URL.");
    return;
  }
  if (target.Host != connectedHost || target.Port != connectedPort) {
    // Queued for a server this connection does not go to.
    if (auto item = DoRemovePendingRequest(aItem.ID()))
      DoRequestException(c, *item, "Cancelled: the client connects to another server.",
                         rfCancelled);
    return;
  }
  LastRequestError().clear();
  if (!DoRequest(aItem.Method(), target, aItem.SharedSource(), aItem.ID(), aItem.Request())) {
    if (auto item = DoRemovePendingRequest(aItem.ID()))
      DoRequestException(
          c, *item,
          LastRequestError().empty() ? "The request could not be sent." : LastRequestError());
  }
}

bool TqelHTTP2CLient_Base::DoRequest(Th2Methods aMethod, const TqelHTTP2Target& aTarget,
                                     const std::shared_ptr<TStream>& aSource,
                                     const std::string& aID, const TqelHTTP2Request& aOptions) {
  if (!aTarget.Valid) return false;
  TqelTCPConnectionRef ref = ReadyConnection();
  auto* c = AsHTTP2(ref.get());
  if (!c) return false;
  // The connection records method, path and ID in the options it is given: a copy, handed
  // over whole.
  auto options = std::make_unique<TqelHTTP2Request>(aOptions);
  options->SetID(aID);
  options->SetHost(aTarget.Host);
  options->SetScheme(aTarget.Scheme);  // :scheme as the URL says (http for cleartext)
  try {
    c->Send(aMethod, aTarget.Path, aSource, std::move(options));
  } catch (const std::exception& E) {
    // The connection is dropped and rebuilt by the next request; the caller reports the
    // request.
    LastRequestError() = E.what();
    AddCommand(tcmNotActive);
    return false;
  }
  return true;
}

std::unique_ptr<TqelHTTP2_Request> TqelHTTP2CLient_Base::DoRemovePendingRequest(
    const std::string& aID) {
  if (aID.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(FItemLock);
  // Taken out with one look-up; the list does not own its items.
  auto* item = static_cast<TqelHTTP2_Request*>(RequestsPending().ExtractItem(aID).release());
  return item ? DoTakeItem(item) : nullptr;
}

std::unique_ptr<TqelHTTP2_Request> TqelHTTP2CLient_Base::DoTakeItem(TqelHTTP2_Request* aItem) {
  // Queued (again) as well (a resend on its way): taken out there too.
  if (aItem->QueueCount() > 0) Requests().ExtractItem(aItem->ID()).release();
  if (!aItem->FInUse) return std::unique_ptr<TqelHTTP2_Request>(aItem);
  // Another thread is still writing it: that thread frees the item, the caller gets a copy.
  aItem->FOrphaned = true;
  return CloneRequest(*aItem);
}

void TqelHTTP2CLient_Base::DoClearRequests(
    bool aKeepUnprocessed, std::vector<std::unique_ptr<TqelHTTP2_Request>>* aTaken) {
  std::lock_guard<std::mutex> lock(FItemLock);
  TqelHTTP2_Requests& queued = Requests();
  TqelHTTP2_Requests& pending = RequestsPending();
  // An item may be in both lists (sent, then queued again): each is taken once.
  std::vector<TqelHTTP2_Request*> items, kept;
  for (int i = 0; auto* p = queued.GetItemAs<TqelHTTP2_Request>(i); ++i) items.push_back(p);
  for (int i = 0; auto* p = pending.GetItemAs<TqelHTTP2_Request>(i); ++i)
    if (!queued.GetItem(p->ID())) items.push_back(p);
  queued.Clear();
  pending.Clear();
  for (TqelHTTP2_Request* p : items) {
    if (aKeepUnprocessed && p->FUnprocessed) {
      kept.push_back(p);
    } else {
      // One another thread is writing finds itself gone from the lists and reports nothing.
      std::unique_ptr<TqelHTTP2_Request> taken = DoTakeItem(p);
      if (aTaken) aTaken->push_back(std::move(taken));
    }
  }
  for (TqelHTTP2_Request* p : kept) queued.AddItem(p);
}

void TqelHTTP2CLient_Base::DoDropPendingRequests(const std::string& aReason) {
  TqelTCPConnectionRef ref = ReadyConnection();
  auto* c = AsHTTP2(ref.get());
  std::vector<std::unique_ptr<TqelHTTP2_Request>> dropped;
  {
    std::vector<std::string> ids;
    {
      std::lock_guard<std::mutex> lock(FItemLock);
      for (int i = 0; auto* p = RequestsPending().GetItemAs<TqelHTTP2_Request>(i); ++i)
        ids.push_back(p->ID());
    }
    for (const std::string& id : ids)
      if (auto item = DoRemovePendingRequest(id)) dropped.push_back(std::move(item));
  }
  for (auto& item : dropped) DoRequestException(c, *item, aReason, rfCancelled);
}

void TqelHTTP2CLient_Base::DoRequeuePendingRequests() {
  std::lock_guard<std::mutex> lock(FItemLock);
  TqelHTTP2_Requests& pending = RequestsPending();
  for (int i = 0; auto* p = pending.GetItemAs<TqelHTTP2_Request>(i); ++i) Requests().AddExisting(p);
}

void TqelHTTP2CLient_Base::DoRequestException(TqelHTTP2ConnectionClient* Connection,
                                              const TqelHTTP2_Request& aItem,
                                              const std::string& aMessage,
                                              TqelHTTP2RequestFailure aFailure,
                                              std::exception_ptr aCause) {
  // Its observer hears it (the events' observer raises OnHTTP2Exception), once.
  if (auto* s = SubmittedOf(aItem.Request())) s->Fail(aFailure, aMessage, aCause, Connection);
}

void TqelHTTP2CLient_Base::DoResendUnprocessed(TqelHTTP2ConnectionClient* Connection,
                                               std::unique_ptr<TqelHTTP2_Request> aItem,
                                               const std::string& aReason,
                                               TqelHTTP2RequestFailure aFailure, bool aCounted) {
  if (!aItem) return;
  if (aCounted) {
    if (aItem->FResends >= kMaxResends) {
      DoRequestException(Connection, *aItem,
                         "The server did not process the request (" + aReason + ") in " +
                             std::to_string(kMaxResends + 1) + " tries; it is not sent again.",
                         aFailure);
      return;
    }
    ++aItem->FResends;
  }
  aItem->FUnprocessed = true;
  // Out of both lists on its way back, it was not seen by the time-outs' last look.
  const uint64_t deadline = aItem->FDeadline;
  {
    std::lock_guard<std::mutex> lock(FItemLock);
    // Cancelled while it was out of the lists on its way back: it ends instead.
    const auto missed = std::find(FCancelMisses.begin(), FCancelMisses.end(), aItem->ID());
    if (missed == FCancelMisses.end()) {
      Requests().AddExisting(aItem.release());
      if (deadline) DoStartTimeouts(deadline);
      return;
    }
    FCancelMisses.erase(missed);
  }
  DoRequestException(Connection, *aItem, "Cancelled: the application cancelled the request.",
                     rfCancelled);
}

void TqelHTTP2CLient_Base::DoEndRequests(TqelHTTP2ConnectionClient* Connection) {
  std::vector<std::unique_ptr<TqelHTTP2_Request>> ended;
  DoClearRequests(true, &ended);
  for (auto& item : ended) {
    std::string text;
    const TqelHTTP2RequestFailure failure = Connection->LostRequest(item->ID(), text);
    DoRequestException(Connection, *item, text, failure);
  }
}

void TqelHTTP2CLient_Base::DoCountLostRequests(TqelHTTP2ConnectionClient* Connection) {
  // The application's own disconnect is no try.
  if (Connection->CloseCause() == rfCancelled) return;
  std::vector<std::string> out;  // out of tries
  {
    std::lock_guard<std::mutex> lock(FItemLock);
    for (int i = 0; auto* p = RequestsPending().GetItemAs<TqelHTTP2_Request>(i); ++i)
      if (++p->FResends > kMaxResends) out.push_back(p->ID());
  }
  for (const std::string& id : out) {
    auto item = DoRemovePendingRequest(id);
    if (!item) continue;
    std::string text;
    const TqelHTTP2RequestFailure failure = Connection->LostRequest(id, text);
    DoRequestException(
        Connection, *item,
        text + " (" + std::to_string(kMaxResends + 1) + " tries; it is not sent again)", failure);
  }
}

std::vector<std::string> TqelHTTP2CLient_Base::DoWaitingIDs() {
  std::lock_guard<std::mutex> lock(FItemLock);
  std::vector<std::string> ids;
  for (int i = 0; auto* p = Requests().GetItemAs<TqelHTTP2_Request>(i); ++i) ids.push_back(p->ID());
  for (int i = 0; auto* p = RequestsPending().GetItemAs<TqelHTTP2_Request>(i); ++i)
    ids.push_back(p->ID());
  return ids;
}

void TqelHTTP2CLient_Base::DoConnectFailed(const std::string& aMessage, std::exception_ptr E,
                                           const std::vector<std::string>& aIDs) {
  if (IsDestroying() || aIDs.empty()) return;
  // A server that accepted and then reset or aborted the connection had let it be made.
  bool cut = false;
  try {
    if (E) std::rethrow_exception(E);
  } catch (const EIdSocketError& S) {
    cut = S.LastError() == Id_WSAECONNRESET || S.LastError() == Id_WSAECONNABORTED;
  } catch (...) {
  }
  DoNotifyHTTP2PendingRequests(nullptr);
  const bool clear = FPendingRequestsClear.load();
  const std::unordered_set<std::string> waited(aIDs.begin(), aIDs.end());
  std::vector<std::unique_ptr<TqelHTTP2_Request>> ended;
  bool kept = false;
  {
    std::lock_guard<std::mutex> lock(FItemLock);
    TqelHTTP2_Requests& queued = Requests();
    TqelHTTP2_Requests& pending = RequestsPending();
    // An item may be in both lists (sent before, queued again): each counts once.
    std::vector<TqelHTTP2_Request*> items, out;
    for (int i = 0; auto* p = queued.GetItemAs<TqelHTTP2_Request>(i); ++i)
      if (waited.count(p->ID())) items.push_back(p);
    for (int i = 0; auto* p = pending.GetItemAs<TqelHTTP2_Request>(i); ++i)
      if (waited.count(p->ID()) && !queued.GetItem(p->ID())) items.push_back(p);
    for (TqelHTTP2_Request* p : items) {
      if (clear || ++p->FResends > kMaxResends)
        out.push_back(p);
      else
        kept = true;
    }
    for (TqelHTTP2_Request* p : out) {
      if (pending.GetItem(p->ID())) pending.ExtractItem(p->ID()).release();
      ended.push_back(DoTakeItem(p));
    }
  }
  const std::string tries =
      clear ? std::string()
            : " (" + std::to_string(kMaxResends + 1) + " tries; it is not sent again)";
  const std::string text =
      (cut ? "The connection was cut right after it was made: " : "Could not connect: ") +
      aMessage + tries;
  for (auto& item : ended)
    DoRequestException(nullptr, *item, text, cut ? rfConnectionClosed : rfConnectFailed, E);
  if (kept && FPendingRequestsReconnect.load()) AddCommand(tcmActive);
}
