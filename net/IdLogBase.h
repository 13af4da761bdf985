#pragma once
// Base of the traffic logs: an intercept that, while active, writes a status entry on connect
// and disconnect and an entry for every piece of octets received or sent.
#include <atomic>
#include <string>

#include "net/IdIntercept.h"

class TIdLogBase : public TIdConnectionIntercept {
 public:
  using TIdConnectionIntercept::TIdConnectionIntercept;
  // Deactivates first, so the close hook runs while the object is still whole.
  ~TIdLogBase() override;

  void Connect(TIdComponent* AConnection) override;
  void Disconnect() override;
  void Receive(TIdBytes& ABuffer) override;
  void Send(TIdBytes& ABuffer) override;

  bool Active() const { return FActive; }
  // Runs the open hook on a change to true, the close hook on a change to false. A hook that
  // fails leaves the flag as it was.
  virtual void SetActive(bool value);
  bool LogTime() const { return FLogTime; }
  void SetLogTime(bool value) { FLogTime = value; }
  bool ReplaceCRLF() const { return FReplaceCRLF; }
  void SetReplaceCRLF(bool value) { FReplaceCRLF = value; }

  // One character per octet; with AReplaceCRLF, CR LF becomes "<EOL>", then a lone CR "<CR>"
  // and a lone LF "<LF>".
  static std::string DataText(const TIdBytes& AData, bool AReplaceCRLF);
  static std::string ReplaceLineBreaks(const std::string& AText);

 protected:
  virtual void WriteStatusEntry(const std::string& AText) = 0;
  virtual void WriteReceivedEntry(const std::string& ATime, const std::string& AData) = 0;
  virtual void WriteSentEntry(const std::string& ATime, const std::string& AData) = 0;
  virtual void Open() {}
  virtual void Close() {}
  // The current local date and time when LogTime, otherwise empty.
  std::string TimeText() const;

  std::atomic<bool> FActive{false};
  bool FLogTime = true;
  bool FReplaceCRLF = true;
};
