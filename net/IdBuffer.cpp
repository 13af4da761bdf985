/*
 * A byte queue whose live bytes sit in FBytes from FHeadIndex onward, FSize of them. Writes append
 * after the live bytes, first moving them to the front, and extractions read from the head, with
 * Remove advancing it. Storage above FRetainCapacity is released once the buffer empties, and head
 * room past FGrowthFactor is compacted away. PrepareWrite and CommitWrite let a caller fill room
 * in place: the first reserves space, the second counts what was filled. Every removal is reported
 * through OnBytesRemoved.
 */
#include "net/IdBuffer.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "net/IdStack.h"

TIdBuffer::TIdBuffer(TIdBufferBytesRemoved AOnBytesRemoved)
    : OnBytesRemoved(std::move(AOnBytesRemoved)) {
  // Each buffer counts as one usage of TIdStack for its lifetime, and the destructor gives that
  // usage back.
  TIdStack::IncUsage();
}

TIdBuffer::~TIdBuffer() {
  TIdStack::DecUsage();
}

void TIdBuffer::SetCapacity(int value) {
  if (value < FSize) throw EIdException("Capacity cannot be smaller than Size");
  // Compacting first keeps the live bytes at the start of the storage that the resize keeps.
  CompactHead(false);
  FBytes.resize(static_cast<size_t>(value));
}

void TIdBuffer::Clear() {
  // Swapping with an empty vector releases the storage, where clear() would keep its room.
  decltype(FBytes)().swap(FBytes);
  FHeadIndex = 0;
  FSize = 0;
}

// Empty after removals: the storage goes unless it is small enough to keep.
void TIdBuffer::Drain() {
  // Storage over FRetainCapacity is freed; smaller storage is kept for the next write.
  if (Capacity() > FRetainCapacity) {
    Clear();
    return;
  }
  FHeadIndex = 0;
  FSize = 0;
}

void TIdBuffer::CheckAdd(int64_t AByteCount) const {
  // The sum is taken in 64 bits so it cannot wrap an int, e.g. 2,000,000,000 + 200,000,000 throws
  // instead of going negative.
  if (static_cast<int64_t>(FSize) + AByteCount > INT_MAX)
    throw EIdTooMuchDataInBuffer("Too much data in buffer.");
}

void TIdBuffer::Write(const TIdBytes& ABytes, int ALength, int AOffset) {
  // A negative or oversized length means all bytes after AOffset, e.g. 10 bytes at offset 4 with
  // length 20 gives 6; an offset past the end gives nothing.
  const int available = std::max(0, static_cast<int>(ABytes.size()) - AOffset);
  if (ALength < 0 || ALength > available) ALength = available;
  if (ALength < 1) return;
  CheckAdd(ALength);
  const uint8_t* src = ABytes.data() + AOffset;
  if (FSize == 0) {
    FHeadIndex = 0;
    // When empty, the storage is replaced if too small or over the retained size, else the bytes
    // are copied into the room already held.
    if (ALength > Capacity() || Capacity() > FRetainCapacity) FBytes.assign(src, src + ALength);
    else std::memcpy(FBytes.data(), src, static_cast<size_t>(ALength));
    FSize = ALength;
    return;
  }
  CompactHead(false);
  if (static_cast<int>(FBytes.size()) - FSize < ALength)
    FBytes.resize(static_cast<size_t>(FSize) + ALength + FGrowthFactor);
  std::memcpy(FBytes.data() + FSize, src, static_cast<size_t>(ALength));
  FSize += ALength;
}

uint8_t* TIdBuffer::PrepareWrite(int AMaxLength) {
  // Returns room for AMaxLength bytes after the live ones; the pointer holds only until the next
  // call that can resize or compact, and CommitWrite must follow with the count really filled.
  CheckAdd(AMaxLength);
  if (FSize == 0) FHeadIndex = 0;
  else CompactHead(false);
  if (Capacity() - FSize < AMaxLength)
    FBytes.resize(static_cast<size_t>(FSize) + AMaxLength + FGrowthFactor);
  return FBytes.data() + FSize;
}

void TIdBuffer::CommitWrite(int ALength) {
  // Clamped so FSize never passes the storage that PrepareWrite reserved.
  if (ALength > 0) FSize += std::min(ALength, Capacity() - FSize);
}

void TIdBuffer::Write(const std::string& AString, TIdTextEncoding AEncoding) {
  Write(IdTextToBytes(AString, ResolveEncoding(AEncoding)));
}

void TIdBuffer::Write(TStream& AStream, int64_t AByteCount) {
  // A count of zero or less sends the whole stream from its start.
  if (AByteCount <= 0) {
    AStream.SetPosition(0);
    AByteCount = AStream.Size();
  }
  CheckAdd(AByteCount);
  TIdBytes bytes(static_cast<size_t>(AByteCount));
  AStream.ReadBuffer(bytes.data(), AByteCount);
  Write(bytes);
}

void TIdBuffer::WriteUInt(uint64_t AValue, int ASize, bool AConvert) {
  TIdBytes bytes(static_cast<size_t>(ASize));
  for (int i = 0; i < ASize; ++i) {
    // Byte i is the i-th least significant; with AConvert it is stored most significant first, so
    // 0x1234 in two bytes gives 12 34, else 34 12.
    uint8_t b = static_cast<uint8_t>(AValue >> (8 * i));
    bytes[AConvert ? ASize - 1 - i : i] = b;  // network order is big-endian; host is little
  }
  Write(bytes);
}

void TIdBuffer::WriteUInt8(uint8_t AValue) {
  WriteUInt(AValue, 1, false);
}
void TIdBuffer::WriteUInt16(uint16_t AValue, bool AConvert) {
  WriteUInt(AValue, 2, AConvert);
}
void TIdBuffer::WriteUInt32(uint32_t AValue, bool AConvert) {
  WriteUInt(AValue, 4, AConvert);
}
void TIdBuffer::WriteUInt64(uint64_t AValue, bool AConvert) {
  WriteUInt(AValue, 8, AConvert);
}

void TIdBuffer::CheckByteCount(int& VByteCount, int AIndex) const {
  const int size = FSize;
  const int available = AIndex < 0 ? size : size - AIndex;
  // A count of -1 means all available bytes; a negative AIndex counts from the head.
  if (VByteCount == -1) {
    VByteCount = std::max(0, available);
  } else if (VByteCount > available) {
    throw EIdNotEnoughDataInBuffer(
        Format("Not enough data in buffer. (%d/%d)", VByteCount, std::max(0, available)));
  }
}

void TIdBuffer::ExtractToBytes(TIdBytes& VBytes, int AByteCount, bool AAppend, int AIndex) {
  CheckByteCount(AByteCount, AIndex);
  if (AByteCount <= 0) return;
  // A nonnegative AIndex copies from that offset and leaves the buffer as it was; only a head read
  // removes bytes.
  const uint8_t* src = FBytes.data() + FHeadIndex + std::max(AIndex, 0);
  if (AAppend) {
    VBytes.insert(VBytes.end(), src, src + AByteCount);
  } else {
    // VBytes is only grown, never shrunk; bytes past the count keep their old values.
    if (static_cast<int>(VBytes.size()) < AByteCount)
      VBytes.resize(static_cast<size_t>(AByteCount));
    std::memcpy(VBytes.data(), src, static_cast<size_t>(AByteCount));
  }
  if (AIndex < 0) Remove(AByteCount);
}

std::string TIdBuffer::ExtractToString(int AByteCount, TIdTextEncoding AEncoding) {
  CheckByteCount(AByteCount, -1);
  if (AByteCount < 1) return "";
  std::string text = IdBytesToText(FBytes.data() + FHeadIndex, static_cast<size_t>(AByteCount),
                                   ResolveEncoding(AEncoding));
  Remove(AByteCount);
  return text;
}

void TIdBuffer::ExtractToStream(TStream* AStream, int AByteCount, int AIndex) {
  CheckByteCount(AByteCount, AIndex);
  if (AByteCount <= 0) return;
  if (AStream) AStream->WriteBuffer(FBytes.data() + FHeadIndex + std::max(AIndex, 0), AByteCount);
  if (AIndex < 0) Remove(AByteCount);
}

void TIdBuffer::ExtractToIdBuffer(TIdBuffer& ABuffer, int AByteCount, int AIndex) {
  TIdBytes bytes;
  ExtractToBytes(bytes, AByteCount, true, AIndex);
  ABuffer.Write(bytes);
}

uint64_t TIdBuffer::ExtractUInt(int ASize, int AIndex, bool AConvert) {
  TIdBytes bytes;
  ExtractToBytes(bytes, ASize, true, AIndex);
  uint64_t value = 0;
  for (int i = 0; i < ASize; ++i) {
    // With AConvert the first byte is the most significant, mirroring WriteUInt.
    uint8_t b = bytes[AConvert ? i : ASize - 1 - i];
    value = (value << 8) | b;
  }
  return value;
}

uint8_t TIdBuffer::ExtractToUInt8(int AIndex) {
  return static_cast<uint8_t>(ExtractUInt(1, AIndex, true));
}
uint16_t TIdBuffer::ExtractToUInt16(int AIndex, bool AConvert) {
  return static_cast<uint16_t>(ExtractUInt(2, AIndex, AConvert));
}
uint32_t TIdBuffer::ExtractToUInt32(int AIndex, bool AConvert) {
  return static_cast<uint32_t>(ExtractUInt(4, AIndex, AConvert));
}
uint64_t TIdBuffer::ExtractToUInt64(int AIndex, bool AConvert) {
  return ExtractUInt(8, AIndex, AConvert);
}

bool TIdBuffer::SwapStorage(TStorage& aSpare) {
  // Only an empty buffer swaps, so no live bytes are lost; the caller receives the old storage.
  if (FSize != 0) return false;
  FBytes.swap(aSpare);
  FHeadIndex = 0;
  return true;
}

void TIdBuffer::Remove(int AByteCount) {
  // Removing at least FSize bytes drains the buffer; otherwise the head advances and is compacted
  // once it passes FGrowthFactor. The callback gets the count asked for, even when above FSize.
  if (AByteCount >= FSize) {
    Drain();
  } else {
    FHeadIndex += AByteCount;
    FSize -= AByteCount;
    if (FHeadIndex > FGrowthFactor) CompactHead(true);
  }
  if (OnBytesRemoved) OnBytesRemoved(this, AByteCount);
}

void TIdBuffer::CompactHead(bool ACanShrink) {
  if (FHeadIndex > 0) {
    std::memmove(FBytes.data(), FBytes.data() + FHeadIndex, static_cast<size_t>(FSize));
    FHeadIndex = 0;
  }
  // Shrinks only when spare room exceeds FGrowthFactor and the storage is over the retained size,
  // leaving FGrowthFactor spare.
  if (ACanShrink && Capacity() - FSize > FGrowthFactor && Capacity() > FRetainCapacity) {
    FBytes.resize(static_cast<size_t>(FSize) + FGrowthFactor);
    FBytes.shrink_to_fit();
  }
}

int TIdBuffer::IndexOf(const TIdBytes& ABytes, int AStartPos) const {
  // Positions are relative to the head; an empty buffer answers -1 before the arguments are
  // checked.
  if (FSize == 0) return -1;
  if (ABytes.empty()) throw EIdException("Buffer terminator must be specified.");
  if (AStartPos < 0 || AStartPos >= FSize) throw EIdException("Buffer start position is invalid.");
  const uint8_t* begin = FBytes.data() + FHeadIndex;
  const uint8_t* end = begin + FSize;
  const uint8_t* hit = std::search(begin + AStartPos, end, ABytes.begin(), ABytes.end());
  return hit == end ? -1 : static_cast<int>(hit - begin);
}

int TIdBuffer::IndexOf(uint8_t AByte, int AStartPos) const {
  return IndexOf(TIdBytes{AByte}, AStartPos);
}

int TIdBuffer::IndexOf(const std::string& AString, int AStartPos, TIdTextEncoding AEncoding) const {
  return IndexOf(IdTextToBytes(AString, ResolveEncoding(AEncoding)), AStartPos);
}

uint8_t TIdBuffer::PeekByte(int AIndex) const {
  if (FSize == 0) throw EIdException("No bytes in buffer.");
  if (AIndex < 0 || AIndex >= FSize) throw EIdException("Index out of bounds.");
  return FBytes[static_cast<size_t>(FHeadIndex + AIndex)];
}

void TIdBuffer::SaveToStream(TStream& AStream) const {
  if (FSize > 0) AStream.WriteBuffer(Data(), FSize);
}

TIdTextEncoding TIdBuffer::ResolveEncoding(TIdTextEncoding AEncoding) const {
  return AEncoding == encDefault ? FByteEncoding : AEncoding;
}
