#pragma once
/// @file qelHTTP2_Client.h
/// @brief The HTTP/2 client component (TqelHTTP2Client): Submit and Cancel name every
/// request; the request methods and the OnHTTP2... events are built on them.

// The HTTP/2 client component: Submit queues a request and names it, the thread that owns the
// connection (the TCP client's reader thread) writes queued requests through it, and each
// request's observer hears
// how it goes. The request methods (Get, Post, ..., and their synchronous forms) are Submit
// with the component's Request options and an observer of the component's own
// (TqelHTTP2_EventObserver), which raises the per-request events: OnHTTP2Response,
// OnHTTP2ResponseFragment, OnHTTP2Authorization, OnHTTP2Exception. The connection's events
// (connect, disconnect, GOAWAY, RST_STREAM, push promise, before-request, pending requests)
// are raised for every request. All eleven are delivered as NotifyEvents says.
//
// Threads of one request: the application's thread queues it (any thread may) and wakes the
// thread that owns the connection, the TCP client's reader thread, once per batch; that thread
// takes queued requests in order and writes them through the connection, reads the answer and
// raises the event, which runs there (nosync) or on the main thread (the other delivery
// modes); the "h2 timeouts" thread ends requests whose Timeout passed. The connection object
// is shared by counted references; the reading engine belongs to the reader thread alone.
//
// Every asynchronous request ends exactly once: with OnHTTP2Response, or with an
// OnHTTP2Exception whose exception is a TqelHTTP2RequestException naming it (method, URL,
// identifier) and saying why (its Failure and message), whatever the server does:
//   - a response that breaks a rule: the connection resets its stream, the request ends with
//     the reason ("the body is 4 octets, content-length said 10");
//   - a stream the server resets ends its request; one it refused (REFUSED_STREAM) or left
//     unprocessed (above a GOAWAY's last stream) is sent again, up to kMaxResends times, and
//     then ends with the last reason;
//   - a protocol error of the connection, an answer that is not HTTP/2, a connection that is cut
//     or closed: at the disconnection the pending-request policy (OnHTTP2PendingRequests)
//     decides; requests it clears (the default) end with the connection's cause ("cut after N
//     of M octets", the error code and reason), requests it keeps are sent again on the next
//     connection (a loss the server caused counts as a try; the application's own Disconnect
//     does not);
//   - a request waiting for a stream on a server that allows none ends at once;
//   - a connect that fails (refused, certificate rejected, host not found): the pending-request
//     policy decides as at a disconnection; the requests it clears end with the connect's
//     cause, those it keeps are tried again on the next connect, up to kMaxResends times;
//   - a request whose options carry a Timeout ends when it passes (rfTimeout), wherever it
//     waits (for the connection, a stream, its answer); its stream is reset;
//   - a change of server ends the requests sent to the old one.
// Without a Timeout a request waits as long as these rules allow. A request that ends while
// no connection stands is reported with a null Connection. Each request is sent with the
// Request options as they were when it was queued.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "http2/engine/qelHTTP2Request.h"
#include "http2/engine/qelHTTP2_Classes.h"
#include "http2/engine/qelHTTP2_StreamResponse.h"
#include "http2/engine/qelHTTP2_Types.h"
#include "http2/qelHTTP.h"
#include "http2/qelHTTP2_Properties.h"
#include "http2/qelHTTP2_Submit.h"
#include "platform/Classes.h"
#include "platform/Exception.h"
#include "platform/Recycler.h"
#include "platform/StringList.h"
#include "platform/Thread.h"
#include "tcp/qelTCP_Client.h"
#include "tcp/qelWebSocket_Classes_Queues.h"

/// @cond INTERNAL
class TqelHTTP2CLient_Base;

// A failure that belongs to one request: names it by method, full URL and identifier.
class TqelHTTP2RequestException : public Exception {
 public:
  TqelHTTP2RequestException(const std::string& aMessage, Th2Methods aMethod,
                            const std::string& aURL, const std::string& aID,
                            TqelHTTP2RequestFailure aFailure = rfOther)
      : Exception(aMessage), FMethod(aMethod), FURL(aURL), FID(aID), FFailure(aFailure) {}
  Th2Methods Method() const { return FMethod; }
  const std::string& URL() const { return FURL; }
  const std::string& ID() const { return FID; }
  TqelHTTP2RequestFailure Failure() const { return FFailure; }

 private:
  Th2Methods FMethod;
  std::string FURL;
  std::string FID;
  TqelHTTP2RequestFailure FFailure;
};

// One queued request: method, split URL, a copy of the options taken when it was queued (they
// carry the request's record, which holds the URL and says who hears of it) and the body: an
// in-memory copy, or a stream the caller handed over (shared, read as it is sent).
class TqelHTTP2_Request : public TqelQueueItemBase {
  HALYARD_RECYCLED(TqelHTTP2_Request)
 public:
  TqelHTTP2_Request();
  // Holding a copy of aRequest, made in one pass.
  explicit TqelHTTP2_Request(const TqelHTTP2Request& aRequest);
  Th2Methods Method() const { return FMethod; }
  void SetMethod(Th2Methods aValue) { FMethod = aValue; }
  const TqelHTTP2Target& Target() const { return FTarget; }
  void SetTarget(const TqelHTTP2Target& aValue) { FTarget = aValue; }
  TqelHTTP2Request& Request() { return *FRequest; }
  const TqelHTTP2Request& Request() const { return *FRequest; }
  void SetRequest(const TqelHTTP2Request& aValue) { FRequest->Assign(&aValue); }
  // The body, or null.
  TStream* Source() const { return FSource.get(); }
  const std::shared_ptr<TStream>& SharedSource() const { return FSource; }
  // Copies the octets of aValue from its current position to its end, once (null: no body).
  void SetSource(TStream* aValue);
  // Takes aValue as the body without copying: sent whole from position 0, read as the send
  // windows open, and read again from 0 when the request is sent again.
  void SetSharedSource(std::shared_ptr<TStream> aValue) { FSource = std::move(aValue); }

  // Times sent again because the server did not process it (REFUSED_STREAM, GOAWAY).
  int FResends = 0;
  // Times sent again with credentials after a 401.
  int FAuthorizations = 0;
  // Set by the thread writing the request while it does; an item removed meanwhile is freed
  // by that thread afterwards (FOrphaned).
  bool FInUse = false;
  bool FOrphaned = false;
  // Queued again because the server did not process it: kept when the queues are cleared.
  bool FUnprocessed = false;
  // When its Timeout passes (tick count, ms), or 0.
  uint64_t FDeadline = 0;

 private:
  Th2Methods FMethod = h2meGet;
  std::unique_ptr<TqelHTTP2Request> FRequest;
  std::shared_ptr<TStream> FSource;
  TqelHTTP2Target FTarget;
};

// A request queue. GetRequest hands out the head only while the queue is enabled; every
// change that can make a request available calls the waker (the component wakes the thread
// that owns the connection).
class TqelHTTP2_Requests : public TqelQueue {
 public:
  using TWaker = void (*)(void* aTarget);
  // Queues a new request for aTarget named aID; the options are copied (aState, the owner's
  // record, set on the copy), the body is taken as it is (SetSharedSource).
  TqelHTTP2_Request* AddRequest(Th2Methods aMethod, const TqelHTTP2Target& aTarget,
                                const TqelHTTP2Request& aRequest, std::shared_ptr<TStream> aSource,
                                std::string aID, std::shared_ptr<TqelHTTP2OwnerState> aState);
  // Queues an existing item (keeping its identifier) unless one with that identifier is queued.
  void AddExisting(TqelHTTP2_Request* aItem);
  // The head, only while enabled; it stays in the queue.
  TqelHTTP2_Request* GetRequest();
  // The head taken out of the queue, only while enabled.
  TqelHTTP2_Request* TakeRequest();
  bool Enabled() const { return FEnabled.load(); }
  void SetEnabled(bool aValue);
  // Set once, before the first request is queued.
  void SetWaker(TWaker aWaker, void* aTarget) {
    FWaker = aWaker;
    FWakerTarget = aTarget;
  }
  // Calls the waker.
  void Signal();

 private:
  // Signal, or once at the end of the current thread's wake batch.
  void SignalAdded();

  std::atomic<bool> FEnabled{false};
  TWaker FWaker = nullptr;
  void* FWakerTarget = nullptr;
};

// Events of the component beyond those the connection declares (connect, exception, GOAWAY,
// RST_STREAM, push promise and before-request share the connection's types).
using TqelHTTP2ClientDisconnectEvent =
    std::function<void(TObject* Sender, TqelHTTP2ConnectionClient* Connection)>;
using TqelHTTP2ClientResponseEvent =
    std::function<void(TObject* Sender, TqelHTTP2ConnectionClient* Connection,
                       TqelHTTP2RequestProperty* Request, TqelHTTP2ResponseProperty* Response)>;
using TqelHTTP2ClientResponseFragmentEvent = std::function<void(
    TObject* Sender, TqelHTTP2ConnectionClient* Connection, TqelHTTP2RequestProperty* Request,
    TqelHTTP2ResponseFragmentProperty* Fragment)>;
using TqelHTTP2ClientPendingRequestsEvent = std::function<void(
    TObject* Sender, TqelHTTP2ConnectionClient* Connection, bool& aReconnect, bool& aClear)>;
using TqelHTTP2ClientAuthorizationEvent = std::function<void(
    TObject* Sender, TqelHTTP2ConnectionClient* Connection, const std::string& AuthType,
    const std::string& AuthData, std::string& UserName, std::string& Password, std::string& Token,
    bool& Handled)>;

class TqelHTTP2_EventData;
class TqelHTTP2_NotifyList;
class TqelHTTP2_EventOrder;
class TqelHTTP2_EventObserver;
struct TqelHTTP2_Waited;

/// @endcond

/// The client component's workings: the request queue, its threads, event delivery and the
/// connection's hooks (TqelHTTP2Client is the component to use).
class TqelHTTP2CLient_Base : public TqelTCPCLient_Base {
 public:
  /// @cond INTERNAL
  // Times a request the server did not process is sent again before it fails (as curl).
  static constexpr int kMaxResends = 5;

  explicit TqelHTTP2CLient_Base(TObject* AOwner = nullptr);
  ~TqelHTTP2CLient_Base() override;

  // Request methods: each submits the request (Submit) with an observer that raises the
  // events. Without aResponseContent they return at once; with it they return once the
  // request has ended, its response body (as received) copied into aResponseContent and
  // positioned at 0, or once the connect's time and 10,000 ms have passed without an answer
  // (the request then ends with rfTimeout).
  void Head(const std::string& aURL);
  void Get(const std::string& aURL);
  void Get(const std::string& aURL, TStream* aResponseContent);
  void Post(const std::string& aURL, TStream* aSource);
  void Post(const std::string& aURL, TStream* aSource, TStream* aResponseContent);
  void Options(const std::string& aURL);
  void Options(const std::string& aURL, TStream* aResponseContent);
  void Trace(const std::string& aURL);
  void Trace(const std::string& aURL, TStream* aResponseContent);
  void Put(const std::string& aURL, TStream* aSource);
  void Put(const std::string& aURL, TStream* aSource, TStream* aResponseContent);
  void Delete(const std::string& aURL);
  void Delete(const std::string& aURL, TStream* aResponseContent);
  void Connect(const std::string& aURL);
  void Connect(const std::string& aURL, TStream* aResponseContent);
  void Patch(const std::string& aURL, TStream* aSource);
  void Patch(const std::string& aURL, TStream* aSource, TStream* aResponseContent);
  // The same with a body the component shares instead of copying (a file stream, or memory
  // the caller hands over): sent whole from position 0 as the server's windows open, never
  // read whole into memory, and read again from 0 when the request is sent again. The
  // component keeps a reference until the request ends; the caller must not read, write or
  // move it meanwhile. A stream that cannot seek back to 0 fails the request.
  void Post(const std::string& aURL, std::shared_ptr<TStream> aSource,
            TStream* aResponseContent = nullptr);
  void Put(const std::string& aURL, std::shared_ptr<TStream> aSource,
           TStream* aResponseContent = nullptr);
  void Patch(const std::string& aURL, std::shared_ptr<TStream> aSource,
             TStream* aResponseContent = nullptr);

  /// @endcond

  /// Queues aSubmission and returns its identifier at once; aObserver hears how it goes (see
  /// TqelHTTP2RequestObserver) and is held until the request ends. Any thread may call it,
  /// an observer's call included (a request submitted on the reader thread goes out with that
  /// thread's next write). The component connects to the request's server as the request
  /// methods do (another server ends what was sent to the old one); a request the server did not
  /// process (REFUSED_STREAM, above a GOAWAY's last stream) is sent again inside the
  /// component, up to kMaxResends times. A submission that cannot be sent (a URL that does not
  /// split) ends through OnFailure (rfOther), and one submitted while the component is being
  /// destroyed through OnFailure (rfCancelled), before Submit returns. Events: submitted
  /// requests raise no OnHTTP2Response, OnHTTP2ResponseFragment, OnHTTP2Authorization (a 401
  /// is a response like any other) or per-request OnHTTP2Exception; the connection's events
  /// (connect, disconnect, GOAWAY, RST_STREAM, pending requests) are raised as for any.
  TqelHTTP2RequestId Submit(TqelHTTP2Submission aSubmission,
                            std::shared_ptr<TqelHTTP2RequestObserver> aObserver);
  /// Ends the request aId: it is taken out of the queues, its stream (if it has one) is reset
  /// with CANCEL, and its observer hears OnFailure(rfCancelled) unless it had ended already
  /// (then nothing happens). Any thread may call it, an observer's call included (the
  /// ending then follows the call that is running).
  void Cancel(TqelHTTP2RequestId aId);

  /// @cond INTERNAL

  // When connected: sends a PING frame.
  void Ping();
  // When connected: sends GOAWAY with aCode and aDescription, then disconnects.
  void Close(Th2ErrorCodes aCode, const std::string& aDescription);
  // When connected: queues a disconnection.
  void Disconnect();

  // The current connection, or null. Valid on the thread that runs the event handlers;
  // other threads use the request methods, Ping, Close and Disconnect instead.
  TqelHTTP2ConnectionClient* HTTP2Connection();

  // The options used for requests queued from now on (assigning copies).
  TqelHTTP2Request& Request() { return *FRequest; }
  void SetRequest(const TqelHTTP2Request& aValue) { FRequest->Assign(&aValue); }
  TqelHTTP2Settings& Settings() { return *FSettings; }
  void SetSettings(const TqelHTTP2Settings& aValue) { FSettings->Assign(&aValue); }

  // True (default): each response body is kept whole and handed to OnHTTP2Response. False:
  // the body reaches the application only through OnHTTP2ResponseFragment, and the response
  // arrives without Data, so downloads larger than memory can be streamed.
  // A kept body with content-encoding "gzip" or "deflate" is decoded only when the request
  // asked for that coding (its accept-encoding), piece by piece as it arrives; otherwise it is
  // kept as received (as curl without --compressed). Fragments are always as received.
  bool KeepResponseData() const { return FKeepResponseData.load(); }
  void SetKeepResponseData(bool aValue) { FKeepResponseData.store(aValue); }
  // The most octets a kept body may grow to (decoded, when it is decoded): a response beyond
  // it ends its request with an OnHTTP2Exception saying so, and its stream is reset. 0 or
  // less: no bound.
  static constexpr int64_t kDefaultMaxResponseDataSize = int64_t(1) << 30;
  int64_t MaxResponseDataSize() const { return FMaxResponseDataSize.load(); }
  void SetMaxResponseDataSize(int64_t aValue) { FMaxResponseDataSize.store(aValue); }

  // Requests waiting to be written / written and not yet answered.
  int RequestsCount();
  int RequestsPendingCount();

  TqelHTTP2ClientConnectEvent OnHTTP2Connect;
  TqelHTTP2ClientDisconnectEvent OnHTTP2Disconnect;
  TqelHTTP2ClientExceptionEvent OnHTTP2Exception;
  TqelHTTP2ClientResponseEvent OnHTTP2Response;
  TqelHTTP2ClientResponseFragmentEvent OnHTTP2ResponseFragment;
  TqelHTTP2ClientAuthorizationEvent OnHTTP2Authorization;
  TqelHTTPClientBeforeRequestEvent OnHTTP2BeforeRequest;
  TqelHTTP2ClientGoAwayEvent OnHTTP2GoAway;
  TqelHTTP2ClientPendingRequestsEvent OnHTTP2PendingRequests;
  TqelHTTP2ClientPushPromiseEvent OnHTTP2PushPromise;
  TqelHTTP2ClientRSTStreamEvent OnHTTP2RSTStream;

 protected:
  friend class TqelHTTP2_EventObserver;
  enum TEventKind {
    ekConnect,
    ekDisconnect,
    ekException,
    ekResponse,
    ekResponseFragment,
    ekAuthorization,
    ekBeforeRequest,
    ekGoAway,
    ekPendingRequests,
    ekPushPromise,
    ekRSTStream,
    ekCount
  };

  virtual void DoRequeuePendingRequests();
  virtual void DoBasicAuthorization(TqelHTTP2ConnectionClient* Connection, TqelHTTP2_Request* aItem,
                                    const std::string& aUserName, const std::string& aPassword);
  virtual void DoBearerAuthorization(TqelHTTP2ConnectionClient* Connection,
                                     TqelHTTP2_Request* aItem, const std::string& aToken);
  // Writes one request to aTarget's path through the connection with the options aOptions (a
  // copy is sent). False when nothing was written (no connection, a failure: reported).
  virtual bool DoRequest(Th2Methods aMethod, const TqelHTTP2Target& aTarget,
                         const std::shared_ptr<TStream>& aSource, const std::string& aID,
                         const TqelHTTP2Request& aOptions);
  // The step for one queued request (DoWriteQueued): written, or reported when it cannot be.
  void DoRequestItem(TqelHTTP2_Request& aItem);
  // Copies the body once (TqelHTTP2_Request::SetSource) and goes on as DoQueueSharedRequest.
  virtual void DoQueueRequest(Th2Methods aMethod, const std::string& aURL, TStream* aSource,
                              TStream* aResponseContent);
  // Submits the request with the events' observer; with aResponseContent, waits for it.
  virtual void DoQueueSharedRequest(Th2Methods aMethod, const std::string& aURL,
                                    std::shared_ptr<TStream> aSource, TStream* aResponseContent);
  // Submit, and the request methods' way in: aEvents, when given, is the observer that raises
  // the events (aObserver is then null), and the request goes with the component's Request
  // options as they are when it is queued.
  TqelHTTP2RequestId DoSubmit(TqelHTTP2Submission aSubmission,
                              std::shared_ptr<TqelHTTP2RequestObserver> aObserver,
                              std::shared_ptr<TqelHTTP2_EventObserver> aEvents);
  // Waits (at most aTimeoutMs) until a synchronous caller's request has ended; a main-thread
  // caller keeps delivering posted events meanwhile. False: it has not.
  bool DoWaitFinished(TqelHTTP2_Waited& aWaited, int aTimeoutMs);
  // Ends the request aId with aFailure and aMessage (its stream reset): false when it had
  // ended already. Cancel, and a synchronous caller whose wait is over.
  bool DoEndRequest(TqelHTTP2RequestId aId, TqelHTTP2RequestFailure aFailure,
                    const std::string& aMessage);
  // Queues one request for aTarget's server (connecting, or changing server, first) with
  // aOptions copied (null: the component's Request options as they are now, with aState, the
  // request's record, set on the copy), the body shared, and aID: the one way into the queue.
  void DoEnqueue(Th2Methods aMethod, const TqelHTTP2Target& aTarget,
                 const TqelHTTP2Request* aOptions, std::shared_ptr<TStream> aBody, std::string aID,
                 std::shared_ptr<TqelHTTP2OwnerState> aState);

  // Notifiers: raise an event as NotifyEvents says; nothing while destroying or without a
  // connection.
  virtual void DoNotifyHTTP2Connect(TqelHTTP2ConnectionClient* Connection);
  virtual void DoNotifyHTTP2Disconnect(TqelHTTP2ConnectionClient* Connection);
  virtual void DoNotifyHTTP2Exception(TqelHTTP2ConnectionClient* Connection,
                                      const std::string& aText, std::exception_ptr E);
  virtual void DoNotifyHTTP2Response(TqelHTTP2ConnectionClient* Connection,
                                     std::unique_ptr<TqelHTTP2_EventData> aData);
  virtual void DoNotifyHTTP2ResponseFragment(TqelHTTP2ConnectionClient* Connection,
                                             std::unique_ptr<TqelHTTP2_EventData> aData);
  virtual void DoNotifyHTTP2Authorization(TqelHTTP2ConnectionClient* Connection,
                                          std::unique_ptr<TqelHTTP2_EventData> aData);
  virtual void DoNotifyHTTP2BeforeRequest(TqelHTTP2ConnectionClient* Connection,
                                          TStringList& Headers);
  virtual void DoNotifyHTTP2GoAway(TqelHTTP2ConnectionClient* Connection,
                                   const TqelHTTP2GoAwayProperty& aGoAway);
  virtual void DoNotifyHTTP2PendingRequests(TqelHTTP2ConnectionClient* Connection);
  virtual void DoNotifyHTTP2PushPromise(TqelHTTP2ConnectionClient* Connection,
                                        TqelHTTP2_Frame_PushPromise* aPushPromise);
  virtual void DoNotifyHTTP2RSTStream(TqelHTTP2ConnectionClient* Connection,
                                      const TqelHTTP2RSTStreamProperty& aRSTStream);

  // Firing operations: call the handler (when assigned) with the notification's data.
  virtual void DoHTTP2Connect(TqelHTTP2ConnectionClient* Connection);
  virtual void DoHTTP2Disconnect(TqelHTTP2ConnectionClient* Connection);
  virtual void DoHTTP2Exception(TqelHTTP2ConnectionClient* Connection, const std::string& aText,
                                std::exception_ptr E);
  virtual void DoHTTP2Response(TqelHTTP2ConnectionClient* Connection, TqelHTTP2_EventData& aData);
  virtual void DoHTTP2ResponseFragment(TqelHTTP2ConnectionClient* Connection,
                                       TqelHTTP2_EventData& aData);
  virtual void DoHTTP2Authorization(TqelHTTP2ConnectionClient* Connection,
                                    TqelHTTP2_EventData& aData);
  virtual void DoHTTP2BeforeRequest(TqelHTTP2ConnectionClient* Connection, TStringList& Headers);
  virtual void DoHTTP2GoAway(TqelHTTP2ConnectionClient* Connection,
                             TqelHTTP2GoAwayProperty& aGoAway);
  virtual void DoHTTP2PendingRequests(TqelHTTP2ConnectionClient* Connection);
  virtual void DoHTTP2PushPromise(TqelHTTP2ConnectionClient* Connection,
                                  TqelHTTP2_Frame_PushPromise* aPushPromise);
  virtual void DoHTTP2RSTStream(TqelHTTP2ConnectionClient* Connection,
                                TqelHTTP2RSTStreamProperty& aRSTStream);

  // Handlers installed on the connection: they run on the reader thread, which owns it, or on
  // a thread that cancels a request, times one out or pings.
  virtual void DoConnectionCommand(TqelHTTP2ConnectionClient* Connection, TqelTCPCommands aCommand,
                                   TIdBytes& aBytes);
  virtual void DoConnectionConnect(TqelHTTP2ConnectionClient* Connection);
  virtual void DoConnectionRSTStream(TqelHTTP2ConnectionClient* Connection,
                                     TqelHTTP2RSTStreamProperty* aRSTStream);
  virtual void DoConnectionGoAway(TqelHTTP2ConnectionClient* Connection,
                                  TqelHTTP2GoAwayProperty* aGoAway);
  virtual void DoConnectionStreamResponse(TqelHTTP2ConnectionClient* Connection,
                                          TqelHTTP2_StreamResponse* aStream);
  virtual void DoConnectionStreamResponseFragment(TqelHTTP2ConnectionClient* Connection,
                                                  TqelHTTP2_StreamResponse* aStream,
                                                  const TIdBytes& aBytes);
  // The events of a response (reader thread): for a request of the request methods (aEvents,
  // its observer; aItem null when it ended already), a pushed stream or one written on the
  // connection directly (both null). A 401 to a request of the request methods raises
  // OnHTTP2Authorization with aItem instead.
  void DoRaiseResponse(TqelHTTP2ConnectionClient* Connection, TqelHTTP2_StreamResponse* aStream,
                       std::unique_ptr<TqelHTTP2_Request> aItem, TqelHTTP2_EventObserver* aEvents);
  // A piece of such a body: kept as KeepResponseData says (aKeep: kept whatever it says) and
  // raised as OnHTTP2ResponseFragment.
  void DoRaiseFragment(TqelHTTP2ConnectionClient* Connection, TqelHTTP2_StreamResponse* aStream,
                       const TIdBytes& aBytes, bool aKeep);
  // A piece of a body that is kept: decoded as it arrives when its coding was asked for,
  // and bounded by MaxResponseDataSize (beyond it, or corrupt, its stream fails).
  void DoKeepBody(TqelHTTP2_StreamResponse* aStream, const TIdBytes& aBytes);
  virtual void DoConnectionPushPromise(TqelHTTP2ConnectionClient* Connection,
                                       TqelHTTP2_Frame_PushPromise* aPushPromise, bool& Cancel);
  // Called only while OnHTTP2BeforeRequest has a handler.
  virtual void DoConnectionBeforeRequest(TqelHTTP2ConnectionClient* Connection,
                                         TStringList& Headers);
  // Requests the connection hands back unprocessed (streams above a GOAWAY's last stream).
  virtual void DoConnectionUnprocessed(TqelHTTP2ConnectionClient* Connection,
                                       const std::string& aID);
  // A request the connection ended itself (a stream error, no stream to be had).
  virtual void DoConnectionRequestFailed(TqelHTTP2ConnectionClient* Connection,
                                         const std::string& aID, TqelHTTP2RequestFailure aFailure,
                                         const std::string& aText);

  // Overrides of the TCP client.
  void DoNotifyTCPDisconnect(TqelTCPConnection* Connection) override;
  void DoException(TqelTCPConnection* Connection, const std::string& Msg,
                   std::exception_ptr E) override;
  void DoHeartBeat(TObject* Sender) override;
  void DoHeartBeatException(TObject* Sender, const std::exception& E) override;
  void DoAfterCommand(TqelTCPCommands aCommand) override;
  void DoCreateConnection() override {}
  void DoConnectedEvent(TObject* Sender) override;
  // A new connection object with the component's handlers installed (one reference, the
  // creator's).
  TqelHTTP2ConnectionClient* DoNewConnection();
  void DoWatchDog(TObject* Sender) override;
  void DoWatchDogException(TObject* Sender, const std::exception& E) override;

  // Stops the time-out timer, the reader and the timers and releases the connection;
  // every destructor of a descendant calls it first. Later calls do nothing.
  void DoShutdown();
  void DoSetHTTP2Defaults();
  // Points the component at aTarget's server (a change of server ends what was sent to the old
  // one) and starts connecting when no connection stands.
  void DoPrepareConnection(const TqelHTTP2Target& aTarget, bool aAsynchronous);
  void DoSetHostAndActivate(const std::string& aHost, int aPort, bool aAsynchronous);
  // Requests written per owner step at most before the thread serves its socket again.
  static constexpr int kRequestRun = 256;
  // The reader thread's step: writes what was queued (DoWriteQueued) when asked to.
  void DoOwnerStep() override;
  // Asks the thread that owns the connection to write queued requests (its next step).
  void WakeOwner();
  // The calling thread is the one that owns the connection (the TCP client's reader).
  bool OnOwnerThread() const;
  // Writes queued requests in order, at most aLimit (owner thread only). True when the queue
  // was found empty, or nothing may be written now (destroying, or already writing further
  // up this thread's stack).
  bool DoWriteQueued(int aLimit);
  // The same at the end of a run of handlers on the owner thread (a read, a drain of events
  // in nosync delivery); on any other thread nothing: the wake-up the queued requests posted
  // to the owner does it.
  void DoWriteQueuedHere();
  void DoReadDone() override;
  // Takes the request with that identifier out of the pending list (null: none).
  std::unique_ptr<TqelHTTP2_Request> DoRemovePendingRequest(const std::string& aID);
  // In nosync delivery, inside a read event: every few answers, the requests their handlers
  // queued are written and sent at once, so the server works on them while the rest of the
  // read is dispatched.
  void SendAnsweredRequests();
  int FAnswersThisRead = 0;  // reader thread only
  // The absolute URL of a path on this connection's server (a request the component did not
  // queue itself: a synchronous or pushed one).
  static std::string DoFullURL(TqelHTTP2ConnectionClient* Connection, const std::string& aPath);
  // Reports a failure of one request (OnHTTP2Exception naming it, or its observer's
  // OnFailure with aCause); the connection stays.
  void DoRequestException(TqelHTTP2ConnectionClient* Connection, const TqelHTTP2_Request& aItem,
                          const std::string& aMessage, TqelHTTP2RequestFailure aFailure = rfOther,
                          std::exception_ptr aCause = nullptr);
  // Submitted requests (their options carry an OwnerState): the connection's notes (written,
  // body progress), each header block, each body piece (false: refused, the stream is to be
  // reset) and the end of the response (aItem null: it ended already) become observer calls.
  void DoSubmittedNote(TqelHTTP2ConnectionClient* Connection, const TqelHTTP2RequestNote& aNote);
  void DoSubmittedHeaders(TqelHTTP2ConnectionClient* Connection, TqelHTTP2_StreamResponse* aStream,
                          TqelHTTP2_Frame_Headers* aHeaders);
  bool DoSubmittedData(TqelHTTP2_StreamResponse* aStream, const TIdBytes& aBytes);
  void DoSubmittedResponse(TqelHTTP2ConnectionClient* Connection, TqelHTTP2_StreamResponse* aStream,
                           std::unique_ptr<TqelHTTP2_Request> aItem);
  // At the component's destruction: Submit's requests among aItems end with rfCancelled and
  // aMessage, the request methods' without an event (a synchronous caller goes on).
  void DoEndSubmitted(std::vector<std::unique_ptr<TqelHTTP2_Request>>& aItems,
                      const std::string& aMessage);
  // A request the server did not process: queued again (aCounted: as one more try, at most
  // kMaxResends), otherwise reported with aReason and aFailure.
  void DoResendUnprocessed(TqelHTTP2ConnectionClient* Connection,
                           std::unique_ptr<TqelHTTP2_Request> aItem, const std::string& aReason,
                           TqelHTTP2RequestFailure aFailure = rfRefused, bool aCounted = true);
  // At a disconnection whose policy clears the queues: every request in them ends with the
  // connection's cause (requests the server did not process stay queued for the next one).
  void DoEndRequests(TqelHTTP2ConnectionClient* Connection);
  // At a disconnection whose policy keeps the requests: a loss the server caused counts as a
  // try of each sent request; one out of tries ends.
  void DoCountLostRequests(TqelHTTP2ConnectionClient* Connection);
  // A connect that failed with aMessage: the pending-request policy is asked (with no
  // connection); the requests it clears end with aMessage (rfConnectFailed), those it keeps
  // count a try each and wait for the next connect (at once when it asks to reconnect), and
  // one out of tries ends.
  // aIDs: the requests that were waiting when it failed (DoWaitingIDs, taken before the
  // application heard of the failure): those queued by its handlers get a connect of their own.
  // A server that accepted the connection and then reset it ends them as a cut connection
  // (rfConnectionClosed) instead.
  void DoConnectFailed(const std::string& aMessage, std::exception_ptr E,
                       const std::vector<std::string>& aIDs);
  std::vector<std::string> DoWaitingIDs();
  // Under FItemLock: aItem, out of the pending list, taken out of the queue too and handed to
  // the caller; a copy when another thread is writing it (that thread frees the item).
  std::unique_ptr<TqelHTTP2_Request> DoTakeItem(TqelHTTP2_Request* aItem);
  // Requests with a Timeout: a timer of the component's I/O loop ends those whose time has
  // passed. It is set for the earliest deadline known; aDeadline (tick count, ms) is that of
  // a request just queued, which sets it sooner.
  void DoStartTimeouts(uint64_t aDeadline);
  void DoStopTimeouts();
  // Ends the requests whose deadline has passed; the earliest deadline left (or UINT64_MAX).
  uint64_t DoCheckTimeouts();
  // Empties both queues (requests the server did not process are kept when aKeepUnprocessed);
  // the requests taken out go to aTaken (a copy of one that another thread is writing, which
  // that thread frees), or are freed without it.
  void DoClearRequests(bool aKeepUnprocessed,
                       std::vector<std::unique_ptr<TqelHTTP2_Request>>* aTaken = nullptr);
  // Ends every written, unanswered request with rfCancelled and aReason.
  void DoDropPendingRequests(const std::string& aReason);

  TqelHTTP2_Requests& Requests();
  TqelHTTP2_Requests& RequestsPending();
  // The current connection once HTTP/2 has started on it, with a reference held, or null.
  TqelTCPConnectionRef ReadyConnection();
  static TqelHTTP2ConnectionClient* AsHTTP2(TqelTCPConnection* aConnection);

  // Event delivery shared by the eleven kinds.
  // Raises one event as NotifyEvents says; aWaits: the raising thread waits for the handler
  // (its answer is read right after).
  void Notify(TEventKind aKind, TqelHTTP2ConnectionClient* Connection,
              std::unique_ptr<TqelHTTP2_EventData> aData, bool aWaits);
  // Posts the drain to the main thread (the end of a wake batch asks for it).
  void PostDeliver();
  // The drain (main thread): delivers everything pending, of every kind, in the order raised.
  // A handler that raises loses its notification, the rest are still delivered; with aRaise
  // (a posted drain) the first failure of a posted notification is raised afterwards. aWaited
  // (of kind aWaitedKind) is the notification the calling thread waits for: when a drain runs
  // already (a handler pumps the main thread's queue), it is delivered at once instead.
  void Deliver(bool aRaise, TEventKind aWaitedKind = ekCount,
               TqelHTTP2_EventData* aWaited = nullptr,
               const std::shared_ptr<bool>& aWaitedDelivered = nullptr);
  void Fire(TEventKind aKind, TqelHTTP2_EventData& aData);
  std::shared_ptr<TqelHTTP2_NotifyList> NotifyList(TEventKind aKind);
  // Detaches a connection that has gone from the TCP side / and gives up the component's
  // reference on it.
  void DoForgetConnection(TqelHTTP2ConnectionClient* aConnection);
  void DoReleaseConnection(TqelHTTP2ConnectionClient* aConnection);

 private:
  // One owner per connection: the TCP client's reader thread connects, writes queued
  // requests (DoOwnerStep), writes and reads the socket. Other threads only queue requests
  // and wake it (FOwnerWork, then one write of its wake-up handle per batch).
  //
  // Lock order (take them in this order, never the reverse): FQueueLock, FHTTP2Lock,
  // FItemLock, FTimeoutLock, FQueuesLock; then the TCP client's locks and the queues' own
  // list locks. Only FQueueLock may be held while a handler of the application runs, and only
  // in nosync delivery, where the handler runs on the thread that raised the event: a request
  // ended by a change of server is reported under it. Such a handler may queue requests, but
  // must not change server. A submitted request's observer never runs under any of them:
  // calls made while this thread writes queued requests or holds FQueueLock wait in a
  // TqelHTTP2_DeferScope until it is done, and each request's record (TqelHTTP2_Submitted)
  // orders its calls under a leaf lock of its own that is never held while the observer
  // runs.
  //
  // Locks on the path of one request: FQueueLock and the queue's list lock when it is
  // queued; on the owner, FItemLock to move it to the pending list, FHTTP2Lock to read the
  // connection, and the connection's write lock (HTTP2Connection's FWriteLock) to encode it.
  // The owner thread takes them one at a time and uncontended unless another thread cancels,
  // times out or pings at that moment.

  // FQueueLock is held by a request method from preparing the connection to queueing the
  // request: host changes and queueing happen in call order.
  std::mutex FQueueLock;
  // Set by whoever queued requests or enabled the queue, cleared by the owner's step that
  // writes them.
  std::atomic<bool> FOwnerWork{false};

  // FHTTP2Lock guards the connection the component holds and what is known of it.
  std::mutex FHTTP2Lock;
  // Holds one reference. Changed under FHTTP2Lock; a request asks whether one stands without it.
  std::atomic<TqelHTTP2ConnectionClient*> FHTTP2Connection{nullptr};
  bool FHTTP2Ready = false;  // HTTP/2 started on it: requests may be written
  std::string FConnectedHost;
  int FConnectedPort = 0;
  // Failed connect attempts (changed under the lock, read without it when a request is
  // queued: one that failed meanwhile did not end it).
  std::atomic<int> FConnectFailures{0};

  // FItemLock guards the queue items' FInUse and FOrphaned, every move of an item between
  // the queued and the pending list, and FCancelMisses (taken after FHTTP2Lock is let go,
  // never with it).
  std::mutex FItemLock;
  // The identifiers of the last requests Cancel found in neither list: one on its way back
  // to the queue (sent again) is ended there instead. At most kCancelMisses.
  static constexpr size_t kCancelMisses = 64;
  std::deque<std::string> FCancelMisses;

  // FTimeoutLock guards the five below: one timer of the loop, set for the earliest deadline
  // known.
  std::mutex FTimeoutLock;
  std::shared_ptr<TqelIOLoop> FTimeoutLoop;
  uint64_t FTimeoutTimer = 0;
  bool FTimeoutStop = false;
  uint64_t FTimeoutNext = UINT64_MAX;  // the earliest deadline known (tick count, ms)
  // Shared with the timer's task: once Stopped, the task does nothing, and DoStopTimeouts
  // waits for a task that runs on another thread.
  struct TTimeoutRun {
    std::mutex Lock;
    std::condition_variable Done;
    bool Stopped = false;
    std::thread::id Runner;
  };
  std::shared_ptr<TTimeoutRun> FTimeoutRun = std::make_shared<TTimeoutRun>();

  // FQueuesLock guards making the queues and the notification lists on first use (a leaf).
  std::unique_ptr<TqelHTTP2_Requests> FRequests;
  std::unique_ptr<TqelHTTP2_Requests> FRequestsPending;
  std::shared_ptr<TqelHTTP2_NotifyList> FNotifyLists[ekCount];
  std::mutex FQueuesLock;
  // The order the pending notifications were raised in (shared with posted drains).
  std::shared_ptr<TqelHTTP2_EventOrder> FOrder;
  // A failure of a posted notification that a waited-for drain delivered: the next posted
  // drain raises it (main thread only).
  std::exception_ptr FHeldFailure;
  // The queues once made (they are never replaced): read without the lock.
  std::atomic<TqelHTTP2_Requests*> FRequestsMade{nullptr};
  std::atomic<TqelHTTP2_Requests*> FRequestsPendingMade{nullptr};

  // Read and written by any thread, without a lock.
  // The last identifier Submit gave out.
  std::atomic<TqelHTTP2RequestId> FNextRequestId{0};
  std::atomic<bool> FPendingRequestsReconnect{false};
  std::atomic<bool> FPendingRequestsClear{true};
  std::atomic<bool> FPushPromiseCancel{false};
  std::atomic<bool> FHostChange{false};
  std::atomic<bool> FKeepResponseData{true};
  std::atomic<int64_t> FMaxResponseDataSize{kDefaultMaxResponseDataSize};
  // Options for requests queued from now on: changed by the application's thread, copied
  // under FQueueLock when a request is queued.
  std::unique_ptr<TqelHTTP2Request> FRequest;
  std::unique_ptr<TqelHTTP2Settings> FSettings;
  bool FShutDown = false;  // the destroying thread only
  /// @endcond
};

/// The published component.
class TqelHTTP2Client : public TqelHTTP2CLient_Base {
 public:
  /// @cond INTERNAL
  using TqelHTTP2CLient_Base::TqelHTTP2CLient_Base;
  /// @endcond
  /// Ends every request still open (a submitted one with rfCancelled) and stops the
  /// component's threads.
  ~TqelHTTP2Client() override { DoShutdown(); }
};
