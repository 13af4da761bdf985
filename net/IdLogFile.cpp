/*
 * Writes log entries into one file stream that Open creates or appends to and Close releases. A
 * mutex guards the stream pointer because entries come from the reading and the writing threads
 * while another thread may close the log. Each entry is built as one string and written in one
 * locked call, so entries do not mix.
 */
#include "net/IdLogFile.h"

#include <sys/stat.h>

#include <cstdarg>

#include "net/IdException.h"

TIdLogFile::~TIdLogFile() {
  if (FActive) {
    Close();
    FActive = false;
  }
}

void TIdLogFile::SetFilename(const std::string& value) {
  if (FActive) throw EIdException("Unable to set Filename while log file is open.");
  FFilename = value;
}

void TIdLogFile::Open() {
  struct stat st {};
  std::unique_ptr<TFileStream> stream;
  // An existing file is opened for reading and writing and positioned at its end, which keeps
  // earlier entries.
  if (::stat(FFilename.c_str(), &st) == 0) {
    stream = std::make_unique<TFileStream>(FFilename, fmOpenReadWrite);
    stream->Seek(0, soEnd);
  } else {
    stream = std::make_unique<TFileStream>(FFilename, fmCreate);
  }
  std::lock_guard<std::mutex> guard(FFileLock);
  FFileStream = std::move(stream);
}

void TIdLogFile::Close() {
  std::lock_guard<std::mutex> guard(FFileLock);
  FFileStream.reset();
}

void TIdLogFile::AppendToFile(const std::string& AText) {
  std::lock_guard<std::mutex> guard(FFileLock);
  if (FFileStream) FFileStream->Write(AText.data(), static_cast<int64_t>(AText.size()));
}

void TIdLogFile::WriteStatusEntry(const std::string& AText) {
  AppendToFile("Stat " + AText + "\r\n");
}

void TIdLogFile::WriteReceivedEntry(const std::string& ATime, const std::string& AData) {
  AppendToFile("Recv " + ATime + ": " + AData + "\r\n");
}

void TIdLogFile::WriteSentEntry(const std::string& ATime, const std::string& AData) {
  AppendToFile("Sent " + ATime + ": " + AData + "\r\n");
}

void TIdLogFile::WriteFormattedEntry(const char* AFormat, ...) {
  va_list args;
  va_start(args, AFormat);
  va_list copy;
  va_copy(copy, args);
  // A null buffer makes vsnprintf only measure the length; it runs on a copy because a va_list
  // cannot be read twice.
  const int length = std::vsnprintf(nullptr, 0, AFormat, copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, AFormat, args);
  va_end(args);

  // Traffic entries are dropped while the log is inactive, but a formatted entry activates the
  // log.
  if (!FActive) SetActive(true);
  std::string entry;
  if (FLogTime) entry = TimeText() + " ";
  entry += FReplaceCRLF ? ReplaceLineBreaks(text) : text;
  AppendToFile(entry + "\r\n");
}
