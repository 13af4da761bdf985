#pragma once
// The parts of a URL: protocol, user name and password, host (an IPv6 literal without its
// brackets), port, path (always ending in "/"), document, parameters and bookmark.
#include <string>

#include "net/IdGlobal.h"

class TIdURI {
 public:
  explicit TIdURI(const std::string& AURI = "");

  // The URL the parts were taken from; setting it parses it again.
  std::string URI() const { return FURI; }
  void SetURI(const std::string& value);

  // Path and document, then "?" and the parameters when there are any.
  std::string GetPathAndParams() const;
  // protocol://[user[:password]@]host[:port]/path/document?params#bookmark; the port is
  // left out when it is the protocol's default, user and password unless asked for.
  std::string GetFullURI(bool AWithAuth = false, bool AWithBookmark = true) const;

  // Resolves "." and ".." segments and turns backslashes into slashes.
  static std::string NormalizePath(const std::string& APath);
  // Percent-encodes what may not stand in a path; existing escapes stay.
  static std::string PathEncode(const std::string& APath);
  // Percent-encodes what may not stand in a query; "&", "=", "+" and existing escapes stay.
  static std::string ParamsEncode(const std::string& AParams);
  // Encodes the path and the parameters of a whole URL.
  static std::string URLEncode(const std::string& AURL);
  // Decodes %XX escapes (and nothing else).
  static std::string URLDecode(const std::string& AText);
  // The default port of a protocol ("http" 80, "https" 443), 0 when there is none.
  static int DefaultPort(const std::string& AProtocol);

  const std::string& Document() const { return FDocument; }
  void SetDocument(const std::string& value) { FDocument = value; }
  const std::string& Protocol() const { return FProtocol; }
  void SetProtocol(const std::string& value) { FProtocol = value; }
  const std::string& Port() const { return FPort; }
  void SetPort(const std::string& value) { FPort = value; }
  const std::string& Path() const { return Fpath; }
  void SetPath(const std::string& value) { Fpath = value; }
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& value) { FHost = value; }
  const std::string& Bookmark() const { return FBookmark; }
  void SetBookmark(const std::string& value) { FBookmark = value; }
  const std::string& Username() const { return FUserName; }
  void SetUsername(const std::string& value) { FUserName = value; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& value) { FPassword = value; }
  const std::string& Params() const { return FParams; }
  void SetParams(const std::string& value) { FParams = value; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion value) { FIPVersion = value; }

 private:
  std::string FDocument;
  std::string FProtocol;
  std::string FURI;
  std::string FPort;
  std::string Fpath;
  std::string FHost;
  std::string FBookmark;
  std::string FUserName;
  std::string FPassword;
  std::string FParams;
  TIdIPVersion FIPVersion = Id_IPv4;
};
