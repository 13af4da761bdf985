#include "halyard/http1.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "halyard/failures.h"
#include "halyard/streams.h"
#include "http1/IdHTTP.h"
#include "net/IdConnectThroughHttpProxy.h"
#include "net/IdException.h"
#include "net/IdInterceptThrottler.h"
#include "net/IdSocks.h"
#include "net/IdStack.h"
#include "platform/CodePage.h"
#include "tls/IdSSLOpenSSL.h"
#ifdef HALYARD_HAVE_GNUTLS
#include "tls/qelSSL_SChannel_Tarn.h"
#endif

namespace halyard::detail {

namespace {


// Raised into the HTTP/1.1 client when the call it serves has ended meanwhile (cancelled, the
// Session closed): the exchange stops instead of reading on.
struct TCallEnded {};

// The body as it arrives: to the call's on_data, or kept in its response.
class TSinkStream : public TStream {
 public:
  explicit TSinkStream(TCall& aCall) : FCall(aCall) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* aBuffer, int64_t aCount) override {
    if (FCall.FEnded.load()) throw TCallEnded{};
    if (aCount <= 0) return 0;
    FCall.MarkFirstByte();
    const std::string_view piece(static_cast<const char*>(aBuffer), static_cast<size_t>(aCount));
    if (!FCall.FSession->TakePiece(FCall, piece)) {
      // on_data threw: the call has ended (curl's write error); the exchange stops.
      Failure = "on_data threw";
      throw TCallEnded{};
    }
    FWritten += aCount;
    return aCount;
  }
  // A redirect's body is dropped by seeking back to 0: start again.
  int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) override {
    if (aOrigin == soBeginning && aOffset == 0 && FWritten > 0 && !FCall.FRequest.on_data) {
      FCall.Change([](Response& r) { r.body.clear(); });
      FWritten = 0;
    }
    return FWritten;
  }
  int64_t Size() const override { return FWritten; }
  void SetSize(int64_t aSize) override {
    if (aSize == 0 && !FCall.FRequest.on_data) {
      FCall.Change([](Response& r) { r.body.clear(); });
      FWritten = 0;
    }
  }
  std::string Failure;  // what on_data raised, if it did

 private:
  TCall& FCall;
  int64_t FWritten = 0;
};

// A Producer body read as it is sent: its size when it has one (else -1, which the HTTP/1.1
// client sends chunked), never read past its end again unless it rewinds to its start.
class TProducerSource : public TStream {
 public:
  explicit TProducerSource(Producer& aProducer) : FProducer(aProducer) {}
  int64_t Read(void* aBuffer, int64_t aCount) override {
    if (FProducer.size >= 0) aCount = std::min<int64_t>(aCount, FProducer.size - FPosition);
    if (aCount <= 0 || FEnded) return 0;
    size_t n;
    try {
      n = FProducer.read(static_cast<char*>(aBuffer), static_cast<size_t>(aCount));
    } catch (const std::exception& e) {
      Failure = e.what();
      throw;
    } catch (...) {
      Failure = "the request body's producer failed";
      throw;
    }
    if (n == 0) FEnded = true;
    n = std::min(n, static_cast<size_t>(aCount));
    FPosition += static_cast<int64_t>(n);
    return static_cast<int64_t>(n);
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) override {
    if (aOrigin == soBeginning && aOffset == 0 && (FPosition != 0 || FEnded) && FProducer.rewind &&
        FProducer.rewind()) {
      FPosition = 0;
      FEnded = false;
    }
    return FPosition;  // elsewhere it cannot move: the client sees the position unchanged
  }
  int64_t Size() const override { return FProducer.size; }
  void SetSize(int64_t) override {}
  std::string Failure;  // what the producer raised, if it did

 private:
  Producer& FProducer;
  int64_t FPosition = 0;
  bool FEnded = false;
};

// Sees the octets an exchange writes: the trace's wrote_headers once the request's first octets
// went out, wrote_request once its body has been read whole too.
class TWriteWatch : public TIdConnectionIntercept {
 public:
  void Send(TIdBytes& ABuffer) override {
    TIdConnectionIntercept::Send(ABuffer);
    if (!Call) return;
    if (!WroteHead) {
      // The head as written: its fields are read back from the octets (names as sent).
      Head.append(reinterpret_cast<const char*>(ABuffer.data()), ABuffer.size());
      const size_t end = Head.find("\r\n\r\n");
      if (end == std::string::npos) return;
      if (Head.rfind("CONNECT ", 0) == 0 && Call->FMethod != "CONNECT") {
        Head.erase(0, end + 4);  // a proxy's tunnel, not the request
        return;
      }
      WroteHead = true;
      Headers fields;
      for (size_t at = Head.find("\r\n") + 2; at < end;) {
        const size_t eol = Head.find("\r\n", at);
        const std::string line = Head.substr(at, eol - at);
        at = eol + 2;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const size_t v = line.find_first_not_of(' ', colon + 1);
        fields.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
      }
      Head.clear();
      Call->Emit(&Trace::wrote_headers, Call->FMethod, Call->FURL, fields);
    }
    if (!WroteAll && (!Body || (Body->Size() >= 0 && Body->Position() >= Body->Size()))) {
      WroteAll = true;
      Call->Emit(&Trace::wrote_request);
    }
  }
  // Set by the connection's thread before each exchange.
  TCall* Call = nullptr;
  TStream* Body = nullptr;
  std::string Head;  // the head's octets so far
  bool WroteHead = false, WroteAll = false;
};

// The proxy of a Session's options ("http://", "socks4://", "socks4a://", "socks5://", with
// user:password@), as the transparent proxy of a connection's socket; null for none.
std::unique_ptr<TIdCustomTransparentProxy> MakeProxy(const std::string& aProxy) {
  if (aProxy.empty()) return nullptr;
  const TProxyURL u = SplitProxyURL(aProxy);
  std::unique_ptr<TIdCustomTransparentProxy> proxy;
  if (u.Socks()) {
    auto s = std::make_unique<TIdSocksInfo>();
    s->SetVersion(u.Scheme == "socks4" ? svSocks4 : u.Scheme == "socks4a" ? svSocks4A : svSocks5);
    s->SetAuthentication(u.User.empty() ? saNoAuthentication : saUsernamePassword);
    proxy = std::move(s);
  } else {
    proxy = std::make_unique<TIdConnectThroughHttpProxy>();
  }
  proxy->SetHost(u.Host);
  proxy->SetPort(static_cast<uint16_t>(u.Port));
  proxy->SetUsername(u.User);
  proxy->SetPassword(u.Password);
  proxy->SetEnabled(true);
  return proxy;
}

// The TLS handler of the Session's provider, trusting and verifying as its options say.
std::unique_ptr<TIdSSLIOHandlerSocketBase> MakeTLS(const Options& o, const TConnectSetup& aSetup) {
#ifdef HALYARD_HAVE_GNUTLS
  if (o.tls_provider == TlsProvider::gnutls) {
    auto h = std::make_unique<TqelIdSSLIOHandlerSocketSChannel>();
    h->SetTLSVersion(tlsUndefined);
    h->SetVerifyCertificate(o.verify);
    h->SetRootCertFile(o.ca_file);
    ConfigureTLS(*h, o, aSetup);
    return h;
  }
#endif
  auto h = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
  h->SSLOptions().SetMode(sslmClient);
  h->SSLOptions().SetRootCertFile(o.ca_file);
  if (!o.verify) h->SSLOptions().SetVerifyMode({});
  ConfigureTLS(*h, o, aSetup);
  return h;
}

}  // namespace

// The pool of one origin. Its threads hold it, so one that ends the Session from a completion
// function finds it still there when it returns.
class THTTP1Pool : public std::enable_shared_from_this<THTTP1Pool> {
 public:
  explicit THTTP1Pool(Session::Impl* aSession);
  void Queue(std::shared_ptr<TCall> aCall);
  // Ends every thread (see ~THTTP1Origin); no call reaches the Session afterwards.
  void Stop();

 private:
  struct TConnection;
  void Run(TConnection& aConnection);
  // One hop of aCall on aConnection; true when a response came (for the Session to answer),
  // false when the call has ended.
  bool Exchange(TConnection& aConnection, const std::shared_ptr<TCall>& aCall);
  // Starts the watchdog unless it runs.
  void Watchdog();
  // The watchdog: closes the sockets of exchanges past their deadline or whose calls ended
  // elsewhere, and ends queued calls past their deadline. It leaves with the last connection.
  void Watch();
  // Under FLock: moves connections whose threads have left to aDone (joined outside the lock).
  void Reap(std::list<std::unique_ptr<TConnection>>& aDone);

  Session::Impl* FSession;
  const Options FOptions;
  // FLock guards everything below.
  std::mutex FLock;
  std::condition_variable FWatchWake;  // a deadline was set, a connection left, or stop
  std::deque<std::shared_ptr<TCall>> FCalls;
  std::list<std::unique_ptr<TConnection>> FConnections;
  // Connections waiting for a call, the most recently used first: a call goes to the one most
  // likely still connected.
  std::deque<TConnection*> FIdle;
  bool FStop = false;
  bool FWatching = false;
  std::thread FWatchdog;
};

// One kept-alive connection of the pool and the thread that serves it.
struct THTTP1Pool::TConnection {
  TIdHTTP Http;
  std::unique_ptr<TIdSSLIOHandlerSocketBase> TLS;
  std::unique_ptr<TIdCustomTransparentProxy> Proxy;
  // The intercept chain: the watch, then the throttle (when limited), then the Session's log.
  TWriteWatch Watch;
  TIdInterceptThrottler Throttle;
  ConnectionInfo Info;  // the connection's addresses and number, once connected
  std::thread Thread;
  // Under the origin's FLock:
  std::condition_variable Wake;       // a call was handed over (Next), or stop
  std::shared_ptr<TCall> Next;        // the call handed over to this connection
  TIdSocketHandle* Socket = nullptr;  // the handler's socket, once it has one
  std::shared_ptr<TCall> Call;        // the call of the exchange under way
  // The end of that call, when it has a time-out.
  TClock::time_point Deadline = TClock::time_point::max();
  bool Cut = false;       // the watchdog closed its socket
  bool TimedOut = false;  // ... at the call's deadline
  bool Finished = false;  // the thread has left Run
  bool Adopting = false;  // its call's next hop (to this origin) is taken by it
};

namespace {
// When aCall must have ended (from its start: queued, redirected and sent time all count), or
// time_point::max() without a time-out.
TClock::time_point DeadlineOf(const TCall& aCall, const Options& o) {
  const auto timeout = aCall.FRequest.timeout.count() > 0 ? aCall.FRequest.timeout : o.timeout;
  return timeout.count() > 0 ? aCall.FStart + timeout : TClock::time_point::max();
}

std::string TimedOutMessage(const TCall& aCall) {
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - aCall.FStart);
  return "Operation timed out after " + std::to_string(took.count()) + " milliseconds";
}

// How often the watchdog looks for exchanges whose calls ended elsewhere (cancelled).
constexpr auto kCancelPoll = std::chrono::milliseconds(100);
}  // namespace

THTTP1Pool::THTTP1Pool(Session::Impl* aSession)
    : FSession(aSession),
      FOptions(aSession->FOptions) {}

void THTTP1Pool::Stop() {
  std::list<std::unique_ptr<TConnection>> connections;
  std::thread watchdog;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStop = true;
    // Exchanges under way end when their sockets go.
    for (auto& c : FConnections) {
      if (c->Socket) c->Socket->CloseSocket();
      c->Wake.notify_all();
    }
    watchdog = std::move(FWatchdog);
  }
  FWatchWake.notify_all();
  const auto self = std::this_thread::get_id();
  if (watchdog.joinable()) {
    if (watchdog.get_id() == self)
      watchdog.detach();
    else
      watchdog.join();
  }
  {
    std::lock_guard<std::mutex> lock(FLock);
    for (auto& c : FConnections)
      if (c->Thread.joinable() && c->Thread.get_id() == self) c->Thread.detach();
    connections.swap(FConnections);
  }
  for (auto& c : connections)
    if (c->Thread.joinable()) c->Thread.join();
  // The calling thread's own connection (if any) stays with it until it leaves.
  std::lock_guard<std::mutex> lock(FLock);
  for (auto& c : connections)
    if (!c->Finished && !c->Thread.joinable()) FConnections.push_back(std::move(c));
}

THTTP1Origin::THTTP1Origin(Session::Impl* aSession)
    : FPool(std::make_shared<THTTP1Pool>(aSession)) {}

THTTP1Origin::~THTTP1Origin() {
  FPool->Stop();
}

void THTTP1Origin::Queue(std::shared_ptr<TCall> aCall) {
  FPool->Queue(std::move(aCall));
}

void THTTP1Pool::Reap(std::list<std::unique_ptr<TConnection>>& aDone) {
  for (auto it = FConnections.begin(); it != FConnections.end();) {
    if ((*it)->Finished) {
      aDone.push_back(std::move(*it));
      it = FConnections.erase(it);
    } else {
      ++it;
    }
  }
}

void THTTP1Pool::Queue(std::shared_ptr<TCall> aCall) {
  std::list<std::unique_ptr<TConnection>> done;
  {
    std::unique_lock<std::mutex> lock(FLock);
    if (FStop) {
      // Stopped: no thread would take it.
      lock.unlock();
      FSession->Fail(*aCall, errc::session_closed, "The session was closed.");
      return;
    }
    Reap(done);
    const int limit = std::max(1, FOptions.max_http1_connections_per_origin);
    auto adopting = std::find_if(FConnections.begin(), FConnections.end(),
                                 [](const auto& c) { return c->Adopting && !c->Next; });
    if (adopting != FConnections.end()) {
      // A redirect's next hop, on the connection that had the hop before (kept alive).
      (*adopting)->Adopting = false;
      (*adopting)->Next = std::move(aCall);
    } else if (!FIdle.empty()) {
      // To the idle connection used last, the most likely to be still open.
      TConnection* c = FIdle.front();
      FIdle.pop_front();
      c->Next = std::move(aCall);
      c->Wake.notify_one();
    } else if (static_cast<int>(FConnections.size()) >= limit) {
      FCalls.push_back(std::move(aCall));  // the next connection to finish takes it
    } else {
      // A new connection, with this call.
      const Options& o = FOptions;
      auto c = std::make_unique<TConnection>();
      TIdHTTP& http = c->Http;
      c->TLS = MakeTLS(o, FSession->FSetup);
      TURL target;
      SplitURL(aCall->FURL, target);
      c->Proxy = MakeProxy(ProxyFor(o, target.Scheme, target.Host, target.Port));
      if (c->Proxy) c->TLS->SetTransparentProxy(c->Proxy.get());
      http.SetIOHandler(c->TLS.get());
      // The request goes out at once, not after the ACK of the handshake's last flight.
      http.SetUseNagle(false);
      // Redirects and cookies are the Session's (every hop is seen, one jar per call).
      http.SetAllowCookies(false);
      http.SetHandleRedirects(false);
      TIdConnectionIntercept* tail = FSession->FLog.get();
      if (o.max_recv_speed > 0 || o.max_send_speed > 0) {
        c->Throttle.SetRecvBitsPerSec(static_cast<int>(std::min<long long>(o.max_recv_speed * 8, 0x7FFFFFFF)));
        c->Throttle.SetSendBitsPerSec(static_cast<int>(std::min<long long>(o.max_send_speed * 8, 0x7FFFFFFF)));
        c->Throttle.SetIntercept(tail);
        tail = &c->Throttle;
      }
      c->Watch.SetIntercept(tail);
      http.SetIntercept(&c->Watch);
      http.SetHTTPOptions(
          {hoForceEncodeParams, hoNoProtocolErrorException, hoWantProtocolErrorContent});
      if (o.connect_timeout.count() > 0)
        http.SetConnectTimeout(static_cast<int>(o.connect_timeout.count()));
      TConnection* raw = c.get();
      raw->Next = std::move(aCall);
      http.OnSocketAllocated = [this, raw](TObject*) {
        std::lock_guard<std::mutex> guard(FLock);
        raw->Socket = raw->TLS->Binding();
        // A stop or a time-out that came before the socket did.
        if (raw->Socket && (FStop || raw->Cut)) raw->Socket->CloseSocket();
      };
      FConnections.push_back(std::move(c));
      raw->Thread = std::thread([self = shared_from_this(), raw] { self->Run(*raw); });
    }
  }
  Watchdog();  // a queued call's deadline counts from the start too
  for (auto& c : done)
    if (c->Thread.joinable()) c->Thread.join();
}

void THTTP1Pool::Watchdog() {
  std::thread old;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FWatching && !FStop) {
      FWatching = true;
      old = std::move(FWatchdog);
      FWatchdog = std::thread([self = shared_from_this()] { self->Watch(); });
    }
  }
  FWatchWake.notify_all();
  if (old.joinable()) old.join();  // the previous one has left Watch already
}

void THTTP1Pool::Run(TConnection& aConnection) {
  const auto idle = FOptions.idle_timeout;
  std::unique_lock<std::mutex> lock(FLock);
  for (;;) {
    std::shared_ptr<TCall> call = std::move(aConnection.Next);
    if (!call && !FCalls.empty()) {
      call = std::move(FCalls.front());
      FCalls.pop_front();
    }
    if (!call) {
      // Idle: wait to be handed a call, at most idle_timeout.
      FIdle.push_front(&aConnection);
      const auto ready = [&] { return FStop || aConnection.Next != nullptr; };
      if (idle.count() > 0)
        aConnection.Wake.wait_for(lock, idle, ready);
      else
        aConnection.Wake.wait(lock, ready);
      if (!aConnection.Next) {  // stopped, or idle for idle_timeout
        std::erase(FIdle, &aConnection);
        break;
      }
      continue;
    }
    if (FStop) break;  // the Session's close has ended the call
    lock.unlock();
    if (!call->FEnded.load() && Exchange(aConnection, call)) {
      // Answered: a redirect to this origin comes back to this connection (see Queue).
      {
        std::lock_guard<std::mutex> guard(FLock);
        aConnection.Adopting = !FStop;
      }
      FSession->Answer(call);
    }
    call.reset();
    lock.lock();
    aConnection.Adopting = false;
  }
  lock.unlock();
  try {
    aConnection.Http.Disconnect();
  } catch (...) {
  }
  lock.lock();
  aConnection.Finished = true;
  aConnection.Socket = nullptr;
  aConnection.Next.reset();
  lock.unlock();
  FWatchWake.notify_all();  // the watchdog ends with the last connection
}

void THTTP1Pool::Watch() {
  const Options& o = FOptions;
  std::unique_lock<std::mutex> lock(FLock);
  while (!FStop) {
    const auto now = TClock::now();
    auto next = TClock::time_point::max();
    bool alive = false, busy = false;
    for (auto& c : FConnections) {
      alive = alive || !c->Finished;
      if (!c->Call || c->Cut) continue;
      busy = true;
      if (c->Deadline <= now || c->Call->FEnded.load()) {
        // Past its deadline, or ended elsewhere (cancelled): the exchange stops now.
        c->Cut = true;
        c->TimedOut = c->Deadline <= now;
        if (c->Socket) c->Socket->CloseSocket();
      } else {
        next = std::min(next, c->Deadline);
      }
    }
    // Calls still waiting for a connection end at their deadlines too.
    std::vector<std::shared_ptr<TCall>> overdue;
    for (auto it = FCalls.begin(); it != FCalls.end();) {
      const auto deadline = DeadlineOf(**it, o);
      if (deadline <= now) {
        overdue.push_back(std::move(*it));
        it = FCalls.erase(it);
      } else {
        next = std::min(next, deadline);
        ++it;
      }
    }
    if (!overdue.empty()) {
      lock.unlock();
      for (auto& call : overdue) {
        FSession->Fail(*call, errc::operation_timedout, TimedOutMessage(*call));
        lock.lock();
        const bool stopped = FStop;  // that call's completion ended the Session
        lock.unlock();
        if (stopped) break;
      }
      lock.lock();
      continue;
    }
    if (!alive && FCalls.empty()) break;
    if (busy) next = std::min(next, now + kCancelPoll);
    if (next == TClock::time_point::max())
      FWatchWake.wait(lock);
    else
      FWatchWake.wait_until(lock, next);
  }
  FWatching = false;
}

bool THTTP1Pool::Exchange(TConnection& aConnection, const std::shared_ptr<TCall>& aCallPtr) {
  TCall& aCall = *aCallPtr;
  const Options& o = FOptions;
  TIdHTTP& http = aConnection.Http;
  TIdHTTPRequest& r = http.Request();
  r.SetAccept("*/*");
  r.SetUserAgent(UserAgentOf(o));
  r.SetContentType("");
  r.CustomHeaders().Clear();
  auto add = [&](const std::string& aName, const std::string& aValue) {
    std::string name = aName;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "accept")
      r.SetAccept(aValue);
    else if (name == "user-agent")
      r.SetUserAgent(aValue);
    else if (name == "content-type") {
      r.SetContentType(aValue);
      // The client keeps a charset alone of the parameters: the whole value goes out in its
      // place (a multipart body's boundary, say).
      if (aValue.find(';') != std::string::npos) r.CustomHeaders().AddValue("Content-Type", aValue);
    }
    else if (!name.empty())
      r.CustomHeaders().AddValue(aName, aValue);  // a "host" field is the Host line (as curl)
  };
  for (const auto& [n, v] : aCall.FHeaders) add(n, v);  // the Session's and the call's
  // The time-out bounds the whole call: the watchdog closes the socket at its deadline (and
  // when the call ends elsewhere); no single read may wait past it either.
  const auto deadline = DeadlineOf(aCall, o);
  if (deadline != TClock::time_point::max()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
    if (left.count() <= 0) {
      FSession->Fail(aCall, errc::operation_timedout, TimedOutMessage(aCall));
      return false;
    }
    http.SetReadTimeout(static_cast<int>(left.count()));
  } else {
    http.SetReadTimeout(0);
  }
  {
    std::lock_guard<std::mutex> lock(FLock);
    aConnection.Call = aCallPtr;
    aConnection.Deadline = deadline;
    aConnection.Cut = aConnection.TimedOut = false;
  }
  Watchdog();
  bool connected = false;
  auto gotConnection = [&](bool aReused) {
    if (!aReused) {
      ConnectionInfo& info = aConnection.Info;
      info = ConnectionInfo();
      info.http_version = "1.1";
      info.id = FSession->FConnects.fetch_add(1) + 1;
      if (TIdSocketHandle* b = aConnection.TLS->Binding()) {
        info.remote_ip = b->PeerIP();
        info.remote_port = b->PeerPort();
        info.local_ip = b->IP();
        info.local_port = b->Port();
      }
    }
    ConnectionInfo info = aConnection.Info;
    info.reused = aReused;
    aCall.GotConnection(info);
  };
  // A connect made for this call: its phases' times, and its trace hears them.
  TCall* call = &aCall;
  TIdConnectTrace trace = ConnectTraceOf(
      [call](auto aHook, const auto&... aArgs) { call->Emit(aHook, aArgs...); }, nullptr,
      [call] { call->Change([&](Response& r) { r.timings.name_lookup = call->Elapsed(); }); },
      [call] { call->Change([&](Response& r) { r.timings.connect = call->Elapsed(); }); });
  trace.Lookup = [setup = &FSession->FSetup](const std::string& aHost, int aPort) {
    return GivenAddresses(*setup, aHost, aPort);
  };
  trace.UnixSocket = FSession->FOptions.unix_socket;
  http.SetConnectTrace(trace);
  http.OnConnected = [&](TObject*) {
    connected = true;
    const auto at = aCall.Elapsed();
    aCall.Change([&](Response& r) {
      Timings& t = r.timings;
      if (t.connect.count() == 0) t.connect = at;
      if (http.URL().Protocol() == "https") t.tls = at;
      ++r.info.num_connects;
    });
    gotConnection(false);
  };
  // The head before its body: whether the body is the answer, the trace's response_head.
  http.OnHeadersAvailable = [&](TObject*, TIdHeaderList* aFields, bool&) {
    if (TWriteWatch& w = aConnection.Watch; w.WroteHead && !w.WroteAll) {
      w.WroteAll = true;  // a body of unknown size: all of it went before the answer
      aCall.Emit(&Trace::wrote_request);
    }
    aCall.MarkFirstByte();
    ResponseHead head;
    head.status = http.ResponseCode();
    head.http_version = "1.1";
    head.url = aCall.FURL;
    const std::string& status = http.ResponseText();
    if (const size_t code = status.find(' '); code != std::string::npos)
      if (const size_t reason = status.find(' ', code + 1); reason != std::string::npos)
        head.reason = status.substr(reason + 1);
    head.size = static_cast<long long>(status.size()) + 2 + 2;
    for (const std::string& line : *aFields) {
      head.size += static_cast<long long>(line.size()) + 2;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      head.headers.emplace_back(line.substr(0, colon), line.substr(v));  // names as received
    }
    aCall.Head(std::move(head));
  };
  // Ends the exchange for the watchdog; true when it cut it at its deadline.
  auto timedOut = [&] {
    std::lock_guard<std::mutex> lock(FLock);
    aConnection.Call.reset();
    aConnection.Deadline = TClock::time_point::max();
    const bool cut = aConnection.TimedOut;
    aConnection.Cut = aConnection.TimedOut = false;
    return cut;
  };
  std::shared_ptr<TStream> body;
  TProducerSource* producer = nullptr;
  TSinkStream sink(aCall);
  aCall.Change([](Response& r) { r.body.clear(); });
  try {
    if (auto* p = std::get_if<Producer>(&aCall.FRequest.body)) {
      auto source = std::make_shared<TProducerSource>(*p);
      producer = source.get();
      body = std::move(source);
    } else {
      body = MakeBodyStream(aCall.FRequest.body, FSession);
    }
  } catch (const std::exception& e) {
    timedOut();
    FSession->Fail(aCall, errc::read_error, e.what());
    return false;
  }
  if (body) body = CountedBody(std::move(body), aCall);
  aConnection.Watch.Call = &aCall;
  aConnection.Watch.Body = body.get();
  aConnection.Watch.Head.clear();
  aConnection.Watch.WroteHead = aConnection.Watch.WroteAll = false;
  // The hooks refer to this exchange: gone with it.
  struct TUnwatch {
    TConnection& C;
    ~TUnwatch() {
      C.Watch.Call = nullptr;
      C.Watch.Body = nullptr;
      C.Http.SetConnectTrace({});
      C.Http.OnConnected = nullptr;
      C.Http.OnHeadersAvailable = nullptr;
    }
  } unwatch{aConnection};
  try {
    if (http.Connected()) gotConnection(true);
    http.PerformRequest(aCall.FMethod, aCall.FURL, body.get(), &sink, {});
  } catch (...) {
    const bool cut = timedOut();
    std::string message;
    errc code;
    if (cut) {
      code = errc::operation_timedout;
      message = TimedOutMessage(aCall);
    } else if (!sink.Failure.empty()) {
      code = errc::write_error;
      message = "Failure writing output to destination: " + sink.Failure;
    } else if (producer && !producer->Failure.empty()) {
      code = errc::read_error;
      message = "The request body could not be read: " + producer->Failure;
    } else {
      code = HTTP1FailureCode(std::current_exception(), connected, http.MaxHeaderLineLength(),
                              o.ca_file, message);
    }
    try {
      http.Disconnect();
    } catch (...) {
    }
    if (!aCall.FEnded.load()) FSession->Fail(aCall, code, message);
    return false;
  }
  if (timedOut()) {
    // Complete just as the deadline passed: the answer stands, the socket is gone.
    try {
      http.Disconnect();
    } catch (...) {
    }
  }
  if (aCall.FEnded.load()) return false;
  Headers fields = aCall.FHead.headers;
  for (auto& field : fields) field.first = LowerCase(field.first);  // as over HTTP/2
  aCall.Change([&](Response& r) {
    r.status = aCall.FHead.status;
    r.headers = std::move(fields);
    r.http_version = "1.1";
  });
  return true;
}

}  // namespace halyard::detail
