#pragma once
// Traffic log written to a file: "Stat ", "Recv " and "Sent " entries, one octet per character,
// each ending in CR LF.
#include <memory>
#include <mutex>
#include <string>

#include "net/IdLogBase.h"
#include "platform/Classes.h"

class TIdLogFile : public TIdLogBase {
 public:
  using TIdLogBase::TIdLogBase;
  ~TIdLogFile() override;

  const std::string& Filename() const { return FFilename; }
  // Raises EIdException "Unable to set Filename while log file is open." while active.
  void SetFilename(const std::string& value);

  // Activates the log when needed, then writes the time (when LogTime), the formatted text and
  // CR LF.
  virtual void WriteFormattedEntry(const char* AFormat, ...) __attribute__((format(printf, 2, 3)));

 protected:
  void WriteStatusEntry(const std::string& AText) override;
  void WriteReceivedEntry(const std::string& ATime, const std::string& AData) override;
  void WriteSentEntry(const std::string& ATime, const std::string& AData) override;
  // Opens Filename for appending (created when missing); a failure raises the file error.
  void Open() override;
  void Close() override;
  // Writes AText as one piece; nothing when no file is open.
  virtual void AppendToFile(const std::string& AText);

  std::string FFilename;
  std::unique_ptr<TFileStream> FFileStream;

 private:
  // Entries come from the reading and the writing thread; closing must not free the file
  // under a write.
  std::mutex FFileLock;
};
