// Beneath the TCP client component: the command queue, frame scanning of incoming octets, the
// connection object handed to handlers, the reader (a source of an I/O loop: each step reads
// what the socket has, runs the owner's work, and tells the loop what to wait for) and the
// networking-layer client it reads for.
#include <algorithm>
#include <cstring>

#include "platform/Dispatch.h"
#include "tcp/qelBase_Helpers.h"
#include "tcp/qelTCP_Client.h"
#include "net/IdIOHandlerSocket.h"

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

// ------------------------------------------------------------------ reader

namespace {
thread_local TIdBuffer::TStorage tReadStorage;  // lent to the connection that reads
}  // namespace

TqelTCPReader::TqelTCPReader(TqelIdTCPClient* AClient, TqelTCPMode AMode)
    : FClient(AClient), FTCPMode(AMode) {}

void TqelTCPReader::SetReadSocket(bool value) {
  FReadSocket.store(value);
  Wake();
}

void TqelTCPReader::Terminate() {
  FTerminated.store(true);
  Wake();
}

void TqelTCPReader::Step(int aEvents) {
  // Reading first, then the owner's work: what the handlers of this read queued (requests,
  // writes) leaves in the same step, before the loop waits again.
  for (int part = 0; part < 2 && !FTerminated.load(); ++part) {
    try {
      if (part == 0) {
        if (FReadSocket.load()) SocketStep(aEvents);
      } else if (OnReadThread) {
        OnReadThread(nullptr);
      }
    } catch (...) {
      Failed(std::current_exception());
    }
  }
  if (FTerminated.load()) {
    Detach();
    return;
  }
  Rearm();
}

void TqelTCPReader::Failed(std::exception_ptr e) {
  // A stop asked for meanwhile (a local disconnect closing the socket under a read) is no
  // failure to report.
  const bool stopping = FTerminated.load() || (FTCPMode == tcpmCommands && !FReadSocket.load());
  if (FTCPMode == tcpmCommands)
    FReadSocket.store(false);
  else
    FTerminated.store(true);  // in default mode a failed read ends the reader
  if (!(stopping && ExceptionClassName(e) == "EIdClosedSocket") && OnReadException)
    OnReadException(e);
}

void TqelTCPReader::SocketStep(int aEvents) {
  TIdIOHandler* h = FClient->IOHandler();
  if (!h) return;
  if (FClient->PendingOutput() > 0 && FClient->FWriteTimeout > 0 &&
      GetTicks() - FClient->FLastWriteProgress >= static_cast<uint64_t>(FClient->FWriteTimeout))
    throw EIdSocketError(10060, "Socket Error # 10060\nConnection timed out.");
  bool readable = (aEvents & kReadable) != 0;
  if (readable) FStalled = false;
  // Octets the TLS session decrypted already are not seen by a wait on the socket.
  if (!FStalled && h->HasPendingInput()) readable = true;
  // Output drained after a wait: commands held back for it (a disconnect) go in the next step.
  if ((aEvents & kWritable) && FClient->PendingOutput() > 0 && FClient->FlushOutput()) Wake();
  if (readable) {
    // The octets are read into the loop thread's storage, lent for the step: a connection
    // keeps storage of its own only while it holds part of a frame, so idle connections cost
    // none.
    h->InputBuffer()->SwapStorage(tReadStorage);
    h->ReadAvailable();
  }
  if (!h->InputBufferIsEmpty()) {
    const int before = h->InputBuffer()->Size();
    FStalled = false;
    if (OnReadMessage) OnReadMessage(nullptr);
    if (FTerminated.load() || !FReadSocket.load()) return;
    h = FClient->IOHandler();
    if (!h) return;
    const int after = h->InputBuffer()->Size();
    // The handler left octets (an incomplete frame): wait for new ones.
    FStalled = after > 0 && after >= before;
  }
  if (TIdBuffer* in = h->InputBuffer(); in->Size() == 0 && in->Capacity() > 0) {
    // Given back; when the thread holds storage already (lent out while another connection
    // kept part of a frame), this connection's goes instead.
    if (tReadStorage.capacity() == 0) in->SwapStorage(tReadStorage);
    else in->Clear();
  }
  h->CheckForDisconnect(true, false);
}

void TqelTCPReader::Rearm() {
  TIdIOHandler* h = FClient->IOHandler();
  auto* s = dynamic_cast<TIdIOHandlerSocket*>(h);
  TIdSocketHandle* b = s ? s->Binding() : nullptr;
  const int fd = b ? b->AcquireHandle() : -1;
  int events = 0;
  uint64_t due = 0;
  if (FReadSocket.load() && h && fd >= 0) {
    events = kReadable;
    if (FClient->PendingOutput() > 0) {
      events |= kWritable;
      if (FClient->FWriteTimeout > 0)
        due = FClient->FLastWriteProgress + static_cast<uint64_t>(FClient->FWriteTimeout);
    }
    // Octets left after a handler made progress, or decrypted already: another step at once.
    if (!FStalled && (!h->InputBufferIsEmpty() || h->HasPendingInput())) Wake();
  }
  Watch(fd, FClient->FSockets.load(), events);
  if (b) b->ReleaseHandle();
  WakeAt(due);
}

// ------------------------------------------------------------------ networking client

TqelIdTCPClient::TqelIdTCPClient(TObject* AOwner) : TIdTCPClient(AOwner) {}

TqelIdTCPClient::~TqelIdTCPClient() { ReleaseReadThread(); }

void TqelIdTCPClient::SetIOLoop(std::shared_ptr<TqelIOLoop> aLoop, bool aShared) {
  FLoop = std::move(aLoop);
  FSharedLoop = aShared;
}

TqelTCPReader* TqelIdTCPClient::TCPRead() {
  std::lock_guard<std::mutex> guard(FTCPReadLock);
  if (!FTCPRead) {
    // Only a component being destroyed gives its client no loop, and it reads no more.
    if (!FLoop) throw EIdNotConnected("Not Connected");
    auto t = std::make_shared<TqelTCPReader>(this, FTCPMode);
    t->OnReadMessage = [this](TObject*) { DoOnRead(); };
    t->OnReadThread = [this](TObject*) { DoOnThread(); };
    t->OnReadException = [this](std::exception_ptr e) { DoOnReadException(e); };
    FTCPRead = t;
    FLoop->Attach(t);
  }
  return FTCPRead.get();
}

TqelTCPReader* TqelIdTCPClient::TCPReadIfAny() const {
  std::lock_guard<std::mutex> guard(FTCPReadLock);
  return FTCPRead.get();
}

bool TqelIdTCPClient::OnReaderThread() const {
  TqelTCPReader* t = TCPReadIfAny();
  return t && t->InStep();
}

void TqelIdTCPClient::ReleaseReadThread() {
  std::shared_ptr<TqelTCPReader> t;
  {
    std::lock_guard<std::mutex> guard(FTCPReadLock);
    t = std::move(FTCPRead);
  }
  if (!t) return;
  t->Terminate();
  t->WaitFor();  // from the reader's own step: that step is its last
}

void TqelIdTCPClient::Connect() {
  ClearOutput();
  FSockets.fetch_add(1);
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
  TqelTCPReader* t = TCPReadIfAny();
  const bool onReader = t && t->InStep();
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
