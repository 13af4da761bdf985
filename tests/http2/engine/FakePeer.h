/*
 * Builds server octets for reader tests and records what a reading engine reports. TFakePeer
 * appends each frame to one growing buffer, either as a raw header and payload or by filling a
 * frame object from FTypes and calling its WriteBytes. HEADERS blocks all pass through one HPACK
 * context, so its dynamic table carries over from call to call, and the buffer must reach a reader
 * in the order it was built. TReader turns every read callback of an engine into a line in Log.
 * H2Error turns a thrown exception into a string that tests compare.
 */
#pragma once
// A fake server for reader tests: writes the frames a server would send (illegal ones too)
// with the engine's own frame objects and HPACK encoder, and an event log of a reading engine.
#include <string>
#include <utility>
#include <vector>

#include "http2/engine/qelHTTP2_Frame.h"
#include "http2/engine/qelHTTP2_Helpers.h"

class TFakePeer {
 public:
  // FTypes gets a pointer to FHPACK, which is declared first and so is built first; frame objects
  // and Block share that one encoder context.
  TFakePeer() : FTypes(&FHPACK, h2frServer) {}

  // Any frame, as raw octets.
  TFakePeer& Raw(int aType, uint8_t aFlags, uint32_t aStream, const TIdBytes& aPayload) {
    // Writes a 9-octet header: a 3-octet payload length, the type, the flags, then the stream
    // field unmasked, so tests can set the reserved bit. Nothing is checked against the type,
    // which lets tests build illegal frames.
    const size_t at = FBytes.size();
    FBytes.resize(at + 9);
    SetBigEndianValue(static_cast<uint32_t>(aPayload.size()), at, 3, FBytes);
    FBytes[at + 3] = static_cast<uint8_t>(aType);
    FBytes[at + 4] = aFlags;
    SetBigEndianValue(aStream, at + 5, 4, FBytes);
    FBytes.insert(FBytes.end(), aPayload.begin(), aPayload.end());
    return *this;
  }
  // A header block for the fields, encoded with the peer's HPACK context.
  TIdBytes Block(const std::vector<TqelHTTP2_TableEntry>& aFields) {
    // Encoding updates the dynamic table, so a reader's decoder stays in step only if blocks
    // arrive in the order they were encoded; used and count are not needed here.
    TIdBytes block;
    int used = 0, count = 0;
    FHPACK.Encode(block, 0, aFields, used, count);
    return block;
  }
  TFakePeer& Headers(uint32_t aStream, const std::vector<TqelHTTP2_TableEntry>& aFields,
                     bool aEndStream, uint8_t aExtraFlags = 0) {
    return Raw(h2ftHEADERS,
               HTTP2_FLAG_END_HEADERS | (aEndStream ? HTTP2_FLAG_END_STREAM : 0) | aExtraFlags,
               aStream, Block(aFields));
  }
  TFakePeer& Status(uint32_t aStream, const std::string& aStatus, bool aEndStream = false) {
    return Headers(aStream, {{":status", aStatus}}, aEndStream);
  }
  TFakePeer& Data(uint32_t aStream, const TIdBytes& aData, bool aEndStream, bool aPadded = false,
                  int aPadLength = 0) {
    // The Data object is reused across calls, so every field is set each time; none may keep the
    // value of the previous frame.
    TqelHTTP2_Frame_Data* d = FTypes.Data();
    d->SetStreamIdentifier(aStream);
    d->FData = aData;
    d->FEndStream = aEndStream;
    d->FPadded = aPadded;
    d->FPadLength = aPadLength;
    d->WriteBytes(FBytes);
    return *this;
  }
  TFakePeer& Settings(bool aAck = false) {
    TqelHTTP2_Frame_Settings* s = FTypes.Settings();
    s->FACK = aAck;
    s->WriteBytes(FBytes);
    return *this;
  }
  TFakePeer& InitialWindow(int32_t aSize) {
    // The value is reset to DEFAULT_INITIAL_WINDOW_SIZE after writing because Settings() reuses
    // this object and would otherwise send it again.
    TqelHTTP2_Frame_Settings* s = FTypes.Settings();
    s->FACK = false;
    s->FInitialWindowSize = aSize;
    s->WriteBytes(FBytes);
    s->FInitialWindowSize = DEFAULT_INITIAL_WINDOW_SIZE;
    return *this;
  }
  TFakePeer& Ping(bool aAck = false) {
    // FACK stays set on the shared Ping object, so every call assigns it.
    FTypes.Ping()->FACK = aAck;
    FTypes.Ping()->WriteBytes(FBytes);
    return *this;
  }
  TFakePeer& WindowUpdate(uint32_t aStream, int32_t aIncrement) {
    FTypes.WindowUpdate()->SetStreamIdentifier(aStream);
    FTypes.WindowUpdate()->FWindowSizeIncrement = aIncrement;
    FTypes.WindowUpdate()->WriteBytes(FBytes);
    return *this;
  }
  TFakePeer& RSTStream(uint32_t aStream, int32_t aCode) {
    FTypes.RSTStream()->FStreamIdentifier = aStream;
    FTypes.RSTStream()->FErrorCode = aCode;
    FTypes.RSTStream()->WriteBytes(FBytes);
    return *this;
  }
  TFakePeer& GoAway(int32_t aLast, int32_t aCode, const std::string& aDebug) {
    FTypes.GoAway()->FLastStreamid = aLast;
    FTypes.GoAway()->FErrorCode = aCode;
    FTypes.GoAway()->FAdditionalDebugData = aDebug;
    FTypes.GoAway()->WriteBytes(FBytes);
    return *this;
  }
  const TIdBytes& Bytes() const { return FBytes; }
  // The octets written so far, leaving none (the encoder state stays).
  TIdBytes Take() { return std::exchange(FBytes, {}); }
  TqelHTTP2_HPACK& HPACK() { return FHPACK; }

 private:
  TqelHTTP2_HPACK FHPACK;
  TqelHTTP2_FrameTypes FTypes;
  TIdBytes FBytes;
};

// A reading engine of role h2frServer (a client's reader) with requests on streams 1, 3, 5,
// 7 and every event written to Log.
struct TReader {
  TqelHTTP2_Frame Engine;
  std::vector<std::string> Log;
  std::vector<std::pair<int32_t, int32_t>> Updates;  // (stream, increment) sent

  explicit TReader(bool aSendUpdates = true) {
    Engine.SetFrameRole(h2frServer);
    // Streams 1, 3, 5 and 7 get requests, so the engine has a stream waiting for HEADERS and DATA
    // on those identifiers.
    for (int32_t id : {1, 3, 5, 7}) Engine.AddStreamRequest(id, TqelHTTP2Request());
    // Puts a space before each line, so the header fields follow the stream number in one log
    // entry.
    auto lines = [](const TStringList& l) {
      std::string s;
      for (const auto& line : l) s += " " + line;
      return s;
    };
    Engine.OnReadFrameHeaders = [this, lines](TObject*, TqelHTTP2_Frame_Headers* f) {
      Log.push_back("headers " + std::to_string(f->StreamIdentifier()) + lines(f->Headers()));
    };
    Engine.OnReadFrameData = [this](TObject*, TqelHTTP2_Frame_Data* f) {
      Log.push_back("data-frame " + std::to_string(f->StreamIdentifier()) + " " +
                    std::to_string(f->FData.size()));
    };
    Engine.OnReadStreamResponseFragment = [this](TObject*, TqelHTTP2_StreamResponse* s,
                                                 const TIdBytes& b) {
      Log.push_back("fragment " + std::to_string(s->StreamIdentifier()) + " " +
                    std::to_string(b.size()));
    };
    Engine.OnReadStreamResponse = [this, lines](TObject*, TqelHTTP2_StreamResponse* s) {
      // A response may come without a headers or data frame; it is then logged with no header text
      // and body=0.
      std::string h = s->Frame_Headers() ? lines(s->Frame_Headers()->Headers()) : "";
      Log.push_back("response " + std::to_string(s->StreamIdentifier()) + " body=" +
                    std::to_string(s->Frame_Data() ? s->Frame_Data()->FData.size() : 0) + h);
    };
    Engine.OnReadFrameSettings = [this](TObject*, TqelHTTP2_Frame_Settings* f) {
      Log.push_back(f->FACK ? "settings ack" : "settings");
    };
    Engine.OnReadFramePing = [this](TObject*, TqelHTTP2_Frame_Ping*) { Log.push_back("ping"); };
    Engine.OnReadFrameGoAway = [this](TObject*, TqelHTTP2_Frame_GoAway* f) {
      Log.push_back("goaway " + std::to_string(f->FErrorCode) + " " + f->FAdditionalDebugData);
    };
    Engine.OnReadFrameRSTStream = [this](TObject*, TqelHTTP2_Frame_RSTStream* f) {
      Log.push_back("rst " + std::to_string(f->StreamIdentifier()));
    };
    Engine.OnReadFrameWindowUpdate = [this](TObject*, TqelHTTP2_Frame_WindowUpdate* f) {
      Log.push_back("window_update " + std::to_string(f->StreamIdentifier()));
    };
    Engine.OnReadFrameContinuation = [this](TObject*, TqelHTTP2_Frame_Continuation*) {
      Log.push_back("continuation");
    };
    Engine.OnReadFramePushPromise = [this, lines](TObject*, TqelHTTP2_Frame_PushPromise* f) {
      Log.push_back("push " + std::to_string(f->FPromisedStreamid) + lines(f->Headers()));
    };
    // With aSendUpdates false, OnWriteBytes is left unset and Updates stays empty.
    if (aSendUpdates)
      Engine.OnWriteBytes = [this](TObject*, const TIdBytes& b) {
        // Reads octets 5 to 8 (the stream field) and 9 to 12 (the first payload word) of each
        // write, which is the layout of a WINDOW_UPDATE frame.
        Updates.emplace_back(GetBigEndianValue(b, 4, 5), GetBigEndianValue(b, 4, 9));
      };
  }
  void Feed(const TIdBytes& aBytes) { Engine.ReadBytes(aBytes); }
};

// The exception a call raises (code, answer, stream, message), or "none".
template <class F>
std::string H2Error(F&& f) {
  try {
    f();
  } catch (const TqelHTTP2Exception& e) {
    // Gives "code answer stream message"; an exception not derived from Exception is not caught
    // and reaches the test.
    return std::string(ErrorCodeName(e.ErrorCode())) + " " + ErrorResponseName(e.ErrorResponse()) +
           " " + std::to_string(e.StreamIdentifier()) + " " + e.Message();
  } catch (const Exception& e) {
    return "generic " + e.Message();
  }
  return "none";
}
