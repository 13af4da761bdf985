#pragma once
// HPACK (RFC 7541): table entries, the dynamic and combined header tables, and one HPACK
// context with its encoder and resumable decoder.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "http2/engine/qelHTTP2_Huffman.h"
#include "http2/engine/qelHTTP2_Types.h"
#include "platform/Object.h"
#include "platform/StringList.h"
#include "platform/Types.h"

// A header field. Names and values are octets held in std::string, never converted.
class TqelHTTP2_TableEntry : public TObject {
 public:
  TqelHTTP2_TableEntry() = default;
  TqelHTTP2_TableEntry(std::string aName, std::string aValue, bool aSensitive = false)
      : FName(std::move(aName)), FSensitive(aSensitive), FValue(std::move(aValue)) {}
  TqelHTTP2_TableEntry(const TqelHTTP2_TableEntry&) = default;
  TqelHTTP2_TableEntry(TqelHTTP2_TableEntry&&) = default;
  TqelHTTP2_TableEntry& operator=(const TqelHTTP2_TableEntry&) = default;
  TqelHTTP2_TableEntry& operator=(TqelHTTP2_TableEntry&&) = default;

  const std::string& Name() const { return FName; }
  void SetName(const std::string& value) { FName = value; }
  const std::string& Value() const { return FValue; }
  void SetValue(const std::string& value) { FValue = value; }
  // A sensitive field is never indexed by the encoder.
  bool Sensitive() const { return FSensitive; }
  void SetSensitive(bool value) { FSensitive = value; }
  int NameLength() const { return static_cast<int>(FName.size()); }
  int ValueLength() const { return static_cast<int>(FValue.size()); }
  // Size as a table entry: name + value + 32 octets.
  int Size() const { return NameLength() + ValueLength() + 32; }

  std::string FName;
  bool FSensitive = false;
  std::string FValue;
};

inline constexpr int HPACK_STATIC_TABLE_LENGTH = 61;
inline constexpr int HPACK_ENTRY_OVERHEAD = 32;
// Default bound of a decoded header list (see TqelHTTP2_HPACK::MaxHeaderListSize).
inline constexpr int32_t HPACK_DEFAULT_MAX_HEADER_LIST_SIZE = 4 * 1048576;
// Fields the encoder always sends as never-indexed literals, so that a compression side
// channel cannot guess them: credentials, and cookies short enough to be guessed
// (RFC 7541 section 7.1.3).
bool IsSensitiveField(const std::string& aName, const std::string& aValue);

// The search key of a field: its name's hash in the high half, its value's in the low half.
uint64_t HPACKFieldHash(const std::string& aName, const std::string& aValue);

// The static table, indexed 1 to 61 (entry 0 is unused).
const TqelHTTP2_TableEntry& HPACKStaticEntry(int aIndex);

// The dynamic table: entries newest first (position 0 is the most recently added), with
// size accounting and eviction from the oldest end.
class TqelHTTP2_DynamicTable : public TObject {
 public:
  // Adds (name, value) at position 0 after evicting room for it. An entry larger than the
  // maximum size empties the table and is not added (RFC 7541 section 4.4).
  void AddItem(const std::string& aName, const std::string& aValue);
  // The same with the field's HPACKFieldHash already known.
  void AddItem(const std::string& aName, const std::string& aValue, uint64_t aHash);
  // Removes the entry at aPosition; false when there is none.
  bool DeleteItem(int aPosition);
  // The entry at aPosition, or null beyond the last one.
  const TqelHTTP2_TableEntry* GetItem(int aPosition) const;
  // Position of the first entry equal in name and value (aFullMatch set), else of the first
  // with the same name, else -1.
  int GetBestMatchingIndex(const TqelHTTP2_TableEntry& aField, bool& aFullMatch) const;
  int GetBestMatchingIndex(const std::string& aName, const std::string& aValue, uint64_t aHash,
                           bool& aFullMatch) const;
  // Deletes entries from the oldest while the used size is above aLimit.
  void EvictItems(int32_t aLimit);
  int Count() const { return static_cast<int>(FCount); }
  int32_t UsedSize() const { return FUsedSize; }
  int32_t MaxTableSize() const { return FMaxTableSize; }
  // Stores the maximum, evicting down to it when it shrinks.
  void SetMaxTableSize(int32_t aSize);
  // Changes with every change of the entries or of the maximum size: while it stays the
  // same, the table is the same. No two tables of the process share a value.
  uint64_t Version() const { return FVersion; }

 private:
  TqelHTTP2_TableEntry& Slot(size_t aPosition) { return FRing[(FHead + aPosition) & FMask]; }
  const TqelHTTP2_TableEntry& Slot(size_t aPosition) const {
    return FRing[(FHead + aPosition) & FMask];
  }
  void Grow();
  // The search index: open-addressed maps from a field's hash and from its name's hash to
  // the insertion number of the newest such entry. Built on the first search (an encoder's
  // table), so a decoder's table never pays for it.
  struct TIndexSlot {
    uint64_t Key;
    uint32_t Seq;  // insertion number + 1; 0 marks an empty slot
  };
  void BuildIndex();
  void IndexPut(std::vector<TIndexSlot>& aMap, uint64_t aKey, uint32_t aSeq);
  void IndexDrop(std::vector<TIndexSlot>& aMap, uint64_t aKey, uint32_t aSeq);
  uint32_t IndexFind(const std::vector<TIndexSlot>& aMap, uint64_t aKey) const;

  std::vector<TqelHTTP2_TableEntry> FRing;  // ring buffer; FHead is the newest entry
  std::vector<uint64_t> FHashes;  // per ring slot: name hash (high half), value hash (low half)
  bool FIndexed = false;
  uint32_t FInserted = 0;  // entries ever added: the newest has number FInserted - 1
  std::vector<TIndexSlot> FFullIndex, FNameIndex;
  size_t FHead = 0;
  size_t FCount = 0;
  size_t FMask = 0;
  int32_t FMaxTableSize = 4096;
  int32_t FUsedSize = 0;
  static uint64_t FirstVersion();
  uint64_t FVersion = FirstVersion();
};

// The HPACK index space: 1 to 61 static, 62 the newest dynamic entry, and so on.
class TqelHTTP2_HeaderTable : public TObject {
 public:
  void AddItem(const std::string& aName, const std::string& aValue) {
    DynamicTable().AddItem(aName, aValue);
  }
  // The entry at aIndex, or null for 0 and past the dynamic table. Owned by the table.
  const TqelHTTP2_TableEntry* GetItem(int aIndex);
  // HPACK index of the best match (full match beats name match, static beats dynamic,
  // lower index wins), or -1; aFullMatch tells which kind.
  int GetBestMatchingIndex(const TqelHTTP2_TableEntry& aField, bool& aFullMatch);
  // The same for a field whose HPACKFieldHash is known (the encoder reuses it to add it).
  int FindField(const std::string& aName, const std::string& aValue, uint64_t aHash,
                bool& aFullMatch);
  int DynamicTableLength() { return DynamicTable().Count(); }
  int32_t MaxDynamicTableSize() { return DynamicTable().MaxTableSize(); }
  void SetMaxDynamicTableSize(int32_t aSize) { DynamicTable().SetMaxTableSize(aSize); }
  int32_t UsedDynamicTableSize() { return DynamicTable().UsedSize(); }
  // Created on first use, owned.
  TqelHTTP2_DynamicTable& DynamicTable();

 private:
  std::unique_ptr<TqelHTTP2_DynamicTable> FDynamicTable;
};

enum TqelHPackHuffmanStrategy { h2huNever, h2huAlways, h2huIfSmaller };

// One HPACK context: a header table, an encoder and a decoder. Header blocks always reach the
// decoder whole (the frame engine joins CONTINUATION frames first). Every decoding fault (bad
// integer, string, Huffman code or index, misplaced or oversized table size update, empty
// name, a block ending inside a representation) raises TqelHTTP2Exception
// (h2erCOMPRESSION_ERROR, connection error): the table may no longer match the peer's.
class TqelHTTP2_HPACK : public TObject {
 public:
  TqelHTTP2_HPACK();

  // --- encoding ---
  // An integer in prefix form: first-octet bits OR'ed into the first octet.
  virtual TIdBytes EncodeInteger(uint32_t aValue, uint8_t aFirstOctetBits, int aPrefixBits);
  // A string literal with the given strategy.
  virtual TIdBytes EncodeString(const std::string& aText, TqelHPackHuffmanStrategy aStrategy);
  // Writes an integer at aOffset (aBuffer grows as needed); returns the octets written.
  int WriteInteger(uint32_t aValue, uint8_t aFirstOctetBits, TIdBytes& aBuffer, int aOffset,
                   int aPrefixBits);
  // Writes a string literal at aOffset (aBuffer grows as needed); returns the octets written.
  int WriteString(TIdBytes& aBuffer, const std::string& aText, TqelHPackHuffmanStrategy aStrategy,
                  int aOffset);
  // Encodes aHeaders into aBuffer from aOffset (the buffer is cut to aOffset and grows as
  // needed, so every field is written), announcing pending table size changes first.
  void Encode(TIdBytes& aBuffer, int aOffset, const std::vector<TqelHTTP2_TableEntry>& aHeaders,
              int& UsedBytes, int& FieldCount);

  // --- decoding ---
  // One step over aBuffer[aOffset, aLength): any size updates, then at most one field, left
  // in DecoderHeaderField() (DecoderDone() tells whether there was one). The input must hold
  // whole representations. Returns the octets consumed.
  int Decode(const uint8_t* aBuffer, int aOffset, int aLength);
  int Decode(const TIdBytes& aBuffer, int aOffset) {
    return Decode(aBuffer.data(), aOffset, static_cast<int>(aBuffer.size()));
  }
  // Decodes the complete header block aBuffer[aOffset, aLength) into aHeaders (emptied
  // first; one "name=value" line per field). Size updates are accepted only before the first
  // field.
  void Decode(const uint8_t* aBuffer, int aOffset, int aLength, TStringList& aHeaders);
  void Decode(const TIdBytes& aBuffer, int aOffset, int aLength, TStringList& aHeaders) {
    Decode(aBuffer.data(), aOffset, aLength, aHeaders);
  }
  // Decodes a block calling aField(name, value, entry size) per field, without building
  // lines. When aField returns false, the fields after it are only counted: a reference to a
  // table entry then costs no copy (what a hostile block of many references would make us
  // do), and aField gets the size with an empty name.
  template <class F>
  void DecodeBlock(const uint8_t* aBuffer, int aLength, F&& aField);

  // --- properties ---
  // Maximum size of the own dynamic table. Setting a different size applies it and records
  // it for the next encoded block.
  int32_t DynamicTableSize() { return HeaderTable().MaxDynamicTableSize(); }
  void SetDynamicTableSize(int32_t aSize);
  int DynamicTableLength() { return HeaderTable().DynamicTableLength(); }
  int32_t DynamicTableUsedSize() { return HeaderTable().UsedDynamicTableSize(); }
  // The dynamic table's Version().
  uint64_t TableVersion() { return HeaderTable().DynamicTable().Version(); }
  // A table size change waits to be announced at the start of the next encoded block.
  bool SizeUpdatePending() const {
    return FTableSizeUpdateMinValue != -1 || FTableSizeUpdateFinalValue != -1;
  }
  // Largest size a received size update may ask for.
  int32_t DynamicTableSizeLimit() const { return FDynamicTableSizeLimit; }
  void SetDynamicTableSizeLimit(int32_t aLimit) { FDynamicTableSizeLimit = aLimit; }
  TqelHPackHuffmanStrategy HuffmanStrategy() const { return FHuffmanStrategy; }
  void SetHuffmanStrategy(TqelHPackHuffmanStrategy aStrategy) { FHuffmanStrategy = aStrategy; }
  int32_t MaxStringLength() const { return FMaxStringLength; }
  // The largest decoded header list of one block (the sum of name + value + 32 over its
  // fields); a larger one raises TqelHTTP2Exception (h2erENHANCE_YOUR_CALM, connection
  // error), so a small block of references to large table entries cannot make us build
  // gigabytes of lines.
  int32_t MaxHeaderListSize() const { return FMaxHeaderListSize; }
  void SetMaxHeaderListSize(int32_t aValue) { FMaxHeaderListSize = aValue; }
  TqelHTTP2_HeaderTable& HeaderTable();
  // The field of the last decoding step, and whether that step completed it.
  const TqelHTTP2_TableEntry& DecoderHeaderField() const { return FDecoderHeaderField; }
  int32_t DecoderHeaderSize() const { return FDecoderHeaderSize; }
  bool DecoderDone() const { return FDecoderDone; }

 private:
  // Decodes the representation at aOffset (a size update or a field); returns the octets it
  // takes. Raises when the input ends inside it.
  int DecodeRepresentation(const uint8_t* aBuffer, int aOffset, int aLength);
  void ReadInteger(const uint8_t* aBuffer, int& aPos, int aLength, int aPrefixBits,
                   uint32_t& aValue);
  void ReadString(const uint8_t* aBuffer, int& aPos, int aLength, std::string& aText);
  const TqelHTTP2_TableEntry& IndexedEntry(uint32_t aIndex);
  [[noreturn]] void FailHeaderListSize() const;

  std::unique_ptr<TqelHTTP2_HeaderTable> FHeaderTable;
  // the field being decoded
  bool FDecoderDone = false;
  bool FDecoderAllowTableSizeUpdates = true;
  bool FSizeOnly = false;  // fields are counted, references not copied
  TqelHTTP2_TableEntry FDecoderHeaderField;
  int32_t FDecoderHeaderSize = 0;
  std::string FLine;  // reused buffer for "name=value" lines
  // encoder and limits
  int32_t FDynamicTableSizeLimit = 4096;
  int32_t FTableSizeUpdateMinValue = -1;
  int32_t FTableSizeUpdateFinalValue = -1;
  TqelHPackHuffmanStrategy FHuffmanStrategy = h2huIfSmaller;
  int32_t FMaxStringLength = 1048576;
  int32_t FMaxHeaderListSize = HPACK_DEFAULT_MAX_HEADER_LIST_SIZE;
};

template <class F>
void TqelHTTP2_HPACK::DecodeBlock(const uint8_t* aBuffer, int aLength, F&& aField) {
  FDecoderAllowTableSizeUpdates = true;
  int pos = 0;
  int64_t listSize = 0;
  FSizeOnly = false;
  while (pos < aLength) {
    FDecoderDone = false;
    pos += DecodeRepresentation(aBuffer, pos, aLength);
    if (!FDecoderDone) continue;
    if (FDecoderHeaderField.FName.empty() && !FSizeOnly)
      RaiseHTTP2Exception(h2erCOMPRESSION_ERROR, "HPACK: field name cannot be empty.",
                          h2errGO_AWAY, 0);
    listSize += FDecoderHeaderSize;
    if (listSize > FMaxHeaderListSize) FailHeaderListSize();
    if constexpr (std::is_same_v<decltype(aField(FDecoderHeaderField.FName,
                                                 FDecoderHeaderField.FValue, 0)),
                                 bool>) {
      if (!aField(FDecoderHeaderField.FName, FDecoderHeaderField.FValue, FDecoderHeaderSize))
        FSizeOnly = true;
    } else {
      aField(FDecoderHeaderField.FName, FDecoderHeaderField.FValue, FDecoderHeaderSize);
    }
  }
  FSizeOnly = false;
}
