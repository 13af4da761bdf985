#pragma once
/// @file qelHTTP.h
/// @brief The HTTP/2 connection of the client component, and why a request can end
/// without its response (TqelHTTP2RequestFailure).

// One HTTP/2 connection of the client component over one TCP/TLS connection: checks ALPN,
// sends the preface and SETTINGS, turns requests into HEADERS and DATA frames, feeds received
// octets to its reading engine, answers SETTINGS, PING and GOAWAY, and reports responses and
// the other server frames through its On... handlers.
//
// Threads. The reader thread (the one that calls DoReadData / DoReadBytes) owns the reading
// engine; every On... handler except OnCommand and OnBeforeRequest runs there. Requests,
// Ping, Close and CancelStream may be called from any thread. Building a frame (template,
// stream identifier, HPACK state) and handing its octets on happen under one lock per
// connection, so header blocks reach the socket in the order they were encoded; the lock is
// never held while a handler other than OnCommand runs.
//
// Flow control and stream limits. Request bodies are read from their streams as DATA leaves,
// as far as the peer's connection and stream windows allow and while fewer than
// HTTP2_BODY_BACKLOG octets wait to be written; the rest leaves when WINDOW_UPDATE (or a
// larger SETTINGS_INITIAL_WINDOW_SIZE) opens the windows or the writes drain (OutputTaken).
// Requests beyond the peer's SETTINGS_MAX_CONCURRENT_STREAMS (100 until its SETTINGS arrive) wait
// in order for a stream to close.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http2/engine/qelHTTP2Request.h"
#include "http2/engine/qelHTTP2_Classes.h"
#include "http2/engine/qelHTTP2_Frame.h"
#include "http2/engine/qelHTTP2_StreamResponse.h"
#include "http2/engine/qelHTTP2_Types.h"
#include "http2/qelHTTP2_Properties.h"
#include "http2/qelHTTP2_RequestHeaders.h"
#include "platform/Classes.h"
#include "platform/Exception.h"
#include "platform/StringList.h"
#include "tcp/qelTCP_Client.h"

/// @cond INTERNAL
class TqelHTTP2ConnectionClient;

// Bytes may be taken by the handler (moved out): the connection does not use them afterwards.
using TqelHTTP2ClientCommandEvent =
    std::function<void(TObject* Sender, TqelHTTP2ConnectionClient* Connection,
                       TqelTCPCommands Command, TIdBytes& Bytes)>;
using TqelHTTP2ClientConnectEvent =
    std::function<void(TObject* Sender, TqelHTTP2ConnectionClient* Connection)>;
using TqelHTTP2ClientGoAwayEvent = std::function<void(
    TObject* Sender, TqelHTTP2ConnectionClient* Connection, TqelHTTP2GoAwayProperty* GoAway)>;
using TqelHTTP2ClientRSTStreamEvent = std::function<void(
    TObject* Sender, TqelHTTP2ConnectionClient* Connection, TqelHTTP2RSTStreamProperty* RSTStream)>;
using TqelHTTP2ClientStreamResponseEvent = std::function<void(
    TObject* Sender, TqelHTTP2ConnectionClient* Connection, TqelHTTP2_StreamResponse* Stream)>;
using TqelHTTP2ClientStreamResponseFragmentEvent =
    std::function<void(TObject* Sender, TqelHTTP2ConnectionClient* Connection,
                       TqelHTTP2_StreamResponse* Stream, const TIdBytes& Bytes)>;
using TqelHTTP2ClientPushPromiseEvent =
    std::function<void(TObject* Sender, TqelHTTP2ConnectionClient* Connection,
                       TqelHTTP2_Frame_PushPromise* PushPromise, bool& Cancel)>;
using TqelHTTP2ClientExceptionEvent =
    std::function<void(TObject* Sender, TqelHTTP2ConnectionClient* Connection, Exception& E)>;
using TqelHTTPClientBeforeRequestEvent = std::function<void(
    TObject* Sender, TqelHTTP2ConnectionClient* Connection, TStringList& Headers)>;
// A request the server did not process (its stream lies above a GOAWAY's last stream, or it
// was still waiting for a stream when GOAWAY came): aID is its options' ID, for sending again.
using TqelHTTP2ClientUnprocessedRequestEvent = std::function<void(
    TObject* Sender, TqelHTTP2ConnectionClient* Connection, const std::string& aID)>;

/// @endcond

/// Why a request ended without its response: given to a submitted request's observer
/// (OnFailure) and carried by the exception that ends any other, so that callers tell the
/// causes apart without reading messages.
enum TqelHTTP2RequestFailure {
  rfOther,             ///< an invalid URL, a body that cannot be read, a failed write, ...
  rfStreamError,       ///< the response broke a rule (or was refused): the client reset it
  rfStreamReset,       ///< the server reset the stream
  rfProtocolError,     ///< the server broke a rule of the connection: the client ended it
  rfNotHTTP2,          ///< the server answered in another protocol
  rfConnectionClosed,  ///< the connection ended before the response began
  rfCut,               ///< the connection ended in the middle of the response
  rfRefused,           ///< the server did not process it, try after try
  rfNoStreams,         ///< the server allows no stream at all
  rfCancelled,         ///< the application ended it (Cancel, a disconnect, another server)
  rfTimeout,           ///< its time-out passed
  rfConnectFailed,     ///< no connection could be made (refused, certificate, host not found)
};

/// @cond INTERNAL

// A request the connection ended itself: aID is its options' ID, aText says why.
using TqelHTTP2ClientRequestFailedEvent = std::function<void(
    TObject* Sender, TqelHTTP2ConnectionClient* Connection, const std::string& aID,
    TqelHTTP2RequestFailure aFailure, const std::string& aText)>;

// What the connection tells about a request whose options carry an OwnerState (a submitted
// one) and ask for it (Notes), raised by OnRequestNote on the thread that wrote it once the
// connection's lock is let go.
struct TqelHTTP2RequestNote {
  std::shared_ptr<TqelHTTP2OwnerState> State;
  int32_t Stream = 0;
  // Its HEADERS went out (Lines: the lines written, "name: value"; First: the first request
  // written on this connection), or else Sent of Total body octets have (Total -1: unknown).
  bool Written = false;
  bool First = false;
  std::vector<std::string> Lines;
  int64_t Sent = 0, Total = -1;
};
using TqelHTTP2ClientRequestNoteEvent =
    std::function<void(TqelHTTP2ConnectionClient* Connection, const TqelHTTP2RequestNote& aNote)>;
// Every response header block as it is read (interim, final and trailers), before the
// stream's DATA (reader thread).
using TqelHTTP2ClientStreamHeadersEvent =
    std::function<void(TqelHTTP2ConnectionClient* Connection, TqelHTTP2_StreamResponse* aStream,
                       TqelHTTP2_Frame_Headers* aHeaders)>;

// Redirects (302) followed within one request before the last one is delivered as it is.
inline constexpr int HTTP2_MAX_REDIRECTS = 20;
// Streams assumed allowed until the peer's first SETTINGS says how many.
inline constexpr int32_t HTTP2_INITIAL_STREAM_LIMIT = 100;
// Octets of request bodies queued for writing at most: the rest is read from its stream as
// the writes drain, so a large body never sits in the write queue whole.
inline constexpr int64_t HTTP2_BODY_BACKLOG = 256 * 1024;
// Time a synchronous request waits for its answer (ms).
inline constexpr int HTTP2_SYNC_WAIT_TIMEOUT = 10000;
// Acknowledgements (SETTINGS, PING) owed and not yet written: past this many the server is
// sending control frames without reading our answers, and the connection ends
// (ENHANCE_YOUR_CALM).
inline constexpr int HTTP2_MAX_OWED_ACKS = 1000;

class TqelHTTP2ConnectionClient : public TqelTCPConnectionClient {
 public:
  TqelHTTP2ConnectionClient();

  // Requests. aPath is the path with any query; aResponseContent, when given, makes the call
  // wait (at most 10,000 ms) until the response body (as received, not decoded) has been
  // copied into it and positioned at 0; the caller holds a reference on the connection
  // meanwhile. aRequest (may be null) gets the method and path stored in it; a copy travels
  // with the stream.
  void Get(const std::string& aPath, TStream* aResponseContent, TqelHTTP2Request* aRequest);
  void Options(const std::string& aPath, TStream* aResponseContent, TqelHTTP2Request* aRequest);
  void Trace(const std::string& aPath, TStream* aResponseContent, TqelHTTP2Request* aRequest);
  void Delete(const std::string& aPath, TStream* aResponseContent, TqelHTTP2Request* aRequest);
  void Connect(const std::string& aPath, TStream* aResponseContent, TqelHTTP2Request* aRequest);
  void Head(const std::string& aPath, TqelHTTP2Request* aRequest);
  void Post(const std::string& aPath, TStream* aSource, TStream* aResponseContent,
            TqelHTTP2Request* aRequest);
  void Put(const std::string& aPath, TStream* aSource, TStream* aResponseContent,
           TqelHTTP2Request* aRequest);
  void Patch(const std::string& aPath, TStream* aSource, TStream* aResponseContent,
             TqelHTTP2Request* aRequest);
  // An asynchronous request of any method whose options object the connection takes over
  // (no copy is made): the client component's way of writing queued requests. aSource (may
  // be null) is shared, not copied: it is sent whole from position 0, read as the windows
  // open, on one thread at a time; it must stay unchanged until the request ends.
  void Send(Th2Methods aMethod, const std::string& aPath, std::shared_ptr<TStream> aSource,
            std::unique_ptr<TqelHTTP2Request> aRequest);
  // A request of any method with a shared body as above; aResponseContent and aRequest as for
  // Post (the call waits when aResponseContent is given).
  void SendShared(Th2Methods aMethod, const std::string& aPath, std::shared_ptr<TStream> aSource,
                  TStream* aResponseContent, TqelHTTP2Request* aRequest);
  // The owner has taken queued octets for writing (OnCommand mode): bodies held back because
  // too much was waiting go on. Cheap when none is held back.
  void OutputTaken();
  // OnCommand mode: the owner counts the octets it writes in SendBytes() and calls
  // OutputTaken, so body octets waiting with it can be bounded. Off: the window alone bounds.
  bool OutputTracked() const { return FOutputTracked; }
  void SetOutputTracked(bool aValue) { FOutputTracked = aValue; }

  void Ping() { DoPing(); }
  // Sends GOAWAY with aCode and aDescription as debug data, then disconnects.
  void Close(Th2ErrorCodes aCode, const std::string& aDescription) { DoClose(aCode, aDescription); }
  // Raises the connection's receive window to aSize with a WINDOW_UPDATE (only upwards), so
  // that stream windows above the default can be used; call on the reading thread.
  void OpenConnectionWindow(int32_t aSize);
  // Resets one stream (RST_STREAM with aError); its request ends.
  void CancelStream(int32_t aStreamIdentifier, Th2ErrorCodes aError);
  // Drops the request whose options carry aID, reported ended by its owner already: its
  // stream is reset (CANCEL), or it stops waiting for one. Nothing more is reported for it.
  void CancelRequest(const std::string& aID);
  // Whether a final response aHeaders on a stream sent with aSent is a 302 this connection
  // follows on its own (to the same server, within HTTP2_MAX_REDIRECTS); aTarget gets the
  // path it goes to.
  bool FollowsRedirect(const TqelHTTP2Request& aSent, const TqelHTTP2_Frame_Headers& aHeaders,
                       std::string& aTarget) const;
  // With OnCommand: asks the owner for a disconnect (tcmNotActive); otherwise drops the socket.
  void Disconnect();

  // Raw write of octets: through OnCommand (tcmWriteBytes) when assigned, otherwise to the
  // socket through the write buffer, in the order the frames were built.
  void WriteBytes(const TIdBytes& aBytes) override;
  // Reads every octet waiting on the TCP connection and hands it to DoReadBytes.
  void DoReadData() override;
  // Called after a failure of this connection was reported: drops the socket once.
  void DoAfterException() override;

  // Starts HTTP/2 on a standing TCP/TLS connection: attaches it (when given), copies the
  // settings into the client SETTINGS, checks ALPN ("ALPN h2 is not supported." under TLS
  // unless "h2" was agreed) and sends the preface and SETTINGS.
  virtual void DoStartHTTP2(TIdTCPConnection* aTCPConnection, const TqelHTTP2Settings* aSettings);
  // Feeds received octets to the reading engine; protocol errors are answered on the wire.
  virtual void DoReadBytes(const TIdBytes& aBytes);
  // Frees what the reading engine keeps for a delivered stream.
  virtual void DoReleaseStream(int32_t aStreamIdentifier);

  // The reading engine's stream (reader thread; null when unknown or released).
  TqelHTTP2_StreamResponse* StreamResponse(int32_t aStreamIdentifier);
  TqelHTTP2_Frame& FrameRead();
  TqelHTTP2_Frame& FrameWrite();

  bool SettingsReceived() const { return FSettingsReceived.load(); }
  bool SettingsSent() const { return FSettingsSent.load(); }
  bool TLS() const { return FTLS; }
  void SetTLS(bool aValue) { FTLS = aValue; }
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& aValue) {
    FHost = aValue;
    FAuthority = HTTP2Authority(FHost, FServerPort);
  }
  // The server's port; ":authority" names it unless it is 443.
  int ServerPort() const { return FServerPort; }
  void SetPort(int aValue) {
    FServerPort = aValue;
    FAuthority = HTTP2Authority(FHost, FServerPort);
  }
  // Longest wait for the streams a GOAWAY left running (ms).
  int GoAwayTimeout() const { return FGoAwayTimeout; }
  void SetGoAwayTimeout(int aValue) { FGoAwayTimeout = aValue; }
  bool GoAwayReceived() const { return FGoAwayReceived.load(); }
  // Why the connection ends, as far as known: the first cause given wins (a protocol error
  // the client found, a non-HTTP/2 answer, the application's disconnect, a socket failure).
  void SetCloseCause(TqelHTTP2RequestFailure aFailure, const std::string& aText);
  TqelHTTP2RequestFailure CloseCause(std::string* aText = nullptr);
  // How a request that was open when the connection ended is told to have ended: the close
  // cause, or what its stream had received ("cut after N of M octets") when the server went.
  TqelHTTP2RequestFailure LostRequest(const std::string& aID, std::string& aText);
  // Requests with a stream open / waiting for a stream.
  int OpenStreamCount();
  int WaitingRequestCount();

  TqelHTTP2ClientCommandEvent OnCommand;
  TqelHTTP2ClientConnectEvent OnConnect;
  TqelHTTP2ClientGoAwayEvent OnGoAway;
  TqelHTTP2ClientRSTStreamEvent OnRSTStream;
  TqelHTTP2ClientStreamResponseEvent OnStreamResponse;
  TqelHTTP2ClientStreamResponseFragmentEvent OnStreamResponseFragment;
  TqelHTTP2ClientPushPromiseEvent OnPushPromise;
  TqelHTTP2ClientExceptionEvent OnException;
  TqelHTTPClientBeforeRequestEvent OnBeforeRequest;
  TqelHTTP2ClientUnprocessedRequestEvent OnUnprocessedRequest;
  // A request the connection ended on its own: a response that broke a rule (its stream is
  // reset), a cancelled stream, or no stream to be had on a server that allows none.
  TqelHTTP2ClientRequestFailedEvent OnRequestFailed;
  TqelHTTP2ClientRequestNoteEvent OnRequestNote;
  TqelHTTP2ClientStreamHeadersEvent OnStreamHeaders;
  // When set, OnBeforeRequest is raised only while this says so: a handler that forwards the
  // event (as the client component does) spares every request the work when nobody listens.
  std::function<bool()> WantsBeforeRequest;

 protected:
  ~TqelHTTP2ConnectionClient() override;

  // What a synchronous caller waits on.
  struct TWaiter {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    bool Answered = false;  // a response arrived; Body holds its DATA octets
    TIdBytes Body;
    bool MainThread = false;
  };
  // One request from the moment it is written until its stream ends.
  struct TRequestJob {
    TStringList Lines;
    bool HasBody = false;  // a body not yet sent whole
    std::shared_ptr<TStream> Source;
    int64_t Size = 0;  // -1: unknown, sent until the stream's end
    int64_t Sent = 0;
    TIdBytes Held;  // of a body of unknown size: read, not yet sent (at most one frame)
    bool AtEnd = false;  // of a body of unknown size: its stream has ended
    std::string ReadError;  // why the body could not be read, when its stream failure says
    // Until the stream opens; the stream then owns them, and the job keeps their ID (to hand
    // the request back should the server refuse its stream).
    std::unique_ptr<TqelHTTP2Request> Options;
    std::string ID;
    std::shared_ptr<TWaiter> Waiter;
    std::shared_ptr<TqelHTTP2OwnerState> State;  // the options' OwnerState (Sent is set)
    int Notes = 0;                   // the options' Notes: what of its writing is told
    int Redirects = 0;
    int32_t Stream = 0;
  };
  using TJob = std::shared_ptr<TRequestJob>;

  virtual void DoClose(Th2ErrorCodes aCode, const std::string& aText);
  virtual void DoProtocolError(const TqelHTTP2Exception& E);
  virtual void DoHandleFrameData(TqelHTTP2_Frame_Data* aFrame);
  virtual void DoHandleFrameGoAway(TqelHTTP2_Frame_GoAway* aFrame);
  virtual void DoHandleFrameHeaders(TqelHTTP2_Frame_Headers* aFrame);
  virtual void DoHandleFramePriority(TqelHTTP2_Frame_Priority* aFrame);
  virtual void DoHandleFramePing(TqelHTTP2_Frame_Ping* aFrame);
  virtual void DoHandleFramePushPromise(TqelHTTP2_Frame_PushPromise* aFrame);
  virtual void DoHandleFrameSettings(TqelHTTP2_Frame_Settings* aFrame);
  virtual void DoHandleFrameWindowUpdate(TqelHTTP2_Frame_WindowUpdate* aFrame);
  virtual void DoHandleFrameRSTStream(TqelHTTP2_Frame_RSTStream* aFrame);
  virtual void DoHandleFrameContinuation(TqelHTTP2_Frame_Continuation* aFrame);
  virtual void DoHandleStreamResponse(TqelHTTP2_StreamResponse* aStream);
  virtual void DoHandleStreamResponseFragment(TqelHTTP2_StreamResponse* aStream,
                                              const TIdBytes& aBytes);
  virtual void DoPing();
  // Waits for aWaiter (see the request operations); the main thread keeps running posted
  // calls meanwhile so that events it is asked to run cannot deadlock the reader thread.
  virtual void DoWaitResponse(const std::shared_ptr<TWaiter>& aWaiter, TStream* aResponseContent,
                              int aTimeout);
  virtual void DoWriteRequest(Th2Methods aMethod, const std::string& aPath, TStream* aSource,
                              TStream* aResponseContent, TqelHTTP2Request* aRequest);
  virtual void DoNotifyException(Exception& E);

 private:
  // First-frame rule: the first frame from the server must be SETTINGS.
  void CheckFirstFrame(Th2FrameType aType);
  // A request job with its header lines built (hooks applied).
  TJob MakeJob(Th2Methods aMethod, const std::string& aPath, std::shared_ptr<TStream> aSource,
               const TqelHTTP2Request* aRequest, bool aWait,
               std::unique_ptr<TqelHTTP2Request> aOwned = nullptr);
  // Starts aJob now or queues it for a free stream; after GOAWAY hands it back.
  void Submit(const TJob& aJob);
  // --- under FWriteLock ---
  int32_t StreamLimit();
  void StartJob(const TJob& aJob);
  // Starts waiting requests while streams are free; on a server that allows no stream while
  // none is open, they can never start and end.
  void StartWaitingJobs();
  // Ends aJob once the lock is left (FEnded).
  void EndLater(TJob aJob, TqelHTTP2RequestFailure aFailure, std::string aText);
  void SendBodies();
  bool SendBodyChunk(TRequestJob& aJob);
  bool SendStreamedChunk(TRequestJob& aJob);
  void QueueOutput(TIdBytes&& aBytes);
  // Records the body progress of a job with a State for OnRequestNote.
  void NoteProgress(const TRequestJob& aJob);
  // Octets handed on for writing and not yet taken by the writer.
  int64_t OutputBacklog();
  // After an acknowledgement was queued: raises ENHANCE_YOUR_CALM naming aFrame's flood when
  // more are owed than HTTP2_MAX_OWED_ACKS (only where written octets are counted).
  void CountOwedAck(const char* aFrame);
  void WriteRSTStream(int32_t aStreamIdentifier, Th2ErrorCodes aError);
  // Removes the job of a stream that ended (null when none).
  TJob TakeJob(int32_t aStreamIdentifier);
  // --- without FWriteLock ---
  void FlushOutput();
  void FinishWaiter(const std::shared_ptr<TWaiter>& aWaiter, const TIdBytes* aBody);
  void HandBack(const TJob& aJob);
  // Ends every request (the connection is going away); what open streams had received is
  // kept for LostRequest.
  void AbandonJobs();
  // Tells the owner that aJob ended here (a waiter is woken instead).
  void FailJob(const TJob& aJob, TqelHTTP2RequestFailure aFailure, const std::string& aText);
  // The first octets read: an answer in another protocol ends the connection at once.
  bool CheckNotHTTP2(const TIdBytes& aBytes);
  // After GOAWAY: closes once no stream below its last stream is left, or time is up.
  void CheckGoAwayDrained();
  // Closes the connection when the streams a GOAWAY left running are not done in time, also
  // when nothing more arrives.
  void StartGoAwayTimer();
  void StopGoAwayTimer();
  // Ends the timer's wait (the connection is closing anyway).
  void CancelGoAwayTimer();
  void StreamsChanged();

  std::atomic<bool> FSettingsReceived{false};
  std::atomic<bool> FSettingsSent{false};
  std::unique_ptr<TqelHTTP2_Frame> FFrameRead;
  std::unique_ptr<TqelHTTP2_Frame> FFrameWrite;
  std::atomic<TqelHTTP2_Frame*> FFrameReadReady{nullptr};  // set once created, never reset
  std::atomic<TqelHTTP2_Frame*> FFrameWriteReady{nullptr};
  std::mutex FEngineLock;  // creating the engines
  bool FTLS = false;
  std::string FHost;
  int FServerPort = 443;
  std::string FAuthority;  // :authority of FHost and FServerPort, made when either is set
  int FGoAwayTimeout = HTTP2_SYNC_WAIT_TIMEOUT;

  // Frame building, stream bookkeeping and output order.
  std::mutex FWriteLock;
  // Requests with an open stream, by stream identifier. Streams open in increasing order and
  // mostly end in about that order: a sorted run, appended at the back and searched by
  // halves, serves them without a tree's node walks and rebalancing.
  class TOpenJobs {
   public:
    using TEntry = std::pair<int32_t, TJob>;
    using iterator = std::deque<TEntry>::iterator;
    iterator begin() { return FList.begin(); }
    iterator end() { return FList.end(); }
    size_t size() const { return FList.size(); }
    bool empty() const { return FList.empty(); }
    void clear() { FList.clear(); }
    iterator erase(iterator aAt) { return FList.erase(aAt); }
    iterator upper_bound(int32_t aStream) {
      return std::upper_bound(FList.begin(), FList.end(), aStream,
                              [](int32_t a, const TEntry& e) { return a < e.first; });
    }
    iterator find(int32_t aStream) {
      auto it = LowerBound(aStream);
      return it != FList.end() && it->first == aStream ? it : FList.end();
    }
    // Sets the job of aStream (a new stream is usually the highest yet).
    void set(int32_t aStream, TJob aJob) {
      if (FList.empty() || FList.back().first < aStream) {
        FList.emplace_back(aStream, std::move(aJob));
        return;
      }
      auto it = LowerBound(aStream);
      if (it != FList.end() && it->first == aStream)
        it->second = std::move(aJob);
      else
        FList.emplace(it, aStream, std::move(aJob));
    }

   private:
    iterator LowerBound(int32_t aStream) {
      return std::lower_bound(FList.begin(), FList.end(), aStream,
                              [](const TEntry& e, int32_t a) { return e.first < a; });
    }
    std::deque<TEntry> FList;
  };
  TOpenJobs FOpen;
  std::deque<TJob> FWaiting;  // requests waiting for a stream
  // FWaiting.size(), stored under FWriteLock: a closing stream asks it without the lock.
  std::atomic<size_t> FWaitingCount{0};
  int32_t FLastServed = 0;       // round-robin position among bodies being sent
  std::deque<TIdBytes> FOutput;  // octets to write (without OnCommand)
  int64_t FOutputSize = 0;       // octets in FOutput
  bool FOutputTracked = false;
  int64_t FHanded = 0;  // octets handed to OnCommand (SendBytes() counts those taken)
  std::deque<int64_t> FAcksOwed;  // where each unwritten acknowledgement ends, in FHanded
  // SendBodies stopped for the backlog (or is running): the writer's progress resumes it.
  std::atomic<bool> FWantRoom{false};
  // Requests ended while FWriteLock is held (a body that could not be read, no stream to be
  // had): FlushOutput tells the owner once the lock is left, and resets their streams.
  struct TEnded {
    TJob Job;
    TqelHTTP2RequestFailure Failure;
    std::string Text;
  };
  std::vector<TEnded> FEnded;
  std::atomic<bool> FEndedAny{false};
  // OnRequestNote calls made under FWriteLock (which guards the list and FWroteAny), raised
  // by FlushOutput before the endings.
  std::vector<TqelHTTP2RequestNote> FNotes;
  bool FWroteAny = false;  // a request's HEADERS went out on this connection
  std::atomic<bool> FNotesAny{false};
  TIdBytes FHeadersOut;    // a HEADERS frame being written; its room serves the next
  std::mutex FSocketLock;  // one writer to the socket at a time
  std::atomic<bool> FGoAwayReceived{false};
  int32_t FGoAwayLastStream = 0;
  uint64_t FGoAwayDeadline = 0;
  std::atomic<bool> FClosing{false};
  // What DoReadData takes from the connection, its room kept between reads.
  TIdBytes FReadBuffer;
  std::atomic<bool> FDropped{false};
  // What a request open at the end had received (LostRequest), by its ID; under FWriteLock.
  struct TLost {
    bool Started = false;  // the response headers had come
    int64_t Received = 0;
    int64_t Expected = -1;
  };
  std::unordered_map<std::string, TLost> FLost;
  TqelHTTP2RequestFailure FCloseCause = rfOther;  // both under FWriteLock
  std::string FCloseText;
  bool FReadAny = false;  // reader thread: octets have been read
  std::thread FGoAwayTimer;
  std::mutex FTimerLock;
  std::condition_variable FTimerWake;
  bool FTimerStop = false;
};
/// @endcond
