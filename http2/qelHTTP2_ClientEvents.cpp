// The client component's event delivery: each of the eleven events is raised as NotifyEvents
// says (on the raising thread, or through the pending list of its kind and a drain on the main
// thread that delivers every kind in the order raised), then fired to the application's
// handler.
#include "http2/qelHTTP2_ClientEvents.h"

#include <utility>

#include "http1/IdContentDecoding.h"
#include "http2/qelHTTP2_Submitted.h"
#include "platform/Dispatch.h"

std::shared_ptr<TqelHTTP2_NotifyList> TqelHTTP2CLient_Base::NotifyList(TEventKind aKind) {
  std::lock_guard<std::mutex> lock(FQueuesLock);
  auto& list = FNotifyLists[aKind];
  if (!list) list = std::make_shared<TqelHTTP2_NotifyList>();
  return list;
}

void TqelHTTP2CLient_Base::Notify(TEventKind aKind, TqelHTTP2ConnectionClient* Connection,
                                  std::unique_ptr<TqelHTTP2_EventData> aData, bool aWaits) {
  if (IsDestroying()) return;
  // A request that ends while no connection stands is still reported (with none), and the
  // pending-request policy is asked when a connect fails.
  if (!Connection && aKind != ekException && aKind != ekPendingRequests) return;
  aData->Connection = TqelTCPConnectionRef(Connection);
  const TwsNotifyEvent mode = NotifyEvents();
  if (mode == neNoSync) {
    Fire(aKind, *aData);
    return;
  }
  // Every kind waits on its own list; FOrder keeps the order they were raised in, which is
  // the order any drain delivers them in.
  std::shared_ptr<TqelHTTP2_NotifyList> list = NotifyList(aKind);
  if (aWaits || mode == neSynchronous) {
    TqelHTTP2_EventData* item = aData.get();
    auto delivered = std::make_shared<bool>(false);
    item->Delivered = delivered;
    FOrder->Append(aKind, [&] { list->Append(std::move(aData)); });
    // The drain delivers what was raised before this one first.
    PostDrain([this, aKind, item, delivered] { Deliver(false, aKind, item, delivered); }, true);
    return;
  }
  aData->Posted = true;
  // One posted drain delivers a whole run of notifications; it is posted once at the end of
  // the raising thread's wake batch (the reader's whole read), so the main thread wakes once.
  if (!FOrder->AppendOnce(aKind, [&] { list->Append(std::move(aData)); })) return;
  TqelWakeBatch::Wake(
      FOrder.get(), [](void* p) { static_cast<TqelHTTP2_EventOrder*>(p)->FClient->PostDeliver(); });
}

void TqelHTTP2CLient_Base::PostDeliver() {
  PostDrain([this] { Deliver(true); }, false);
}

void TqelHTTP2CLient_Base::Deliver(bool aRaise, TEventKind aWaitedKind,
                                   TqelHTTP2_EventData* aWaited,
                                   const std::shared_ptr<bool>& aWaitedDelivered) {
  // The life and the order are held here, each list while its notification is delivered: a
  // handler may destroy the component, and nothing of it is touched once it has.
  std::shared_ptr<TqelTCPComponentLife> life = FLife;
  std::shared_ptr<TqelEventOrder> order = FOrder;
  if (life->IsDestroying()) return;
  if (!order->BeginDrain()) {
    // A handler below is running a drain (it pumps the main thread's queue, as a synchronous
    // request does). The raiser waiting here cannot wait for that drain to reach its
    // notification, which points into the raiser's state: it is delivered now, out of turn,
    // and the running drain skips it.
    if (aWaited && !*aWaitedDelivered) {
      *aWaitedDelivered = true;
      try {
        Fire(aWaitedKind, *aWaited);
      } catch (...) {
        // As in a waited-for drain: dropped.
      }
    }
    return;
  }
  // Requests the handlers queue are written after the run (below), or wake the request
  // thread once.
  TqelWakeBatch batch;
  std::exception_ptr failure;
  {
    struct TEnd {
      TqelEventOrder& O;
      ~TEnd() { O.EndDrain(); }
    } end{*order};
    std::shared_ptr<TqelHTTP2_NotifyList> lists[ekCount];  // each fetched once per run
    for (int kind; !life->IsDestroying() && (kind = order->Next()) >= 0;) {
      std::shared_ptr<TqelHTTP2_NotifyList>& list = lists[kind];
      if (!list) {
        std::lock_guard<std::mutex> lock(FQueuesLock);
        list = FNotifyLists[kind];
      }
      // Taken before its handler runs: a handler that raises loses its notification (it is
      // not delivered again), the others are still delivered.
      std::unique_ptr<TqelHTTP2_EventData> item = list ? list->TakeHead() : nullptr;
      order->Done();
      if (!item) continue;
      if (item->Delivered) {
        if (*item->Delivered) continue;  // delivered out of turn already
        *item->Delivered = true;
      }
      try {
        Fire(static_cast<TEventKind>(kind), *item);
      } catch (...) {
        // Only a posted notification's failure goes on; a waited-for one's raiser reads the
        // handler's answer, not its failure.
        if (item->Posted && !failure) failure = std::current_exception();
      }
    }
  }
  if (life->IsDestroying()) return;  // a handler destroyed the component
  if (!aRaise) {
    // A posted notification delivered in a waited-for drain: its own drain, posted already,
    // raises the failure.
    if (failure && !FHeldFailure) FHeldFailure = failure;
    return;
  }
  // Requests the handlers queued are written here, as the reader thread does after a read;
  // not while the reader waits for this drain (it writes them itself when it goes on).
  DoWriteQueuedHere();
  // The first failure: one held from an earlier waited-for drain came before this run's.
  if (std::exception_ptr held = std::exchange(FHeldFailure, nullptr)) failure = held;
  if (failure) std::rethrow_exception(failure);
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
  if (aData.HasBody && !aData.DecodeWhole) {
    response.SetBytes(std::move(aData.Body));  // as received, or decoded already
  } else if (aData.HasBody) {
    try {
      // Decoded whole, within the same bound as a body decoded as it arrives.
      TIdBytes body;
      const int64_t limit = FMaxResponseDataSize.load();
      if (!IdDecodeContent(response.Headers().Values("content-encoding"), aData.Body.data(),
                           aData.Body.size(), body, limit))
        throw Exception("The response body exceeds " + std::to_string(limit) +
                        " octets, the most a kept body may hold (MaxResponseDataSize).");
      response.SetBytes(std::move(body));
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

// ------------------------------------------------------------------ the request methods' observer

void TqelHTTP2_EventObserver::Fragment(TqelHTTP2ConnectionClient* aConnection,
                                       TqelHTTP2_StreamResponse* aStream, const TIdBytes& aBytes) {
  FClient->DoRaiseFragment(aConnection, aStream, aBytes, Waited());
}

void TqelHTTP2_EventObserver::Answered(TqelHTTP2ConnectionClient* aConnection,
                                       TqelHTTP2_StreamResponse* aStream,
                                       std::unique_ptr<TqelHTTP2_Request> aItem) {
  FClient->DoRaiseResponse(aConnection, aStream, std::move(aItem), this);
}

void TqelHTTP2_EventObserver::Failed(TqelHTTP2ConnectionClient* aConnection, const std::string& aID,
                                     TqelHTTP2RequestFailure aFailure,
                                     const std::string& aMessage) {
  Finish();
  FClient->DoNotifyHTTP2Exception(
      aConnection, aMessage,
      std::make_exception_ptr(TqelHTTP2RequestException(aMessage, FMethod, FURL, aID, aFailure)));
}

void TqelHTTP2_EventObserver::KeepForCaller(const TIdBytes& aBody) {
  std::lock_guard<std::mutex> lock(FWaited->Lock);
  FWaited->Body = aBody;
}

void TqelHTTP2_EventObserver::Finish() {
  if (!FWaited) return;
  {
    std::lock_guard<std::mutex> lock(FWaited->Lock);
    if (FWaited->Finished) return;
    FWaited->Finished = true;
  }
  WakeWaiter(FWaited->Done, FWaited->MainThread);
}
