#include "net/IdConnectThroughHttpProxy.h"

#include <cstdlib>
#include <strings.h>

#include "net/IdIOHandler.h"
#include "net/IdStack.h"
#include "platform/SysUtils.h"

namespace {

std::string TrimSpaces(const std::string& AText) {
  const size_t first = AText.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const size_t last = AText.find_last_not_of(" \t");
  return AText.substr(first, last - first + 1);
}

bool SameText(const std::string& A, const char* B) { return strcasecmp(A.c_str(), B) == 0; }

// A whole-word decimal number (digits only, no sign); false when the word is anything else.
bool ParseDecimal(const std::string& AWord, int64_t& VValue) {
  if (AWord.empty() || AWord.size() > 18) return false;
  int64_t value = 0;
  for (char c : AWord) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  VValue = value;
  return true;
}

// A line of the answer; a time-out is a failure, never an empty line.
std::string ReadAnswerLine(TIdIOHandler* AIOHandler) {
  std::string line = AIOHandler->ReadLn();
  if (AIOHandler->ReadLnTimedOut()) throw EIdReadTimeout("Read timed out.");
  return line;
}

}  // namespace

void TIdConnectThroughHttpProxy::Assign(const TIdCustomTransparentProxy* ASource) {
  TIdCustomTransparentProxy::Assign(ASource);
  if (auto* http = dynamic_cast<const TIdConnectThroughHttpProxy*>(ASource))
    FEnabled = http->FEnabled;
}

std::string TIdConnectThroughHttpProxy::ConnectTarget(const std::string& AHost, uint16_t APort) {
  // A bare IPv6 literal would run into the port's colon.
  const bool bracket = AHost.find(':') != std::string::npos && AHost.front() != '[';
  return (bracket ? "[" + AHost + "]" : AHost) + ":" + std::to_string(APort);
}

void TIdConnectThroughHttpProxy::PerformHandshake(TIdIOHandler* AIOHandler,
                                                  const std::string& AHost, uint16_t APort,
                                                  TIdIPVersion) {
  SendConnectRequest(AIOHandler, AHost, APort, FAuthorizationRequired);
}

void TIdConnectThroughHttpProxy::SendConnectRequest(TIdIOHandler* AIOHandler,
                                                    const std::string& AHost, uint16_t APort,
                                                    bool AWithCredentials) {
  // A host with a line break or a space would smuggle text into the request to the proxy.
  for (unsigned char c : AHost)
    if (c <= ' ' || c == 0x7F) throw EIdHttpProxyError("Invalid host name for CONNECT.");
  AIOHandler->WriteLn("CONNECT " + ConnectTarget(AHost, APort) + " HTTP/1.0");
  if (AWithCredentials) {
    const TIdBytes credentials = IdTextToBytes(FUsername + ":" + FPassword, encASCII);
    AIOHandler->WriteLn("Proxy-Authorization: Basic " + Base64Encode(credentials));
  }
  AIOHandler->WriteLn();

  const std::string statusLine = ReadAnswerLine(AIOHandler);
  if (statusLine.empty()) return;

  // Only the headers that decide what happens next are kept; the rest is read and dropped.
  int64_t contentLength = 0;
  bool closes = false;
  for (;;) {
    const std::string line = ReadAnswerLine(AIOHandler);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = TrimSpaces(line.substr(0, colon));
    const std::string value = TrimSpaces(line.substr(colon + 1));
    if (SameText(name, "Content-Length")) {
      int64_t length = 0;
      contentLength = ParseDecimal(value, length) ? length : 0;
    } else if (SameText(name, "Proxy-Connection") || SameText(name, "Connection")) {
      if (SameText(value, "close")) closes = true;
    }
  }
  if (contentLength > 0) AIOHandler->ReadStream(nullptr, contentLength, false);

  const size_t space = statusLine.find(' ');
  const std::string reply = space == std::string::npos ? "" : statusLine.substr(space + 1);
  const std::string codeWord = reply.substr(0, reply.find(' '));
  int64_t code = 0;
  // An answer without a numeric status is no tunnel.
  if (!ParseDecimal(codeWord, code)) throw EIdHttpProxyError(reply.empty() ? statusLine : reply);

  if (code == 407 && !AWithCredentials && (!FUsername.empty() || !FPassword.empty())) {
    if (closes) {
      AIOHandler->Close();
      FAuthorizationRequired = true;
      try {
        AIOHandler->Open();
      } catch (...) {
        FAuthorizationRequired = false;
        throw;
      }
      FAuthorizationRequired = false;
    } else {
      SendConnectRequest(AIOHandler, AHost, APort, true);
    }
    return;
  }
  if (code != 200) throw EIdHttpProxyError(reply);
}
