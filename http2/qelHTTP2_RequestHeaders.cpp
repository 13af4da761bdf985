#include "http2/qelHTTP2_RequestHeaders.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

#include "http2/engine/qelHTTP2_Classes.h"
#include "http2/engine/qelHTTP2_Const.h"
#include "http2/qelHTTP2_Submitted.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"

std::string HTTP2Authority(const std::string& aHost, int aPort) {
  std::string host = aHost;
  if (host.find(':') != std::string::npos && (host.empty() || host.front() != '['))
    host = "[" + host + "]";
  return aPort == 443 ? host : host + ":" + std::to_string(aPort);
}

namespace {

// The connection-specific test on one header line, split as the encoder splits it, without
// copies: every caller's own header line passes through here.
bool IsConnectionSpecificLine(std::string_view aLine) {
  // The names in question begin with c, k, p, t or u: most lines are ruled out by that alone
  // (a line starting with a blank is looked at whole).
  if (aLine.empty()) return false;
  if (aLine[0] != ' ' && aLine[0] != '\t') {
    const char lower = static_cast<char>(aLine[0] | 0x20);
    if (lower != 'c' && lower != 'k' && lower != 'p' && lower != 't' && lower != 'u') return false;
  }
  std::string_view name, value;
  SplitHeaderLine(aLine, name, value);
  return IsConnectionSpecificHeader(name, value);
}

// The lines built last on this thread and what they were built from: a program that sends
// the same request again and again (a load run, a poll) gets them without building them
// again. Requests with their own lines or cookies are always built.
struct TBuiltLines {
  uint64_t Values = 0;  // the options' header values (HeaderValuesSerial); 0: none kept
  Th2Methods Method = h2meGet;
  int64_t BodySize = -1;
  std::string Path, Authority, Scheme;
  std::vector<std::string> Lines;
};
thread_local TBuiltLines tBuilt;

}  // namespace

namespace {

// Writes header lines over a list in place (the lines' strings keep their room); what is left
// over is cut when the writer goes.
class THeaderWriter {
 public:
  explicit THeaderWriter(TStringList& aLines) : FLines(aLines) {}
  ~THeaderWriter() { FLines.Truncate(FCount); }
  THeaderWriter(const THeaderWriter&) = delete;
  THeaderWriter& operator=(const THeaderWriter&) = delete;
  void Put(const std::string& aLine) { FLines.SetOrAdd(FCount++, aLine); }
  void Add(std::string_view aName, const std::string& aValue) {
    thread_local std::string line;
    line.assign(aName).append(": ").append(aValue);
    Put(line);
  }
  // Only when aValue is not empty.
  void AddSet(const char* aName, const std::string& aValue) {
    if (!aValue.empty()) Add(aName, aValue);
  }
  int Count() const { return FCount; }

 private:
  TStringList& FLines;
  int FCount = 0;
};

// The lines the options make, after the pseudo-headers.
void AddOptionHeaders(const TqelHTTP2Request& r, THeaderWriter& w) {
  w.AddSet("accept", r.Accept());
  w.AddSet("accept-charset", r.AcceptCharSet());
  w.AddSet("accept-encoding", r.AcceptEncoding());
  w.AddSet("accept-language", r.AcceptLanguage());
  w.AddSet("cache-control", r.CacheControl());
  if (!r.ContentType().empty())
    w.Add("content-type",
          r.CharSet().empty() ? r.ContentType() : r.ContentType() + "; charset=" + r.CharSet());
  // "connection" (and "transfer-encoding" below) belong to one HTTP/1.1 hop; a server
  // rejects a stream carrying them, so the options' values are not sent.
  w.AddSet("content-disposition", r.ContentDisposition());
  w.AddSet("content-version", r.ContentVersion());
  if (r.Date() > 0) w.Add("date", LocalDateTimeToHttpDate(r.Date()));
  w.AddSet("etag", r.ETag());
  if (r.Expires() > 0) w.Add("expires", LocalDateTimeToHttpDate(r.Expires()));
  w.AddSet("from", r.From());
  if (r.LastModified() > 0) w.Add("If-Modified-Since", LocalDateTimeToHttpDate(r.LastModified()));
  w.AddSet("referer", r.Referer());
  w.AddSet("user-agent", r.UserAgent());
  if (r.BasicAuthentication())
    w.Add("authorization",
          "Basic " + Base64Encode(TextToLatin1(r.Username() + ":" + r.Password())));
  if (r.BearerAuthentication()) w.Add("authorization", "Bearer " + r.BearerToken());
  const std::string cookies = r.GetCookiesHeader();
  if (!cookies.empty()) w.Add("cookie", cookies);
  // Only the caller's own lines can be connection-specific: the names above never are.
  for (const std::string& custom : r.CustomHeaders())
    if ((!custom.empty() && custom[0] == ':') || !IsConnectionSpecificLine(custom)) w.Put(custom);
}

// The lines of the last request built on this thread, when they can stand for this one.
bool ReuseBuilt(Th2Methods aMethod, const std::string& aPath, const std::string& aAuthority,
                int64_t aBodySize, const TqelHTTP2Request& r, TStringList& aLines) {
  if (tBuilt.Values != r.HeaderValuesSerial() || tBuilt.Method != aMethod ||
      tBuilt.BodySize != aBodySize || tBuilt.Path != aPath || tBuilt.Authority != aAuthority ||
      tBuilt.Scheme != r.Scheme())
    return false;
  for (size_t i = 0; i < tBuilt.Lines.size(); ++i)
    aLines.SetOrAdd(static_cast<int>(i), tBuilt.Lines[i]);
  aLines.Truncate(static_cast<int>(tBuilt.Lines.size()));
  return true;
}

void RememberBuilt(Th2Methods aMethod, const std::string& aPath, const std::string& aAuthority,
                   int64_t aBodySize, const TqelHTTP2Request& r, const TStringList& aLines,
                   int aCount) {
  tBuilt.Values = r.HeaderValuesSerial();
  tBuilt.Scheme = r.Scheme();
  tBuilt.Method = aMethod;
  tBuilt.BodySize = aBodySize;
  tBuilt.Path = aPath;
  tBuilt.Authority = aAuthority;
  tBuilt.Lines.resize(static_cast<size_t>(aCount));
  for (int i = 0; i < aCount; ++i) tBuilt.Lines[static_cast<size_t>(i)] = aLines[i];
}

// A submitted request's lines: the pseudo-headers, content-length when the size is known and
// the fields carry none, then the fields as given (those a server must reject left out).
void BuildFieldsOnly(Th2Methods aMethod, const std::string& aPath, const std::string& aAuthority,
                     int64_t aBodySize, const TqelHTTP2Request& r, THeaderWriter& w) {
  const TqelHTTP2_Submitted* s = r.OwnerState() ? SubmittedOf(r.OwnerState()) : nullptr;
  if (s && !s->FMethodName.empty())
    w.Add(":method", s->FMethodName);
  else
    w.Add(":method", H2MethodNames[static_cast<size_t>(aMethod)]);
  w.Add(":scheme", r.Scheme().empty() ? std::string("https") : r.Scheme());
  w.Add(":path", aPath);
  w.Add(":authority", aAuthority);
  static const TqelHTTP2Fields kNone;
  const TqelHTTP2Fields& fields = s ? s->FFields : kNone;
  if (aBodySize >= 0) {
    bool given = false;
    for (const auto& field : fields) given = given || SameText(field.first, "content-length");
    if (!given) w.Add("content-length", std::to_string(aBodySize));
  }
  for (const auto& [name, value] : fields)
    if (!IsConnectionSpecificHeader(name, value))
      w.Put(std::string(name).append(": ").append(value));
}

// The lines built last on this thread for a submitted request and what they were built from:
// a program that submits the same request again and again gets them without building them.
struct TBuiltFields {
  bool Valid = false;
  Th2Methods Method = h2meGet;
  std::string MethodName;
  int64_t BodySize = -1;
  std::string Path, Authority, Scheme;
  TqelHTTP2Fields Fields;
  std::vector<std::string> Lines;
};
thread_local TBuiltFields tBuiltFields;

void BuildFieldsOnly(Th2Methods aMethod, const std::string& aPath, const std::string& aAuthority,
                     int64_t aBodySize, const TqelHTTP2Request& r, TStringList& aLines) {
  static const TqelHTTP2Fields kNone;
  const TqelHTTP2Fields& fields = r.OwnerState() ? SubmittedOf(r.OwnerState())->FFields : kNone;
  TBuiltFields& b = tBuiltFields;
  static const std::string kNoName;
  const std::string& name = r.OwnerState() ? SubmittedOf(r.OwnerState())->FMethodName : kNoName;
  if (b.Valid && b.Method == aMethod && b.MethodName == name && b.BodySize == aBodySize &&
      b.Path == aPath && b.Authority == aAuthority && b.Scheme == r.Scheme() &&
      b.Fields == fields) {
    for (size_t i = 0; i < b.Lines.size(); ++i) aLines.SetOrAdd(static_cast<int>(i), b.Lines[i]);
    aLines.Truncate(static_cast<int>(b.Lines.size()));
    return;
  }
  int count;
  {
    THeaderWriter w(aLines);
    BuildFieldsOnly(aMethod, aPath, aAuthority, aBodySize, r, w);
    count = w.Count();
  }
  b.Valid = true;
  b.Method = aMethod;
  b.MethodName = name;
  b.BodySize = aBodySize;
  b.Path = aPath;
  b.Authority = aAuthority;
  b.Scheme = r.Scheme();
  b.Fields = fields;
  b.Lines.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) b.Lines[static_cast<size_t>(i)] = aLines[i];
}

}  // namespace

void BuildRequestHeaders(Th2Methods aMethod, const std::string& aPath,
                         const std::string& aAuthority, int64_t aBodySize,
                         TqelHTTP2Request* aRequest, TStringList& aLines) {
  if (aRequest && aRequest->FieldsOnly()) {
    BuildFieldsOnly(aMethod, aPath, aAuthority, aBodySize, *aRequest, aLines);
    return;
  }
  // Options without lines of their own build the same lines as last time for the same
  // request: those are reused.
  const bool reusable =
      aRequest && aRequest->CustomHeaders().Count() == 0 && aRequest->Cookies().Count() == 0;
  if (reusable && ReuseBuilt(aMethod, aPath, aAuthority, aBodySize, *aRequest, aLines)) return;
  THeaderWriter w(aLines);
  w.Add(":method", H2MethodNames[static_cast<size_t>(aMethod)]);
  w.Add(":scheme", aRequest && !aRequest->Scheme().empty() ? aRequest->Scheme() : std::string("https"));
  w.Add(":path", aPath);
  w.Add(":authority", aAuthority);
  if (aBodySize >= 0) w.Add("content-length", std::to_string(aBodySize));
  if (!aRequest) {
    w.Add("accept", "text/html");
    return;
  }
  AddOptionHeaders(*aRequest, w);
  if (reusable) RememberBuilt(aMethod, aPath, aAuthority, aBodySize, *aRequest, aLines, w.Count());
}

bool IsConnectionSpecificHeader(std::string_view aName, std::string_view aValue) {
  const std::string_view name = TrimView(aName);
  if (SameText(name, "te")) return !SameText(TrimView(aValue), "trailers");
  return SameText(name, "connection") || SameText(name, "keep-alive") ||
         SameText(name, "proxy-connection") || SameText(name, "transfer-encoding") ||
         SameText(name, "upgrade");
}

void RemoveConnectionSpecificHeaders(TStringList& aLines) {
  for (int i = aLines.Count() - 1; i >= 0; --i) {
    const std::string& line = aLines[i];
    if (!line.empty() && line[0] == ':') continue;
    if (IsConnectionSpecificLine(line)) aLines.Delete(i);
  }
}

// ------------------------------------------------------------------ RFC 3986 resolution

namespace {

struct TUriParts {
  bool HasScheme = false, HasAuthority = false, HasQuery = false;
  std::string Scheme, Authority, Path, Query;
};

TUriParts SplitUri(const std::string& aText) {
  TUriParts u;
  std::string rest = aText;
  const size_t hash = rest.find('#');
  if (hash != std::string::npos) rest.resize(hash);
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  const size_t colon = rest.find(':');
  if (colon != std::string::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool scheme = true;
    for (size_t i = 1; i < colon; ++i) {
      const char c = rest[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        scheme = false;
        break;
      }
    }
    if (scheme) {
      u.HasScheme = true;
      u.Scheme = LowerCase(rest.substr(0, colon));
      rest.erase(0, colon + 1);
    }
  }
  if (rest.compare(0, 2, "//") == 0) {
    u.HasAuthority = true;
    const size_t end = rest.find_first_of("/?", 2);
    u.Authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest.erase(0, end == std::string::npos ? rest.size() : end);
  }
  const size_t q = rest.find('?');
  if (q != std::string::npos) {
    u.HasQuery = true;
    u.Query = rest.substr(q + 1);
    rest.resize(q);
  }
  u.Path = rest;
  return u;
}

std::string RemoveDotSegments(std::string aInput) {
  std::string out;
  while (!aInput.empty()) {
    if (aInput.compare(0, 3, "../") == 0) {
      aInput.erase(0, 3);
    } else if (aInput.compare(0, 2, "./") == 0) {
      aInput.erase(0, 2);
    } else if (aInput.compare(0, 3, "/./") == 0) {
      aInput.erase(0, 2);
    } else if (aInput == "/.") {
      aInput = "/";
    } else if (aInput.compare(0, 4, "/../") == 0 || aInput == "/..") {
      aInput = aInput.size() == 3 ? "/" : aInput.substr(3);
      const size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (aInput == "." || aInput == "..") {
      aInput.clear();
    } else {
      const size_t next = aInput.find('/', 1);
      out += aInput.substr(0, next);
      aInput.erase(0, next == std::string::npos ? aInput.size() : next);
    }
  }
  return out;
}

// Host (lower case, brackets kept) and port (443 when none) of an https authority; false
// when it carries user information or a port that is not a number.
bool SplitAuthority(const std::string& aAuthority, std::string& aHost, int& aPort) {
  if (aAuthority.find('@') != std::string::npos) return false;
  std::string host = aAuthority, port;
  const size_t close = host.rfind(']');
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (host.empty()) return false;
  aHost = LowerCase(host);
  aPort = 443;
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    aPort = std::stoi(port);
  }
  return true;
}

}  // namespace

bool ResolveSameOriginRedirect(const std::string& aAuthority, const std::string& aPath,
                               const std::string& aLocation, std::string& aTarget) {
  const std::string location = Trim(aLocation);
  if (location.empty()) return false;
  for (char c : location)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7F) return false;  // no spaces or controls
  const TUriParts base = SplitUri("https://" + aAuthority + (aPath.empty() ? "/" : aPath));
  const TUriParts ref = SplitUri(location);
  TUriParts t;
  if (ref.HasScheme) {
    t = ref;
    t.Path = RemoveDotSegments(ref.Path);
  } else {
    t.Scheme = base.Scheme;
    if (ref.HasAuthority) {
      t.Authority = ref.Authority;
      t.Path = RemoveDotSegments(ref.Path);
      t.HasQuery = ref.HasQuery, t.Query = ref.Query;
    } else {
      t.Authority = base.Authority;
      if (ref.Path.empty()) {
        t.Path = base.Path;
        t.HasQuery = ref.HasQuery ? true : base.HasQuery;
        t.Query = ref.HasQuery ? ref.Query : base.Query;
      } else {
        if (ref.Path[0] == '/') {
          t.Path = RemoveDotSegments(ref.Path);
        } else {
          const size_t slash = base.Path.rfind('/');
          const std::string merged =
              (slash == std::string::npos ? std::string("/") : base.Path.substr(0, slash + 1)) +
              ref.Path;
          t.Path = RemoveDotSegments(merged);
        }
        t.HasQuery = ref.HasQuery, t.Query = ref.Query;
      }
    }
  }
  if (t.Scheme != "https") return false;
  std::string baseHost, targetHost;
  int basePort = 0, targetPort = 0;
  if (!SplitAuthority(base.Authority, baseHost, basePort) ||
      !SplitAuthority(t.Authority, targetHost, targetPort))
    return false;
  if (baseHost != targetHost || basePort != targetPort) return false;
  aTarget = (t.Path.empty() ? "/" : t.Path) + (t.HasQuery ? "?" + t.Query : "");
  return true;
}
