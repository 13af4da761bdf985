// The client component: connecting and changing server, the TCP client's hooks (connect,
// disconnect, failures, heartbeat, watchdog) and the connection's hooks (answers, fragments,
// resets, GOAWAY, push promises) that turn into events and request endings.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "http2/engine/qelHTTP2_Const.h"
#include "http2/qelHTTP2_BodyDecoder.h"
#include "http2/qelHTTP2_ClientEvents.h"
#include "http2/qelHTTP2_Submitted.h"
#include "platform/Dispatch.h"
#include "tcp/qelBase_Helpers.h"

// ------------------------------------------------------------------ component

TqelHTTP2CLient_Base::TqelHTTP2CLient_Base(TObject* AOwner)
    : TqelTCPCLient_Base(AOwner),
      FOrder(std::make_shared<TqelHTTP2_EventOrder>(this)),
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
  // Nothing of ours may run once our members start to go: the time-out timer, then the
  // reader (with the TCP client) and the timers end here.
  DoStopTimeouts();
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
  std::vector<std::unique_ptr<TqelHTTP2_Request>> left;
  DoClearRequests(false, &left);
  // Requests still open end here: Submit's with rfCancelled, the request methods' without an
  // event, as they did.
  DoEndSubmitted(left, "Cancelled: the client was destroyed.");
  // A handler destroying its component may have queued a request or raised an event first:
  // the wake-ups this thread holds for it must not be sent to a freed object.
  TqelWakeBatch::Forget(static_cast<TqelTCPCLient_Base*>(this));
  {
    std::lock_guard<std::mutex> lock(FQueuesLock);
    TqelWakeBatch::Forget(FRequests.get());
    TqelWakeBatch::Forget(FRequestsPending.get());
  }
  TqelWakeBatch::Forget(FOrder.get());
}

void TqelHTTP2CLient_Base::DoSetHTTP2Defaults() {
  SetTLS(true);
  TStringList* alpn = TLSOptions()->ALPNProtocols();
  if (alpn->IndexOf("h2") < 0) alpn->Add("h2");
  TLSOptions()->SetVersion(tls1_2);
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

// ------------------------------------------------------------------ connection control

void TqelHTTP2CLient_Base::Get(const std::string& aURL, TStream* aResponseContent) {
  DoQueueRequest(h2meGet, aURL, nullptr, aResponseContent);
}
void TqelHTTP2CLient_Base::Post(const std::string& aURL, TStream* aSource) {
  DoQueueRequest(h2mePost, aURL, aSource, nullptr);
}
void TqelHTTP2CLient_Base::Options(const std::string& aURL, TStream* aResponseContent) {
  DoQueueRequest(h2meOptions, aURL, nullptr, aResponseContent);
}
void TqelHTTP2CLient_Base::Trace(const std::string& aURL, TStream* aResponseContent) {
  DoQueueRequest(h2meTrace, aURL, nullptr, aResponseContent);
}
void TqelHTTP2CLient_Base::Put(const std::string& aURL, TStream* aSource) {
  DoQueueRequest(h2mePut, aURL, aSource, nullptr);
}
void TqelHTTP2CLient_Base::Delete(const std::string& aURL, TStream* aResponseContent) {
  DoQueueRequest(h2meDelete, aURL, nullptr, aResponseContent);
}
void TqelHTTP2CLient_Base::Connect(const std::string& aURL, TStream* aResponseContent) {
  DoQueueRequest(h2meConnect, aURL, nullptr, aResponseContent);
}
void TqelHTTP2CLient_Base::Patch(const std::string& aURL, TStream* aSource) {
  DoQueueRequest(h2mePatch, aURL, aSource, nullptr);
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

void TqelHTTP2CLient_Base::DoPrepareConnection(const TqelHTTP2Target& aTarget, bool aAsynchronous) {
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

// ------------------------------------------------------------------ TCP client hooks

void TqelHTTP2CLient_Base::DoConnectedEvent(TObject* Sender) {
  if (IsDestroying()) return;
  TqelTCPCLient_Base::DoConnectedEvent(Sender);  // socket options; DoCreateConnection is empty
  DoStopWatchDog();
  TqelHTTP2ConnectionClient* c = DoNewConnection();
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
    DoStartHeartBeat();
    Requests().SetEnabled(true);
  } catch (const std::exception& E) {
    DoException(c, E.what(), std::current_exception());
  }
}

TqelHTTP2ConnectionClient* TqelHTTP2CLient_Base::DoNewConnection() {
  auto* c = new TqelHTTP2ConnectionClient();
  c->SetTransport(trpHTTP2);
  c->OnBeforeDisconnect = [this](TObject* Sender) { DoBeforeDisconnectEvent(Sender); };
  c->OnCommand = [this](TObject*, TqelHTTP2ConnectionClient* conn, TqelTCPCommands cmd,
                        TIdBytes& bytes) { DoConnectionCommand(conn, cmd, bytes); };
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
  c->OnRequestNote = [this](TqelHTTP2ConnectionClient* conn, const TqelHTTP2RequestNote& note) {
    DoSubmittedNote(conn, note);
  };
  c->OnStreamHeaders = [this](TqelHTTP2ConnectionClient* conn, TqelHTTP2_StreamResponse* s,
                              TqelHTTP2_Frame_Headers* h) {
    if (!IsDestroying()) DoSubmittedHeaders(conn, s, h);
  };
  c->OnRequestFailed = [this](TObject*, TqelHTTP2ConnectionClient* conn, const std::string& id,
                              TqelHTTP2RequestFailure failure, const std::string& text) {
    DoConnectionRequestFailed(conn, id, failure, text);
  };
  return c;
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
      // OnException hears of it, and the requests waiting for it end as the policy says.
      {
        std::lock_guard<std::mutex> lock(FHTTP2Lock);
        ++FConnectFailures;
      }
      const bool failedConnect = !FHTTP2Connection.load();
      std::vector<std::string> waiting;
      if (failedConnect) waiting = DoWaitingIDs();
      TqelTCPCLient_Base::DoException(nullptr, Msg, E);
      if (failedConnect) DoConnectFailed(Msg, E, waiting);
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
                                               TqelTCPCommands aCommand, TIdBytes& aBytes) {
  // Tagged with the connection: what is still queued when it ends is dropped, not written to
  // (or used to disconnect) the connection that follows.
  const uint64_t serial = Connection ? Connection->Serial() : 0;
  if (aCommand == tcmWriteBytes)
    AddBytesJoined(std::move(aBytes), serial);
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
  // disconnect is no try; another close the server caused (the socket failed) is one.
  std::string text;
  const TqelHTTP2RequestFailure cause = Connection->CloseCause(&text);
  if (cause == rfProtocolError || cause == rfNotHTTP2) {
    // A server that broke the protocol, or does not speak HTTP/2, would do so again: the
    // request ends with that cause at once, as those it had already written do.
    if (auto item = DoRemovePendingRequest(aID)) DoRequestException(Connection, *item, text, cause);
    return;
  }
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

// The coding of a response body the component decodes ("gzip" or "deflate"), or "".
std::string BodyCoding(TqelHTTP2_StreamResponse* aStream) {
  TqelHTTP2_Frame_Headers* h = aStream->Frame_Headers();
  if (!h) return {};
  std::string coding = h->Headers().Values("content-encoding");
  return coding == "gzip" || coding == "deflate" ? coding : std::string();
}

// Whether the request of aStream asked for aCoding: its accept-encoding option or a custom
// header line of that name; for a pushed stream, the promise's accept-encoding.
bool CodingAsked(TqelHTTP2_StreamResponse* aStream, const std::string& aCoding) {
  if (TqelHTTP2_Frame_PushPromise* p = aStream->Frame_PushPromise())
    return HTTP2AcceptsCoding(p->Headers().Values("accept-encoding"), aCoding);
  if (!aStream->HasRequest()) return false;
  const TqelHTTP2Request& r = aStream->Request();
  if (HTTP2AcceptsCoding(r.AcceptEncoding(), aCoding)) return true;
  static const std::string kName = "accept-encoding";
  for (const std::string& line : r.CustomHeaders()) {
    const size_t colon = line.find(':');
    if (colon != kName.size() ||
        !std::equal(kName.begin(), kName.end(), line.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        }))
      continue;
    if (HTTP2AcceptsCoding(line.substr(colon + 1), aCoding)) return true;
  }
  return false;
}

// The record of the request behind aStream (Submit's or the request methods'), or null: a
// pushed stream, or a request written on the connection directly.
TqelHTTP2_Submitted* RecordOf(TqelHTTP2_StreamResponse* aStream) {
  return aStream->HasRequest() ? SubmittedOf(aStream->Request()) : nullptr;
}

// A body kept whole and decoded at delivery (when its coding was asked for) instead of as it
// arrives: a synchronous caller's, which takes it as received, and one written on the
// connection directly.
bool DecodedWhole(TqelHTTP2_StreamResponse* aStream) {
  if (aStream->Frame_PushPromise()) return false;
  TqelHTTP2_Submitted* s = RecordOf(aStream);
  return !s || (s->FEvents && s->FEvents->Waited());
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
  // The record stays while its response is handed on (the stream's options, which hold it, are
  // moved into the events).
  std::shared_ptr<TqelHTTP2OwnerState> record =
      aStream->HasRequest() ? aStream->Request().OwnerState() : nullptr;
  TqelHTTP2_Submitted* s = SubmittedOf(record);
  std::unique_ptr<TqelHTTP2_Request> item =
      s ? DoRemovePendingRequest(aStream->Request().ID()) : nullptr;
  if (s && s->FEvents)
    s->FEvents->Answered(Connection, aStream, std::move(item));
  else if (s)
    DoSubmittedResponse(Connection, aStream, std::move(item));
  else
    DoRaiseResponse(Connection, aStream, nullptr, nullptr);
  SendAnsweredRequests();
}

void TqelHTTP2CLient_Base::DoRaiseResponse(TqelHTTP2ConnectionClient* Connection,
                                           TqelHTTP2_StreamResponse* aStream,
                                           std::unique_ptr<TqelHTTP2_Request> aItem,
                                           TqelHTTP2_EventObserver* aEvents) {
  const int32_t streamId = aStream->StreamIdentifier();
  TqelHTTP2_Submitted* record = aEvents ? RecordOf(aStream) : nullptr;
  if (record && !aItem) {
    // The request ended already (cancelled, timed out): nothing more is told.
    if (TqelHTTP2_Frame_Headers* h = aStream->Frame_Headers()) KeepHeaderLines(h->Headers());
    Connection->DoReleaseStream(streamId);
    return;
  }
  const bool waited = aEvents && aEvents->Waited();
  // A body decoded as it arrived, or one decoded at delivery when its coding was asked for;
  // any other is handed on as received.
  const bool keep = FKeepResponseData.load();
  auto* decoder = keep ? static_cast<TqelHTTP2BodyDecoder*>(aStream->BodyState()) : nullptr;
  const bool decodeWhole = keep && !decoder && DecodedWhole(aStream) &&
                           !BodyCoding(aStream).empty() &&
                           CodingAsked(aStream, BodyCoding(aStream));
  auto data = std::make_unique<TqelHTTP2_EventData>();
  DescribeStream(aStream, *data, true);
  int status = 0;
  if (TqelHTTP2_Frame_Headers* h = aStream->Frame_Headers()) {
    status = h->Status();
    data->Headers = std::move(h->FHeaders);  // released below
  }
  const bool authorization = status == 401 && aEvents;
  data->FullURL = aEvents ? aEvents->URL() : DoFullURL(Connection, data->URL);
  if (!data->Headers) data->Headers = std::make_unique<TStringList>();
  if (TqelHTTP2_Frame_PushPromise* p = aStream->Frame_PushPromise()) {
    data->PushPromise = std::make_unique<TStringList>();
    data->PushPromise->Assign(&p->Headers());
  }
  // A synchronous caller's body is kept also when the component keeps none.
  TqelHTTP2_Frame_Data* d = keep || waited ? aStream->Frame_Data() : nullptr;
  if (waited) aEvents->KeepForCaller(d ? d->FData : TIdBytes());
  if (decoder && !decoder->Complete()) {
    // The compressed data stopped short of its end: the request fails as for corrupt data.
    Connection->DoReleaseStream(streamId);
    if (aItem) DoRequestException(Connection, *aItem, decoder->Unfinished());
    return;
  }
  if (decoder) {
    data->Body.swap(decoder->Output);
    data->HasBody = true;
  } else if (d && keep) {
    // Moved, not copied: the stream is released right after.
    data->Body.swap(d->FData);
    data->HasBody = true;
    data->DecodeWhole = decodeWhole;
  }
  // The reading engine belongs to this thread: the stream is released here, not by the
  // thread that delivers the event later.
  Connection->DoReleaseStream(streamId);
  if (authorization) {
    // The request goes on: sent again with credentials, or ended as unauthorized.
    data->Item = std::move(aItem);
    DoNotifyHTTP2Authorization(Connection, std::move(data));
    return;
  }
  if (record && !record->TakeEnd()) return;
  if (aEvents) aEvents->Finish();
  DoNotifyHTTP2Response(Connection, std::move(data));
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
  TqelHTTP2_Submitted* s = RecordOf(aStream);
  if (s && s->FEvents) {
    s->FEvents->Fragment(Connection, aStream, aBytes);
  } else if (s) {
    // A submitted request's body goes to its observer only; nothing is kept.
    if (TqelHTTP2_Frame_Data* d = aStream->Frame_Data()) d->FData.clear();
    if (!DoSubmittedData(aStream, aBytes))
      throw TqelHTTP2Exception(h2erCANCEL, "The observer refused the rest of the body.",
                               h2errRST_STREAM, aStream->StreamIdentifier());
  } else {
    DoRaiseFragment(Connection, aStream, aBytes, false);
  }
}

void TqelHTTP2CLient_Base::DoRaiseFragment(TqelHTTP2ConnectionClient* Connection,
                                           TqelHTTP2_StreamResponse* aStream,
                                           const TIdBytes& aBytes, bool aKeep) {
  // Emptied but not freed: the next DATA frame of the stream reuses the space.
  if (!aKeep && !FKeepResponseData.load()) {
    if (TqelHTTP2_Frame_Data* d = aStream->Frame_Data()) d->FData.clear();
  } else {
    DoKeepBody(aStream, aBytes);
  }
  if (!OnHTTP2ResponseFragment) return;
  auto data = std::make_unique<TqelHTTP2_EventData>();
  DescribeStream(aStream, *data);
  data->Body = aBytes;
  data->HasBody = true;
  DoNotifyHTTP2ResponseFragment(Connection, std::move(data));
}

void TqelHTTP2CLient_Base::DoKeepBody(TqelHTTP2_StreamResponse* aStream, const TIdBytes& aBytes) {
  const int32_t stream = aStream->StreamIdentifier();
  if (!aStream->BodyChecked()) {
    aStream->SetBodyChecked(true);
    const std::string coding = DecodedWhole(aStream) ? std::string() : BodyCoding(aStream);
    if (!coding.empty() && CodingAsked(aStream, coding))
      aStream->SetBodyState(std::make_unique<TqelHTTP2BodyDecoder>(coding));
  }
  // Both failures end the stream (RST_STREAM CANCEL) and its request with the reason.
  const int64_t limit = FMaxResponseDataSize.load();
  auto tooLarge = [&] {
    throw TqelHTTP2Exception(h2erCANCEL,
                             "The response body exceeds " + std::to_string(limit) +
                                 " octets, the most a kept body may hold (MaxResponseDataSize).",
                             h2errRST_STREAM, stream);
  };
  TqelHTTP2_Frame_Data* raw = aStream->Frame_Data();
  if (auto* decoder = static_cast<TqelHTTP2BodyDecoder*>(aStream->BodyState())) {
    if (raw) raw->FData.clear();  // kept decoded only
    bool within;
    try {
      within = decoder->Decode(aBytes.data(), aBytes.size(), limit);
    } catch (const std::exception& E) {
      throw TqelHTTP2Exception(h2erCANCEL, E.what(), h2errRST_STREAM, stream);
    }
    if (!within) tooLarge();
  } else if (limit > 0 && raw && static_cast<int64_t>(raw->FData.size()) > limit) {
    tooLarge();
  }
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
