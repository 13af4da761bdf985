#pragma once
// Streams: an abstract byte stream with memory, byte-array, string and file flavours.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Exception.h"
#include "platform/Object.h"
#include "platform/Recycler.h"
#include "platform/Types.h"

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
 public:
  // Reads up to Count octets; returns how many were read (0 at the end).
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  // Writes Count octets; returns how many were written.
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  // Moves the position; returns the new position.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  virtual int64_t Size() const;
  virtual void SetSize(int64_t NewSize) = 0;

  int64_t Position() const;
  void SetPosition(int64_t Pos) { Seek(Pos, soBeginning); }

  // Reads exactly Count octets or raises EReadError "Stream read error".
  void ReadBuffer(void* Buffer, int64_t Count);
  // Writes exactly Count octets or raises EWriteError "Stream write error".
  void WriteBuffer(const void* Buffer, int64_t Count);
  void WriteBytes(const TIdBytes& Bytes) {
    WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
  }
  // Copies Count octets from Source's position; Count <= 0 copies all of Source from its start.
  // Returns the number of octets copied.
  int64_t CopyFrom(TStream& Source, int64_t Count = 0);
  // The octets from the position to the end.
  TIdBytes ReadRemaining();
};

// Growable in-memory stream.
class TMemoryStream : public TStream {
  HALYARD_RECYCLED(TMemoryStream)  // one per response body kept whole

 public:
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() const override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t NewSize) override;

  uint8_t* Memory() { return FData.data(); }
  const uint8_t* Memory() const { return FData.data(); }
  void Clear();
  // Takes aBytes over as the whole content (no copy); the position goes to the start.
  void TakeBytes(TIdBytes&& aBytes) {
    FData = std::move(aBytes);
    FPosition = 0;
  }
  void LoadFromStream(TStream& Source);
  void SaveToStream(TStream& Dest) const;
  void LoadFromFile(const std::string& FileName);
  void SaveToFile(const std::string& FileName) const;

 protected:
  TIdBytes FData;
  int64_t FPosition = 0;
};

// Memory stream over a byte array; Bytes() are the octets written so far.
class TBytesStream : public TMemoryStream {
 public:
  TBytesStream() = default;
  explicit TBytesStream(const TIdBytes& ABytes) { FData = ABytes; }
  const TIdBytes& Bytes() const { return FData; }
};

enum TStringStreamEncoding { seLatin1, seUTF8 };

// Memory stream built from text. Text goes in and out through an encoding: the system's
// 8-bit code page (Latin-1) by default, or UTF-8.
class TStringStream : public TBytesStream {
 public:
  explicit TStringStream(std::string_view AString = {}, TStringStreamEncoding Encoding = seLatin1);
  // The whole content as text.
  std::string DataString() const;
  void WriteString(std::string_view AString);
  // Up to Count octets from the position, as text.
  std::string ReadString(int64_t Count);

 private:
  TStringStreamEncoding FEncoding;
};

enum : uint16_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmShareDenyNone = 0x0040,
  fmCreate = 0xFF00,
};

// A read-only stream over text held by whoever shares it: each stream reads through its own
// position, so many requests can send one body without copying it. Writes do nothing.
class TSharedTextStream : public TStream {
 public:
  explicit TSharedTextStream(std::shared_ptr<const std::string> aText)
      : FText(aText ? std::move(aText) : std::make_shared<const std::string>()) {}
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() const override { return static_cast<int64_t>(FText->size()); }
  void SetSize(int64_t) override {}

 private:
  std::shared_ptr<const std::string> FText;
  int64_t FPosition = 0;
};

// Stream over a file. fmCreate creates or truncates; the fmOpen modes open an existing file.
// Raises EFCreateError "Cannot create file "<name>". <reason>" or EFOpenError
// "Cannot open file "<name>". <reason>".
class TFileStream : public TStream {
 public:
  TFileStream(const std::string& AFileName, uint16_t Mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  // Opens (creating when missing) for writing with the position at the end.
  static std::unique_ptr<TFileStream> OpenAppend(const std::string& AFileName);

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() const override;
  void SetSize(int64_t NewSize) override;
  const std::string& FileName() const { return FFileName; }
  int Handle() const { return FHandle; }

 private:
  TFileStream(const std::string& AFileName, int fd) : FFileName(AFileName), FHandle(fd) {}
  std::string FFileName;
  int FHandle = -1;
};
