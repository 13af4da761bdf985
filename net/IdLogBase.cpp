/*
 * Turns intercept events into log entries that subclasses write, but only while the active flag is
 * set. Received data is logged after the base intercept's Receive and sent data before its Send.
 * The connect status comes after the base Connect and the disconnect status before the base
 * Disconnect.
 */
#include "net/IdLogBase.h"

#include "platform/DateTime.h"

TIdLogBase::~TIdLogBase() {
  // Each subclass closes what its open hook opened in its own destructor.
  FActive = false;
}

void TIdLogBase::SetActive(bool value) {
  if (value == FActive) return;
  if (value)
    Open();
  else
    Close();
  // Stored only after the hook returns, so a hook that throws leaves the flag unchanged.
  FActive = value;
}

void TIdLogBase::Connect(TIdComponent* AConnection) {
  TIdConnectionIntercept::Connect(AConnection);
  if (FActive) WriteStatusEntry("Connected.");
}

void TIdLogBase::Disconnect() {
  if (FActive) WriteStatusEntry("Disconnected.");
  TIdConnectionIntercept::Disconnect();
}

void TIdLogBase::Receive(TIdBytes& ABuffer) {
  TIdConnectionIntercept::Receive(ABuffer);
  if (FActive) WriteReceivedEntry(TimeText(), DataText(ABuffer, FReplaceCRLF));
}

void TIdLogBase::Send(TIdBytes& ABuffer) {
  if (FActive) WriteSentEntry(TimeText(), DataText(ABuffer, FReplaceCRLF));
  TIdConnectionIntercept::Send(ABuffer);
}

std::string TIdLogBase::TimeText() const {
  return FLogTime ? FormatDateTime("yyyy-mm-dd hh:nn:ss", Now()) : std::string();
}

std::string TIdLogBase::ReplaceLineBreaks(const std::string& AText) {
  std::string out;
  out.reserve(AText.size());
  for (size_t i = 0; i < AText.size(); ++i) {
    const char c = AText[i];
    // The pair is taken as one by skipping the LF: "a\r\n\rb\n" becomes "a<EOL><CR>b<LF>".
    if (c == '\r' && i + 1 < AText.size() && AText[i + 1] == '\n') {
      out += "<EOL>";
      ++i;
    } else if (c == '\r') {
      out += "<CR>";
    } else if (c == '\n') {
      out += "<LF>";
    } else {
      out += c;
    }
  }
  return out;
}

std::string TIdLogBase::DataText(const TIdBytes& AData, bool AReplaceCRLF) {
  std::string text(AData.begin(), AData.end());
  return AReplaceCRLF ? ReplaceLineBreaks(text) : text;
}
