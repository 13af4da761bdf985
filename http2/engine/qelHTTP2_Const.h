#pragma once
// Wire constants: frame header layout, flag bits, settings identifiers and defaults,
// method names.
#include <array>
#include <cstdint>

#include "http2/engine/qelHTTP2_Types.h"

inline constexpr int HTTP2_FRAME_HEADER_SIZE = 9;
// The largest payload accepted and the chunk size of written frames.
inline constexpr int HTTP2_DEFAULT_MAX_FRAME_SIZE = 16384;
inline constexpr int HTTP2_MAX_MAX_FRAME_SIZE = 16777215;
inline constexpr int32_t HTTP2_MAX_WINDOW_SIZE = 2147483647;
inline constexpr int HTTP2_MAX_FRAME_TYPE = h2ftCONTINUATION;

// The connection preface a client sends first.
inline constexpr char HTTP2_CLIENT_PREFACE[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr int HTTP2_CLIENT_PREFACE_SIZE = 24;

// Flag bits.
inline constexpr uint8_t HTTP2_FLAG_END_STREAM = 0x1;
inline constexpr uint8_t HTTP2_FLAG_ACK = 0x1;
inline constexpr uint8_t HTTP2_FLAG_END_HEADERS = 0x4;
inline constexpr uint8_t HTTP2_FLAG_PADDED = 0x8;
inline constexpr uint8_t HTTP2_FLAG_PRIORITY = 0x20;

// Settings identifiers.
inline constexpr uint16_t SETTINGS_HEADER_TABLE_SIZE = 1;
inline constexpr uint16_t SETTINGS_ENABLE_PUSH = 2;
inline constexpr uint16_t SETTINGS_MAX_CONCURRENT_STREAMS = 3;
inline constexpr uint16_t SETTINGS_INITIAL_WINDOW_SIZE = 4;
inline constexpr uint16_t SETTINGS_MAX_FRAME_SIZE = 5;
inline constexpr uint16_t SETTINGS_MAX_HEADER_LIST_SIZE = 6;
inline constexpr uint16_t SETTINGS_ENABLE_CONNECT_PROTOCOL = 8;

// Values assumed while nothing else has been agreed.
inline constexpr int32_t DEFAULT_HEADER_TABLE_SIZE = 4096;
inline constexpr bool DEFAULT_ENABLE_PUSH = true;
inline constexpr int32_t DEFAULT_MAX_CONCURRENT_STREAMS = 2147483647;
inline constexpr int32_t DEFAULT_INITIAL_WINDOW_SIZE = 65535;
inline constexpr int32_t DEFAULT_MAX_FRAME_SIZE = 16384;
inline constexpr int32_t DEFAULT_MAX_HEADER_LIST_SIZE = 2147483647;
inline constexpr bool DEFAULT_ENABLE_CONNECT_PROTOCOL = false;

// ":method" value of each Th2Methods value, in order.
inline constexpr std::array<const char*, 9> H2MethodNames = {
    "HEAD", "GET", "POST", "OPTIONS", "TRACE", "PUT", "DELETE", "CONNECT", "PATCH"};
