#pragma once
// A byte queue: unread bytes live in FBytes from FHeadIndex for FSize bytes. Reading moves the
// head; the storage compacts only once the consumed prefix exceeds the growth factor, and grows
// by the new length plus the growth factor, so steady small reads and writes do not copy.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "net/IdException.h"
#include "net/IdGlobal.h"
#include "platform/Classes.h"

class TIdBuffer;
using TIdBufferBytesRemoved = std::function<void(TObject* ASender, int ABytes)>;

class TIdBuffer : public TObject {
 public:
  explicit TIdBuffer(TIdBufferBytesRemoved AOnBytesRemoved = nullptr);
  ~TIdBuffer() override;
  TIdBuffer(const TIdBuffer&) = delete;
  TIdBuffer& operator=(const TIdBuffer&) = delete;

  int Size() const { return FSize; }
  int Capacity() const { return static_cast<int>(FBytes.size()); }
  // Raises EIdException "Capacity cannot be smaller than Size".
  void SetCapacity(int value);
  int GrowthFactor() const { return FGrowthFactor; }
  void SetGrowthFactor(int value) { FGrowthFactor = value; }
  // Storage up to this size is kept when the buffer empties or compacts (default 0: released),
  // so that a stream of large reads does not allocate and grow the storage again each time.
  int RetainCapacity() const { return FRetainCapacity; }
  void SetRetainCapacity(int value) { FRetainCapacity = value; }
  TIdTextEncoding Encoding() const { return FByteEncoding; }
  void SetEncoding(TIdTextEncoding value) { FByteEncoding = value; }
  int HeadIndex() const { return FHeadIndex; }

  void Clear();
  // Appends ALength bytes (-1: all) from AOffset. Raises EIdTooMuchDataInBuffer "Too much data
  // in buffer." past 2147483647 bytes.
  void Write(const TIdBytes& ABytes, int ALength = -1, int AOffset = 0);
  void Write(const std::string& AString, TIdTextEncoding AEncoding = encDefault);
  // AByteCount <= 0 copies the whole stream from its start.
  void Write(TStream& AStream, int64_t AByteCount = 0);
  // Appending in place: room for up to AMaxLength bytes behind the unread ones (the storage
  // compacts and grows as for Write), then CommitWrite(n) appends the first n bytes written
  // there. Lets a reader receive straight into the buffer.
  uint8_t* PrepareWrite(int AMaxLength);
  void CommitWrite(int ALength);
  void WriteUInt8(uint8_t AValue);
  void WriteUInt16(uint16_t AValue, bool AConvert = true);  // AConvert: network byte order
  void WriteUInt32(uint32_t AValue, bool AConvert = true);
  void WriteUInt64(uint64_t AValue, bool AConvert = true);

  // Extraction: a count of -1 takes all unread bytes; more than buffered raises
  // EIdNotEnoughDataInBuffer "Not enough data in buffer. (requested/available)". Without an
  // index the bytes come from the head and are removed; with one they are copied and stay.
  void ExtractToBytes(TIdBytes& VBytes, int AByteCount = -1, bool AAppend = true, int AIndex = -1);
  std::string ExtractToString(int AByteCount = -1, TIdTextEncoding AEncoding = encDefault);
  // A null stream discards the bytes.
  void ExtractToStream(TStream* AStream, int AByteCount = -1, int AIndex = -1);
  void ExtractToIdBuffer(TIdBuffer& ABuffer, int AByteCount = -1, int AIndex = -1);
  uint8_t ExtractToUInt8(int AIndex = -1);
  uint16_t ExtractToUInt16(int AIndex = -1, bool AConvert = true);
  uint32_t ExtractToUInt32(int AIndex = -1, bool AConvert = true);
  uint64_t ExtractToUInt64(int AIndex = -1, bool AConvert = true);

  // The storage, handed between buffers without a copy: many buffers that are empty most of the
  // time (idle connections) can share one spare between reads.
  class TStorage;
  // Exchanges the storage with aSpare; only while empty (false, and nothing done, otherwise).
  bool SwapStorage(TStorage& aSpare);

  void Remove(int AByteCount);
  void CompactHead(bool ACanShrink = true);
  // Position of ABytes relative to the head, -1 when absent or the buffer is empty. Raises
  // EIdException "Buffer terminator must be specified." for an empty pattern and "Buffer start
  // position is invalid." for a start outside 0..Size-1.
  int IndexOf(const TIdBytes& ABytes, int AStartPos = 0) const;
  int IndexOf(uint8_t AByte, int AStartPos = 0) const;
  int IndexOf(const std::string& AString, int AStartPos = 0,
              TIdTextEncoding AEncoding = encDefault) const;
  // Raises "No bytes in buffer." when empty, "Index out of bounds." outside 0..Size-1.
  uint8_t PeekByte(int AIndex) const;
  // Writes the unread bytes to the stream without removing them.
  void SaveToStream(TStream& AStream) const;
  // The unread bytes, without removing them.
  const uint8_t* Data() const { return FBytes.data() + FHeadIndex; }

  TIdBufferBytesRemoved OnBytesRemoved;

 private:
  void CheckAdd(int64_t AByteCount) const;
  void CheckByteCount(int& VByteCount, int AIndex) const;
  TIdTextEncoding ResolveEncoding(TIdTextEncoding AEncoding) const;
  uint64_t ExtractUInt(int ASize, int AIndex, bool AConvert);
  void WriteUInt(uint64_t AValue, int ASize, bool AConvert);

  // Growing the storage leaves the new room uninitialised: it is written before it is read.
  template <typename T>
  struct TNoInitAllocator : std::allocator<T> {
    using value_type = T;
    TNoInitAllocator() = default;
    template <typename U>
    TNoInitAllocator(const TNoInitAllocator<U>&) noexcept {}
    template <typename U>
    struct rebind {
      using other = TNoInitAllocator<U>;
    };
    template <typename U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  };
  void Drain();

 public:
  class TStorage : public std::vector<uint8_t, TNoInitAllocator<uint8_t>> {};

 private:
  TStorage FBytes;
  TIdTextEncoding FByteEncoding = encASCII;
  int FGrowthFactor = 2048;
  int FRetainCapacity = 0;
  int FHeadIndex = 0;
  // Read by other threads asking whether bytes are buffered (Connected); written by the owner.
  std::atomic<int> FSize{0};
};
