#pragma once
// Stream bookkeeping: one stream response per stream, its state (RFC 7540 section 5.1) as
// frames arrive, the parity check of stream identifiers, the request that opened it and the
// frame objects that make up its response.
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "http2/engine/qelHTTP2Request.h"
#include "http2/engine/qelHTTP2_Classes.h"
#include "http2/engine/qelHTTP2_FlowWindow.h"
#include "platform/Recycler.h"
#include "tcp/qelWebSocket_Classes_Queues.h"

// A completed response as an owned value: what a queued notification keeps once the
// engine has released the stream. Copies are deep.
struct TqelHTTP2_Response {
  int32_t StreamIdentifier = 0;
  int Status = 0;                             // ":status", 0 when absent
  TStringList Headers;                        // "name=value" lines, trailers appended
  TIdBytes Data;                              // the body as received
  std::unique_ptr<TqelHTTP2Request> Request;  // the options it was sent with; null when none
  bool Pushed = false;                        // a pushed stream: the promise's fields follow
  TStringList PushPromise;                    // "name=value" lines of the PUSH_PROMISE
  Th2Methods Method = h2meHead;
  std::string URL;

  TqelHTTP2_Response() = default;
  TqelHTTP2_Response(TqelHTTP2_Response&&) = default;
  TqelHTTP2_Response& operator=(TqelHTTP2_Response&&) = default;
  TqelHTTP2_Response(const TqelHTTP2_Response& aOther) { *this = aOther; }
  TqelHTTP2_Response& operator=(const TqelHTTP2_Response& aOther);
};

// What a frame does to a stream in a given state: the new state, or an error.
struct Th2StreamTransition {
  bool Allowed;
  Th2StreamState NewState;
  Th2ErrorCodes ErrorCode;  // when not allowed
  const char* Message;      // when not allowed
};

// The state rule for (state, frame type, END_STREAM on a DATA or HEADERS frame).
Th2StreamTransition StreamTransition(Th2StreamState aState, Th2FrameType aFrameType,
                                     bool aEndStream);

class TqelHTTP2_StreamResponse : public TqelQueueItemBase {
  HALYARD_RECYCLED(TqelHTTP2_StreamResponse)
 public:
  TqelHTTP2_StreamResponse();
  ~TqelHTTP2_StreamResponse() override;

  // Checks the frame against the state rules and the parity rules and, when both pass,
  // moves the state and keeps DATA, HEADERS and PUSH_PROMISE objects (referenced). Raises
  // TqelHTTP2Exception (connection error) and leaves everything unchanged otherwise.
  void AddFrame(Th2FrameType aFrameType, TqelHTTP2_Frame_Base* aFrame);
  // The checks of AddFrame only: the state the frame would lead to (nothing is changed).
  Th2StreamState CheckFrame(Th2FrameType aFrameType, TqelHTTP2_Frame_Base* aFrame);

  // The options of the request sent on this stream (a copy), created on first use.
  TqelHTTP2Request& Request();
  // Takes aValue over as the stream's request options.
  void TakeRequest(std::unique_ptr<TqelHTTP2Request> aValue) { FRequest = std::move(aValue); }
  // Hands the options over (the stream has none afterwards).
  std::unique_ptr<TqelHTTP2Request> ReleaseRequest() { return std::move(FRequest); }
  bool HasRequest() const { return FRequest != nullptr; }
  TqelHTTP2_Frame_Data* Frame_Data() const { return FFrame_Data; }
  TqelHTTP2_Frame_Headers* Frame_Headers() const { return FFrame_Headers; }
  TqelHTTP2_Frame_PushPromise* Frame_PushPromise() const { return FFrame_PushPromise; }
  void SetFrame_Data(TqelHTTP2_Frame_Data* aFrame) { FFrame_Data = aFrame; }
  void SetFrame_Headers(TqelHTTP2_Frame_Headers* aFrame) { FFrame_Headers = aFrame; }
  void SetFrame_PushPromise(TqelHTTP2_Frame_PushPromise* aFrame) { FFrame_PushPromise = aFrame; }
  // A promised stream: the stream its PUSH_PROMISE came on (0 for others).
  int32_t AssociatedStream() const { return FAssociatedStream; }
  void SetAssociatedStream(int32_t aValue) { FAssociatedStream = aValue; }
  int32_t StreamIdentifier() const { return FStreamIdentifier; }
  void SetStreamIdentifier(int32_t aValue);
  Th2StreamState StreamState() const { return FStreamState; }
  void SetStreamState(Th2StreamState aValue) { FStreamState = aValue; }
  // The peer closed its side: nothing more arrives.
  bool RemoteClosed() const {
    return FStreamState == h2ssHalfClosedRemote || FStreamState == h2ssClosed;
  }
  // Forgets a kept frame object (its owner is freeing it).
  void ForgetFrame(const TqelHTTP2_Frame_Base* aFrame);

  // What the peer may still send us on this stream (the send side lives in the engine).
  TqelHTTP2_FlowWindow& ReceiveWindow() { return FReceiveWindow; }
  // Decoded header octets kept for this stream (name + value + 32 per field), promise,
  // response headers and trailers together.
  int64_t HeaderOctets() const { return FHeaderOctets; }
  void AddHeaderOctets(int64_t aOctets) { FHeaderOctets += aOctets; }
  // DATA octets received (without padding), and the content-length they must match (-1 when
  // there is none, or when the response has no content whatever it says: HEAD, 204, 304).
  int64_t DataReceived() const { return FDataReceived; }
  void AddDataReceived(int64_t aOctets) { FDataReceived += aOctets; }
  int64_t ExpectedLength() const { return FExpectedLength; }
  void SetExpectedLength(int64_t aValue) { FExpectedLength = aValue; }

  // The owner's state for the body (the client component's decoder), freed with the stream,
  // and whether the owner has looked at the body yet.
  TObject* BodyState() const { return FBodyState.get(); }
  void SetBodyState(std::unique_ptr<TObject> aValue) { FBodyState = std::move(aValue); }
  bool BodyChecked() const { return FBodyChecked; }
  void SetBodyChecked(bool aValue) { FBodyChecked = aValue; }

  // The response as an owned value, for delivery on another thread after the stream is
  // released: the body is moved out (the kept DATA object is left empty), the rest copied.
  TqelHTTP2_Response TakeResponse();

 protected:
  // The state machine: applies the transition table (raises when it forbids the frame).
  virtual Th2StreamState DoUpdateStreamState(Th2FrameType aFrameType, TqelHTTP2_Frame_Base* aFrame);
  // The parity check of the identifier against the role of the frame's engine.
  virtual void DoCheckStreamIdentifier(Th2FrameType aFrameType, TqelHTTP2_Frame_Base* aFrame);

 private:
  std::unique_ptr<TqelHTTP2Request> FRequest;
  TqelHTTP2_Frame_Data* FFrame_Data = nullptr;
  TqelHTTP2_Frame_Headers* FFrame_Headers = nullptr;
  TqelHTTP2_Frame_PushPromise* FFrame_PushPromise = nullptr;
  int32_t FStreamIdentifier = 0;
  int32_t FAssociatedStream = 0;
  Th2StreamState FStreamState = h2ssIdle;
  TqelHTTP2_FlowWindow FReceiveWindow;
  int64_t FHeaderOctets = 0;
  int64_t FDataReceived = 0;
  int64_t FExpectedLength = -1;
  std::unique_ptr<TObject> FBodyState;
  bool FBodyChecked = false;
};

// The stream table of an engine: the stream responses by identifier, owned. A stream is
// found, added and taken out with one hash look-up. The owner thread alone changes it;
// Count may be read from any thread.
class TqelHTTP2_StreamResponses {
 public:
  TqelHTTP2_StreamResponses() = default;
  TqelHTTP2_StreamResponses(const TqelHTTP2_StreamResponses&) = delete;
  TqelHTTP2_StreamResponses& operator=(const TqelHTTP2_StreamResponses&) = delete;
  // Registers the request sent on a stream: a new stream response in h2ssOpen holding a
  // copy of aRequest; nothing when the stream is already known.
  TqelHTTP2_StreamResponse* AddRequest(int32_t aStreamIdentifier, const TqelHTTP2Request& aRequest);
  // The stream response, or null.
  TqelHTTP2_StreamResponse* GetStream(int32_t aStreamIdentifier) const;
  // Adds a new stream response in state aState (one kept under that identifier is freed).
  TqelHTTP2_StreamResponse* NewStream(int32_t aStreamIdentifier, Th2StreamState aState);
  // Removes and frees the stream response; false when there is none.
  bool DeleteStream(int32_t aStreamIdentifier);
  int Count() const { return FCount.load(std::memory_order_relaxed); }
  // Calls aVisit with every stream response, in no particular order.
  template <class TVisit>
  void ForEach(TVisit aVisit) {
    for (auto& item : FItems) aVisit(*item.second);
  }

 private:
  using TItem = std::pair<const int32_t, std::unique_ptr<TqelHTTP2_StreamResponse>>;
  std::unordered_map<int32_t, std::unique_ptr<TqelHTTP2_StreamResponse>, std::hash<int32_t>,
                     std::equal_to<int32_t>, TRecyclingAllocator<TItem>>
      FItems;
  std::atomic<int> FCount{0};
};
