#pragma once
// The text -v prints under a frame's header line, in nghttp's words: the names of its flags
// and what its payload says (settings, increments, error codes, GOAWAY's last stream and
// debug data, PING data, priorities).
#include <cstdint>
#include <string>

// "END_STREAM | END_HEADERS", "ACK", ...: the flags the frame type defines that are set;
// "" when none is.
std::string FrameFlagNames(uint8_t aType, uint8_t aFlags);
// The payload's lines, each indented and ending in "\n"; "" for frames whose payload is not
// shown (DATA, CONTINUATION, unknown types) or too short for its type. Header blocks are
// left to the caller.
std::string FramePayloadText(uint8_t aType, uint8_t aFlags, const uint8_t* aPayload,
                             uint32_t aLength);
// nghttp's name of an HTTP/2 error code ("unknown" for one the protocol does not define).
const char* FrameErrorName(uint32_t aCode);
