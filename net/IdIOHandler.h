#pragma once
// The blocking byte-stream layer: an I/O handler owns an input buffer that collects received
// bytes, an optional write buffer and a non-owning intercept chain. Subclasses supply the raw
// steps (ReceiveRaw, SendRaw, HasSource, FilterSocketError, RaiseSocketFailure); everything
// else (time-outs, line reading, streams, write buffering) is built here.
// No operation takes a lock: one thread may read while another writes; callers serialise the
// rest.
#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "net/IdBuffer.h"
#include "net/IdComponent.h"
#include "net/IdException.h"
#include "net/IdIntercept.h"
#include "net/IdStack.h"

class TIdIOHandler : public TIdComponent {
 public:
  using TIdIOHandlerFactory = std::function<std::unique_ptr<TIdIOHandler>(TObject* AOwner)>;

  explicit TIdIOHandler(TObject* AOwner = nullptr);
  ~TIdIOHandler() override;

  // --- handler class registry (process-wide) ---
  // Registers T (once); SetDefaultClass also makes it the class MakeDefaultIOHandler builds.
  template <class T>
  static void RegisterIOHandler() {
    RegisterClass(
        typeid(T), [](TObject* AOwner) { return std::make_unique<T>(AOwner); }, false);
  }
  template <class T>
  static void SetDefaultClass() {
    RegisterClass(
        typeid(T), [](TObject* AOwner) { return std::make_unique<T>(AOwner); }, true);
  }
  static std::unique_ptr<TIdIOHandler> MakeDefaultIOHandler(TObject* AOwner = nullptr);
  // The most recently registered class deriving from T, or null.
  template <class T>
  static std::unique_ptr<T> TryMakeIOHandler(TObject* AOwner = nullptr) {
    return std::unique_ptr<T>(static_cast<T*>(TryMake(
        [](TIdIOHandler* AHandler) { return dynamic_cast<T*>(AHandler) != nullptr; }, AOwner)));
  }
  // As TryMakeIOHandler; raises EIdException "No IOHandler of type %s is installed.".
  template <class T>
  static std::unique_ptr<T> MakeIOHandler(TObject* AOwner = nullptr) {
    auto handler = TryMakeIOHandler<T>(AOwner);
    if (!handler) RaiseNotInstalled(typeid(T));
    return handler;
  }

  // --- connection state ---
  // Clears both flags and both buffers and marks the handler open.
  virtual void Open();
  // Disconnects the intercept chain, clears the open flag and the write buffer.
  virtual void Close();
  virtual void CloseGracefully() { FClosedGracefully.store(true); }
  // Open and (not closed by the peer, or bytes still buffered). A state query without side
  // effects, safe from any thread; only the reading thread reads.
  virtual bool Connected();
  // Raises EIdConnClosedGracefully "Connection Closed Gracefully." when the connection is lost
  // and (AIgnoreBuffer or nothing is buffered) and ARaiseExceptionIfDisconnected.
  virtual void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true,
                                  bool AIgnoreBuffer = false) = 0;
  // True when bytes arrived within ATimeout ms (they are in InputBuffer); never raises for a
  // time-out.
  virtual bool CheckForDataOnSource(int ATimeout = 0);
  // Waits for readability; -1 uses no limit.
  virtual bool Readable(int AMSec = IdTimeoutDefault) = 0;
  virtual void AfterAccept() {}

  // --- readiness-driven I/O (a reader thread that can be woken, writes that never block) ---
  static constexpr int wfReadable = ::wfReadable;
  static constexpr int wfWritable = ::wfWritable;
  static constexpr int wfWoken = ::wfWoken;
  // Waits at most ATimeout ms (-2: no limit, 0: poll; -1 counts as no limit) until input can be
  // read without blocking (ARead; bytes already in InputBuffer, and input the transport holds
  // decoded, count at once), the transport takes output (AWrite), or AWakeFd (an eventfd or
  // pipe of the caller, -1: none; never read here) is readable. Returns the wf* mask of what is
  // ready, 0 on time-out. Holds no lock a concurrent reader or writer needs while it waits. A
  // close from another thread ends the wait with EIdClosedSocket "Disconnected.".
  virtual int WaitFor(bool ARead, bool AWrite, int ATimeout, int AWakeFd = -1);
  // Non-blocking: moves what the transport has now into InputBuffer (through the intercept's
  // receive side). Returns the bytes added, 0 when nothing was there. The peer's close marks the
  // handler closed gracefully (CheckForDisconnect raises afterwards); a failure closes the
  // handler and raises; a local close raises EIdClosedSocket.
  virtual int ReadAvailable();
  // True when the transport holds decoded input that no socket readiness announces.
  virtual bool HasPendingInput() { return false; }
  // Non-blocking write: sends as much of ALength bytes as the transport takes now and returns
  // that count (0: it would block; wait with WaitFor(..., AWrite=true, ...)). Bypasses the write
  // buffer and the intercept chain (run InterceptSend once per message first). Any failure
  // closes the handler and raises. TLS: after a partial or blocked write, offer the same unsent
  // bytes again first.
  virtual int WriteSome(const uint8_t* AData, int ALength);
  // Runs the intercept chain's send side over one outgoing message (it may change it); nothing
  // without an intercept.
  void InterceptSend(TIdBytes& VBuffer);

  // --- reading ---
  // ACount > 0: exactly that many bytes (waiting with ReadTimeout, raising EIdReadTimeout);
  // ACount < 0: whatever is buffered, after at most one wait when nothing is; 0: nothing.
  virtual void ReadBytes(TIdBytes& VBuffer, int AByteCount, bool AAppend = true);
  // A line up to ATerminator (empty: LF, with a CR before it dropped). "" on time-out
  // (ReadLnTimedOut). Longer than the maximum length: EIdReadLnMaxLineLengthExceeded "Max line
  // length exceeded." with maException, the first AMaxLineLength bytes with maSplit.
  virtual std::string ReadLn(const std::string& ATerminator = "", int ATimeout = IdTimeoutDefault,
                             int AMaxLineLength = -1, TIdTextEncoding AEncoding = encDefault);
  // The first non-blank line within AFailCount lines; raises EIdReadTimeout or
  // EIdReadLnWaitMaxAttemptsExceeded "Max line read attempts exceeded.".
  virtual std::string ReadLnWait(int AFailCount = INT_MAX, TIdTextEncoding AEncoding = encDefault);
  // ReadLn with maSplit in force; AWasSplit tells whether the line was cut.
  std::string ReadLnSplit(bool& AWasSplit, const std::string& ATerminator = "",
                          int ATimeout = IdTimeoutDefault, int AMaxLineLength = -1,
                          TIdTextEncoding AEncoding = encDefault);
  // AByteCount bytes into AStream (null discards); -1 reads a 32-bit (64 with LargeStream)
  // big-endian count first unless AReadUntilDisconnect; negative counts read until the peer
  // closes.
  virtual void ReadStream(TStream* AStream, int64_t AByteCount = -1,
                          bool AReadUntilDisconnect = false);
  std::string ReadString(int ABytes, TIdTextEncoding AEncoding = encDefault);
  uint32_t ReadUInt32(bool AConvert = true);
  uint64_t ReadUInt64(bool AConvert = true);

  // --- writing ---
  // ALength bytes (-1: all) from AOffset; empty input sends nothing and checks nothing.
  virtual void Write(const TIdBytes& ABuffer, int ALength = -1, int AOffset = 0);
  virtual void Write(const std::string& AOut, TIdTextEncoding AEncoding = encDefault);
  virtual void WriteLn(const std::string& AOut = "", TIdTextEncoding AEncoding = encDefault);
  // ASize < 0: from the position to the end; 0: the whole stream. With AWriteByteCount the
  // size goes first (32-bit, or 64-bit with LargeStream; EIdIOHandlerRequiresLargeStream past
  // 31 bits). A stream that yields no bytes raises EIdNoDataToRead "No data to read.".
  virtual void Write(TStream& AStream, int64_t ASize = 0, bool AWriteByteCount = false);
  void WriteUInt32(uint32_t AValue, bool AConvert = true);
  void WriteUInt64(uint64_t AValue, bool AConvert = true);

  // Write buffering: with AThreshold > 0 the buffer is flushed in threshold-sized pieces once
  // it holds that much; -1 never flushes by itself.
  virtual void WriteBufferOpen(int AThreshold = -1);
  virtual void WriteBufferFlush(int AByteCount = -1);
  virtual void WriteBufferClose();
  virtual void WriteBufferClear();
  virtual void WriteBufferCancel();
  bool WriteBufferingActive() const { return FWriteBuffer != nullptr; }

  // --- properties ---
  virtual std::string Destination() const;
  virtual void SetDestination(const std::string& value);
  const std::string& Host() const { return FHost; }
  virtual void SetHost(const std::string& value) { FHost = value; }
  int Port() const { return FPort; }
  virtual void SetPort(int value) { FPort = value; }
  TIdConnectionIntercept* Intercept() const { return FIntercept; }
  virtual void SetIntercept(TIdConnectionIntercept* value);
  TIdBuffer* InputBuffer() const { return FInputBuffer.get(); }
  bool InputBufferIsEmpty() const { return FInputBuffer->Size() == 0; }
  bool Opened() const { return FOpened.load(); }
  bool ClosedGracefully() const { return FClosedGracefully.load(); }
  int ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int value) { FConnectTimeout = value; }
  int ReadTimeout() const { return FReadTimeOut; }
  void SetReadTimeout(int value) { FReadTimeOut = value; }
  int RecvBufferSize() const { return FRecvBufferSize; }
  void SetRecvBufferSize(int value) { FRecvBufferSize = value; }
  int SendBufferSize() const { return FSendBufferSize; }
  void SetSendBufferSize(int value) { FSendBufferSize = value; }
  int MaxLineLength() const { return FMaxLineLength; }
  void SetMaxLineLength(int value) { FMaxLineLength = value; }
  TIdMaxLineAction MaxLineAction() const { return FMaxLineAction; }
  void SetMaxLineAction(TIdMaxLineAction value) { FMaxLineAction = value; }
  int MaxCapturedLines() const { return FMaxCapturedLines; }
  void SetMaxCapturedLines(int value) { FMaxCapturedLines = value; }
  bool LargeStream() const { return FLargeStream; }
  void SetLargeStream(bool value) { FLargeStream = value; }
  TIdTextEncoding DefStringEncoding() const { return FDefStringEncoding; }
  void SetDefStringEncoding(TIdTextEncoding value) { FDefStringEncoding = value; }
  bool ReadLnSplit() const { return FReadLnSplit; }
  bool ReadLnTimedOut() const { return FReadLnTimedOut; }
  int WriteBufferThreshold() const { return FWriteBufferThreshold; }

 protected:
  // Raw steps of the transport.
  virtual int ReceiveRaw(TIdBytes& VBuffer) = 0;
  virtual int SendRaw(const TIdBytes& ABuffer, int AOffset, int ALength) = 0;
  // True while a source (an allocated socket) exists.
  virtual bool HasSource() const = 0;
  // AResult unless it is -1; for -1 the tolerated last error (10058, 10053, 10054, 10060) or a
  // raised socket error.
  virtual int FilterSocketError(int AResult) = 0;
  virtual void RaiseSocketFailure(int ACode) = 0;
  // Raw steps of the readiness-driven calls. WaitTransport waits on the transport and the
  // wake-up handle (ARead false: only AWrite and the wake-up). ReceiveNow returns the count,
  // 0 when the peer closed, -1 when nothing is there; SendNow the count taken (0: would block).
  // Defaults: no transport (the wake-up handle alone; receive and send raise).
  virtual int WaitTransport(bool ARead, bool AWrite, int ATimeout, int AWakeFd);
  virtual int ReceiveNow(uint8_t* AData, int ALength);
  virtual int SendNow(const uint8_t* AData, int ALength);
  // Raises for a handler that cannot do I/O: EIdClosedSocket "Disconnected." when open without
  // a source, EIdNotConnected "Not Connected" when not open.
  void CheckSourceForIO();

  // The only place bytes enter the input buffer. Returns the count read, 0 when the source
  // closed, -1 on a time-out that is not raised.
  int FillInputBuffer(bool ARaiseExceptionIfDisconnected, int ATimeout,
                      bool ARaiseExceptionOnTimeout);
  // Sends past the write buffer, through the intercept chain.
  void WriteDirect(const TIdBytes& ABuffer, int ALength = -1, int AOffset = 0);
  // A socket failure of a read or write: unless it is a time-out, the handler counts as closed
  // by the peer and is closed.
  void HandleSocketFailure(int ACode);
  // A write that failed (a time-out included) may have sent part of a message: the stream is
  // no longer usable, so the handler is closed.
  void CloseAfterWriteFailure();
  void Notification(TIdInitializerComponent* AComponent) override;
  TIdTextEncoding Encoding(TIdTextEncoding AEncoding) const {
    return AEncoding == encDefault ? FDefStringEncoding : AEncoding;
  }

  bool FLargeStream = false;
  std::atomic<bool> FClosedGracefully{false};
  int FConnectTimeout = 0;
  std::string FHost;
  int FPort = 0;
  std::unique_ptr<TIdBuffer> FInputBuffer;
  TIdConnectionIntercept* FIntercept = nullptr;
  int FMaxCapturedLines = -1;
  TIdMaxLineAction FMaxLineAction = maException;
  int FMaxLineLength = 16384;
  std::atomic<bool> FOpened{false};
  bool FReadLnSplit = false;
  bool FReadLnTimedOut = false;
  int FReadTimeOut = IdTimeoutDefault;
  // Room prepared per read: one TLS record's worth (a TLS read never returns more). The input
  // buffer keeps it, so every connection holds this much while it lives.
  int FRecvBufferSize = 16384;
  int FSendBufferSize = 32768;
  std::unique_ptr<TIdBuffer> FWriteBuffer;
  int FWriteBufferThreshold = 0;
  TIdTextEncoding FDefStringEncoding = encASCII;

 private:
  static void RegisterClass(std::type_index AType, TIdIOHandlerFactory AFactory, bool ADefault);
  static TIdIOHandler* TryMake(const std::function<bool(TIdIOHandler*)>& AFits, TObject* AOwner);
  [[noreturn]] static void RaiseNotInstalled(const std::type_info& AType);
  void MoveInputToStream(TStream* AStream, int64_t& VRemaining, bool AUntilDisconnect);
};
