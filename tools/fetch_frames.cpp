/*
 * Turns an HTTP/2 frame's type, flags and raw payload into the indented lines -v shows under the
 * frame's header line: the names of the set flags, and per-type decoding of priorities, error
 * codes, settings, promised streams, PING data and GOAWAY data. Multi-octet fields are read
 * big-endian through Uint32. Each decoder checks the length its fields need before reading them,
 * and returns "" when the payload is too short. Error codes are named through the engine's
 * WireErrorName.
 */
#include "tools/fetch_frames.h"

#include <cstdio>

#include "http2/engine/qelHTTP2_Types.h"
#include "platform/Exception.h"

namespace {

// Ten spaces that start every payload line.
const char kIndent[] = "          ";

// Big-endian read of four octets, so the caller must have checked that four are there; for example
// 00 00 40 00 gives 16384.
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
  // Without PADDED (0x08) the pad length is 0. An empty padded payload gives -1, so callers print
  // nothing rather than read past the end.
  if (!(aFlags & 0x08)) return 0;
  return aLength >= 1 ? aPayload[0] : -1;
}

}  // namespace

const char* FrameErrorName(uint32_t aCode) {
  // Only codes up to h2erHTTP_1_1_REQUIRED are cast to the enum for WireErrorName; any larger code
  // is "unknown".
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
  // Takes the array by reference, so sizeof yields its element count.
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
    // SETTINGS and PING define only the ACK bit.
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
  // Without PRIORITY only the pad length is shown, which is 0 when the frame is not padded.
  if (!(aFlags & 0x20)) return kIndent + Format("(padlen=%d)\n", pad);
  // The priority fields follow the pad-length octet when PADDED is set.
  const uint32_t at = (aFlags & 0x08) ? 1 : 0;
  if (aLength < at + 5) return "";
  const uint32_t dep = Uint32(aPayload + at);
  return kIndent + Format("(padlen=%d, dep_stream_id=%u, weight=%u, exclusive=%u)\n", pad,
                          dep & 0x7FFFFFFF, aPayload[at + 4] + 1u, dep >> 31);
}

std::string SettingsText(const uint8_t* aPayload, uint32_t aLength) {
  // niv counts whole six-octet entries, and a trailing partial entry is neither counted nor
  // printed; for example, 13 octets give niv=2 and two lines.
  std::string text = kIndent + Format("(niv=%u)\n", aLength / 6);
  for (uint32_t i = 0; i + 6 <= aLength; i += 6) {
    // Each entry is a 16-bit identifier followed by a 32-bit value.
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
  // The reserved top bit is masked off the last stream id. The opaque data is whatever follows the
  // eight fixed octets.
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
      // The promised stream id follows the pad-length octet when PADDED is set.
      const uint32_t at = (aFlags & 0x08) ? 1 : 0;
      if (pad < 0 || aLength < at + 4) return "";
      return indent + Format("(padlen=%d, promised_stream_id=%u)\n", pad,
                             Uint32(aPayload + at) & 0x7FFFFFFF);
    }
    case 6: {  // PING
      if (aLength < 8) return "";
      std::string hex;
      // The eight opaque octets are printed as sixteen hex digits.
      for (int i = 0; i < 8; ++i) hex += Format("%02x", aPayload[i]);
      return indent + "(opaque_data=" + hex + ")\n";
    }
    case 7:  // GOAWAY
      return GoAwayText(aPayload, aLength);
    case 8:  // WINDOW_UPDATE
      if (aLength < 4) return "";
      // The reserved top bit is masked off the increment.
      return indent + Format("(window_size_increment=%u)\n", Uint32(aPayload) & 0x7FFFFFFF);
    default:
      return "";
  }
}
