#pragma once
// Test helpers for the HTTP/2 connection: a fake server that writes any frame (with its own
// HPACK encoder) and parses what the client sent (decoding request header blocks in wire
// order), and a connection in command mode whose written octets and commands are captured.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http2/engine/qelHTTP2_Const.h"
#include "http2/engine/qelHTTP2_HPACK.h"
#include "http2/engine/qelHTTP2_Helpers.h"
#include "http2/qelHTTP.h"

// One frame as the client sent it; Fields holds a HEADERS block decoded ("name=value").
struct TSentFrame {
  int Type = 0;
  uint8_t Flags = 0;
  int32_t Stream = 0;
  TIdBytes Payload;
  std::vector<std::string> Fields;
  bool EndStream() const { return Flags & HTTP2_FLAG_END_STREAM; }
  bool Ack() const { return Flags & HTTP2_FLAG_ACK; }
  std::string Field(const std::string& aName) const {
    for (const std::string& f : Fields)
      if (f.compare(0, aName.size() + 1, aName + "=") == 0) return f.substr(aName.size() + 1);
    return {};
  }
};

class TServerPeer {
 public:
  static TIdBytes Frame(int aType, uint8_t aFlags, int32_t aStream, const TIdBytes& aPayload) {
    TIdBytes out(9);
    SetBigEndianValue(static_cast<uint32_t>(aPayload.size()), 0, 3, out);
    out[3] = static_cast<uint8_t>(aType);
    out[4] = aFlags;
    SetBigEndianValue(static_cast<uint32_t>(aStream), 5, 4, out);
    out.insert(out.end(), aPayload.begin(), aPayload.end());
    return out;
  }
  static TIdBytes Settings(const std::vector<std::pair<uint16_t, uint32_t>>& aEntries = {}) {
    TIdBytes p;
    for (auto [id, value] : aEntries) {
      const size_t at = p.size();
      p.resize(at + 6);
      SetBigEndianValue(id, at, 2, p);
      SetBigEndianValue(value, at + 2, 4, p);
    }
    return Frame(h2ftSETTINGS, 0, 0, p);
  }
  static TIdBytes SettingsAck() { return Frame(h2ftSETTINGS, HTTP2_FLAG_ACK, 0, {}); }
  static TIdBytes Ping(const TIdBytes& aPayload, bool aAck = false) {
    return Frame(h2ftPING, aAck ? HTTP2_FLAG_ACK : 0, 0, aPayload);
  }
  static TIdBytes Data(int32_t aStream, const std::string& aText, bool aEnd = true) {
    return Frame(h2ftDATA, aEnd ? HTTP2_FLAG_END_STREAM : 0, aStream,
                 TIdBytes(aText.begin(), aText.end()));
  }
  static TIdBytes WindowUpdate(int32_t aStream, uint32_t aIncrement) {
    TIdBytes p(4);
    SetBigEndianValue(aIncrement, 0, 4, p);
    return Frame(h2ftWINDOW_UPDATE, 0, aStream, p);
  }
  static TIdBytes RSTStream(int32_t aStream, uint32_t aCode) {
    TIdBytes p(4);
    SetBigEndianValue(aCode, 0, 4, p);
    return Frame(h2ftRST_STREAM, 0, aStream, p);
  }
  static TIdBytes GoAway(int32_t aLast, uint32_t aCode, const std::string& aDebug) {
    TIdBytes p(8);
    SetBigEndianValue(static_cast<uint32_t>(aLast), 0, 4, p);
    SetBigEndianValue(aCode, 4, 4, p);
    p.insert(p.end(), aDebug.begin(), aDebug.end());
    return Frame(h2ftGOAWAY, 0, 0, p);
  }
  TIdBytes Headers(int32_t aStream, const std::vector<TqelHTTP2_TableEntry>& aFields,
                   bool aEnd) {
    return Frame(h2ftHEADERS, HTTP2_FLAG_END_HEADERS | (aEnd ? HTTP2_FLAG_END_STREAM : 0),
                 aStream, Block(aFields));
  }
  // A complete response: status, optional extra fields and a body in one DATA frame.
  TIdBytes Response(int32_t aStream, const std::string& aStatus, const std::string& aBody,
                    std::vector<TqelHTTP2_TableEntry> aFields = {}) {
    aFields.insert(aFields.begin(), {":status", aStatus});
    TIdBytes out = Headers(aStream, aFields, aBody.empty());
    if (!aBody.empty()) {
      const TIdBytes d = Data(aStream, aBody);
      out.insert(out.end(), d.begin(), d.end());
    }
    return out;
  }
  TIdBytes PushPromise(int32_t aStream, int32_t aPromised,
                       const std::vector<TqelHTTP2_TableEntry>& aFields) {
    TIdBytes p(4);
    SetBigEndianValue(static_cast<uint32_t>(aPromised), 0, 4, p);
    const TIdBytes block = Block(aFields);
    p.insert(p.end(), block.begin(), block.end());
    return Frame(h2ftPUSH_PROMISE, HTTP2_FLAG_END_HEADERS, aStream, p);
  }

  // Cuts the client's octets into frames (after the 24-octet preface), decoding header
  // blocks in order. Octets of an incomplete frame wait for the next call.
  std::vector<TSentFrame> Parse(const TIdBytes& aBytes) {
    FPending.insert(FPending.end(), aBytes.begin(), aBytes.end());
    std::vector<TSentFrame> frames;
    size_t at = 0;
    if (!FPrefaceSeen) {
      if (FPending.size() < HTTP2_CLIENT_PREFACE_SIZE) return frames;
      EXPECT_EQ(0, std::memcmp(FPending.data(), HTTP2_CLIENT_PREFACE, HTTP2_CLIENT_PREFACE_SIZE));
      at = HTTP2_CLIENT_PREFACE_SIZE;
      FPrefaceSeen = true;
    }
    while (FPending.size() - at >= 9) {
      const int32_t length = GetBigEndianValue(FPending, 3, static_cast<int>(at));
      if (FPending.size() - at < 9u + length) break;
      TSentFrame f;
      f.Type = FPending[at + 3];
      f.Flags = FPending[at + 4];
      f.Stream = GetBigEndianValue(FPending, 4, static_cast<int>(at + 5)) & 0x7FFFFFFF;
      f.Payload.assign(FPending.begin() + at + 9, FPending.begin() + at + 9 + length);
      if (f.Type == h2ftHEADERS) {
        TStringList lines;
        FDecoder.Decode(f.Payload, 0, static_cast<int>(f.Payload.size()), lines);
        f.Fields = lines.Lines();
      }
      frames.push_back(std::move(f));
      at += 9u + length;
    }
    FPending.erase(FPending.begin(), FPending.begin() + static_cast<std::ptrdiff_t>(at));
    return frames;
  }

 private:
  TIdBytes Block(const std::vector<TqelHTTP2_TableEntry>& aFields) {
    TIdBytes block;
    int used = 0, count = 0;
    FEncoder.Encode(block, 0, aFields, used, count);
    return block;
  }
  TqelHTTP2_HPACK FEncoder;
  TqelHTTP2_HPACK FDecoder;
  TIdBytes FPending;
  bool FPrefaceSeen = false;
};

// A connection in command mode: octets and commands it hands to its owner are captured.
class TCapturedConnection {
 public:
  explicit TCapturedConnection(const std::string& aHost = "example.org", int aPort = 443,
                               const TqelHTTP2Settings* aSettings = nullptr)
      : C(new TqelHTTP2ConnectionClient()) {
    C->OnCommand = [this](TObject*, TqelHTTP2ConnectionClient*, TqelTCPCommands aCommand,
                          const TIdBytes& aBytes) {
      std::lock_guard<std::mutex> lock(FLock);
      if (aCommand == tcmWriteBytes)
        FOut.insert(FOut.end(), aBytes.begin(), aBytes.end());
      else
        FCommands.push_back(aCommand);
    };
    C->SetHost(aHost);
    C->SetPort(aPort);
    C->DoStartHTTP2(nullptr, aSettings);
  }
  ~TCapturedConnection() { C->Free(); }
  TCapturedConnection(const TCapturedConnection&) = delete;
  TCapturedConnection& operator=(const TCapturedConnection&) = delete;

  // Octets written since the last call.
  TIdBytes TakeOut() {
    std::lock_guard<std::mutex> lock(FLock);
    TIdBytes out;
    out.swap(FOut);
    return out;
  }
  // Frames written since the last call.
  std::vector<TSentFrame> Sent() { return Peer.Parse(TakeOut()); }
  std::vector<TqelTCPCommands> Commands() {
    std::lock_guard<std::mutex> lock(FLock);
    return FCommands;
  }
  // Feeds server octets (the server's SETTINGS first unless already sent).
  void Feed(const TIdBytes& aBytes) { C->DoReadBytes(aBytes); }
  void Open(const std::vector<std::pair<uint16_t, uint32_t>>& aSettings = {}) {
    Feed(TServerPeer::Settings(aSettings));
    Sent();  // the acknowledgement
  }

  TqelHTTP2ConnectionClient* C;
  TServerPeer Peer;

 private:
  std::mutex FLock;
  TIdBytes FOut;
  std::vector<TqelTCPCommands> FCommands;
};

// The frames of one type.
inline std::vector<TSentFrame> OfType(const std::vector<TSentFrame>& aFrames, int aType) {
  std::vector<TSentFrame> out;
  for (const TSentFrame& f : aFrames)
    if (f.Type == aType) out.push_back(f);
  return out;
}
