#include "halyard/frame_trace.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "http2/engine/qelHTTP2_HPACK.h"
#include "http2/engine/qelHTTP2_Types.h"
#include "platform/Exception.h"

namespace halyard::detail {

// ------------------------------------------------------------------ frame text

namespace {

const char kIndent[] = "          ";

uint32_t Uint32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

const char* SettingName(uint16_t aId) {
  switch (aId) {
    case 1:
      return "SETTINGS_HEADER_TABLE_SIZE";
    case 2:
      return "SETTINGS_ENABLE_PUSH";
    case 3:
      return "SETTINGS_MAX_CONCURRENT_STREAMS";
    case 4:
      return "SETTINGS_INITIAL_WINDOW_SIZE";
    case 5:
      return "SETTINGS_MAX_FRAME_SIZE";
    case 6:
      return "SETTINGS_MAX_HEADER_LIST_SIZE";
    case 8:
      return "SETTINGS_ENABLE_CONNECT_PROTOCOL";
    case 9:
      return "SETTINGS_NO_RFC7540_PRIORITIES";
    default:
      return "UNKNOWN";
  }
}

// The padding length of a PADDED frame, or -1 when the payload is too short for it.
int PadLength(uint8_t aFlags, const uint8_t* aPayload, uint32_t aLength) {
  if (!(aFlags & 0x08)) return 0;
  return aLength >= 1 ? aPayload[0] : -1;
}

}  // namespace

const char* FrameErrorName(uint32_t aCode) {
  return aCode <= static_cast<uint32_t>(h2erHTTP_1_1_REQUIRED)
             ? WireErrorName(static_cast<Th2ErrorCodes>(aCode))
             : "unknown";
}

std::string FrameFlagNames(uint8_t aType, uint8_t aFlags) {
  struct TFlag {
    uint8_t Bit;
    const char* Name;
  };
  static const TFlag kData[] = {{0x01, "END_STREAM"}, {0x08, "PADDED"}};
  static const TFlag kHeaders[] = {
      {0x01, "END_STREAM"}, {0x04, "END_HEADERS"}, {0x08, "PADDED"}, {0x20, "PRIORITY"}};
  static const TFlag kAck[] = {{0x01, "ACK"}};
  static const TFlag kPushPromise[] = {{0x04, "END_HEADERS"}, {0x08, "PADDED"}};
  static const TFlag kContinuation[] = {{0x04, "END_HEADERS"}};
  const TFlag* flags = nullptr;
  size_t count = 0;
  auto use = [&](const auto& aTable) {
    flags = aTable;
    count = sizeof(aTable) / sizeof(aTable[0]);
  };
  switch (aType) {
    case 0:
      use(kData);
      break;
    case 1:
      use(kHeaders);
      break;
    case 4:
    case 6:
      use(kAck);
      break;
    case 5:
      use(kPushPromise);
      break;
    case 9:
      use(kContinuation);
      break;
    default:
      break;
  }
  std::string names;
  for (size_t i = 0; i < count; ++i)
    if (aFlags & flags[i].Bit) names += (names.empty() ? "" : " | ") + std::string(flags[i].Name);
  return names;
}

namespace {

std::string HeadersText(uint8_t aFlags, const uint8_t* aPayload, uint32_t aLength) {
  const int pad = PadLength(aFlags, aPayload, aLength);
  if (pad < 0) return "";
  if (!(aFlags & 0x20)) return kIndent + Format("(padlen=%d)\n", pad);
  const uint32_t at = (aFlags & 0x08) ? 1 : 0;
  if (aLength < at + 5) return "";
  const uint32_t dep = Uint32(aPayload + at);
  return kIndent + Format("(padlen=%d, dep_stream_id=%u, weight=%u, exclusive=%u)\n", pad,
                          dep & 0x7FFFFFFF, aPayload[at + 4] + 1u, dep >> 31);
}

std::string SettingsText(const uint8_t* aPayload, uint32_t aLength) {
  std::string text = kIndent + Format("(niv=%u)\n", aLength / 6);
  for (uint32_t i = 0; i + 6 <= aLength; i += 6) {
    const uint16_t id = static_cast<uint16_t>((aPayload[i] << 8) | aPayload[i + 1]);
    text += kIndent + Format("[%s(0x%02x):%u]\n", SettingName(id), id, Uint32(aPayload + i + 2));
  }
  return text;
}

std::string GoAwayText(const uint8_t* aPayload, uint32_t aLength) {
  if (aLength < 8) return "";
  const uint32_t code = Uint32(aPayload + 4);
  // The debug data as text; octets that are not printable ASCII show as '.', so a
  // server cannot send control sequences to the terminal.
  std::string debug;
  for (uint32_t i = 8; i < aLength; ++i)
    debug += aPayload[i] >= 0x20 && aPayload[i] < 0x7F ? static_cast<char>(aPayload[i]) : '.';
  return kIndent +
         Format("(last_stream_id=%u, error_code=%s(0x%02x), opaque_data(%u)=[",
                Uint32(aPayload) & 0x7FFFFFFF, FrameErrorName(code), code, aLength - 8) +
         debug + "])\n";
}

}  // namespace

std::string FramePayloadText(uint8_t aType, uint8_t aFlags, const uint8_t* aPayload,
                             uint32_t aLength) {
  const std::string indent = kIndent;
  switch (aType) {
    case 1:  // HEADERS
      return HeadersText(aFlags, aPayload, aLength);
    case 2: {  // PRIORITY
      if (aLength < 5) return "";
      const uint32_t dep = Uint32(aPayload);
      return indent + Format("(dep_stream_id=%u, weight=%u, exclusive=%u)\n", dep & 0x7FFFFFFF,
                             aPayload[4] + 1u, dep >> 31);
    }
    case 3: {  // RST_STREAM
      if (aLength < 4) return "";
      const uint32_t code = Uint32(aPayload);
      return indent + Format("(error_code=%s(0x%02x))\n", FrameErrorName(code), code);
    }
    case 4:  // SETTINGS
      return SettingsText(aPayload, aLength);
    case 5: {  // PUSH_PROMISE
      const int pad = PadLength(aFlags, aPayload, aLength);
      const uint32_t at = (aFlags & 0x08) ? 1 : 0;
      if (pad < 0 || aLength < at + 4) return "";
      return indent + Format("(padlen=%d, promised_stream_id=%u)\n", pad,
                             Uint32(aPayload + at) & 0x7FFFFFFF);
    }
    case 6: {  // PING
      if (aLength < 8) return "";
      std::string hex;
      for (int i = 0; i < 8; ++i) hex += Format("%02x", aPayload[i]);
      return indent + "(opaque_data=" + hex + ")\n";
    }
    case 7:  // GOAWAY
      return GoAwayText(aPayload, aLength);
    case 8:  // WINDOW_UPDATE
      if (aLength < 4) return "";
      return indent + Format("(window_size_increment=%u)\n", Uint32(aPayload) & 0x7FFFFFFF);
    default:
      return "";
  }
}

std::string FrameTypeName(uint8_t aType) {
  static const char* const kNames[] = {"DATA",          "HEADERS",      "PRIORITY", "RST_STREAM",
                                       "SETTINGS",      "PUSH_PROMISE", "PING",     "GOAWAY",
                                       "WINDOW_UPDATE", "CONTINUATION"};
  return aType < std::size(kNames) ? kNames[aType] : "UNKNOWN(" + std::to_string(aType) + ")";
}

long long ResponseHeadSize(const Headers& aFields) {
  long long size = 13 + 2;
  for (const auto& [name, value] : aFields)
    if (!name.empty() && name[0] != ':')
      size += static_cast<long long>(name.size() + value.size()) + 4;
  return size;
}

// ------------------------------------------------------------------ reading the octets

// One direction's reading state. Lock guards every field; Feed and Reset hold it throughout,
// and nothing that reaches the application runs under it.
struct TFrameTrace::TDirection {
  explicit TDirection(bool aSent) : Sent(aSent) {}

  std::mutex Lock;
  const bool Sent;
  TIdBytes Pending;          // the frame being gathered: its 9-octet header, then its payload
  size_t Skip = 0;           // octets to pass over unread: the preface, or a DATA payload
  bool DataSkipped = false;  // Skip counts the payload of the DATA frame in Pending
  std::unique_ptr<TqelHTTP2_HPACK> HPACK;  // the sender's header table
  TIdBytes Block;                          // header block being joined from CONTINUATION frames
  bool Broken = false;                     // a header block did not decode: nothing more is read
};

namespace {

uint32_t FrameLength(const TIdBytes& aHeader) {
  return (uint32_t(aHeader[0]) << 16) | (uint32_t(aHeader[1]) << 8) | aHeader[2];
}

uint32_t StreamOf(const uint8_t* aHeader) {
  return Uint32(aHeader + 5) & 0x7FFFFFFF;
}

// A frame's description without the fields of its header block.
TTracedFrame Describe(bool aSent, uint8_t aType, uint8_t aFlags, uint32_t aStream,
                      const uint8_t* aPayload, uint32_t aLength) {
  TTracedFrame frame;
  FrameInfo& info = frame.Info;
  info.sent = aSent;
  info.type = aType;
  info.flags = aFlags;
  info.stream = aStream;
  info.length = aLength;
  info.type_name = FrameTypeName(aType);
  info.flag_names = FrameFlagNames(aType, aFlags);
  if (!info.flag_names.empty()) info.summary = std::string(kIndent) + "; " + info.flag_names + "\n";
  if (aPayload) info.summary += FramePayloadText(aType, aFlags, aPayload, aLength);
  return frame;
}

// Decodes the header block fragment of a HEADERS, PUSH_PROMISE or CONTINUATION frame once its
// block is complete: the fields, or the reason it does not decode, go to aFrame.
void ReadHeaderBlock(TqelHTTP2_HPACK& aHPACK, TIdBytes& aBlock, bool& aBroken, uint8_t aType,
                     uint8_t aFlags, const uint8_t* aPayload, uint32_t aLength,
                     TTracedFrame& aFrame) {
  // The fragment: without padding, priority and promised stream.
  size_t begin = 0, end = aLength;
  if ((aType == 1 || aType == 5) && (aFlags & 0x08)) {  // PADDED
    if (aLength < 1) return;
    begin = 1;
    end = aLength >= aPayload[0] + 1u ? aLength - aPayload[0] : 1;
  }
  if (aType == 1 && (aFlags & 0x20)) begin += 5;  // PRIORITY
  if (aType == 5) begin += 4;                     // promised stream
  if (begin > end) return;
  if (aType != 9) aBlock.clear();
  aBlock.insert(aBlock.end(), aPayload + begin, aPayload + end);
  if (!(aFlags & 0x04)) return;  // END_HEADERS yet to come
  std::string& text = aFrame.Info.summary;
  try {
    aHPACK.DecodeBlock(aBlock.data(), static_cast<int>(aBlock.size()),
                       [&](const std::string& aName, const std::string& aValue, int32_t) {
                         aFrame.Fields.emplace_back(aName, aValue);
                       });
  } catch (const std::exception& e) {
    text += std::string(kIndent) + "(header block not decodable: " + e.what() + ")\n";
    aFrame.Fields.clear();
    aBroken = true;
    return;
  }
  aBlock.clear();
  aFrame.HeaderBlock = true;
  for (const auto& [name, value] : aFrame.Fields) text += kIndent + name + ": " + value + "\n";
}

}  // namespace

TFrameTrace::TFrameTrace() {
  FDirections[0] = std::make_unique<TDirection>(true);
  FDirections[1] = std::make_unique<TDirection>(false);
  Reset();
}

TFrameTrace::~TFrameTrace() = default;

void TFrameTrace::Reset() {
  for (auto& d : FDirections) {
    std::lock_guard<std::mutex> lock(d->Lock);
    d->Pending.clear();
    d->Skip = d->Sent ? 24 : 0;
    d->DataSkipped = false;
    d->HPACK = std::make_unique<TqelHTTP2_HPACK>();
    d->HPACK->SetDynamicTableSizeLimit(1 << 30);  // whatever size the sender's table may take
    d->Block.clear();
    d->Broken = false;
  }
}

std::vector<TTracedFrame> TFrameTrace::Feed(bool aSent, const uint8_t* aData, size_t aSize) {
  TDirection& d = *FDirections[aSent ? 0 : 1];
  std::lock_guard<std::mutex> lock(d.Lock);
  std::vector<TTracedFrame> frames;
  size_t pos = 0;
  // Moves octets into Pending until it holds aWanted; false when the input ran out first.
  auto take = [&](size_t aWanted) {
    const size_t n = std::min(aWanted - d.Pending.size(), aSize - pos);
    d.Pending.insert(d.Pending.end(), aData + pos, aData + pos + n);
    pos += n;
    return d.Pending.size() == aWanted;
  };
  // The frame whose header is in Pending, with its payload (null for DATA).
  auto report = [&](const uint8_t* aPayload, uint32_t aLength) {
    const uint8_t* h = d.Pending.data();
    const uint8_t type = h[3], flags = h[4];
    TTracedFrame frame = Describe(aSent, type, flags, StreamOf(h), aPayload, aLength);
    if (type == 1 || type == 5 || type == 9)
      ReadHeaderBlock(*d.HPACK, d.Block, d.Broken, type, flags, aPayload, aLength, frame);
    frames.push_back(std::move(frame));
    d.Pending.clear();
  };
  while (!d.Broken) {
    if (d.Skip > 0) {
      if (pos == aSize) break;
      const size_t n = std::min(d.Skip, aSize - pos);
      d.Skip -= n;
      pos += n;
      if (d.Skip == 0 && d.DataSkipped) {
        d.DataSkipped = false;
        report(nullptr, FrameLength(d.Pending));
      }
      continue;
    }
    if (d.Pending.size() < 9) {
      if (!take(9)) break;
      if (d.Pending[3] == 0 && FrameLength(d.Pending) > 0) {  // DATA: its payload is not shown
        d.Skip = FrameLength(d.Pending);
        d.DataSkipped = true;
        continue;
      }
    }
    if (!take(9 + FrameLength(d.Pending))) break;
    report(d.Pending.data() + 9, FrameLength(d.Pending));
  }
  return frames;
}

}  // namespace halyard::detail
