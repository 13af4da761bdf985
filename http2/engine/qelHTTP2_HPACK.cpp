// The HPACK context: encoder and resumable decoder.
#include "http2/engine/qelHTTP2_HPACK.h"

#include <cstring>

namespace {

// Representations by first octet (RFC 7541 section 6). A literal whose index bits are all
// zero carries a new name.
struct TRepresentation {
  uint8_t Mask;
  uint8_t Pattern;
  int PrefixBits;
  TqelHPackDecoderTaskType Handler;  // for an indexed name; literals switch to NoneIndexed
  bool AddToTable;
  bool Sensitive;
};

constexpr TRepresentation kRepresentations[] = {
    {0x80, 0x80, 7, hpttHandleFullyIndexed, false, false},  // indexed field
    {0xC0, 0x40, 6, hpttHandleNameIndexed, true, false},    // literal, incremental indexing
    {0xE0, 0x20, 5, hpttHandleTableUpdate, false, false},   // dynamic table size update
    {0xF0, 0x10, 4, hpttHandleNameIndexed, false, true},    // literal, never indexed
    {0xF0, 0x00, 4, hpttHandleNameIndexed, false, false},   // literal, without indexing
};

constexpr int32_t kMaxInteger = 2147483647;

}  // namespace

TqelHTTP2_HPACK::TqelHTTP2_HPACK() = default;

TqelHTTP2_HeaderTable& TqelHTTP2_HPACK::HeaderTable() {
  if (!FHeaderTable) FHeaderTable = std::make_unique<TqelHTTP2_HeaderTable>();
  return *FHeaderTable;
}

// ---------------------------------------------------------------- encoding

int TqelHTTP2_HPACK::WriteInteger(uint32_t aValue, uint8_t aFirstOctetBits, TIdBytes& aBuffer,
                                  int aOffset, int aPrefixBits) {
  const uint32_t max = (1u << aPrefixBits) - 1;
  if (aBuffer.size() < static_cast<size_t>(aOffset) + 6) aBuffer.resize(aOffset + 6);
  uint8_t* p = aBuffer.data() + aOffset;
  int n = 1;
  if (aValue < max) {
    p[0] = static_cast<uint8_t>(aFirstOctetBits | aValue);
  } else {
    p[0] = static_cast<uint8_t>(aFirstOctetBits | max);
    aValue -= max;
    while (aValue >= 0x80) {
      p[n++] = static_cast<uint8_t>((aValue & 0x7F) | 0x80);
      aValue >>= 7;
    }
    p[n++] = static_cast<uint8_t>(aValue);
  }
  aBuffer.resize(aOffset + n);
  return n;
}

int TqelHTTP2_HPACK::WriteString(TIdBytes& aBuffer, const std::string& aText,
                                 TqelHPackHuffmanStrategy aStrategy, int aOffset) {
  const auto* data = reinterpret_cast<const uint8_t*>(aText.data());
  const int octets = static_cast<int>(aText.size());
  bool huffman = aStrategy == h2huAlways;
  int length = octets;
  if (aStrategy != h2huNever) {
    const int coded = GetHuffmanLength(data, aText.size());
    if (aStrategy == h2huIfSmaller) huffman = coded < octets;
    if (huffman) length = coded;
  }
  const int n = WriteInteger(length, huffman ? 0x80 : 0x00, aBuffer, aOffset, 7);
  aBuffer.resize(aOffset + n + length);
  uint8_t* out = aBuffer.data() + aOffset + n;
  if (huffman)
    HuffmanEncode(out, data, aText.size());
  else if (octets > 0)
    std::memcpy(out, data, octets);
  return n + length;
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

void TqelHTTP2_HPACK::Encode(TIdBytes& aBuffer, int aOffset,
                             const std::vector<TqelHTTP2_TableEntry>& aHeaders, int& UsedBytes,
                             int& FieldCount) {
  UsedBytes = 0;
  FieldCount = 0;
  aBuffer.resize(aOffset);
  int pos = aOffset;
  if (FTableSizeUpdateMinValue != -1 && FTableSizeUpdateMinValue != FTableSizeUpdateFinalValue) {
    pos += WriteInteger(FTableSizeUpdateMinValue, 0x20, aBuffer, pos, 5);
    FTableSizeUpdateMinValue = -1;
  }
  if (FTableSizeUpdateFinalValue != -1) {
    pos += WriteInteger(FTableSizeUpdateFinalValue, 0x20, aBuffer, pos, 5);
    FTableSizeUpdateMinValue = -1;
    FTableSizeUpdateFinalValue = -1;
  }
  TqelHTTP2_HeaderTable& table = HeaderTable();
  for (const TqelHTTP2_TableEntry& field : aHeaders) {
    bool full = false;
    const int index = table.GetBestMatchingIndex(field, full);
    if (full) {
      pos += WriteInteger(index, 0x80, aBuffer, pos, 7);
    } else {
      const bool incremental = !field.FSensitive && table.MaxDynamicTableSize() >= field.Size();
      const uint8_t bits = field.FSensitive ? 0x10 : (incremental ? 0x40 : 0x00);
      const int prefix = incremental ? 6 : 4;
      if (index > 0) {
        pos += WriteInteger(index, bits, aBuffer, pos, prefix);
      } else {
        aBuffer.push_back(bits);
        ++pos;
        pos += WriteString(aBuffer, field.FName, FHuffmanStrategy, pos);
      }
      pos += WriteString(aBuffer, field.FValue, FHuffmanStrategy, pos);
      if (incremental) table.AddItem(field.FName, field.FValue);
    }
    ++FieldCount;
  }
  UsedBytes = pos - aOffset;
}

void TqelHTTP2_HPACK::SetDynamicTableSize(int32_t aSize) {
  if (aSize == HeaderTable().MaxDynamicTableSize()) return;
  FTableSizeUpdateFinalValue = aSize;
  if (FTableSizeUpdateMinValue == -1 || FTableSizeUpdateMinValue > aSize)
    FTableSizeUpdateMinValue = aSize;
  HeaderTable().SetMaxDynamicTableSize(aSize);
}

// ---------------------------------------------------------------- integers and strings

int TqelHTTP2_HPACK::DecodeInteger(int aPrefixBits, const uint8_t* aBuffer, int aOffset,
                                   int aLength) {
  const uint32_t max = (1u << aPrefixBits) - 1;
  FDecodeIntResult = aBuffer[aOffset] & max;
  FDecodeIntAcum = 0;
  FDecodeIntDone = FDecodeIntResult < max;
  if (FDecodeIntDone) return 1;
  return 1 + ContinueDecodeInteger(aBuffer, aOffset + 1, aLength);
}

int TqelHTTP2_HPACK::ContinueDecodeInteger(const uint8_t* aBuffer, int aOffset, int aLength) {
  int pos = aOffset;
  while (pos < aLength && !FDecodeIntDone) {
    const uint8_t b = aBuffer[pos++];
    // Five continuation octets carry 35 bits, more than any accepted value needs.
    if (FDecodeIntAcum > 28) throw Exception("Invalid Integer.");
    const uint64_t value = FDecodeIntResult + (static_cast<uint64_t>(b & 0x7F) << FDecodeIntAcum);
    if (value > static_cast<uint64_t>(kMaxInteger)) throw Exception("Invalid Integer.");
    FDecodeIntResult = static_cast<uint32_t>(value);
    FDecodeIntAcum += 7;
    FDecodeIntDone = (b & 0x80) == 0;
  }
  return pos - aOffset;
}

void TqelHTTP2_HPACK::StringLengthKnown() {
  if (FDecodeIntResult > static_cast<uint32_t>(FDecodeStrMaxLength))
    throw Exception("Maximum string length exceeded");
  FDecodeStrOctetLength = static_cast<int32_t>(FDecodeIntResult);
  FDecodeStrBufferOffset = 0;
  FDecodeStrState = hpstDecodeData;
}

void TqelHTTP2_HPACK::FinishString(const uint8_t* aData, int aLength) {
  FDecodeStrResult.clear();
  if (FDecodeStrHuffman)
    HuffmanDecode(aData, aLength, FDecodeStrResult);
  else
    FDecodeStrResult.assign(reinterpret_cast<const char*>(aData), aLength);
  FDecodeStrLength = static_cast<int32_t>(FDecodeStrResult.size());
  FDecodeStrDone = true;
  FDecodeStrState = hpstStartDecode;
}

int TqelHTTP2_HPACK::DecodeString(const uint8_t* aBuffer, int aOffset, int aLength) {
  FDecodeStrLength = 0;
  FDecodeStrDone = false;
  FDecodeStrMaxLength = FMaxStringLength;
  FDecodeStrHuffman = (aBuffer[aOffset] & 0x80) != 0;
  FDecodeStrState = hpstDecodeLength;
  const int n = DecodeInteger(7, aBuffer, aOffset, aLength);
  if (!FDecodeIntDone) return n;
  StringLengthKnown();
  const int pos = aOffset + n;
  if (aLength - pos >= FDecodeStrOctetLength) {  // the whole string is here: no copy
    FinishString(aBuffer + pos, FDecodeStrOctetLength);
    return n + FDecodeStrOctetLength;
  }
  return n + ContinueDecodeString(aBuffer, pos, aLength);
}

int TqelHTTP2_HPACK::ContinueDecodeString(const uint8_t* aBuffer, int aOffset, int aLength) {
  int pos = aOffset;
  if (FDecodeStrState == hpstDecodeLength && pos < aLength) {
    pos += ContinueDecodeInteger(aBuffer, pos, aLength);
    if (FDecodeIntDone) StringLengthKnown();
  }
  if (FDecodeStrState != hpstDecodeData) return pos - aOffset;
  if (FDecodeStrBuffer.size() < static_cast<size_t>(FDecodeStrOctetLength))
    FDecodeStrBuffer.resize(FDecodeStrOctetLength);
  const int take = std::min(FDecodeStrOctetLength - FDecodeStrBufferOffset, aLength - pos);
  if (take > 0) std::memcpy(FDecodeStrBuffer.data() + FDecodeStrBufferOffset, aBuffer + pos, take);
  FDecodeStrBufferOffset += take;
  pos += take;
  if (FDecodeStrBufferOffset == FDecodeStrOctetLength)
    FinishString(FDecodeStrBuffer.data(), FDecodeStrOctetLength);
  return pos - aOffset;
}

// ---------------------------------------------------------------- representations

int TqelHTTP2_HPACK::DoHandleStartOfPacket(const uint8_t* aBuffer, int aOffset) {
  const uint8_t first = aBuffer[aOffset];
  const TRepresentation* rep = kRepresentations;
  while ((first & rep->Mask) != rep->Pattern) ++rep;  // the last row matches every octet left
  if (rep->Handler == hpttHandleTableUpdate && !FDecoderAllowTableSizeUpdates)
    throw Exception("Table update is not allowed.");
  FDecoderAddToTable = rep->AddToTable;
  FDecoderSensitive = rep->Sensitive;
  FDecoderCurTask = 0;
  const bool literal = rep->Handler == hpttHandleNameIndexed;
  if (literal && (first & ~rep->Mask) == 0) {  // new name: the octet itself is consumed
    FDecoderTasks[0]._Type = hpttStartReadString;
    FDecoderTasks[1]._Type = hpttStartReadString;
    FDecoderTasks[2]._Type = hpttHandleNoneIndexed;
    return 1;
  }
  FDecoderTasks[0]._Type = hpttStartReadInt;
  FDecoderTasks[0].IntData = rep->PrefixBits;
  if (literal) {
    FDecoderTasks[1]._Type = hpttStartReadString;
    FDecoderTasks[2]._Type = hpttHandleNameIndexed;
  } else {
    FDecoderTasks[1]._Type = rep->Handler;
  }
  return 0;
}

void TqelHTTP2_HPACK::TaskDone(int32_t aIntData, bool& aExecuteMoreTaks) {
  FDecoderTasks[FDecoderCurTask].IntData = aIntData;
  ++FDecoderCurTask;
  aExecuteMoreTaks = true;
}

const TqelHTTP2_TableEntry& TqelHTTP2_HPACK::IndexedEntry(int32_t aIndex) {
  const TqelHTTP2_TableEntry* e = HeaderTable().GetItem(aIndex);
  if (!e)
    RaiseHTTP2Exception(h2erCOMPRESSION_ERROR, Format("HPACK: invalid index %d.", aIndex),
                        h2errGO_AWAY, 0);
  return *e;
}

void TqelHTTP2_HPACK::FieldDone() {
  FDecoderHeaderField.FSensitive = FDecoderSensitive;
  FDecoderHeaderSize = FDecoderHeaderField.Size();
  if (FDecoderAddToTable)
    HeaderTable().AddItem(FDecoderHeaderField.FName, FDecoderHeaderField.FValue);
  FDecoderCurTask = -1;
  FDecoderAddToTable = false;
  FDecoderSensitive = false;
  FDecoderAllowTableSizeUpdates = false;
  FDecoderDone = true;
}

int TqelHTTP2_HPACK::DoExecutePendingTask(const uint8_t* aBuffer, int aOffset, int aLength,
                                          bool& aExecuteMoreTaks) {
  aExecuteMoreTaks = false;
  TqelHTTP2_DecoderTask& task = FDecoderTasks[FDecoderCurTask];
  int n = 0;
  switch (task._Type) {
    case hpttStartReadInt:
    case hpttContReadInt:
      if (aOffset >= aLength) return 0;
      n = task._Type == hpttStartReadInt ? DecodeInteger(task.IntData, aBuffer, aOffset, aLength)
                                         : ContinueDecodeInteger(aBuffer, aOffset, aLength);
      if (FDecodeIntDone)
        TaskDone(static_cast<int32_t>(FDecodeIntResult), aExecuteMoreTaks);
      else
        task._Type = hpttContReadInt;
      return n;
    case hpttStartReadString:
    case hpttContReadString:
      if (aOffset >= aLength && task._Type == hpttStartReadString) return 0;
      n = task._Type == hpttStartReadString ? DecodeString(aBuffer, aOffset, aLength)
                                            : ContinueDecodeString(aBuffer, aOffset, aLength);
      if (FDecodeStrDone) {
        std::swap(task.StringData, FDecodeStrResult);
        TaskDone(FDecodeStrLength, aExecuteMoreTaks);
      } else {
        task._Type = hpttContReadString;
      }
      return n;
    case hpttHandleFullyIndexed: {
      const TqelHTTP2_TableEntry& e = IndexedEntry(FDecoderTasks[0].IntData);
      FDecoderHeaderField.FName.assign(e.FName);
      FDecoderHeaderField.FValue.assign(e.FValue);
      FieldDone();
      return 0;
    }
    case hpttHandleNameIndexed:
      FDecoderHeaderField.FName.assign(IndexedEntry(FDecoderTasks[0].IntData).FName);
      std::swap(FDecoderHeaderField.FValue, FDecoderTasks[1].StringData);
      FieldDone();
      return 0;
    case hpttHandleNoneIndexed:
      std::swap(FDecoderHeaderField.FName, FDecoderTasks[0].StringData);
      std::swap(FDecoderHeaderField.FValue, FDecoderTasks[1].StringData);
      FieldDone();
      return 0;
    case hpttHandleTableUpdate:
      if (FDecoderTasks[0].IntData > FDynamicTableSizeLimit)
        throw Exception("Table size limit exceeded");
      HeaderTable().SetMaxDynamicTableSize(FDecoderTasks[0].IntData);
      FDecoderCurTask = -1;
      FDecoderAddToTable = false;
      FDecoderSensitive = false;
      aExecuteMoreTaks = true;
      return 0;
    default:
      throw Exception("invalid task");
  }
}

// ---------------------------------------------------------------- decoding

bool TqelHTTP2_HPACK::ReadWholeInteger(const uint8_t* aBuffer, int& aPos, int aLength,
                                       int aPrefixBits, uint32_t& aValue) {
  const uint32_t max = (1u << aPrefixBits) - 1;
  aValue = aBuffer[aPos++] & max;
  if (aValue < max) return true;
  for (int shift = 0;; shift += 7) {
    if (aPos >= aLength) return false;
    const uint8_t b = aBuffer[aPos++];
    if (shift > 28) throw Exception("Invalid Integer.");
    const uint64_t value = aValue + (static_cast<uint64_t>(b & 0x7F) << shift);
    if (value > static_cast<uint64_t>(kMaxInteger)) throw Exception("Invalid Integer.");
    aValue = static_cast<uint32_t>(value);
    if ((b & 0x80) == 0) return true;
  }
}

bool TqelHTTP2_HPACK::ReadWholeString(const uint8_t* aBuffer, int& aPos, int aLength,
                                      std::string& aText) {
  if (aPos >= aLength) return false;
  const bool huffman = (aBuffer[aPos] & 0x80) != 0;
  uint32_t length = 0;
  if (!ReadWholeInteger(aBuffer, aPos, aLength, 7, length)) return false;
  if (length > static_cast<uint32_t>(FMaxStringLength))
    throw Exception("Maximum string length exceeded");
  if (static_cast<uint32_t>(aLength - aPos) < length) return false;
  aText.clear();
  if (huffman)
    HuffmanDecode(aBuffer + aPos, length, aText);
  else
    aText.assign(reinterpret_cast<const char*>(aBuffer) + aPos, length);
  aPos += static_cast<int>(length);
  return true;
}

int TqelHTTP2_HPACK::DecodeWhole(const uint8_t* aBuffer, int aOffset, int aLength) {
  const uint8_t first = aBuffer[aOffset];
  const TRepresentation* rep = kRepresentations;
  while ((first & rep->Mask) != rep->Pattern) ++rep;
  if (rep->Handler == hpttHandleTableUpdate && !FDecoderAllowTableSizeUpdates)
    throw Exception("Table update is not allowed.");
  int pos = aOffset;
  uint32_t index = 0;
  if (rep->Handler == hpttHandleTableUpdate) {
    if (!ReadWholeInteger(aBuffer, pos, aLength, 5, index)) return -1;
    if (static_cast<int32_t>(index) > FDynamicTableSizeLimit)
      throw Exception("Table size limit exceeded");
    HeaderTable().SetMaxDynamicTableSize(static_cast<int32_t>(index));
    return pos - aOffset;
  }
  if (rep->Handler == hpttHandleFullyIndexed) {
    if (!ReadWholeInteger(aBuffer, pos, aLength, 7, index)) return -1;
    const TqelHTTP2_TableEntry& e = IndexedEntry(static_cast<int32_t>(index));
    FDecoderHeaderField.FName.assign(e.FName);
    FDecoderHeaderField.FValue.assign(e.FValue);
  } else {
    const bool newName = (first & ~rep->Mask) == 0;
    if (newName) {
      ++pos;
      if (!ReadWholeString(aBuffer, pos, aLength, FWholeName)) return -1;
    } else if (!ReadWholeInteger(aBuffer, pos, aLength, rep->PrefixBits, index)) {
      return -1;
    }
    if (!ReadWholeString(aBuffer, pos, aLength, FWholeValue)) return -1;
    if (newName)
      std::swap(FDecoderHeaderField.FName, FWholeName);
    else
      FDecoderHeaderField.FName.assign(IndexedEntry(static_cast<int32_t>(index)).FName);
    std::swap(FDecoderHeaderField.FValue, FWholeValue);
    FDecoderAddToTable = rep->AddToTable;
    FDecoderSensitive = rep->Sensitive;
  }
  FieldDone();
  return pos - aOffset;
}

int TqelHTTP2_HPACK::DecodeStep(const uint8_t* aBuffer, int aOffset, int aLength) {
  int pos = aOffset;
  bool more = true;
  while (more) {
    if (FDecoderCurTask == -1) {
      FDecoderDone = false;
      if (pos >= aLength) break;
      if (const int n = DecodeWhole(aBuffer, pos, aLength); n >= 0) {
        pos += n;
        if (FDecoderDone) break;  // a field; after a size update the next representation follows
        continue;
      }
      pos += DoHandleStartOfPacket(aBuffer, pos);
    } else {
      pos += DoExecutePendingTask(aBuffer, pos, aLength, more);
    }
  }
  return pos - aOffset;
}

int TqelHTTP2_HPACK::Decode(const uint8_t* aBuffer, int aOffset, int aLength) {
  FDecoderAllowTableSizeUpdates = true;
  return DecodeStep(aBuffer, aOffset, aLength);
}

void TqelHTTP2_HPACK::ResetDecoder() {
  FDecoderCurTask = -1;
  FDecoderDone = false;
  FDecoderAddToTable = false;
  FDecoderSensitive = false;
  FDecodeStrState = hpstStartDecode;
  for (TqelHTTP2_DecoderTask& t : FDecoderTasks) {
    t._Type = hpttNone;
    t.IntData = 0;
  }
}

void TqelHTTP2_HPACK::FailBlock(const char* aMsg) {
  RaiseHTTP2Exception(h2erCOMPRESSION_ERROR, aMsg, h2errGO_AWAY, 0);
}

void TqelHTTP2_HPACK::FailHeaderListSize() const {
  RaiseHTTP2Exception(
      h2erENHANCE_YOUR_CALM,
      Format("HPACK: decoded header list larger than %d octets.", FMaxHeaderListSize), h2errGO_AWAY,
      0);
}

void TqelHTTP2_HPACK::CheckBlockEnd(int aPos, int aLength) {
  if (aPos >= aLength && FDecoderCurTask != -1)
    FailBlock("HPACK: header block ends inside a representation.");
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
    DecodeBlock(aBuffer + aOffset, aLength - aOffset,
                [&](const std::string& aName, const std::string& aValue) {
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
