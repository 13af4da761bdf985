// The TCP client component: properties, activation (connect, disconnect, the TLS handler,
// proxies and intercepts), connection events, the reader thread's hooks, commands and timers.
#include "tcp/qelTCP_Client.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/Dispatch.h"
#include "tcp/qelBase_Helpers.h"
#include "tcp/qelTCP_ClientTLS.h"
#include "tls/qelIdSSLIOHandlerSocketOpenSSL.h"

namespace {
// Above this much unsent output the reader thread stops taking write commands until the
// peer has taken some (the commands wait in the queue, in order).
constexpr size_t kMaxPendingOutput = 1 << 20;
// Small writes join a waiting write command up to this size; bodies' frames mostly go alone.
constexpr size_t kJoinedWriteLimit = 64 * 1024;

// Waits on the main thread (running posted calls) or elsewhere (sleeping briefly) until Done
// holds or ATimeout ms passed; true when Done held.
template <class F>
bool WaitPumping(F Done, int ATimeout) {
  // The deadline is checked before each pump and Done after it, so a Done that turns true during
  // the last pump is still seen.
  const uint64_t until = GetTicks() + static_cast<uint64_t>(ATimeout);
  while (!Done()) {
    if (GetTicks() >= until) return false;
    // On the main thread posted calls are run instead of sleeping, since what is awaited may need
    // the main thread; with ATimeout 10000 it gives up after about ten seconds.
    if (IsMainThread())
      CheckSynchronize(2);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
}  // namespace

// ------------------------------------------------------------------ component

TqelTCPCLient_Base::TqelTCPCLient_Base(TObject* AOwner)
    : TqelTCPComponent(AOwner),
      FTCPKeepAlive(std::make_unique<TqelTCPKeepAlive>()),
      FHeartBeat(std::make_unique<TqelTCPHeartBeat_Options>()),
      FProxy(std::make_unique<TqelTCPProxy_Options>()),
      FWatchDog(std::make_unique<TqelTCPWatchDog_Options>()),
      FTLSOptions(std::make_unique<TqelTCPTLS_Options>()) {
  // Defaults: notifications delivered asynchronously, proxy port 8080, a watchdog every 10 seconds
  // with unlimited attempts (0 is below 1), a heartbeat every 60 seconds; keep-alive Time and
  // Interval are what ApplySocketOptions passes on once keep-alive is enabled.
  SetNotifyEvents(neAsynchronous);
  FProxy->SetEnabled(false);
  FProxy->SetPort(8080);
  FWatchDog->SetEnabled(false);
  FWatchDog->SetInterval(10);
  FWatchDog->SetAttempts(0);
  FHeartBeat->SetEnabled(false);
  FHeartBeat->SetInterval(60);
  FTCPKeepAlive->SetEnabled(false);
  FTCPKeepAlive->SetTime(7200000);
  FTCPKeepAlive->SetInterval(1000);
}

TqelTCPCLient_Base::~TqelTCPCLient_Base() {
  // Pending batched wake-ups for this component are dropped so none reaches WakeReader after it is
  // gone.
  TqelWakeBatch::Forget(this);
  DestroyClient();
}

// Runs once, from this destructor and from descendants' destructors: BeginDestroy comes first so
// every event raised by the teardown finds the component destroying, then timers, the networking
// client, the TLS handler, the command queue and an owned I/O loop are released in that order.
void TqelTCPCLient_Base::DestroyClient() {
  if (FClientDestroyed) return;
  FClientDestroyed = true;
  // Disarmed before anything is torn down so no disconnect raised meanwhile restarts the watchdog.
  FWatchDogEnabled.store(false);
  BeginDestroy();
  DoStopHeartBeat();
  DoStopWatchDog();
  {
    std::lock_guard<std::recursive_mutex> guard(FTimersLock);
    // The heartbeat and watchdog timers just retired by StopTimer are destroyed here.
    FRetiredTimers.clear();
  }
  ReleaseTCPClient();
  ReleaseSSLHandler();
  std::shared_ptr<TqelIOLoop> own;
  {
    std::lock_guard<std::recursive_mutex> guard(FClientLock);
    // The lock-free pointer is cleared before the queue it points to is freed, so Commands never
    // hands out a freed queue.
    FCommandsMade.store(nullptr, std::memory_order_release);
    FCommands.reset();
    // A loop handed in by SetIOLoop is left running; only a loop this component started is
    // stopped, outside the lock.
    if (!FIOLoopShared) own = std::move(FIOLoop);
  }
  if (own) own->Stop();
}

void TqelTCPCLient_Base::SetIOLoop(std::shared_ptr<TqelIOLoop> aLoop) {
  std::lock_guard<std::recursive_mutex> guard(FClientLock);
  // TCPClient passes the loop to the networking client only when creating it, so a later change
  // would not reach it.
  if (FTCPClient || IsDestroying()) throw EIdException("The I/O loop is set before the first connect.");
  FIOLoop = std::move(aLoop);
  // Null goes back to a loop started on demand by IOLoop.
  FIOLoopShared = FIOLoop != nullptr;
}

std::shared_ptr<TqelIOLoop> TqelTCPCLient_Base::IOLoop() {
  std::lock_guard<std::recursive_mutex> guard(FClientLock);
  // Started on first need and kept; while destroying none is started, so the result may be null.
  if (!FIOLoop && !IsDestroying()) FIOLoop = TqelIOLoop::Start("tcp reader");
  return FIOLoop;
}

// --- properties

TqelTCPConnectionClient* TqelTCPCLient_Base::Connection() const {
  std::lock_guard<std::recursive_mutex> guard(FConnectionLock);
  return FTCPConnection;
}

TqelTCPConnectionRef TqelTCPCLient_Base::CurrentConnection() const {
  std::lock_guard<std::recursive_mutex> guard(FConnectionLock);
  // Unlike Connection, takes a counted reference under the lock, so the object stays alive for the
  // caller even if a disconnect frees it meanwhile.
  return TqelTCPConnectionRef(FTCPConnection);
}

void TqelTCPCLient_Base::SetConnection(TqelTCPConnectionClient* aConnection) {
  std::lock_guard<std::recursive_mutex> guard(FConnectionLock);
  FTCPConnection = aConnection;
}

TqelTCPLogFile* TqelTCPCLient_Base::LogFile() {
  // DoAssignIntercepts reads FLogFile directly and treats one never made as disabled.
  if (!FLogFile) FLogFile = std::make_unique<TqelTCPLogFile>();
  return FLogFile.get();
}

void TqelTCPCLient_Base::SetLogFile(const TqelTCPLogFile* value) {
  LogFile()->Assign(value);
}

TqelTCPThrottle* TqelTCPCLient_Base::Throttle() {
  if (!FThrottle) FThrottle = std::make_unique<TqelTCPThrottle>();
  return FThrottle.get();
}

void TqelTCPCLient_Base::SetThrottle(const TqelTCPThrottle* value) {
  Throttle()->Assign(value);
}

void TqelTCPCLient_Base::SetProxy(const TqelTCPProxy_Options* value) {
  FProxy->Assign(value);
}

void TqelTCPCLient_Base::SetWatchDog(const TqelTCPWatchDog_Options* value) {
  FWatchDog->Assign(value);
}

void TqelTCPCLient_Base::SetTLSOptions(const TqelTCPTLS_Options* value) {
  FTLSOptions->Assign(value);
}

// Made on first use under FClientLock; every event of the networking client is routed to this
// component's handlers, and the TCP mode and I/O loop are copied into it only here.
TqelIdTCPClient* TqelTCPCLient_Base::TCPClient() {
  std::lock_guard<std::recursive_mutex> guard(FClientLock);
  if (!FTCPClient) {
    auto c = std::make_unique<TqelIdTCPClient>();
    c->OnConnected = [this](TObject* s) { DoConnectedEvent(s); };
    c->OnDisconnected = [this](TObject* s) { DoDisconnectedEvent(s); };
    c->OnStatus = [this](TObject* s, TIdStatus st, const std::string& t) {
      DoStatusEvent(s, st, t);
    };
    c->OnThread = [this](TObject* s) { DoThreadEvent(s); };
    c->OnRead = [this](TObject* s) { DoReadEvent(s); };
    c->OnReadException = [this](std::exception_ptr e) { DoReadException(e); };
    // A disconnect asked for by the networking side takes the full SetActive(false) path,
    // including the hand-over to the reader thread in command mode.
    c->OnDisconnectRequest = [this] { SetActive(false); };
    c->SetTCPMode(FTCPMode);
    c->SetIOLoop(IOLoop(), FIOLoopShared);
    FTCPClient = std::move(c);
  }
  return FTCPClient.get();
}

// Never creates the client, for paths that must not bring one into being.
TqelIdTCPClient* TqelTCPCLient_Base::TCPClientIfAny() const {
  std::lock_guard<std::recursive_mutex> guard(FClientLock);
  return FTCPClient.get();
}

bool TqelTCPCLient_Base::Active() {
  // While designing or loading, the stored wish is reported, not a socket state; Loaded applies
  // it.
  if (IsDesigning() || IsLoading()) return FActive;
  if (IsDestroying()) return false;
  try {
    // Asking for the state creates the networking client if there is none yet.
    return TCPClient()->Connected();
  } catch (...) {
    return false;
  }
}

void TqelTCPCLient_Base::Loaded() {
  TqelComponent_Base::Loaded();
  // Compared with the live state, so a state that already matches causes no connect or disconnect.
  if (FActive != Active()) SetActive(FActive);
}

// --- activation

TIdConnectTrace TqelTCPCLient_Base::ConnectTrace() const {
  std::lock_guard<std::mutex> guard(FConnectTraceLock);
  return FConnectTrace;
}

void TqelTCPCLient_Base::SetConnectTrace(const TIdConnectTrace& value) {
  std::lock_guard<std::mutex> guard(FConnectTraceLock);
  FConnectTrace = value;
}

void TqelTCPCLient_Base::SetActive(bool Value) {
  try {
    if (IsDesigning() || IsLoading()) {
      FActive = Value;
      return;
    }
    if (Value) {
      if (IsDestroying()) return;
      // Already connected: a second activation does nothing.
      if (TqelIdTCPClient* c = TCPClientIfAny(); c && c->Connected()) return;
      // In default mode each connect gets a fresh networking client; in command mode the existing
      // one, with its reader thread, is reused.
      if (FTCPMode == tcpmDefault) ReleaseTCPClient();
      // The previous TLS handler is released and, with TLS on, a new one is made, so TLS options
      // take effect at each connect.
      ReleaseSSLHandler();
      DoAssignTLSHandler();
      TqelIdTCPClient* client = TCPClient();
      client->SetHost(FHost);
      // The port is cut to 16 bits: 70000 becomes 70000 & 0xFFFF = 4464.
      client->SetPort(static_cast<uint16_t>(FPort & 0xFFFF));
      client->SetUseNagle(FUseNagle);
      client->SetIPVersion(FIPVersion);
      client->SetConnectTimeout(FConnectTimeout);
      client->SetReadTimeout(FReadTimeout);
      client->FWriteTimeout = FWriteTimeout;
      // After the TLS handler, because with TLS the proxy is set on that handler.
      DoAssignProxy();
      DoAssignIntercepts();
      client->SetConnectTrace(ConnectTrace());
      // Armed before connecting so a connect that fails (caught below) starts the watchdog.
      FWatchDogEnabled.store(FWatchDog->Enabled());
      client->Connect();
      return;
    }
    // Disarmed first so the disconnect that follows does not count as a loss and start the
    // watchdog.
    FWatchDogEnabled.store(false);
    // Nothing without a connection, or while a disconnect notification is being handled.
    if (!Connection() || FDisconnecting.load()) return;
    TqelIdTCPClient* client = TCPClientIfAny();
    TqelTCPReader* t = client ? client->TCPReadIfAny() : nullptr;
    // Only from a thread other than the reader's while the reader still runs; on the reader thread
    // the disconnect is done at once.
    if (FTCPMode == tcpmCommands && t && !client->OnReaderThread() && !t->Finished()) {
      // All socket work stays on the reader thread: hand it the disconnect and wait.
      uint64_t ticket;
      {
        std::lock_guard<std::mutex> guard(FRequestLock);
        // Each request takes the next ticket and the reader records the highest it has served, so
        // one serve releases every waiter it covers: tickets 3 and 4 both end when the reader
        // serves up to 4.
        ticket = ++FDisconnectAsked;
      }
      t->Wake();
      // If the reader has not served the request within 10 seconds, this thread disconnects after
      // all.
      if (WaitPumping(
              [&] {
                std::lock_guard<std::mutex> guard(FRequestLock);
                return FDisconnectServed >= ticket;
              },
              10000))
        return;
    }
    DisconnectNow();
  } catch (...) {
    // Failures in either direction are reported, not raised; after a failed connect with the
    // watchdog armed it starts, so the connect is tried again.
    std::exception_ptr e = std::current_exception();
    DoException(Connection(), ExceptionMessage(e), e);
    if (FWatchDogEnabled.load()) DoStartWatchDog();
  }
}

void TqelTCPCLient_Base::DisconnectNow() {
  // The reader is stopped first (only for synchronous delivery, see DoStopReadThreadNoSync);
  // unsent output is dropped, input only on the reader thread, and the peer is not notified.
  DoStopReadThreadNoSync();
  TqelIdTCPClient* client = TCPClientIfAny();
  if (!client) return;
  if (TIdIOHandler* h = client->IOHandler()) {
    h->WriteBufferClear();
    if (client->OnReaderThread() && !h->InputBufferIsEmpty()) h->InputBuffer()->Clear();
  }
  client->Disconnect(false);
}

// Serves every request asked so far with one disconnect; false when none is pending.
bool TqelTCPCLient_Base::ServeDisconnectRequest() {
  uint64_t target;
  {
    std::lock_guard<std::mutex> guard(FRequestLock);
    if (FDisconnectServed >= FDisconnectAsked) return false;
    target = FDisconnectAsked;
  }
  FWatchDogEnabled.store(false);
  try {
    // A failure is reported and the request is still recorded as served below, so a waiting
    // SetActive is released.
    if (Connection() && !FDisconnecting.load()) DisconnectNow();
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    DoException(Connection(), ExceptionMessage(e), e);
  }
  {
    std::lock_guard<std::mutex> guard(FRequestLock);
    // The count read before the disconnect is recorded; a request made meanwhile stays pending for
    // the next call.
    FDisconnectServed = target;
  }
  return true;
}

bool TqelTCPCLient_Base::DisconnectRequested() {
  std::lock_guard<std::mutex> guard(FRequestLock);
  return FDisconnectServed < FDisconnectAsked;
}

// The client is taken out under the lock so the rest runs without it held, and it is destroyed at
// the end.
void TqelTCPCLient_Base::ReleaseTCPClient() {
  std::unique_ptr<TqelIdTCPClient> client;
  {
    std::lock_guard<std::recursive_mutex> guard(FClientLock);
    client = std::move(FTCPClient);
  }
  if (client) {
    // Stop the reader first (a socket close ends any read it is blocked in), then drop the
    // connection quietly. The reader may still be connecting and raising status events: its
    // callbacks are silenced by FQuietRelease until it has ended, and only then cleared.
    struct TQuiet {
      std::atomic<int>& Count;
      explicit TQuiet(std::atomic<int>& aCount) : Count(aCount) { Count.fetch_add(1); }
      ~TQuiet() { Count.fetch_sub(1); }
    } quiet(FQuietRelease);
    // Terminating first lets the reader leave its loop; the close below ends a read it is blocked
    // in.
    if (TqelTCPReader* t = client->TCPReadIfAny()) t->Terminate();
    bool opened = false;
    try {
      {
        // A connect failing on the reader thread frees its handler: looked at under the lock
        // it takes for that (Disconnect takes it again to close).
        std::lock_guard<std::recursive_mutex> handler(client->HandlerLock());
        opened = client->IOHandler() && client->IOHandler()->Opened();
      }
      if (opened) client->TIdTCPClient::Disconnect(false);
    } catch (...) {
      // Closing a socket that is already failing: the failure that brought us here has been
      // reported, and the handler is released below either way.
    }
    // Once the reader is released nothing raises these callbacks any more, so they are cleared
    // only now.
    client->ReleaseReadThread();
    if (opened) {
      client->OnDisconnected = nullptr;
      client->OnStatus = nullptr;
      if (TIdIOHandler* h = client->IOHandler()) h->OnStatus = nullptr;
    }
    // Handlers owned by this component (the proxy stack, the TLS handler) are detached before the
    // client is destroyed.
    if (client->IOHandler() == FProxyIOHandler.get() || client->IOHandler() == FHandlerSSLInUse)
      client->SetIOHandler(nullptr);
  }
  // The connection object no longer has a transport.
  TqelTCPConnectionRef current = CurrentConnection();
  // Unbound only if bound to this very client; with no client released nothing is unbound.
  if (current.get())
    if (auto* tarn = dynamic_cast<TqelTCPConnection_Tarn*>(current.get()))
      if (client && tarn->TCPConnection() == client.get()) tarn->SetTCPConnection(nullptr);
  // Only while destroying is the connection object also forgotten and its creator's reference
  // given up.
  if (IsDestroying() && current.get()) {
    SetConnection(nullptr);
    current.get()->Free();
  }
  // The client goes last, after nothing refers to it.
  client.reset();
}

void TqelTCPCLient_Base::ReleaseSSLHandler() {
  // Closed only while still the client's handler; a handler supplied by OnSSLGetHandler is
  // forgotten, and FHandlerSSL frees only one made here.
  if (!FHandlerSSLInUse) return;
  if (TqelIdTCPClient* c = TCPClientIfAny(); c && c->IOHandler() == FHandlerSSLInUse) {
    if (FHandlerSSLInUse->Opened()) FHandlerSSLInUse->Close();
    c->SetIOHandler(nullptr);
  }
  FHandlerSSLInUse = nullptr;
  FHandlerSSL.reset();
}

void TqelTCPCLient_Base::DoAssignTLSHandler() {
  // A handler already in use is kept; one is obtained only when none is.
  if (FTLS) {
    if (!FHandlerSSLInUse) {
      TIdSSLIOHandlerSocketBase* handler = nullptr;
      // handler starts null so OnSSLGetHandler may supply one; the result lands in
      // FHandlerSSLInUse.
      DoSSLGetHandler(sslClient, handler);
    }
    TCPClient()->SetIOHandler(FHandlerSSLInUse);
  } else if (FHandlerSSLInUse) {
    ReleaseSSLHandler();
  }
}

void TqelTCPCLient_Base::DoSSLGetHandler(TwsSSLHandler aType,
                                         TIdSSLIOHandlerSocketBase*& aSSLHandler) {
  if (OnSSLGetHandler) OnSSLGetHandler(this, aType, aSSLHandler);
  // Only when no handler was supplied is one made and owned through FHandlerSSL.
  if (!aSSLHandler) {
    std::unique_ptr<TIdSSLIOHandlerSocketBase> made;
    if (FTLSOptions->IOHandler() == iohSChannel) {
      made = qelCreateOtherTLSHandler(*FTLSOptions);
    } else {
      auto h = std::make_unique<TqelIdSSLIOHandlerSocketOpenSSL>();
      h->SetPassThrough(false);
      // tlsUndefined leaves the method at the handler's default.
      switch (FTLSOptions->Version()) {
        case tls1_0:
          h->SSLOptions().SetMethod(sslvTLSv1);
          break;
        case tls1_1:
          h->SSLOptions().SetMethod(sslvTLSv1_1);
          break;
        case tls1_2:
          h->SSLOptions().SetMethod(sslvTLSv1_2);
          break;
        case tls1_3:
          h->SSLOptions().SetMethod(sslvTLSv1_3);
          break;
        case tlsUndefined:
          break;
      }
      h->SetALPNProtocols(*FTLSOptions->ALPNProtocols());
      h->SSLOptions().SetMode(sslmClient);
      h->SSLOptions().SetRootCertFile(FTLSOptions->RootCertFile());
      h->SSLOptions().SetCertFile(FTLSOptions->CertFile());
      h->SSLOptions().SetKeyFile(FTLSOptions->KeyFile());
      h->SSLOptions().SetVerifyMode(FTLSOptions->VerifyCertificate()
                                        ? TIdSSLVerifyModeSet{sslvrfPeer}
                                        : TIdSSLVerifyModeSet{});
      // The key password is read from the TLS options when asked for.
      h->OnGetPassword = [this](std::string& p) { DoOpenSSLGetPassword(p); };
      made = std::move(h);
    }
    aSSLHandler = made.get();
    FHandlerSSL = std::move(made);
    // Fires only for handlers made here, not for ones supplied by OnSSLGetHandler.
    if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, aType, aSSLHandler);
  }
  FHandlerSSLInUse = aSSLHandler;
}

void TqelTCPCLient_Base::DoOpenSSLGetPassword(std::string& APassword) {
  APassword = FTLSOptions->Password();
}

void TqelTCPCLient_Base::DoAssignProxy() {
  TqelIdTCPClient* client = TCPClient();
  // Proxy off: the plain stack is detached only while unopened, and the TLS handler loses any
  // proxy set on an earlier connect.
  if (!FProxy->Enabled()) {
    if (FProxyIOHandler && client->IOHandler() == FProxyIOHandler.get() &&
        !FProxyIOHandler->Opened())
      client->SetIOHandler(nullptr);
    if (FHandlerSSLInUse) FHandlerSSLInUse->SetTransparentProxy(nullptr);
    return;
  }
  // With TLS the proxy is set on the TLS handler; without it a plain socket stack is made once and
  // kept.
  TIdIOHandlerSocket* proxyHandler = FHandlerSSLInUse;
  if (!FTLS) {
    if (!FProxyIOHandler) FProxyIOHandler = std::make_unique<TIdIOHandlerStack>();
    proxyHandler = FProxyIOHandler.get();
  }
  client->SetIOHandler(proxyHandler);
  if (FProxy->ProxyType() == pxyHTTP) {
    // Settings are copied when the HTTP proxy object is made; afterwards it is reused as is.
    if (!FProxyHTTP) {
      FProxyHTTP = std::make_unique<TIdConnectThroughHttpProxy>();
      FProxyHTTP->SetHost(FProxy->Host());
      FProxyHTTP->SetPort(static_cast<uint16_t>(FProxy->Port()));
      FProxyHTTP->SetUsername(FProxy->Username());
      FProxyHTTP->SetPassword(FProxy->Password());
      FProxyHTTP->SetEnabled(FProxy->Enabled());
    }
    proxyHandler->SetTransparentProxy(FProxyHTTP.get());
    // Choosing one proxy kind frees the other kind's object.
    FProxySocks.reset();
  } else {
    if (!FProxySocks) {
      FProxySocks = std::make_unique<TIdSocksInfo>();
      FProxySocks->SetHost(FProxy->Host());
      FProxySocks->SetPort(static_cast<uint16_t>(FProxy->Port()));
      // An empty user name selects no authentication.
      FProxySocks->SetAuthentication(FProxy->Username().empty() ? saNoAuthentication
                                                                : saUsernamePassword);
      FProxySocks->SetUsername(FProxy->Username());
      FProxySocks->SetPassword(FProxy->Password());
      // SOCKS 5: the version that carries user name and password authentication.
      FProxySocks->SetVersion(FProxy->Enabled() ? svSocks5 : svNoSocks);
    }
    proxyHandler->SetTransparentProxy(FProxySocks.get());
    FProxyHTTP.reset();
  }
}

void TqelTCPCLient_Base::DoAssignIntercepts() {
  TqelIdTCPClient* client = TCPClient();
  // The throttle needs its options made and enabled; the log also needs a file name.
  const bool throttle = FThrottle && FThrottle->Enabled();
  const bool log = FLogFile && FLogFile->Enabled() && !FLogFile->FileName().empty();
  if (throttle) {
    if (!FInterceptThrottle) FInterceptThrottle = std::make_unique<TIdInterceptThrottler>();
    FInterceptThrottle->SetBitsPerSec(FThrottle->BitsPerSec());
  }
  if (log) {
    if (!FInterceptLogFile) {
      FInterceptLogFile = std::make_unique<TIdLogFile>();
      FInterceptLogFile->SetReplaceCRLF(false);
    }
    // The file name changes only while the log is inactive.
    if (!FInterceptLogFile->Active()) FInterceptLogFile->SetFilename(FLogFile->FileName());
    FInterceptLogFile->SetActive(FLogFile->Enabled());
  }
  // With both on, the throttle is the client's intercept with the log chained behind it; with
  // neither, any earlier intercept is removed.
  if (throttle) {
    FInterceptThrottle->SetIntercept(log ? FInterceptLogFile.get() : nullptr);
    client->SetIntercept(FInterceptThrottle.get());
  } else if (log) {
    client->SetIntercept(FInterceptLogFile.get());
  } else {
    client->SetIntercept(nullptr);
  }
}

// --- connection events

void TqelTCPCLient_Base::ApplySocketOptions() {
  TqelIdTCPClient* client = TCPClientIfAny();
  TIdIOHandlerSocket* s = client ? client->Socket() : nullptr;
  TIdSocketHandle* b = s ? s->Binding() : nullptr;
  if (!b) return;
  // The send timeout is set only when positive; keep-alive only when enabled.
  if (FWriteTimeout > 0) b->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, FWriteTimeout);
  if (FTCPKeepAlive->Enabled())
    b->SetKeepAliveValues(true, FTCPKeepAlive->Time(), FTCPKeepAlive->Interval());
}

void TqelTCPCLient_Base::DoConnectedEvent(TObject* /*Sender*/) {
  // No connection object is made for a connect that finishes during destruction.
  if (IsDestroying()) return;
  ApplySocketOptions();
  DoCreateConnection();
}

void TqelTCPCLient_Base::DoCreateConnection() {
  try {
    // Starts with the creator's reference, given up when the connection is freed.
    auto* c = new TqelTCPConnectionClient();
    c->SetTransport(trpTCP);
    // The lambda keeps the shared life record, so after the component is destroying it no longer
    // calls back into it.
    std::shared_ptr<TqelTCPComponentLife> life = FLife;
    c->OnBinary = [this](TqelTCPConnection* conn, TMemoryStream* data) {
      DoBinaryReceived(conn, data);
    };
    c->OnBeforeDisconnect = [this, life](TObject* s) {
      {
        std::lock_guard<std::mutex> lock(life->Lock);
        if (life->Destroying) return;
      }
      DoBeforeDisconnectEvent(s);
    };
    // Bound to the networking client before it is published and announced.
    c->AssignTCPConnection(TCPClientIfAny());
    SetConnection(c);
    DoNotifyTCPConnect(c);
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    DoException(Connection(), ExceptionMessage(e), e);
  }
}

void TqelTCPCLient_Base::DoDisconnectedEvent(TObject* /*Sender*/) {
  // Silent while ReleaseTCPClient runs (FQuietRelease above 0) or while destroying.
  if (IsDestroying() || FQuietRelease.load() > 0) return;
  TqelTCPConnectionRef current = CurrentConnection();
  try {
    // A counted reference keeps the object alive even if another thread frees it during the
    // notification.
    DoNotifyTCPDisconnect(current.get());
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    DoException(current.get(), ExceptionMessage(e), e);
  }
}

void TqelTCPCLient_Base::DoStatusEvent(TObject* ASender, TIdStatus AStatus,
                                       const std::string& /*AStatusText*/) {
  // Only the disconnected status is used.
  if (AStatus != hsDisconnected || FQuietRelease.load() > 0) return;
  // On the reader thread the read failure that follows reports the disconnect, after the
  // failure itself.
  if (TqelIdTCPClient* c = TCPClientIfAny(); c && c->OnReaderThread()) return;
  DoDisconnectedEvent(ASender);
}

void TqelTCPCLient_Base::DoNotifyTCPDisconnect(TqelTCPConnection* Connection) {
  // MarkDisconnectNotified lets one caller through per connection, whichever path reports the
  // disconnect first.
  if (!Connection || !Connection->MarkDisconnectNotified()) return;
  TqelTCPConnectionRef keep(Connection);
  // Makes SetActive(false) and ServeDisconnectRequest skip their disconnect while this runs.
  FDisconnecting.store(true);
  struct TForget {
    TqelTCPCLient_Base& C;
    TqelTCPConnection* Conn;
    // Runs on every exit, raised or not: the connection is forgotten only if still current (a
    // newer connect may have replaced it), then unbound, and FDisconnecting cleared.
    ~TForget() {
      {
        std::lock_guard<std::recursive_mutex> guard(C.FConnectionLock);
        if (C.FTCPConnection == Conn) C.FTCPConnection = nullptr;
      }
      if (auto* tarn = dynamic_cast<TqelTCPConnection_Tarn*>(Conn)) tarn->SetTCPConnection(nullptr);
      C.FDisconnecting.store(false);
    }
  } forget{*this, Connection};
  if (IsDestroying())
    Connection->Free();  // nothing is delivered any more
  else
    TqelTCPComponent::DoNotifyTCPDisconnect(Connection);
}

void TqelTCPCLient_Base::DoBeforeDisconnectEvent(TObject* /*Sender*/) {
  // Raised by the connection's DisconnectPeer; stops the reader only for synchronous delivery.
  DoStopReadThreadNoSync();
}

void TqelTCPCLient_Base::DoBinaryReceived(TqelTCPConnection* Connection, TMemoryStream* Data) {
  if (IsDestroying()) return;
  try {
    // Copied into the connection's own stream and rewound, so the notification can be delivered
    // after Data is reused; empty data leaves the stream cleared.
    TMemoryStream* m = Connection->MsgBinaryReceived();
    m->Clear();
    if (Data->Size() > 0) m->WriteBuffer(Data->Memory(), Data->Size());
    m->SetPosition(0);
    DoNotifyTCPBinary(Connection);
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    DoException(Connection, ExceptionMessage(e), e);
  }
}

// --- reader thread

void TqelTCPCLient_Base::DoStopReadThreadNoSync() {
  // Only with neNoSync, where handlers run directly on the thread that raised the event.
  if (NotifyEvents() == neNoSync) DoStopReadThread();
}

void TqelTCPCLient_Base::DoStopReadThread() {
  if (IsDestroying()) return;
  // The connection is told to disconnect; in command mode the reader keeps serving commands and
  // only stops reading the socket, in default mode it is terminated and waited for unless this is
  // the reader itself, which cannot wait for itself.
  if (TqelTCPConnectionRef c = CurrentConnection(); c.get())
    if (auto* client = dynamic_cast<TqelTCPConnectionClient*>(c.get()))
      client->SetMustDisconnect(true);
  TqelIdTCPClient* client = TCPClientIfAny();
  TqelTCPReader* t = client ? client->TCPReadIfAny() : nullptr;
  if (!t) return;
  if (FTCPMode == tcpmCommands) {
    t->SetReadSocket(false);
  } else if (!t->Terminated()) {
    t->Terminate();
    if (!client->OnReaderThread()) t->WaitFor();
  }
}

void TqelTCPCLient_Base::DoReadEvent(TObject* /*Sender*/) {
  if (IsDestroying()) return;
  TqelTCPConnectionRef ref = CurrentConnection();
  auto* c = dynamic_cast<TqelTCPConnectionClient*>(ref.get());
  // A connection already marked disconnected gets no more reads dispatched.
  if (!c || c->Disconnected()) return;
  FReadingThread.store(true);
  // What the handlers queue while the input is dispatched (requests, writes) wakes the other
  // threads once, afterwards.
  TqelWakeBatch batch;
  try {
    c->DoRead();
    DoReadDone();
    // This thread serves its command queue next, before it waits again: the writes queued
    // meanwhile need no wake-up of it.
    TqelWakeBatch::Forget(this);
  } catch (const EqelTCPFrameTooLarge&) {
    // Reported, then the connection is dropped: its stream can no longer be framed.
    std::exception_ptr e = std::current_exception();
    DoException(c, ExceptionMessage(e), e);
    // Dropped only if handlers did not disconnect it already.
    if (!c->Disconnected()) c->DisconnectPeer();
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    DoException(c, ExceptionMessage(e), e);
  }
  // Reached on every path, since both catch clauses end normally.
  FReadingThread.store(false);
}

void TqelTCPCLient_Base::DoReadException(std::exception_ptr E) {
  if (IsDestroying()) return;
  TqelTCPConnectionRef ref = CurrentConnection();
  // The failure is reported before the disconnect notification.
  DoException(ref.get(), ExceptionMessage(E), E);
  if (!ref.get()) return;
  if (TqelIdTCPClient* client = TCPClientIfAny()) {
    if (TIdIOHandler* h = client->IOHandler()) {
      // Leftover input is dropped; with OpenSSL the handler is also closed.
      if (!h->InputBufferIsEmpty()) h->InputBuffer()->Clear();
      if (FTLS && FTLSOptions->IOHandler() == iohOpenSSL && h->Opened()) h->Close();
    }
  }
  // Any failure but a closed socket also reports the disconnect.
  if (ExceptionClassName(E) != "EIdClosedSocket") DoNotifyTCPDisconnect(ref.get());
}

void TqelTCPCLient_Base::DoThreadEvent(TObject* /*Sender*/) {
  // Each step of the reader in command mode: the owner's work, then the queued commands.
  if (FTCPMode != tcpmCommands || IsDestroying()) return;
  DoOwnerStep();
  DoProcessCommands();
}

// --- commands

TqelQueueCommands* TqelTCPCLient_Base::Commands() {
  // Lock-free once made; first callers meet under FClientLock, and the release store publishes the
  // queue fully made.
  if (TqelQueueCommands* made = FCommandsMade.load(std::memory_order_acquire)) return made;
  std::lock_guard<std::recursive_mutex> guard(FClientLock);
  if (!FCommands) FCommands = std::make_unique<TqelQueueCommands>();
  FCommandsMade.store(FCommands.get(), std::memory_order_release);
  return FCommands.get();
}

void TqelTCPCLient_Base::AddCommand(TqelTCPCommands aCommand, uint64_t aConnection) {
  if (IsDestroying()) return;
  TqelTCPReader* t = nullptr;
  // Only an activation may create the networking client and its reader; other commands wake a
  // reader only if one exists and otherwise wait in the queue.
  if (aCommand == tcmActive) {
    std::lock_guard<std::recursive_mutex> guard(FClientLock);
    t = TCPClient()->TCPRead();
  } else if (TqelIdTCPClient* c = TCPClientIfAny()) {
    t = c->TCPReadIfAny();
  }
  Commands()->AddCommand(aCommand, aConnection);
  if (t) t->Wake();
}

void TqelTCPCLient_Base::AddBytes(const TIdBytes& ABytes, uint64_t aConnection) {
  // Copies, then hands on to the moving overload.
  AddBytes(TIdBytes(ABytes), aConnection);
}

void TqelTCPCLient_Base::AddBytes(TIdBytes&& ABytes, uint64_t aConnection) {
  if (IsDestroying()) return;
  Commands()->AddBytes(std::move(ABytes), aConnection);
  // A run of writes from one thread (a batch of requests) wakes the reader once.
  TqelWakeBatch::Wake(this, [](void* p) { static_cast<TqelTCPCLient_Base*>(p)->WakeReader(); });
}

void TqelTCPCLient_Base::AddBytesJoined(TIdBytes&& ABytes, uint64_t aConnection) {
  if (IsDestroying()) return;
  // The queue may join these octets to a waiting write, up to 64 KiB each.
  Commands()->AddBytesJoined(std::move(ABytes), aConnection, kJoinedWriteLimit);
  TqelWakeBatch::Wake(this, [](void* p) { static_cast<TqelTCPCLient_Base*>(p)->WakeReader(); });
}

void TqelTCPCLient_Base::AddBytesJoined(const TIdBytes& ABytes, uint64_t aConnection) {
  if (IsDestroying()) return;
  Commands()->AddBytesJoined(ABytes, aConnection, kJoinedWriteLimit);
  TqelWakeBatch::Wake(this, [](void* p) { static_cast<TqelTCPCLient_Base*>(p)->WakeReader(); });
}

void TqelTCPCLient_Base::WakeReader() {
  if (TqelIdTCPClient* c = TCPClientIfAny())
    if (TqelTCPReader* t = c->TCPReadIfAny()) t->Wake();
}

void TqelTCPCLient_Base::DoProcessCommands() {
  // A disconnect asked for by another thread is served before any command.
  ServeDisconnectRequest();
  TqelIdTCPClient* client = TCPClientIfAny();
  if (!client) return;
  TqelQueueCommands* commands = Commands();
  // Rounds of at most kMaxPendingOutput octets; a round the socket takes whole is followed by
  // the next one at once, since no wait for writability would bring the thread back here.
  for (int round = 0;; ++round) {
    // With 3 MiB queued and the socket taking each round whole, rounds of up to 1 MiB follow one
    // another; the loop ends when output stays pending, the queue empties, a round waits, or after
    // the 16th round (round 15), when the reader is woken for another step.
    if (!DoProcessCommandRound(client, commands)) return;
    if (client->PendingOutput() > 0 || commands->Count() == 0) return;
    if (round == 15) {
      // Others may wait to read: the next step goes on without sleeping.
      if (TqelTCPReader* t = client->TCPReadIfAny()) t->Wake();
      return;
    }
  }
}

void TqelTCPCLient_Base::SendQueuedWritesNow() {
  TqelIdTCPClient* client = TCPClientIfAny();
  // Needs an open handler and a current connection, whose serial selects the writes taken.
  if (!client || !client->IOHandler() || !client->IOHandler()->Opened()) return;
  TqelTCPConnectionRef current = CurrentConnection();
  if (!current.get()) return;
  const auto serial = current.get()->Serial();
  TqelQueueCommands* commands = Commands();
  bool queued = false;
  // The limit is checked before each extraction, so output may pass it by one command; other
  // commands stay queued.
  while (client->PendingOutput() < kMaxPendingOutput) {
    std::unique_ptr<TqelQueueItemBase> item =
        commands->ExtractFirstIf([serial](TqelQueueItemBase* aItem) {
          auto* cmd = static_cast<TqelQueueCommand*>(aItem);
          return cmd->Command() == tcmWriteBytes &&
                 (cmd->Connection() == 0 || cmd->Connection() == serial);
        });
    if (!item) break;
    QueueWriteCommand(client, *static_cast<TqelQueueCommand*>(item.get()), current.get());
    queued = true;
  }
  if (queued) client->FlushOutput();
}

void TqelTCPCLient_Base::QueueWriteCommand(TqelIdTCPClient* client, TqelQueueCommand& aCommand,
                                           TqelTCPConnection* aConnection) {
  // Size read before TakeBytes moves the octets out; it is counted as sent when queued.
  const auto size = static_cast<int64_t>(aCommand.Bytes().size());
  client->QueueOutput(aCommand.TakeBytes());
  if (aConnection) aConnection->SetSendBytes(aConnection->SendBytes() + size);
  DoAfterCommand(tcmWriteBytes);
}

bool TqelTCPCLient_Base::DoProcessCommandRound(TqelIdTCPClient* client,
                                               TqelQueueCommands* commands) {
  // kFlushFirst: a disconnect waits for pending output; kOffLoop: a connect must run off the
  // shared loop.
  enum { kNone, kFlushFirst, kOffLoop } wait = kNone;
  // Computed once per round.
  const bool mustLeave = MustLeaveLoop(client);
  while (client->PendingOutput() < kMaxPendingOutput) {
    // Writes queued before a disconnect leave first: it waits for the socket to take them (the
    // reader's next steps, as it becomes writable). A connect blocks (name lookup, TCP, proxy,
    // TLS): never on a loop others share. Either is looked at outside the queue's lock.
    TqelTCPCommands head = tcmNone;
    std::unique_ptr<TqelQueueItemBase> item =
        commands->ExtractFirstIf([&](TqelQueueItemBase* aItem) {
          head = static_cast<TqelQueueCommand*>(aItem)->Command();
          // A disconnect is refused while output is pending and a connect while on a shared loop;
          // head keeps the command the predicate was last asked about.
          return !(head == tcmNotActive && client->PendingOutput() > 0) &&
                 !(head == tcmActive && mustLeave);
        });
    if (!item && (head == tcmNotActive || head == tcmActive)) {
      // A refused command still needed sets the wait; a moot one (disconnect while inactive,
      // connect while active) is taken out and does nothing in the switch.
      if (head == tcmNotActive && Active()) wait = kFlushFirst;
      else if (head == tcmActive && !Active()) wait = kOffLoop;
      else item = commands->ExtractItem(0);  // nothing to do for it: only the owner takes items
    }
    if (!item) break;
    auto* cmd = static_cast<TqelQueueCommand*>(item.get());
    // A command for connection 0 applies to whichever connection is current.
    if (cmd->Connection() != 0) {
      // Queued for a connection that has ended meanwhile: its octets would corrupt the
      // next connection's stream, its disconnect would end the wrong one.
      TqelTCPConnectionRef current = CurrentConnection();
      if (!current.get() || current.get()->Serial() != cmd->Connection()) continue;
    }
    switch (cmd->Command()) {
      case tcmActive:
        if (!Active()) {
          SetActive(true);
          DoAfterCommand(tcmActive);
        }
        break;
      case tcmNotActive:
        if (Active()) {
          SetActive(false);
          DoAfterCommand(tcmNotActive);
        }
        break;
      case tcmWriteBytes:
        QueueWriteCommand(client, *cmd, CurrentConnection().get());
        break;
      case tcmNone:
        break;
    }
    // A disconnect asked meanwhile is served between commands, not after the round.
    if (DisconnectRequested()) ServeDisconnectRequest();
  }
  // Everything queued back to back leaves together.
  if (client->PendingOutput() > 0 && client->IOHandler() && client->IOHandler()->Opened())
    client->FlushOutput();
  // The reader is asked to take its next step off the shared loop, where the connect may block.
  if (wait == kOffLoop)
    if (TqelTCPReader* t = client->TCPReadIfAny()) t->StepOffLoop();
  // Drained now: the disconnect goes in the next round.
  if (wait == kFlushFirst && client->PendingOutput() == 0) return true;
  // True lets DoProcessCommands run another round; any other wait ends it.
  return wait == kNone;
}

bool TqelTCPCLient_Base::MustLeaveLoop(TqelIdTCPClient* client) {
  // Only a shared loop matters: true while the reader is inside a step run by that loop.
  if (!client->SharedLoop()) return false;
  TqelTCPReader* t = client->TCPReadIfAny();
  return t && t->InStep() && t->Loop() && t->Loop()->InLoop();
}

// --- timers

void TqelTCPCLient_Base::StartTimer(
    std::unique_ptr<TqelTimer>& ATimer, int AIntervalSec,
    void (TqelTCPCLient_Base::*AOnTimer)(TObject*),
    void (TqelTCPCLient_Base::*AOnException)(TObject*, const std::exception&)) {
  // Each timer gets an alive flag in FTimerAlive that StopTimer clears; the callbacks check it and
  // the life record before calling the component.
  std::lock_guard<std::recursive_mutex> guard(FTimersLock);
  if (!ATimer) {
    auto t = std::make_unique<TqelTimer>();
    t->SetNotifyEvents(NotifyEvents());
    // A tick posted to the main thread may run after the timer was stopped or the component
    // destroyed: it then does nothing.
    auto alive = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<TqelTCPComponentLife> life = FLife;
    auto usable = [alive, life] {
      if (!alive->load()) return false;
      std::lock_guard<std::mutex> lock(life->Lock);
      return !life->Destroying;
    };
    t->OnTimer = [this, usable, AOnTimer](TObject* s) {
      if (usable()) (this->*AOnTimer)(s);
    };
    t->OnException = [this, usable, AOnException](TObject* s, const std::exception& e) {
      if (usable()) (this->*AOnException)(s, e);
    };
    FTimerAlive[t.get()] = alive;
    ATimer = std::move(t);
  }
  // Seconds become milliseconds: 60 gives 60000; an interval of 0 or less does not enable the
  // timer.
  ATimer->SetInterval(AIntervalSec * 1000);
  if (ATimer->Interval() > 0 && !ATimer->Enabled()) ATimer->SetEnabled(true);
}

void TqelTCPCLient_Base::StopTimer(std::unique_ptr<TqelTimer>& ATimer) {
  std::lock_guard<std::recursive_mutex> guard(FTimersLock);
  if (!ATimer) return;
  if (auto it = FTimerAlive.find(ATimer.get()); it != FTimerAlive.end()) {
    // Ticks already posted see the cleared flag and do nothing.
    it->second->store(false);
    FTimerAlive.erase(it);
  }
  ATimer->SetEnabled(false);
  // The timer may be stopped from its own tick: it is joined later, never from itself.
  FRetiredTimers.push_back(std::move(ATimer));
  // Finished timers are destroyed, except one whose thread is the caller's, which waits for a
  // later call or DestroyClient.
  for (auto it = FRetiredTimers.begin(); it != FRetiredTimers.end();) {
    if ((*it)->Finished() && (*it)->ThreadID() != std::this_thread::get_id())
      it = FRetiredTimers.erase(it);
    else
      ++it;
  }
}

void TqelTCPCLient_Base::DoStartHeartBeat() {
  // Nothing while destroying, so teardown cannot restart a timer it has stopped.
  if (!FHeartBeat->Enabled() || IsDestroying()) return;
  StartTimer(FHeartBeatTimer, FHeartBeat->Interval(), &TqelTCPCLient_Base::DoHeartBeat,
             &TqelTCPCLient_Base::DoHeartBeatException);
}

void TqelTCPCLient_Base::DoStopHeartBeat() {
  StopTimer(FHeartBeatTimer);
}

void TqelTCPCLient_Base::DoStartWatchDog() {
  if (!FWatchDog->Enabled() || IsDestroying()) return;
  StartTimer(FWatchDogTimer, FWatchDog->Interval(), &TqelTCPCLient_Base::DoWatchDog,
             &TqelTCPCLient_Base::DoWatchDogException);
}

void TqelTCPCLient_Base::DoStopWatchDog() {
  StopTimer(FWatchDogTimer);
}

void TqelTCPCLient_Base::DoWatchDog(TObject* /*Sender*/) {
  if (FWatchDog->Attempts() < 1) return;
  // Counting from 0 with Attempts 3, the third tick reaches 3 and stops the watchdog.
  if (FWatchDogAttempts.fetch_add(1) + 1 >= FWatchDog->Attempts()) DoStopWatchDog();
}

// ------------------------------------------------------------------ plain client

TqelTCPClient::~TqelTCPClient() {
  // Called here too (it runs once) so teardown runs while this class's overrides are still in
  // place.
  DestroyClient();
}

void TqelTCPClient::DoConnectedEvent(TObject* Sender) {
  TqelTCPCLient_Base::DoConnectedEvent(Sender);
  // Only a connect that produced a connection object ends the watchdog and starts the heartbeat.
  if (Connection()) {
    DoStopWatchDog();
    DoStartHeartBeat();
  }
}

void TqelTCPClient::DoNotifyTCPDisconnect(TqelTCPConnection* Connection) {
  // Read before the base call runs the handlers: a drop not marked Disconnected while the watchdog
  // is armed counts as a loss and restarts it.
  const bool lost = Connection && !Connection->Disconnected() && FWatchDogEnabled.load();
  TqelTCPCLient_Base::DoNotifyTCPDisconnect(Connection);
  if (Connection) DoStopHeartBeat();
  if (lost) DoStartWatchDog();
}

void TqelTCPClient::DoHeartBeat(TObject* Sender) {
  if (OnHeartBeat) OnHeartBeat(Sender);
}

void TqelTCPClient::DoHeartBeatException(TObject* /*Sender*/, const std::exception& E) {
  // The failure is rewrapped as a plain exception carrying its message, since E is valid only
  // during the call.
  DoException(Connection(), E.what(), std::make_exception_ptr(Exception(E.what())));
}

void TqelTCPClient::DoAfterCommand(TqelTCPCommands aCommand) {
  if (OnAfterCommand) OnAfterCommand(aCommand);
}

void TqelTCPClient::DoWatchDog(TObject* Sender) {
  // In command mode the reconnect goes through the queue so the reader thread does it; otherwise
  // directly, when not active.
  if (TCPMode() == tcpmCommands)
    AddCommand(tcmActive);
  else if (!Active())
    SetActive(true);
  // The base counts the attempt after the reconnect has been started.
  TqelTCPCLient_Base::DoWatchDog(Sender);
}

void TqelTCPClient::DoWatchDogException(TObject* /*Sender*/, const std::exception& E) {
  DoException(Connection(), E.what(), std::make_exception_ptr(Exception(E.what())));
}
