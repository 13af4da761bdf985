// Beneath the TCP client component: the command queue, frame scanning of incoming octets, the
// connection object handed to handlers, the reader thread (one poll on the socket and a
// wake-up handle) and the networking-layer client it reads for.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/Dispatch.h"
#include "tcp/qelBase_Helpers.h"
#include "tcp/qelTCP_Client.h"

namespace {

bool ContainsAt(const TIdBytes& Data, size_t Pos, const TIdBytes& Marker) {
  return Pos + Marker.size() <= Data.size() &&
         std::equal(Marker.begin(), Marker.end(), Data.begin() + static_cast<std::ptrdiff_t>(Pos));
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

void TqelQueueCommands::AddBytesJoined(TIdBytes&& ABytes, uint64_t aConnection, size_t aLimit) {
  // A large write (a frame of a body) goes as a command of its own, taken without a copy:
  // joining it would copy it, and few writes would join it.
  if (ABytes.size() >= kJoinedWriteRoom || ABytes.size() >= aLimit) {
    AddBytes(std::move(ABytes), aConnection);
    return;
  }
  AddBytesJoined(static_cast<const TIdBytes&>(ABytes), aConnection, aLimit);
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
  const size_t scanFrom =
      Pending.size() >= aMarker.size() ? Pending.size() - aMarker.size() + 1 : 0;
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
  auto* tls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(Handler());
  return tls ? tls->GetALPNProtocol() : "";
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
  if (FSignalled.exchange(true)) return;  // written already, not drained yet
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(FWakeFd, &one, sizeof(one));
}

void TqelTCPReadThread::DrainWake() {
  uint64_t value;
  [[maybe_unused]] ssize_t n = ::read(FWakeFd, &value, sizeof(value));
  // Cleared after the read: a wake between the two finds the flag set and writes nothing,
  // and the work it posted is served by the round that follows this drain.
  FSignalled.store(false);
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
  TqelTCPReadThread* t = TCPReadIfAny();
  // A wake-up drained here was meant for the thread's next round (work posted to it): it is
  // given back once the flush is over.
  bool drained = false;
  struct TGiveBack {
    TqelTCPReadThread* Thread;
    bool& Drained;
    ~TGiveBack() {
      if (Drained && Thread) Thread->Wake();
    }
  } giveBack{t, drained};
  while (!FlushOutput()) {
    TIdIOHandler* h = IOHandler();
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
      drained = true;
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
