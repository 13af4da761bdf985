/*
 * Implements process-level helpers: random version 4 GUIDs and their braced hexadecimal text,
 * flattening text to one line, a steady-clock millisecond tick, sleeping, and Base64 encoding and
 * decoding. The functions are independent of one another; CreateGUID alone keeps state, one random
 * engine per thread.
 */
#include "platform/SysUtils.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include "platform/Exception.h"

TGUID CreateGUID() {
  // Made on the thread's first use, on the heap: every thread pays for what thread-local
  // storage holds itself, and most threads never make a GUID.
  thread_local std::unique_ptr<std::mt19937_64> engine;
  if (!engine) {
    std::random_device rd;
    // Eight random_device draws seed the 64-bit engine, so its state gets more than one draw's
    // worth of entropy.
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    engine = std::make_unique<std::mt19937_64>(seq);
  }
  std::mt19937_64& rng = *engine;
  TGUID g;
  uint64_t a = rng(), b = rng();
  // Little-endian split: byte i of a goes to Bytes[i] and byte i of b to Bytes[8 + i], so Bytes[0]
  // is a's lowest byte.
  for (int i = 0; i < 8; ++i) {
    g.Bytes[i] = static_cast<uint8_t>(a >> (8 * i));
    g.Bytes[8 + i] = static_cast<uint8_t>(b >> (8 * i));
  }
  g.Bytes[6] = static_cast<uint8_t>((g.Bytes[6] & 0x0F) | 0x40);  // version 4
  g.Bytes[8] = static_cast<uint8_t>((g.Bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return g;
}

std::string OneLineText(std::string aText) {
  // CR LF pairs go first, so a pair becomes ": " rather than two spaces: "a\r\nb" gives "a: b".
  for (size_t at; (at = aText.find("\r\n")) != std::string::npos;) aText.replace(at, 2, ": ");
  for (char& c : aText)
    if (c == '\n' || c == '\r') c = ' ';
  return aText;
}

std::string GUIDToString(const TGUID& Guid) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "{";
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[Guid.Bytes[i] >> 4]);
    out.push_back(hex[Guid.Bytes[i] & 15]);
  }
  out.push_back('}');
  return out;
}

uint64_t GetTickCount64() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void Sleep(uint32_t Milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(const uint8_t* Data, size_t Len) {
  std::string out;
  out.reserve((Len + 2) / 3 * 4);
  size_t i = 0;
  // Only whole triples are taken here; with Len 5 one triple is encoded and i stops at 3, leaving
  // two bytes for the tail.
  for (; i + 2 < Len; i += 3) {
    uint32_t v = (Data[i] << 16) | (Data[i + 1] << 8) | Data[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (i < Len) {
    uint32_t v = Data[i] << 16;
    if (i + 1 < Len) v |= Data[i + 1] << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    // One leftover byte gives two characters and "==", two leftover bytes give three characters
    // and "=".
    out.push_back(i + 1 < Len ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

TIdBytes Base64Decode(std::string_view Text) {
  TIdBytes out;
  uint32_t acc = 0;
  int bits = 0, chars = 0, pad = 0;
  for (char c : Text) {
    if (c == ' ' || c == '\r' || c == '\n' || c == '\t') continue;
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') { ++pad; ++chars; continue; }
    else throw EConvertError("Invalid Base64 character");
    // A data character after any "=" is rejected, so padding may only end the text.
    if (pad) throw EConvertError("Invalid Base64 padding");
    ++chars;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // bits counts the unread low bits of acc; four characters give 24 bits and three bytes, and
    // high bits shifted out of the 32-bit acc are never needed.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // Padding counts toward chars; "XY==" has two data characters, 12 bits, giving one byte and
  // dropping four bits.
  if (chars % 4 != 0 || pad > 2) throw EConvertError("Invalid Base64 length");
  return out;
}
