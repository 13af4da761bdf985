/*
 * Sends each URL's output to its own file, opened on the first write, or to standard output in URL
 * order. Only the head index writes straight to standard output; later indices hold theirs in
 * memory, then in a temporary file past 8 MiB. Finish marks an index done, and Flush drains the
 * held output in index order, moving the head past each done index. Every public method takes
 * FLock; Open, ToStdout and Flush expect it held.
 */
#include "tools/fetch_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Everything of aData to aFd; false on a failure.
bool WriteAll(int aFd, const char* aData, size_t aLength) {
  // A short write advances past what went out and tries the rest; EINTR retries the same piece.
  while (aLength > 0) {
    const ssize_t n = ::write(aFd, aData, aLength);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    aData += n;
    aLength -= static_cast<size_t>(n);
  }
  return true;
}

// Standard output held back for longer than this waits in a temporary file.
constexpr size_t kHeldInMemory = 8u << 20;

}  // namespace

TFetchOutput::TFetchOutput(std::vector<std::string> aFiles) : FDestinations(aFiles.size()) {
  for (size_t i = 0; i < aFiles.size(); ++i) FDestinations[i].File = std::move(aFiles[i]);
}

TFetchOutput::~TFetchOutput() {
  for (TDestination& d : FDestinations) {
    if (d.Fd >= 0) ::close(d.Fd);
    if (d.Spill) std::fclose(d.Spill);
  }
}

void TFetchOutput::Open(TDestination& d) {
  d.Fd = ::open(d.File.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (d.Fd < 0)
    throw EFetchWrite("Failed to open the file " + d.File + ": " + std::strerror(errno));
}

void TFetchOutput::Write(size_t aIndex, std::string_view aData) {
  std::lock_guard<std::mutex> lock(FLock);
  TDestination& d = FDestinations[aIndex];
  if (d.File.empty()) return ToStdout(aIndex, aData);
  if (d.Fd < 0) Open(d);
  if (!WriteAll(d.Fd, aData.data(), aData.size()))
    throw EFetchWrite("Failure writing output to " + d.File + ": " + std::strerror(errno));
}

void TFetchOutput::WriteStdout(size_t aIndex, std::string_view aData) {
  std::lock_guard<std::mutex> lock(FLock);
  ToStdout(aIndex, aData);
}

void TFetchOutput::ToStdout(size_t aIndex, std::string_view aData) {
  TDestination& d = FDestinations[aIndex];
  // Output of the head index goes out at once; a failed write throws only while that index is not
  // yet finished.
  if (aIndex == FHead) {
    if (!WriteAll(1, aData.data(), aData.size()) && !d.Done)
      throw EFetchWrite("Failure writing output to destination");
    return;
  }
  // Past the limit the held text moves to a temporary file, e.g. 7 MiB held plus a 2 MiB piece; if
  // no file can be made it stays in memory.
  if (!d.Spill && d.Pending.size() + aData.size() > kHeldInMemory) {
    d.Spill = std::tmpfile();
    if (d.Spill) {
      std::fwrite(d.Pending.data(), 1, d.Pending.size(), d.Spill);
      std::string().swap(d.Pending);
    }
  }
  if (d.Spill)
    std::fwrite(aData.data(), 1, aData.size(), d.Spill);
  else
    d.Pending.append(aData);
}

// Closing makes the next Write reopen the file with O_TRUNC, dropping the failed try's output.
void TFetchOutput::Restart(size_t aIndex) {
  std::lock_guard<std::mutex> lock(FLock);
  TDestination& d = FDestinations[aIndex];
  if (d.Fd >= 0) ::close(d.Fd);
  d.Fd = -1;
}

std::string TFetchOutput::MakeFile(size_t aIndex) {
  std::lock_guard<std::mutex> lock(FLock);
  TDestination& d = FDestinations[aIndex];
  // Standard output, or a file already opened by a write, needs nothing made here.
  if (d.Fd >= 0 || d.File.empty()) return "";
  try {
    Open(d);
  } catch (const EFetchWrite& e) {
    return e.what();
  }
  return "";
}

void TFetchOutput::Finish(size_t aIndex) {
  std::lock_guard<std::mutex> lock(FLock);
  TDestination& d = FDestinations[aIndex];
  if (d.Fd >= 0) ::close(d.Fd);
  d.Fd = -1;
  d.Done = true;
  Flush();
}

// The spilled text comes before any Pending; the loop stops at the first unfinished index, which
// then writes directly.
void TFetchOutput::Flush() {
  while (FHead < FDestinations.size()) {
    TDestination& d = FDestinations[FHead];
    if (d.Spill) {
      std::rewind(d.Spill);
      char buffer[65536];
      for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), d.Spill)) > 0;)
        WriteAll(1, buffer, n);
      std::fclose(d.Spill);
      d.Spill = nullptr;
    }
    if (!d.Pending.empty()) {
      WriteAll(1, d.Pending.data(), d.Pending.size());
      std::string().swap(d.Pending);
    }
    if (!d.Done) return;
    ++FHead;
  }
}
