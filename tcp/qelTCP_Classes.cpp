/*
 * Implements the reference-counted connection objects, the notification items and lists, the
 * component's delivery of connect, disconnect, message, binary and exception events, and Assign
 * for the option classes. A worker calls a DoNotifyTCP* method. Under neNoSync it runs the handler
 * at once on that thread. Otherwise it adds an item to the list for that kind, records the kind in
 * FOrder and posts a drain with Synchronize or Queue. Each drain runs DeliverInOrder, which reads
 * kinds back from FOrder and delivers the head of the matching list. FLife is shared by the
 * component and every posted drain, so destruction can stop and await drains.
 */
#include "tcp/qelTCP_Classes.h"

#include "platform/Dispatch.h"
#include "tcp/qelBase_Helpers.h"

namespace {
// A copy of Source's whole content, positioned at 0.
void CopyStream(TMemoryStream* Source, TMemoryStream& Dest) {
  // Clearing first keeps no older bytes in Dest; a null or empty Source leaves Dest empty at
  // position 0.
  Dest.Clear();
  if (Source && Source->Size() > 0) Dest.WriteBuffer(Source->Memory(), Source->Size());
  Dest.SetPosition(0);
}
}  // namespace

// ------------------------------------------------------------------ connection objects

namespace {
// Each new connection takes the next value through an atomic fetch_add, so two connections made at
// once on different threads never get the same serial.
std::atomic<uint64_t> NextConnectionSerial{1};
}

TqelTCPConnection_Base::TqelTCPConnection_Base() : FSerial(NextConnectionSerial.fetch_add(1)) {}
TqelTCPConnection_Base::~TqelTCPConnection_Base() = default;

void TqelTCPConnection_Base::Release() {
  // fetch_sub returns the count before the decrement, so only the call that takes it from 1 to 0
  // deletes; acq_rel makes the other releasers' writes visible before the delete.
  if (FRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void TqelTCPConnection_Base::Free() {
  // exchange makes Free count once: a second Free returns here instead of dropping a reference
  // that another holder still owns.
  if (FFreed.exchange(true)) return;
  Release();
}

std::string TqelTCPConnection_Base::Guid() {
  std::lock_guard<std::mutex> guard(FGuidLock);
  // Made on first request under the lock, so two threads asking at once get the same value and
  // every later call returns it unchanged.
  if (FGuid.empty()) FGuid = NewGuid();
  return FGuid;
}

TMemoryStream* TqelTCPConnection_Base::MsgBinaryReceived() {
  std::lock_guard<TqelCriticalSection> guard(FCS);
  // The stream is created on first use and the same object is returned afterwards; callers write
  // to it after FCS has been released.
  if (!FMsgBinaryReceived) FMsgBinaryReceived = std::make_unique<TMemoryStream>();
  return FMsgBinaryReceived.get();
}

std::string TqelTCPConnection_Base::MsgReceived() {
  std::lock_guard<TqelCriticalSection> guard(FCS);
  // A copy is returned so the caller never reads the string while another thread sets it.
  return FMsgReceived;
}

void TqelTCPConnection_Base::SetMsgReceived(const std::string& value) {
  std::lock_guard<TqelCriticalSection> guard(FCS);
  FMsgReceived = value;
}

std::string TqelTCPConnection_Base::MsgException() {
  std::lock_guard<TqelCriticalSection> guard(FCS);
  return FMsgException;
}

void TqelTCPConnection_Base::SetMsgException(const std::string& value) {
  std::lock_guard<TqelCriticalSection> guard(FCS);
  FMsgException = value;
}

std::exception_ptr TqelTCPConnection_Base::RawException() {
  std::lock_guard<TqelCriticalSection> guard(FCS);
  return FRawException;
}

void TqelTCPConnection_Base::SetRawException(std::exception_ptr value) {
  std::lock_guard<TqelCriticalSection> guard(FCS);
  FRawException = std::move(value);
}

// ------------------------------------------------------------------ notifications

TMemoryStream* TqelTCPNotifyObject::Stream() {
  // Created on first use like the connection's stream, but here with no lock.
  if (!FStream) FStream = std::make_unique<TMemoryStream>();
  return FStream.get();
}

// The content is copied, so the item does not depend on the caller's stream: a 10-byte source
// gives an own 10-byte stream at position 0, and a null source gives an empty one.
void TqelTCPNotifyObject::SetStream(TMemoryStream* value) { CopyStream(value, *Stream()); }

void TqelTCPObjectList::AddNotifyObject(TqelTCPConnection* aConnection) {
  auto o = std::make_unique<TqelTCPNotifyObject>();
  o->SetConnection(aConnection);
  Append(std::move(o));
}

void TqelTCPObjectList::AddNotifyObject(TqelTCPConnection* aConnection, const std::string& aParam) {
  auto o = std::make_unique<TqelTCPNotifyObject>();
  o->SetConnection(aConnection);
  o->SetText(aParam);
  Append(std::move(o));
}

void TqelTCPObjectList::AddNotifyObject(TqelTCPConnection* aConnection, const std::string& aParam,
                                        const std::string& aParam1) {
  auto o = std::make_unique<TqelTCPNotifyObject>();
  o->SetConnection(aConnection);
  o->SetText(aParam);
  o->SetText1(aParam1);
  Append(std::move(o));
}

void TqelTCPObjectList::AddNotifyObject(TqelTCPConnection* aConnection, int aParam) {
  auto o = std::make_unique<TqelTCPNotifyObject>();
  o->SetConnection(aConnection);
  o->SetInt(aParam);
  o->SetText("");
  Append(std::move(o));
}

void TqelTCPObjectList::AddNotifyObject(TqelTCPConnection* aConnection, TMemoryStream* aParam) {
  auto o = std::make_unique<TqelTCPNotifyObject>();
  o->SetConnection(aConnection);
  o->SetStream(aParam);
  Append(std::move(o));
}

void TqelTCPObjectList::AddNotifyObject(TqelTCPConnection* aConnection, TMemoryStream* aStream,
                                        TOpcode aOpCode, bool aBoolean) {
  auto o = std::make_unique<TqelTCPNotifyObject>();
  o->SetConnection(aConnection);
  o->SetStream(aStream);
  // The opcode travels in Int and the boolean as "1" or "0" in Text1, so whoever reads the item
  // must decode both from those fields.
  o->SetInt(static_cast<int>(aOpCode));
  o->SetText1(aBoolean ? "1" : "0");
  Append(std::move(o));
}

void TqelTCPObjectList::AddNotifyObject(TqelTCPConnection* aConnection, const std::string& aParam,
                                        std::exception_ptr aException) {
  auto o = std::make_unique<TqelTCPNotifyObject>();
  o->SetConnection(aConnection);
  o->SetText(aParam);
  o->SetRawException(std::move(aException));
  Append(std::move(o));
}

// ------------------------------------------------------------------ component

TqelTCPComponent::TqelTCPComponent(TObject* AOwner)
    : TqelTCPComponent_Base(AOwner),
      FLife(std::make_shared<TqelTCPComponentLife>()),
      FOrder(std::make_shared<TqelEventOrder>()) {}

TqelTCPComponent::~TqelTCPComponent() {
  // Runs first so that DoNotify* calls and drains see the component as destroying and add or
  // deliver nothing more while the pending disconnects are released.
  BeginDestroy();
  // A connection whose disconnect was never delivered would otherwise keep its creator's
  // reference for ever.
  if (FNotifyDisconnect) {
    // The list stays locked while each pending connection is freed.
    TqelListLock<TqelTCPObjectList> lock(*FNotifyDisconnect);
    for (TqelTCPNotifyObject* n : lock.Items())
      if (n->Connection()) n->Connection()->Free();
  }
}

void TqelTCPComponent::BeginDestroy() {
  // A second call returns here, so a destructor after an explicit BeginDestroy does not wait
  // again.
  if (IsDestroying()) return;
  SetState(csDestroying, true);
  std::unique_lock<std::mutex> lock(FLife->Lock);
  // Set under FLife->Lock, the same lock the wait below holds while it reads Running.
  FLife->Destroying = true;
  // Drains run on the main thread; one running there while another thread destroys the
  // component is waited for. On the main thread a running drain is the caller itself.
  if (!IsMainThread()) FLife->Idle.wait(lock, [this] { return FLife->Running == 0; });
}

std::shared_ptr<TqelTCPObjectList> TqelTCPComponent::NotifyList(
    std::shared_ptr<TqelTCPObjectList>& aList) {
  // Made lazily under FListsLock so concurrent notifiers share one list; the returned shared_ptr
  // keeps it alive even if the field is later replaced.
  std::lock_guard<std::mutex> guard(FListsLock);
  if (!aList) aList = std::make_shared<TqelTCPObjectList>();
  return aList;
}

void TqelTCPComponent::Notify(TNotifyKind aKind, std::shared_ptr<TqelTCPObjectList>& aList,
                              const std::function<void(TqelTCPObjectList&)>& aAdd,
                              void (TqelTCPComponent::*aDrain)(),
                              const std::function<void()>& aDirect) {
  // neNoSync calls the handler on the calling thread and bypasses FOrder and the lists entirely.
  const TwsNotifyEvent mode = NotifyEvents();
  if (mode == neNoSync) {
    aDirect();
    return;
  }
  std::shared_ptr<TqelTCPObjectList> list = NotifyList(aList);
  // The item goes into its list together with its kind in FOrder; DeliverInOrder reads the kinds
  // back in that order, so items of all five lists reach handlers in the order they were notified.
  FOrder->Append(aKind, [&] { aAdd(*list); });
  // neSynchronous waits on Synchronize until the drain has run; any other mode queues it and
  // returns.
  PostDrain([this, aDrain] { (this->*aDrain)(); }, mode == neSynchronous);
}

void TqelTCPComponent::PostDrain(std::function<void()> aDrain, bool aWaits) {
  std::shared_ptr<TqelTCPComponentLife> life = FLife;
  // The lambda holds the life by value so it outlives the component; when Enter refuses, drain,
  // which holds this, is never called.
  auto run = [life, drain = std::move(aDrain)] {
    if (!life->Enter()) return;
    TqelTCPComponentLife::TRun done{*life};
    drain();
  };
  if (aWaits)
    Synchronize(run);
  else
    Queue(run);
}

void TqelTCPComponent::DeliverInOrder() {
  // The life and the order are held here, each list while its notification is delivered: a
  // handler may destroy the component, and nothing of it is touched once it has.
  std::shared_ptr<TqelTCPComponentLife> life = FLife;
  std::shared_ptr<TqelEventOrder> order = FOrder;
  // Each notification posts its own drain, yet one drain delivers everything pending; when
  // BeginDrain refuses, nothing is delivered and TEnd is never built, so EndDrain only follows a
  // successful BeginDrain.
  if (life->IsDestroying() || !order->BeginDrain()) return;
  struct TEnd {
    TqelEventOrder& O;
    ~TEnd() { O.EndDrain(); }
  } end{*order};
  // The destroying check is repeated on every pass because the previous handler may have destroyed
  // the component; a negative kind from Next ends the loop.
  for (int kind; !life->IsDestroying() && (kind = order->Next()) >= 0;) {
    std::shared_ptr<TqelTCPObjectList> list;
    {
      std::lock_guard<std::mutex> guard(FListsLock);
      switch (kind) {
        case nkConnect: list = FNotifyConnect; break;
        case nkDisconnect: list = FNotifyDisconnect; break;
        case nkMessage: list = FNotifyMessage; break;
        case nkBinary: list = FNotifyBinary; break;
        default: list = FNotifyException; break;
      }
    }
    TqelTCPNotifyObject* n = list ? list->Peek() : nullptr;
    // A recorded kind whose list has no item, for example after the list was cleared, is still
    // consumed with Done so later kinds are not blocked.
    if (!n) {
      order->Done();
      continue;
    }
    if (kind == nkDisconnect) {
      // A disconnect item is removed before its handler runs, unlike the other kinds, so a raising
      // handler cannot make it delivered again; owned keeps the item alive meanwhile.
      std::unique_ptr<TqelTCPNotifyObject> owned = list->TakeHead();
      order->Done();
      try {
        DoTCPDisconnect(owned->Connection());
      } catch (...) {
        // The connection is gone either way; what follows is still delivered and the
        // connection freed.
      }
      TqelTCPConnection* c = owned->Connection();
      // A connection the handler has already freed is not freed a second time.
      if (!c || c->Freed()) continue;
      // Once the component is destroying, DoDestroyConnection is skipped and the connection is
      // freed directly.
      if (life->IsDestroying())
        c->Free();  // the handler destroyed the component
      else
        DoDestroyConnection(c);
      continue;
    }
    switch (kind) {  // a raising handler leaves its notification at the head
      case nkConnect: DoTCPConnect(n->Connection()); break;
      case nkMessage: DoTCPMessage(n->Connection(), n->Text()); break;
      case nkBinary: DoTCPBinary(n->Connection(), n->Stream()); break;
      default: DoTCPException(n->Connection(), n->Text(), n->RawException()); break;
    }
    // Removed and marked done only after the handler returns; if it raises, the exception leaves
    // this method, TEnd still ends the drain, and the item waits at the head for a later drain.
    list->TakeHead();
    order->Done();
  }
}

void TqelTCPComponent::DoDestroyConnection(TqelTCPConnection* Connection) {
  if (Connection) Connection->Free();
}

void TqelTCPComponent::DoTCPConnect(TqelTCPConnection* Connection) {
  if (OnConnect) OnConnect(Connection);
}

void TqelTCPComponent::DoTCPDisconnect(TqelTCPConnection* Connection) {
  if (OnDisconnect) OnDisconnect(Connection);
}

void TqelTCPComponent::DoTCPMessage(TqelTCPConnection* Connection, const std::string& Text) {
  if (!OnMessage) return;
  // While queueing, the text is kept in FQueueMessage and replayed by DoProcessQueue instead of
  // reaching OnMessage now.
  if (FQueueMessages) {
    NotifyList(FQueueMessage)->AddNotifyObject(Connection, Text);
    return;
  }
  OnMessage(Connection, Text);
}

void TqelTCPComponent::DoTCPBinary(TqelTCPConnection* Connection, TMemoryStream* Data) {
  if (!OnBinary) return;
  if (FQueueMessages) {
    NotifyList(FQueueBinary)->AddNotifyObject(Connection, Data);
    return;
  }
  OnBinary(Connection, Data);
}

void TqelTCPComponent::DoTCPException(TqelTCPConnection* Connection, const std::string& Msg,
                                      std::exception_ptr E) {
  if (!OnException) return;
  HandleException(
      E, Msg, [&](Exception& x) { OnException(Connection, x); },
      [&](const std::exception& x) { OnException(Connection, x); });
}

void TqelTCPComponent::DoNotifyTCPConnect(TqelTCPConnection* Connection) {
  // Nothing is added once destruction has begun, and a null connection is never notified.
  if (IsDestroying() || !Connection) return;
  Notify(
      nkConnect, FNotifyConnect, [&](TqelTCPObjectList& l) { l.AddNotifyObject(Connection); },
      &TqelTCPComponent::DoDeliverTCPConnect, [&] { DoTCPConnect(Connection); });
}

void TqelTCPComponent::DoNotifyTCPDisconnect(TqelTCPConnection* Connection) {
  if (IsDestroying() || !Connection) return;
  Notify(
      nkDisconnect, FNotifyDisconnect, [&](TqelTCPObjectList& l) { l.AddNotifyObject(Connection); },
      &TqelTCPComponent::DoDeliverTCPDisconnect, [&] {
        TqelTCPConnectionRef keep(Connection);
        DoTCPDisconnect(Connection);
        DoDestroyConnection(Connection);
      });
}

void TqelTCPComponent::DoNotifyTCPMessage(TqelTCPConnection* Connection) {
  if (IsDestroying() || !Connection) return;
  Notify(
      nkMessage, FNotifyMessage,
      [&](TqelTCPObjectList& l) { l.AddNotifyObject(Connection, Connection->MsgReceived()); },
      &TqelTCPComponent::DoDeliverTCPMessage,
      [&] { DoTCPMessage(Connection, Connection->MsgReceived()); });
}

void TqelTCPComponent::DoNotifyTCPBinary(TqelTCPConnection* Connection) {
  if (IsDestroying() || !Connection) return;
  Notify(
      nkBinary, FNotifyBinary,
      [&](TqelTCPObjectList& l) { l.AddNotifyObject(Connection, Connection->MsgBinaryReceived()); },
      &TqelTCPComponent::DoDeliverTCPBinary,
      [&] { DoTCPBinary(Connection, Connection->MsgBinaryReceived()); });
}

void TqelTCPComponent::DoNotifyTCPException(TqelTCPConnection* Connection) {
  if (IsDestroying() || !Connection) return;
  Notify(
      nkException, FNotifyException,
      [&](TqelTCPObjectList& l) {
        l.AddNotifyObject(Connection, Connection->MsgException(), Connection->RawException());
      },
      &TqelTCPComponent::DoDeliverTCPException,
      [&] { DoTCPException(Connection, Connection->MsgException(), Connection->RawException()); });
}

void TqelTCPComponent::DoException(TqelTCPConnection* Connection, const std::string& Msg,
                                   std::exception_ptr E) {
  try {
    if (OnException) {
      if (Connection) {
        // Both fields are set before notifying because the add lambda and the direct call read
        // them back through MsgException and RawException.
        Connection->SetMsgException(Msg);
        Connection->SetRawException(E);
        DoNotifyTCPException(Connection);
        Connection->DoAfterException();
      } else if (NotifyEvents() != neNoSync && !IsDestroying()) {
        // A failure without a connection (a failed connect) still reaches the handler on the
        // thread the delivery mode promises, not on the worker that met it.
        Notify(
            nkException, FNotifyException, [&](TqelTCPObjectList& l) { l.AddNotifyObject(nullptr, Msg, E); },
            &TqelTCPComponent::DoDeliverTCPException, [] {});
      } else {
        // Reached under neNoSync or while destroying: the handler runs on the current thread.
        DoTCPException(nullptr, Msg, E);
      }
    } else if (Connection) {
      // Without a handler, the connection's own after-exception step still runs.
      Connection->DoAfterException();
    }
  } catch (...) {
    // The failure hook never raises: what fails here is the application's own exception
    // handler (nosync delivery), and reporting that to the same handler again could not end.
  }
}

void TqelTCPComponent::DoDeliverTCPConnect() { DeliverInOrder(); }

void TqelTCPComponent::DoDeliverTCPDisconnect() { DeliverInOrder(); }

void TqelTCPComponent::DoDeliverTCPMessage() { DeliverInOrder(); }

void TqelTCPComponent::DoDeliverTCPBinary() { DeliverInOrder(); }

void TqelTCPComponent::DoDeliverTCPException() { DeliverInOrder(); }

void TqelTCPComponent::SetQueueMessages(bool value) {
  // Turning queueing on only sets the flag; items accumulate until it is turned off.
  if (value) {
    FQueueMessages = true;
    return;
  }
  // Ignored while a replay is running, so a handler that turns queueing off from inside the replay
  // does not start a nested one.
  if (FQueueProcessing) return;
  // Cleared before the replay so DoTCPMessage and DoTCPBinary deliver the items instead of
  // queueing them again.
  FQueueMessages = false;
  DoProcessQueue();
}

void TqelTCPComponent::DoProcessQueue() {
  FQueueProcessing = true;
  // TReset clears FQueueProcessing on every exit, including a handler that raises.
  struct TReset {
    bool& B;
    ~TReset() { B = false; }
  } reset{FQueueProcessing};
  if (auto list = FQueueMessage) {
    // Each list stays locked for its whole replay.
    TqelListLock<TqelTCPObjectList> lock(*list);
    auto& items = lock.Items();
    while (!items.empty()) {
      // An item is popped and deleted only after its handler returns; if the handler raises, the
      // item stays at the front, still owned by the list.
      TqelTCPNotifyObject* n = items.front();
      DoTCPMessage(n->Connection(), n->Text());
      items.pop_front();
      delete n;
    }
  }
  if (auto list = FQueueBinary) {
    TqelListLock<TqelTCPObjectList> lock(*list);
    auto& items = lock.Items();
    while (!items.empty()) {
      TqelTCPNotifyObject* n = items.front();
      DoTCPBinary(n->Connection(), n->Stream());
      items.pop_front();
      delete n;
    }
  }
}

void TqelTCPComponent::DoClearQueue() {
  // Queued items are discarded without being delivered.
  if (FQueueMessage) FQueueMessage->Clear();
  if (FQueueBinary) FQueueBinary->Clear();
}

// ------------------------------------------------------------------ options

#define HALYARD_ASSIGN_SAME(Class)                          \
  const auto* src = dynamic_cast<const Class*>(Source);     \
  if (!src) {                                               \
    TPersistent::Assign(Source);                            \
    return;                                                 \
  }

void TqelTCPKeepAlive::Assign(const TPersistent* Source) {
  // When Source is not the same class, the macro hands it to TPersistent::Assign and returns
  // before any field is copied.
  HALYARD_ASSIGN_SAME(TqelTCPKeepAlive)
  FEnabled = src->FEnabled;
  FInterval = src->FInterval;
  FTime = src->FTime;
}

void TqelTCPLogFile::Assign(const TPersistent* Source) {
  HALYARD_ASSIGN_SAME(TqelTCPLogFile)
  FEnabled = src->FEnabled;
  FFileName = src->FFileName;
}

void TqelTCPThrottle::Assign(const TPersistent* Source) {
  HALYARD_ASSIGN_SAME(TqelTCPThrottle)
  FBitsPerSec = src->FBitsPerSec;
  FEnabled = src->FEnabled;
}

void TqelTCPOpenSSL_Options::Assign(const TPersistent* Source) {
  HALYARD_ASSIGN_SAME(TqelTCPOpenSSL_Options)
  FAPIVersion = src->FAPIVersion;
}

void TqelTCPTLS_Options_Base::Assign(const TPersistent* Source) {
  HALYARD_ASSIGN_SAME(TqelTCPTLS_Options_Base)
  FCertFile = src->FCertFile;
  FKeyFile = src->FKeyFile;
  FPassword = src->FPassword;
  FRootCertFile = src->FRootCertFile;
  FVerifyCertificate = src->FVerifyCertificate;
  FVerifyDepth = src->FVerifyDepth;
  FVersion = src->FVersion;
}

TqelTCPTLS_Options::TqelTCPTLS_Options()
    : FALPNProtocols(std::make_unique<TStringList>()),
      FOpenSSL_Options(std::make_unique<TqelOpenSSLClient_Options>()) {}

void TqelTCPTLS_Options::Assign(const TPersistent* Source) {
  TqelTCPTLS_Options_Base::Assign(Source);
  // The base Assign has already dealt with a mismatched Source; these fields are copied only when
  // Source is a TqelTCPTLS_Options.
  if (const auto* src = dynamic_cast<const TqelTCPTLS_Options*>(Source)) {
    *FALPNProtocols = *src->FALPNProtocols;
    FIOHandler = src->FIOHandler;
    // The nested OpenSSL options are assigned through their own Assign, so they stay separate
    // objects.
    FOpenSSL_Options->Assign(src->FOpenSSL_Options.get());
  }
}

void TqelTCPProxy_Options::Assign(const TPersistent* Source) {
  HALYARD_ASSIGN_SAME(TqelTCPProxy_Options)
  FEnabled = src->FEnabled;
  FHost = src->FHost;
  FUsername = src->FUsername;
  FPassword = src->FPassword;
  FPort = src->FPort;
  FProxyType = src->FProxyType;
}

void TqelTCPWatchDog_Options::Assign(const TPersistent* Source) {
  HALYARD_ASSIGN_SAME(TqelTCPWatchDog_Options)
  FEnabled = src->FEnabled;
  FInterval = src->FInterval;
  FAttempts = src->FAttempts;
}

void TqelTCPHeartBeat_Options::Assign(const TPersistent* Source) {
  HALYARD_ASSIGN_SAME(TqelTCPHeartBeat_Options)
  FEnabled = src->FEnabled;
  FInterval = src->FInterval;
}
