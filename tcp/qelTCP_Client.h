#pragma once
// The TCP client component: one networking-layer TCP client, its I/O handler (plain or TLS,
// optionally through a proxy and intercepts), a reader that hands incoming octets to the
// current connection object, an optional command mode in which the reader also connects,
// disconnects and writes, and heartbeat and watchdog timers.
//
// Threads: the caller's thread sets properties and, in default mode, connects and writes. The
// reader is a source of an I/O loop (the component's own, which is a reader thread of its own,
// or one shared with other clients): each of its steps reads what the socket has and, in
// command mode, carries out the queued commands in order; events reach handlers as
// NotifyEvents says. In command mode the thread running the reader's step owns the socket: it
// alone connects, writes and closes, and other threads queue commands (AddCommand, AddBytes)
// and wake it. On a shared loop a connect runs on the loop's blocking pool, the loop leaving
// the reader alone meanwhile. The heartbeat and watchdog timers run on threads of their own
// and only queue commands or read state.
//
// Locks of TqelTCPCLient_Base, in the order they may be taken (never the reverse):
//   FTimersLock, then FClientLock, then the TCP client's FTCPReadLock;
//   FConnectionLock, FRequestLock and FConnectTraceLock are leaves: nothing else is taken while
//   one is held.
// None is held while a handler of the application runs or while a socket is waited on.
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/IdConnectThroughHttpProxy.h"
#include "net/IdConnectTrace.h"
#include "net/IdIOHandlerStack.h"
#include "net/IdIntercept.h"
#include "net/IdInterceptThrottler.h"
#include "net/IdLogFile.h"
#include "net/IdSocks.h"
#include "net/IdTCPClient.h"
#include "net/IdThread.h"
#include "tcp/qelBase_Classes.h"
#include "tcp/qelIOLoop.h"
#include "tcp/qelTCP_Classes.h"
#include "tcp/qelTCP_Classes_Tarn.h"
#include "tcp/qelWebSocket_Classes_Queues.h"
#include "tls/IdSSL.h"

enum TqelTCPMode { tcpmDefault, tcpmCommands };
enum TqelTCPCommands { tcmNone, tcmActive, tcmNotActive, tcmWriteBytes };

class TqelIdTCPClient;
class TqelTCPCLient_Base;

using TqelReadThreadExceptionEvent = std::function<void(std::exception_ptr aException)>;
using TqelTCPOnSSLGetHandler = std::function<void(TObject* Sender, TwsSSLHandler aType,
                                                  TIdSSLIOHandlerSocketBase*& aSSLHandler)>;
using TqelTCPOnSSLAfterCreateHandler = std::function<void(TObject* Sender, TwsSSLHandler aType,
                                                          TIdSSLIOHandlerSocketBase* aSSLHandler)>;

// ------------------------------------------------------------------ commands

class TqelQueueCommand : public TqelQueueItemBase {
 public:
  const TIdBytes& Bytes() const { return FBytes; }
  void SetBytes(const TIdBytes& value) { FBytes = value; }
  void SetBytes(TIdBytes&& value) { FBytes = std::move(value); }
  TIdBytes TakeBytes() { return std::move(FBytes); }
  void AppendBytes(const TIdBytes& value) {
    FBytes.insert(FBytes.end(), value.begin(), value.end());
  }
  TqelTCPCommands Command() const { return FCommand; }
  void SetCommand(TqelTCPCommands value) { FCommand = value; }
  // The Serial() of the connection the command belongs to; 0: whichever is current.
  uint64_t Connection() const { return FConnection; }
  void SetConnection(uint64_t value) { FConnection = value; }

 private:
  TIdBytes FBytes;
  TqelTCPCommands FCommand = tcmNone;
  uint64_t FConnection = 0;
};

class TqelQueueCommands : public TqelQueue {
 public:
  TqelQueueCommands() { SetOwnObjects(true); }
  void AddCommand(TqelTCPCommands aCommand, uint64_t aConnection = 0);
  void AddBytes(const TIdBytes& ABytes, uint64_t aConnection = 0);
  void AddBytes(TIdBytes&& ABytes, uint64_t aConnection = 0);
  // The same, joined to the last command when that is a write for the same connection still
  // waiting with fewer than aLimit octets: a run of small writes becomes one command.
  void AddBytesJoined(const TIdBytes& ABytes, uint64_t aConnection, size_t aLimit);
  // The same, taking the octets without a copy when they are large (a body's frame): those go
  // as a command of their own.
  void AddBytesJoined(TIdBytes&& ABytes, uint64_t aConnection, size_t aLimit);

 private:
  // Octets a joinable write reserves when it is made.
  static constexpr size_t kJoinedWriteRoom = 4096;
};

// ------------------------------------------------------------------ connection object

class TqelTCPConnectionClient : public TqelTCPConnection_Tarn {
 public:
  // The protocol agreed by ALPN on a TLS connection, else "".
  std::string ALPNProtocol();

  // One read step: takes every buffered octet and delivers blocks as the scanning mode says.
  virtual void DoReadData();
  // Reads while octets are buffered and the connection is neither dropped nor stopping.
  virtual void DoRead();
  // Attaches the networking-layer connection and caches the peer address.
  virtual void AssignTCPConnection(TIdTCPConnection* aConnection);
  virtual void DoBinaryEvent(TMemoryStream* aStream);

  bool MustDisconnect() const { return FMustDisconnect.load(); }
  void SetMustDisconnect(bool value) { FMustDisconnect.store(value); }
  // The most octets a frame may grow to in a scanning mode before its end marker arrives
  // (16 MiB by default); past it the connection is closed with an error.
  size_t MaxFrameSize() const { return FMaxFrameSize.load(); }
  void SetMaxFrameSize(size_t value) { FMaxFrameSize.store(value); }

  TqelTCPBinaryEvent OnBinary;

 protected:
  ~TqelTCPConnectionClient() override = default;
  bool CanRead();

  std::atomic<bool> FMustDisconnect{false};
  // Octets of a frame not yet complete in a scanning mode; they begin the next frame.
  TIdBytes FPartialFrame;
  std::atomic<size_t> FMaxFrameSize{16u << 20};
};

// A frame in a scanning mode grew past MaxFrameSize without its end marker.
class EqelTCPFrameTooLarge : public EIdException {
 public:
  using EIdException::EIdException;
};

// Cuts Data into the blocks a scanning mode delivers. Octets after the last complete block
// stay in Pending (prefixed to the next call's data). Exposed for tests.
std::vector<TIdBytes> qelScanFrames(TtcpEOFScanBuffer aMode, const TIdBytes& aMarker,
                                    TIdBytes& Pending, const TIdBytes& Data);

// ------------------------------------------------------------------ reader

// Reads for one networking client as a source of an I/O loop: each step (on the loop's thread,
// or on the blocking pool for a connect when the loop is shared) first runs OnReadThread (in
// command mode the component's queued work), then reads what the socket has and hands it to
// OnReadMessage, then tells the loop what to wait for next.
class TqelTCPReader : public TqelIOSource {
 public:
  TqelTCPReader(TqelIdTCPClient* AClient, TqelTCPMode AMode);

  bool ReadSocket() const { return FReadSocket.load(); }
  // Also wakes the reader, so it starts or stops waiting on the socket at once.
  void SetReadSocket(bool value);
  TqelTCPMode TCPMode() const { return FTCPMode; }
  // No step after the current one (any thread; does not wait).
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  // Terminated, and no step runs any more (waits for one running on another thread).
  void WaitFor() { Detach(); }
  bool Finished() const { return Detached(); }

  TNotifyEvent OnReadThread;
  TNotifyEvent OnReadMessage;
  TqelReadThreadExceptionEvent OnReadException;

 protected:
  void Step(int aEvents) override;

 private:
  friend class TqelIdTCPClient;
  void SocketStep(int aEvents);
  void Failed(std::exception_ptr e);
  // Tells the loop what to wait for after a step.
  void Rearm();

  std::atomic<bool> FReadSocket{false};
  std::atomic<bool> FTerminated{false};
  TqelIdTCPClient* FClient;
  TqelTCPMode FTCPMode;
  bool FStalled = false;  // the last read handling consumed nothing
};

// ------------------------------------------------------------------ networking client

class TqelIdTCPClient : public TIdTCPClient {
 public:
  explicit TqelIdTCPClient(TObject* AOwner = nullptr);
  ~TqelIdTCPClient() override;

  // The reader, made (attached to the loop) when absent.
  TqelTCPReader* TCPRead();
  TqelTCPReader* TCPReadIfAny() const;
  // The loop the reader runs on; set before the first TCPRead. Shared: other clients run on
  // it too, so a step that may block (a connect) leaves it for the blocking pool.
  void SetIOLoop(std::shared_ptr<TqelIOLoop> aLoop, bool aShared);
  bool SharedLoop() const { return FSharedLoop; }
  TqelTCPMode TCPMode() const { return FTCPMode; }
  void SetTCPMode(TqelTCPMode value) { FTCPMode = value; }
  // This thread runs the reader's step: the owner of the socket in command mode.
  bool OnReaderThread() const;

  void Connect() override;
  void Disconnect(bool ANotifyPeer = true) override;
  // Ends and releases the reader (from its own step: the step in progress is its last).
  void ReleaseReadThread();

  // Output written by the reader thread: the message goes through the intercept chain, joins
  // what is pending (so writes queued back to back leave in one system call) and as much as
  // the transport takes now is sent. Reader thread only.
  void QueueOutput(TIdBytes aBytes);
  // Sends pending output without blocking; true when everything is out.
  bool FlushOutput();
  size_t PendingOutput() const { return FPendingOutput.size() - FPendingOffset; }
  void ClearOutput();
  // Count of write system calls issued through QueueOutput/FlushOutput (for measurements).
  uint64_t WriteCalls() const { return FWriteCalls.load(); }

  TNotifyEvent OnThread;
  TNotifyEvent OnRead;
  TqelReadThreadExceptionEvent OnReadException;
  // Set by the component: carries out a disconnect asked for from a thread other than the
  // reader thread in command mode (the reader thread does the work).
  std::function<void()> OnDisconnectRequest;
  bool HandOverDisconnect() override {
    if (FTCPMode != tcpmCommands || OnReaderThread() || !OnDisconnectRequest) return false;
    OnDisconnectRequest();
    return true;
  }

  virtual void DoOnThread();
  virtual void DoOnRead();
  virtual void DoOnReadException(std::exception_ptr aException);

 private:
  friend class TqelTCPReader;
  friend class TqelTCPCLient_Base;
  // FTCPReadLock guards FTCPRead (taken after the component's FClientLock).
  std::shared_ptr<TqelTCPReader> FTCPRead;
  mutable std::mutex FTCPReadLock;
  std::shared_ptr<TqelIOLoop> FLoop;
  bool FSharedLoop = false;
  std::atomic<uint64_t> FSockets{0};  // connects begun: tells the reader's loop a new socket
  // Owned by the thread that writes (the reader thread in command mode).
  int FWriteTimeout = 0;
  uint64_t FLastWriteProgress = 0;
  TqelTCPMode FTCPMode = tcpmDefault;
  TIdBytes FPendingOutput;
  size_t FPendingOffset = 0;
  std::atomic<uint64_t> FWriteCalls{0};
};

// ------------------------------------------------------------------ component

class TqelTCPCLient_Base : public TqelTCPComponent {
 public:
  explicit TqelTCPCLient_Base(TObject* AOwner = nullptr);
  ~TqelTCPCLient_Base() override;

  TqelTCPKeepAlive* TCPKeepAlive() const { return FTCPKeepAlive.get(); }
  void SetTCPKeepAlive(const TqelTCPKeepAlive* value) { FTCPKeepAlive->Assign(value); }
  // The current connection object, or null.
  TqelTCPConnectionClient* Connection() const;
  virtual TqelTCPLogFile* LogFile();
  virtual void SetLogFile(const TqelTCPLogFile* value);
  virtual TqelTCPThrottle* Throttle();
  virtual void SetThrottle(const TqelTCPThrottle* value);
  TqelTCPProxy_Options* Proxy() const { return FProxy.get(); }
  virtual void SetProxy(const TqelTCPProxy_Options* value);
  TqelTCPWatchDog_Options* WatchDog() const { return FWatchDog.get(); }
  virtual void SetWatchDog(const TqelTCPWatchDog_Options* value);
  TqelTCPHeartBeat_Options* HeartBeat() const { return FHeartBeat.get(); }
  void SetHeartBeat(const TqelTCPHeartBeat_Options* value) { FHeartBeat->Assign(value); }
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& value) { FHost = value; }
  int Port() const { return FPort; }
  void SetPort(int value) { FPort = value; }
  bool TLS() const { return FTLS; }
  void SetTLS(bool value) { FTLS = value; }
  TqelTCPTLS_Options* TLSOptions() const { return FTLSOptions.get(); }
  virtual void SetTLSOptions(const TqelTCPTLS_Options* value);
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool value) { FUseNagle = value; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion value) { FIPVersion = value; }
  int ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int value) { FConnectTimeout = value; }
  int WriteTimeout() const { return FWriteTimeout; }
  void SetWriteTimeout(int value) { FWriteTimeout = value; }
  int ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int value) { FReadTimeout = value; }
  TqelTCPMode TCPMode() const { return FTCPMode; }
  void SetTCPMode(TqelTCPMode value) { FTCPMode = value; }
  // Hooks into each connect (name lookup, TCP attempts, TLS handshake), handed to the I/O
  // handler it connects with; they run on the connecting thread. Any thread; a connect
  // already running keeps the hooks it started with.
  TIdConnectTrace ConnectTrace() const;
  void SetConnectTrace(const TIdConnectTrace& value);
  // While designing or loading: the stored value; otherwise whether the TCP client is
  // connected.
  virtual bool Active();
  // Connects or disconnects; failures go to DoException, never to the caller.
  virtual void SetActive(bool Value);
  int WatchDogAttempts() const { return FWatchDogAttempts.load(); }

  // Queues a command for the reader thread (tcmActive first makes sure the thread exists).
  // aConnection: the Serial() of the connection object the command is for; when that
  // connection is no longer the current one, the command is dropped unexecuted (a write or a
  // disconnect of an old connection never reaches the next one). 0: for whatever connection
  // is current when the command runs.
  void AddCommand(TqelTCPCommands aCommand, uint64_t aConnection = 0);
  // Queues a write of ABytes (aConnection as above).
  void AddBytes(const TIdBytes& ABytes, uint64_t aConnection = 0);
  void AddBytes(TIdBytes&& ABytes, uint64_t aConnection = 0);
  // The same, joined to a write for the same connection still waiting at the end of the
  // queue (a run of small frames leaves as one command, reported once to DoAfterCommand).
  void AddBytesJoined(const TIdBytes& ABytes, uint64_t aConnection);
  void AddBytesJoined(TIdBytes&& ABytes, uint64_t aConnection);
  // Wakes the reader thread so it serves the queued commands.
  void WakeReader();
  // The I/O loop the reader runs on. By default one of the component's own, which is a reader
  // thread of its own. A loop given here (before the first connect) is shared with other
  // clients: the reader's steps never block it, and a connect runs on the blocking pool.
  void SetIOLoop(std::shared_ptr<TqelIOLoop> aLoop);
  // The loop (the component's own is made when there is none yet).
  std::shared_ptr<TqelIOLoop> IOLoop();

  TqelTCPOnSSLGetHandler OnSSLGetHandler;
  TqelTCPOnSSLAfterCreateHandler OnSSLAfterCreateHandler;

  // The networking-layer client (created on first use) and the heartbeat/watchdog timers;
  // exposed for descendants and tests.
  TqelIdTCPClient* TCPClient();
  TqelIdTCPClient* TCPClientIfAny() const;
  TqelTimer* HeartBeatTimer() const { return FHeartBeatTimer.get(); }
  TqelTimer* WatchDogTimer() const { return FWatchDogTimer.get(); }

  void Loaded() override;
  void DoNotifyTCPDisconnect(TqelTCPConnection* Connection) override;

 protected:
  virtual void DoStopReadThread();
  virtual void DoReadEvent(TObject* Sender);
  // Runs on the reader thread after the handlers of one read, while its wake batch is still
  // open: work they queued can be done here instead of waking another thread for it. The
  // reader serves its command queue right after.
  virtual void DoReadDone() {}
  // Runs in each step of the reader, after its read and before the command queue is served:
  // the owner of the socket does here the work other threads (and the read's handlers) posted
  // to it (the HTTP/2 client writes its queued requests), so what it queues leaves in the
  // same step.
  virtual void DoOwnerStep() {}
  // From the reader thread inside a read event: hands the writes at the head of the command
  // queue to the socket now, stopping at the first command of another kind (a connect or
  // disconnect waits for the thread's next round, outside the event).
  void SendQueuedWritesNow();
  // A write command's octets handed to the client's output, counted for aConnection.
  void QueueWriteCommand(TqelIdTCPClient* client, TqelQueueCommand& aCommand,
                         TqelTCPConnection* aConnection);
  // A read event is being dispatched (on the reader thread).
  bool ReadingNow() const { return FReadingThread.load(); }
  virtual void DoReadException(std::exception_ptr E);
  virtual void DoThreadEvent(TObject* Sender);
  virtual void DoHeartBeat(TObject* Sender) = 0;
  virtual void DoHeartBeatException(TObject* Sender, const std::exception& E) = 0;
  virtual void DoStartHeartBeat();
  virtual void DoStopHeartBeat();
  virtual void DoAfterCommand(TqelTCPCommands aCommand) = 0;
  virtual void DoProcessCommands();
  // One round: commands until kMaxPendingOutput octets wait or none is left, then a flush.
  // False when the next command waits (for the output to drain, or for a step off the loop).
  bool DoProcessCommandRound(TqelIdTCPClient* client, TqelQueueCommands* commands);
  // The reader's step runs on a loop other clients share: a step that blocks must leave it.
  static bool MustLeaveLoop(TqelIdTCPClient* client);
  virtual void DoCreateConnection();
  virtual void DoBeforeDisconnectEvent(TObject* Sender);
  virtual void DoConnectedEvent(TObject* Sender);
  virtual void DoDisconnectedEvent(TObject* Sender);
  virtual void DoStatusEvent(TObject* ASender, TIdStatus AStatus, const std::string& AStatusText);
  virtual void DoBinaryReceived(TqelTCPConnection* Connection, TMemoryStream* Data);
  virtual void DoStopReadThreadNoSync();
  virtual void DoSSLGetHandler(TwsSSLHandler aType, TIdSSLIOHandlerSocketBase*& aSSLHandler);
  virtual void DoAssignTLSHandler();
  virtual void DoOpenSSLGetPassword(std::string& APassword);
  virtual void DoStartWatchDog();
  virtual void DoStopWatchDog();
  virtual void DoWatchDog(TObject* Sender);
  virtual void DoWatchDogException(TObject* Sender, const std::exception& E) = 0;
  // Proxy and intercept hook-up of an activation (steps kept apart so the proxy and intercept
  // classes can plug in where they are built).
  virtual void DoAssignProxy();
  virtual void DoAssignIntercepts();

  // Stops timers, the reader thread and the TCP client and marks the component as being
  // destroyed. Every destructor of a descendant calls it first, so that no thread calls into
  // a half-destroyed object; later calls do nothing.
  void DestroyClient();
  // The current connection with a reference held.
  TqelTCPConnectionRef CurrentConnection() const;
  TqelQueueCommands* Commands();
  // Makes the connection object current (descendants that build their own call it from
  // DoConnectedEvent); the component holds it until the disconnect notification.
  void SetConnection(TqelTCPConnectionClient* aConnection);
  // Socket options of a new connection: send time-out and keep-alive.
  void ApplySocketOptions();
  // Destroys the TCP client (ending its reader thread) and detaches the connection object.
  void ReleaseTCPClient();
  void ReleaseSSLHandler();
  // Runs on the reader thread: a disconnect asked for from another thread in command mode.
  bool ServeDisconnectRequest();
  bool DisconnectRequested();
  void DisconnectNow();
  void StartTimer(std::unique_ptr<TqelTimer>& ATimer, int AIntervalSec,
                  void (TqelTCPCLient_Base::*AOnTimer)(TObject*),
                  void (TqelTCPCLient_Base::*AOnException)(TObject*, const std::exception&));
  void StopTimer(std::unique_ptr<TqelTimer>& ATimer);

  std::unique_ptr<TqelIdTCPClient> FTCPClient;
  std::unique_ptr<TqelTCPKeepAlive> FTCPKeepAlive;
  std::atomic<bool> FReadingThread{false};
  std::unique_ptr<TqelTimer> FHeartBeatTimer;
  std::unique_ptr<TqelTCPHeartBeat_Options> FHeartBeat;
  std::unique_ptr<TqelQueueCommands> FCommands;
  std::atomic<TqelQueueCommands*> FCommandsMade{nullptr};  // FCommands once made: read unlocked
  // FConnectionLock guards FTCPConnection (a leaf: nothing else is taken under it).
  TqelTCPConnectionClient* FTCPConnection = nullptr;  // one reference held while current
  mutable std::recursive_mutex FConnectionLock;
  std::atomic<bool> FDisconnecting{false};
  // Above 0 while ReleaseTCPClient drops a client quietly: its disconnect events do nothing.
  std::atomic<int> FQuietRelease{0};
  std::unique_ptr<TqelTCPLogFile> FLogFile;
  std::unique_ptr<TqelTCPThrottle> FThrottle;
  std::unique_ptr<TIdInterceptThrottler> FInterceptThrottle;
  std::unique_ptr<TIdLogFile> FInterceptLogFile;
  std::unique_ptr<TqelTCPProxy_Options> FProxy;
  std::unique_ptr<TIdIOHandlerStack> FProxyIOHandler;
  std::unique_ptr<TIdConnectThroughHttpProxy> FProxyHTTP;
  std::unique_ptr<TIdSocksInfo> FProxySocks;
  std::unique_ptr<TIdSSLIOHandlerSocketBase> FHandlerSSL;  // one this component made
  TIdSSLIOHandlerSocketBase* FHandlerSSLInUse = nullptr;   // made here or supplied
  std::unique_ptr<TqelTCPWatchDog_Options> FWatchDog;
  std::atomic<int> FWatchDogAttempts{0};
  std::unique_ptr<TqelTimer> FWatchDogTimer;
  std::atomic<bool> FWatchDogEnabled{false};
  std::string FHost;
  int FPort = 80;
  bool FTLS = false;
  std::unique_ptr<TqelTCPTLS_Options> FTLSOptions;
  bool FUseNagle = false;
  TIdIPVersion FIPVersion = Id_IPv4;
  int FConnectTimeout = 0;
  int FReadTimeout = -1;
  TqelTCPMode FTCPMode = tcpmDefault;
  int FWriteTimeout = 0;
  bool FActive = false;
  // FConnectTraceLock guards FConnectTrace (a leaf).
  mutable std::mutex FConnectTraceLock;
  TIdConnectTrace FConnectTrace;
  // FClientLock guards FTCPClient, FCommands and the loop while they are made and released
  // (taken after FTimersLock, before the TCP client's FTCPReadLock).
  std::shared_ptr<TqelIOLoop> FIOLoop;
  bool FIOLoopShared = false;
  mutable std::recursive_mutex FClientLock;
  // FTimersLock guards the timers: FHeartBeatTimer, FWatchDogTimer and the two below.
  std::recursive_mutex FTimersLock;
  std::unordered_map<TqelTimer*, std::shared_ptr<std::atomic<bool>>> FTimerAlive;
  std::vector<std::unique_ptr<TqelTimer>> FRetiredTimers;  // stopped, joined later
  bool FClientDestroyed = false;                           // the destroying thread only

  // A disconnect asked for by another thread in command mode, served by the reader thread.
  // FRequestLock guards the two tickets (a leaf).
  std::mutex FRequestLock;
  uint64_t FDisconnectAsked = 0;
  uint64_t FDisconnectServed = 0;
};

// A plain TCP client usable on its own: OnConnect, OnDisconnect, OnBinary, OnException.
// Heartbeat and watchdog ticks only count; the watchdog reconnects.
class TqelTCPClient : public TqelTCPCLient_Base {
 public:
  using TqelTCPCLient_Base::TqelTCPCLient_Base;
  ~TqelTCPClient() override;

  // Called after every command the reader thread carried out.
  std::function<void(TqelTCPCommands aCommand)> OnAfterCommand;
  TNotifyEvent OnHeartBeat;

  // Starts the heartbeat and stops the watchdog when connected; the reverse when the
  // connection is lost.
  void DoNotifyTCPDisconnect(TqelTCPConnection* Connection) override;

 protected:
  void DoConnectedEvent(TObject* Sender) override;
  void DoHeartBeat(TObject* Sender) override;
  void DoHeartBeatException(TObject* Sender, const std::exception& E) override;
  void DoAfterCommand(TqelTCPCommands aCommand) override;
  void DoWatchDog(TObject* Sender) override;
  void DoWatchDogException(TObject* Sender, const std::exception& E) override;
};
