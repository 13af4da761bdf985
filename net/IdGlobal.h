#pragma once
// Shared vocabulary of the networking core: enumerations, time-out conventions, socket option
// numbers (Winsock numbering, translated by the stack) and the text encodings of string I/O.
#include <cstdint>
#include <string>

#include "platform/Types.h"

enum TIdIPVersion { Id_IPv4, Id_IPv6 };
enum TIdReuseSocket { rsOSDependent, rsTrue, rsFalse };
enum TIdMaxLineAction { maException, maSplit };
enum TWorkMode { wmRead, wmWrite };

// Time-outs in milliseconds: -1 the handler's own ReadTimeout, -2 no limit, 0 poll.
constexpr int IdTimeoutDefault = -1;
constexpr int IdTimeoutInfinite = -2;

constexpr int Id_SOCK_STREAM = 1;
constexpr int Id_IPPROTO_TCP = 6;
constexpr int Id_TCP_NODELAY = 1;
constexpr int Id_SOL_SOCKET = 65535;
constexpr int Id_SO_REUSEADDR = 4;
constexpr int Id_SO_KEEPALIVE = 8;
constexpr int Id_SO_BROADCAST = 32;
constexpr int Id_SO_SNDTIMEO = 4101;
constexpr int Id_SO_RCVTIMEO = 4102;
constexpr int Id_SO_TYPE = 4104;

// Text encodings for the string operations. encDefault means "the object's default".
enum TIdTextEncoding { encDefault, encASCII, enc8Bit, encUTF8 };

// Text (UTF-8) to octets: ASCII maps code points above 127 to '?', 8-bit is Latin-1.
TIdBytes IdTextToBytes(const std::string& AText, TIdTextEncoding AEncoding);
// Octets to text (UTF-8): ASCII maps octets above 127 to '?', 8-bit reads Latin-1.
std::string IdBytesToText(const uint8_t* AData, size_t ALength, TIdTextEncoding AEncoding);
inline std::string IdBytesToText(const TIdBytes& ABytes, TIdTextEncoding AEncoding) {
  return IdBytesToText(ABytes.data(), ABytes.size(), AEncoding);
}
