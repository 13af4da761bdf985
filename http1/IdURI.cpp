/*
 * Splits a URL string into protocol, user info, host, port, path, document, query and fragment,
 * and can rebuild or percent-encode a URL from those parts. SetURI clears every part, removes the
 * fragment and then the query from the end, reads the scheme and authority from the front, and
 * splits the remaining path at its last '/'. GetFullURI joins the stored parts again, including
 * any changed through the setters. URLEncode parses a URL, encodes its path, document and query
 * with the shared Encode helper, and reassembles it.
 */
#include "http1/IdURI.h"

#include <cstring>
#include <vector>

#include "platform/CodePage.h"

namespace {
// Encoded output always uses uppercase hex digits.
const char HexDigits[] = "0123456789ABCDEF";

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int HexValue(char c) {
  if (c <= '9') return c - '0';
  // OR-ing with 0x20 folds 'A'-'F' to lowercase, so 'C' (0x43) becomes 'c' and yields 12. This is
  // correct only after IsHex has accepted the character.
  return (c | 0x20) - 'a' + 10;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr("-._~", c) != nullptr;
}

// Keeps unreserved octets, AKeep and well-formed escapes; encodes the rest octet by octet.
std::string Encode(const std::string& AText, const char* AKeep) {
  std::string out;
  out.reserve(AText.size());
  for (size_t i = 0; i < AText.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(AText[i]);
    // For an existing escape such as "%2F", only the '%' is copied here. Its two hex digits are
    // unreserved and are copied on the next iterations, so the escape is not encoded twice.
    if (c == '%' && i + 2 < AText.size() && IsHex(AText[i + 1]) && IsHex(AText[i + 2])) {
      out += '%';
    } else if (c != 0 && (IsUnreserved(c) || std::strchr(AKeep, c) != nullptr)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble then low nibble: a space (0x20) becomes "%20" and byte 0xE9 becomes "%E9".
      out += HexDigits[c >> 4];
      out += HexDigits[c & 15];
    }
  }
  return out;
}
}  // namespace

TIdURI::TIdURI(const std::string& AURI) {
  if (!AURI.empty()) SetURI(AURI);
}

void TIdURI::SetURI(const std::string& value) {
  FURI = value;
  FProtocol.clear();
  FHost.clear();
  FPort.clear();
  Fpath.clear();
  FDocument.clear();
  FParams.clear();
  FBookmark.clear();
  FUserName.clear();
  FPassword.clear();
  // Every part is reset, so a URL without a port or a query does not keep those parts from the
  // previous one.
  FIPVersion = Id_IPv4;

  std::string s = value;
  // Backslashes before the query or the fragment are slashes.
  const size_t queryStart = s.find_first_of("?#");
  // Only characters before the first '?' or '#' are changed, so backslashes in the query or
  // fragment stay as they are.
  for (size_t i = 0; i < s.size() && i < queryStart; ++i)
    if (s[i] == '\\') s[i] = '/';

  // The '#' is cut first, so a '?' inside the fragment stays in the bookmark and is not taken as
  // the query.
  const size_t hash = s.find('#');
  if (hash != std::string::npos) {
    FBookmark = s.substr(hash + 1);
    s.erase(hash);
  }
  const size_t question = s.find('?');
  if (question != std::string::npos) {
    FParams = s.substr(question + 1);
    s.erase(question);
  }

  const size_t scheme = s.find("://");
  if (scheme != std::string::npos) {
    FProtocol = s.substr(0, scheme);
    std::string rest = s.substr(scheme + 3);
    const size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    s = slash == std::string::npos ? "/" : rest.substr(slash);

    // The last '@' ends the user info, so an earlier '@' stays part of the user name or password.
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
      const std::string userInfo = authority.substr(0, at);
      authority.erase(0, at + 1);
      const size_t colon = userInfo.find(':');
      FUserName = URLDecode(userInfo.substr(0, colon));
      // A password is kept only with a non-empty user name, so ":pw@host" sets neither.
      if (colon != std::string::npos && !FUserName.empty())
        FPassword = URLDecode(userInfo.substr(colon + 1));
    }
    if (!authority.empty() && authority[0] == '[') {
      const size_t close = authority.find(']');
      // The brackets are dropped and an unclosed '[' takes the rest as the host. "[::1]:8080"
      // gives host "::1" and port "8080".
      FHost = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      FIPVersion = Id_IPv6;
      if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':')
        FPort = authority.substr(close + 2);
    } else {
      const size_t colon = authority.find(':');
      FHost = authority.substr(0, colon);
      if (colon != std::string::npos) FPort = authority.substr(colon + 1);
    }
  }

  const size_t lastSlash = s.rfind('/');
  if (lastSlash == std::string::npos) {
    // Without any '/', the whole remainder is the document, for example a relative "index.html".
    FDocument = s;
  } else {
    Fpath = s.substr(0, lastSlash + 1);
    FDocument = s.substr(lastSlash + 1);
  }
  // When a scheme is present the path is made to start with "/".
  if (!FProtocol.empty() && (Fpath.empty() || Fpath[0] != '/')) Fpath = "/" + Fpath;
}

std::string TIdURI::GetPathAndParams() const {
  std::string result = Fpath + FDocument;
  if (!FParams.empty()) result += "?" + FParams;
  return result;
}

int TIdURI::DefaultPort(const std::string& AProtocol) {
  if (SameText(AProtocol, "http")) return 80;
  if (SameText(AProtocol, "https")) return 443;
  return 0;
}

std::string TIdURI::GetFullURI(bool AWithAuth, bool AWithBookmark) const {
  std::string result = FProtocol + "://";
  if (AWithAuth && !FUserName.empty()) {
    result += FUserName;
    if (!FPassword.empty()) result += ":" + FPassword;
    result += "@";
  }
  // A host containing ':' is bracketed even when the IP version is IPv4.
  result +=
      FIPVersion == Id_IPv6 || FHost.find(':') != std::string::npos ? "[" + FHost + "]" : FHost;
  // The port is left out when it equals the protocol's default: "80" for http. For an unknown
  // protocol the default is 0, so only a port of "0" is dropped.
  if (!FPort.empty() && FPort != std::to_string(DefaultPort(FProtocol))) result += ":" + FPort;
  result += GetPathAndParams();
  if (AWithBookmark && !FBookmark.empty()) result += "#" + FBookmark;
  return result;
}

std::string TIdURI::NormalizePath(const std::string& APath) {
  std::string path = APath;
  for (char& c : path)
    if (c == '\\') c = '/';
  const bool absolute = !path.empty() && path[0] == '/';
  // A trailing "/", "/." or "/.." means the result names a directory, so it keeps a trailing
  // slash.
  const bool dirEnd = !path.empty() && (path.back() == '/' || path.ends_with("/.") ||
                                        path.ends_with("/..") || path == "." || path == "..");
  std::vector<std::string> segments;
  size_t i = absolute ? 1 : 0;
  while (i <= path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string::npos) next = path.size();
    const std::string segment = path.substr(i, next - i);
    // ".." removes the previous real segment. With none to remove, an absolute path drops it and a
    // relative path keeps it: "/a/../../b" gives "/b" and "a/../../b" gives "../b".
    if (segment == "..") {
      if (!segments.empty() && segments.back() != "..")
        segments.pop_back();
      else if (!absolute)
        segments.push_back(segment);
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    i = next + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t k = 0; k < segments.size(); ++k) {
    if (k) result += "/";
    result += segments[k];
  }
  // For example "/a/b/.." becomes "/a/".
  if (dirEnd && !segments.empty()) result += "/";
  return result;
}

std::string TIdURI::PathEncode(const std::string& APath) {
  return Encode(APath, "/:@!$&'()*+,;=");
}

std::string TIdURI::ParamsEncode(const std::string& AParams) {
  // Same set as PathEncode plus '?', which may stand inside a query.
  return Encode(AParams, "/:@!$&'()*+,;=?");
}

std::string TIdURI::URLEncode(const std::string& AURL) {
  TIdURI uri(AURL);
  uri.Fpath = PathEncode(uri.Fpath);
  uri.FDocument = PathEncode(uri.FDocument);
  uri.FParams = ParamsEncode(uri.FParams);
  // The user info and the bookmark are written back unencoded; SetURI had already decoded the user
  // name and password.
  return uri.GetFullURI(true);
}

std::string TIdURI::URLDecode(const std::string& AText) {
  std::string out;
  out.reserve(AText.size());
  for (size_t i = 0; i < AText.size(); ++i) {
    if (AText[i] == '%' && i + 2 < AText.size() && IsHex(AText[i + 1]) && IsHex(AText[i + 2])) {
      // Two hex digits give one byte, so "%41" becomes 'A'. A '%' that does not start a valid
      // escape is copied as it is.
      out += static_cast<char>(HexValue(AText[i + 1]) * 16 + HexValue(AText[i + 2]));
      i += 2;
    } else {
      out += AText[i];
    }
  }
  return out;
}
