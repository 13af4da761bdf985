#pragma once
// The frame engine of one end of a connection. Fed with received octets (split anywhere),
// it cuts them into frames, checks them, keeps the stream table, joins header blocks that
// continue in CONTINUATION frames, assembles responses, keeps the flow-control windows and
// sends its own WINDOW_UPDATE frames through OnWriteBytes. It never touches a socket.
//
// Threads. The reading engine belongs to the thread that calls ReadBytes (its owner: the
// connection's reader thread). The owner alone reads, keeps the stream table and raises every
// event; no lock is held while an event runs. Other threads may call:
//   - AddStreamRequest, ReleaseStream, CancelStream and ApplyLocalSettings: made on the owner
//     thread (or before the first ReadBytes) they apply at once; from any other thread they are
//     queued under a small lock and the owner applies them, in call order, at the start of its
//     next ReadBytes and before each frame. A registration made before the request's HEADERS
//     octets are handed on is therefore always in place when the response arrives.
//   - the send side (SendAllowance, TakeSendCredit, WriteWindowSize, PeerSettings) and the
//     GOAWAY state: safe from any thread (the send lock, held only briefly).
// Everything else (GetStream, StreamCount, the stream frames, HPACK, FrameTypes) is the
// owner's, or for a writing engine the single thread that holds the connection's write lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http2/engine/qelHTTP2_Classes.h"
#include "http2/engine/qelHTTP2_FlowWindow.h"
#include "http2/engine/qelHTTP2_HPACK.h"
#include "http2/engine/qelHTTP2_StreamResponse.h"
#include "platform/Recycler.h"
#include "tcp/qelWebSocket_Classes_Queues.h"

// The largest header block (HEADERS or PUSH_PROMISE plus its CONTINUATION frames) that is
// joined; a longer one is a connection error (ENHANCE_YOUR_CALM), so a peer cannot make us
// buffer without limit.
inline constexpr int HTTP2_MAX_HEADER_BLOCK_SIZE = 1048576;

// The decoded header octets (name + value + 32 per field) one stream keeps, promise, response
// headers and trailers together, unless our SETTINGS_MAX_HEADER_LIST_SIZE says otherwise; a
// stream that goes beyond is reset (ENHANCE_YOUR_CALM).
inline constexpr int64_t HTTP2_MAX_STREAM_HEADER_OCTETS = 256 * 1024;
// Promised streams waiting for their response; further promises are refused
// (REFUSED_STREAM). Our SETTINGS_MAX_CONCURRENT_STREAMS lowers it.
inline constexpr size_t HTTP2_MAX_RESERVED_STREAMS = 100;
// Frames in a row that carry nothing and end nothing (empty CONTINUATION without
// END_HEADERS, empty DATA without END_STREAM): past this many the peer is flooding us and the
// connection ends (ENHANCE_YOUR_CALM).
inline constexpr int HTTP2_MAX_EMPTY_FRAMES = 1000;

// The previous frame header, for the CONTINUATION rules.
struct TqelHTTP2_Frame_Record {
  Th2FrameType FrameType = h2ftNONE;
  int32_t StreamIdentifier = 0;
  bool EndHeaders = true;  // false while a header block is open
};

// A kept frame object of one stream (its body, its response headers, a push promise), under
// a key "<stream>_<type>" (a push promise: "<stream>_5_<promised stream>").
class TqelHTTP2_Stream_Frame : public TqelQueueItemBase {
  HALYARD_RECYCLED(TqelHTTP2_Stream_Frame)
 public:
  TqelHTTP2_Stream_Frame() { Clear(); }
  void Clear();
  TqelHTTP2_Frame_Base* Frame() const { return FFrame.get(); }
  // Frees the previous object.
  void SetFrame(std::unique_ptr<TqelHTTP2_Frame_Base> aFrame) { FFrame = std::move(aFrame); }

  std::unique_ptr<TqelHTTP2_Frame_Base> FFrame;
  Th2FrameType FFrameType = h2ftNONE;
  int32_t FFrameLength = 0;  // payload octets received under this key
};

// The frame collector: the kept frame objects by key, owned. One hash look-up adds, finds or
// takes out a holder. The owner thread alone changes it; Count may be read from any thread.
class TqelHTTP2_Stream_Frames {
 public:
  TqelHTTP2_Stream_Frames() = default;
  TqelHTTP2_Stream_Frames(const TqelHTTP2_Stream_Frames&) = delete;
  TqelHTTP2_Stream_Frames& operator=(const TqelHTTP2_Stream_Frames&) = delete;
  // Keeps aItem under its ID (which must not change while it is kept); a holder kept under
  // the same ID before is freed.
  void AddItem(std::unique_ptr<TqelHTTP2_Stream_Frame> aItem);
  // The holder kept under aID, or null.
  TqelHTTP2_Stream_Frame* GetItem(std::string_view aID) const;
  // Takes the holder kept under aID out and hands it over; null when there is none.
  std::unique_ptr<TqelHTTP2_Stream_Frame> ExtractItem(std::string_view aID);
  // Frees the holder kept under aID; false when there is none.
  bool DeleteItem(std::string_view aID) { return ExtractItem(aID) != nullptr; }
  int Count() const { return FCount.load(std::memory_order_relaxed); }

 private:
  // Keyed by a view of the holder's own ID.
  using TItem = std::pair<const std::string_view, std::unique_ptr<TqelHTTP2_Stream_Frame>>;
  std::unordered_map<std::string_view, std::unique_ptr<TqelHTTP2_Stream_Frame>,
                     std::hash<std::string_view>, std::equal_to<std::string_view>,
                     TRecyclingAllocator<TItem>>
      FItems;
  std::atomic<int> FCount{0};
};

class TqelHTTP2_Frame : public TObject {
 public:
  TqelHTTP2_Frame();
  ~TqelHTTP2_Frame() override;

  // Feeds the octets of one read. Protocol violations raise TqelHTTP2Exception: a connection
  // error (h2errGO_AWAY) ends the connection and the engine is not fed again; a stream error
  // (h2errRST_STREAM) has already put that stream in the reset state: the owner writes the
  // RST_STREAM frame and calls ReadBytes again, with no octets when none are new, because the
  // octets that followed the failing frame are kept and read first:
  //   for (;;) try { engine.ReadBytes(in); break; }
  //            catch (const TqelHTTP2Exception& e) { if stream error: reset, in.clear(); else
  //            throw; }
  // Malformed encodings below the frame level raise Exception (treat as COMPRESSION_ERROR).
  void ReadBytes(const TIdBytes& aBytes) { ReadBytes(aBytes.data(), aBytes.size()); }
  void ReadBytes(const uint8_t* aData, size_t aLength);
  // Writes the template of the current frame type (HEADERS, RST_STREAM, PING, GOAWAY).
  void WriteBytes(TIdBytes& aOutput) { DoWriteBytes(aOutput); }

  // Registers the request sent on a stream (before its HEADERS octets are handed on): the
  // stream opens, with a send window of the peer's initial window size. Any thread.
  void AddStreamRequest(int32_t aStreamIdentifier, const TqelHTTP2Request& aRequest);
  // The same, taking the options object over instead of copying it.
  void AddStreamRequest(int32_t aStreamIdentifier, std::unique_ptr<TqelHTTP2Request> aRequest);
  // The client reset the stream (it sent RST_STREAM): the stream is released, and frames the
  // server still had in flight for it are ignored (DATA is still counted and credited on the
  // connection, header blocks are still decoded so the HPACK state stays in step). Any
  // thread.
  void CancelStream(int32_t aStreamIdentifier);
  // Whether the calling thread is the reading owner (the stream table may be read).
  bool OwnedByThisThread() const { return FOwner.load() == std::this_thread::get_id(); }
  // Frees the kept frame with that key, if any; a finished stream left without kept frames
  // is released with it. Streams may be released from OnReadStreamResponse (the stream
  // object is gone afterwards), not from the other events of the same stream.
  void DeleteStreamFrameById(const std::string& aId);
  // Frees the kept HEADERS and DATA frames of a stream, as DeleteStreamFrameById of both
  // keys does, found by the stream's own pointers to them.
  void DeleteStreamFrames(int32_t aStreamIdentifier);
  // "<stream>_<type ordinal>".
  std::string GetStreamFrameId(int32_t aStreamIdentifier, Th2FrameType aFrameType) const;
  // Frees a stream's response, kept frames and send window; later frames on it are
  // recognised as frames of a closed stream. Any thread.
  void ReleaseStream(int32_t aStreamIdentifier);
  // The stream response, or null (never seen, or released).
  TqelHTTP2_StreamResponse* GetStream(int32_t aStreamIdentifier);
  // True for a stream that was used and has been released.
  bool IsReleasedStream(int32_t aStreamIdentifier);

  TqelHTTP2_FrameTypes& FrameTypes();
  TqelHTTP2_HPACK& HPACK();
  Th2FrameRole FrameRole() const { return FFrameRole; }
  void SetFrameRole(Th2FrameRole aValue) { FFrameRole = aValue; }
  TqelHTTP2_StreamResponses& Streams();
  TqelHTTP2_Stream_Frames& StreamFrames();
  int StreamCount() { return Streams().Count(); }

  // --- local settings (what we announced) ---
  // Call when the client's SETTINGS frame is sent, with what it carries. Until the peer
  // acknowledges it the more lenient of the old and new values is enforced (the peer may not
  // have seen it yet); the engine applies the values themselves when it reads the ACK. Covers
  // the header table limit, the maximum header list size, the maximum frame size accepted,
  // the initial window (open streams' receive windows move by the difference) and
  // ENABLE_PUSH (a PUSH_PROMISE is a connection error once 0 is acknowledged). Any thread.
  void ApplyLocalSettings(const TqelHTTP2_Frame_Settings& aSent);
  void ApplyLocalSettings(const TqelHTTP2Settings& aSent);
  // The values acknowledged by the peer so far (owner thread).
  const TqelHTTP2_SettingsValues& LocalSettings() const { return FLocalAcked; }

  // --- receive side (owner thread) ---
  // Connection-level receive window: what the peer may still send us.
  TqelHTTP2_FlowWindow& ReceiveWindow() { return FReceiveWindow; }
  int64_t ReadWindowSize() const { return FReceiveWindow.Available(); }
  // The receive window size of each new stream (our SETTINGS_INITIAL_WINDOW_SIZE in force).
  int32_t LocalInitialWindowSize() const { return FLocalInitialWindowSize; }
  // The largest frame payload accepted (our SETTINGS_MAX_FRAME_SIZE in force).
  int32_t MaxFrameSize() const { return FMaxFrameSize; }

  // --- send side (any thread) ---
  // What the peer announced (defaults until its first SETTINGS): the connection chunks DATA
  // by MaxFrameSize and may keep MaxConcurrentStreams requests open.
  TqelHTTP2_SettingsValues PeerSettings() const;
  int32_t PeerInitialWindowSize() const { return PeerSettings().InitialWindowSize; }
  int32_t PeerMaxFrameSize() const { return PeerSettings().MaxFrameSize; }
  // Read for every request: kept apart so that it needs no lock.
  int32_t PeerMaxConcurrentStreams() const {
    return FPeerMaxConcurrentStreams.load(std::memory_order_acquire);
  }
  // Connection-level send window.
  int64_t WriteWindowSize() const;
  // The stream's send window (0 for a stream not registered, or released).
  int64_t StreamSendWindow(int32_t aStreamIdentifier) const;
  // How many DATA octets stream N may send now: the smaller of its window and the
  // connection's, never negative; 0 for a stream that is not registered.
  int32_t SendAllowance(int32_t aStreamIdentifier) const;
  // Takes up to aWanted octets of both windows for DATA about to be sent on the stream and
  // returns how many were granted (0: wait for OnSendWindowOpened). Send at most that many.
  int32_t TakeSendCredit(int32_t aStreamIdentifier, int32_t aWanted);
  // Raised on the owner thread, with no lock held, when a send window grew: aStreamIdentifier
  // is that stream's, or 0 when the connection window grew or the peer's initial window size
  // rose (then every stream may go on). Queued body octets may be sent from here.
  std::function<void(TObject* Sender, int32_t aStreamIdentifier)> OnSendWindowOpened;

  // --- GOAWAY (any thread) ---
  // Whether the peer sent GOAWAY, and the smallest last-stream-id it announced: our streams
  // above it were not processed and may be retried on a new connection.
  bool GoAwayReceived() const { return FGoAwayReceived.load(); }
  int32_t GoAwayLastStreamId() const { return FGoAwayLastStreamId.load(); }
  int32_t GoAwayErrorCode() const { return FGoAwayErrorCode.load(); }

  // --- received header blocks (any thread) ---
  // Octets of the response header blocks received (as the peer encoded them), and of the
  // names and values they decoded to: how much header compression saved on this connection.
  int64_t HeaderBlockOctets() const { return FHeaderBlockOctets.load(std::memory_order_relaxed); }
  int64_t HeaderFieldOctets() const { return FHeaderFieldOctets.load(std::memory_order_relaxed); }
  Th2FrameType FrameType() const { return FFrameType; }
  void SetFrameType(Th2FrameType aValue) { FFrameType = aValue; }
  const TqelHTTP2_Frame_Record& LastFrame() const { return FLastFrame; }
  // True when the octets read so far end on a frame boundary.
  bool BetweenFrames() const { return FReadNewFrame && FHeaderFill == 0; }

  // Events, raised on the thread that calls ReadBytes, in arrival order.
  std::function<void(TObject* Sender, const TIdBytes& aBytes)> OnWriteBytes;
  std::function<void(TObject* Sender, TqelHTTP2_Frame_Data* Data)> OnReadFrameData;
  std::function<void(TObject* Sender, TqelHTTP2_Frame_Headers* Headers)> OnReadFrameHeaders;
  std::function<void(TObject* Sender, TqelHTTP2_Frame_Priority* Priority)> OnReadFramePriority;
  std::function<void(TObject* Sender, TqelHTTP2_Frame_Settings* Settings)> OnReadFrameSettings;
  std::function<void(TObject* Sender, TqelHTTP2_Frame_PushPromise* PushPromise)>
      OnReadFramePushPromise;
  std::function<void(TObject* Sender, TqelHTTP2_Frame_Ping* Ping)> OnReadFramePing;
  std::function<void(TObject* Sender, TqelHTTP2_Frame_GoAway* GoAway)> OnReadFrameGoAway;
  std::function<void(TObject* Sender, TqelHTTP2_Frame_WindowUpdate* WindowUpdate)>
      OnReadFrameWindowUpdate;
  std::function<void(TObject* Sender, TqelHTTP2_Frame_RSTStream* RSTStream)> OnReadFrameRSTStream;
  std::function<void(TObject* Sender, TqelHTTP2_Frame_Continuation* Continuation)>
      OnReadFrameContinuation;
  std::function<void(TObject* Sender, TqelHTTP2_StreamResponse* Stream)> OnReadStreamResponse;
  std::function<void(TObject* Sender, TqelHTTP2_StreamResponse* Stream, const TIdBytes& aBytes)>
      OnReadStreamResponseFragment;
  // Diagnostics: every frame header as it is read (aType may be an unknown type octet).
  std::function<void(TObject* Sender, int aType, uint8_t aFlags, int32_t aStreamIdentifier,
                     int32_t aLength)>
      OnReadFrameHeader;

 protected:
  virtual void DoClearFrame();
  virtual void DoReadBytes(const uint8_t* aData, size_t aLength, bool aNewFrame);
  virtual void DoWriteBytes(TIdBytes& aOutput);
  virtual void DoReadFrameData(TqelHTTP2_Frame_Data* aFrame);
  virtual void DoReadFrameHeaders(TqelHTTP2_Frame_Headers* aFrame);
  virtual void DoReadFrameRSTStream(TqelHTTP2_Frame_RSTStream* aFrame);
  virtual void DoReadFrameSettings(TqelHTTP2_Frame_Settings* aFrame);
  virtual void DoReadFramePushPromise(TqelHTTP2_Frame_PushPromise* aFrame);
  virtual void DoReadFramePing(TqelHTTP2_Frame_Ping* aFrame);
  virtual void DoReadFrameGoAway(TqelHTTP2_Frame_GoAway* aFrame);
  virtual void DoReadFrameWindowUpdate(TqelHTTP2_Frame_WindowUpdate* aFrame);
  virtual void DoReadFrameContinuation(TqelHTTP2_Frame_Continuation* aFrame);
  virtual void DoReadStreamResponse(TqelHTTP2_StreamResponse* aStream);
  virtual void DoReadStreamResponseFragment(TqelHTTP2_StreamResponse* aStream,
                                            const TIdBytes& aBytes);
  void DoReadFramePriority(TqelHTTP2_Frame_Priority* aFrame);

 private:
  // A call from another thread, applied by the owner. A stream's registration, one per
  // request, is held as data rather than as a call.
  struct TPendingAction {
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TPendingAction>>>
    TPendingAction(F&& aCall) : Call(std::forward<F>(aCall)) {}
    TPendingAction(int32_t aStream, std::unique_ptr<TqelHTTP2Request> aRequest)
        : Stream(aStream), Request(std::move(aRequest)) {}
    std::function<void()> Call;
    int32_t Stream = 0;
    std::unique_ptr<TqelHTTP2Request> Request;
  };
  void RunOrQueue(TPendingAction aAction);
  void RunAction(TPendingAction& aAction);
  template <class T>
  void ClearKeepingLines(T& aFrame);
  void ApplyPending();
  void RegisterStream(int32_t aStreamIdentifier, std::unique_ptr<TqelHTTP2Request> aRequest);
  void DropStream(int32_t aStreamIdentifier);
  void MarkCancelled(int32_t aStreamIdentifier);
  bool IsCancelled(int32_t aStreamIdentifier) const;
  // Raises a stream error; DoReadBytes then puts the stream in the reset state.
  [[noreturn]] void FailStream(Th2ErrorCodes aCode, const std::string& aMsg,
                               int32_t aStreamIdentifier);
  void StreamFailed(int32_t aStreamIdentifier);
  void ReadFrames(const uint8_t* aData, size_t aLength, size_t& aPos);
  void LocalSettingsSent(const TqelHTTP2_SettingsValues& aValues);
  void LocalSettingsAcknowledged();
  void EnforceLocalSettings();
  void SetLocalInitialWindow(int32_t aValue);

  // A header block being joined from HEADERS or PUSH_PROMISE and CONTINUATION frames.
  struct THeaderBlock {
    bool Open = false;
    Th2FrameType FrameType = h2ftNONE;
    int32_t StreamIdentifier = 0;
    int32_t PromisedStreamIdentifier = 0;
    TIdBytes Fragment;
  };

  void ReadFrameHeader();
  void CheckStreamIdentifier() const;
  void ApplyContinuationRules(uint8_t aFlags);
  void CountEmptyFrame(uint8_t aFlags);
  void ProcessFrame(const uint8_t* aPayload, int aLength);
  void ProcessData(const uint8_t* aPayload, int aLength);
  void ProcessHeaders(const uint8_t* aPayload, int aLength);
  void ProcessPriority(const uint8_t* aPayload, int aLength);
  void ProcessRSTStream(const uint8_t* aPayload, int aLength);
  void ProcessSettings(const uint8_t* aPayload, int aLength);
  void ProcessPushPromise(const uint8_t* aPayload, int aLength);
  void ProcessPing(const uint8_t* aPayload, int aLength);
  void ProcessGoAway(const uint8_t* aPayload, int aLength);
  void ProcessWindowUpdate(const uint8_t* aPayload, int aLength);
  void ProcessContinuation(const uint8_t* aPayload, int aLength);
  void StartHeaderBlock(Th2FrameType aType, const uint8_t* aFragment, int aLength,
                        int32_t aPromised);
  void AppendToHeaderBlock(const uint8_t* aFragment, int aLength);
  void HandleHeaderBlock(Th2FrameType aType, int32_t aStream, const uint8_t* aBlock, int aLength,
                         int32_t aPromised);
  void HandleResponseHeaders(int32_t aStream, const uint8_t* aBlock, int aLength);
  template <class TCheck>
  void DecodeResponseBlock(const uint8_t* aBlock, int aLength, TStringList& aLines, TCheck& aCheck,
                           int64_t aBudget);
  // Adds a received block to the header octet counts.
  void CountHeaderBlock(int aLength, int64_t aPlain);
  template <class TCheck>
  void CheckResponseBlock(TqelHTTP2_Frame_Headers* aFrame, TCheck& aCheck, int64_t aBudget);
  template <class TCheck>
  TqelHTTP2_Frame_Headers* ApplyResponseBlock(TqelHTTP2_StreamResponse* aStream,
                                              TqelHTTP2_Frame_Headers* aFrame,
                                              const TCheck& aCheck);
  void HandlePushPromise(int32_t aStream, const uint8_t* aBlock, int aLength, int32_t aPromised);
  template <class TCheck>
  void DecodeChecked(const uint8_t* aBlock, int aLength, TStringList& aLines, TCheck& aCheck,
                     int64_t aBudget);
  int64_t HeaderListLimit() const;
  size_t ReservedStreamLimit() const;
  void NoteReserved(TqelHTTP2_StreamResponse* aStream);
  // The stream a frame belongs to, after the state and parity checks (applied). Null when
  // the frame is one that may still arrive on a released stream and is ignored.
  TqelHTTP2_StreamResponse* StreamForFrame(int32_t aStream, Th2FrameType aType,
                                           TqelHTTP2_Frame_Base* aFrame);
  TqelHTTP2_StreamResponse* NewStream(int32_t aStream, Th2StreamState aState);
  TqelHTTP2_Stream_Frame* KeepFrame(const std::string& aKey,
                                    std::unique_ptr<TqelHTTP2_Frame_Base> aFrame);
  template <class T>
  T* Scratch(Th2FrameType aType);
  void SendWindowUpdate(int32_t aStream, int32_t aIncrement);
  void ReleaseIfFinished(TqelHTTP2_StreamResponse* aStream);
  // Frees the holder kept under aKey when it holds aFrame.
  void DeleteKeptFrame(const std::string& aKey, const TqelHTTP2_Frame_Base* aFrame);
  // The collector key of a push promise: "<associated stream>_5_<promised stream>".
  std::string PromiseFrameId(int32_t aAssociated, int32_t aPromised) const;

  std::unique_ptr<TqelHTTP2_HPACK> FHPACK;
  std::unique_ptr<TqelHTTP2_StreamResponses> FStreams;
  std::unique_ptr<TqelHTTP2_Stream_Frames> FStreamFrames;
  // The stream GetStream found last (null once it is dropped).
  int32_t FLastStreamID = 0;
  TqelHTTP2_StreamResponse* FLastStream = nullptr;
  std::array<int32_t, 2> FHighestStream{};  // per parity: the highest stream identifier used
  TqelHTTP2_FlowWindow FReceiveWindow;
  int32_t FLocalInitialWindowSize = DEFAULT_INITIAL_WINDOW_SIZE;
  // local settings: acknowledged, and sent but not yet acknowledged (oldest first)
  TqelHTTP2_SettingsValues FLocalAcked;
  std::deque<TqelHTTP2_SettingsValues> FLocalUnacked;
  bool FPushAllowed = true;
  int32_t FLocalHeaderListSize = DEFAULT_MAX_HEADER_LIST_SIZE;
  int32_t FLocalMaxConcurrentStreams = DEFAULT_MAX_CONCURRENT_STREAMS;
  std::unordered_set<int32_t> FReserved;  // promised streams still waiting for their HEADERS
  std::string FLine;                      // reused buffer for "name=value" lines
  // The decode cache of response header blocks (the last table-neutral one).
  struct TSameResponseBlock;
  std::unique_ptr<TSameResponseBlock> FSameResponse;
  // streams we reset: frames still in flight for them are ignored (the most recent ones)
  std::unordered_set<int32_t> FCancelled;
  std::deque<int32_t> FCancelledOrder;
  // calls from other threads
  std::mutex FPendingLock;
  std::vector<TPendingAction> FPending;
  std::atomic<bool> FHasPending{false};
  std::atomic<std::thread::id> FOwner{};
  // The owner is inside a frame's handlers: what they ask (a stream cancelled from a body
  // callback) waits for the frame's end, as the frame still uses its stream.
  bool FInFrame = false;
  // send side, under FSendLock
  mutable std::mutex FSendLock;
  TqelHTTP2_FlowWindow FSendWindow;
  std::unordered_map<int32_t, TqelHTTP2_FlowWindow, std::hash<int32_t>, std::equal_to<int32_t>,
                     TRecyclingAllocator<std::pair<const int32_t, TqelHTTP2_FlowWindow>>>
      FStreamSendWindows;
  TqelHTTP2_SettingsValues FPeerSettings;
  std::atomic<int32_t> FPeerMaxConcurrentStreams{DEFAULT_MAX_CONCURRENT_STREAMS};
  // GOAWAY
  std::atomic<bool> FGoAwayReceived{false};
  std::atomic<int32_t> FGoAwayLastStreamId{0};
  std::atomic<int32_t> FGoAwayErrorCode{0};
  // written by the reading thread alone
  std::atomic<int64_t> FHeaderBlockOctets{0};
  std::atomic<int64_t> FHeaderFieldOctets{0};
  bool FReadNewFrame = true;
  TqelHTTP2_Frame_Record FLastFrame;
  Th2FrameType FFrameType = h2ftNONE;
  std::unique_ptr<TqelHTTP2_FrameTypes> FFrameTypes;
  int32_t FFrameLength = 0;
  int32_t FMaxFrameSize = HTTP2_DEFAULT_MAX_FRAME_SIZE;
  int32_t FStreamIdentifier = 0;
  Th2FrameRole FFrameRole = h2frClient;
  // reading state between calls
  std::array<uint8_t, HTTP2_FRAME_HEADER_SIZE> FHeader{};
  size_t FHeaderFill = 0;
  TIdBytes FPayload;  // payload of the current frame when it arrives in pieces
  TIdBytes FBacklog;  // octets that followed a stream error, read by the next call
  int32_t FPayloadFill = 0;
  bool FSkipping = false;  // a frame of unknown type: its payload is dropped
  int FEmptyFrames = 0;    // frames in a row that made no progress
  THeaderBlock FBlock;
  std::array<std::unique_ptr<TqelHTTP2_Frame_Base>, h2ftNONE> FScratch;
};
