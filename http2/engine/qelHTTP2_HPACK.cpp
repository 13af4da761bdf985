// The HPACK context: encoder and resumable decoder.
#include "http2/engine/qelHTTP2_HPACK.h"

#include <cstring>

namespace {

// Representations by first octet (RFC 7541 section 6). A literal whose index bits are all
// zero carries a new name.
enum TRepresentationKind { rkIndexed, rkLiteral, rkSizeUpdate };

// An octet belongs to the row where octet AND Mask equals Pattern. PrefixBits is the width of the
// integer that starts in that octet, AddToTable says whether the field enters the dynamic table,
// and Sensitive is copied to the decoded field.
struct TRepresentation {
  uint8_t Mask;
  uint8_t Pattern;
  int PrefixBits;
  TRepresentationKind Handler;
  bool AddToTable;
  bool Sensitive;
};

// The rows test 1xxxxxxx, 01xxxxxx, 001xxxxx, 0001xxxx and 0000xxxx, which together cover every
// octet value. DecodeRepresentation takes the first row that matches, so this order must stay.
constexpr TRepresentation kRepresentations[] = {
    {0x80, 0x80, 7, rkIndexed, false, false},  // indexed field
    {0xC0, 0x40, 6, rkLiteral, true, false},    // literal, incremental indexing
    {0xE0, 0x20, 5, rkSizeUpdate, false, false},   // dynamic table size update
    {0xF0, 0x10, 4, rkLiteral, false, true},    // literal, never indexed
    {0xF0, 0x00, 4, rkLiteral, false, false},   // literal, without indexing
};

constexpr int32_t kMaxInteger = 2147483647;

}  // namespace

bool IsSensitiveField(const std::string& aName, const std::string& aValue) {
  return aName == "authorization" || aName == "proxy-authorization" ||
         (aName == "cookie" && aValue.size() < 20);
}

TqelHTTP2_HPACK::TqelHTTP2_HPACK() = default;

TqelHTTP2_HeaderTable& TqelHTTP2_HPACK::HeaderTable() {
  if (!FHeaderTable) FHeaderTable = std::make_unique<TqelHTTP2_HeaderTable>();
  return *FHeaderTable;
}

// ---------------------------------------------------------------- encoding

namespace {

// Room an integer may take (a 32-bit value after a prefix).
constexpr size_t kIntegerRoom = 6;

// Room a string literal may take, whatever the strategy chooses (Huffman codes are at most
// 30 bits per octet; the shorter-form attempt uses a few octets past the raw length).
size_t StringRoom(size_t aOctets, TqelHPackHuffmanStrategy aStrategy) {
  return kIntegerRoom + 8 + (aStrategy == h2huAlways ? aOctets * 4 : aOctets);
}

// A value below 2^N - 1 fits the first octet's N low bits. Otherwise those bits are all ones and
// the rest follows in 7-bit groups, least significant first, with the high bit set on every group
// but the last. Example: 1337 with a 5-bit prefix gives 31, then 154 (26 | 0x80), then 10.
uint8_t* PutInteger(uint8_t* p, uint32_t aValue, uint8_t aFirstOctetBits, int aPrefixBits) {
  const uint32_t max = (1u << aPrefixBits) - 1;
  if (aValue < max) {
    *p++ = static_cast<uint8_t>(aFirstOctetBits | aValue);
    return p;
  }
  *p++ = static_cast<uint8_t>(aFirstOctetBits | max);
  aValue -= max;
  while (aValue >= 0x80) {
    *p++ = static_cast<uint8_t>((aValue & 0x7F) | 0x80);
    aValue >>= 7;
  }
  *p++ = static_cast<uint8_t>(aValue);
  return p;
}

// Needs StringRoom octets at p.
uint8_t* PutString(uint8_t* p, const std::string& aText, TqelHPackHuffmanStrategy aStrategy) {
  const auto* data = reinterpret_cast<const uint8_t*>(aText.data());
  const size_t octets = aText.size();
  // Under 127 octets the raw and the coded length both fit one length octet, so the coder writes
  // straight after it, bounded by the raw length. A negative result means the code is not shorter,
  // and the raw octets then overwrite whatever it left.
  if (aStrategy == h2huIfSmaller && octets < 0x7F) {
    // Both forms fit a one-octet length: code straight after it, fall back to the raw form.
    const int coded = HuffmanEncodeShorter(p + 1, data, octets, octets);
    if (coded >= 0) {
      *p = static_cast<uint8_t>(0x80 | coded);
      return p + 1 + coded;
    }
    *p++ = static_cast<uint8_t>(octets);
  } else {
    // Here the coded length is needed first, because its prefix may take several octets ahead of
    // the code. h2huIfSmaller picks the code only when it is strictly shorter.
    bool huffman = aStrategy == h2huAlways;
    size_t length = octets;
    if (aStrategy != h2huNever) {
      const size_t coded = static_cast<size_t>(GetHuffmanLength(data, octets));
      if (aStrategy == h2huIfSmaller) huffman = coded < octets;
      if (huffman) length = coded;
    }
    p = PutInteger(p, static_cast<uint32_t>(length), huffman ? 0x80 : 0x00, 7);
    if (huffman) return p + HuffmanEncode(p, data, octets);
  }
  if (octets > 0) std::memcpy(p, data, octets);
  return p + octets;
}

}  // namespace

int TqelHTTP2_HPACK::WriteInteger(uint32_t aValue, uint8_t aFirstOctetBits, TIdBytes& aBuffer,
                                  int aOffset, int aPrefixBits) {
  // The buffer is enlarged to the worst case and then cut to the octets written, so whatever it
  // held past aOffset is dropped.
  aBuffer.resize(aOffset + kIntegerRoom);
  uint8_t* p = aBuffer.data() + aOffset;
  const int n = static_cast<int>(PutInteger(p, aValue, aFirstOctetBits, aPrefixBits) - p);
  aBuffer.resize(aOffset + n);
  return n;
}

int TqelHTTP2_HPACK::WriteString(TIdBytes& aBuffer, const std::string& aText,
                                 TqelHPackHuffmanStrategy aStrategy, int aOffset) {
  aBuffer.resize(aOffset + StringRoom(aText.size(), aStrategy));
  uint8_t* p = aBuffer.data() + aOffset;
  const int n = static_cast<int>(PutString(p, aText, aStrategy) - p);
  aBuffer.resize(aOffset + n);
  return n;
}

TIdBytes TqelHTTP2_HPACK::EncodeInteger(uint32_t aValue, uint8_t aFirstOctetBits, int aPrefixBits) {
  TIdBytes out;
  WriteInteger(aValue, aFirstOctetBits, out, 0, aPrefixBits);
  return out;
}

TIdBytes TqelHTTP2_HPACK::EncodeString(const std::string& aText,
                                       TqelHPackHuffmanStrategy aStrategy) {
  TIdBytes out;
  WriteString(out, aText, aStrategy, 0);
  return out;
}

// A full match becomes an indexed field; anything else becomes a literal that names a matched name
// or carries a new one. The own dynamic table changes as the peer's will when it decodes, so
// blocks must reach the peer in the order they are encoded.
void TqelHTTP2_HPACK::Encode(TIdBytes& aBuffer, int aOffset,
                             const std::vector<TqelHTTP2_TableEntry>& aHeaders, int& UsedBytes,
                             int& FieldCount) {
  UsedBytes = 0;
  FieldCount = 0;
  // The buffer is sized once for the worst case and cut to what was written.
  size_t room = 2 * kIntegerRoom;
  for (const TqelHTTP2_TableEntry& field : aHeaders)
    room += kIntegerRoom + StringRoom(field.FName.size(), FHuffmanStrategy) +
            StringRoom(field.FValue.size(), FHuffmanStrategy);
  aBuffer.resize(aOffset + room);
  uint8_t* const start = aBuffer.data() + aOffset;
  uint8_t* p = start;
  // The smallest size set since the last block goes first, so the peer evicts down to it. Example:
  // 4096 set to 0 and then to 2048 sends 0, then 2048, which empties the peer's table; a minimum
  // equal to the final size sends only one update.
  if (FTableSizeUpdateMinValue != -1 && FTableSizeUpdateMinValue != FTableSizeUpdateFinalValue) {
    p = PutInteger(p, FTableSizeUpdateMinValue, 0x20, 5);
    FTableSizeUpdateMinValue = -1;
  }
  if (FTableSizeUpdateFinalValue != -1) {
    p = PutInteger(p, FTableSizeUpdateFinalValue, 0x20, 5);
    FTableSizeUpdateMinValue = -1;
    FTableSizeUpdateFinalValue = -1;
  }
  TqelHTTP2_HeaderTable& table = HeaderTable();
  for (const TqelHTTP2_TableEntry& field : aHeaders) {
    bool full = false;
    const uint64_t hash = HPACKFieldHash(field.FName, field.FValue);
    const int index = table.FindField(field.FName, field.FValue, hash, full);
    if (full) {
      p = PutInteger(p, index, 0x80, 7);
    } else {
      const bool sensitive = field.FSensitive || IsSensitiveField(field.FName, field.FValue);
      // A field larger than the table's maximum would only empty the table if added, so it is sent
      // without indexing. Sensitive fields take the never-indexed form.
      const bool incremental = !sensitive && table.MaxDynamicTableSize() >= field.Size();
      const uint8_t bits = sensitive ? 0x10 : (incremental ? 0x40 : 0x00);
      const int prefix = incremental ? 6 : 4;
      if (index > 0) {
        p = PutInteger(p, index, bits, prefix);
      } else {
        *p++ = bits;
        p = PutString(p, field.FName, FHuffmanStrategy);
      }
      p = PutString(p, field.FValue, FHuffmanStrategy);
      // Mirrors the addition the peer makes when it decodes this literal, so later fields of the
      // same block can match the new entry.
      if (incremental) table.DynamicTable().AddItem(field.FName, field.FValue, hash);
    }
    ++FieldCount;
  }
  UsedBytes = static_cast<int>(p - start);
  aBuffer.resize(aOffset + UsedBytes);
}

// Besides the last size, the smallest size set since the last Encode is kept, so a shrink followed
// by a growth still reaches the peer as an eviction.
void TqelHTTP2_HPACK::SetDynamicTableSize(int32_t aSize) {
  if (aSize == HeaderTable().MaxDynamicTableSize()) return;
  FTableSizeUpdateFinalValue = aSize;
  if (FTableSizeUpdateMinValue == -1 || FTableSizeUpdateMinValue > aSize)
    FTableSizeUpdateMinValue = aSize;
  HeaderTable().SetMaxDynamicTableSize(aSize);
}

// ---------------------------------------------------------------- decoding

namespace {

[[noreturn]] void CompressionError(const std::string& aMsg) {
  RaiseHTTP2Exception(h2erCOMPRESSION_ERROR, aMsg, h2errGO_AWAY, 0);
}

[[noreturn]] void Truncated() {
  CompressionError("HPACK: header block ends inside a representation.");
}

}  // namespace

// Reads what PutInteger writes and leaves aPos after the last octet. Example: 31, 154, 10 with a
// 5-bit prefix gives 31 + 26 + (10 << 7) = 1337.
void TqelHTTP2_HPACK::ReadInteger(const uint8_t* aBuffer, int& aPos, int aLength, int aPrefixBits,
                                  uint32_t& aValue) {
  const uint32_t max = (1u << aPrefixBits) - 1;
  aValue = aBuffer[aPos++] & max;
  if (aValue < max) return;
  // The sum is formed in 64 bits and checked before it is stored, so a value above kMaxInteger
  // raises instead of wrapping.
  for (int shift = 0;; shift += 7) {
    if (aPos >= aLength) Truncated();
    const uint8_t b = aBuffer[aPos++];
    // Five continuation octets carry 35 bits, more than any accepted value needs.
    if (shift > 28) CompressionError("Invalid Integer.");
    const uint64_t value = aValue + (static_cast<uint64_t>(b & 0x7F) << shift);
    if (value > static_cast<uint64_t>(kMaxInteger)) CompressionError("Invalid Integer.");
    aValue = static_cast<uint32_t>(value);
    if ((b & 0x80) == 0) return;
  }
}

void TqelHTTP2_HPACK::ReadString(const uint8_t* aBuffer, int& aPos, int aLength,
                                 std::string& aText) {
  if (aPos >= aLength) Truncated();
  // The Huffman flag is read before ReadInteger moves past the first octet. The length limit is
  // checked before the remaining input, so an oversized literal is refused even when the block is
  // cut short.
  const bool huffman = (aBuffer[aPos] & 0x80) != 0;
  uint32_t length = 0;
  ReadInteger(aBuffer, aPos, aLength, 7, length);
  if (length > static_cast<uint32_t>(FMaxStringLength))
    CompressionError("Maximum string length exceeded");
  if (static_cast<uint32_t>(aLength - aPos) < length) Truncated();
  aText.clear();
  if (huffman)
    HuffmanDecode(aBuffer + aPos, length, aText);
  else
    aText.assign(reinterpret_cast<const char*>(aBuffer) + aPos, length);
  aPos += static_cast<int>(length);
}

// Index 0 and indexes past the dynamic table raise. The returned reference points into the table,
// so it is copied before the table changes.
const TqelHTTP2_TableEntry& TqelHTTP2_HPACK::IndexedEntry(uint32_t aIndex) {
  const TqelHTTP2_TableEntry* e = HeaderTable().GetItem(static_cast<int>(aIndex));
  if (!e) CompressionError(Format("HPACK: invalid index %d.", static_cast<int>(aIndex)));
  return *e;
}

// A size update returns without completing a field; any other representation sets the field, its
// size and FDecoderDone. The table changes only after the whole representation is read, so a
// truncated one raises with the table untouched.
int TqelHTTP2_HPACK::DecodeRepresentation(const uint8_t* aBuffer, int aOffset, int aLength) {
  const uint8_t first = aBuffer[aOffset];
  const TRepresentation* rep = kRepresentations;
  while ((first & rep->Mask) != rep->Pattern) ++rep;  // the last row matches every octet left
  int pos = aOffset;
  uint32_t index = 0;
  if (rep->Handler == rkSizeUpdate) {
    // Accepted only before a block's first field: callers set the flag at the start of a block,
    // and each completed field clears it.
    if (!FDecoderAllowTableSizeUpdates) CompressionError("Table update is not allowed.");
    ReadInteger(aBuffer, pos, aLength, 5, index);
    if (index > static_cast<uint32_t>(FDynamicTableSizeLimit))
      CompressionError("Table size limit exceeded");
    HeaderTable().SetMaxDynamicTableSize(static_cast<int32_t>(index));
    return pos - aOffset;
  }
  TqelHTTP2_TableEntry& field = FDecoderHeaderField;
  if (rep->Handler == rkIndexed) {
    ReadInteger(aBuffer, pos, aLength, 7, index);
    const TqelHTTP2_TableEntry& e = IndexedEntry(index);
    // Size-only mode skips the copy. Only the size is reported, with an empty name that
    // DecodeBlock accepts because FSizeOnly is set. Literals are still read in full.
    if (FSizeOnly) {
      FDecoderHeaderSize = e.Size();
      field.FName.clear();
      field.FValue.clear();
      FDecoderAllowTableSizeUpdates = false;
      FDecoderDone = true;
      return pos - aOffset;
    }
    field.FName.assign(e.FName);
    field.FValue.assign(e.FValue);
  } else {
    // Example: 0x40 carries a new name, while 0x44 takes the name of index 4.
    if ((first & ~rep->Mask) == 0) {  // a new name follows the first octet
      ++pos;
      ReadString(aBuffer, pos, aLength, field.FName);
    } else {
      ReadInteger(aBuffer, pos, aLength, rep->PrefixBits, index);
      field.FName.assign(IndexedEntry(index).FName);
    }
    ReadString(aBuffer, pos, aLength, field.FValue);
  }
  field.FSensitive = rep->Sensitive;
  FDecoderHeaderSize = field.Size();
  if (rep->AddToTable) HeaderTable().AddItem(field.FName, field.FValue);
  FDecoderAllowTableSizeUpdates = false;
  FDecoderDone = true;
  return pos - aOffset;
}

int TqelHTTP2_HPACK::Decode(const uint8_t* aBuffer, int aOffset, int aLength) {
  FDecoderAllowTableSizeUpdates = true;
  FDecoderDone = false;
  int pos = aOffset;
  while (pos < aLength && !FDecoderDone) pos += DecodeRepresentation(aBuffer, pos, aLength);
  return pos - aOffset;
}

void TqelHTTP2_HPACK::FailHeaderListSize() const {
  RaiseHTTP2Exception(
      h2erENHANCE_YOUR_CALM,
      Format("HPACK: decoded header list larger than %d octets.", FMaxHeaderListSize), h2errGO_AWAY,
      0);
}

void TqelHTTP2_HPACK::Decode(const uint8_t* aBuffer, int aOffset, int aLength,
                             TStringList& aHeaders) {
  // The list's existing lines are overwritten in place (their storage is reused), and what
  // is left over is cut afterwards: the same result as emptying it first.
  int count = 0;
  auto cut = [&] {
    while (aHeaders.Count() > count) aHeaders.Delete(aHeaders.Count() - 1);
  };
  try {
    // The callback returns nothing, so DecodeBlock never switches to size-only mode and every
    // field becomes a line.
    DecodeBlock(aBuffer + aOffset, aLength - aOffset,
                [&](const std::string& aName, const std::string& aValue, int32_t) {
                  FLine.assign(aName);
                  FLine.push_back('=');
                  FLine.append(aValue);
                  if (count < aHeaders.Count())
                    aHeaders.SetStrings(count, FLine);
                  else
                    aHeaders.Add(FLine);
                  ++count;
                });
  } catch (...) {
    cut();
    throw;
  }
  cut();
}
