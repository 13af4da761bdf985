#pragma once
// The frames of an HTTP/2 connection read from its octets in clear, each direction on its own,
// and described as `halyard fetch -v` prints them (nghttp's words): what Trace::frame hands
// out, and the decoded fields of each header block.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "halyard/halyard.hpp"

namespace halyard::detail {

// One frame read. Info.connection is left to the caller.
struct TTracedFrame {
  FrameInfo Info;
  // This frame ended a header block (HEADERS, PUSH_PROMISE or CONTINUATION with END_HEADERS)
  // that decoded: Fields holds its fields in order, pseudo-headers included.
  bool HeaderBlock = false;
  Headers Fields;
};

// Reads both directions of one connection. Octets come in any split; each direction is fed
// from one thread at a time, the two may be fed from different threads. After a header block
// that does not decode, its direction reports nothing more (its header table is lost).
class TFrameTrace {
 public:
  TFrameTrace();
  ~TFrameTrace();
  TFrameTrace(const TFrameTrace&) = delete;
  TFrameTrace& operator=(const TFrameTrace&) = delete;

  // Feeds octets sent by the client (aSent; they start with the 24-octet client preface) or
  // received from the server; returns the frames they complete, in order.
  std::vector<TTracedFrame> Feed(bool aSent, const uint8_t* aData, size_t aSize);
  // A new connection: fresh header tables, the client preface expected first.
  void Reset();

 private:
  struct TDirection;
  std::unique_ptr<TDirection> FDirections[2];  // [0] sent, [1] received
};

// "DATA", "HEADERS", ..., "CONTINUATION"; "UNKNOWN(<type>)" for any other type.
std::string FrameTypeName(uint8_t aType);
// "END_STREAM | END_HEADERS", "ACK", ...: the flags the frame type defines that are set; ""
// when none is.
std::string FrameFlagNames(uint8_t aType, uint8_t aFlags);
// The payload's lines, each indented by ten spaces and ending in "\n"; "" for frames whose
// payload is not shown (DATA, CONTINUATION, unknown types) or too short for its type. The
// fields of a header block are not part of it.
std::string FramePayloadText(uint8_t aType, uint8_t aFlags, const uint8_t* aPayload,
                             uint32_t aLength);
// nghttp's name of an HTTP/2 error code ("unknown" for one the protocol does not define).
const char* FrameErrorName(uint32_t aCode);
// A response head's size as curl counts size_header: "HTTP/2 NNN " and CR LF, "name: value"
// and CR LF for each field but the pseudo-headers, and the closing CR LF.
long long ResponseHeadSize(const Headers& aFields);

}  // namespace halyard::detail
