#include "http2/qelHTTP2_Client.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "http2/engine/qelHTTP2_Const.h"
#include "platform/Dispatch.h"
#include "tcp/qelBase_Helpers.h"

namespace {

constexpr int64_t kCopyBufferSize = 1048576;
constexpr int kSynchronousWaitMs = 10000;
// A request the server answers with 401 again and again is given up after this many retries.
constexpr int kMaxAuthorizations = 3;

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

}  // namespace

// The data of one notification, owned by it until the handler has run. Everything a queued
// handler needs is copied or referenced here, so nothing points into the reading engine.
class TqelHTTP2_EventData : public TObject {
  HALYARD_RECYCLED(TqelHTTP2_EventData)
 public:
  TqelTCPConnectionRef Connection;
  // The request an answer, fragment or failure belongs to.
  Th2Methods Method = h2meGet;
  std::string URL;      // the path as sent
  std::string FullURL;  // the URL the application gave, for naming the request
  std::unique_ptr<TqelHTTP2Request> Options;
  // A response: its header lines, a promise's lines, its body, its status.
  std::unique_ptr<TStringList> Headers;
  std::unique_ptr<TStringList> PushPromise;
  TIdBytes Body;
  bool HasBody = false;
  // The queued request a 401 answered (null for a synchronous one).
  std::unique_ptr<TqelHTTP2_Request> Item;
  // A failure.
  std::string Text;
  std::exception_ptr E;
  std::unique_ptr<TqelHTTP2GoAwayProperty> GoAway;
  std::unique_ptr<TqelHTTP2RSTStreamProperty> RSTStream;
  // Kinds whose raiser waits for the handler: the objects stay valid meanwhile.
  TqelHTTP2_Frame_PushPromise* PushPromiseFrame = nullptr;
  TStringList* HeaderLines = nullptr;
};

// The pending notifications of one kind, and whose drain they wait for.
class TqelHTTP2_NotifyList : public TqelEventList<TqelHTTP2_EventData> {
 public:
  TqelHTTP2_NotifyList(TqelHTTP2CLient_Base* aClient, int aKind) : FClient(aClient), FKind(aKind) {}
  TqelHTTP2CLient_Base* const FClient;
  const int FKind;
};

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

std::unique_ptr<TqelHTTP2_Request> CloneRequest(TqelHTTP2_Request& aItem) {
  auto c = std::make_unique<TqelHTTP2_Request>();
  c->SetID(aItem.ID());
  c->SetMethod(aItem.Method());
  c->SetURL(aItem.URL());
  c->SetTarget(aItem.Target());
  c->SetRequest(aItem.Request());
  c->SetSharedSource(aItem.SharedSource());  // the body is shared, not copied
  c->FResends = aItem.FResends;
  c->FAuthorizations = aItem.FAuthorizations;
  c->FDeadline = aItem.FDeadline;
  return c;
}

TqelHTTP2_Request* TqelHTTP2_Requests::AddRequest(Th2Methods aMethod, const std::string& aURL,
                                                  const TqelHTTP2Target& aTarget,
                                                  const TqelHTTP2Request& aRequest,
                                                  std::shared_ptr<TStream> aSource) {
  auto item = std::make_unique<TqelHTTP2_Request>(aRequest);
  item->SetID(NewGuid());
  item->SetMethod(aMethod);
  item->SetURL(aURL);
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
  // Requests queued by an event handler wake the request thread once for the whole run of
  // events, and only when the thread that ran it does not write them itself.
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

TqelHTTP2_Request* TqelHTTP2_Requests::WaitRequest(const std::function<bool()>& aStop) {
  std::unique_lock<std::mutex> lock(FWaitLock);
  TqelHTTP2_Request* item = nullptr;
  FWaitCond.wait(lock, [&] {
    if (aStop()) return true;
    item = GetRequest();
    return item != nullptr;
  });
  return aStop() ? nullptr : item;
}

void TqelHTTP2_Requests::SetEnabled(bool aValue) {
  FEnabled.store(aValue);
  Signal();
}

void TqelHTTP2_Requests::Signal() {
  std::lock_guard<std::mutex> lock(FWaitLock);
  FWaitCond.notify_all();
}

// ------------------------------------------------------------------ request thread

TqelHTTP2_ThreadRequests::TqelHTTP2_ThreadRequests(TqelHTTP2CLient_Base* aClient,
                                                   TqelHTTP2_Requests* aRequests,
                                                   TqelHTTP2_Requests* aRequestsPending)
    : TThread(false), FClient(aClient), FRequests(aRequests), FRequestsPending(aRequestsPending) {
  AfterConstruction();
}

TqelHTTP2_ThreadRequests::~TqelHTTP2_ThreadRequests() {
  TerminateAndJoin();
}

void TqelHTTP2_ThreadRequests::Terminate() {
  TThread::Terminate();
  FRequests->Signal();
}

void TqelHTTP2_ThreadRequests::Execute() {
  NameThreadForDebugging("h2 requests");
  while (!Terminated()) {
    if (!FRequests->WaitRequest([this] { return Terminated(); })) continue;
    // Everything queued meanwhile is written in one run, and the reader thread is woken once
    // for all of it (its writes then leave in one go).
    TqelWakeBatch batch;
    FClient->DoWriteQueued(kRequestRun, true, [this] { return Terminated(); });
  }
}

// ------------------------------------------------------------------ component

TqelHTTP2CLient_Base::TqelHTTP2CLient_Base(TObject* AOwner)
    : TqelTCPCLient_Base(AOwner),
      FRequest(std::make_unique<TqelHTTP2Request>()),
      FSettings(std::make_unique<TqelHTTP2Settings>()) {
  SetNotifyEvents(neAsynchronous);
  SetTCPMode(tcpmCommands);
  DoSetHTTP2Defaults();
}

TqelHTTP2CLient_Base::~TqelHTTP2CLient_Base() {
  DoShutdown();
}

void TqelHTTP2CLient_Base::DoShutdown() {
  if (FShutDown) return;
  FShutDown = true;
  BeginDestroy();
  // Nothing of ours may run once our members start to go: the request thread, then the
  // reader thread (with the TCP client) and the timers end here.
  DoStopTimeouts();
  DoStopThreadRequests();
  TqelHTTP2ConnectionClient* c;
  {
    std::lock_guard<std::mutex> lock(FHTTP2Lock);
    c = FHTTP2Connection;
    FHTTP2Connection = nullptr;
    FHTTP2Ready = false;
  }
  if (c) {
    // Ours to release, not the TCP client's.
    std::lock_guard<std::recursive_mutex> lock(FConnectionLock);
    if (FTCPConnection == c) FTCPConnection = nullptr;
  }
  DestroyClient();
  if (c) DoReleaseConnection(c);
  DoClearRequests(false);
  // A handler destroying its component may have queued a request or raised an event first:
  // the wake-ups this thread holds for it must not be sent to a freed object.
  TqelWakeBatch::Forget(static_cast<TqelTCPCLient_Base*>(this));
  {
    std::lock_guard<std::mutex> lock(FQueuesLock);
    TqelWakeBatch::Forget(FRequests.get());
    TqelWakeBatch::Forget(FRequestsPending.get());
    for (auto& list : FNotifyLists) TqelWakeBatch::Forget(list.get());
  }
}

void TqelHTTP2CLient_Base::DoSetHTTP2Defaults() {
  SetTLS(true);
  TStringList* alpn = TLSOptions()->ALPNProtocols();
  if (alpn->IndexOf("h2") < 0) alpn->Add("h2");
  TLSOptions()->SetVersion(tls1_2);
}

TqelHTTP2_Requests& TqelHTTP2CLient_Base::Requests() {
  if (TqelHTTP2_Requests* made = FRequestsMade.load(std::memory_order_acquire)) return *made;
  std::lock_guard<std::mutex> lock(FQueuesLock);
  if (!FRequests) FRequests = std::make_unique<TqelHTTP2_Requests>();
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

TqelHTTP2ConnectionClient* TqelHTTP2CLient_Base::AsHTTP2(TqelTCPConnection* aConnection) {
  return FastCast<TqelHTTP2ConnectionClient>(aConnection);
}

TqelHTTP2ConnectionClient* TqelHTTP2CLient_Base::HTTP2Connection() {
  std::lock_guard<std::mutex> lock(FHTTP2Lock);
  return FHTTP2Connection;
}

TqelTCPConnectionRef TqelHTTP2CLient_Base::ReadyConnection() {
  std::lock_guard<std::mutex> lock(FHTTP2Lock);
  return TqelTCPConnectionRef(FHTTP2Ready ? FHTTP2Connection.load() : nullptr);
}

void TqelHTTP2CLient_Base::DoForgetConnection(TqelHTTP2ConnectionClient* aConnection) {
  {
    // The reader thread stops handing it octets.
    std::lock_guard<std::recursive_mutex> lock(FConnectionLock);
    if (FTCPConnection == aConnection) FTCPConnection = nullptr;
  }
  // It no longer has a transport: handlers that still hold it find a closed connection.
  aConnection->SetTCPConnection(nullptr);
}

void TqelHTTP2CLient_Base::DoReleaseConnection(TqelHTTP2ConnectionClient* aConnection) {
  DoForgetConnection(aConnection);
  aConnection->Free();  // the creator's reference; notifications still pending hold theirs
}

// ------------------------------------------------------------------ request methods

void TqelHTTP2CLient_Base::Head(const std::string& aURL) {
  DoQueueRequest(h2meHead, aURL, nullptr, nullptr);
}
void TqelHTTP2CLient_Base::Get(const std::string& aURL) {
  DoQueueRequest(h2meGet, aURL, nullptr, nullptr);
}
void TqelHTTP2CLient_Base::Get(const std::string& aURL, TStream* aResponseContent) {
  DoQueueRequest(h2meGet, aURL, nullptr, aResponseContent);
}
void TqelHTTP2CLient_Base::Post(const std::string& aURL, TStream* aSource) {
  DoQueueRequest(h2mePost, aURL, aSource, nullptr);
}
void TqelHTTP2CLient_Base::Post(const std::string& aURL, TStream* aSource,
                                TStream* aResponseContent) {
  DoQueueRequest(h2mePost, aURL, aSource, aResponseContent);
}
void TqelHTTP2CLient_Base::Options(const std::string& aURL) {
  DoQueueRequest(h2meOptions, aURL, nullptr, nullptr);
}
void TqelHTTP2CLient_Base::Options(const std::string& aURL, TStream* aResponseContent) {
  DoQueueRequest(h2meOptions, aURL, nullptr, aResponseContent);
}
void TqelHTTP2CLient_Base::Trace(const std::string& aURL) {
  DoQueueRequest(h2meTrace, aURL, nullptr, nullptr);
}
void TqelHTTP2CLient_Base::Trace(const std::string& aURL, TStream* aResponseContent) {
  DoQueueRequest(h2meTrace, aURL, nullptr, aResponseContent);
}
void TqelHTTP2CLient_Base::Put(const std::string& aURL, TStream* aSource) {
  DoQueueRequest(h2mePut, aURL, aSource, nullptr);
}
void TqelHTTP2CLient_Base::Put(const std::string& aURL, TStream* aSource,
                               TStream* aResponseContent) {
  DoQueueRequest(h2mePut, aURL, aSource, aResponseContent);
}
void TqelHTTP2CLient_Base::Delete(const std::string& aURL) {
  DoQueueRequest(h2meDelete, aURL, nullptr, nullptr);
}
void TqelHTTP2CLient_Base::Delete(const std::string& aURL, TStream* aResponseContent) {
  DoQueueRequest(h2meDelete, aURL, nullptr, aResponseContent);
}
void TqelHTTP2CLient_Base::Connect(const std::string& aURL) {
  DoQueueRequest(h2meConnect, aURL, nullptr, nullptr);
}
void TqelHTTP2CLient_Base::Connect(const std::string& aURL, TStream* aResponseContent) {
  DoQueueRequest(h2meConnect, aURL, nullptr, aResponseContent);
}
void TqelHTTP2CLient_Base::Patch(const std::string& aURL, TStream* aSource) {
  DoQueueRequest(h2mePatch, aURL, aSource, nullptr);
}
void TqelHTTP2CLient_Base::Patch(const std::string& aURL, TStream* aSource,
                                 TStream* aResponseContent) {
  DoQueueRequest(h2mePatch, aURL, aSource, aResponseContent);
}

void TqelHTTP2CLient_Base::Post(const std::string& aURL, std::shared_ptr<TStream> aSource,
                                TStream* aResponseContent) {
  DoQueueSharedRequest(h2mePost, aURL, std::move(aSource), aResponseContent);
}
void TqelHTTP2CLient_Base::Put(const std::string& aURL, std::shared_ptr<TStream> aSource,
                               TStream* aResponseContent) {
  DoQueueSharedRequest(h2mePut, aURL, std::move(aSource), aResponseContent);
}
void TqelHTTP2CLient_Base::Patch(const std::string& aURL, std::shared_ptr<TStream> aSource,
                                 TStream* aResponseContent) {
  DoQueueSharedRequest(h2mePatch, aURL, std::move(aSource), aResponseContent);
}

void TqelHTTP2CLient_Base::Ping() {
  TqelTCPConnectionRef ref = ReadyConnection();
  auto* c = AsHTTP2(ref.get());
  if (!c) return;
  try {
    c->Ping();
  } catch (const std::exception& E) {
    DoException(c, E.what(), std::current_exception());
  }
}

void TqelHTTP2CLient_Base::Close(Th2ErrorCodes aCode, const std::string& aDescription) {
  TqelTCPConnectionRef ref = ReadyConnection();
  auto* c = AsHTTP2(ref.get());
  if (!c) return;
  try {
    c->Close(aCode, aDescription);
  } catch (const std::exception& E) {
    DoException(c, E.what(), std::current_exception());
  }
}

void TqelHTTP2CLient_Base::Disconnect() {
  TqelTCPConnectionRef ref = ReadyConnection();
  if (auto* c = AsHTTP2(ref.get())) {
    // Asked for: not a refusal by the server (requests it hands back are not a try).
    c->SetCloseCause(rfCancelled, "Cancelled: the application disconnected.");
    c->Disconnect();
  }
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
  // The URL is split here, once: the connection, the request thread and the headers use the
  // parts.
  const TqelHTTP2Target target = TqelHTTP2Target::Parse(aURL);
  if (aResponseContent) {
    // The options are taken now, as for a queued request.
    TqelHTTP2Request options;
    {
      std::lock_guard<std::mutex> lock(FQueueLock);
      DoPrepareConnection(target, false);
      options.Assign(FRequest.get());
    }
    const int timeout = ConnectTimeout() > 0 ? ConnectTimeout() : kSynchronousWaitMs;
    if (!DoWaitConnected(timeout)) return;
    DoRequest(aMethod, target, aSource, aResponseContent, "", options);
    return;
  }
  std::lock_guard<std::mutex> lock(FQueueLock);
  DoPrepareConnection(target, true);
  DoStartThreadRequests();
  Requests().AddRequest(aMethod, aURL, target, *FRequest, std::move(aSource));
  if (FRequest->Timeout() > 0) DoStartTimeouts();
}

void TqelHTTP2CLient_Base::DoStartTimeouts() {
  std::lock_guard<std::mutex> lock(FTimeoutLock);
  if (FTimeoutThread.joinable() || FTimeoutStop) return;
  FTimeoutThread = std::thread([this] {
    TThread::NameThreadForDebugging("h2 timeouts");
    std::unique_lock<std::mutex> wait(FTimeoutLock);
    // A time-out is met within this much; the scan costs little beside it.
    while (!FTimeoutWake.wait_for(wait, std::chrono::milliseconds(20),
                                  [this] { return FTimeoutStop; })) {
      wait.unlock();
      DoCheckTimeouts();
      wait.lock();
    }
  });
}

void TqelHTTP2CLient_Base::DoStopTimeouts() {
  {
    std::lock_guard<std::mutex> lock(FTimeoutLock);
    FTimeoutStop = true;
  }
  FTimeoutWake.notify_all();
  if (FTimeoutThread.joinable()) FTimeoutThread.join();
}

void TqelHTTP2CLient_Base::DoCheckTimeouts() {
  if (IsDestroying()) return;
  const uint64_t now = GetTickCount64();
  std::vector<std::unique_ptr<TqelHTTP2_Request>> expired;
  {
    std::lock_guard<std::mutex> lock(FItemLock);
    TqelHTTP2_Requests& queued = Requests();
    TqelHTTP2_Requests& pending = RequestsPending();
    std::vector<TqelHTTP2_Request*> due;
    for (int i = 0; auto* p = pending.GetItemAs<TqelHTTP2_Request>(i); ++i)
      if (p->FDeadline && now >= p->FDeadline) due.push_back(p);
    for (int i = 0; auto* p = queued.GetItemAs<TqelHTTP2_Request>(i); ++i)
      if (p->FDeadline && now >= p->FDeadline && !pending.GetItem(p->ID())) due.push_back(p);
    for (TqelHTTP2_Request* p : due) {
      if (pending.GetItem(p->ID())) pending.ExtractItem(p->ID()).release();
      expired.push_back(DoTakeItem(p));
    }
  }
  if (expired.empty()) return;
  TqelTCPConnectionRef ref = ReadyConnection();
  auto* c = AsHTTP2(ref.get());
  for (auto& item : expired) {
    if (c) c->CancelRequest(item->ID());
    const uint64_t timeout = item->Request().Timeout();
    DoRequestException(c, *item, "The request timed out after " + std::to_string(timeout) + " ms.",
                       rfTimeout);
  }
}

void TqelHTTP2CLient_Base::DoPrepareConnection(const TqelHTTP2Target& aTarget,
                                               bool aAsynchronous) {
  const std::string& host = aTarget.Host;
  const int port = aTarget.Port;
  if (aTarget.Valid) {
    const bool other = host != Host() || port != Port();
    if (other) DoDropPendingRequests("Cancelled: the client connects to another server.");
    // Whether a connection stands, as far as this component knows: the TCP client's own
    // state belongs to the reader thread, which may be connecting it right now. It may change
    // right after, with or without a lock around the reading.
    const bool connected = FHTTP2Connection.load() != nullptr;
    if (!connected) {
      DoSetHostAndActivate(host, port, aAsynchronous);
    } else if (other) {
      // Nothing more goes out on the old connection, and what is queued for the new server
      // survives the disconnection this change causes. The new server is set before the
      // disconnect is queued: the reader thread reconnects as soon as it has served it.
      Requests().SetEnabled(false);
      if (Host() != host) SetHost(host);
      if (Port() != port) SetPort(port);
      FHostChange.store(true);
      AddCommand(tcmNotActive);
      DoSetHostAndActivate(host, port, aAsynchronous);
    }
  }
  FRequest->SetHost(Host());
}

void TqelHTTP2CLient_Base::DoSetHostAndActivate(const std::string& aHost, int aPort,
                                                bool /*aAsynchronous*/) {
  // Written only when they change: the reader thread reads them while it connects.
  if (Host() != aHost) SetHost(aHost);
  if (Port() != aPort) SetPort(aPort);
  // In command mode every connect runs on the reader thread, also for a synchronous request
  // (which then waits for the connection): the TCP client is never driven from two threads.
  if (TCPMode() == tcpmCommands)
    AddCommand(tcmActive);
  else
    SetActive(true);
}

bool TqelHTTP2CLient_Base::DoWaitConnected(int aTimeoutMs) {
  TqelWakeBatch::Flush();  // the connect this waits for may be among the held-back wake-ups
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  const std::string host = Host();
  const int port = Port();
  // Connected to the server the request is for (not to one it is leaving).
  auto ready = [&] { return FHTTP2Ready && FConnectedHost == host && FConnectedPort == port; };
  int failures;
  {
    std::lock_guard<std::mutex> lock(FHTTP2Lock);
    if (ready()) return true;
    failures = FConnectFailures;
  }
  const bool main = IsMainThread();
  while (std::chrono::steady_clock::now() < deadline) {
    std::unique_lock<std::mutex> lock(FHTTP2Lock);
    if (ready()) return true;
    if (FConnectFailures != failures) return false;  // the connect failed
    if (main) {
      // Events posted meanwhile (the connect among them) are delivered while we wait.
      lock.unlock();
      CheckSynchronize(10);
    } else {
      FHTTP2Cond.wait_until(lock, deadline);
    }
  }
  std::lock_guard<std::mutex> lock(FHTTP2Lock);
  return ready();
}

void TqelHTTP2CLient_Base::DoStartThreadRequests() {
  if (FThreadRequestsUp.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(FThreadLock);
  if (FThreadRequests || IsDestroying()) return;
  FThreadRequests =
      std::make_unique<TqelHTTP2_ThreadRequests>(this, &Requests(), &RequestsPending());
  FThreadRequestsUp.store(true, std::memory_order_release);
}

void TqelHTTP2CLient_Base::DoStopThreadRequests() {
  std::unique_ptr<TqelHTTP2_ThreadRequests> thread;
  {
    std::lock_guard<std::mutex> lock(FThreadLock);
    thread = std::move(FThreadRequests);
    FThreadRequestsUp.store(false, std::memory_order_release);
  }
  if (!thread) return;
  thread->Terminate();
  if (thread->ThreadID() == std::this_thread::get_id()) {
    // Stopped from inside itself: it ends when it returns; it is joined later.
    std::lock_guard<std::mutex> lock(FThreadLock);
    FThreadRequestsEnded = std::move(thread);
    return;
  }
  thread->WaitFor();
  thread.reset();
  std::lock_guard<std::mutex> lock(FThreadLock);
  FThreadRequestsEnded.reset();
}

// ------------------------------------------------------------------ writing requests

namespace {
// The components whose queued requests this thread is writing, innermost first: a handler
// run meanwhile (one that waits for a synchronous answer pumps events) must not start a
// second run for the same component, which would overtake the request being written.
struct TWritingQueued {
  const void* Client;
  TWritingQueued* Outer;
};
thread_local TWritingQueued* tWritingQueued = nullptr;
}  // namespace

bool TqelHTTP2CLient_Base::DoWriteQueued(int aLimit, bool aWait,
                                         const std::function<bool()>& aStop) {
  for (TWritingQueued* w = tWritingQueued; w; w = w->Outer)
    if (w->Client == this) return false;
  // One writer at a time keeps the requests in the order they were queued.
  std::unique_lock<std::mutex> turn(FWriteQueuedLock, std::defer_lock);
  if (aWait)
    turn.lock();
  else if (!turn.try_lock())
    return false;
  struct TMark {
    TWritingQueued Here;
    explicit TMark(const void* aClient) : Here{aClient, tWritingQueued} { tWritingQueued = &Here; }
    ~TMark() { tWritingQueued = Here.Outer; }
  } mark(this);
  TqelHTTP2_Requests& queued = Requests();
  TqelHTTP2_Requests& pending = RequestsPending();
  // One turn of the item lock between two requests: it gives back the one just written and
  // takes the next. aStop is asked under it, so it must be a plain check.
  std::unique_lock<std::mutex> items(FItemLock);
  TqelHTTP2_Request* item = nullptr;
  for (int n = 0;; ++n) {
    if (item) {
      item->FInUse = false;
      if (item->FOrphaned) delete item;
      item = nullptr;
    }
    if (n >= aLimit) return queued.GetRequest() == nullptr;
    if (aStop && aStop()) return false;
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
  }
}

void TqelHTTP2CLient_Base::DoWriteQueuedHere() {
  // The wake-up of the request thread this thread's batch holds is dropped once nothing is
  // left for it.
  if (DoWriteQueued(TqelHTTP2_ThreadRequests::kRequestRun, false, nullptr))
    TqelWakeBatch::Forget(&Requests());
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
  if (!DoRequest(aItem.Method(), target, aItem.SharedSource(), nullptr, aItem.ID(),
                 aItem.Request())) {
    if (auto item = DoRemovePendingRequest(aItem.ID()))
      DoRequestException(
          c, *item,
          LastRequestError().empty() ? "The request could not be sent." : LastRequestError());
  }
}

bool TqelHTTP2CLient_Base::DoRequest(Th2Methods aMethod, const TqelHTTP2Target& aTarget,
                                     const std::shared_ptr<TStream>& aSource,
                                     TStream* aResponseContent, const std::string& aID,
                                     const TqelHTTP2Request& aOptions) {
  if (!aTarget.Valid) return false;
  const std::string& path = aTarget.Path;
  TqelTCPConnectionRef ref = ReadyConnection();
  auto* c = AsHTTP2(ref.get());
  if (!c) return false;
  // The connection records method, path and ID in the options it is given: a copy, which
  // an asynchronous request hands over whole.
  auto owned = std::make_unique<TqelHTTP2Request>(aOptions);
  TqelHTTP2Request& options = *owned;
  options.SetID(aID);
  options.SetHost(aTarget.Host);
  try {
    if (!aResponseContent) {
      c->Send(aMethod, path, aSource, std::move(owned));
      return true;
    }
    switch (aMethod) {
      case h2meHead:
        c->Head(path, &options);
        break;
      case h2meGet:
        c->Get(path, aResponseContent, &options);
        break;
      case h2meOptions:
        c->Options(path, aResponseContent, &options);
        break;
      case h2meTrace:
        c->Trace(path, aResponseContent, &options);
        break;
      case h2meDelete:
        c->Delete(path, aResponseContent, &options);
        break;
      case h2meConnect:
        c->Connect(path, aResponseContent, &options);
        break;
      case h2mePost:
      case h2mePut:
      case h2mePatch:
        c->SendShared(aMethod, path, aSource, aResponseContent, &options);
        break;
    }
  } catch (const std::exception& E) {
    // The connection is dropped and rebuilt by the next request; the caller reports the
    // request.
    LastRequestError() = E.what();
    AddCommand(tcmNotActive);
    return false;
  }
  return true;
}

// ------------------------------------------------------------------ queue bookkeeping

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

void TqelHTTP2CLient_Base::DoDisposeRequest(std::unique_ptr<TqelHTTP2_Request> aItem) {
  aItem.reset();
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
                                              TqelHTTP2RequestFailure aFailure) {
  DoNotifyHTTP2Exception(Connection, aMessage,
                         std::make_exception_ptr(TqelHTTP2RequestException(
                             aMessage, aItem.Method(), aItem.URL(), aItem.ID(), aFailure)));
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
  std::lock_guard<std::mutex> lock(FItemLock);
  Requests().AddExisting(aItem.release());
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

// ------------------------------------------------------------------ TCP client hooks

void TqelHTTP2CLient_Base::DoConnectedEvent(TObject* Sender) {
  if (IsDestroying()) return;
  TqelTCPCLient_Base::DoConnectedEvent(Sender);  // socket options; DoCreateConnection is empty
  DoStopWatchDog();
  auto* c = new TqelHTTP2ConnectionClient();
  c->SetTransport(trpHTTP2);
  c->OnBeforeDisconnect = [this](TObject* Sender) { DoBeforeDisconnectEvent(Sender); };
  c->OnCommand = [this](TObject*, TqelHTTP2ConnectionClient* conn, TqelTCPCommands cmd,
                        const TIdBytes& bytes) { DoConnectionCommand(conn, cmd, bytes); };
  c->SetOutputTracked(true);  // DoAfterCommand reports written octets
  c->OnConnect = [this](TObject*, TqelHTTP2ConnectionClient* conn) { DoConnectionConnect(conn); };
  c->OnGoAway = [this](TObject*, TqelHTTP2ConnectionClient* conn, TqelHTTP2GoAwayProperty* g) {
    DoConnectionGoAway(conn, g);
  };
  c->OnRSTStream = [this](TObject*, TqelHTTP2ConnectionClient* conn,
                          TqelHTTP2RSTStreamProperty* r) { DoConnectionRSTStream(conn, r); };
  c->OnStreamResponse = [this](TObject*, TqelHTTP2ConnectionClient* conn,
                               TqelHTTP2_StreamResponse* s) {
    DoConnectionStreamResponse(conn, s);
  };
  c->OnStreamResponseFragment = [this](TObject*, TqelHTTP2ConnectionClient* conn,
                                       TqelHTTP2_StreamResponse* s, const TIdBytes& b) {
    DoConnectionStreamResponseFragment(conn, s, b);
  };
  c->OnPushPromise = [this](TObject*, TqelHTTP2ConnectionClient* conn,
                            TqelHTTP2_Frame_PushPromise* p,
                            bool& cancel) { DoConnectionPushPromise(conn, p, cancel); };
  c->OnBeforeRequest = [this](TObject*, TqelHTTP2ConnectionClient* conn, TStringList& headers) {
    DoConnectionBeforeRequest(conn, headers);
  };
  c->WantsBeforeRequest = [this] { return static_cast<bool>(OnHTTP2BeforeRequest); };
  c->OnUnprocessedRequest = [this](TObject*, TqelHTTP2ConnectionClient* conn,
                                   const std::string& id) { DoConnectionUnprocessed(conn, id); };
  c->OnRequestFailed = [this](TObject*, TqelHTTP2ConnectionClient* conn, const std::string& id,
                              TqelHTTP2RequestFailure failure, const std::string& text) {
    DoConnectionRequestFailed(conn, id, failure, text);
  };
  {
    std::lock_guard<std::mutex> lock(FHTTP2Lock);
    FHTTP2Connection = c;  // the creator's reference
    FConnectedHost = Host();
    FConnectedPort = Port();
  }
  SetConnection(c);
  try {
    c->SetTLS(TLS());
    c->SetHost(Host());
    c->SetPort(Port());
    c->DoStartHTTP2(TCPClient(), FSettings.get());
    {
      // Requests may be written from now on (the preface and SETTINGS are queued first).
      std::lock_guard<std::mutex> lock(FHTTP2Lock);
      FHTTP2Ready = true;
    }
    DoRequeuePendingRequests();
    DoNotifyHTTP2Connect(c);
    DoStartThreadRequests();
    DoStartHeartBeat();
    Requests().SetEnabled(true);
  } catch (const std::exception& E) {
    DoException(c, E.what(), std::current_exception());
  }
  std::lock_guard<std::mutex> lock(FHTTP2Lock);
  FHTTP2Cond.notify_all();
}

void TqelHTTP2CLient_Base::DoAfterCommand(TqelTCPCommands aCommand) {
  if (aCommand == tcmActive) {
    Requests().SetEnabled(true);
  } else if (aCommand == tcmNotActive) {
    Requests().SetEnabled(false);
  } else if (aCommand == tcmWriteBytes) {
    // Written octets make room for request bodies held back.
    TqelTCPConnectionRef ref = CurrentConnection();
    if (auto* c = AsHTTP2(ref.get())) c->OutputTaken();
  }
}

void TqelHTTP2CLient_Base::DoNotifyTCPDisconnect(TqelTCPConnection* Connection) {
  if (IsDestroying()) return;
  Requests().SetEnabled(false);
  DoStopThreadRequests();
  DoStopHeartBeat();
  TqelHTTP2ConnectionClient* c = nullptr;
  {
    std::lock_guard<std::mutex> lock(FHTTP2Lock);
    TqelHTTP2ConnectionClient* current = FHTTP2Connection;
    if (current && (!Connection || Connection == current)) {
      c = current;
      FHTTP2Connection = nullptr;
      FHTTP2Ready = false;
    }
    FHTTP2Cond.notify_all();
  }
  if (!c) return;  // not ours, or reported already
  FDisconnecting.store(true);
  DoForgetConnection(c);
  // Released once, also when a handler called directly (neNoSync) raises.
  struct TRelease {
    TqelHTTP2CLient_Base& Client;
    TqelHTTP2ConnectionClient* Connection;
    ~TRelease() {
      Client.DoReleaseConnection(Connection);
      Client.FDisconnecting.store(false);
    }
  } release{*this, c};
  if (WatchDog()->Enabled() &&
      (WatchDog()->Attempts() <= 0 || WatchDogAttempts() < WatchDog()->Attempts()))
    DoStartWatchDog();
  DoNotifyHTTP2Disconnect(c);
  // A disconnection asked for by a change of server: the queued requests are for the next
  // one, whose connect is queued already.
  if (FHostChange.exchange(false)) {
    AddCommand(tcmActive);  // a no-op when the queued connect has already run
    return;
  }
  if (RequestsCount() == 0 && RequestsPendingCount() == 0) return;
  DoNotifyHTTP2PendingRequests(c);
  if (FPendingRequestsClear.load())
    DoEndRequests(c);
  else
    DoCountLostRequests(c);
  // Requests the server did not process go out again on a new connection.
  if (FPendingRequestsReconnect.load() || RequestsCount() > 0) AddCommand(tcmActive);
}

void TqelHTTP2CLient_Base::DoWatchDog(TObject* Sender) {
  if (IsDestroying()) return;
  if (TCPMode() == tcpmCommands)
    AddCommand(tcmActive);
  else
    SetActive(true);
  TqelTCPCLient_Base::DoWatchDog(Sender);
}

void TqelHTTP2CLient_Base::DoHeartBeat(TObject*) {
  if (IsDestroying()) return;
  TqelTCPConnectionRef ref = ReadyConnection();
  auto* c = AsHTTP2(ref.get());
  if (!c || c->Disconnected()) return;
  try {
    c->Ping();
  } catch (const std::exception& E) {
    DoException(c, E.what(), std::current_exception());
  }
}

void TqelHTTP2CLient_Base::DoHeartBeatException(TObject*, const std::exception& E) {
  TqelTCPConnectionRef ref = ReadyConnection();
  DoException(ref.get(), E.what(), std::make_exception_ptr(Exception(E.what())));
}

void TqelHTTP2CLient_Base::DoWatchDogException(TObject*, const std::exception& E) {
  TqelTCPConnectionRef ref = ReadyConnection();
  DoException(ref.get(), E.what(), std::make_exception_ptr(Exception(E.what())));
}

void TqelHTTP2CLient_Base::DoException(TqelTCPConnection* Connection, const std::string& Msg,
                                       std::exception_ptr E) {
  try {
    if (IsDestroying()) return;
    if (!Connection) {
      // A failed connect: no HTTP/2 event (there is no connection), but the TCP-level
      // OnException hears of it and a synchronous caller stops waiting.
      {
        std::lock_guard<std::mutex> lock(FHTTP2Lock);
        ++FConnectFailures;
        FHTTP2Cond.notify_all();
      }
      TqelTCPCLient_Base::DoException(nullptr, Msg, E);
      return;
    }
    Connection->SetMsgException(Msg);
    Connection->SetRawException(E);
    // The requests lost with the connection end with this as their cause (unless an earlier
    // one, such as a protocol error the client found, was given).
    if (auto* h = AsHTTP2(Connection)) h->SetCloseCause(rfConnectionClosed, Msg);
    DoNotifyHTTP2Exception(AsHTTP2(Connection), Msg, E);
    Connection->DoAfterException();
  } catch (...) {
    // The failure hook never raises: what fails here is the application's own exception
    // handler (nosync delivery), and reporting that to the same handler again could not end.
  }
}

// ------------------------------------------------------------------ connection hooks

void TqelHTTP2CLient_Base::DoConnectionCommand(TqelHTTP2ConnectionClient* Connection,
                                               TqelTCPCommands aCommand, const TIdBytes& aBytes) {
  // Tagged with the connection: what is still queued when it ends is dropped, not written to
  // (or used to disconnect) the connection that follows.
  const uint64_t serial = Connection ? Connection->Serial() : 0;
  if (aCommand == tcmWriteBytes)
    AddBytesJoined(aBytes, serial);
  else
    AddCommand(aCommand, serial);
}

void TqelHTTP2CLient_Base::DoConnectionConnect(TqelHTTP2ConnectionClient* Connection) {
  DoNotifyTCPConnect(Connection);
}

void TqelHTTP2CLient_Base::DoConnectionGoAway(TqelHTTP2ConnectionClient* Connection,
                                              TqelHTTP2GoAwayProperty* aGoAway) {
  if (IsDestroying() || !aGoAway) return;
  // No new stream on this connection: what is queued waits for the next one.
  Requests().SetEnabled(false);
  DoNotifyHTTP2GoAway(Connection, *aGoAway);
}

void TqelHTTP2CLient_Base::DoConnectionUnprocessed(TqelHTTP2ConnectionClient* Connection,
                                                   const std::string& aID) {
  if (IsDestroying()) return;
  if (Connection->GoAwayReceived()) {
    DoResendUnprocessed(Connection, DoRemovePendingRequest(aID), "GOAWAY");
    return;
  }
  // Handed back because the connection is closing on our side: the application's own
  // disconnect is no try; a close the server caused (a protocol error) is one.
  std::string text;
  const TqelHTTP2RequestFailure cause = Connection->CloseCause(&text);
  DoResendUnprocessed(Connection, DoRemovePendingRequest(aID),
                      text.empty() ? "the connection closed" : text,
                      cause == rfOther ? rfConnectionClosed : cause, cause != rfCancelled);
}

void TqelHTTP2CLient_Base::DoConnectionRequestFailed(TqelHTTP2ConnectionClient* Connection,
                                                     const std::string& aID,
                                                     TqelHTTP2RequestFailure aFailure,
                                                     const std::string& aText) {
  if (IsDestroying()) return;
  if (auto item = DoRemovePendingRequest(aID))
    DoRequestException(Connection, *item, aText, aFailure);
}

void TqelHTTP2CLient_Base::DoConnectionRSTStream(TqelHTTP2ConnectionClient* Connection,
                                                 TqelHTTP2RSTStreamProperty* aRSTStream) {
  if (IsDestroying() || !aRSTStream) return;
  std::string id;
  if (TqelHTTP2_StreamResponse* s = Connection->StreamResponse(aRSTStream->StreamIdentifier()))
    if (s->HasRequest()) id = s->Request().ID();
  if (auto item = DoRemovePendingRequest(id)) {
    if (aRSTStream->ErrorCode() == h2erREFUSED_STREAM)
      DoResendUnprocessed(Connection, std::move(item), "refused stream");
    else
      DoRequestException(Connection, *item,
                         "Stream reset by the server: " + aRSTStream->ErrorDescription() + ".",
                         rfStreamReset);
  }
  DoNotifyHTTP2RSTStream(Connection, *aRSTStream);
}

namespace {

// Request description of a stream: its options, method and path; for a pushed stream the
// promise's method and path.
// aTake: the stream is released right afterwards, so its options are moved, not copied.
void DescribeStream(TqelHTTP2_StreamResponse* aStream, TqelHTTP2_EventData& aData,
                    bool aTake = false) {
  if (!aStream->HasRequest())
    aData.Options = std::make_unique<TqelHTTP2Request>();
  else if (aTake)
    aData.Options = aStream->ReleaseRequest();
  else
    aData.Options = std::make_unique<TqelHTTP2Request>(aStream->Request());
  aData.Method = aData.Options->Method();
  aData.URL = aData.Options->URL();
  if (TqelHTTP2_Frame_PushPromise* p = aStream->Frame_PushPromise()) {
    aData.Method = p->Method();
    aData.URL = p->URL();
  }
}

}  // namespace

std::string TqelHTTP2CLient_Base::DoFullURL(TqelHTTP2ConnectionClient* Connection,
                                            const std::string& aPath) {
  return std::string(Connection->TLS() ? "https://" : "http://") + Connection->Host() + ":" +
         std::to_string(Connection->ServerPort()) + aPath;
}

void TqelHTTP2CLient_Base::DoConnectionStreamResponse(TqelHTTP2ConnectionClient* Connection,
                                                      TqelHTTP2_StreamResponse* aStream) {
  if (IsDestroying() || !aStream) return;
  const int32_t streamId = aStream->StreamIdentifier();
  static const std::string kNoID;
  std::unique_ptr<TqelHTTP2_Request> item =
      DoRemovePendingRequest(aStream->HasRequest() ? aStream->Request().ID() : kNoID);
  auto data = std::make_unique<TqelHTTP2_EventData>();
  DescribeStream(aStream, *data, true);
  int status = 0;
  if (TqelHTTP2_Frame_Headers* h = aStream->Frame_Headers()) {
    status = h->Status();
    data->Headers = std::move(h->FHeaders);  // released below
  }
  // The item goes with the event only for a 401 answer: otherwise its URL is taken.
  const bool authorization = status == 401 && !aStream->Frame_PushPromise();
  if (!item)
    data->FullURL = DoFullURL(Connection, data->URL);
  else if (authorization)
    data->FullURL = item->URL();
  else
    data->FullURL = item->TakeURL();
  if (!data->Headers) data->Headers = std::make_unique<TStringList>();
  if (TqelHTTP2_Frame_PushPromise* p = aStream->Frame_PushPromise()) {
    data->PushPromise = std::make_unique<TStringList>();
    data->PushPromise->Assign(&p->Headers());
  }
  TqelHTTP2_Frame_Data* d = FKeepResponseData.load() ? aStream->Frame_Data() : nullptr;
  if (d) {
    // Moved, not copied: the stream is released right after.
    data->Body.swap(d->FData);
    data->HasBody = true;
  }
  // The reading engine belongs to this thread: the stream is released here, not by the
  // thread that delivers the event later.
  Connection->DoReleaseStream(streamId);
  if (authorization) {
    data->Item = std::move(item);
    DoNotifyHTTP2Authorization(Connection, std::move(data));
  } else {
    DoNotifyHTTP2Response(Connection, std::move(data));
  }
  SendAnsweredRequests();
}

void TqelHTTP2CLient_Base::SendAnsweredRequests() {
  // A read of many answers (a hundred streams ending together) would otherwise leave the
  // server idle until the last of them is dispatched, and then this thread idle while the
  // server answers the whole run: sent in parts, the two work at the same time.
  constexpr int kAnswersPerSend = 32;
  if (IsDestroying() || NotifyEvents() != neNoSync || !ReadingNow()) return;
  if (++FAnswersThisRead % kAnswersPerSend != 0) return;
  DoWriteQueuedHere();
  try {
    SendQueuedWritesNow();
  } catch (...) {
    // A socket that fails here fails again, and is reported, in the thread's next round.
  }
}

void TqelHTTP2CLient_Base::DoConnectionStreamResponseFragment(TqelHTTP2ConnectionClient* Connection,
                                                              TqelHTTP2_StreamResponse* aStream,
                                                              const TIdBytes& aBytes) {
  if (IsDestroying() || !aStream) return;
  // Emptied but not freed: the next DATA frame of the stream reuses the space.
  if (!FKeepResponseData.load())
    if (TqelHTTP2_Frame_Data* d = aStream->Frame_Data()) d->FData.clear();
  if (!OnHTTP2ResponseFragment) return;
  auto data = std::make_unique<TqelHTTP2_EventData>();
  DescribeStream(aStream, *data);
  data->Body = aBytes;
  data->HasBody = true;
  DoNotifyHTTP2ResponseFragment(Connection, std::move(data));
}

void TqelHTTP2CLient_Base::DoConnectionPushPromise(TqelHTTP2ConnectionClient* Connection,
                                                   TqelHTTP2_Frame_PushPromise* aPushPromise,
                                                   bool& Cancel) {
  FPushPromiseCancel.store(false);
  // Without a handler nothing can cancel: the raising thread need not wait for one.
  if (OnHTTP2PushPromise) DoNotifyHTTP2PushPromise(Connection, aPushPromise);
  Cancel = FPushPromiseCancel.load();
}

void TqelHTTP2CLient_Base::DoConnectionBeforeRequest(TqelHTTP2ConnectionClient* Connection,
                                                     TStringList& Headers) {
  if (OnHTTP2BeforeRequest) DoNotifyHTTP2BeforeRequest(Connection, Headers);
}

// ------------------------------------------------------------------ event delivery

std::shared_ptr<TqelHTTP2_NotifyList> TqelHTTP2CLient_Base::NotifyList(TEventKind aKind) {
  std::lock_guard<std::mutex> lock(FQueuesLock);
  auto& list = FNotifyLists[aKind];
  if (!list) list = std::make_shared<TqelHTTP2_NotifyList>(this, aKind);
  return list;
}

void TqelHTTP2CLient_Base::Notify(TEventKind aKind, TqelHTTP2ConnectionClient* Connection,
                                  std::unique_ptr<TqelHTTP2_EventData> aData, bool aWaits) {
  if (IsDestroying()) return;
  // A request that ends while no connection stands is still reported (with none).
  if (!Connection && aKind != ekException) return;
  aData->Connection = TqelTCPConnectionRef(Connection);
  const TwsNotifyEvent mode = NotifyEvents();
  if (mode == neNoSync) {
    Fire(aKind, *aData);
    return;
  }
  std::shared_ptr<TqelHTTP2_NotifyList> list = NotifyList(aKind);
  if (aWaits || mode == neSynchronous) {
    list->Append(std::move(aData));
    PostDeliver(aKind, true);
    return;
  }
  // One posted drain delivers a whole run of answers; it is posted once at the end of the
  // raising thread's wake batch (the reader's whole read), so the main thread wakes once.
  if (!list->AppendOnce(std::move(aData))) return;
  TqelWakeBatch::Wake(list.get(), [](void* p) {
    auto* l = static_cast<TqelHTTP2_NotifyList*>(p);
    l->FClient->PostDeliver(static_cast<TEventKind>(l->FKind), false);
  });
}

void TqelHTTP2CLient_Base::PostDeliver(TEventKind aKind, bool aWaits) {
  PostDrain([this, aKind, aWaits] { Deliver(aKind, !aWaits); }, aWaits);
}

void TqelHTTP2CLient_Base::Deliver(TEventKind aKind, bool aRaise) {
  std::shared_ptr<TqelTCPComponentLife> life = FLife;
  std::shared_ptr<TqelHTTP2_NotifyList> list;
  {
    std::lock_guard<std::mutex> lock(FQueuesLock);
    list = FNotifyLists[aKind];
  }
  if (!list) return;
  // Requests the handlers queue are written after the run (below), or wake the request
  // thread once.
  TqelWakeBatch batch;
  // A handler that raises loses its notification (it is not delivered again), the others are
  // still delivered; a queued drain raises the first failure afterwards.
  std::exception_ptr failure =
      list->Drain(*life, [this, aKind](TqelHTTP2_EventData& aData) { Fire(aKind, aData); }, dfGoOn);
  // Requests the handlers queued are written here, as the reader thread does after a read;
  // not while the reader waits for this drain (it writes them itself when it goes on), nor
  // when a handler destroyed the component.
  if (aRaise && !life->IsDestroying()) DoWriteQueuedHere();
  if (failure && aRaise) std::rethrow_exception(failure);
}

void TqelHTTP2CLient_Base::Fire(TEventKind aKind, TqelHTTP2_EventData& aData) {
  auto* c = AsHTTP2(aData.Connection.get());
  switch (aKind) {
    case ekConnect:
      DoHTTP2Connect(c);
      break;
    case ekDisconnect:
      DoHTTP2Disconnect(c);
      break;
    case ekException:
      DoHTTP2Exception(c, aData.Text, aData.E);
      break;
    case ekResponse:
      DoHTTP2Response(c, aData);
      break;
    case ekResponseFragment:
      DoHTTP2ResponseFragment(c, aData);
      break;
    case ekAuthorization:
      DoHTTP2Authorization(c, aData);
      break;
    case ekBeforeRequest:
      if (aData.HeaderLines) DoHTTP2BeforeRequest(c, *aData.HeaderLines);
      break;
    case ekGoAway:
      if (aData.GoAway) DoHTTP2GoAway(c, *aData.GoAway);
      break;
    case ekPendingRequests:
      DoHTTP2PendingRequests(c);
      break;
    case ekPushPromise:
      DoHTTP2PushPromise(c, aData.PushPromiseFrame);
      break;
    case ekRSTStream:
      if (aData.RSTStream) DoHTTP2RSTStream(c, *aData.RSTStream);
      break;
    case ekCount:
      break;
  }
}

void TqelHTTP2CLient_Base::DoNotifyHTTP2Connect(TqelHTTP2ConnectionClient* Connection) {
  Notify(ekConnect, Connection, std::make_unique<TqelHTTP2_EventData>(), false);
}

void TqelHTTP2CLient_Base::DoNotifyHTTP2Disconnect(TqelHTTP2ConnectionClient* Connection) {
  Notify(ekDisconnect, Connection, std::make_unique<TqelHTTP2_EventData>(), false);
}

void TqelHTTP2CLient_Base::DoNotifyHTTP2Exception(TqelHTTP2ConnectionClient* Connection,
                                                  const std::string& aText, std::exception_ptr E) {
  auto data = std::make_unique<TqelHTTP2_EventData>();
  data->Text = aText;
  data->E = std::move(E);
  Notify(ekException, Connection, std::move(data), false);
}

void TqelHTTP2CLient_Base::DoNotifyHTTP2Response(TqelHTTP2ConnectionClient* Connection,
                                                 std::unique_ptr<TqelHTTP2_EventData> aData) {
  Notify(ekResponse, Connection, std::move(aData), false);
}

void TqelHTTP2CLient_Base::DoNotifyHTTP2ResponseFragment(
    TqelHTTP2ConnectionClient* Connection, std::unique_ptr<TqelHTTP2_EventData> aData) {
  Notify(ekResponseFragment, Connection, std::move(aData), false);
}

void TqelHTTP2CLient_Base::DoNotifyHTTP2Authorization(TqelHTTP2ConnectionClient* Connection,
                                                      std::unique_ptr<TqelHTTP2_EventData> aData) {
  Notify(ekAuthorization, Connection, std::move(aData), true);
}

void TqelHTTP2CLient_Base::DoNotifyHTTP2BeforeRequest(TqelHTTP2ConnectionClient* Connection,
                                                      TStringList& Headers) {
  auto data = std::make_unique<TqelHTTP2_EventData>();
  data->HeaderLines = &Headers;
  Notify(ekBeforeRequest, Connection, std::move(data), true);
}

void TqelHTTP2CLient_Base::DoNotifyHTTP2GoAway(TqelHTTP2ConnectionClient* Connection,
                                               const TqelHTTP2GoAwayProperty& aGoAway) {
  auto data = std::make_unique<TqelHTTP2_EventData>();
  data->GoAway = std::make_unique<TqelHTTP2GoAwayProperty>(aGoAway);
  Notify(ekGoAway, Connection, std::move(data), false);
}

void TqelHTTP2CLient_Base::DoNotifyHTTP2PendingRequests(TqelHTTP2ConnectionClient* Connection) {
  // The answer slots hold the defaults also when the notification is not delivered.
  FPendingRequestsReconnect.store(false);
  FPendingRequestsClear.store(true);
  Notify(ekPendingRequests, Connection, std::make_unique<TqelHTTP2_EventData>(), true);
}

void TqelHTTP2CLient_Base::DoNotifyHTTP2PushPromise(TqelHTTP2ConnectionClient* Connection,
                                                    TqelHTTP2_Frame_PushPromise* aPushPromise) {
  auto data = std::make_unique<TqelHTTP2_EventData>();
  data->PushPromiseFrame = aPushPromise;
  Notify(ekPushPromise, Connection, std::move(data), true);
}

void TqelHTTP2CLient_Base::DoNotifyHTTP2RSTStream(TqelHTTP2ConnectionClient* Connection,
                                                  const TqelHTTP2RSTStreamProperty& aRSTStream) {
  auto data = std::make_unique<TqelHTTP2_EventData>();
  data->RSTStream = std::make_unique<TqelHTTP2RSTStreamProperty>(aRSTStream);
  Notify(ekRSTStream, Connection, std::move(data), true);
}

// ------------------------------------------------------------------ firing

void TqelHTTP2CLient_Base::DoHTTP2Connect(TqelHTTP2ConnectionClient* Connection) {
  if (OnHTTP2Connect) OnHTTP2Connect(this, Connection);
}

void TqelHTTP2CLient_Base::DoHTTP2Disconnect(TqelHTTP2ConnectionClient* Connection) {
  if (OnHTTP2Disconnect) OnHTTP2Disconnect(this, Connection);
}

void TqelHTTP2CLient_Base::DoHTTP2Exception(TqelHTTP2ConnectionClient* Connection,
                                            const std::string& aText, std::exception_ptr E) {
  if (!OnHTTP2Exception) return;
  HandleException(E, aText, [&](Exception& x) { OnHTTP2Exception(this, Connection, x); });
}

void TqelHTTP2CLient_Base::DoHTTP2Response(TqelHTTP2ConnectionClient* Connection,
                                           TqelHTTP2_EventData& aData) {
  if (!OnHTTP2Response) return;
  // The notification is freed after this call: what it holds is moved into the arguments.
  TqelHTTP2RequestProperty request;
  request.SetMethod(aData.Method);
  request.SetURL(aData.URL);
  TqelHTTP2ResponseProperty response;
  if (aData.Headers) response.Headers() = std::move(*aData.Headers);
  if (aData.PushPromise) response.PushPromise() = std::move(*aData.PushPromise);
  if (aData.HasBody) {
    try {
      response.DoDecodeData(std::move(aData.Body));
    } catch (const std::exception& E) {
      // A corrupt compressed body is this request's failure, not the connection's.
      const std::string message = E.what();
      DoHTTP2Exception(Connection, message,
                       std::make_exception_ptr(TqelHTTP2RequestException(
                           message, aData.Method, aData.FullURL,
                           aData.Options ? aData.Options->ID() : std::string())));
      return;
    }
  }
  if (aData.Options) request.TakeRequest(std::move(aData.Options));
  OnHTTP2Response(this, Connection, &request, &response);
  KeepHeaderLines(response.Headers());  // their storage serves the next responses
}

void TqelHTTP2CLient_Base::DoHTTP2ResponseFragment(TqelHTTP2ConnectionClient* Connection,
                                                   TqelHTTP2_EventData& aData) {
  if (!OnHTTP2ResponseFragment) return;
  TqelHTTP2RequestProperty request;
  request.SetMethod(aData.Method);
  request.SetURL(aData.URL);
  if (aData.Options) request.SetRequest(*aData.Options);
  TqelHTTP2ResponseFragmentProperty fragment(aData.Body);
  OnHTTP2ResponseFragment(this, Connection, &request, &fragment);
}

void TqelHTTP2CLient_Base::DoHTTP2Authorization(TqelHTTP2ConnectionClient* Connection,
                                                TqelHTTP2_EventData& aData) {
  // The request the 401 answered: the queued item, or (synchronous request) a new item made
  // from the stream's options, without body.
  const bool queued = aData.Item != nullptr;
  std::unique_ptr<TqelHTTP2_Request> item = std::move(aData.Item);
  if (!item) {
    item = std::make_unique<TqelHTTP2_Request>();
    item->SetID(NewGuid());
    item->SetMethod(aData.Method);
    if (aData.Options) item->SetRequest(*aData.Options);
    item->SetURL(aData.FullURL);
  }
  std::string userName, password, token;
  bool handled = false;
  // A synchronous request's body was not kept: such a request cannot be sent again.
  const bool bodyLost = !queued && item->Method() != h2meGet && item->Method() != h2meHead &&
                        item->Method() != h2meOptions && item->Method() != h2meDelete &&
                        item->Method() != h2meTrace;
  if (!OnHTTP2Authorization || item->FAuthorizations >= kMaxAuthorizations || bodyLost) {
    DoRequestException(Connection, *item, "Unauthorized");
    return;
  }
  std::string authType;
  std::string authData = aData.Headers ? aData.Headers->Values("www-authenticate") : "";
  if (!authData.empty()) {
    const size_t space = authData.find(' ');
    if (space == std::string::npos) {
      authType = authData;
      authData.clear();
    } else {
      authType = authData.substr(0, space);
      authData = authData.substr(space + 1);
    }
  }
  OnHTTP2Authorization(this, Connection, authType, authData, userName, password, token, handled);
  if (handled) return;
  if (authType == "Basic")
    DoBasicAuthorization(Connection, item.release(), userName, password);
  else if (authType == "Bearer")
    DoBearerAuthorization(Connection, item.release(), token);
  else
    DoRequestException(Connection, *item, "Unauthorized");
}

void TqelHTTP2CLient_Base::DoBasicAuthorization(TqelHTTP2ConnectionClient*,
                                                TqelHTTP2_Request* aItem,
                                                const std::string& aUserName,
                                                const std::string& aPassword) {
  // The same request again (method, body, options as queued) with credentials in its own
  // options; the component's Request object is not touched.
  std::unique_ptr<TqelHTTP2_Request> item(aItem);
  item->Request().SetBasicAuthentication(true);
  item->Request().SetBearerAuthentication(false);
  item->Request().SetUsername(aUserName);
  item->Request().SetPassword(aPassword);
  ++item->FAuthorizations;
  std::lock_guard<std::mutex> lock(FItemLock);
  Requests().AddExisting(item.release());
}

void TqelHTTP2CLient_Base::DoBearerAuthorization(TqelHTTP2ConnectionClient*,
                                                 TqelHTTP2_Request* aItem,
                                                 const std::string& aToken) {
  std::unique_ptr<TqelHTTP2_Request> item(aItem);
  item->Request().SetBearerAuthentication(true);
  item->Request().SetBasicAuthentication(false);
  item->Request().SetBearerToken(aToken);
  ++item->FAuthorizations;
  std::lock_guard<std::mutex> lock(FItemLock);
  Requests().AddExisting(item.release());
}

void TqelHTTP2CLient_Base::DoHTTP2BeforeRequest(TqelHTTP2ConnectionClient* Connection,
                                                TStringList& Headers) {
  if (OnHTTP2BeforeRequest) OnHTTP2BeforeRequest(this, Connection, Headers);
}

void TqelHTTP2CLient_Base::DoHTTP2GoAway(TqelHTTP2ConnectionClient* Connection,
                                         TqelHTTP2GoAwayProperty& aGoAway) {
  if (OnHTTP2GoAway) OnHTTP2GoAway(this, Connection, &aGoAway);
}

void TqelHTTP2CLient_Base::DoHTTP2PendingRequests(TqelHTTP2ConnectionClient* Connection) {
  bool reconnect = false, clear = true;
  if (OnHTTP2PendingRequests) OnHTTP2PendingRequests(this, Connection, reconnect, clear);
  FPendingRequestsReconnect.store(reconnect);
  FPendingRequestsClear.store(clear);
}

void TqelHTTP2CLient_Base::DoHTTP2PushPromise(TqelHTTP2ConnectionClient* Connection,
                                              TqelHTTP2_Frame_PushPromise* aPushPromise) {
  bool cancel = false;
  if (OnHTTP2PushPromise) OnHTTP2PushPromise(this, Connection, aPushPromise, cancel);
  FPushPromiseCancel.store(cancel);
}

void TqelHTTP2CLient_Base::DoHTTP2RSTStream(TqelHTTP2ConnectionClient* Connection,
                                            TqelHTTP2RSTStreamProperty& aRSTStream) {
  if (OnHTTP2RSTStream) OnHTTP2RSTStream(this, Connection, &aRSTStream);
}
