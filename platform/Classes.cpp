/*
 * Implements byte streams on one contract: Read and Write may move fewer octets than asked, and
 * Seek returns the new position. The base TStream builds exact-size ReadBuffer and WriteBuffer,
 * copying and Size on top of these. TMemoryStream keeps octets in a vector with its own position,
 * and TStringStream converts text into that vector through Latin-1 or UTF-8. TSharedTextStream
 * reads shared text without writing, and TFileStream maps the calls onto a POSIX descriptor.
 */
#include "platform/Classes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/CodePage.h"

// ---- TStream ----

int64_t TStream::Position() const {
  // Seek is not const, so the cast lets this const query use it; a seek of 0 from the current
  // position only reports where it is.
  return const_cast<TStream*>(this)->Seek(0, soCurrent);
}

int64_t TStream::Size() const {
  auto* self = const_cast<TStream*>(this);
  // Seeks to the end for the size and then back, so the position is the same when Size returns.
  int64_t pos = self->Seek(0, soCurrent);
  int64_t size = self->Seek(0, soEnd);
  self->Seek(pos, soBeginning);
  return size;
}

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  auto* p = static_cast<uint8_t*>(Buffer);
  while (Count > 0) {
    // Loops because Read may return less than asked. A return of 0 or less before Count octets
    // arrive is taken as the end and raises.
    int64_t n = Read(p, Count);
    if (n <= 0) throw EReadError("Stream read error");
    p += n;
    Count -= n;
  }
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  // A single Write must take everything. A short count, such as TFileStream returns after a failed
  // write, raises.
  if (Count > 0 && Write(Buffer, Count) != Count) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  // A Count of 0 or less rewinds Source and copies all of it, whatever its position was.
  if (Count <= 0) {
    Source.SetPosition(0);
    Count = Source.Size();
  }
  int64_t total = Count;
  // Copies in chunks of at most 64 KiB: 150000 octets go as 65536, 65536 and 18928. A Source
  // shorter than Count raises EReadError from ReadBuffer.
  uint8_t buf[65536];
  while (Count > 0) {
    int64_t n = std::min<int64_t>(Count, sizeof buf);
    Source.ReadBuffer(buf, n);
    WriteBuffer(buf, n);
    Count -= n;
  }
  return total;
}

TIdBytes TStream::ReadRemaining() {
  // A position past the end makes left negative, which is clamped to an empty result.
  int64_t left = Size() - Position();
  TIdBytes out(static_cast<size_t>(std::max<int64_t>(left, 0)));
  if (!out.empty()) ReadBuffer(out.data(), static_cast<int64_t>(out.size()));
  return out;
}

// ---- TMemoryStream ----

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  int64_t avail = Size() - FPosition;
  // A position past the end makes avail negative, so n is 0 and nothing is copied.
  int64_t n = std::max<int64_t>(0, std::min(Count, avail));
  if (n > 0) std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  int64_t end = FPosition + Count;
  // Writing past the end, even after a seek beyond it, grows the vector, and resize fills any gap
  // with zero octets. For example, with capacity 100 and end 101 the vector reserves 200.
  if (end > Size()) {
    // Grow geometrically so that many small appends stay linear.
    if (static_cast<size_t>(end) > FData.capacity())
      FData.reserve(std::max<size_t>(static_cast<size_t>(end), FData.capacity() * 2));
    FData.resize(static_cast<size_t>(end));
  }
  std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = end;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  switch (Origin) {
    case soBeginning:
      FPosition = Offset;
      break;
    case soCurrent:
      FPosition += Offset;
      break;
    case soEnd:
      FPosition = Size() + Offset;
      break;
  }
  // Only the low end is clamped: a seek past the end is kept, and a later Write fills the gap.
  if (FPosition < 0) FPosition = 0;
  return FPosition;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  FData.resize(static_cast<size_t>(std::max<int64_t>(NewSize, 0)));
  // A shrink leaves the position at most at the new end.
  if (FPosition > Size()) FPosition = Size();
}

void TMemoryStream::Clear() {
  FData.clear();
  FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& Source) {
  // Always loads Source's whole content from its start, and then reading begins at the first
  // octet.
  Source.SetPosition(0);
  int64_t n = Source.Size();
  SetSize(n);
  if (n > 0) Source.ReadBuffer(FData.data(), n);
  FPosition = 0;
}

void TMemoryStream::SaveToStream(TStream& Dest) const {
  Dest.WriteBuffer(FData.data(), Size());
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
  TFileStream f(FileName, fmOpenRead);
  LoadFromStream(f);
}

void TMemoryStream::SaveToFile(const std::string& FileName) const {
  TFileStream f(FileName, fmCreate);
  SaveToStream(f);
}

// ---- TStringStream ----

namespace {
std::string Encode(std::string_view text, TStringStreamEncoding e) {
  return e == seLatin1 ? TextToLatin1String(text) : std::string(text);
}
std::string Decode(const uint8_t* p, size_t n, TStringStreamEncoding e) {
  return e == seLatin1 ? Latin1ToText(p, n) : std::string(reinterpret_cast<const char*>(p), n);
}
}  // namespace

TStringStream::TStringStream(std::string_view AString, TStringStreamEncoding Encoding)
    : FEncoding(Encoding) {
  // The position stays 0, so reading begins at the start of the encoded text.
  std::string octets = Encode(AString, Encoding);
  FData.assign(octets.begin(), octets.end());
}

std::string TStringStream::DataString() const {
  return Decode(FData.data(), FData.size(), FEncoding);
}

void TStringStream::WriteString(std::string_view AString) {
  std::string octets = Encode(AString, FEncoding);
  WriteBuffer(octets.data(), static_cast<int64_t>(octets.size()));
}

std::string TStringStream::ReadString(int64_t Count) {
  // Count is cut to the octets left. With Latin-1 each octet becomes one code point.
  int64_t n = std::max<int64_t>(0, std::min(Count, Size() - FPosition));
  std::string out = Decode(FData.data() + FPosition, static_cast<size_t>(n), FEncoding);
  FPosition += n;
  return out;
}

// ---- TFileStream ----

int64_t TSharedTextStream::Read(void* Buffer, int64_t Count) {
  const int64_t n = std::max<int64_t>(std::min<int64_t>(Count, Size() - FPosition), 0);
  if (n > 0) std::memcpy(Buffer, FText->data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TSharedTextStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  // Unlike TMemoryStream, the new position is clamped at both ends, so Read never starts past the
  // text.
  const int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : Size();
  FPosition = std::clamp<int64_t>(base + Offset, 0, Size());
  return FPosition;
}

TFileStream::TFileStream(const std::string& AFileName, uint16_t Mode) : FFileName(AFileName) {
  // The second test keeps fmCreate when share flags are or-ed into the low bits: fmCreate |
  // fmShareDenyNone is 0xFF40, whose high byte is still 0xFF00.
  if (Mode == fmCreate || (Mode & 0xFF00) == fmCreate) {
    FHandle = ::open(AFileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (FHandle < 0)
      throw EFCreateError(
          Format("Cannot create file \"%s\". %s", AFileName.c_str(), std::strerror(errno)));
    return;
  }
  int flags = O_CLOEXEC;
  // Only the two low bits choose the access, and the value 3 falls to read-only. Share flags have
  // no effect here.
  switch (Mode & 0x3) {
    case fmOpenWrite:
      flags |= O_WRONLY;
      break;
    case fmOpenReadWrite:
      flags |= O_RDWR;
      break;
    default:
      flags |= O_RDONLY;
      break;
  }
  FHandle = ::open(AFileName.c_str(), flags);
  if (FHandle < 0)
    throw EFOpenError(
        Format("Cannot open file \"%s\". %s", AFileName.c_str(), std::strerror(errno)));
}

std::unique_ptr<TFileStream> TFileStream::OpenAppend(const std::string& AFileName) {
  // There is no O_APPEND, so the single seek to the end below sets where writing begins.
  int fd = ::open(AFileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    throw EFOpenError(
        Format("Cannot open file \"%s\". %s", AFileName.c_str(), std::strerror(errno)));
  std::unique_ptr<TFileStream> f(new TFileStream(AFileName, fd));
  f->Seek(0, soEnd);
  return f;
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
  auto* p = static_cast<uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    ssize_t n = ::read(FHandle, p + done, static_cast<size_t>(Count - done));
    // Interrupted calls are retried. End of file or an error stops the loop, and the count done so
    // far is returned.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
  auto* p = static_cast<const uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    ssize_t n = ::write(FHandle, p + done, static_cast<size_t>(Count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(FHandle, Offset, whence);
  // Failure returns -1 instead of raising.
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

int64_t TFileStream::Size() const {
  struct stat st {};
  // A failing fstat reports size 0.
  if (::fstat(FHandle, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

void TFileStream::SetSize(int64_t NewSize) {
  if (::ftruncate(FHandle, NewSize) != 0) throw EWriteError("Stream write error");
  // Moves the position back when the file was cut below it.
  if (Position() > NewSize) Seek(NewSize, soBeginning);
}
