#pragma once
// Where the URLs' output goes: each to its file (-o, -O) or to standard output, which shows
// the URLs' output in their order however their answers interleave. Any thread may write.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Writing failed; what() is the one-line message (the URL ends with status 23).
class EFetchWrite : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TFetchOutput {
 public:
  // aFiles[i]: the file of the i-th URL, "" for standard output.
  explicit TFetchOutput(std::vector<std::string> aFiles);
  ~TFetchOutput();
  TFetchOutput(const TFetchOutput&) = delete;
  TFetchOutput& operator=(const TFetchOutput&) = delete;

  // Appends to the i-th URL's destination (the file is made on the first write); throws
  // EFetchWrite.
  void Write(size_t aIndex, std::string_view aData);
  // Appends to standard output in the i-th URL's place, whatever its destination (-w).
  void WriteStdout(size_t aIndex, std::string_view aData);
  // The next try of the i-th URL writes its file afresh.
  void Restart(size_t aIndex);
  // The i-th URL has its answer: one without a body still leaves its (empty) file, as with
  // curl. Returns why the file could not be made, or "".
  std::string MakeFile(size_t aIndex);
  // The i-th URL is over: its file is closed and standard output moves on to the next URLs.
  void Finish(size_t aIndex);

 private:
  struct TDestination {
    std::string File;
    int Fd = -1;
    bool Done = false;
    std::string Pending;   // standard output waiting for the URLs before it
    FILE* Spill = nullptr; // ... when it grew large
  };
  void Open(TDestination& d);        // under FLock; throws EFetchWrite
  void ToStdout(size_t aIndex, std::string_view aData);  // under FLock; throws EFetchWrite
  void Flush();                      // under FLock

  std::mutex FLock;
  std::vector<TDestination> FDestinations;  // under FLock
  size_t FHead = 0;  // the first URL whose standard output is not complete, under FLock
};
