#include "tcp/qelTCP_Client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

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

bool ContainsAt(const TIdBytes& Data, size_t Pos, const TIdBytes& Marker) {
  return Pos + Marker.size() <= Data.size() &&
         std::equal(Marker.begin(), Marker.end(), Data.begin() + static_cast<std::ptrdiff_t>(Pos));
}

// Waits on the main thread (running posted calls) or elsewhere (sleeping briefly) until Done
// holds or ATimeout ms passed; true when Done held.
template <class F>
bool WaitPumping(F Done, int ATimeout) {
  const uint64_t until = GetTicks() + static_cast<uint64_t>(ATimeout);
  while (!Done()) {
    if (GetTicks() >= until) return false;
    if (IsMainThread())
      CheckSynchronize(2);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
}  // namespace

// ------------------------------------------------------------------ commands

void TqelQueueCommands::AddCommand(TqelTCPCommands aCommand, uint64_t aConnection) {
  auto c = std::make_unique<TqelQueueCommand>();
  c->SetID(NewGuid());
  c->SetCommand(aCommand);
  c->SetConnection(aConnection);
  AddItem(std::move(c));
}

void TqelQueueCommands::AddBytes(const TIdBytes& ABytes, uint64_t aConnection) {
  AddBytes(TIdBytes(ABytes), aConnection);
}

void TqelQueueCommands::AddBytes(TIdBytes&& ABytes, uint64_t aConnection) {
  auto c = std::make_unique<TqelQueueCommand>();
  c->SetID(NewGuid());
  c->SetCommand(tcmWriteBytes);
  c->SetBytes(std::move(ABytes));
  c->SetConnection(aConnection);
  AddItem(std::move(c));
}

void TqelQueueCommands::AddBytesJoined(const TIdBytes& ABytes, uint64_t aConnection,
                                       size_t aLimit) {
  {
    std::lock_guard<TqelCriticalSection> guard(FLock);
    if (!FList.empty()) {
      // Queued items are only ever taken out whole, under this lock: the tail is not in use.
      auto* last = static_cast<TqelQueueCommand*>(FList.back());
      if (last->Command() == tcmWriteBytes && last->Connection() == aConnection &&
          last->Bytes().size() < aLimit) {
        last->AppendBytes(ABytes);
        return;
      }
    }
  }
  // Room for the writes that will join this one (a run of HEADERS frames), taken at once
  // rather than grown by doubling as they arrive.
  TIdBytes bytes;
  bytes.reserve(std::max(ABytes.size(), std::min(aLimit, kJoinedWriteRoom)));
  bytes.assign(ABytes.begin(), ABytes.end());
  AddBytes(std::move(bytes), aConnection);
}

// ------------------------------------------------------------------ framing

std::vector<TIdBytes> qelScanFrames(TtcpEOFScanBuffer aMode, const TIdBytes& aMarker,
                                    TIdBytes& Pending, const TIdBytes& Data) {
  std::vector<TIdBytes> blocks;
  if (aMode == eofScanNone) {
    TIdBytes all = std::move(Pending);
    Pending.clear();
    all.insert(all.end(), Data.begin(), Data.end());
    if (!all.empty()) blocks.push_back(std::move(all));
    return blocks;
  }
  if (aMarker.empty()) {  // no marker: nothing is ever delivered, nothing worth keeping
    Pending.clear();
    return blocks;
  }
  const size_t scanFrom = Pending.size() >= aMarker.size() ? Pending.size() - aMarker.size() + 1 : 0;
  TIdBytes buf = std::move(Pending);
  Pending.clear();
  buf.insert(buf.end(), Data.begin(), Data.end());
  if (aMode == eofScanLatestBytes) {
    if (buf.size() >= aMarker.size() && ContainsAt(buf, buf.size() - aMarker.size(), aMarker))
      blocks.push_back(std::move(buf));
    else
      Pending = std::move(buf);  // begins the next frame
    return blocks;
  }
  // eofScanAllBytes: every complete marker ends a block.
  size_t start = 0;
  size_t from = scanFrom;
  while (true) {
    auto it = std::search(buf.begin() + static_cast<std::ptrdiff_t>(std::max(from, start)),
                          buf.end(), aMarker.begin(), aMarker.end());
    if (it == buf.end()) break;
    const size_t end = static_cast<size_t>(it - buf.begin()) + aMarker.size();
    blocks.emplace_back(buf.begin() + static_cast<std::ptrdiff_t>(start),
                        buf.begin() + static_cast<std::ptrdiff_t>(end));
    start = end;
  }
  Pending.assign(buf.begin() + static_cast<std::ptrdiff_t>(start), buf.end());
  return blocks;
}

// ------------------------------------------------------------------ connection object

std::string TqelTCPConnectionClient::ALPNProtocol() {
  TIdIOHandler* h = Handler();
  if (!h) return "";
  if (typeid(*h) == typeid(TqelIdSSLIOHandlerSocketOpenSSL))
    return static_cast<TqelIdSSLIOHandlerSocketOpenSSL*>(h)->GetALPNProtocol();
  return qelOtherTLSALPNProtocol(h);
}

bool TqelTCPConnectionClient::CanRead() {
  return HasTCPConnection() && InputBufferSize() > 0 && !Disconnected() && !MustDisconnect();
}

void TqelTCPConnectionClient::DoRead() {
  while (CanRead()) DoReadData();
}

void TqelTCPConnectionClient::DoReadData() {
  const int n = InputBufferSize();
  TIdBytes data;
  ReadData(data, n);
  for (TIdBytes& block :
       qelScanFrames(TCPEndOfFrameScanBuffer(), TCPEndOfFrame(), FPartialFrame, data)) {
    TMemoryStream stream;
    stream.WriteBytes(block);
    stream.SetPosition(0);
    DoBinaryEvent(&stream);
  }
  if (FPartialFrame.size() > MaxFrameSize()) {
    // A peer that never sends the marker must not grow the kept frame without end.
    const size_t size = FPartialFrame.size();
    TIdBytes().swap(FPartialFrame);
    throw EqelTCPFrameTooLarge("A frame grew to " + std::to_string(size) +
                               " octets without its end marker (the limit is " +
                               std::to_string(MaxFrameSize()) + "); the connection is closed.");
  }
}

void TqelTCPConnectionClient::AssignTCPConnection(TIdTCPConnection* aConnection) {
  SetTCPConnection(aConnection);
  IP();
  Port();
}

void TqelTCPConnectionClient::DoBinaryEvent(TMemoryStream* aStream) {
  if (OnBinary) OnBinary(this, aStream);
}

// ------------------------------------------------------------------ reader thread

TqelTCPReadThread::TqelTCPReadThread(TqelIdTCPClient* AClient, TqelTCPMode AMode)
    : TIdThread(false, true, ""), FClient(AClient), FTCPMode(AMode) {
  FWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FWakeFd < 0) throw EIdException("Cannot create the reader thread's wake-up handle.");
}

TqelTCPReadThread::~TqelTCPReadThread() {
  TerminateAndJoin();
  ::close(FWakeFd);
}

void TqelTCPReadThread::SetReadSocket(bool value) {
  FReadSocket.store(value);
  Wake();
}

void TqelTCPReadThread::Terminate() {
  // Honoured even before the first step: the thread then ends without reading, so whoever
  // waits for it never waits for ever.
  TIdThread::Terminate();
  Wake();
}

void TqelTCPReadThread::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(FWakeFd, &one, sizeof(one));
}

void TqelTCPReadThread::DrainWake() {
  uint64_t value;
  [[maybe_unused]] ssize_t n = ::read(FWakeFd, &value, sizeof(value));
}

void TqelTCPReadThread::WaitIdle() {
  pollfd p{FWakeFd, POLLIN, 0};
  while (!Terminated() && ::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  DrainWake();
}

void TqelTCPReadThread::RunStep() {
  FExecuted.store(true);
  try {
    if (OnReadThread) OnReadThread(this);
    if (Terminated()) return;
    if (FReadSocket.load())
      Step();
    else
      WaitIdle();
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    // A stop asked for meanwhile (a local disconnect closing the socket under a read) is no
    // failure to report.
    const bool stopping = Terminated() || (FTCPMode == tcpmCommands && !FReadSocket.load());
    const bool silent = [&] {
      try {
        std::rethrow_exception(e);
      } catch (const EIdSilentException&) {
        return true;
      } catch (...) {
        return false;
      }
    }();
    if (FTCPMode == tcpmCommands)
      FReadSocket.store(false);
    else if (!Terminated())
      TIdThread::Terminate();
    if (stopping && ExceptionClassName(e) == "EIdClosedSocket") return;
    if (OnReadException) OnReadException(e);
    if (silent && FTCPMode == tcpmDefault) std::rethrow_exception(e);
  }
}

void TqelTCPReadThread::Step() {
  TIdIOHandler* h = FClient->IOHandler();
  if (!h) {
    WaitIdle();
    return;
  }
  const bool wantWrite = FClient->PendingOutput() > 0;
  int timeout = -2;
  if (wantWrite && FClient->FWriteTimeout > 0) {
    const uint64_t waited = GetTicks() - FClient->FLastWriteProgress;
    if (waited >= static_cast<uint64_t>(FClient->FWriteTimeout))
      throw EIdSocketError(10060, "Socket Error # 10060\nConnection timed out.");
    timeout = FClient->FWriteTimeout - static_cast<int>(waited);
  }
  int mask;
  if (FStalled) {
    // The handler left octets in the input buffer (an incomplete frame): wait for new ones.
    mask = WaitRaw(h, wantWrite, timeout);
  } else if (!h->InputBufferIsEmpty()) {
    mask = wfReadable;
  } else {
    mask = h->WaitFor(true, wantWrite, timeout, FWakeFd);
  }
  if (mask & wfWoken) DrainWake();
  if (Terminated() || !FReadSocket.load()) return;
  if (mask & wfWritable) FClient->FlushOutput();
  if (mask & wfReadable) h->ReadAvailable();
  if (!h->InputBufferIsEmpty()) {
    const int before = h->InputBuffer()->Size();
    FStalled = false;
    if (OnReadMessage) OnReadMessage(this);
    if (Terminated() || !FReadSocket.load()) return;
    h = FClient->IOHandler();
    if (!h) return;
    const int after = h->InputBuffer()->Size();
    FStalled = after > 0 && after >= before;
  }
  h->CheckForDisconnect(true, false);
}

int TqelTCPReadThread::WaitRaw(TIdIOHandler* h, bool AWrite, int ATimeout) {
  auto* s = dynamic_cast<TIdIOHandlerSocket*>(h);
  TIdSocketHandle* b = s ? s->Binding() : nullptr;
  const int fd = b ? b->AcquireHandle() : -1;
  if (fd < 0) {
    if (b) b->ReleaseHandle();
    FStalled = false;
    return wfReadable;  // let CheckForDisconnect see the state
  }
  pollfd p[2] = {{fd, static_cast<short>(POLLIN | (AWrite ? POLLOUT : 0)), 0},
                 {FWakeFd, POLLIN, 0}};
  int r;
  do {
    r = ::poll(p, 2, ATimeout < 0 ? -1 : ATimeout);
  } while (r < 0 && errno == EINTR);
  b->ReleaseHandle();
  int mask = 0;
  if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) mask |= wfReadable;
  if (p[0].revents & POLLOUT) mask |= wfWritable;
  if (p[1].revents & POLLIN) mask |= wfWoken;
  if (mask & wfReadable) FStalled = false;
  return mask;
}

// ------------------------------------------------------------------ networking client

TqelIdTCPClient::TqelIdTCPClient(TObject* AOwner) : TIdTCPClient(AOwner) {}

TqelIdTCPClient::~TqelIdTCPClient() {
  ReleaseReadThread();
  for (auto& t : FRetired) t.reset();
}

TqelTCPReadThread* TqelIdTCPClient::TCPRead() {
  std::lock_guard<std::mutex> guard(FTCPReadLock);
  if (!FTCPRead) {
    auto t = std::make_unique<TqelTCPReadThread>(this, FTCPMode);
    t->OnReadMessage = [this](TObject*) { DoOnRead(); };
    t->OnReadThread = [this](TObject*) { DoOnThread(); };
    t->OnReadException = [this](std::exception_ptr e) { DoOnReadException(e); };
    t->AfterConstruction();
    FTCPRead = std::move(t);
  }
  return FTCPRead.get();
}

TqelTCPReadThread* TqelIdTCPClient::TCPReadIfAny() const {
  std::lock_guard<std::mutex> guard(FTCPReadLock);
  return FTCPRead.get();
}

bool TqelIdTCPClient::OnReaderThread() const {
  TqelTCPReadThread* t = TCPReadIfAny();
  return t && t->ThreadID() == std::this_thread::get_id();
}

void TqelIdTCPClient::ReleaseReadThread() {
  std::unique_ptr<TqelTCPReadThread> t;
  {
    std::lock_guard<std::mutex> guard(FTCPReadLock);
    t = std::move(FTCPRead);
  }
  if (!t) return;
  t->Terminate();
  if (t->ThreadID() == std::this_thread::get_id()) {
    FRetired.push_back(std::move(t));  // a thread cannot join itself; it ends after this step
    return;
  }
  t->WaitFor();
}

void TqelIdTCPClient::Connect() {
  ClearOutput();
  if (FTCPMode == tcpmDefault) {
    ReleaseReadThread();
    TIdTCPClient::Connect();
    try {
      TCPRead()->SetReadSocket(true);
    } catch (...) {
      Disconnect(true);
    }
    return;
  }
  TIdTCPClient::Connect();
  TCPRead()->SetReadSocket(true);
}

void TqelIdTCPClient::Disconnect(bool ANotifyPeer) {
  TqelTCPReadThread* t = TCPReadIfAny();
  const bool onReader = t && t->ThreadID() == std::this_thread::get_id();
  if (t) {
    if (FTCPMode == tcpmCommands)
      t->SetReadSocket(false);
    else if (!t->Terminated())
      t->Terminate();  // wakes it at once
  }
  TIdTCPClient::Disconnect(ANotifyPeer);
  if (FTCPMode == tcpmDefault && t && !onReader) t->WaitFor();
  // The input buffer and pending output belong to the reader thread: touched only once it
  // stands still or from the thread itself.
  if (onReader || FTCPMode == tcpmDefault || !t) {
    ClearOutput();
    if (TIdIOHandler* h = IOHandler(); h && !h->InputBufferIsEmpty()) h->InputBuffer()->Clear();
  }
}

void TqelIdTCPClient::QueueOutput(TIdBytes aBytes) {
  TIdIOHandler* h = IOHandler();
  if (!h || !h->Opened()) throw EIdNotConnected("Not Connected");
  h->InterceptSend(aBytes);
  if (PendingOutput() == 0) {
    FPendingOutput.clear();
    FPendingOffset = 0;
    FLastWriteProgress = GetTicks();
  } else if (FPendingOffset > 0 && FPendingOffset >= FPendingOutput.size() / 2) {
    FPendingOutput.erase(FPendingOutput.begin(),
                         FPendingOutput.begin() + static_cast<std::ptrdiff_t>(FPendingOffset));
    FPendingOffset = 0;
  }
  FPendingOutput.insert(FPendingOutput.end(), aBytes.begin(), aBytes.end());
}

bool TqelIdTCPClient::FlushOutput() {
  TIdIOHandler* h = IOHandler();
  if (!h) {
    ClearOutput();
    return true;
  }
  while (PendingOutput() > 0) {
    const size_t left = PendingOutput();
    const int n = h->WriteSome(FPendingOutput.data() + FPendingOffset,
                               static_cast<int>(std::min<size_t>(left, 1 << 30)));
    FWriteCalls.fetch_add(1, std::memory_order_relaxed);
    if (n <= 0) return false;
    FPendingOffset += static_cast<size_t>(n);
    FLastWriteProgress = GetTicks();
  }
  FPendingOutput.clear();
  FPendingOffset = 0;
  return true;
}

void TqelIdTCPClient::FlushOutputBlocking(const std::function<bool()>& AAbandon) {
  while (!FlushOutput()) {
    TIdIOHandler* h = IOHandler();
    TqelTCPReadThread* t = TCPReadIfAny();
    int timeout = -2;
    if (FWriteTimeout > 0) {
      const uint64_t waited = GetTicks() - FLastWriteProgress;
      if (waited >= static_cast<uint64_t>(FWriteTimeout))
        throw EIdSocketError(10060, "Socket Error # 10060\nConnection timed out.");
      timeout = FWriteTimeout - static_cast<int>(waited);
    }
    const int mask = h->WaitFor(false, true, timeout, t ? t->FWakeFd : -1);
    if (mask & wfWoken) {
      t->DrainWake();
      if (t->Terminated() || (AAbandon && AAbandon())) return;
    }
  }
}

void TqelIdTCPClient::ClearOutput() {
  FPendingOutput.clear();
  FPendingOffset = 0;
}

void TqelIdTCPClient::DoOnThread() {
  if (OnThread) OnThread(this);
}

void TqelIdTCPClient::DoOnRead() {
  if (OnRead) OnRead(this);
}

void TqelIdTCPClient::DoOnReadException(std::exception_ptr aException) {
  if (OnReadException) OnReadException(aException);
}

// ------------------------------------------------------------------ component

TqelTCPCLient_Base::TqelTCPCLient_Base(TObject* AOwner)
    : TqelTCPComponent(AOwner),
      FTCPKeepAlive(std::make_unique<TqelTCPKeepAlive>()),
      FHeartBeat(std::make_unique<TqelTCPHeartBeat_Options>()),
      FProxy(std::make_unique<TqelTCPProxy_Options>()),
      FWatchDog(std::make_unique<TqelTCPWatchDog_Options>()),
      FTLSOptions(std::make_unique<TqelTCPTLS_Options>()) {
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
  TqelWakeBatch::Forget(this);
  DestroyClient();
}

void TqelTCPCLient_Base::DestroyClient() {
  if (FClientDestroyed) return;
  FClientDestroyed = true;
  FWatchDogEnabled.store(false);
  BeginDestroy();
  DoStopHeartBeat();
  DoStopWatchDog();
  {
    std::lock_guard<std::recursive_mutex> guard(FTimersLock);
    FRetiredTimers.clear();
  }
  ReleaseTCPClient();
  ReleaseSSLHandler();
  {
    std::lock_guard<std::recursive_mutex> guard(FClientLock);
    FCommandsMade.store(nullptr, std::memory_order_release);
    FCommands.reset();
  }
}

// --- properties

TqelTCPConnectionClient* TqelTCPCLient_Base::Connection() const {
  std::lock_guard<std::recursive_mutex> guard(FConnectionLock);
  return FTCPConnection;
}

TqelTCPConnectionRef TqelTCPCLient_Base::CurrentConnection() const {
  std::lock_guard<std::recursive_mutex> guard(FConnectionLock);
  return TqelTCPConnectionRef(FTCPConnection);
}

void TqelTCPCLient_Base::SetConnection(TqelTCPConnectionClient* aConnection) {
  std::lock_guard<std::recursive_mutex> guard(FConnectionLock);
  FTCPConnection = aConnection;
}

TqelTCPLogFile* TqelTCPCLient_Base::LogFile() {
  if (!FLogFile) FLogFile = std::make_unique<TqelTCPLogFile>();
  return FLogFile.get();
}

void TqelTCPCLient_Base::SetLogFile(const TqelTCPLogFile* value) { LogFile()->Assign(value); }

TqelTCPThrottle* TqelTCPCLient_Base::Throttle() {
  if (!FThrottle) FThrottle = std::make_unique<TqelTCPThrottle>();
  return FThrottle.get();
}

void TqelTCPCLient_Base::SetThrottle(const TqelTCPThrottle* value) { Throttle()->Assign(value); }

void TqelTCPCLient_Base::SetProxy(const TqelTCPProxy_Options* value) { FProxy->Assign(value); }

void TqelTCPCLient_Base::SetWatchDog(const TqelTCPWatchDog_Options* value) {
  FWatchDog->Assign(value);
}

void TqelTCPCLient_Base::SetTLSOptions(const TqelTCPTLS_Options* value) {
  FTLSOptions->Assign(value);
}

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
    c->OnDisconnectRequest = [this] { SetActive(false); };
    c->SetTCPMode(FTCPMode);
    FTCPClient = std::move(c);
  }
  return FTCPClient.get();
}

TqelIdTCPClient* TqelTCPCLient_Base::TCPClientIfAny() const {
  std::lock_guard<std::recursive_mutex> guard(FClientLock);
  return FTCPClient.get();
}

bool TqelTCPCLient_Base::Active() {
  if (IsDesigning() || IsLoading()) return FActive;
  if (IsDestroying()) return false;
  try {
    return TCPClient()->Connected();
  } catch (...) {
    return false;
  }
}

void TqelTCPCLient_Base::Loaded() {
  TqelComponent_Base::Loaded();
  if (FActive != Active()) SetActive(FActive);
}

// --- activation

void TqelTCPCLient_Base::SetActive(bool Value) {
  try {
    if (IsDesigning() || IsLoading()) {
      FActive = Value;
      return;
    }
    if (Value) {
      if (IsDestroying()) return;
      if (TqelIdTCPClient* c = TCPClientIfAny(); c && c->Connected()) return;
      if (FTCPMode == tcpmDefault) ReleaseTCPClient();
      ReleaseSSLHandler();
      DoAssignTLSHandler();
      TqelIdTCPClient* client = TCPClient();
      client->SetHost(FHost);
      client->SetPort(static_cast<uint16_t>(FPort & 0xFFFF));
      client->SetUseNagle(FUseNagle);
      client->SetIPVersion(FIPVersion);
      client->SetConnectTimeout(FConnectTimeout);
      client->SetReadTimeout(FReadTimeout);
      client->FWriteTimeout = FWriteTimeout;
      DoAssignProxy();
      DoAssignIntercepts();
      FWatchDogEnabled.store(FWatchDog->Enabled());
      client->Connect();
      return;
    }
    FWatchDogEnabled.store(false);
    if (!Connection() || FDisconnecting.load()) return;
    TqelIdTCPClient* client = TCPClientIfAny();
    TqelTCPReadThread* t = client ? client->TCPReadIfAny() : nullptr;
    if (FTCPMode == tcpmCommands && t && !client->OnReaderThread() && !t->Finished()) {
      // All socket work stays on the reader thread: hand it the disconnect and wait.
      uint64_t ticket;
      {
        std::lock_guard<std::mutex> guard(FRequestLock);
        ticket = ++FDisconnectAsked;
      }
      t->Wake();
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
    std::exception_ptr e = std::current_exception();
    DoException(Connection(), ExceptionMessage(e), e);
    if (FWatchDogEnabled.load()) DoStartWatchDog();
  }
}

void TqelTCPCLient_Base::DisconnectNow() {
  DoStopReadThreadNoSync();
  TqelIdTCPClient* client = TCPClientIfAny();
  if (!client) return;
  if (TIdIOHandler* h = client->IOHandler()) {
    h->WriteBufferClear();
    if (client->OnReaderThread() && !h->InputBufferIsEmpty()) h->InputBuffer()->Clear();
  }
  client->Disconnect(false);
}

bool TqelTCPCLient_Base::ServeDisconnectRequest() {
  uint64_t target;
  {
    std::lock_guard<std::mutex> guard(FRequestLock);
    if (FDisconnectServed >= FDisconnectAsked) return false;
    target = FDisconnectAsked;
  }
  FWatchDogEnabled.store(false);
  try {
    if (Connection() && !FDisconnecting.load()) DisconnectNow();
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    DoException(Connection(), ExceptionMessage(e), e);
  }
  {
    std::lock_guard<std::mutex> guard(FRequestLock);
    FDisconnectServed = target;
  }
  return true;
}

bool TqelTCPCLient_Base::DisconnectRequested() {
  std::lock_guard<std::mutex> guard(FRequestLock);
  return FDisconnectServed < FDisconnectAsked;
}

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
    if (TqelTCPReadThread* t = client->TCPReadIfAny()) t->Terminate();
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
    client->ReleaseReadThread();
    if (opened) {
      client->OnDisconnected = nullptr;
      client->OnStatus = nullptr;
      if (TIdIOHandler* h = client->IOHandler()) h->OnStatus = nullptr;
    }
    if (client->IOHandler() == FProxyIOHandler.get() || client->IOHandler() == FHandlerSSLInUse)
      client->SetIOHandler(nullptr);
  }
  // The connection object no longer has a transport.
  TqelTCPConnectionRef current = CurrentConnection();
  if (current.get())
    if (auto* tarn = dynamic_cast<TqelTCPConnection_Tarn*>(current.get()))
      if (client && tarn->TCPConnection() == client.get()) tarn->SetTCPConnection(nullptr);
  if (IsDestroying() && current.get()) {
    SetConnection(nullptr);
    current.get()->Free();
  }
  client.reset();
}

void TqelTCPCLient_Base::ReleaseSSLHandler() {
  if (!FHandlerSSLInUse) return;
  if (TqelIdTCPClient* c = TCPClientIfAny(); c && c->IOHandler() == FHandlerSSLInUse) {
    if (FHandlerSSLInUse->Opened()) FHandlerSSLInUse->Close();
    c->SetIOHandler(nullptr);
  }
  FHandlerSSLInUse = nullptr;
  FHandlerSSL.reset();
}

void TqelTCPCLient_Base::DoAssignTLSHandler() {
  if (FTLS) {
    if (!FHandlerSSLInUse) {
      TIdSSLIOHandlerSocketBase* handler = nullptr;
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
  if (!aSSLHandler) {
    std::unique_ptr<TIdSSLIOHandlerSocketBase> made;
    if (FTLSOptions->IOHandler() == iohSChannel) {
      made = qelCreateOtherTLSHandler(*FTLSOptions);
    } else {
      auto h = std::make_unique<TqelIdSSLIOHandlerSocketOpenSSL>();
      h->SetPassThrough(false);
      switch (FTLSOptions->Version()) {
        case tls1_0: h->SSLOptions().SetMethod(sslvTLSv1); break;
        case tls1_1: h->SSLOptions().SetMethod(sslvTLSv1_1); break;
        case tls1_2: h->SSLOptions().SetMethod(sslvTLSv1_2); break;
        case tls1_3: h->SSLOptions().SetMethod(sslvTLSv1_3); break;
        case tlsUndefined: break;
      }
      h->SetALPNProtocols(*FTLSOptions->ALPNProtocols());
      h->SSLOptions().SetMode(sslmClient);
      h->SSLOptions().SetRootCertFile(FTLSOptions->RootCertFile());
      h->SSLOptions().SetCertFile(FTLSOptions->CertFile());
      h->SSLOptions().SetKeyFile(FTLSOptions->KeyFile());
      h->SSLOptions().SetVerifyMode(FTLSOptions->VerifyCertificate() ? TIdSSLVerifyModeSet{sslvrfPeer}
                                                                     : TIdSSLVerifyModeSet{});
      h->OnGetPassword = [this](std::string& p) { DoOpenSSLGetPassword(p); };
      made = std::move(h);
    }
    aSSLHandler = made.get();
    FHandlerSSL = std::move(made);
    if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, aType, aSSLHandler);
  }
  FHandlerSSLInUse = aSSLHandler;
}

void TqelTCPCLient_Base::DoOpenSSLGetPassword(std::string& APassword) {
  APassword = FTLSOptions->Password();
}

void TqelTCPCLient_Base::DoAssignProxy() {
  TqelIdTCPClient* client = TCPClient();
  if (!FProxy->Enabled()) {
    if (FProxyIOHandler && client->IOHandler() == FProxyIOHandler.get() &&
        !FProxyIOHandler->Opened())
      client->SetIOHandler(nullptr);
    if (FHandlerSSLInUse) FHandlerSSLInUse->SetTransparentProxy(nullptr);
    return;
  }
  TIdIOHandlerSocket* proxyHandler = FHandlerSSLInUse;
  if (!FTLS) {
    if (!FProxyIOHandler) FProxyIOHandler = std::make_unique<TIdIOHandlerStack>();
    proxyHandler = FProxyIOHandler.get();
  }
  client->SetIOHandler(proxyHandler);
  if (FProxy->ProxyType() == pxyHTTP) {
    if (!FProxyHTTP) {
      FProxyHTTP = std::make_unique<TIdConnectThroughHttpProxy>();
      FProxyHTTP->SetHost(FProxy->Host());
      FProxyHTTP->SetPort(static_cast<uint16_t>(FProxy->Port()));
      FProxyHTTP->SetUsername(FProxy->Username());
      FProxyHTTP->SetPassword(FProxy->Password());
      FProxyHTTP->SetEnabled(FProxy->Enabled());
    }
    proxyHandler->SetTransparentProxy(FProxyHTTP.get());
    FProxySocks.reset();
  } else {
    if (!FProxySocks) {
      FProxySocks = std::make_unique<TIdSocksInfo>();
      FProxySocks->SetHost(FProxy->Host());
      FProxySocks->SetPort(static_cast<uint16_t>(FProxy->Port()));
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
    if (!FInterceptLogFile->Active()) FInterceptLogFile->SetFilename(FLogFile->FileName());
    FInterceptLogFile->SetActive(FLogFile->Enabled());
  }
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
  if (FWriteTimeout > 0) b->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, FWriteTimeout);
  if (FTCPKeepAlive->Enabled())
    b->SetKeepAliveValues(true, FTCPKeepAlive->Time(), FTCPKeepAlive->Interval());
}

void TqelTCPCLient_Base::DoConnectedEvent(TObject* /*Sender*/) {
  if (IsDestroying()) return;
  ApplySocketOptions();
  DoCreateConnection();
}

void TqelTCPCLient_Base::DoCreateConnection() {
  try {
    auto* c = new TqelTCPConnectionClient();
    c->SetTransport(trpTCP);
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
    c->AssignTCPConnection(TCPClientIfAny());
    SetConnection(c);
    DoNotifyTCPConnect(c);
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    DoException(Connection(), ExceptionMessage(e), e);
  }
}

void TqelTCPCLient_Base::DoDisconnectedEvent(TObject* /*Sender*/) {
  if (IsDestroying() || FQuietRelease.load() > 0) return;
  TqelTCPConnectionRef current = CurrentConnection();
  try {
    DoNotifyTCPDisconnect(current.get());
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    DoException(current.get(), ExceptionMessage(e), e);
  }
}

void TqelTCPCLient_Base::DoStatusEvent(TObject* ASender, TIdStatus AStatus,
                                       const std::string& /*AStatusText*/) {
  if (AStatus != hsDisconnected || FQuietRelease.load() > 0) return;
  // On the reader thread the read failure that follows reports the disconnect, after the
  // failure itself.
  if (TqelIdTCPClient* c = TCPClientIfAny(); c && c->OnReaderThread()) return;
  DoDisconnectedEvent(ASender);
}

void TqelTCPCLient_Base::DoNotifyTCPDisconnect(TqelTCPConnection* Connection) {
  if (!Connection || !Connection->MarkDisconnectNotified()) return;
  TqelTCPConnectionRef keep(Connection);
  FDisconnecting.store(true);
  struct TForget {
    TqelTCPCLient_Base& C;
    TqelTCPConnection* Conn;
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

void TqelTCPCLient_Base::DoBeforeDisconnectEvent(TObject* /*Sender*/) { DoStopReadThreadNoSync(); }

void TqelTCPCLient_Base::DoBinaryReceived(TqelTCPConnection* Connection, TMemoryStream* Data) {
  if (IsDestroying()) return;
  try {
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
  if (NotifyEvents() == neNoSync) DoStopReadThread();
}

void TqelTCPCLient_Base::DoStopReadThread() {
  if (IsDestroying()) return;
  if (TqelTCPConnectionRef c = CurrentConnection(); c.get())
    if (auto* client = dynamic_cast<TqelTCPConnectionClient*>(c.get()))
      client->SetMustDisconnect(true);
  TqelIdTCPClient* client = TCPClientIfAny();
  TqelTCPReadThread* t = client ? client->TCPReadIfAny() : nullptr;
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
    if (!c->Disconnected()) c->DisconnectPeer();
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    DoException(c, ExceptionMessage(e), e);
  }
  FReadingThread.store(false);
}

void TqelTCPCLient_Base::DoReadException(std::exception_ptr E) {
  if (IsDestroying()) return;
  TqelTCPConnectionRef ref = CurrentConnection();
  DoException(ref.get(), ExceptionMessage(E), E);
  if (!ref.get()) return;
  if (TqelIdTCPClient* client = TCPClientIfAny()) {
    if (TIdIOHandler* h = client->IOHandler()) {
      if (!h->InputBufferIsEmpty()) h->InputBuffer()->Clear();
      if (FTLS && FTLSOptions->IOHandler() == iohOpenSSL && h->Opened()) h->Close();
    }
  }
  if (ExceptionClassName(E) != "EIdClosedSocket") DoNotifyTCPDisconnect(ref.get());
}

void TqelTCPCLient_Base::DoThreadEvent(TObject* /*Sender*/) {
  if (FTCPMode == tcpmCommands && !IsDestroying()) DoProcessCommands();
}

// --- commands

TqelQueueCommands* TqelTCPCLient_Base::Commands() {
  if (TqelQueueCommands* made = FCommandsMade.load(std::memory_order_acquire)) return made;
  std::lock_guard<std::recursive_mutex> guard(FClientLock);
  if (!FCommands) FCommands = std::make_unique<TqelQueueCommands>();
  FCommandsMade.store(FCommands.get(), std::memory_order_release);
  return FCommands.get();
}

void TqelTCPCLient_Base::AddCommand(TqelTCPCommands aCommand, uint64_t aConnection) {
  if (IsDestroying()) return;
  TqelTCPReadThread* t = nullptr;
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
  AddBytes(TIdBytes(ABytes), aConnection);
}

void TqelTCPCLient_Base::AddBytes(TIdBytes&& ABytes, uint64_t aConnection) {
  if (IsDestroying()) return;
  Commands()->AddBytes(std::move(ABytes), aConnection);
  // A run of writes from one thread (a batch of requests) wakes the reader once.
  TqelWakeBatch::Wake(this, [](void* p) { static_cast<TqelTCPCLient_Base*>(p)->WakeReader(); });
}

void TqelTCPCLient_Base::AddBytesJoined(const TIdBytes& ABytes, uint64_t aConnection) {
  if (IsDestroying()) return;
  Commands()->AddBytesJoined(ABytes, aConnection, kJoinedWriteLimit);
  TqelWakeBatch::Wake(this, [](void* p) { static_cast<TqelTCPCLient_Base*>(p)->WakeReader(); });
}

void TqelTCPCLient_Base::WakeReader() {
  if (TqelIdTCPClient* c = TCPClientIfAny())
    if (TqelTCPReadThread* t = c->TCPReadIfAny()) t->Wake();
}

void TqelTCPCLient_Base::DoProcessCommands() {
  ServeDisconnectRequest();
  TqelIdTCPClient* client = TCPClientIfAny();
  if (!client) return;
  TqelQueueCommands* commands = Commands();
  // Rounds of at most kMaxPendingOutput octets; a round the socket takes whole is followed by
  // the next one at once, since no wait for writability would bring the thread back here.
  for (int round = 0;; ++round) {
    DoProcessCommandRound(client, commands);
    if (client->PendingOutput() > 0 || commands->Count() == 0) return;
    if (round == 15) {
      // Others may wait to read: the next step goes on without sleeping.
      if (TqelTCPReadThread* t = client->TCPReadIfAny()) t->Wake();
      return;
    }
  }
}

void TqelTCPCLient_Base::SendQueuedWritesNow() {
  TqelIdTCPClient* client = TCPClientIfAny();
  if (!client || !client->IOHandler() || !client->IOHandler()->Opened()) return;
  TqelTCPConnectionRef current = CurrentConnection();
  if (!current.get()) return;
  const auto serial = current.get()->Serial();
  TqelQueueCommands* commands = Commands();
  bool queued = false;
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
  const auto size = static_cast<int64_t>(aCommand.Bytes().size());
  client->QueueOutput(aCommand.TakeBytes());
  if (aConnection) aConnection->SetSendBytes(aConnection->SendBytes() + size);
  DoAfterCommand(tcmWriteBytes);
}

void TqelTCPCLient_Base::DoProcessCommandRound(TqelIdTCPClient* client,
                                               TqelQueueCommands* commands) {
  while (client->PendingOutput() < kMaxPendingOutput) {
    std::unique_ptr<TqelQueueItemBase> item = commands->ExtractItem(0);
    if (!item) break;
    auto* cmd = static_cast<TqelQueueCommand*>(item.get());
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
          // Writes queued before the disconnect leave first.
          client->FlushOutputBlocking([this] { return DisconnectRequested(); });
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
    if (DisconnectRequested()) ServeDisconnectRequest();
  }
  // Everything queued back to back leaves together.
  if (client->PendingOutput() > 0 && client->IOHandler() && client->IOHandler()->Opened())
    client->FlushOutput();
}

// --- timers

void TqelTCPCLient_Base::StartTimer(std::unique_ptr<TqelTimer>& ATimer, int AIntervalSec,
                                    void (TqelTCPCLient_Base::*AOnTimer)(TObject*),
                                    void (TqelTCPCLient_Base::*AOnException)(TObject*,
                                                                             const std::exception&)) {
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
  ATimer->SetInterval(AIntervalSec * 1000);
  if (ATimer->Interval() > 0 && !ATimer->Enabled()) ATimer->SetEnabled(true);
}

void TqelTCPCLient_Base::StopTimer(std::unique_ptr<TqelTimer>& ATimer) {
  std::lock_guard<std::recursive_mutex> guard(FTimersLock);
  if (!ATimer) return;
  if (auto it = FTimerAlive.find(ATimer.get()); it != FTimerAlive.end()) {
    it->second->store(false);
    FTimerAlive.erase(it);
  }
  ATimer->SetEnabled(false);
  // The timer may be stopped from its own tick: it is joined later, never from itself.
  FRetiredTimers.push_back(std::move(ATimer));
  for (auto it = FRetiredTimers.begin(); it != FRetiredTimers.end();) {
    if ((*it)->Finished() && (*it)->ThreadID() != std::this_thread::get_id())
      it = FRetiredTimers.erase(it);
    else
      ++it;
  }
}

void TqelTCPCLient_Base::DoStartHeartBeat() {
  if (!FHeartBeat->Enabled() || IsDestroying()) return;
  StartTimer(FHeartBeatTimer, FHeartBeat->Interval(), &TqelTCPCLient_Base::DoHeartBeat,
             &TqelTCPCLient_Base::DoHeartBeatException);
}

void TqelTCPCLient_Base::DoStopHeartBeat() { StopTimer(FHeartBeatTimer); }

void TqelTCPCLient_Base::DoStartWatchDog() {
  if (!FWatchDog->Enabled() || IsDestroying()) return;
  StartTimer(FWatchDogTimer, FWatchDog->Interval(), &TqelTCPCLient_Base::DoWatchDog,
             &TqelTCPCLient_Base::DoWatchDogException);
}

void TqelTCPCLient_Base::DoStopWatchDog() { StopTimer(FWatchDogTimer); }

void TqelTCPCLient_Base::DoWatchDog(TObject* /*Sender*/) {
  if (FWatchDog->Attempts() < 1) return;
  if (FWatchDogAttempts.fetch_add(1) + 1 >= FWatchDog->Attempts()) DoStopWatchDog();
}

// ------------------------------------------------------------------ plain client

TqelTCPClient::~TqelTCPClient() { DestroyClient(); }

void TqelTCPClient::DoConnectedEvent(TObject* Sender) {
  TqelTCPCLient_Base::DoConnectedEvent(Sender);
  if (Connection()) {
    DoStopWatchDog();
    DoStartHeartBeat();
  }
}

void TqelTCPClient::DoNotifyTCPDisconnect(TqelTCPConnection* Connection) {
  const bool lost = Connection && !Connection->Disconnected() && FWatchDogEnabled.load();
  TqelTCPCLient_Base::DoNotifyTCPDisconnect(Connection);
  if (Connection) DoStopHeartBeat();
  if (lost) DoStartWatchDog();
}

void TqelTCPClient::DoHeartBeat(TObject* Sender) {
  if (OnHeartBeat) OnHeartBeat(Sender);
}

void TqelTCPClient::DoHeartBeatException(TObject* /*Sender*/, const std::exception& E) {
  DoException(Connection(), E.what(), std::make_exception_ptr(Exception(E.what())));
}

void TqelTCPClient::DoAfterCommand(TqelTCPCommands aCommand) {
  if (OnAfterCommand) OnAfterCommand(aCommand);
}

void TqelTCPClient::DoWatchDog(TObject* Sender) {
  if (TCPMode() == tcpmCommands)
    AddCommand(tcmActive);
  else if (!Active())
    SetActive(true);
  TqelTCPCLient_Base::DoWatchDog(Sender);
}

void TqelTCPClient::DoWatchDogException(TObject* /*Sender*/, const std::exception& E) {
  DoException(Connection(), E.what(), std::make_exception_ptr(Exception(E.what())));
}
