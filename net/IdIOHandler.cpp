/*
 * Gives every I/O handler its shared behaviour on top of a subclass's raw transport steps, and
 * keeps a process-wide registry of handler factories. Blocking reads pull bytes into the input
 * buffer through FillInputBuffer; ReadBytes, ReadLn and ReadStream then consume from that buffer.
 * Readiness-driven callers use WaitFor, ReadAvailable and WriteSome, which fill the same buffer
 * without blocking. Outgoing bytes pass through the optional write buffer and then WriteDirect,
 * and the intercept sees each block in both directions. The atomic FOpened and FClosedGracefully
 * flags are set by reads, writes, Open and Close, and are read by Connected and by the subclass's
 * CheckForDisconnect.
 */
#include "net/IdIOHandler.h"

#include <algorithm>
#include <mutex>

#include "net/IdIOHandlerStack.h"
#include "net/IdStack.h"
#include "platform/CodePage.h"
#include "platform/SysUtils.h"

namespace {

// ReadAvailable takes at most this many receives per call, so that a fast peer cannot keep the
// reader there forever.
constexpr int kReadRounds = 16;
// Input storage kept between read batches (a batch of plain reads fills up to 16 x 32 KiB).
constexpr int kInputRetainCapacity = 1 << 20;

// Entries stay in registration order, and TryMake scans them from the back so the newest class
// wins; Default is tracked apart from the list.
struct TRegistry {
  struct TEntry {
    std::type_index Type;
    TIdIOHandler::TIdIOHandlerFactory Factory;
  };
  std::mutex Lock;
  std::vector<TEntry> Classes;
  TIdIOHandler::TIdIOHandlerFactory Default;
};

// The plain stack handler is registered and the default from the start.
TRegistry& Registry() {
  // A function-local static is initialised once even with concurrent callers, and the heap object
  // is never deleted, so the registry stays usable while other statics are being destroyed.
  static TRegistry* registry = [] {
    auto* r = new TRegistry;
    TIdIOHandler::TIdIOHandlerFactory stack = [](TObject* AOwner) {
      return std::make_unique<TIdIOHandlerStack>(AOwner);
    };
    r->Classes.push_back({typeid(TIdIOHandlerStack), stack});
    r->Default = stack;
    return r;
  }();
  return *registry;
}

}  // namespace

void TIdIOHandler::RegisterClass(std::type_index AType, TIdIOHandlerFactory AFactory,
                                 bool ADefault) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  // A type that is already listed keeps its first factory, yet ADefault still makes the new
  // factory the default.
  bool known = std::any_of(r.Classes.begin(), r.Classes.end(),
                           [&](const TRegistry::TEntry& e) { return e.Type == AType; });
  if (!known) r.Classes.push_back({AType, AFactory});
  if (ADefault) r.Default = AFactory;
}

std::unique_ptr<TIdIOHandler> TIdIOHandler::MakeDefaultIOHandler(TObject* AOwner) {
  TIdIOHandlerFactory factory;
  {
    TRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.Lock);
    // The factory is copied under the lock and called after it is released, so a factory that
    // itself registers classes cannot deadlock on the non-recursive mutex.
    factory = r.Default;
  }
  return factory(AOwner);
}

TIdIOHandler* TIdIOHandler::TryMake(const std::function<bool(TIdIOHandler*)>& AFits,
                                    TObject* AOwner) {
  std::vector<TRegistry::TEntry> classes;
  {
    TRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.Lock);
    // The list is copied so that candidate constructors run without the lock held.
    classes = r.Classes;
  }
  for (auto it = classes.rbegin(); it != classes.rend(); ++it) {
    // Each candidate is built in full just to test it; a rejected one is destroyed at the end of
    // its iteration.
    std::unique_ptr<TIdIOHandler> handler = it->Factory(AOwner);
    // Ownership passes to the caller as a raw pointer, which TryMakeIOHandler wraps again.
    if (AFits(handler.get())) return handler.release();
  }
  return nullptr;
}

void TIdIOHandler::RaiseNotInstalled(const std::type_info& AType) {
  throw EIdException(Format("No IOHandler of type %s is installed.", ClassNameOf(AType).c_str()));
}

TIdIOHandler::TIdIOHandler(TObject* AOwner) : TIdComponent(AOwner) {
  // The callback handed to the buffer forwards its byte counts to DoWork as read work.
  FInputBuffer =
      std::make_unique<TIdBuffer>([this](TObject*, int ABytes) { DoWork(wmRead, ABytes); });
  // A connection that is read in large batches keeps its input storage between them.
  FInputBuffer->SetRetainCapacity(kInputRetainCapacity);
}

TIdIOHandler::~TIdIOHandler() = default;

// --- state ---

void TIdIOHandler::Open() {
  // The open flag drops before the reset and rises after it, so a concurrent Connected() never
  // reports a half-reset handler as open.
  FOpened.store(false);
  FClosedGracefully.store(false);
  WriteBufferClear();
  FInputBuffer->Clear();
  FOpened.store(true);
}

void TIdIOHandler::Close() {
  // The guard clears the open flag and the write buffer even when the intercept's Disconnect
  // throws.
  struct TFinally {
    TIdIOHandler* Self;
    ~TFinally() {
      Self->FOpened.store(false);
      Self->WriteBufferClear();
    }
  } finally{this};
  if (FIntercept) FIntercept->Disconnect();
}

bool TIdIOHandler::Connected() {
  // Example: the peer closed while 10 bytes are still buffered, so the handler stays connected
  // until those bytes are read.
  return Opened() && (!ClosedGracefully() || !InputBufferIsEmpty());
}

bool TIdIOHandler::CheckForDataOnSource(int ATimeout) {
  // The reading thread's own check: unlike Connected it reads, so a peer's close is noticed here.
  if (!Opened() || !HasSource()) return false;
  if (ClosedGracefully()) {
    CheckForDisconnect(false, false);
    return false;
  }
  return FillInputBuffer(false, ATimeout, false) > 0;
}

void TIdIOHandler::CloseAfterWriteFailure() {
  FClosedGracefully.store(true);
  Close();
}

void TIdIOHandler::HandleSocketFailure(int ACode) {
  if (ACode == Id_WSAETIMEDOUT) return;
  FClosedGracefully.store(true);
  Close();
}

int TIdIOHandler::FillInputBuffer(bool ARaiseExceptionIfDisconnected, int ATimeout,
                                  bool ARaiseExceptionOnTimeout) {
  // Example: with ReadTimeout -1 or 0 the wait has no limit, and with 5000 it lasts 5000 ms. An
  // explicit ATimeout of 0 is not changed here, so it still polls.
  if (ATimeout == IdTimeoutDefault)
    ATimeout =
        FReadTimeOut == IdTimeoutDefault || FReadTimeOut == 0 ? IdTimeoutInfinite : FReadTimeOut;
  CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
  if (!HasSource()) {
    if (ARaiseExceptionIfDisconnected) throw EIdNotConnected("Not Connected");
    return 0;
  }
  int n;
  // The loop repeats only when a round added nothing (n == 0) while HasSource still holds. A
  // positive count returns at once, and a time-out returns -1 at once.
  do {
    if (!Readable(ATimeout)) {
      if (ARaiseExceptionOnTimeout) throw EIdReadTimeout("Read timed out.");
      return -1;
    }
    n = 0;
    if (Opened() && HasSource()) {
      // A fresh array of FRecvBufferSize octets is used each round and trimmed to the count
      // received.
      TIdBytes bytes(static_cast<size_t>(FRecvBufferSize));
      try {
        n = ReceiveRaw(bytes);
      } catch (const EIdSocketError& e) {
        // A failure that is not a time-out closes the handler before anything is rethrown. A
        // time-out becomes -1 or EIdReadTimeout, as the caller asked.
        HandleSocketFailure(e.LastError());
        if (e.LastError() == Id_WSAETIMEDOUT && !ARaiseExceptionOnTimeout) return -1;
        if (e.LastError() == Id_WSAETIMEDOUT) throw EIdReadTimeout("Read timed out.");
        throw;
      }
      if (n > 0) {
        bytes.resize(static_cast<size_t>(n));
        if (FIntercept) {
          FIntercept->Receive(bytes);
          // The intercept may change the length, so n becomes the number of octets actually put
          // into the buffer.
          n = static_cast<int>(bytes.size());
        }
        FInputBuffer->Write(bytes);
      }
    } else if (Opened()) {
      if (ARaiseExceptionIfDisconnected) throw EIdClosedSocket("Disconnected.");
    } else if (ARaiseExceptionIfDisconnected) {
      throw EIdNotConnected("Not Connected");
    }
    if (n < 0) {
      // FilterSocketError either raises itself or returns a tolerated code.
      const int code = FilterSocketError(n);
      if (code == Id_WSAETIMEDOUT) {
        if (ARaiseExceptionOnTimeout) throw EIdReadTimeout("Read timed out.");
        return -1;
      }
      HandleSocketFailure(code);
      // The failure is raised only when nothing is buffered, so bytes that arrived before it can
      // still be read.
      if (InputBufferIsEmpty() && ARaiseExceptionIfDisconnected) RaiseSocketFailure(code);
      n = 0;
    }
    // A zero count is taken as the peer's close.
    if (n == 0) FClosedGracefully.store(true);
    CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
  } while (n == 0 && HasSource());
  return n;
}

// --- readiness-driven I/O ---

void TIdIOHandler::CheckSourceForIO() {
  // "Not open" is checked before "no source", so a closed handler always reports EIdNotConnected.
  if (!Opened()) throw EIdNotConnected("Not Connected");
  if (!HasSource()) throw EIdClosedSocket("Disconnected.");
}

int TIdIOHandler::WaitFor(bool ARead, bool AWrite, int ATimeout, int AWakeFd) {
  // Example: ARead with 5 bytes buffered makes the wait a poll. The transport is asked only when
  // writability or the wake handle also matters, and wfReadable is then added to its answer.
  const bool pending = ARead && (!InputBufferIsEmpty() || HasPendingInput());
  if (pending) ATimeout = 0;
  if (ATimeout == IdTimeoutDefault) ATimeout = IdTimeoutInfinite;
  int mask = 0;
  if (!pending || AWrite || AWakeFd >= 0)
    mask = WaitTransport(ARead && !pending, AWrite, ATimeout, AWakeFd);
  return pending ? mask | wfReadable : mask;
}

int TIdIOHandler::ReadAvailable() {
  // Once the peer has closed, the transport is not touched again.
  if (ClosedGracefully()) return 0;
  CheckSourceForIO();
  int added = 0;
  // Each round prepares at least 1024 bytes of room, even when RecvBufferSize is set smaller or to
  // 0.
  const int size = std::max(FRecvBufferSize, 1024);
  TIdBytes bytes;  // only with an intercept, which takes the octets as an array
  // Example: with the default 16384 bytes of room, one call adds at most 16 × 16384 = 256 KiB.
  for (int round = 0; round < kReadRounds; ++round) {
    // Without an intercept the octets go straight into the input buffer's free room.
    uint8_t* room = nullptr;
    // The array is resized every round because the previous round trimmed it to n.
    if (FIntercept) bytes.resize(static_cast<size_t>(size));
    else room = FInputBuffer->PrepareWrite(size);
    int n;
    try {
      n = ReceiveNow(room ? room : bytes.data(), size);
    } catch (const EIdClosedSocket&) {
      throw;
    } catch (...) {
      FClosedGracefully.store(true);
      Close();
      throw;
    }
    // -1 means the transport has nothing more right now, and what was already added is kept.
    if (n < 0) break;
    // The peer's close ends the loop, but the bytes of earlier rounds are still counted and
    // returned.
    if (n == 0) {
      FClosedGracefully.store(true);
      break;
    }
    if (room) {
      FInputBuffer->CommitWrite(n);
    } else {
      bytes.resize(static_cast<size_t>(n));
      FIntercept->Receive(bytes);
      FInputBuffer->Write(bytes);
    }
    // added counts the raw octets received, not the size of the intercept's output.
    added += n;
  }
  return added;
}

int TIdIOHandler::WriteSome(const uint8_t* AData, int ALength) {
  // A non-positive length returns 0 before any state check.
  if (ALength <= 0) return 0;
  CheckSourceForIO();
  int n;
  try {
    n = SendNow(AData, ALength);
  } catch (const EIdClosedSocket&) {
    throw;
  } catch (...) {
    CloseAfterWriteFailure();
    throw;
  }
  if (n > 0) DoWork(wmWrite, n);
  return n;
}

void TIdIOHandler::InterceptSend(TIdBytes& VBuffer) {
  if (FIntercept) FIntercept->Send(VBuffer);
}

int TIdIOHandler::WaitTransport(bool, bool, int ATimeout, int AWakeFd) {
  // With no wake handle, a negative time-out could never end the wait, so it raises. The invalid
  // socket leaves only the wake handle and the time-out to end the wait.
  if (!GStack || (AWakeFd < 0 && ATimeout < 0)) throw EIdNotConnected("Not Connected");
  return GStack->WaitFor(Id_INVALID_SOCKET, false, false, ATimeout, AWakeFd);
}

int TIdIOHandler::ReceiveNow(uint8_t*, int) {
  throw EIdNotConnected("Not Connected");
}

int TIdIOHandler::SendNow(const uint8_t*, int) {
  throw EIdNotConnected("Not Connected");
}

// --- reading ---

void TIdIOHandler::ReadBytes(TIdBytes& VBuffer, int AByteCount, bool AAppend) {
  if (AByteCount > 0) {
    // FillInputBuffer raises EIdReadTimeout when a wait runs out. CheckForDisconnect with
    // AIgnoreBuffer raises once the peer has closed, even with a partial count buffered, so the
    // loop cannot spin.
    while (FInputBuffer->Size() < AByteCount) {
      if (FillInputBuffer(false, IdTimeoutDefault, true) > 0 && FInputBuffer->Size() >= AByteCount)
        break;
      CheckForDisconnect(true, true);
    }
    FInputBuffer->ExtractToBytes(VBuffer, AByteCount, AAppend);
  } else if (AByteCount < 0) {
    // A negative count waits at most once, with ReadTimeout, and only when nothing is buffered.
    if (InputBufferIsEmpty()) {
      FillInputBuffer(false, FReadTimeOut, false);
      CheckForDisconnect(true, true);
    }
    FInputBuffer->ExtractToBytes(VBuffer, -1, AAppend);
  }
}

std::string TIdIOHandler::ReadLn(const std::string& ATerminator, int ATimeout, int AMaxLineLength,
                                 TIdTextEncoding AEncoding) {
  const TIdTextEncoding encoding = Encoding(AEncoding);
  if (AMaxLineLength < 0) AMaxLineLength = FMaxLineLength;
  // An empty terminator becomes a single LF octet, which later enables the CR stripping.
  const TIdBytes terminator =
      ATerminator.empty() ? TIdBytes{'\n'} : IdTextToBytes(ATerminator, encoding);
  const int termLength = static_cast<int>(terminator.size());
  FReadLnSplit = false;
  FReadLnTimedOut = false;
  const uint64_t start = GetTickCount64();
  int searchStart = 0;
  int found = -1;
  while (true) {
    const int size = FInputBuffer->Size();
    if (size > 0) {
      if (searchStart < size) found = FInputBuffer->IndexOf(terminator, searchStart);
      // A later search rescans only the tail that may hold a split terminator.
      searchStart = std::max(size - termLength + 1, 0);
    }
    // Example: with a limit of 10, a terminator at index 10 is accepted, but one at 12, or 15
    // bytes without any terminator, exceeds the limit.
    if (AMaxLineLength > 0 &&
        ((found >= 0 && found > AMaxLineLength) || (found < 0 && searchStart > AMaxLineLength))) {
      if (FMaxLineAction == maException)
        throw EIdReadLnMaxLineLengthExceeded("Max line length exceeded.");
      FReadLnSplit = true;
      return FInputBuffer->ExtractToString(AMaxLineLength, encoding);
    }
    if (found >= 0) break;
    CheckForDisconnect(true, true);
    // FillInputBuffer raises when the peer closes, and -1 means its wait timed out.
    if (FillInputBuffer(true, ATimeout, false) == -1) FReadLnTimedOut = true;
    // Every fill waits ATimeout anew, so total elapsed time is checked as well. Example: ATimeout
    // 1000 with two 600 ms fills times out after the second fill.
    if (!FReadLnTimedOut && ATimeout >= 0 &&
        GetTickCount64() - start >= static_cast<uint64_t>(ATimeout))
      FReadLnTimedOut = true;
    // Bytes already received stay in the input buffer for the next call.
    if (FReadLnTimedOut) return "";
  }
  int lineLength = found;
  // The CR is stripped only for a single-LF terminator, whether it came from an empty argument or
  // an explicit "\n".
  if (terminator == TIdBytes{'\n'} && found > 0 && FInputBuffer->PeekByte(found - 1) == '\r')
    --lineLength;
  std::string line = FInputBuffer->ExtractToString(lineLength, encoding);
  // Example: for "abc\r\n" found is 4 and lineLength is 3, so 4 - 3 + 1 = 2 octets, CR and LF, are
  // removed after the line.
  FInputBuffer->Remove(found - lineLength + termLength);
  return line;
}

std::string TIdIOHandler::ReadLnWait(int AFailCount, TIdTextEncoding AEncoding) {
  for (int attempt = 0; attempt < AFailCount; ++attempt) {
    // Trim makes lines holding only whitespace count as blank attempts.
    std::string line = Trim(ReadLn("", IdTimeoutDefault, -1, AEncoding));
    if (!line.empty()) return line;
    if (FReadLnTimedOut) throw EIdReadTimeout("Read timed out.");
  }
  throw EIdReadLnWaitMaxAttemptsExceeded("Max line read attempts exceeded.");
}

std::string TIdIOHandler::ReadLnSplit(bool& AWasSplit, const std::string& ATerminator, int ATimeout,
                                      int AMaxLineLength, TIdTextEncoding AEncoding) {
  const TIdMaxLineAction old = FMaxLineAction;
  FMaxLineAction = maSplit;
  try {
    std::string line = ReadLn(ATerminator, ATimeout, AMaxLineLength, AEncoding);
    // The old action is restored on both the normal and the exceptional path; AWasSplit is set
    // only on success.
    FMaxLineAction = old;
    AWasSplit = FReadLnSplit;
    return line;
  } catch (...) {
    FMaxLineAction = old;
    throw;
  }
}

std::string TIdIOHandler::ReadString(int ABytes, TIdTextEncoding AEncoding) {
  TIdBytes bytes;
  ReadBytes(bytes, ABytes, false);
  return IdBytesToText(bytes, Encoding(AEncoding));
}

uint32_t TIdIOHandler::ReadUInt32(bool AConvert) {
  TIdBytes b;
  ReadBytes(b, 4, false);
  // AConvert reads big-endian: octets 01 02 03 04 give 0x01020304, and without AConvert they give
  // 0x04030201.
  return AConvert ? (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3])
                  : (uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0]);
}

uint64_t TIdIOHandler::ReadUInt64(bool AConvert) {
  uint64_t first = ReadUInt32(AConvert);
  uint64_t second = ReadUInt32(AConvert);
  // Big-endian puts the first word in the high half; little-endian puts it in the low half.
  return AConvert ? (first << 32 | second) : (second << 32 | first);
}

void TIdIOHandler::MoveInputToStream(TStream* AStream, int64_t& VRemaining, bool AUntilDisconnect) {
  int64_t count = FInputBuffer->Size();
  // Until-disconnect moves everything buffered and leaves VRemaining untouched; otherwise at most
  // VRemaining octets move and the count goes down.
  if (!AUntilDisconnect) count = std::min(count, VRemaining);
  if (count <= 0) return;
  FInputBuffer->ExtractToStream(AStream, static_cast<int>(count));
  if (!AUntilDisconnect) VRemaining -= count;
}

void TIdIOHandler::ReadStream(TStream* AStream, int64_t AByteCount, bool AReadUntilDisconnect) {
  int64_t remaining = AByteCount;
  if (remaining == -1 && !AReadUntilDisconnect)
    remaining = FLargeStream ? static_cast<int64_t>(ReadUInt64()) : int32_t(ReadUInt32());
  if (AStream && remaining > 0) {
    const int64_t pos = AStream->Position();
    // Guards pos + remaining against int64 overflow before the stream is presized.
    if (remaining > INT64_MAX - pos)
      throw EIdIOHandlerStreamDataTooLarge("Data is too large for stream");
    // The stream is presized and then rewound to the start position; the guard below trims
    // whatever part of the presized size was never filled.
    AStream->SetSize(pos + remaining);
    AStream->SetPosition(pos);
  }
  if (remaining < 0) AReadUntilDisconnect = true;
  // An unknown length is reported to BeginWork as 0.
  BeginWork(wmRead, AReadUntilDisconnect ? 0 : remaining);
  struct TFinally {
    TIdIOHandler* Self;
    TStream* Stream;
    ~TFinally() {
      if (Stream && Stream->Size() > Stream->Position()) Stream->SetSize(Stream->Position());
      Self->EndWork(wmRead);
    }
  } finally{this, AStream};
  MoveInputToStream(AStream, remaining, AReadUntilDisconnect);
  while (AReadUntilDisconnect || remaining > 0) {
    // When reading until disconnect, the close returns 0 and ends the loop without raising. With a
    // known count, a close raises, and a time-out raises in both modes.
    if (FillInputBuffer(!AReadUntilDisconnect, IdTimeoutDefault, true) < 1) {
      CheckForDisconnect(false, false);
      break;
    }
    MoveInputToStream(AStream, remaining, AReadUntilDisconnect);
  }
}

// --- writing ---

void TIdIOHandler::Write(const TIdBytes& ABuffer, int ALength, int AOffset) {
  // Example: with 10 octets, offset 4 and length 20, 6 octets are written; an offset past the end
  // writes nothing.
  const int available = std::max(0, static_cast<int>(ABuffer.size()) - AOffset);
  if (ALength < 0 || ALength > available) ALength = available;
  if (ALength < 1) return;
  if (!FWriteBuffer) return WriteDirect(ABuffer, ALength, AOffset);
  FWriteBuffer->Write(ABuffer, ALength, AOffset);
  // Example: with a threshold of 100 and 250 octets buffered, two flushes of 100 leave 50
  // buffered. A threshold of 0 or less never flushes here.
  if (FWriteBufferThreshold > 0)
    while (FWriteBuffer && FWriteBuffer->Size() >= FWriteBufferThreshold)
      WriteBufferFlush(FWriteBufferThreshold);
}

void TIdIOHandler::Write(const std::string& AOut, TIdTextEncoding AEncoding) {
  Write(IdTextToBytes(AOut, Encoding(AEncoding)));
}

void TIdIOHandler::WriteLn(const std::string& AOut, TIdTextEncoding AEncoding) {
  Write(AOut + "\r\n", AEncoding);
}

void TIdIOHandler::WriteUInt32(uint32_t AValue, bool AConvert) {
  TIdBytes b(4);
  // With AConvert the lowest octet lands at index 3, so 0x01020304 goes out as 01 02 03 04.
  for (int i = 0; i < 4; ++i) b[AConvert ? 3 - i : i] = static_cast<uint8_t>(AValue >> (8 * i));
  Write(b);
}

void TIdIOHandler::WriteUInt64(uint64_t AValue, bool AConvert) {
  TIdBytes b(8);
  for (int i = 0; i < 8; ++i) b[AConvert ? 7 - i : i] = static_cast<uint8_t>(AValue >> (8 * i));
  Write(b);
}

void TIdIOHandler::Write(TStream& AStream, int64_t ASize, bool AWriteByteCount) {
  // A negative size sends from the current position; 0 rewinds and sends the whole stream.
  if (ASize < 0) {
    ASize = AStream.Size() - AStream.Position();
  } else if (ASize == 0) {
    AStream.SetPosition(0);
    ASize = AStream.Size();
  }
  if (AWriteByteCount) {
    if (FLargeStream) {
      WriteUInt64(static_cast<uint64_t>(ASize));
    } else {
      // Larger sizes would read back as negative through ReadStream's signed 32-bit count.
      if (ASize > INT32_MAX)
        throw EIdIOHandlerRequiresLargeStream(
            "Set LargeStream to True to send streams greater than 2GB");
      WriteUInt32(static_cast<uint32_t>(ASize));
    }
  }
  BeginWork(wmWrite, ASize);
  struct TFinally {
    TIdIOHandler* Self;
    ~TFinally() { Self->EndWork(wmWrite); }
  } finally{this};
  TIdBytes chunk;
  while (ASize > 0) {
    // Chunks of at most FSendBufferSize octets go through Write, so write buffering applies to
    // them.
    chunk.resize(static_cast<size_t>(std::min<int64_t>(ASize, FSendBufferSize)));
    const int64_t n = AStream.Read(chunk.data(), static_cast<int64_t>(chunk.size()));
    // A stream that ends early raises after its earlier chunks were already written.
    if (n < 1) throw EIdNoDataToRead("No data to read.");
    Write(chunk, static_cast<int>(n));
    ASize -= n;
  }
}

void TIdIOHandler::WriteDirect(const TIdBytes& ABuffer, int ALength, int AOffset) {
  // Raises before sending if the peer has closed, even when input is still buffered.
  CheckForDisconnect(true, true);
  if (ALength < 0) ALength = static_cast<int>(ABuffer.size()) - AOffset;
  const TIdBytes* source = &ABuffer;
  TIdBytes intercepted;
  if (FIntercept) {
    // The intercept gets a copy of the slice and may resize it, so sending restarts at offset 0 of
    // that copy.
    intercepted.assign(ABuffer.begin() + AOffset, ABuffer.begin() + AOffset + ALength);
    FIntercept->Send(intercepted);
    source = &intercepted;
    AOffset = 0;
    ALength = static_cast<int>(intercepted.size());
  }
  int position = AOffset;
  int remaining = ALength;
  while (remaining > 0) {
    int n;
    try {
      // SendRaw may take only part of what is offered; the loop sends the rest.
      n = SendRaw(*source, position, remaining);
    } catch (const EIdClosedSocket&) {
      throw;
    } catch (const EIdSocketError&) {
      CloseAfterWriteFailure();
      throw;
    }
    if (n < 0) {
      int code;
      // FilterSocketError may raise by itself, so the handler is closed on that path too.
      try {
        code = FilterSocketError(n);
      } catch (...) {
        CloseAfterWriteFailure();
        throw;
      }
      CloseAfterWriteFailure();
      RaiseSocketFailure(code);
    }
    if (n == 0) FClosedGracefully.store(true);
    CheckForDisconnect(true, false);
    DoWork(wmWrite, n);
    position += n;
    remaining -= n;
  }
}

void TIdIOHandler::WriteBufferOpen(int AThreshold) {
  // Reopening discards any bytes not yet sent.
  if (FWriteBuffer)
    FWriteBuffer->Clear();
  else
    FWriteBuffer = std::make_unique<TIdBuffer>();
  FWriteBufferThreshold = AThreshold;
}

void TIdIOHandler::WriteBufferFlush(int AByteCount) {
  if (!FWriteBuffer || FWriteBuffer->Size() == 0) return;
  // -1, or any count above what is buffered, flushes everything. The extracted octets go straight
  // to WriteDirect and skip the threshold logic.
  if (AByteCount < 0 || AByteCount > FWriteBuffer->Size()) AByteCount = FWriteBuffer->Size();
  TIdBytes bytes;
  FWriteBuffer->ExtractToBytes(bytes, AByteCount);
  WriteDirect(bytes);
}

void TIdIOHandler::WriteBufferClose() {
  struct TFinally {
    TIdIOHandler* Self;
    // The buffer is dropped even if the flush throws, and its unsent bytes go with it.
    ~TFinally() { Self->FWriteBuffer.reset(); }
  } finally{this};
  WriteBufferFlush(-1);
}

void TIdIOHandler::WriteBufferClear() {
  if (FWriteBuffer) FWriteBuffer->Clear();
}

// Discards unsent bytes without flushing them.
void TIdIOHandler::WriteBufferCancel() {
  WriteBufferClear();
  FWriteBuffer.reset();
}

// --- properties ---

std::string TIdIOHandler::Destination() const {
  return FHost + ":" + std::to_string(FPort);
}

void TIdIOHandler::SetDestination(const std::string& value) {
  // The last colon splits host from port: "::1:80" gives host "::1" and port 80. Without a colon
  // only the host changes. An empty port becomes 0, and non-digits make std::stoi throw
  // std::invalid_argument.
  const size_t colon = value.rfind(':');
  if (colon == std::string::npos) {
    SetHost(value);
    return;
  }
  SetHost(value.substr(0, colon));
  const std::string port = value.substr(colon + 1);
  SetPort(port.empty() ? 0 : std::stoi(port));
}

void TIdIOHandler::SetIntercept(TIdConnectionIntercept* value) {
  // Setting the same intercept again does nothing. Otherwise the free notification moves to the
  // new intercept, so the handler learns when it is destroyed.
  if (FIntercept == value) return;
  if (FIntercept) FIntercept->RemoveFreeNotification(this);
  FIntercept = value;
  if (value) value->FreeNotification(this);
}

void TIdIOHandler::Notification(TIdInitializerComponent* AComponent) {
  // The handler does not own the intercept; it only forgets the pointer once the intercept goes
  // away.
  if (AComponent == FIntercept) FIntercept = nullptr;
}
