#pragma once
// The frame engine of one end of a connection. Fed with received octets (split anywhere),
// it cuts them into frames, checks them, keeps the stream table, joins header blocks that
// continue in CONTINUATION frames, assembles responses, keeps the flow-control windows and
// sends its own WINDOW_UPDATE frames through OnWriteBytes. It never touches a socket.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "http2/engine/qelHTTP2_Classes.h"
#include "http2/engine/qelHTTP2_FlowWindow.h"
#include "http2/engine/qelHTTP2_HPACK.h"
#include "http2/engine/qelHTTP2_StreamResponse.h"
#include "tcp/qelWebSocket_Classes_Queues.h"

// The largest header block (HEADERS or PUSH_PROMISE plus its CONTINUATION frames) that is
// joined; a longer one is a connection error (ENHANCE_YOUR_CALM), so a peer cannot make us
// buffer without limit.
inline constexpr int HTTP2_MAX_HEADER_BLOCK_SIZE = 1048576;

// The previous frame header, for the CONTINUATION rules.
struct TqelHTTP2_Frame_Record {
  Th2FrameType FrameType = h2ftNONE;
  int32_t StreamIdentifier = 0;
  bool EndHeaders = false;
};

// A kept frame object of one stream (its body, its response headers, a push promise), under
// a key "<stream>_<type>" (a push promise: "<stream>_5_<promised stream>").
class TqelHTTP2_Stream_Frame : public TqelQueueItemBase {
 public:
  TqelHTTP2_Stream_Frame() { Clear(); }
  void Clear();
  TqelHTTP2_Frame_Base* Frame() const { return FFrame.get(); }
  // Frees the previous object.
  void SetFrame(std::unique_ptr<TqelHTTP2_Frame_Base> aFrame) { FFrame = std::move(aFrame); }

  bool FEndOfRead = false;
  bool FEndOfReadHeader = false;
  std::unique_ptr<TqelHTTP2_Frame_Base> FFrame;
  Th2FrameType FFrameType = h2ftNONE;
  int32_t FFrameLength = 0;  // payload octets received under this key
  int32_t FOffset = 0;
  TIdBytes FPayLoad;
  int32_t FWindowSize = DEFAULT_INITIAL_WINDOW_SIZE;
};

class TqelHTTP2_Stream_Frames : public TqelQueue {
 public:
  TqelHTTP2_Stream_Frames() { SetOwnObjects(true); }
};

class TqelHTTP2_Frame : public TObject {
 public:
  TqelHTTP2_Frame();
  ~TqelHTTP2_Frame() override;

  // Feeds the octets of one read. Protocol violations raise TqelHTTP2Exception (answer with
  // GOAWAY or RST_STREAM as it says); malformed encodings below the frame level raise
  // Exception. After an exception the engine is not meant to be fed again.
  void ReadBytes(const TIdBytes& aBytes) { ReadBytes(aBytes.data(), aBytes.size()); }
  void ReadBytes(const uint8_t* aData, size_t aLength);
  // Writes the template of the current frame type (HEADERS, RST_STREAM, PING, GOAWAY).
  void WriteBytes(TIdBytes& aOutput) { DoWriteBytes(aOutput); }

  // Registers the request sent on a stream (before its HEADERS octets are sent).
  void AddStreamRequest(int32_t aStreamIdentifier, const TqelHTTP2Request& aRequest);
  // Frees the kept frame with that key, if any; a finished stream left without kept frames
  // is released with it. Streams may be released from OnReadStreamResponse (the stream
  // object is gone afterwards), not from the other events of the same stream.
  void DeleteStreamFrameById(const std::string& aId);
  // "<stream>_<type ordinal>".
  std::string GetStreamFrameId(int32_t aStreamIdentifier, Th2FrameType aFrameType) const;
  // Frees a stream's response and kept frames; later frames on it are recognised as frames
  // of a closed stream.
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

  // Connection-level windows: what the peer may still send us, what we may still send.
  TqelHTTP2_FlowWindow& ReceiveWindow() { return FReceiveWindow; }
  TqelHTTP2_FlowWindow& SendWindow() { return FSendWindow; }
  int64_t ReadWindowSize() const { return FReceiveWindow.Available(); }
  int64_t WriteWindowSize() const { return FSendWindow.Available(); }
  // Our SETTINGS_INITIAL_WINDOW_SIZE: the receive window of each new stream.
  int32_t LocalInitialWindowSize() const { return FLocalInitialWindowSize; }
  void SetLocalInitialWindowSize(int32_t aValue) { FLocalInitialWindowSize = aValue; }
  // The peer's SETTINGS_INITIAL_WINDOW_SIZE: the send window of each new stream.
  int32_t PeerInitialWindowSize() const { return FPeerInitialWindowSize; }
  int32_t MaxFrameSize() const { return FMaxFrameSize; }
  // The smallest maximum frame size a peer may announce; nothing checks against it.
  int32_t MinFrameSize() const { return FMinFrameSize; }
  void SetMaxFrameSize(int32_t aValue) { FMaxFrameSize = aValue; }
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
  void HandlePushPromise(int32_t aStream, const uint8_t* aBlock, int aLength, int32_t aPromised);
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

  std::unique_ptr<TqelHTTP2_HPACK> FHPACK;
  std::unique_ptr<TqelHTTP2_StreamResponses> FStreams;
  std::unique_ptr<TqelHTTP2_Stream_Frames> FStreamFrames;
  std::unordered_map<int32_t, TqelHTTP2_StreamResponse*> FStreamIndex;
  std::array<int32_t, 2> FHighestStream{};  // per parity: the highest stream identifier used
  TqelHTTP2_FlowWindow FReceiveWindow;
  TqelHTTP2_FlowWindow FSendWindow;
  int32_t FLocalInitialWindowSize = DEFAULT_INITIAL_WINDOW_SIZE;
  int32_t FPeerInitialWindowSize = DEFAULT_INITIAL_WINDOW_SIZE;
  bool FReadNewFrame = true;
  TqelHTTP2_Frame_Record FLastFrame;
  bool FFrameSeen = false;  // the CONTINUATION rules apply from the second frame on
  Th2FrameType FFrameType = h2ftNONE;
  std::unique_ptr<TqelHTTP2_FrameTypes> FFrameTypes;
  int32_t FFrameLength = 0;
  int32_t FMaxFrameSize = HTTP2_DEFAULT_MAX_FRAME_SIZE;
  int32_t FMinFrameSize = HTTP2_DEFAULT_MAX_FRAME_SIZE;
  int32_t FStreamIdentifier = 0;
  Th2FrameRole FFrameRole = h2frClient;
  // reading state between calls
  std::array<uint8_t, HTTP2_FRAME_HEADER_SIZE> FHeader{};
  size_t FHeaderFill = 0;
  TIdBytes FPayload;  // payload of the current frame when it arrives in pieces
  int32_t FPayloadFill = 0;
  bool FSkipping = false;  // a frame of unknown type: its payload is dropped
  THeaderBlock FBlock;
  std::array<std::unique_ptr<TqelHTTP2_Frame_Base>, h2ftNONE> FScratch;
  TIdBytes FFragment;
};
