/*
 * Encodes and decodes HTTP/2 frames. Each frame class reads its flags, checks and parses its
 * payload, and appends itself to a byte vector; the base builds frame headers (3-octet length,
 * type, flags, 4-octet stream identifier) and splits payloads at HTTP2_DEFAULT_MAX_FRAME_SIZE.
 * HEADERS and PUSH_PROMISE pass their header blocks through the shared HPACK object, and a HEADERS
 * frame keeps its last encoded block to reuse it while the lines and encoder state match. Free
 * helpers split, lower-case and read header lines, and pool small line vectors per thread and
 * process-wide for reuse. Frame containers map a frame type to its object.
 */
#include "http2/engine/qelHTTP2_Classes.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "http2/engine/qelHTTP2_Helpers.h"
#include "platform/CodePage.h"

namespace {

// Every payload check in this file raises through here with h2errGO_AWAY as the reaction, on
// stream 0 unless the caller names one.
[[noreturn]] void ProtocolError(Th2ErrorCodes aCode, const std::string& aMsg, int32_t aStream = 0) {
  RaiseHTTP2Exception(aCode, aMsg, h2errGO_AWAY, aStream);
}

// Grows the vector before writing, because SetBigEndianValue writes at a position in place.
// Example: 0x00000102 appends 00 00 01 02.
void PutBE32(TIdBytes& out, uint32_t v) {
  const size_t at = out.size();
  out.resize(at + 4);
  SetBigEndianValue(v, static_cast<int>(at), 4, out);
}

// Returns an empty string when no line has that name, which cannot be told apart from an empty
// value.
std::string LineValue(const TStringList& lines, const char* name) {
  const int i = lines.IndexOfName(name);
  return i < 0 ? std::string() : lines.ValueFromIndex(i);
}

}  // namespace

// ---------------------------------------------------------------- base

int32_t TqelHTTP2_Frame_Base::GetNewStreamIdentifier() {
  // Identifiers are never reused: once they would pass 2^31-1 the connection must be replaced.
  if (FNewStreamIdentifier > HTTP2_MAX_WINDOW_SIZE - 2)
    RaiseHTTP2Exception(h2erNO_ERROR,
                        "Stream identifiers are used up: open a new connection for new requests.",
                        h2errGO_AWAY, 0);
  // The limit check runs before the increment, so the counter is unchanged when it throws (with
  // h2erNO_ERROR). Client identifiers are odd from 1 and server identifiers even from 2; each
  // later call adds 2, so a client gets 1, 3, 5.
  if (FNewStreamIdentifier == 0)
    FNewStreamIdentifier = FFrameRole == h2frClient ? 1 : 2;
  else
    FNewStreamIdentifier += 2;
  return FNewStreamIdentifier;
}

// Another frame of any type gives role, stream identifier and length; any other source goes to the
// TPersistent refusal.
void TqelHTTP2_Frame_Base::Assign(const TPersistent* Source) {
  if (auto* f = dynamic_cast<const TqelHTTP2_Frame_Base*>(Source)) {
    FFrameRole = f->FFrameRole;
    FStreamIdentifier = f->FStreamIdentifier;
    FFrameLength = f->FFrameLength;
    return;
  }
  TPersistent::Assign(Source);
}

// The length field is 3 octets, so aLength must fit 24 bits, and the reserved top bit of the
// identifier is masked off. Example: aLength 8 writes 00 00 08, then type, flags and identifier.
// The payload is copied only when it is non-empty and non-null; otherwise its area is left as
// resize made it.
void TqelHTTP2_Frame_Base::AppendFrame(TIdBytes& aOutput, Th2FrameType aFrameType, uint8_t aFlags,
                                       int32_t aStreamIdentifier, const uint8_t* aPayload,
                                       int aLength) {
  const size_t at = aOutput.size();
  aOutput.resize(at + HTTP2_FRAME_HEADER_SIZE + aLength);
  SetBigEndianValue(aLength, static_cast<int>(at), 3, aOutput);
  aOutput[at + 3] = static_cast<uint8_t>(aFrameType);
  aOutput[at + 4] = aFlags;
  SetBigEndianValue(static_cast<uint32_t>(aStreamIdentifier) & 0x7FFFFFFF, static_cast<int>(at) + 5,
                    4, aOutput);
  if (aLength > 0 && aPayload)
    std::memcpy(aOutput.data() + at + HTTP2_FRAME_HEADER_SIZE, aPayload, aLength);
}

// Every frame gets aFlags except the last, which gets aLastFlags; a payload of 2.5 times the limit
// gives three frames. The do-loop writes one empty frame for a zero-length payload, so a last flag
// such as END_STREAM can still be sent.
void TqelHTTP2_Frame_Base::DoWriteFrame(int aPayloadLength, Th2FrameType aFrameType,
                                        TIdBytes& aOutput, const uint8_t* aPayload,
                                        int32_t aStreamIdentifier, uint8_t aFlags,
                                        uint8_t aLastFlags) {
  int pos = 0;
  do {
    const int chunk = std::min(aPayloadLength - pos, HTTP2_DEFAULT_MAX_FRAME_SIZE);
    const bool last = pos + chunk == aPayloadLength;
    AppendFrame(aOutput, aFrameType, last ? aLastFlags : aFlags, aStreamIdentifier, aPayload + pos,
                chunk);
    pos += chunk;
  } while (pos < aPayloadLength);
}

void TqelHTTP2_Frame_Base::NotWritable() const {
  throw Exception(ClassName() + " does not write frames");
}

// Finds the body between the optional pad-length octet and the trailing padding, after making sure
// the aFixed octets of fixed fields fit. Example: padded, length 10, first octet 3, aFixed 0 gives
// start 1 and end 7.
void TqelHTTP2_Frame_Base::PaddedBounds(const uint8_t* aPayload, int aLength, bool aPadded,
                                        int aFixed, int& aStart, int& aEnd,
                                        int32_t& aPadLength) const {
  aPadLength = 0;
  aStart = 0;
  if (aPadded) {
    // An empty payload is rejected before its first octet is read, and so is a pad length that is
    // not below the payload length.
    if (aLength < 1 || aPayload[0] >= aLength)
      ProtocolError(h2erPROTOCOL_ERROR, "Padding Length is invalid.");
    aPadLength = aPayload[0];
    aStart = 1;
  }
  if (aLength - aStart < aFixed)
    ProtocolError(h2erFRAME_SIZE_ERROR,
                  Format("%s FRAME: Payload too short.", FrameTypeName(FrameType())));
  aEnd = aLength - aPadLength;
  // This catches padding that reaches into the fixed fields. Example: length 8, pad 5, aFixed 5
  // passes the first test (7 >= 5), but end 3 is below 6.
  if (aEnd < aStart + aFixed) ProtocolError(h2erPROTOCOL_ERROR, "Padding Length is invalid.");
}

// ---------------------------------------------------------------- DATA

void TqelHTTP2_Frame_Data::SetStream(TStream* aStream) {
  // Clears first, so a null stream leaves an empty body. Otherwise the whole stream is taken from
  // position 0, wherever it stood, and the frame is marked to end the stream.
  FData.clear();
  if (!aStream) return;
  aStream->SetPosition(0);
  FData = aStream->ReadRemaining();
  FEndStream = true;
}

std::string TqelHTTP2_Frame_Data::DataString() const {
  return BytesToUTF8String(FData);
}

void TqelHTTP2_Frame_Data::Assign(const TPersistent* Source) {
  // Only the flags travel; the body and the pad length stay as they were.
  if (auto* f = FastCast<const TqelHTTP2_Frame_Data>(Source)) {
    FEndStream = f->FEndStream;
    FPadded = f->FPadded;
    return;
  }
  TqelHTTP2_Frame_Base::Assign(Source);
}

void TqelHTTP2_Frame_Data::DoReadFlags(uint8_t aFlags) {
  FEndStream = aFlags & HTTP2_FLAG_END_STREAM;
  FPadded = aFlags & HTTP2_FLAG_PADDED;
}

void TqelHTTP2_Frame_Data::DoValidatePayload(const uint8_t* aPayload, int aLength) {
  int start, end;
  int32_t pad;
  // Only the padding checks run here; the bounds they compute are discarded.
  PaddedBounds(aPayload, aLength, FPadded, 0, start, end, pad);
}

void TqelHTTP2_Frame_Data::DoReadPayload(const uint8_t* aPayload, int aLength) {
  int start, end;
  PaddedBounds(aPayload, aLength, FPadded, 0, start, end, FPadLength);
  // The body excludes the pad-length octet and the padding, and FPadLength keeps the received pad
  // length.
  FData.assign(aPayload + start, aPayload + end);
}

// Padded bodies are split here rather than by DoWriteFrame, because each frame needs its own
// pad-length octet and padding within the frame size limit.
void TqelHTTP2_Frame_Data::DoWriteBytes(TIdBytes& aOutput) {
  const uint8_t lastFlags = FEndStream ? HTTP2_FLAG_END_STREAM : 0;
  if (!FPadded) {
    DoWriteFrame(static_cast<int>(FData.size()), h2ftDATA, aOutput, FData.data(), FStreamIdentifier,
                 0, lastFlags);
    return;
  }
  // The pad is clamped to one octet's range, and room is the body space left per frame. Example:
  // pad 10 leaves HTTP2_DEFAULT_MAX_FRAME_SIZE - 11 body octets per frame.
  const int pad = std::clamp(FPadLength, 0, 255);
  const int room = HTTP2_DEFAULT_MAX_FRAME_SIZE - 1 - pad;
  const int total = static_cast<int>(FData.size());
  TIdBytes payload;
  int pos = 0;
  // As in DoWriteFrame, an empty body still yields one frame, holding the pad octet and the
  // padding.
  do {
    const int chunk = std::min(total - pos, room);
    payload.assign(1, static_cast<uint8_t>(pad));
    payload.insert(payload.end(), FData.begin() + pos, FData.begin() + pos + chunk);
    payload.resize(payload.size() + pad, 0);
    pos += chunk;
    // Every frame carries PADDED; END_STREAM goes only on the frame that reaches the end of the
    // body.
    const uint8_t flags = HTTP2_FLAG_PADDED | (pos == total ? lastFlags : 0);
    AppendFrame(aOutput, h2ftDATA, flags, FStreamIdentifier, payload.data(),
                static_cast<int>(payload.size()));
  } while (pos < total);
}

// ---------------------------------------------------------------- HEADERS

TStringList& TqelHTTP2_Frame_Headers::Headers() {
  if (!FHeaders) FHeaders = std::make_unique<TStringList>();
  return *FHeaders;
}

// Returns 0 when there is no usable :status line (see HeaderLinesStatus).
int TqelHTTP2_Frame_Headers::Status() const {
  return HeaderLinesStatus(Headers());
}

std::string TqelHTTP2_Frame_Headers::Location() const {
  return LineValue(Headers(), "location");
}

void TqelHTTP2_Frame_Headers::Assign(const TPersistent* Source) {
  // Only the flags travel. The header lines, the padding and priority values, and the cached
  // encoded block stay as they were.
  if (auto* f = FastCast<const TqelHTTP2_Frame_Headers>(Source)) {
    FEndHeaders = f->FEndHeaders;
    FEndStream = f->FEndStream;
    FPadded = f->FPadded;
    FPriority = f->FPriority;
    return;
  }
  TqelHTTP2_Frame_Base::Assign(Source);
}

// Keeps the list object, the flags and the cached block. The next DoWriteBytes compares the lines
// to decide whether the block can be reused.
void TqelHTTP2_Frame_Headers::DoClear() {
  Headers().Clear();
  FPadLength = FStreamDependency = FWeight = 0;
}

void TqelHTTP2_Frame_Headers::DoReadFlags(uint8_t aFlags) {
  FEndStream = aFlags & HTTP2_FLAG_END_STREAM;
  FEndHeaders = aFlags & HTTP2_FLAG_END_HEADERS;
  FPadded = aFlags & HTTP2_FLAG_PADDED;
  FPriority = aFlags & HTTP2_FLAG_PRIORITY;
}

// With PRIORITY, the five fixed octets (4-octet dependency, then weight) follow the pad-length
// octet and are consumed here, so the HPACK block starts after them.
void TqelHTTP2_Frame_Headers::HeaderBlockBounds(const uint8_t* aPayload, int aLength, int& aStart,
                                                int& aEnd) {
  PaddedBounds(aPayload, aLength, FPadded, FPriority ? 5 : 0, aStart, aEnd, FPadLength);
  if (FPriority) {
    FStreamDependency = GetBigEndianValue(aPayload, 4, aStart);
    FWeight = aPayload[aStart + 4];
    aStart += 5;
  }
}

void TqelHTTP2_Frame_Headers::DoValidatePayload(const uint8_t* aPayload, int aLength) {
  int start, end;
  int32_t pad;
  // Runs the same checks as reading, with 5 fixed octets when PRIORITY is set; the bounds are
  // discarded.
  PaddedBounds(aPayload, aLength, FPadded, FPriority ? 5 : 0, start, end, pad);
}

void TqelHTTP2_Frame_Headers::DoReadPayload(const uint8_t* aPayload, int aLength) {
  int start, end;
  HeaderBlockBounds(aPayload, aLength, start, end);
  // Only the octets between start and end reach the decoder; the padding never does. The checks of
  // PaddedBounds run again inside HeaderBlockBounds, so this also works on a frame that was not
  // validated first.
  FHPACK->Decode(aPayload, start, end, Headers());
}

// Splits at the first colon after an optional leading colon, so ":path: /x" gives ":path" and "
// /x". The name also ends at the first white space before that colon ("Host : a" gives "Host").
// The value is left untrimmed, and a line without a colon has an empty value.
void SplitHeaderLine(std::string_view aLine, std::string_view& aName, std::string_view& aValue) {
  const size_t from = !aLine.empty() && aLine[0] == ':' ? 1 : 0;
  const size_t colon = aLine.find(':', from);
  size_t nameEnd = std::min(colon, aLine.size());
  for (size_t i = from; i < nameEnd; ++i)
    if (aLine[i] == ' ' || (aLine[i] >= '\t' && aLine[i] <= '\r')) {
      nameEnd = i;
      break;
    }
  aName = aLine.substr(0, nameEnd);
  aValue = colon == std::string_view::npos ? std::string_view() : aLine.substr(colon + 1);
}

int HeaderLinesStatus(const TStringList& aLines) {
  // A response's pseudo-header comes first: looked at before the list is searched.
  const std::string& sep = aLines.NameValueSeparator();
  const bool first = !sep.empty() && aLines.Count() > 0 &&
                     aLines[0].compare(0, 7, ":status") == 0 &&
                     aLines[0].compare(7, sep.size(), sep) == 0;
  const int i = first ? 0 : aLines.IndexOfName(":status");
  if (i < 0) return 0;
  // The value starts after the 7 characters of ":status" (sizeof also counts the terminating zero)
  // and the separator. Example: with separator "=", ":status=200" gives 200.
  const std::string_view v = std::string_view(aLines[i]).substr(sizeof(":status") - 1 + sep.size());
  // A result of 0 stands alike for a missing, empty, overlong or non-digit value.
  if (v.empty() || v.size() > 9) return 0;
  int status = 0;  // at most 9 digits: no overflow
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

// Fills an existing entry, so its strings can reuse their storage from write to write (see FFields
// in DoWriteBytes). Ordinary names are lower-cased in ASCII, and names starting with ':' are kept
// as written. Example: "Content-Type:text/html" gives "content-type" and "text/html". The field is
// never marked sensitive.
void HeaderLineToField(std::string_view aLine, TqelHTTP2_TableEntry& aField) {
  std::string_view name, value;
  SplitHeaderLine(aLine, name, value);
  aField.FName.assign(name);
  if (name.empty() || name[0] != ':')
    for (char& c : aField.FName)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  aField.FValue.assign(TrimView(value));
  aField.FSensitive = false;
}

TqelHTTP2_TableEntry HeaderLineToField(const std::string& aLine) {
  TqelHTTP2_TableEntry field;
  HeaderLineToField(aLine, field);
  return field;
}

namespace {

// Limits of the pools: the shared one keeps at most 256 lists, and only lists of 1 to 32 lines
// whose string capacities add up to at most 4096 octets are kept at all.
constexpr size_t kKeptListsMax = 256;
constexpr size_t kKeptLinesMax = 32;
constexpr size_t kKeptOctetsMax = 4096;

// The process-wide pool of spare line vectors, guarded by Lock.
struct TKeptLines {
  std::mutex Lock;
  std::vector<std::vector<std::string>> Lists;
};

TKeptLines& KeptLines() {
  static TKeptLines* kept = new TKeptLines;  // never freed: used until the last thread ends
  return *kept;
}

// Each thread first keeps and takes lists of its own, without a lock (with nosync delivery
// the reader thread both writes the lists and takes them back); the shared store takes what
// one thread gives up and another needs.
constexpr size_t kLocalListsMax = 32;
thread_local std::vector<std::vector<std::string>> tKeptHere;

}  // namespace

// Capacity rather than size is summed, because the kept strings carry their allocated storage. The
// thread's own pool fills first, up to kLocalListsMax, then the shared one; when both are full, or
// the list is refused, aLines is left as it was.
void KeepHeaderLines(std::vector<std::string>&& aLines) {
  // Only small lists: a large one would hold its memory for as long as the process runs.
  if (aLines.empty() || aLines.size() > kKeptLinesMax) return;
  size_t octets = 0;
  for (const std::string& line : aLines) octets += line.capacity();
  if (octets > kKeptOctetsMax) return;
  if (tKeptHere.size() < kLocalListsMax) {
    tKeptHere.push_back(std::move(aLines));
    return;
  }
  TKeptLines& kept = KeptLines();
  std::lock_guard<std::mutex> lock(kept.Lock);
  if (kept.Lists.size() < kKeptListsMax) kept.Lists.push_back(std::move(aLines));
}

// Takes the most recently kept vector, from the thread's own pool first and then the shared one.
// Returns an empty vector when both pools are empty.
std::vector<std::string> ReuseHeaderLines() {
  if (!tKeptHere.empty()) {
    std::vector<std::string> lines = std::move(tKeptHere.back());
    tKeptHere.pop_back();
    return lines;
  }
  TKeptLines& kept = KeptLines();
  std::lock_guard<std::mutex> lock(kept.Lock);
  if (kept.Lists.empty()) return {};
  std::vector<std::string> lines = std::move(kept.Lists.back());
  kept.Lists.pop_back();
  return lines;
}

// The list's lines are swapped with an empty vector, which leaves the list empty, and are then
// offered to the pool.
void KeepHeaderLines(TStringList& aList) {
  std::vector<std::string> lines;
  aList.SwapLines(lines);
  KeepHeaderLines(std::move(lines));
}

// The list's previous lines end up in the local vector and are released with it.
void ReuseHeaderLines(TStringList& aList) {
  std::vector<std::string> lines = ReuseHeaderLines();
  aList.SwapLines(lines);
}

namespace {

// Never use more table than the peer allows (its SETTINGS_HEADER_TABLE_SIZE): shrinking is
// announced at the start of the next block. Past 90% use, grow the table back to that limit,
// or halve it (which evicts and announces the new size).
void FitDynamicTable(TqelHTTP2_HPACK& aHPACK) {
  // Example with a limit of 4096: at size 4096 with 3700 used (above 3686), the table is halved to
  // 2048. Later, at 2048 with more than 1843 used, it grows back to 4096, because the size is
  // below the limit.
  if (aHPACK.DynamicTableSize() > aHPACK.DynamicTableSizeLimit())
    aHPACK.SetDynamicTableSize(aHPACK.DynamicTableSizeLimit());
  const int32_t max = aHPACK.DynamicTableSize();
  if (aHPACK.DynamicTableUsedSize() > static_cast<int32_t>(0.9 * max))
    aHPACK.SetDynamicTableSize(max < aHPACK.DynamicTableSizeLimit()
                                   ? aHPACK.DynamicTableSizeLimit()
                                   : static_cast<int32_t>(0.5 * max));
}

}  // namespace

void TqelHTTP2_Frame_Headers::DoWriteBytes(TIdBytes& aOutput) {
  // The identifier is taken first: when there is none left, the encoder state stays untouched.
  const int32_t stream = GetNewStreamIdentifier();
  // Runs before the cache test below, which refuses reuse while a size update is pending.
  FitDynamicTable(*FHPACK);
  // The block is encoded in place behind room for its frame header.
  const size_t at = aOutput.size();
  int used = 0, encoded = 0;
  const uint64_t version = FHPACK->TableVersion();
  // A cached block is reused only when it came from this same encoder and the table is unchanged
  // since (TableVersion). The Huffman strategy must also match, no size update may be pending and
  // the lines must be identical, because any difference changes the octets this encoder would
  // produce.
  const bool same = FSame && FSame->HPACK == FHPACK && FSame->Version == version &&
                    FSame->Huffman == FHPACK->HuffmanStrategy() && !FHPACK->SizeUpdatePending() &&
                    FSame->Lines == Headers().Lines();
  if (same) {
    // Reserving first makes room for the header and the copied block in one allocation;
    // FrameHeaderBlock fills in the header octets.
    aOutput.reserve(at + HTTP2_FRAME_HEADER_SIZE + FSame->Block.size());
    aOutput.resize(at + HTTP2_FRAME_HEADER_SIZE);
    aOutput.insert(aOutput.end(), FSame->Block.begin(), FSame->Block.end());
    used = static_cast<int>(FSame->Block.size());
  } else {
    // FFields is kept across writes and refilled entry by entry, so its strings keep their
    // storage.
    FFields.resize(static_cast<size_t>(Headers().Count()));
    for (size_t i = 0; i < FFields.size(); ++i)
      HeaderLineToField(Headers()[static_cast<int>(i)], FFields[i]);
    const bool announces = FHPACK->SizeUpdatePending();
    // The block is written from the offset after the header room, and used returns its length,
    // which FrameHeaderBlock frames.
    FHPACK->Encode(aOutput, static_cast<int>(at + HTTP2_FRAME_HEADER_SIZE), FFields, used, encoded);
    // A block is cached only when encoding announced no size update and left the table version
    // unchanged; such a block depends only on the lines and on the encoder state that the test
    // above compares.
    if (!announces && FHPACK->TableVersion() == version) {
      if (!FSame) FSame = std::make_unique<TSameBlock>();
      FSame->HPACK = FHPACK;
      FSame->Version = version;
      FSame->Huffman = FHPACK->HuffmanStrategy();
      FSame->Lines = Headers().Lines();
      const auto block = static_cast<std::ptrdiff_t>(at + HTTP2_FRAME_HEADER_SIZE);
      FSame->Block.assign(aOutput.begin() + block, aOutput.end());
    }
  }
  // The identifier is stored only after encoding, so the frame keeps its previous one if Encode
  // throws.
  FStreamIdentifier = stream;
  FrameHeaderBlock(aOutput, at, used, FEndStream ? HTTP2_FLAG_END_STREAM : 0, FEndHeaders, stream);
}

// When the block fits one frame, the header goes into the reserved room. Otherwise it is sent as a
// HEADERS frame of exactly the limit followed by CONTINUATION frames; END_STREAM is set only on
// HEADERS and END_HEADERS only on the last frame. Example: a block of twice the limit plus 100
// gives HEADERS, CONTINUATION, then CONTINUATION of 100 octets.
void TqelHTTP2_Frame_Headers::FrameHeaderBlock(TIdBytes& aOutput, size_t aAt, int aUsed,
                                               uint8_t aFlags, bool aEndHeaders, int32_t aStream) {
  if (aUsed <= HTTP2_DEFAULT_MAX_FRAME_SIZE) {
    if (aEndHeaders) aFlags |= HTTP2_FLAG_END_HEADERS;
    SetBigEndianValue(aUsed, static_cast<int>(aAt), 3, aOutput);
    aOutput[aAt + 3] = static_cast<uint8_t>(h2ftHEADERS);
    aOutput[aAt + 4] = aFlags;
    SetBigEndianValue(static_cast<uint32_t>(aStream) & 0x7FFFFFFF, static_cast<int>(aAt) + 5, 4,
                      aOutput);
    return;
  }
  // Larger than a frame: HEADERS, then CONTINUATION frames.
  const TIdBytes block(aOutput.begin() + static_cast<std::ptrdiff_t>(aAt + HTTP2_FRAME_HEADER_SIZE),
                       aOutput.end());
  // Cuts back to aAt, so the reserved room and the in-place block are replaced by the frames
  // appended below.
  aOutput.resize(aAt);
  const int total = static_cast<int>(block.size());
  int pos = HTTP2_DEFAULT_MAX_FRAME_SIZE;
  AppendFrame(aOutput, h2ftHEADERS, aFlags, aStream, block.data(), pos);
  while (pos < total) {
    const int chunk = std::min(total - pos, HTTP2_DEFAULT_MAX_FRAME_SIZE);
    const bool last = pos + chunk == total;
    AppendFrame(aOutput, h2ftCONTINUATION, last && aEndHeaders ? HTTP2_FLAG_END_HEADERS : 0,
                aStream, block.data() + pos, chunk);
    pos += chunk;
  }
}

// ---------------------------------------------------------------- PRIORITY, RST_STREAM

void TqelHTTP2_Frame_Priority::Assign(const TPersistent* Source) {
  if (auto* f = dynamic_cast<const TqelHTTP2_Frame_Priority*>(Source)) {
    FStreamDependency = f->FStreamDependency;
    FWeight = f->FWeight;
    return;
  }
  TqelHTTP2_Frame_Base::Assign(Source);
}

void TqelHTTP2_Frame_Priority::DoValidatePayload(const uint8_t*, int aLength) {
  // A PRIORITY payload is exactly 5 octets, and the error names the frame's stream.
  if (aLength != 5) ProtocolError(h2erFRAME_SIZE_ERROR, "Frame Size Error.", FStreamIdentifier);
}

void TqelHTTP2_Frame_Priority::DoReadPayload(const uint8_t* aPayload, int aLength) {
  // Repeats the length check, so reading works without a prior validation. The dependency is the
  // first four octets as GetBigEndianValue returns them, and the weight is the fifth.
  DoValidatePayload(aPayload, aLength);
  FStreamDependency = GetBigEndianValue(aPayload, 4, 0);
  FWeight = aPayload[4];
}

void TqelHTTP2_Frame_RSTStream::Assign(const TPersistent* Source) {
  if (auto* f = dynamic_cast<const TqelHTTP2_Frame_RSTStream*>(Source)) {
    FErrorCode = f->FErrorCode;
    return;
  }
  TqelHTTP2_Frame_Base::Assign(Source);
}

void TqelHTTP2_Frame_RSTStream::DoValidatePayload(const uint8_t*, int aLength) {
  if (aLength != 4) ProtocolError(h2erFRAME_SIZE_ERROR, "Frame Size Error.", FStreamIdentifier);
}

void TqelHTTP2_Frame_RSTStream::DoReadPayload(const uint8_t* aPayload, int aLength) {
  // The length is checked here as well, as for PRIORITY.
  DoValidatePayload(aPayload, aLength);
  FErrorCode = GetBigEndianValue(aPayload, 4, 0);
}

void TqelHTTP2_Frame_RSTStream::DoWriteBytes(TIdBytes& aOutput) {
  TIdBytes payload;
  // The error code is sent as four big-endian octets on the frame's own stream, with no flags.
  PutBE32(payload, static_cast<uint32_t>(FErrorCode));
  AppendFrame(aOutput, h2ftRST_STREAM, 0, FStreamIdentifier, payload.data(), 4);
}

// ---------------------------------------------------------------- SETTINGS

void TqelHTTP2_Frame_Settings::Assign(const TPersistent* Source) {
  if (auto* f = dynamic_cast<const TqelHTTP2_Frame_Settings*>(Source)) {
    FACK = f->FACK;
    CopyHTTP2Settings(*this, *f);
    return;
  }
  TqelHTTP2_Frame_Base::Assign(Source);
}

void TqelHTTP2_Frame_Settings::DoClear() {
  // Resets the values to a default-constructed TqelHTTP2_SettingsValues and forgets which
  // identifiers were received; FACK is left as it was.
  CopyHTTP2Settings(*this, TqelHTTP2_SettingsValues{});  // the defaults
  FPresent = 0;
}

void TqelHTTP2_Frame_Settings::DoValidatePayload(const uint8_t*, int aLength) {
  // An ACK must be empty; any other payload is a whole number of 6-octet entries, so 18 octets
  // hold three.
  if (FACK) {
    if (aLength != 0)
      ProtocolError(h2erFRAME_SIZE_ERROR,
                    "When Settings FRAME has ACK enabled, payload must be empty.");
  } else if (aLength % 6 != 0) {
    ProtocolError(h2erFRAME_SIZE_ERROR, "SETTINGS FRAME: Payload must be multiple of 6 octets.");
  }
}

void TqelHTTP2_Frame_Settings::DoReadPayload(const uint8_t* aPayload, int aLength) {
  DoValidatePayload(aPayload, aLength);
  // Entries apply in order, so a repeated identifier keeps its last value. Each value is stored
  // before its range check, so an invalid value is already in its field when the error is raised.
  for (int at = 0; at + 6 <= aLength; at += 6) {
    const int id = GetBigEndianValue(aPayload, 2, at);
    const int32_t value = GetBigEndianValue(aPayload, 4, at + 2);
    // flag is the lowest octet of the 4-octet value; ENABLE_PUSH also rejects any value other than
    // 0 or 1.
    const bool flag = aPayload[at + 5] != 0;
    // Records identifiers 0 to 31 as bits (identifier 4 sets 0x10); larger identifiers are not
    // recorded.
    if (id < 32) FPresent |= 1u << id;
    switch (id) {
      case SETTINGS_HEADER_TABLE_SIZE:
        FHeaderTableSize = value;
        break;
      case SETTINGS_ENABLE_PUSH:
        FEnablePush = flag;
        if (value != 0 && value != 1) ProtocolError(h2erPROTOCOL_ERROR, "Invalid Enable Push");
        break;
      case SETTINGS_MAX_CONCURRENT_STREAMS:
        FMaxConcurrentStreams = value;
        break;
      case SETTINGS_INITIAL_WINDOW_SIZE:
        FInitialWindowSize = value;
        if (value < 0) ProtocolError(h2erFLOW_CONTROL_ERROR, "Invalid Initial Window Size");
        break;
      case SETTINGS_MAX_FRAME_SIZE:
        FMaxFrameSize = value;
        if (value < HTTP2_DEFAULT_MAX_FRAME_SIZE || value > HTTP2_MAX_MAX_FRAME_SIZE)
          ProtocolError(h2erPROTOCOL_ERROR, "Invalid Max Frame Size");
        break;
      case SETTINGS_MAX_HEADER_LIST_SIZE:
        FMaxHeaderListSize = value;
        break;
      case SETTINGS_ENABLE_CONNECT_PROTOCOL:
        FEnableConnectProtocol = flag;
        break;
      default:
        break;  // unknown identifiers are skipped
    }
  }
}

// Sends only values that differ from their defaults, push only when it is disabled and connect
// protocol only when it is enabled; an ACK carries no entries. Example: push off plus a changed
// frame size gives a 12-octet payload, (2,0) then (5,size).
void TqelHTTP2_Frame_Settings::DoWriteBytes(TIdBytes& aOutput) {
  TIdBytes payload;
  auto entry = [&](uint16_t id, uint32_t value) {
    payload.push_back(static_cast<uint8_t>(id >> 8));
    payload.push_back(static_cast<uint8_t>(id));
    PutBE32(payload, value);
  };
  if (!FACK) {
    if (FHeaderTableSize != DEFAULT_HEADER_TABLE_SIZE) entry(1, FHeaderTableSize);
    if (!FEnablePush) entry(2, 0);
    if (FMaxConcurrentStreams != DEFAULT_MAX_CONCURRENT_STREAMS) entry(3, FMaxConcurrentStreams);
    if (FInitialWindowSize != DEFAULT_INITIAL_WINDOW_SIZE) entry(4, FInitialWindowSize);
    if (FMaxFrameSize != DEFAULT_MAX_FRAME_SIZE) entry(5, FMaxFrameSize);
    if (FMaxHeaderListSize != DEFAULT_MAX_HEADER_LIST_SIZE) entry(6, FMaxHeaderListSize);
    if (FEnableConnectProtocol) entry(8, 1);
  }
  // SETTINGS always goes on stream 0.
  AppendFrame(aOutput, h2ftSETTINGS, FACK ? HTTP2_FLAG_ACK : 0, 0, payload.data(),
              static_cast<int>(payload.size()));
}

// ---------------------------------------------------------------- PUSH_PROMISE

TStringList& TqelHTTP2_Frame_PushPromise::Headers() {
  if (!FHeaders) FHeaders = std::make_unique<TStringList>();
  return *FHeaders;
}

// Compares :method exactly with H2MethodNames and returns the matching index; an unknown or
// missing method reads as h2meHead.
Th2Methods TqelHTTP2_Frame_PushPromise::Method() const {
  const std::string v = LineValue(Headers(), ":method");
  for (size_t i = 0; i < H2MethodNames.size(); ++i)
    if (v == H2MethodNames[i]) return static_cast<Th2Methods>(i);
  return h2meHead;
}

std::string TqelHTTP2_Frame_PushPromise::URL() const {
  return LineValue(Headers(), ":path");
}

void TqelHTTP2_Frame_PushPromise::Assign(const TPersistent* Source) {
  if (auto* f = dynamic_cast<const TqelHTTP2_Frame_PushPromise*>(Source)) {
    FEndHeaders = f->FEndHeaders;
    FPadded = f->FPadded;
    return;
  }
  TqelHTTP2_Frame_Base::Assign(Source);
}

void TqelHTTP2_Frame_PushPromise::DoClear() {
  FPadLength = FPromisedStreamid = 0;
  Headers().Clear();
}

void TqelHTTP2_Frame_PushPromise::DoReadFlags(uint8_t aFlags) {
  FEndHeaders = aFlags & HTTP2_FLAG_END_HEADERS;
  FPadded = aFlags & HTTP2_FLAG_PADDED;
}

void TqelHTTP2_Frame_PushPromise::HeaderBlockBounds(const uint8_t* aPayload, int aLength,
                                                    int& aStart, int& aEnd) {
  // The four fixed octets of the promised stream identifier come before the header block and are
  // stored as read.
  PaddedBounds(aPayload, aLength, FPadded, 4, aStart, aEnd, FPadLength);
  FPromisedStreamid = GetBigEndianValue(aPayload, 4, aStart);
  aStart += 4;
}

void TqelHTTP2_Frame_PushPromise::DoValidatePayload(const uint8_t* aPayload, int aLength) {
  int start, end;
  int32_t pad;
  PaddedBounds(aPayload, aLength, FPadded, 4, start, end, pad);
}

void TqelHTTP2_Frame_PushPromise::DoReadPayload(const uint8_t* aPayload, int aLength) {
  int start, end;
  HeaderBlockBounds(aPayload, aLength, start, end);
  FHPACK->Decode(aPayload, start, end, Headers());
}

// ---------------------------------------------------------------- PING, GOAWAY

void TqelHTTP2_Frame_Ping::Assign(const TPersistent* Source) {
  if (auto* f = dynamic_cast<const TqelHTTP2_Frame_Ping*>(Source)) {
    FACK = f->FACK;
    return;
  }
  TqelHTTP2_Frame_Base::Assign(Source);
}

void TqelHTTP2_Frame_Ping::DoValidatePayload(const uint8_t*, int aLength) {
  // A wrong PING length throws a plain Exception rather than going through ProtocolError.
  if (aLength != 8) throw Exception("Invalid Ping Frame Payload.");
}

void TqelHTTP2_Frame_Ping::DoReadPayload(const uint8_t* aPayload, int aLength) {
  DoValidatePayload(aPayload, aLength);
  // DoWriteBytes sends these same eight octets, with ACK when FACK is set.
  std::memcpy(FPayLoad.data(), aPayload, 8);
}

void TqelHTTP2_Frame_Ping::DoWriteBytes(TIdBytes& aOutput) {
  AppendFrame(aOutput, h2ftPING, FACK ? HTTP2_FLAG_ACK : 0, 0, FPayLoad.data(), 8);
}

void TqelHTTP2_Frame_GoAway::Assign(const TPersistent* Source) {
  if (auto* f = dynamic_cast<const TqelHTTP2_Frame_GoAway*>(Source)) {
    FAdditionalDebugData = f->FAdditionalDebugData;
    FErrorCode = f->FErrorCode;
    FLastStreamid = f->FLastStreamid;
    return;
  }
  TqelHTTP2_Frame_Base::Assign(Source);
}

void TqelHTTP2_Frame_GoAway::DoClear() {
  FLastStreamid = FErrorCode = 0;
  FAdditionalDebugData.clear();
}

void TqelHTTP2_Frame_GoAway::DoValidatePayload(const uint8_t*, int aLength) {
  // Only the last stream identifier and the error code are required; anything after them is debug
  // data.
  if (aLength < 8)
    ProtocolError(h2erFRAME_SIZE_ERROR, "GO AWAY FRAME: Payload must be at least 8 octets.");
}

void TqelHTTP2_Frame_GoAway::DoReadPayload(const uint8_t* aPayload, int aLength) {
  DoValidatePayload(aPayload, aLength);
  FLastStreamid = GetBigEndianValue(aPayload, 4, 0);
  FErrorCode = GetBigEndianValue(aPayload, 4, 4);
  // The debug data is the remaining octets as a raw string, and may be empty.
  FAdditionalDebugData.assign(reinterpret_cast<const char*>(aPayload) + 8, aLength - 8);
}

void TqelHTTP2_Frame_GoAway::DoWriteBytes(TIdBytes& aOutput) {
  TIdBytes payload;
  // The reserved top bit is masked off the last stream identifier.
  PutBE32(payload, static_cast<uint32_t>(FLastStreamid) & 0x7FFFFFFF);
  PutBE32(payload, static_cast<uint32_t>(FErrorCode));
  payload.insert(payload.end(), FAdditionalDebugData.begin(), FAdditionalDebugData.end());
  AppendFrame(aOutput, h2ftGOAWAY, 0, 0, payload.data(), static_cast<int>(payload.size()));
}

// ---------------------------------------------------------------- WINDOW_UPDATE, CONTINUATION

void TqelHTTP2_Frame_WindowUpdate::Assign(const TPersistent* Source) {
  if (auto* f = dynamic_cast<const TqelHTTP2_Frame_WindowUpdate*>(Source)) {
    FWindowSizeIncrement = f->FWindowSizeIncrement;
    return;
  }
  TqelHTTP2_Frame_Base::Assign(Source);
}

void TqelHTTP2_Frame_WindowUpdate::DoValidatePayload(const uint8_t* aPayload, int aLength) {
  if (aLength == 0)
    ProtocolError(h2erFRAME_SIZE_ERROR, "WINDOW UPDATE FRAME: Payload can not be empty.");
  if (aLength != 4)
    ProtocolError(h2erFRAME_SIZE_ERROR, "WINDOW UPDATE FRAME: Payload must be 4 octets.");
  // Zero is rejected, and so is any increment that reads as negative.
  if (GetBigEndianValue(aPayload, 4, 0) <= 0)
    ProtocolError(h2erPROTOCOL_ERROR,
                  "WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30");
}

void TqelHTTP2_Frame_WindowUpdate::DoReadPayload(const uint8_t* aPayload, int aLength) {
  DoValidatePayload(aPayload, aLength);
  FWindowSizeIncrement = GetBigEndianValue(aPayload, 4, 0);
}

void TqelHTTP2_Frame_WindowUpdate::DoWriteBytes(TIdBytes& aOutput) {
  TIdBytes payload;
  // The top bit is masked, as the increment field is 31 bits.
  PutBE32(payload, static_cast<uint32_t>(FWindowSizeIncrement) & 0x7FFFFFFF);
  AppendFrame(aOutput, h2ftWINDOW_UPDATE, 0, FStreamIdentifier, payload.data(), 4);
}

void TqelHTTP2_Frame_Continuation::Assign(const TPersistent* Source) {
  if (auto* f = dynamic_cast<const TqelHTTP2_Frame_Continuation*>(Source)) {
    FEndHeaders = f->FEndHeaders;
    return;
  }
  TqelHTTP2_Frame_Base::Assign(Source);
}

// ---------------------------------------------------------------- containers

TqelHTTP2_Frame_Base* TqelHTTP2_FrameTypes::ByType(Th2FrameType aType) {
  // Returns the container's object for the type; any other type gives null.
  switch (aType) {
    case h2ftDATA:
      return Data();
    case h2ftHEADERS:
      return Headers();
    case h2ftPRIORITY:
      return Priority();
    case h2ftRST_STREAM:
      return RSTStream();
    case h2ftSETTINGS:
      return Settings();
    case h2ftPUSH_PROMISE:
      return PushPromise();
    case h2ftPING:
      return Ping();
    case h2ftGOAWAY:
      return GoAway();
    case h2ftWINDOW_UPDATE:
      return WindowUpdate();
    case h2ftCONTINUATION:
      return Continuation();
    default:
      return nullptr;
  }
}

// Resets the flags of the DATA, HEADERS, PUSH_PROMISE, PING and CONTINUATION objects only.
void TqelHTTP2_FrameTypes::ClearFlags() {
  Data()->ClearFlags();
  Headers()->ClearFlags();
  PushPromise()->ClearFlags();
  Ping()->ClearFlags();
  Continuation()->ClearFlags();
}

// Returns a new frame of the given type, built on aHPACK and owned by the caller; any other type
// gives null.
std::unique_ptr<TqelHTTP2_Frame_Base> CreateFrameObject(Th2FrameType aType, TqelHTTP2_HPACK* aHPACK,
                                                        Th2FrameRole aFrameRole) {
  switch (aType) {
    case h2ftDATA:
      return std::make_unique<TqelHTTP2_Frame_Data>(aHPACK, aFrameRole);
    case h2ftHEADERS:
      return std::make_unique<TqelHTTP2_Frame_Headers>(aHPACK, aFrameRole);
    case h2ftPRIORITY:
      return std::make_unique<TqelHTTP2_Frame_Priority>(aHPACK, aFrameRole);
    case h2ftRST_STREAM:
      return std::make_unique<TqelHTTP2_Frame_RSTStream>(aHPACK, aFrameRole);
    case h2ftSETTINGS:
      return std::make_unique<TqelHTTP2_Frame_Settings>(aHPACK, aFrameRole);
    case h2ftPUSH_PROMISE:
      return std::make_unique<TqelHTTP2_Frame_PushPromise>(aHPACK, aFrameRole);
    case h2ftPING:
      return std::make_unique<TqelHTTP2_Frame_Ping>(aHPACK, aFrameRole);
    case h2ftGOAWAY:
      return std::make_unique<TqelHTTP2_Frame_GoAway>(aHPACK, aFrameRole);
    case h2ftWINDOW_UPDATE:
      return std::make_unique<TqelHTTP2_Frame_WindowUpdate>(aHPACK, aFrameRole);
    case h2ftCONTINUATION:
      return std::make_unique<TqelHTTP2_Frame_Continuation>(aHPACK, aFrameRole);
    default:
      return nullptr;
  }
}
