// The frame engine's header blocks: HEADERS, PUSH_PROMISE and CONTINUATION frames joined
// into blocks, decoded, checked and applied to their streams.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http2/engine/qelHTTP2_Frame.h"
#include "http2/engine/qelHTTP2_FrameInternal.h"

// The decoder rewrites the lines of the block it decodes and cuts the rest: the old lines
// stay, so their strings keep their room for the next block.
template <class T>
void TqelHTTP2_Frame::ClearKeepingLines(T& aFrame) {
  TStringList lines = std::move(aFrame.Headers());
  aFrame.Clear();
  aFrame.Headers() = std::move(lines);
}

void TqelHTTP2_Frame::ProcessHeaders(const uint8_t* aPayload, int aLength) {
  auto* f = Scratch<TqelHTTP2_Frame_Headers>(h2ftHEADERS);
  ClearKeepingLines(*f);
  int start = 0, end = 0;
  f->HeaderBlockBounds(aPayload, aLength, start, end);
  if (f->FEndHeaders)
    HandleHeaderBlock(h2ftHEADERS, FStreamIdentifier, aPayload + start, end - start, 0);
  else
    StartHeaderBlock(h2ftHEADERS, aPayload + start, end - start, 0);
}

void TqelHTTP2_Frame::ProcessPushPromise(const uint8_t* aPayload, int aLength) {
  auto* f = Scratch<TqelHTTP2_Frame_PushPromise>(h2ftPUSH_PROMISE);
  ClearKeepingLines(*f);
  int start = 0, end = 0;
  f->HeaderBlockBounds(aPayload, aLength, start, end);
  if (f->FEndHeaders)
    HandleHeaderBlock(h2ftPUSH_PROMISE, FStreamIdentifier, aPayload + start, end - start,
                      f->FPromisedStreamid);
  else
    StartHeaderBlock(h2ftPUSH_PROMISE, aPayload + start, end - start, f->FPromisedStreamid);
}

void TqelHTTP2_Frame::StartHeaderBlock(Th2FrameType aType, const uint8_t* aFragment, int aLength,
                                       int32_t aPromised) {
  FBlock.Open = true;
  FBlock.FrameType = aType;
  FBlock.StreamIdentifier = FStreamIdentifier;
  FBlock.PromisedStreamIdentifier = aPromised;
  FBlock.Fragment.clear();
  AppendToHeaderBlock(aFragment, aLength);
}

void TqelHTTP2_Frame::AppendToHeaderBlock(const uint8_t* aFragment, int aLength) {
  if (FBlock.Fragment.size() + aLength > static_cast<size_t>(HTTP2_MAX_HEADER_BLOCK_SIZE))
    ConnectionError(h2erENHANCE_YOUR_CALM,
                    Format("Header block larger than %d octets.", HTTP2_MAX_HEADER_BLOCK_SIZE));
  FBlock.Fragment.insert(FBlock.Fragment.end(), aFragment, aFragment + aLength);
}

void TqelHTTP2_Frame::ProcessContinuation(const uint8_t* aPayload, int aLength) {
  auto* f = Scratch<TqelHTTP2_Frame_Continuation>(h2ftCONTINUATION);
  f->ReadPayload(aPayload, aLength);
  DoReadFrameContinuation(f);
  if (!FBlock.Open) return;  // a CONTINUATION opening the connection: nothing to join
  AppendToHeaderBlock(aPayload, aLength);
  if (!f->FEndHeaders) return;
  FBlock.Open = false;
  HandleHeaderBlock(FBlock.FrameType, FBlock.StreamIdentifier, FBlock.Fragment.data(),
                    static_cast<int>(FBlock.Fragment.size()), FBlock.PromisedStreamIdentifier);
}

void TqelHTTP2_Frame::HandleHeaderBlock(Th2FrameType aType, int32_t aStream, const uint8_t* aBlock,
                                        int aLength, int32_t aPromised) {
  if (aType == h2ftHEADERS)
    HandleResponseHeaders(aStream, aBlock, aLength);
  else
    HandlePushPromise(aStream, aBlock, aLength, aPromised);
}

namespace {

enum TBlockKind { bkResponse, bkTrailers, bkPromise };

// Checks one decoded header list as a response, trailers or a promised request (RFC 9113
// sections 8.1 to 8.3) while it is decoded. The first fault is kept; decoding goes on so that
// the HPACK state stays in step.
struct THeaderCheck {
  explicit THeaderCheck(TBlockKind aKind) : Kind(aKind) {}

  TBlockKind Kind;
  std::string Error;
  bool Regular = false;  // a regular field was seen: no pseudo-header may follow
  uint32_t Pseudo = 0;   // pseudo-headers seen (bits)
  int Status = -1;
  int64_t ContentLength = -1;
  int64_t Octets = 0;
  int64_t Plain = 0;  // names and values alone

  void Fail(const std::string& aMsg) {
    if (Error.empty()) Error = aMsg;
  }

  // Names are lower case visible ASCII without '=' (the lines are "name=value"); ':' only
  // opens a pseudo-header. Values carry no NUL, CR or LF.
  static bool GoodName(const std::string& aName) {
    for (size_t i = 0; i < aName.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(aName[i]);
      if (c <= 0x20 || (c >= 'A' && c <= 'Z') || c >= 0x7f || c == '=' || (c == ':' && i > 0))
        return false;
    }
    return true;
  }
  static bool GoodValue(const std::string& aValue) {
    const void* p = aValue.data();
    const size_t n = aValue.size();
    return !std::memchr(p, '\r', n) && !std::memchr(p, '\n', n) && !std::memchr(p, 0, n);
  }
  // Decimal digits, or a list of equal ones ("10, 10"); -1 otherwise.
  static int64_t ParseLength(const std::string& aValue) {
    int64_t result = -1;
    size_t i = 0;
    while (i <= aValue.size()) {
      while (i < aValue.size() && (aValue[i] == ' ' || aValue[i] == '\t')) ++i;
      int64_t n = 0;
      size_t digits = 0;
      for (; i < aValue.size() && aValue[i] >= '0' && aValue[i] <= '9'; ++i, ++digits) {
        if (n > (int64_t{1} << 50)) return -1;
        n = n * 10 + (aValue[i] - '0');
      }
      while (i < aValue.size() && (aValue[i] == ' ' || aValue[i] == '\t')) ++i;
      if (digits == 0 || (result >= 0 && n != result)) return -1;
      result = n;
      if (i == aValue.size()) return result;
      if (aValue[i] != ',') return -1;
      ++i;
    }
    return -1;
  }

  void Field(const std::string& aName, const std::string& aValue, int32_t aSize) {
    Octets += aSize;
    Plain += static_cast<int64_t>(aName.size() + aValue.size());
    if (!GoodName(aName)) return Fail("invalid field name \"" + aName + "\"");
    if (!GoodValue(aValue)) return Fail("CR, LF or NUL in the value of " + aName);
    if (aName[0] == ':') {
      if (Regular) return Fail("pseudo-header " + aName + " after a regular field");
      static const char* const kRequest[] = {":method", ":scheme", ":authority", ":path"};
      int bit = -1;
      if (Kind == bkResponse && aName == ":status") bit = 0;
      if (Kind == bkPromise)
        for (int i = 0; i < 4; ++i)
          if (aName == kRequest[i]) bit = i + 1;
      if (bit < 0) return Fail("unexpected pseudo-header " + aName);
      if (Pseudo & (1u << bit)) return Fail("repeated pseudo-header " + aName);
      Pseudo |= 1u << bit;
      if (bit == 0) {
        if (aValue.size() != 3 || !std::all_of(aValue.begin(), aValue.end(), ::isdigit))
          return Fail(":status is not a three-digit code");
        Status = std::stoi(aValue);
      }
      return;
    }
    Regular = true;
    if (aName == "content-length") {
      const int64_t n = ParseLength(aValue);
      if (n < 0 || (ContentLength >= 0 && n != ContentLength))
        return Fail("invalid content-length");
      ContentLength = n;
    }
  }

  void Finish(bool aEndStream) {
    if (Kind == bkResponse && Status < 0) Fail("no :status");
    if (Kind == bkResponse && Status >= 100 && Status < 200 && aEndStream)
      Fail("an informational response cannot end the stream");
    if (Kind == bkTrailers && !aEndStream)
      Fail("a header block after the response's must end the stream (trailers)");
  }
};

// Lines are reused in place: overwriting keeps their storage.
void SetLine(TStringList& aList, int aIndex, const std::string& aName, const std::string& aValue,
             std::string& aScratch) {
  aScratch.assign(aName);
  aScratch.push_back('=');
  aScratch.append(aValue);
  aList.SetOrAdd(aIndex, aScratch);
}

}  // namespace

int64_t TqelHTTP2_Frame::HeaderListLimit() const {
  return FLocalHeaderListSize == DEFAULT_MAX_HEADER_LIST_SIZE ? HTTP2_MAX_STREAM_HEADER_OCTETS
                                                              : FLocalHeaderListSize;
}

// Decodes a block into aLines, keeping lines only while the stream's budget lasts; the
// whole block is always decoded.
template <class TCheck>
void TqelHTTP2_Frame::DecodeChecked(const uint8_t* aBlock, int aLength, TStringList& aLines,
                                    TCheck& aCheck, int64_t aBudget) {
  int count = 0;
  HPACK().DecodeBlock(aBlock, aLength,
                      [&](const std::string& aName, const std::string& aValue, int32_t aSize) {
                        if (aCheck.Octets + aSize > aBudget) {  // refused anyway: only count
                          aCheck.Octets += aSize;
                          aCheck.Plain += static_cast<int64_t>(aName.size() + aValue.size());
                          return false;
                        }
                        aCheck.Field(aName, aValue, aSize);
                        SetLine(aLines, count++, aName, aValue, FLine);
                        return true;
                      });
  aLines.Truncate(count);
}

namespace {

// Blocks past this size are decoded each time: comparing them would cost about as much.
constexpr int kSameBlockMax = 1024;

// The decoded lines of a response's first final block move to its kept frame once the
// frame's own event has seen them (or the block failed), if the stream still keeps that
// frame then; the decoding list takes a finished list in their place, whose strings the
// next block overwrites without allocating.
struct TMoveLines {
  TqelHTTP2_Frame* Engine;
  TqelHTTP2_Frame_Headers* From;
  int32_t Stream;
  TqelHTTP2_Frame_Headers* To = nullptr;
  std::vector<std::string> Spare;
  void Run() noexcept {
    if (!To) return;
    TqelHTTP2_StreamResponse* s = Engine->GetStream(Stream);
    if (s && s->Frame_Headers() == To) {
      From->Headers().SwapLines(Spare);
      To->Headers().SwapLines(Spare);
    }
    To = nullptr;
  }
  ~TMoveLines() { Run(); }
};

}  // namespace

// The last response header block that decoded without changing the table, with what it
// decoded to: the same octets decode the same way while the table and the decoder's limits
// stay as they were.
struct TqelHTTP2_Frame::TSameResponseBlock {
  TIdBytes Block;
  uint64_t Version = 0;
  int32_t SizeLimit = 0, MaxString = 0, MaxList = 0;
  THeaderCheck Check{bkResponse};  // its kind and findings (a block with a fault is not kept)
  bool HasLines = false;           // the block came twice: its lines are kept
  TStringList Lines;

  // Whether aBlock is this block, to be checked as the same kind under the same table and
  // limits.
  bool Matches(TqelHTTP2_HPACK& aHPACK, TBlockKind aKind, const uint8_t* aBlock,
               int aLength) const {
    return Version == aHPACK.TableVersion() && Check.Kind == aKind &&
           SizeLimit == aHPACK.DynamicTableSizeLimit() && MaxString == aHPACK.MaxStringLength() &&
           MaxList == aHPACK.MaxHeaderListSize() && Block.size() == static_cast<size_t>(aLength) &&
           std::memcmp(Block.data(), aBlock, Block.size()) == 0;
  }
  // Notes a table-neutral block that decoded without a fault: its octets the first time, what
  // it decoded to when it comes a second time (blocks that never repeat cost no copy of their
  // lines).
  void Remember(TqelHTTP2_HPACK& aHPACK, bool aRepeated, const THeaderCheck& aCheck,
                const uint8_t* aBlock, int aLength, const TStringList& aLines) {
    Check = aCheck;
    if (aRepeated) {
      Lines.Assign(&aLines);
      HasLines = true;
      return;
    }
    Block.assign(aBlock, aBlock + aLength);
    Version = aHPACK.TableVersion();
    SizeLimit = aHPACK.DynamicTableSizeLimit();
    MaxString = aHPACK.MaxStringLength();
    MaxList = aHPACK.MaxHeaderListSize();
    HasLines = false;
  }
};

// Made and freed here, where the decode cache is a complete type.
TqelHTTP2_Frame::TqelHTTP2_Frame() {
  DoClearFrame();
}

TqelHTTP2_Frame::~TqelHTTP2_Frame() {
  FLastStream = nullptr;
  FStreams.reset();
  FStreamFrames.reset();
}

// Decodes a response header block, or takes what the same block decoded to last time.
template <class TCheck>
void TqelHTTP2_Frame::DecodeResponseBlock(const uint8_t* aBlock, int aLength, TStringList& aLines,
                                          TCheck& aCheck, int64_t aBudget) {
  TqelHTTP2_HPACK& hpack = HPACK();
  TSameResponseBlock* same = FSameResponse.get();
  const bool repeated = same && same->Matches(hpack, aCheck.Kind, aBlock, aLength);
  if (repeated && same->HasLines && same->Check.Octets <= aBudget) {
    aLines.Assign(&same->Lines);  // over the list's own strings
    aCheck = same->Check;
    return;
  }
  const uint64_t version = hpack.TableVersion();
  DecodeChecked(aBlock, aLength, aLines, aCheck, aBudget);
  if (aLength > kSameBlockMax || hpack.TableVersion() != version || !aCheck.Error.empty() ||
      aCheck.Octets > aBudget)
    return;
  if (!same) {  // made by the first such block
    FSameResponse = std::make_unique<TSameResponseBlock>();
    same = FSameResponse.get();
  }
  same->Remember(hpack, repeated, aCheck, aBlock, aLength, aLines);
}

void TqelHTTP2_Frame::CountHeaderBlock(int aLength, int64_t aPlain) {
  // Only this thread writes the counts: a plain add, published for readers elsewhere.
  FHeaderBlockOctets.store(FHeaderBlockOctets.load(std::memory_order_relaxed) + aLength,
                           std::memory_order_relaxed);
  FHeaderFieldOctets.store(FHeaderFieldOctets.load(std::memory_order_relaxed) + aPlain,
                           std::memory_order_relaxed);
}

// The stream errors of a decoded response block on a live stream.
template <class TCheck>
void TqelHTTP2_Frame::CheckResponseBlock(TqelHTTP2_Frame_Headers* aFrame, TCheck& aCheck,
                                         int64_t aBudget) {
  const int32_t stream = aFrame->StreamIdentifier();
  if (aFrame->FPriority && (aFrame->FStreamDependency & 0x7FFFFFFF) == stream)
    FailStream(h2erPROTOCOL_ERROR, "HEADERS FRAME: a stream cannot depend on itself.", stream);
  aCheck.Finish(aFrame->FEndStream);
  if (!aCheck.Error.empty())
    FailStream(h2erPROTOCOL_ERROR, "Malformed response: " + aCheck.Error + ".", stream);
  if (aCheck.Octets > aBudget)
    FailStream(
        h2erENHANCE_YOUR_CALM,
        Format("Response header list larger than %d octets.", static_cast<int>(HeaderListLimit())),
        stream);
}

// Trailers are appended to the kept response headers; a final block becomes the kept
// response headers (returned, its lines still to move there); informational blocks are
// dropped (null).
template <class TCheck>
TqelHTTP2_Frame_Headers* TqelHTTP2_Frame::ApplyResponseBlock(TqelHTTP2_StreamResponse* aStream,
                                                             TqelHTTP2_Frame_Headers* aFrame,
                                                             const TCheck& aCheck) {
  if (aCheck.Kind == bkTrailers) {
    TqelHTTP2_Frame_Headers* kept = aStream->Frame_Headers();
    kept->Headers().AddStrings(aFrame->Headers());
    kept->FEndStream = true;
    aStream->AddHeaderOctets(aCheck.Octets);
    return nullptr;
  }
  if (aCheck.Status < 200) return nullptr;  // informational
  const int32_t stream = aFrame->StreamIdentifier();
  auto h = std::make_unique<TqelHTTP2_Frame_Headers>(&HPACK(), FFrameRole);
  TqelHTTP2_Frame_Headers* kept = h.get();
  kept->Assign(aFrame);
  kept->SetStreamIdentifier(stream);
  KeepFrame(GetStreamFrameId(stream, h2ftHEADERS), std::move(h));
  aStream->SetFrame_Headers(kept);
  aStream->AddHeaderOctets(aCheck.Octets);
  const bool head = aStream->Frame_PushPromise()
                        ? aStream->Frame_PushPromise()->Method() == h2meHead
                        : aStream->HasRequest() && aStream->Request().Method() == h2meHead;
  const bool noContent = head || aCheck.Status == 204 || aCheck.Status == 304;
  aStream->SetExpectedLength(noContent ? -1 : aCheck.ContentLength);
  return kept;
}

// A block is decoded once. The first final (non-1xx) block becomes the response's headers;
// informational blocks are dropped; one more block, which must end the stream, holds the
// trailers and is appended.
void TqelHTTP2_Frame::HandleResponseHeaders(int32_t aStream, const uint8_t* aBlock, int aLength) {
  auto* f = static_cast<TqelHTTP2_Frame_Headers*>(FScratch[h2ftHEADERS].get());
  f->SetStreamIdentifier(aStream);
  f->FEndHeaders = true;
  TqelHTTP2_StreamResponse* known = GetStream(aStream);
  THeaderCheck check(known && known->Frame_Headers() ? bkTrailers : bkResponse);
  const int64_t budget = HeaderListLimit() - (known ? known->HeaderOctets() : 0);
  DecodeResponseBlock(aBlock, aLength, f->Headers(), check, budget);
  CountHeaderBlock(aLength, check.Plain);
  TqelHTTP2_StreamResponse* s = StreamForFrame(aStream, h2ftHEADERS, f);
  if (!s) return;  // a stream we reset: decoded for the HPACK state only
  CheckResponseBlock(f, check, budget);
  TMoveLines moved{this, f, aStream, nullptr, {}};
  if (TqelHTTP2_Frame_Headers* kept = ApplyResponseBlock(s, f, check)) {
    moved.To = kept;
    moved.Spare = ReuseHeaderLines();
  }
  if (f->FEndStream && s->ExpectedLength() >= 0 && s->DataReceived() != s->ExpectedLength())
    FailStream(h2erPROTOCOL_ERROR, BodyLengthMismatch(s->DataReceived(), s->ExpectedLength(), true),
               aStream);
  DoReadFrameHeaders(f);
  if (f->FEndStream) {
    moved.Run();
    DoReadStreamResponse(s);
  }
}

void TqelHTTP2_Frame::HandlePushPromise(int32_t aStream, const uint8_t* aBlock, int aLength,
                                        int32_t aPromised) {
  auto* f = static_cast<TqelHTTP2_Frame_PushPromise*>(FScratch[h2ftPUSH_PROMISE].get());
  auto pp = std::make_unique<TqelHTTP2_Frame_PushPromise>(&HPACK(), FFrameRole);
  pp->Assign(f);
  pp->FEndHeaders = true;
  pp->FPromisedStreamid = aPromised;
  THeaderCheck check(bkPromise);
  const int64_t budget = HeaderListLimit();
  DecodeChecked(aBlock, aLength, pp->Headers(), check, budget);
  if (!FPushAllowed) ConnectionError(h2erPROTOCOL_ERROR, "PUSH PROMISE FRAME: push is disabled.");
  const int32_t promised = aPromised & 0x7FFFFFFF;
  if (promised == 0 || GetStream(promised) || promised <= FHighestStream[promised & 1])
    ConnectionError(h2erPROTOCOL_ERROR,
                    "PUSH PROMISE FRAME: Promised Stream Identifier is not a new stream.");
  // The associated stream must be one we opened and the server has not finished; a promise
  // on a stream we reset still reserves the promised stream, which we reset too.
  TqelHTTP2_StreamResponse* assoc = GetStream(aStream);
  if (!assoc && IsCancelled(aStream))
    FailStream(h2erCANCEL, "PUSH PROMISE FRAME: the associated stream was reset.", promised);
  if (!assoc || (assoc->StreamState() != h2ssOpen && assoc->StreamState() != h2ssHalfClosedLocal))
    ConnectionError(h2erPROTOCOL_ERROR,
                    "PUSH PROMISE FRAME: the associated stream is neither open nor half-closed "
                    "(local).");
  pp->SetStreamIdentifier(promised);
  TqelHTTP2_StreamResponse* s = StreamForFrame(promised, h2ftPUSH_PROMISE, pp.get());
  s->SetFrame_PushPromise(pp.get());
  s->SetAssociatedStream(aStream);
  TqelHTTP2_Frame_PushPromise* kept = pp.get();
  KeepFrame(PromiseFrameId(aStream, promised), std::move(pp));
  if (!check.Error.empty())
    FailStream(h2erPROTOCOL_ERROR, "Malformed push promise: " + check.Error + ".", promised);
  if (check.Octets > budget)
    FailStream(h2erENHANCE_YOUR_CALM,
               Format("Push promise header list larger than %d octets.",
                      static_cast<int>(HeaderListLimit())),
               promised);
  s->AddHeaderOctets(check.Octets);
  if (FReserved.size() > ReservedStreamLimit())
    FailStream(h2erREFUSED_STREAM, "PUSH PROMISE FRAME: too many promised streams are waiting.",
               promised);
  DoReadFramePushPromise(kept);
}

size_t TqelHTTP2_Frame::ReservedStreamLimit() const {
  return std::min<size_t>(HTTP2_MAX_RESERVED_STREAMS,
                          static_cast<size_t>(std::max(FLocalMaxConcurrentStreams, 0)));
}
