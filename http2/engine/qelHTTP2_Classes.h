#pragma once
// HTTP/2 frame objects: one class per frame type, each parsing a received payload into its
// fields (after checking it) and serialising its fields into complete frames.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http2/engine/qelHTTP2_Const.h"
#include "http2/engine/qelHTTP2_HPACK.h"
#include "http2/engine/qelHTTP2_Settings.h"
#include "http2/engine/qelHTTP2_Types.h"
#include "platform/Classes.h"
#include "platform/Persistent.h"
#include "platform/Recycler.h"
#include "platform/StringList.h"

// Common part of every frame object. Payload checks raise TqelHTTP2Exception (connection
// error unless stated) with the documented codes and messages.
class TqelHTTP2_Frame_Base : public TPersistent {
 public:
  TqelHTTP2_Frame_Base(TqelHTTP2_HPACK* aHPACK, Th2FrameRole aFrameRole)
      : FHPACK(aHPACK), FFrameRole(aFrameRole) {}

  virtual Th2FrameType FrameType() const = 0;
  // Resets the payload fields / the flag fields.
  void Clear() { DoClear(); }
  void ClearFlags() { DoClearFlags(); }
  // Clears the flags and reads them from a flags octet.
  void ReadFlags(uint8_t aFlags) {
    ClearFlags();
    DoReadFlags(aFlags);
  }
  // Clears the payload fields, checks the payload and parses it.
  void ReadPayload(const uint8_t* aPayload, int aLength) {
    Clear();
    DoReadPayload(aPayload, aLength);
  }
  void ReadPayload(const TIdBytes& aPayload) {
    ReadPayload(aPayload.data(), static_cast<int>(aPayload.size()));
  }
  // Only the checks of ReadPayload.
  void ValidatePayload(const uint8_t* aPayload, int aLength) {
    DoValidatePayload(aPayload, aLength);
  }
  // Appends the complete frame(s) to aOutput. Classes that never write raise Exception.
  void WriteBytes(TIdBytes& aOutput) { DoWriteBytes(aOutput); }
  // The next identifier for a new stream: client 1, 3, 5, ...; server 2, 4, 6, ...
  int32_t GetNewStreamIdentifier();
  int32_t LastStreamIdentifier() const { return FNewStreamIdentifier; }

  TqelHTTP2_HPACK* HPACK() const { return FHPACK; }
  int32_t FrameLength() const { return FFrameLength; }
  void SetFrameLength(int32_t aValue) { FFrameLength = aValue; }
  Th2FrameRole FrameRole() const { return FFrameRole; }
  void SetFrameRole(Th2FrameRole aValue) { FFrameRole = aValue; }
  int32_t StreamIdentifier() const { return FStreamIdentifier; }
  void SetStreamIdentifier(int32_t aValue) { FStreamIdentifier = aValue; }

  // From any frame object: role, stream identifier and length. Derived classes copy only
  // their own flag or value fields from an object of their own class.
  void Assign(const TPersistent* Source) override;
  // One frame with the given header and payload (a null aPayload leaves aLength octets of room
  // for the caller to fill).
  static void AppendFrame(TIdBytes& aOutput, Th2FrameType aFrameType, uint8_t aFlags,
                          int32_t aStreamIdentifier, const uint8_t* aPayload, int aLength);

 protected:
  // Appends frames of at most 16384 payload octets (at least one frame): aFlags on every
  // frame but the last, aLastFlags on the last.
  static void DoWriteFrame(int aPayloadLength, Th2FrameType aFrameType, TIdBytes& aOutput,
                           const uint8_t* aPayload, int32_t aStreamIdentifier, uint8_t aFlags,
                           uint8_t aLastFlags);
  virtual void DoClearFlags() = 0;
  virtual void DoClear() = 0;
  virtual void DoReadFlags(uint8_t aFlags) = 0;
  virtual void DoReadPayload(const uint8_t* aPayload, int aLength) {
    DoValidatePayload(aPayload, aLength);
  }
  virtual void DoValidatePayload(const uint8_t* aPayload, int aLength) = 0;
  virtual void DoWriteBytes(TIdBytes& aOutput) = 0;
  [[noreturn]] void NotWritable() const;
  // The bounds of the fragment inside a padded payload: [aStart, aEnd). aFixed octets of
  // other fields follow the pad length. Raises "Padding Length is invalid." (PROTOCOL_ERROR)
  // when the padding does not fit and FRAME_SIZE_ERROR when the fixed fields do not.
  void PaddedBounds(const uint8_t* aPayload, int aLength, bool aPadded, int aFixed, int& aStart,
                    int& aEnd, int32_t& aPadLength) const;

  int32_t FNewStreamIdentifier = 0;
  TqelHTTP2_HPACK* FHPACK;  // referenced
  int32_t FFrameLength = 0;
  Th2FrameRole FFrameRole;
  int32_t FStreamIdentifier = 0;
};

class TqelHTTP2_Frame_Data : public TqelHTTP2_Frame_Base {
  HALYARD_RECYCLED(TqelHTTP2_Frame_Data)
 public:
  using TqelHTTP2_Frame_Base::TqelHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftDATA; }
  // FData becomes the whole content of aStream (from position 0) and END_STREAM is set;
  // without a stream FData is emptied.
  void SetStream(TStream* aStream);
  // FData as text (the octets unchanged).
  std::string DataString() const;
  void Assign(const TPersistent* Source) override;

  TIdBytes FData;
  bool FEndStream = false;
  bool FPadded = false;
  int32_t FPadLength = 0;

 protected:
  void DoClearFlags() override { FEndStream = FPadded = false; }
  void DoClear() override {
    FData.clear();
    FPadLength = 0;
  }
  void DoReadFlags(uint8_t aFlags) override;
  void DoReadPayload(const uint8_t* aPayload, int aLength) override;
  void DoValidatePayload(const uint8_t* aPayload, int aLength) override;
  // With FPadded each frame carries its own pad length and padding.
  void DoWriteBytes(TIdBytes& aOutput) override;
};

class TqelHTTP2_Frame_Headers : public TqelHTTP2_Frame_Base {
  HALYARD_RECYCLED(TqelHTTP2_Frame_Headers)
 public:
  using TqelHTTP2_Frame_Base::TqelHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftHEADERS; }
  // Decoded lines "name=value" after reading; lines "name: value" to write.
  TStringList& Headers();
  const TStringList& Headers() const {
    return const_cast<TqelHTTP2_Frame_Headers*>(this)->Headers();
  }
  // The ":status" value as a number, 0 when absent or not a number.
  int Status() const;
  // The "location" value, empty when absent.
  std::string Location() const;
  // The header block fragment of the last payload read, without padding and priority.
  void HeaderBlockBounds(const uint8_t* aPayload, int aLength, int& aStart, int& aEnd);
  void Assign(const TPersistent* Source) override;

  bool FEndHeaders = false;
  bool FEndStream = false;
  bool FPadded = false;
  bool FPriority = false;
  int32_t FPadLength = 0;
  int32_t FStreamDependency = 0;
  int32_t FWeight = 0;
  std::unique_ptr<TStringList> FHeaders;

 protected:
  void DoClearFlags() override { FEndHeaders = FEndStream = FPadded = FPriority = false; }
  void DoClear() override;
  void DoReadFlags(uint8_t aFlags) override;
  void DoReadPayload(const uint8_t* aPayload, int aLength) override;
  void DoValidatePayload(const uint8_t* aPayload, int aLength) override;
  // One HEADERS frame, then CONTINUATION frames when the block is larger than a frame:
  // END_STREAM on the HEADERS frame, END_HEADERS on the last frame only.
  void DoWriteBytes(TIdBytes& aOutput) override;

 private:
  // A header block of aUsed octets encoded at aAt behind room for a frame header: the header
  // is filled in when the block fits one frame, else the block goes out as HEADERS and then
  // CONTINUATION frames.
  static void FrameHeaderBlock(TIdBytes& aOutput, size_t aAt, int aUsed, uint8_t aFlags,
                               bool aEndHeaders, int32_t aStream);
  // The fields of the block being written; kept so their strings keep their room.
  std::vector<TqelHTTP2_TableEntry> FFields;
  // The last block written whose encoding left the table as it was: the same lines encode
  // to the same octets for as long as the table stays so, and are then written without
  // encoding them again. Made by the first block written.
  struct TSameBlock {
    TqelHTTP2_HPACK* HPACK = nullptr;
    uint64_t Version = 0;
    TqelHPackHuffmanStrategy Huffman = h2huIfSmaller;
    std::vector<std::string> Lines;
    TIdBytes Block;
  };
  std::unique_ptr<TSameBlock> FSame;
};

class TqelHTTP2_Frame_Priority : public TqelHTTP2_Frame_Base {
 public:
  using TqelHTTP2_Frame_Base::TqelHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftPRIORITY; }
  void Assign(const TPersistent* Source) override;
  int32_t FStreamDependency = 0;
  int32_t FWeight = 0;

 protected:
  void DoClearFlags() override {}
  void DoClear() override { FStreamDependency = FWeight = 0; }
  void DoReadFlags(uint8_t) override {}
  void DoReadPayload(const uint8_t* aPayload, int aLength) override;
  void DoValidatePayload(const uint8_t* aPayload, int aLength) override;
  void DoWriteBytes(TIdBytes&) override { NotWritable(); }
};

class TqelHTTP2_Frame_RSTStream : public TqelHTTP2_Frame_Base {
 public:
  using TqelHTTP2_Frame_Base::TqelHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftRST_STREAM; }
  void Assign(const TPersistent* Source) override;
  int32_t FErrorCode = 0;
  // Hides the base field on purpose: the stream a written RST_STREAM is for, separate from
  // the stream of a received frame (StreamIdentifier()).
  int32_t FStreamIdentifier = 0;

 protected:
  void DoClearFlags() override {}
  void DoClear() override { FErrorCode = FStreamIdentifier = 0; }
  void DoReadFlags(uint8_t) override {}
  void DoReadPayload(const uint8_t* aPayload, int aLength) override;
  void DoValidatePayload(const uint8_t* aPayload, int aLength) override;
  void DoWriteBytes(TIdBytes& aOutput) override;
};

class TqelHTTP2_Frame_Settings : public TqelHTTP2_Frame_Base {
 public:
  using TqelHTTP2_Frame_Base::TqelHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftSETTINGS; }
  void Assign(const TPersistent* Source) override;
  bool FACK = false;
  bool FEnableConnectProtocol = DEFAULT_ENABLE_CONNECT_PROTOCOL;
  bool FEnablePush = DEFAULT_ENABLE_PUSH;
  int32_t FHeaderTableSize = DEFAULT_HEADER_TABLE_SIZE;
  int32_t FInitialWindowSize = DEFAULT_INITIAL_WINDOW_SIZE;
  int32_t FMaxConcurrentStreams = DEFAULT_MAX_CONCURRENT_STREAMS;
  int32_t FMaxFrameSize = DEFAULT_MAX_FRAME_SIZE;
  int32_t FMaxHeaderListSize = DEFAULT_MAX_HEADER_LIST_SIZE;
  // Which identifiers (bit 1 << id) the last payload read carried; the others were left at
  // their defaults and must not change what was agreed before.
  uint32_t FPresent = 0;
  bool Carries(uint16_t aIdentifier) const { return FPresent & (1u << aIdentifier); }

 protected:
  void DoClearFlags() override { FACK = false; }
  void DoClear() override;
  void DoReadFlags(uint8_t aFlags) override { FACK = aFlags & HTTP2_FLAG_ACK; }
  void DoReadPayload(const uint8_t* aPayload, int aLength) override;
  void DoValidatePayload(const uint8_t* aPayload, int aLength) override;
  // Only the entries that differ from their defaults; nothing with ACK.
  void DoWriteBytes(TIdBytes& aOutput) override;
};

template <>
struct TqelHTTP2_SettingsFields<TqelHTTP2_Frame_Settings> {
  using F = TqelHTTP2_Frame_Settings;
  static constexpr auto Fields = std::make_tuple(
      &F::FHeaderTableSize, &F::FEnablePush, &F::FMaxConcurrentStreams, &F::FInitialWindowSize,
      &F::FMaxFrameSize, &F::FMaxHeaderListSize, &F::FEnableConnectProtocol);
};

class TqelHTTP2_Frame_PushPromise : public TqelHTTP2_Frame_Base {
 public:
  using TqelHTTP2_Frame_Base::TqelHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftPUSH_PROMISE; }
  TStringList& Headers();
  const TStringList& Headers() const {
    return const_cast<TqelHTTP2_Frame_PushPromise*>(this)->Headers();
  }
  // The method whose name equals the ":method" value exactly; h2meHead when none does.
  Th2Methods Method() const;
  // The ":path" value.
  std::string URL() const;
  // Reads the promised identifier and the fragment bounds without decoding the block.
  void HeaderBlockBounds(const uint8_t* aPayload, int aLength, int& aStart, int& aEnd);
  void Assign(const TPersistent* Source) override;

  bool FEndHeaders = false;
  std::unique_ptr<TStringList> FHeaders;
  bool FPadded = false;
  int32_t FPadLength = 0;
  int32_t FPromisedStreamid = 0;

 protected:
  void DoClearFlags() override { FEndHeaders = FPadded = false; }
  void DoClear() override;
  void DoReadFlags(uint8_t aFlags) override;
  void DoReadPayload(const uint8_t* aPayload, int aLength) override;
  void DoValidatePayload(const uint8_t* aPayload, int aLength) override;
  void DoWriteBytes(TIdBytes&) override { NotWritable(); }
};

class TqelHTTP2_Frame_Ping : public TqelHTTP2_Frame_Base {
 public:
  using TqelHTTP2_Frame_Base::TqelHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftPING; }
  const TqelHTTP2PingPayload& PayLoad() const { return FPayLoad; }
  void SetPayLoad(const TqelHTTP2PingPayload& aValue) { FPayLoad = aValue; }
  void Assign(const TPersistent* Source) override;
  bool FACK = false;
  TqelHTTP2PingPayload FPayLoad{};

 protected:
  void DoClearFlags() override { FACK = false; }
  void DoClear() override { FPayLoad.fill(0); }
  void DoReadFlags(uint8_t aFlags) override { FACK = aFlags & HTTP2_FLAG_ACK; }
  void DoReadPayload(const uint8_t* aPayload, int aLength) override;
  // A payload other than 8 octets raises Exception "Invalid Ping Frame Payload.".
  void DoValidatePayload(const uint8_t* aPayload, int aLength) override;
  void DoWriteBytes(TIdBytes& aOutput) override;
};

class TqelHTTP2_Frame_GoAway : public TqelHTTP2_Frame_Base {
 public:
  using TqelHTTP2_Frame_Base::TqelHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftGOAWAY; }
  void Assign(const TPersistent* Source) override;
  std::string FAdditionalDebugData;
  int32_t FErrorCode = 0;
  int32_t FLastStreamid = 0;

 protected:
  void DoClearFlags() override {}
  void DoClear() override;
  void DoReadFlags(uint8_t) override {}
  void DoReadPayload(const uint8_t* aPayload, int aLength) override;
  // Fewer than 8 octets: FRAME_SIZE_ERROR.
  void DoValidatePayload(const uint8_t* aPayload, int aLength) override;
  void DoWriteBytes(TIdBytes& aOutput) override;
};

class TqelHTTP2_Frame_WindowUpdate : public TqelHTTP2_Frame_Base {
 public:
  using TqelHTTP2_Frame_Base::TqelHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftWINDOW_UPDATE; }
  void Assign(const TPersistent* Source) override;
  int32_t FWindowSizeIncrement = 0;

 protected:
  void DoClearFlags() override {}
  void DoClear() override { FWindowSizeIncrement = 0; }
  void DoReadFlags(uint8_t) override {}
  void DoReadPayload(const uint8_t* aPayload, int aLength) override;
  // Empty or not a multiple of 4: FRAME_SIZE_ERROR; increment 0 or top bit set:
  // PROTOCOL_ERROR.
  void DoValidatePayload(const uint8_t* aPayload, int aLength) override;
  void DoWriteBytes(TIdBytes& aOutput) override;
};

class TqelHTTP2_Frame_Continuation : public TqelHTTP2_Frame_Base {
 public:
  using TqelHTTP2_Frame_Base::TqelHTTP2_Frame_Base;
  Th2FrameType FrameType() const override { return h2ftCONTINUATION; }
  void Assign(const TPersistent* Source) override;
  bool FEndHeaders = false;
  TIdBytes FPayLoad;

 protected:
  void DoClearFlags() override { FEndHeaders = false; }
  void DoClear() override { FPayLoad.clear(); }
  void DoReadFlags(uint8_t aFlags) override { FEndHeaders = aFlags & HTTP2_FLAG_END_HEADERS; }
  void DoReadPayload(const uint8_t* aPayload, int aLength) override {
    FPayLoad.assign(aPayload, aPayload + aLength);
  }
  void DoValidatePayload(const uint8_t*, int) override {}
  void DoWriteBytes(TIdBytes&) override { NotWritable(); }
};

// One object of each frame class, created on first use with the container's HPACK context
// and role: the templates an engine reads flags into and its owner fills in and writes.
class TqelHTTP2_FrameTypes : public TObject {
 public:
  TqelHTTP2_FrameTypes(TqelHTTP2_HPACK* aHPACK, Th2FrameRole aFrameRole)
      : FFrameRole(aFrameRole), FHPACK(aHPACK) {}
  TqelHTTP2_Frame_Data* Data() { return Get(FData); }
  TqelHTTP2_Frame_Headers* Headers() { return Get(FHeaders); }
  TqelHTTP2_Frame_Priority* Priority() { return Get(FPriority); }
  TqelHTTP2_Frame_RSTStream* RSTStream() { return Get(FRSTStream); }
  TqelHTTP2_Frame_Settings* Settings() { return Get(FSettings); }
  TqelHTTP2_Frame_PushPromise* PushPromise() { return Get(FPushPromise); }
  TqelHTTP2_Frame_Ping* Ping() { return Get(FPing); }
  TqelHTTP2_Frame_GoAway* GoAway() { return Get(FGoAway); }
  TqelHTTP2_Frame_WindowUpdate* WindowUpdate() { return Get(FWindowUpdate); }
  TqelHTTP2_Frame_Continuation* Continuation() { return Get(FContinuation); }
  // The template of a frame type (0 to 9), null for others.
  TqelHTTP2_Frame_Base* ByType(Th2FrameType aType);
  // Clears the flags of the DATA, HEADERS, PUSH_PROMISE, PING and CONTINUATION templates.
  void ClearFlags();
  Th2FrameRole FrameRole() const { return FFrameRole; }

 private:
  template <class T>
  T* Get(std::unique_ptr<T>& p) {
    if (!p) p = std::make_unique<T>(FHPACK, FFrameRole);
    return p.get();
  }
  Th2FrameRole FFrameRole;
  std::unique_ptr<TqelHTTP2_Frame_Data> FData;
  std::unique_ptr<TqelHTTP2_Frame_Headers> FHeaders;
  std::unique_ptr<TqelHTTP2_Frame_Ping> FPing;
  std::unique_ptr<TqelHTTP2_Frame_PushPromise> FPushPromise;
  std::unique_ptr<TqelHTTP2_Frame_Settings> FSettings;
  std::unique_ptr<TqelHTTP2_Frame_GoAway> FGoAway;
  TqelHTTP2_HPACK* FHPACK;  // referenced
  std::unique_ptr<TqelHTTP2_Frame_WindowUpdate> FWindowUpdate;
  std::unique_ptr<TqelHTTP2_Frame_RSTStream> FRSTStream;
  std::unique_ptr<TqelHTTP2_Frame_Priority> FPriority;
  std::unique_ptr<TqelHTTP2_Frame_Continuation> FContinuation;
};

// A new frame object of the given type (0 to 9), null for others.
std::unique_ptr<TqelHTTP2_Frame_Base> CreateFrameObject(Th2FrameType aType, TqelHTTP2_HPACK* aHPACK,
                                                        Th2FrameRole aFrameRole);

// Turns "name: value" lines into HPACK fields: a pseudo-header keeps its name as written,
// other names are lower-cased; the value is trimmed.
TqelHTTP2_TableEntry HeaderLineToField(const std::string& aLine);
// The same into an existing field, whose strings keep their room.
void HeaderLineToField(std::string_view aLine, TqelHTTP2_TableEntry& aField);
// The same split as views into aLine, without copies: the name as written (a leading ':' kept,
// cut at the first white space), the value untrimmed (empty without a ':').
void SplitHeaderLine(std::string_view aLine, std::string_view& aName, std::string_view& aValue);

// The ":status" value of a list of decoded header lines as a number, 0 when absent or not a
// number.
int HeaderLinesStatus(const TStringList& aLines);

// Finished lists of header lines, kept so that the next blocks decode or build into strings
// that already have room: a few dozen small lists per thread, then a few hundred more in a
// store all threads share.
void KeepHeaderLines(std::vector<std::string>&& aLines);
// A kept list (its lines are to be overwritten), or an empty one.
std::vector<std::string> ReuseHeaderLines();
// The same for a whole line list: its lines are kept (the list is left empty), or it is given
// the storage of a kept one (in place of its own lines).
void KeepHeaderLines(TStringList& aList);
void ReuseHeaderLines(TStringList& aList);
