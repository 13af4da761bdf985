#pragma once
// Inside the Session: a call in flight, the client component subclass that ties the
// component's requests to calls, and the Session's shared state. Not installed.
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "halyard/cookies.h"
#include "halyard/connect_options.h"
#include "halyard/halyard.hpp"
#include "http1/IdContentDecoding.h"
#include "http2/qelHTTP2_Client.h"


namespace halyard {
namespace detail {

// The user agent of a request: the options' own, or "halyard/<version>".
inline std::string UserAgentOf(const Options& aOptions) {
  return aOptions.user_agent.empty() ? std::string("halyard/") + HALYARD_VERSION
                                     : aOptions.user_agent;
}

using TClock = std::chrono::steady_clock;

// A URL split as the Session needs it (the fragment dropped).
struct TURL {
  std::string Scheme, Host, PathAndQuery;
  int Port = 443;
};
// False when aURL has no scheme://host or a bad port.
bool SplitURL(const std::string& aURL, TURL& aParts);
// aText with its control characters written as \r, \n or \xHH (for messages).
std::string Printable(const std::string& aText);
// A "location" value resolved against the URL that answered.
std::string ResolveLocation(const std::string& aBase, const std::string& aLocation);

// A proxy URL split: "http://" (CONNECT, the default), "socks4://", "socks4a://" or
// "socks5://", host, port (3128, or 1080 for SOCKS) and "user:password@".
struct TProxyURL {
  std::string Scheme = "http", Host, User, Password;
  int Port = 0;
  bool Socks() const { return Scheme.rfind("socks", 0) == 0; }
};
TProxyURL SplitProxyURL(const std::string& aProxy);
// A TLS handshake's outcome as the trace reports it.
TlsInfo ToTlsInfo(const TIdTLSOutcome& aOutcome);

// A connect's hooks as the trace's: each is handed to aEmit (a Trace member and its
// arguments). aResolveStart, aResolved and aConnected (empty: nothing) note the phases' times.
template <class Emit>
TIdConnectTrace ConnectTraceOf(Emit aEmit, std::function<void()> aResolveStart,
                               std::function<void()> aResolved, std::function<void()> aConnected) {
  TIdConnectTrace t;
  t.ResolveStart = [=](const std::string& aHost) {
    if (aResolveStart) aResolveStart();
    aEmit(&Trace::resolve_start, aHost);
  };
  t.ResolveDone = [=](const std::string& aHost, const std::vector<std::string>& aAddresses,
                      const std::string& aError) {
    if (aResolved) aResolved();
    aEmit(&Trace::resolve_done, aHost, aAddresses, aError);
  };
  t.ConnectStart = [=](const std::string& aIP, int aPort, int aFamily) {
    aEmit(&Trace::connect_start, aIP, aPort, aFamily);
  };
  t.ConnectDone = [=](const std::string& aIP, int aPort, const std::string& aError) {
    if (aError.empty() && aConnected) aConnected();
    aEmit(&Trace::connect_done, aIP, aPort, aError);
  };
  t.TLSStart = [=](const std::string& aHost) { aEmit(&Trace::tls_start, aHost); };
  t.TLSDone = [=](const TIdTLSOutcome& aOutcome, const std::string& aError) {
    aEmit(&Trace::tls_done, ToTlsInfo(aOutcome), aError);
  };
  return t;
}

class TSessionClient;
class THTTP1Origin;

// Marks the running thread as one of aSession's own while user code runs on it (a completion
// callback, on_data, a producer): a blocking call made there would wait for itself.
class TOwnThread {
 public:
  explicit TOwnThread(const Session::Impl* aSession);
  ~TOwnThread();
  TOwnThread(const TOwnThread&) = delete;
  TOwnThread& operator=(const TOwnThread&) = delete;
  // True on a thread aSession runs user code on.
  static bool On(const Session::Impl* aSession);

 private:
  const Session::Impl* FPrevious;
};

// One call from start to end. FEnded makes it end once; the thread of the connection carrying
// it at the time (its writer, then its reader: one at a time) fills FResponse and the measures.
struct TCall {
  uint64_t FTag = 0;
  Request FRequest;
  std::string FMethod;   // upper case; GET after a 303
  std::string FURL;      // the URL being asked (changes with redirects)
  std::string FWireURL;  // as submitted: origin, path and query
  std::string FOrigin;   // "scheme://host:port" of FURL
  std::string FFirstOrigin;  // the origin first asked (credentials stay with it)
  Headers FHeaders;      // the Session's and the request's fields for the current hop
  Session::Impl* FSession = nullptr;
  int FResends = 0;  // sent again because a connection ended before writing it
  std::shared_ptr<TStream> FBody;  // the body's stream of the current hop (HTTP/2)
  Callback FDone;
  std::atomic<bool> FEnded{false};
  Response FResponse;
  TClock::time_point FStart;
  TSessionClient* FClient = nullptr;  // under Impl::FLock
  std::atomic<uint64_t> FRequestId{0};  // the component's identifier of the hop in flight, or 0
  std::atomic<uint32_t> FStream{0};     // its stream, once written
  std::optional<std::stop_callback<std::function<void()>>> FStop;
  bool FFirstByte = false;       // the current hop's first response octet was seen
  bool FDropBody = false;        // the current head is a redirect to follow: its body is dropped
  ResponseHead FHead;            // the current hop's last head
  // The cookies the call sends and keeps: the Session's jar, or (Options::cookies off) the
  // call's own, for its redirect hops.
  std::shared_ptr<TIdCookieManager> FCookies;
  bool FDecode = false;           // the Session asked for its codings (Options::decompress)
  std::unique_ptr<TIdContentDecoder> FDecoder;  // the final response's coding, when decoded
  // FStateLock guards changes to FResponse and FURL once the call has started, and their reads
  // by a thread that does not carry the call (Partial, from a cancel or a close). Taken after
  // FProgressLock, never before; nothing else is taken under it.
  mutable std::mutex FStateLock;
  // FProgressLock guards FProgress and FProgressAt; on_progress runs under it, so never twice
  // at once for one call (the writer and the reader may report at the same time).
  std::mutex FProgressLock;
  Progress FProgress;
  TClock::time_point FProgressAt{};

  // Runs aChange on FResponse under FStateLock.
  template <class F>
  void Change(F aChange) {
    std::lock_guard<std::mutex> lock(FStateLock);
    aChange(FResponse);
  }
  // Time since the call was made.
  std::chrono::microseconds Elapsed() const;
  // The first octet of the current hop's response: timings and the trace.
  void MarkFirstByte();
  // A response head arrived (its final flag is worked out here): header size, cookies, whether
  // its body is dropped (a redirect to follow), the trace's response_head.
  void Head(ResponseHead aHead);
  // The request was about to be written on aInfo's connection (got_connection, pretransfer,
  // the addresses).
  void GotConnection(const ConnectionInfo& aInfo);
  // Octets of the request body sent so far in this hop, of aTotal (-1: unknown).
  void Uploaded(long long aSent, long long aTotal);
  // aCount more octets of the response body arrived.
  void Downloaded(long long aCount);
  // A new hop starts: the per-hop measures restart.
  void NewHop();
  // The response, moved out under FStateLock once it is complete.
  Response TakeResponse() {
    std::lock_guard<std::mutex> lock(FStateLock);
    return std::move(FResponse);
  }
  // What is known of the call, for an Error's partial().
  std::shared_ptr<const Response> Partial() const;
  // Calls aHook of Options::trace, then of the request's, with aArgs.
  template <class F, class... A>
  void Emit(F Trace::*aHook, const A&... aArgs);
  // Whether Options::trace or the request's has aHook: arguments that cost something to make
  // are made only then.
  template <class F>
  bool Hooked(F Trace::*aHook) const;
  // Progress reported now (aFinal: always; else at most every few milliseconds).
  void ReportProgress(bool aFinal);
  // The cookie field for aURL (the jar's cookies that go there), "" for none.
  std::string CookiesFor(const std::string& aURL) const;
  // Keeps the set-cookie fields of a response from aURL.
  void KeepCookies(const std::string& aURL, const Headers& aFields);

  // Credentials and retries (retry.cpp). What the current hop's final head asks the Session
  // to do instead of delivering it: answer a Digest challenge, or try the call again.
  enum class TAgain { none, digest, retry };
  TAgain FAgain = TAgain::none;
  std::string FDigest;     // the authorization answering a Digest challenge for FDigestFor
  std::string FDigestFor;  // the URL it answers (a challenge is answered once per URL)
  int FRetries = 0;        // tries after the first so far
  std::chrono::milliseconds FRetryWait{0};  // the wait before retrying the current head
  // The try in flight, counted up by each retry: a failure the component reports late for an
  // earlier try (a connect failure is heard by the client and by its request) is not this one's.
  std::atomic<int> FTry{0};
  std::atomic<bool> FRetryPending{false};  // a retry waits for its time
};

class TFrameWatch;

// The client component of one origin: each hop of a call is submitted whole (see client.cpp).
class TSessionClient : public TqelHTTP2Client {
 public:
  TSessionClient(Session::Impl* aSession, const TURL& aOrigin);
  ~TSessionClient() override;
  // Submits aCall's current hop: its method, URL, fields, body and time-out.
  // aMethodName: a method the component has no value for, sent by its name ("" for none).
  void Queue(const std::shared_ptr<TCall>& aCall, Th2Methods aMethod, const std::string& aMethodName,
             std::shared_ptr<TStream> aBody);
  // The proxy from a URL ("http://", "socks5://", "socks4://", "socks4a://", user:password@).
  void UseProxy(const std::string& aProxy);
  // The current connection (its reused flag unset).
  ConnectionInfo Connection() const;

 protected:
  void DoConnectedEvent(TObject* Sender) override;
  void DoConnectionRSTStream(TqelHTTP2ConnectionClient* Connection,
                             TqelHTTP2RSTStreamProperty* aReset) override;
  void DoConnectionGoAway(TqelHTTP2ConnectionClient* Connection,
                          TqelHTTP2GoAwayProperty* aGoAway) override;
  void DoAssignProxy() override;
  // The connection's intercepts: the throttle (Options' speed limits), then the Session's log.
  void DoAssignIntercepts() override;

 private:
  class TObserver;
  // The call the connection being made is for (its trace hears the connect), or null.
  std::shared_ptr<TCall> ConnectOwner() const;
  // The connect hooks: the times, the trace of the Session and of the call it is made for.
  TIdConnectTrace MakeConnectTrace();
  // The errc of a failed hop of aCall, and its message in curl's words where they differ.
  errc FailureOf(const TCall& aCall, TqelHTTP2RequestFailure aFailure, std::exception_ptr aCause,
                 std::string& aMessage);
  // The frames read from now on are of connection aConnection (ConnectionInfo::id).
  void FramesOf(int aConnection);
  // A GOAWAY with an error code: every call on this client ends with it.
  void GoneAway(const TqelHTTP2GoAwayProperty& aGoAway);

  Session::Impl* FSession;
  TURL FOrigin;
  // FTagLock guards the following three (a leaf: nothing else is taken under it).
  mutable std::mutex FTagLock;
  ConnectionInfo FConnection;           // the current connection (its reused flag unset)
  std::weak_ptr<TCall> FConnectFor;     // the call the next connection is made for
  std::map<uint32_t, std::string> FResets;  // streams the server reset, and why
  // Written on the connecting thread, read by the writer of the first request on it.
  std::atomic<TClock::time_point> FResolvedAt{}, FConnectedAt{}, FAppConnectedAt{};
  std::unique_ptr<TIdInterceptThrottler> FThrottler;  // made on the connecting thread
  // Reads the frames for the traces' frame hooks; made at a connect when some trace has one.
  std::unique_ptr<TFrameWatch> FFrames;
  int FSocksVersion = 0;

 public:
  // Under Impl::FLock: calls routed here and not ended, and since when there were none.
  int FActive = 0;
  TClock::time_point FIdleSince = TClock::now();
};

}  // namespace detail

struct Session::Impl : std::enable_shared_from_this<Session::Impl> {
  explicit Impl(Options aOptions);
  ~Impl();
  void Send(Request aRequest, Callback aDone);
  // Why aRequest's method or a header field (its own or the options') is refused, or "".
  std::string Unsafe(const Request& aRequest) const;
  // Routes the call to its origin's client and queues it (again, after a redirect).
  void Start(std::shared_ptr<detail::TCall> aCall);
  // The calls routed to aClient.
  std::vector<std::shared_ptr<detail::TCall>> CallsOf(detail::TSessionClient* aClient);
  // A complete response on the reading thread: a redirect to follow, or the call's end.
  void Answer(const std::shared_ptr<detail::TCall>& aCall);
  void Finish(detail::TCall& aCall, Result<Response> aResult);
  // A piece of the body to aCall's on_data (or its response); false when on_data threw, which
  // has ended the call with errc::write_error.
  bool TakePiece(detail::TCall& aCall, std::string_view aPiece);
  // A decoded piece (or one not coded) to aCall's on_data or its response, a kept decoded body
  // within Options::max_decoded_size; false when the call has ended (as TakePiece).
  bool TakeDecoded(detail::TCall& aCall, std::string_view aPiece);
  // Routes aCall to aClient (or none), under FLock: the clients' counts of calls in flight.
  void Assign(detail::TCall& aCall, detail::TSessionClient* aClient);
  // Closes the HTTP/2 connections idle for Options::idle_timeout, and ends the calls waiting
  // for their origin's first connection at their time-outs (the janitor's thread).
  void Janitor();
  void Fail(detail::TCall& aCall, errc aCode, const std::string& aMessage);
  // Every call routed to aClient ends (its connection could not be made).
  void FailClient(detail::TSessionClient* aClient, errc aCode, const std::string& aMessage);
  void Cancel(const std::shared_ptr<detail::TCall>& aCall);
  // Ends every call with errc::session_closed and stops the clients.
  void Close();
  // A response head (its status and fields) this Session follows instead of delivering.
  bool Follows(int aStatus, const Headers& aHeaders) const;
  std::unique_ptr<detail::TSessionClient> NewClient(const detail::TURL& aOrigin);
  // The origin of aCall answers only HTTP/1.1: this call and every later one to it go through
  // the HTTP/1.1 client.
  void ToHTTP1(const std::shared_ptr<detail::TCall>& aCall);
  // The server of aCall answered in another protocol than HTTP/2: to HTTP/1.1, or the call's
  // end when HTTP/2 was to be spoken without asking.
  void NotHTTP2(const std::shared_ptr<detail::TCall>& aCall);
  // aClient's first connection speaks HTTP/2: the calls that waited for it go on.
  void Settled(detail::TSessionClient* aClient);

  // Credentials and retries (retry.cpp).
  // The credentials of aCall: its request's, else the options'.
  const Auth& AuthOf(const detail::TCall& aCall) const;
  // A final head of aCall (on its reading thread): whether the Session answers it with another
  // try (a Digest challenge, a status to retry), whose body is then dropped.
  bool Again(detail::TCall& aCall, const ResponseHead& aHead);
  // aCall's response is complete: true when Again marked it and another try was started or
  // the call ended.
  bool AnswerAgain(const std::shared_ptr<detail::TCall>& aCall);
  // aCall failed with aCode: true when it is tried again later instead of ending.
  bool RetryFailure(detail::TCall& aCall, errc aCode, const std::string& aMessage);
  // aCall is tried again in aWait (aWhy tells the trace), unless the Session has closed or the
  // call ended.
  bool TryAgain(const std::shared_ptr<detail::TCall>& aCall, const std::string& aWhy,
                std::chrono::milliseconds aWait);
  // Starts aCall again at aWhen (the janitor's thread).
  void Later(std::shared_ptr<detail::TCall> aCall, detail::TClock::time_point aWhen);

  Options FOptions;
  CookieJar FJar;  // Options::cookies: every call's cookies
  // The connect settings checked when the Session was made (client certificate, pins, given
  // addresses); a failed check ends every call.
  detail::TConnectSetup FSetup;
  // The traffic log (Options::trace_file), shared by every connection; null without one.
  std::unique_ptr<TIdLogFile> FLog;
  std::atomic<int> FConnects{0};
  std::atomic<uint64_t> FNextTag{1};
  // An origin whose protocol is not known yet: its first client's first connection finds out,
  // for the first call (the scout). Calls made meanwhile wait here, routed to that client, so
  // that they neither open connections of their own nor go out over HTTP/2 to an origin that
  // may answer only HTTP/1.1.
  struct TCold {
    detail::TSessionClient* Client = nullptr;
    uint64_t Scout = 0;
    std::vector<std::shared_ptr<detail::TCall>> Waiting;
  };
  // Under FLock: aClient's origin is known (or its scout ended): the waiting calls, to go on.
  std::vector<std::shared_ptr<detail::TCall>> TakeWaiting(detail::TSessionClient* aClient);

  // FLock guards the following eight.
  mutable std::mutex FLock;
  bool FClosed = false;
  std::unordered_map<uint64_t, std::shared_ptr<detail::TCall>> FCalls;
  std::map<std::string, std::vector<std::unique_ptr<detail::TSessionClient>>> FClients;
  std::map<std::string, std::unique_ptr<detail::THTTP1Origin>> FHTTP1;  // by origin
  std::map<std::string, TCold> FCold;                                    // by origin
  size_t FNextClient = 0;
  // The I/O loops the HTTP/2 clients run on (Options::io_threads), made with the first one;
  // each new client takes the next in turn.
  std::vector<std::shared_ptr<TqelIOLoop>> FLoops;
  size_t FNextLoop = 0;
  std::condition_variable FJanitorWake;
  std::thread FJanitorThread;  // started with the first client when idle_timeout > 0
  // Under FLock: calls to start again at their times (retries), started by the janitor.
  std::vector<std::pair<detail::TClock::time_point, std::shared_ptr<detail::TCall>>> FDelayed;
};

namespace detail {
template <class F>
bool TCall::Hooked(F Trace::*aHook) const {
  return static_cast<bool>(FSession->FOptions.trace.*aHook) ||
         static_cast<bool>(FRequest.trace.*aHook);
}

template <class F, class... A>
void TCall::Emit(F Trace::*aHook, const A&... aArgs) {
  const F& all = FSession->FOptions.trace.*aHook;
  const F& own = FRequest.trace.*aHook;
  if (!all && !own) return;
  TOwnThread mark(FSession);
  if (all) all(aArgs...);
  if (own) own(aArgs...);
}
}  // namespace detail

}  // namespace halyard
