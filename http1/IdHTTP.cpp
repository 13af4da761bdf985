/*
 * Runs HTTP/1.x exchanges as a client. PerformRequest loops over four steps: PrepareRequest
 * resolves the URL against the stored FURI, ConnectToHost picks a route, reuses or opens the
 * connection (with a CONNECT tunnel for https through a proxy) and sends the request,
 * RetrieveHeaders reads the status and headers, and ProcessResponse decides whether to stop,
 * follow a redirect or resend with credentials. Bodies are framed by chunked coding,
 * Content-Length or the close of the connection, and are optionally decompressed. Several members
 * are shared across these calls and decide whether the next request may reuse the socket:
 * FLastKeepAlive, FExchangeComplete and FKeepAliveOverride. FRedirectCount, FFirstOrigin and
 * FCredentialsWithheld carry redirect state through one PerformRequest.
 */
#include "http1/IdHTTP.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"
#include "tls/IdSSL.h"
#include "tls/IdSSLOpenSSL.h"
#ifdef HALYARD_HAVE_GNUTLS
#include "tls/qelSSL_SChannel_Tarn.h"
#endif

namespace {
// Bodies move from the input buffer to their stream in pieces of at most this size, so a
// declared length or chunk size never allocates ahead of the octets that really arrive.
constexpr int64_t BodyPiece = 1 << 20;
// Request bodies up to this size travel in the same write as the headers.
constexpr int64_t InlineBodyLimit = 65536;

// Strips spaces and tabs from both ends, but a carriage return only from the end, so " a\t\r"
// gives "a" while "\ra" keeps its leading CR.
std::string TrimText(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// True when the comma-separated list AValue holds AToken (any letter case).
bool HasToken(std::string_view AValue, std::string_view AToken) {
  size_t start = 0;
  // The loop runs while start <= size, so an empty last item after a trailing comma is also
  // checked. For "close, keep-alive" and "keep-alive", the first item fails, start moves past the
  // comma, and " keep-alive" matches once trimmed.
  while (start <= AValue.size()) {
    size_t comma = AValue.find(',', start);
    if (comma == std::string_view::npos) comma = AValue.size();
    if (SameText(TrimText(AValue.substr(start, comma - start)), AToken)) return true;
    start = comma + 1;
  }
  return false;
}

// A decimal count of 0 or more; -1 when AText is not one.
int64_t ParseCount(const std::string& AText) {
  // Trimmed first, so " 42 " gives 42. Signs, inner spaces and hex give -1, as does "+5". The
  // 18-digit cap keeps std::stoll below the int64 limit, which has 19 digits, so it cannot throw
  // on overflow.
  const std::string t = TrimText(AText);
  if (t.empty() || t.size() > 18 ||
      !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return -1;
  return std::stoll(t);
}

// Header values never carry line breaks onto the wire.
std::string OneLine(std::string AValue) {
  // Turning CR and LF into spaces keeps a value from ending its header line and starting another.
  for (char& c : AValue)
    if (c == '\r' || c == '\n') c = ' ';
  return AValue;
}

bool IsMethod(const TIdHTTPRequest& ARequest, const char* AName) {
  // Either the real method or the X-HTTP-Method-Override value counts, so a request overridden to
  // "HEAD" is treated as HEAD.
  return ARequest.Method() == AName || ARequest.MethodOverride() == AName;
}

// Methods a client may send again when no answer came.
bool IsIdempotent(const TIdHTTPRequest& ARequest) {
  // A listed method counts only when the override is empty or names the same method. "GET"
  // overridden to "POST" is not idempotent, and neither are POST and PATCH.
  for (const char* m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
    if (ARequest.Method() == m &&
        (ARequest.MethodOverride().empty() || ARequest.MethodOverride() == m))
      return true;
  return false;
}

// Form encoding of one name or value: space as "+", the safe set kept, the rest as %XX.
std::string FormEncode(const std::string& AText) {
  // The c != 0 test is needed because std::strchr also finds the terminating NUL of Safe, which
  // would let a NUL octet through unencoded instead of as %00.
  static const char Safe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-._";
  static const char Hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : AText) {
    if (c == ' ') {
      out += '+';
    } else if (c != 0 && std::strchr(Safe, c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble, then low: "a b&c" becomes "a+b%26c", since '&' is 0x26.
      out += Hex[c >> 4];
      out += Hex[c & 15];
    }
  }
  return out;
}
}  // namespace

std::string DecodeBodyText(const TIdBytes& ABody, const std::string& ACharSet,
                           const std::string& AContentType) {
  // Charset names are compared trimmed and lower-cased. UTF-8 and US-ASCII bodies are returned as
  // their octets without any check.
  const std::string charset = LowerCase(TrimText(ACharSet));
  const std::string_view octets(reinterpret_cast<const char*>(ABody.data()), ABody.size());
  if (charset == "utf-8" || charset == "utf8" || charset == "us-ascii") return std::string(octets);
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "iso8859-1" ||
      charset == "windows-1252")
    return Latin1ToText(ABody);
  if (charset.empty() && LowerCase(AContentType).starts_with("text/") && !IsValidUTF8(octets))
    return Latin1ToText(ABody);
  // Any other charset, or none, keeps octets that form valid UTF-8 and reads anything else as
  // Latin-1.
  return IsValidUTF8(octets) ? std::string(octets) : Latin1ToText(ABody);
}

// --- entity headers ---

TIdEntityHeaderInfo::TIdEntityHeaderInfo(TObject* AOwner) : FOwner(AOwner) {}

// Only a value that carries a charset parameter replaces FCharSet. ParseHeaders clears it first,
// so a parsed response never keeps an earlier one.
void TIdEntityHeaderInfo::SetContentType(const std::string& value) {
  const std::string charset = ExtractHeaderParam(value, "charset");
  FContentType = HeaderMainValue(value);
  if (!charset.empty()) FCharSet = charset;
}

void TIdEntityHeaderInfo::Clear() {
  FCacheControl.clear();
  FRawHeaders.Clear();
  FCharSet.clear();
  FConnection.clear();
  FContentDisposition.clear();
  FContentEncoding.clear();
  FContentLanguage.clear();
  // -1 means no length: BuildHeaders then writes no Content-Length, and HasContentLength is false.
  FContentLength = -1;
  FHasContentLength = false;
  FContentRangeEnd = FContentRangeStart = FContentRangeInstanceLength = -1;
  FContentRangeUnits.clear();
  FContentType.clear();
  FContentVersion.clear();
  FCustomHeaders.Clear();
  FDate = FExpires = FLastModified = 0;
  FETag.clear();
  FPragma.clear();
  FTransferEncoding.clear();
}

void TIdEntityHeaderInfo::ParseHeaders() {
  const TIdHeaderList& h = FRawHeaders;
  FCacheControl = h.GetValue("Cache-control");
  FConnection = h.GetValue("Connection");
  FContentVersion = h.GetValue("Content-Version");
  FContentDisposition = h.GetValue("Content-Disposition");
  FContentEncoding = h.GetValue("Content-Encoding");
  FContentLanguage = h.GetValue("Content-Language");
  FCharSet.clear();
  SetContentType(h.GetValue("Content-Type"));
  // An absent or non-numeric value gives -1 here. RetrieveHeaders later checks every
  // Content-Length value and sets the agreed length.
  FContentLength = ParseCount(h.GetValue("Content-Length"));
  FHasContentLength = FContentLength >= 0;

  FContentRangeStart = FContentRangeEnd = FContentRangeInstanceLength = -1;
  FContentRangeUnits.clear();
  const std::string range = h.GetValue("Content-Range");
  if (!range.empty()) {
    const size_t space = range.find(' ');
    FContentRangeUnits = range.substr(0, space);
    const std::string rangeValue =
        space == std::string::npos ? "" : TrimText(range.substr(space + 1));
    const size_t dash = rangeValue.find('-'), slash = rangeValue.find('/');
    if (dash != std::string::npos) {
      FContentRangeStart = ParseCount(rangeValue.substr(0, dash));
      FContentRangeEnd = ParseCount(rangeValue.substr(
          dash + 1, slash == std::string::npos ? std::string::npos : slash - dash - 1));
    }
    if (slash != std::string::npos)
      FContentRangeInstanceLength = ParseCount(rangeValue.substr(slash + 1));
  }

  const std::string date = h.GetValue("Date");
  // A response without Date is stamped with the current UTC time.
  FDate = date.empty() ? NowUTC() : HttpDateToDateTime(date);
  FLastModified = HttpDateToDateTime(h.GetValue("Last-Modified"));
  const std::string expires = TrimText(h.GetValue("Expires"));
  FExpires = 0;
  if (!expires.empty()) {
    // A bare "-" is not treated as numeric and goes to the date parser.
    const bool numeric = std::all_of(expires.begin() + (expires[0] == '-' ? 1 : 0), expires.end(),
                                     [](char c) { return c >= '0' && c <= '9'; }) &&
                         expires != "-";
    if (!numeric) {
      FExpires = HttpDateToDateTime(expires);
    } else if (expires[0] != '-') {
      const int64_t seconds = expires.size() > 12 ? 0 : std::stoll(expires);
      FExpires = NowUTC() + static_cast<double>(seconds) / 86400.0;
    }
  }
  FETag = h.GetValue("ETag");
  FPragma = h.GetValue("Pragma");
  FTransferEncoding = h.GetValue("Transfer-Encoding");
}

// Rebuilds FRawHeaders from the fields. Empty strings, a negative length and zero dates write
// nothing, and every value passes through OneLine.
void TIdEntityHeaderInfo::BuildHeaders() {
  TIdHeaderList& h = FRawHeaders;
  h.Clear();
  auto set = [&](const char* AName, const std::string& AValue) {
    if (!AValue.empty()) h.SetValue(AName, OneLine(AValue));
  };
  set("Connection", FConnection);
  set("Content-Version", FContentVersion);
  set("Content-Disposition", FContentDisposition);
  set("Content-Encoding", FContentEncoding);
  set("Content-Language", FContentLanguage);
  if (!FContentType.empty())
    set("Content-Type", FCharSet.empty() ? FContentType : FContentType + "; charset=" + FCharSet);
  if (FContentLength >= 0) set("Content-Length", std::to_string(FContentLength));
  set("Cache-control", FCacheControl);
  if (FDate > 0) set("Date", DateTimeToHttpDate(FDate));
  set("ETag", FETag);
  if (FExpires > 0) set("Expires", DateTimeToHttpDate(FExpires));
  set("Pragma", FPragma);
  set("Transfer-Encoding", FTransferEncoding);
  // Custom headers come last, so one whose name matches a header built above replaces that value
  // instead of adding a second line. Entries without a name are skipped.
  for (int i = 0; i < FCustomHeaders.Count(); ++i) {
    const std::string name = FCustomHeaders.NameAt(i);
    if (name.empty()) continue;
    if (h.IndexOfName(name) >= 0)
      h.SetValue(name, OneLine(FCustomHeaders.ValueAt(i)));
    else
      h.AddValue(name, OneLine(FCustomHeaders.ValueAt(i)));
  }
}

// --- request headers ---

void TIdRequestHeaderInfo::Clear() {
  // After the entity fields are reset, Accept and User-Agent get defaults and every other request
  // field is emptied.
  TIdEntityHeaderInfo::Clear();
  FAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  FAcceptCharSet.clear();
  FAcceptEncoding.clear();
  FAcceptLanguage.clear();
  FExpect.clear();
  FFrom.clear();
  FPassword.clear();
  FReferer.clear();
  FUserAgent = "Mozilla/3.0 (compatible; Tarn Library)";
  FUserName.clear();
  FHost.clear();
  FProxyConnection.clear();
  FRanges.clear();
  FIfModifiedSince = 0;
  FBasicByDefault = false;
  FAuthentication.clear();
  FMethodOverride.clear();
}

void TIdRequestHeaderInfo::BuildHeaders() {
  // The entity headers are built first, because that call clears FRawHeaders. The request headers
  // are then set on top of them.
  TIdEntityHeaderInfo::BuildHeaders();
  TIdHeaderList& h = FRawHeaders;
  auto set = [&](const char* AName, const std::string& AValue) {
    if (!AValue.empty()) h.SetValue(AName, OneLine(AValue));
  };
  set("Proxy-Connection", FProxyConnection);
  set("Host", FHost);
  set("Accept", FAccept);
  set("Accept-Charset", FAcceptCharSet);
  set("Accept-Encoding", FAcceptEncoding);
  set("Accept-Language", FAcceptLanguage);
  set("From", FFrom);
  set("Referer", FReferer);
  set("User-Agent", FUserAgent);
  // A bare range such as "0-499" is sent as "bytes=0-499". A value that already names its unit
  // with "=" is sent unchanged.
  if (!FRanges.empty())
    set("Range", FRanges.find('=') == std::string::npos ? "bytes=" + FRanges : FRanges);
  if (FIfModifiedSince > 0) set("If-Modified-Since", DateTimeToHttpDate(FIfModifiedSince));
  // Basic credentials go out only with a user name, and only when RequestAuthorization chose Basic
  // or BasicByDefault is set. The "user:password" text is converted to Latin-1 before Base64, so
  // an empty password gives "user:".
  if ((FAuthentication == "Basic" || FBasicByDefault) && !FUserName.empty()) {
    const std::string credentials = TextToLatin1String(FUserName + ":" + FPassword);
    set("Authorization",
        "Basic " +
            Base64Encode(reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size()));
  }
  set("X-HTTP-Method-Override", FMethodOverride);
}

TIdHTTPRequest::TIdHTTPRequest(TIdCustomHTTP* AHTTP) : TIdRequestHeaderInfo(AHTTP), FHTTP(AHTTP) {}

// --- response headers ---

void TIdResponseHeaderInfo::Clear() {
  TIdEntityHeaderInfo::Clear();
  FAcceptPatch.clear();
  FAcceptRanges.clear();
  FLocation.clear();
  FServer.clear();
  FProxyConnection.clear();
  FProxyAuthenticate.Clear();
  FWWWAuthenticate.Clear();
}

void TIdResponseHeaderInfo::ParseHeaders() {
  // Every WWW-Authenticate and Proxy-Authenticate line is collected as a list, since a server may
  // offer several schemes. The other headers are read as single values.
  TIdEntityHeaderInfo::ParseHeaders();
  FLocation = FRawHeaders.GetValue("Location");
  FServer = FRawHeaders.GetValue("Server");
  FProxyConnection = FRawHeaders.GetValue("Proxy-Connection");
  FWWWAuthenticate.Clear();
  FRawHeaders.Extract("WWW-Authenticate", FWWWAuthenticate);
  FProxyAuthenticate.Clear();
  FRawHeaders.Extract("Proxy-Authenticate", FProxyAuthenticate);
  FAcceptPatch = FRawHeaders.GetValue("Accept-Patch");
  FAcceptRanges = FRawHeaders.GetValue("Accept-Ranges");
}

TIdHTTPResponse::TIdHTTPResponse(TIdCustomHTTP* AHTTP)
    : TIdResponseHeaderInfo(AHTTP), FHTTP(AHTTP) {}

void TIdHTTPResponse::Clear() {
  TIdResponseHeaderInfo::Clear();
  // -1 makes ResponseCode parse the status text again.
  FResponseCode = -1;
  FResponseText.clear();
  FKeepAlive = false;
  FMetaHTTPEquiv.Clear();
}

void TIdHTTPResponse::SetResponseText(const std::string& value) {
  FResponseText = value;
  FResponseCode = -1;
  FResponseVersion = pv1_1;
  const size_t slash = value.find("HTTP/");
  // The version is 1.0 only when the text starts with "HTTP/1.0"; anything else counts as 1.1. The
  // prefix test guarantees at least five characters, so the compare stays in range.
  if (slash == 0 && value.compare(5, 3, "1.0") == 0) FResponseVersion = pv1_0;
}

int TIdHTTPResponse::ResponseCode() {
  // A failed parse is stored as -1, which this test reads as not yet parsed, so the text is parsed
  // again on the next call.
  if (FResponseCode != -1) return FResponseCode;
  // The second word, up to a space or a ".".
  const size_t space = FResponseText.find(' ');
  if (space == std::string::npos) return -1;
  size_t start = space;
  while (start < FResponseText.size() && FResponseText[start] == ' ') ++start;
  // "HTTP/1.1 404 Not Found" yields the word "404". A word over nine characters or one that is not
  // a decimal count yields -1, which also keeps the cast to int in range.
  size_t end = FResponseText.find_first_of(" .", start);
  const std::string word =
      FResponseText.substr(start, end == std::string::npos ? end : end - start);
  const int64_t code = word.size() > 9 ? -1 : ParseCount(word);
  FResponseCode = static_cast<int>(code);
  return FResponseCode;
}

bool TIdHTTPResponse::KeepAlive() {
  TIdHTTPRequest& request = FHTTP->Request();
  const bool proxied = request.UseProxy() == ctProxy || request.UseProxy() == ctSSLProxy;
  // An override set during the exchange wins over the headers: 0 after a refused tunnel, a stopped
  // header callback or a redirect whose body never came, and 1 after a 101.
  if (FHTTP->FKeepAliveOverride >= 0) return FKeepAlive = FHTTP->FKeepAliveOverride == 1;
  FKeepAlive = FHTTP->IOHandler() && FHTTP->Connected();
  if (FKeepAlive) {
    // A request that asked to close, on Connection or (through a proxy) on Proxy-Connection, is
    // never kept alive, whatever the server said.
    if (SameText(TrimText(request.Connection()), "close") ||
        (proxied && SameText(TrimText(request.ProxyConnection()), "close")))
      FKeepAlive = false;
  }
  if (FKeepAlive) {
    // An HTTP/1.0 server must ask for keep-alive explicitly. HTTP/1.1 keeps the connection unless
    // "close" appears. Proxy-Connection is looked at only when the route goes through a proxy.
    if (FResponseVersion == pv1_0) {
      FKeepAlive = HasToken(FConnection, "keep-alive") ||
                   (proxied && HasToken(FProxyConnection, "keep-alive"));
    } else {
      FKeepAlive =
          !HasToken(FConnection, "close") && (!proxied || !HasToken(FProxyConnection, "close"));
    }
  }
  return FKeepAlive;
}

// --- proxy ---

void TIdProxyConnectionInfo::SetHeaders(TIdHeaderList& AHeaders) const {
  // Used both for plain-proxy requests and for the CONNECT request; without a proxy user name no
  // header is added.
  if (FUsername.empty()) return;
  const std::string credentials = TextToLatin1String(FUsername + ":" + FPassword);
  AHeaders.SetValue("Proxy-Authorization",
                    "Basic " + Base64Encode(reinterpret_cast<const uint8_t*>(credentials.data()),
                                            credentials.size()));
}

void TIdProxyConnectionInfo::Clear() {
  FServer.clear();
  FPort = 0;
  FUsername.clear();
  FPassword.clear();
  FBasicByDefault = false;
}

// --- one exchange ---

TIdHTTPProtocol::TIdHTTPProtocol(TIdCustomHTTP* AConnection)
    : FHTTP(AConnection),
      FRequest(std::make_unique<TIdHTTPRequest>(AConnection)),
      FResponse(std::make_unique<TIdHTTPResponse>(AConnection)) {}

void TIdHTTPProtocol::BuildAndSendRequest(TIdURI* AURI) {
  TIdHTTPRequest& request = *FRequest;
  request.BuildHeaders();
  TIdHeaderList& headers = request.RawHeaders();
  // A Host the caller gave replaces the URL's, as curl sends it, on the first target's origin
  // only: a redirect to another server names that server.
  const std::string customHost = request.CustomHeaders().GetValue("Host");
  if (!customHost.empty() && !FHTTP->FOtherOrigin) headers.SetValue("Host", OneLine(customHost));
  // After a redirect to another origin without FKeepCredentialsOnRedirect, the caller's
  // Authorization, Cookie and Proxy-Authorization values are blanked. Cookies the manager holds
  // for the new URI are still added below.
  if (FHTTP->FCredentialsWithheld)
    for (const char* name : {"Authorization", "Cookie", "Proxy-Authorization"})
      headers.SetValue(name, "");
  // Only a plain proxy sees every request, so it gets Proxy-Authorization each time. Through a TLS
  // tunnel the credentials went in CONNECT alone and are not sent on to the origin.
  if (request.UseProxy() == ctProxy) FHTTP->ProxyParams().SetHeaders(headers);
  if (FHTTP->AllowCookies() && FHTTP->CookieManager() && AURI) {
    const std::string cookies = FHTTP->CookieManager()->GenerateClientCookies(*AURI);
    if (!cookies.empty()) headers.SetValue("Cookie", OneLine(cookies));
  }

  // FTarget is the origin-form path from PrepareRequest, or the absolute URI that ConnectToHost
  // sets for a plain proxy.
  std::string block = request.Method() + " " + FHTTP->FTarget + " HTTP/" +
                      (FHTTP->ProtocolVersion() == pv1_0 ? "1.0" : "1.1") + "\r\n";
  for (const std::string& line : headers)
    if (!line.empty()) block += line + "\r\n";
  block += "\r\n";

  TIdIOHandler* io = FHTTP->IOHandler();
  TStream* source = request.Source();
  const int64_t size = source ? source->Size() : 0;
  // A negative size means the stream's length is unknown, so the body goes with chunked coding.
  if (source && size < 0) {
    SendChunkedBody(block, *source);
    return;
  }
  // The headers and a body of up to 64 KiB leave in one buffered write. A failure cancels the
  // buffer so that no half request is left queued.
  io->WriteBufferOpen();
  try {
    io->Write(TextToLatin1(block));
    if (source && size > 0 && size <= InlineBodyLimit) {
      source->SetPosition(0);
      io->Write(*source, size);
    }
    io->WriteBufferClose();
  } catch (...) {
    io->WriteBufferCancel();
    throw;
  }
  // A larger body is written after the buffered head, straight from the stream. Its position is
  // reset first so that a redirect or retry resends it whole.
  if (source && size > InlineBodyLimit) {
    source->SetPosition(0);
    io->Write(*source, size);
  }
}

void TIdHTTPProtocol::SendChunkedBody(const std::string& AHead, TStream& ASource) {
  // A body sent again (a redirect, a retry) starts from its beginning or not at all.
  ASource.SetPosition(0);
  // A stream that cannot return to its start cannot be resent, so the send stops before any octet
  // leaves.
  if (ASource.Position() != 0)
    throw EIdRequestBodyUnreadable("The request body cannot be read again from its start.");
  TIdIOHandler* io = FHTTP->IOHandler();
  // Each piece goes out once read (memory stays flat); the head travels with the first one.
  io->WriteBufferOpen(static_cast<int>(InlineBodyLimit));
  try {
    io->Write(TextToLatin1(AHead));
    // Each piece needs 18 octets of room for the size line, up to 64 KiB of data and a closing
    // CRLF, and the 32 spare octets cover both ends.
    TIdBytes piece(static_cast<size_t>(InlineBodyLimit) + 32);
    for (;;) {
      // Eighteen octets hold the longest size line: sixteen hex digits for a 64-bit count plus
      // CRLF.
      constexpr size_t reserve = 18;  // room for the size line in front of the data
      const int64_t n = ASource.Read(piece.data() + reserve, InlineBodyLimit);
      if (n <= 0) break;
      char line[reserve + 1];
      const int len =
          std::snprintf(line, sizeof(line), "%llx\r\n", static_cast<unsigned long long>(n));
      // The size line is copied right-aligned against the data, so line, data and CRLF are
      // contiguous. With n = 65536 the line is "10000\r\n", seven octets, starting at offset 11,
      // and 7 + 65536 + 2 octets are written from there.
      const size_t start = reserve - static_cast<size_t>(len);
      std::memcpy(piece.data() + start, line, static_cast<size_t>(len));
      piece[reserve + static_cast<size_t>(n)] = '\r';
      piece[reserve + static_cast<size_t>(n) + 1] = '\n';
      io->Write(piece, len + static_cast<int>(n) + 2, static_cast<int>(start));
    }
    // The zero-size chunk ends the body and carries no trailers.
    io->Write(TextToLatin1("0\r\n\r\n"));
    io->WriteBufferClose();
  } catch (...) {
    io->WriteBufferCancel();
    throw;
  }
}

void TIdHTTPProtocol::RetrieveHeaders(int AMaxHeaderCount) {
  // Only the header fields are cleared; the status text and code set just before by
  // SetResponseText stay.
  FResponse->TIdResponseHeaderInfo::Clear();
  TIdHeaderList& headers = FResponse->RawHeaders();
  try {
    for (;;) {
      std::string line = FHTTP->ReadProtocolLine();
      // The empty line ends the header block.
      if (line.empty()) break;
      // A NUL has no place in a header and would cut its text short wherever it is read as
      // a C string.
      if (line.find('\0') != std::string::npos)
        throw EIdHTTPMalformedResponse("Header line with a NUL octet.");
      // A folded line continues the previous header.
      if ((line[0] == ' ' || line[0] == '\t') && headers.Count() > 0) {
        // A continuation line is joined to the last header with one space and checked against the
        // same length limit as a single line. A folded first line has nothing to join and is
        // stored as a header of its own.
        const int last = headers.Count() - 1;
        std::string joined = headers[last] + " " + TrimText(line);
        if (static_cast<int>(joined.size()) > FHTTP->MaxHeaderLineLength())
          throw EIdReadLnMaxLineLengthExceeded("Max line length exceeded.");
        headers.SetStrings(last, joined);
        continue;
      }
      // The limit counts stored lines, so continuations joined to a header do not count against
      // it.
      if (AMaxHeaderCount > 0 && headers.Count() >= AMaxHeaderCount)
        throw EIdHTTPResponseError(
            Format("Too many header lines (more than %d).", AMaxHeaderCount));
      headers.Add(line);
    }
  } catch (const EIdConnClosedGracefully&) {
    // The headers read so far are used.
  } catch (...) {
    FHTTP->DropConnection();
    throw;
  }
  FResponse->ParseHeaders();
  // Lengths that disagree leave no way to tell where the body ends (RFC 9112, 6.3); nor does
  // one that is not a count. A list of equal values is one length. Chunked framing overrides
  // the length, so it is not looked at then.
  TStringList lengths;
  headers.Extract("Content-Length", lengths);
  if (lengths.Count() > 0 && !HasToken(LowerCase(FResponse->TransferEncoding()), "chunked")) {
    int64_t length = -1;
    for (const std::string& value : lengths) {
      // Values are split on commas, including across several header lines. "5, 5" gives 5, "5, 6"
      // is a conflict, and "5," fails because the empty item after the comma is not a count.
      for (size_t start = 0; start <= value.size();) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        const int64_t n = ParseCount(value.substr(start, comma - start));
        if (n < 0 || (length >= 0 && n != length)) {
          FHTTP->DropConnection();
          throw EIdHTTPMalformedResponse(
              n < 0 ? "Invalid Content-Length: \"" + value + "\"."
                    : Format("Conflicting Content-Length values: %lld and %lld.",
                             static_cast<long long>(length), static_cast<long long>(n)));
        }
        length = n;
        start = comma + 1;
      }
    }
    // The agreed value replaces the length ParseHeaders took from one value, which for a list such
    // as "5, 5" was -1.
    FResponse->SetContentLength(length);
  }
}

namespace {
// Keeps the first octets written to it and drops the rest, so that an error body of any size
// is read to its end without being held whole.
class TCappedStream : public TStream {
 public:
  // Write always reports the whole count as written, so a reader keeps draining the body after the
  // cap is reached. With a 1 MiB cap and 1,048,000 octets kept, a write of 1,000 keeps 576.
  explicit TCappedStream(int64_t ACap) : FCap(ACap) {}
  int64_t Read(void* Buffer, int64_t Count) override { return FKept.Read(Buffer, Count); }
  int64_t Write(const void* Buffer, int64_t Count) override {
    const int64_t keep = std::clamp<int64_t>(FCap - FKept.Size(), 0, Count);
    if (keep > 0) FKept.Write(Buffer, keep);
    return Count;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return FKept.Seek(Offset, Origin); }
  int64_t Size() const override { return FKept.Size(); }
  // SetSize never grows the kept data past the cap.
  void SetSize(int64_t NewSize) override { FKept.SetSize(std::min(NewSize, FCap)); }
  TIdBytes Kept() const { return TIdBytes(FKept.Memory(), FKept.Memory() + FKept.Size()); }

 private:
  int64_t FCap;
  TMemoryStream FKept;
};
// Longest error body kept for EIdHTTPProtocolException's message.
constexpr int64_t ErrorBodyCap = 1 << 20;
}  // namespace

void TIdHTTPProtocol::RaiseProtocolError(int ACode) {
  // The error body is read to its end so the connection stays in step with the server, then the
  // first megabyte becomes the exception's message text.
  TCappedStream body(ErrorBodyCap);
  try {
    FHTTP->ReadResult(&body, false);
  } catch (const EIdConnClosedGracefully&) {
  } catch (const EIdHTTPResponseError&) {
    // The connection is closed already; the part that came is the message.
  } catch (...) {
    FHTTP->DropConnection();
    throw;
  }
  const TIdBytes bytes = body.Kept();
  // This always throws, so a caller that gets here never continues past it.
  throw EIdHTTPProtocolException(
      ACode, FResponse->ResponseText(),
      DecodeBodyText(bytes, FResponse->CharSet(), FResponse->ContentType()));
}

TIdHTTPWhatsNext TIdHTTPProtocol::ProcessResponse(const std::vector<int>& AIgnoreReplies) {
  TIdHTTPResponse& response = *FResponse;
  TIdHTTPRequest& request = *FRequest;
  const int code = response.ResponseCode();

  bool proceed = true;
  // The callback can stop the exchange after the headers. The body is then left unread, so the
  // keep-alive override of 0 forces the connection closed.
  if (FHTTP->OnHeadersAvailable) FHTTP->OnHeadersAvailable(FHTTP, &response.RawHeaders(), proceed);
  if (!proceed) {
    FHTTP->FKeepAliveOverride = 0;
    return wnJustExit;
  }

  auto protocolError = [&]() -> TIdHTTPWhatsNext {
    // A code in AIgnoreReplies, or hoNoProtocolErrorException, turns the error into a normal
    // finish. The body goes to the content stream only with hoWantProtocolErrorContent and is
    // otherwise discarded.
    if (std::find(AIgnoreReplies.begin(), AIgnoreReplies.end(), code) != AIgnoreReplies.end() ||
        FHTTP->Has(hoNoProtocolErrorException)) {
      FHTTP->ReadResult(FHTTP->Has(hoWantProtocolErrorContent) ? response.ContentStream() : nullptr,
                        false);
      return wnJustExit;
    }
    RaiseProtocolError(code);
    return wnDontKnow;
  };

  // Every 3xx except 304 is a redirect; without a Location it is reported as an error.
  if (code >= 300 && code < 400 && code != 304) {
    if (response.Location().empty()) return protocolError();
    // Header text was read octet for octet; the location goes back to those octets (UTF-8 in
    // practice), as a caller's URL would be given.
    std::string location = TextToLatin1String(response.Location());
    std::string method = request.Method();
    // The OnRedirect handler may change both the location and the method. Whether the redirect is
    // handled starts out as HandleRedirects.
    const bool handled = FHTTP->FireRedirect(location, method, FHTTP->FRedirectCount + 1);
    if (!handled) return protocolError();
    // The redirect's own body is discarded, waiting at most five seconds for one to start so a
    // body that never comes does not hang the request.
    if (FHTTP->Connected()) FHTTP->ReadResult(nullptr, true);
    if (FHTTP->HandleRedirects()) {
      // The count is checked before it is raised. With a maximum of 15, fifteen redirects are
      // followed and the sixteenth throws.
      if (FHTTP->FRedirectCount >= FHTTP->RedirectMaximum())
        throw EIdHTTPTooManyRedirects(
            Format("Maximum (%d) redirects followed.", FHTTP->RedirectMaximum()));
      // Only http and https are spoken here; another scheme is not reached over HTTP.
      const std::string scheme = TIdURI(location).Protocol();
      // A location without a scheme is relative and passes this test.
      if (!scheme.empty() && !SameText(scheme, "http") && !SameText(scheme, "https"))
        throw EIdUnknownProtocol("Unsupported protocol \"" + scheme + "\" in the redirect to " +
                                 location);
      ++FHTTP->FRedirectCount;
      request.SetURL(location);
      // A 303, and a 302 under hoTreat302Like303, become a GET without a body. A 301, 307 or 308
      // keeps the method (possibly changed by OnRedirect) and the source stream.
      if (code == 303 || (code == 302 && FHTTP->Has(hoTreat302Like303))) {
        request.SetSource(nullptr);
        request.SetMethod("GET");
      } else {
        request.SetMethod(method);
      }
      // A method override is never carried to a redirect target.
      request.SetMethodOverride("");
      return wnGoToURL;
    }
    // A redirect handled by OnRedirect while HandleRedirects is off ends the request with the 3xx
    // as the response.
    return wnJustExit;
  }
  if (code >= 200 && code < 300) {
    // HEAD answers and 204 have no body to keep, so nothing goes to the content stream.
    const bool drop = IsMethod(request, "HEAD") || code == 204;
    FHTTP->ReadResult(drop ? nullptr : response.ContentStream(), false);
    return wnJustExit;
  }
  if (code == 101) {
    // After 101 no body is read and the connection is kept open, marked complete, for the switched
    // protocol.
    FHTTP->FKeepAliveOverride = 1;
    FHTTP->FExchangeComplete = true;
    return wnJustExit;
  }
  if (code == 401 || code == 407) {
    const bool proxy = code == 407;
    // Server and proxy challenges keep separate retry counters, each capped by MaxAuthRetries.
    int& retries = proxy ? FHTTP->FAuthProxyRetries : FHTTP->FAuthRetries;
    if (retries < FHTTP->MaxAuthRetries() && (proxy ? FHTTP->RequestProxyAuthorization(retries)
                                                    : FHTTP->RequestAuthorization(retries))) {
      ++retries;
      // With hoInProcessAuth the challenge body is discarded and the request is sent again with
      // the new credentials. Otherwise the 401 or 407 body becomes the response and the request
      // ends.
      if (FHTTP->Has(hoInProcessAuth)) {
        FHTTP->ReadResult(nullptr, false);
        return wnAuthRequest;
      }
      FHTTP->ReadResult(response.ContentStream(), false);
      return wnJustExit;
    }
    // Refused server credentials stop Basic from being sent again on the next request, unless
    // BasicByDefault is set.
    if (!proxy) request.FAuthentication.clear();
    return protocolError();
  }
  return protocolError();
}

// --- the client ---

TIdCustomHTTP::TIdCustomHTTP(TObject* AOwner)
    : TIdTCPClientCustom(AOwner),
      FURI(std::make_unique<TIdURI>()),
      FHTTPProto(std::make_unique<TIdHTTPProtocol>(this)),
      FProxyParameters(std::make_unique<TIdProxyConnectionInfo>()) {}

TIdCustomHTTP::~TIdCustomHTTP() {
  // Only an external manager is asked to stop notifying; the implicit one is owned here and
  // destroyed with the client.
  if (FCookieManager && !FImplicitCookieManager) FCookieManager->RemoveFreeNotification(this);
  try {
    Disconnect(false);
  } catch (...) {
    // A destructor must not raise; the client is going, so there is no one to tell.
  }
}

void TIdCustomHTTP::SetCookieManager(TIdCookieManager* value) {
  if (FCookieManager == value) return;
  // The old external manager is released first; resetting the pointer then destroys an implicit
  // one if there was one.
  if (FCookieManager && !FImplicitCookieManager) FCookieManager->RemoveFreeNotification(this);
  FImplicitCookieManager.reset();
  FCookieManager = value;
  if (value) value->FreeNotification(this);
}

void TIdCustomHTTP::Notification(TIdInitializerComponent* AComponent) {
  // Keeps the pointer from dangling when an external manager is freed before the client.
  if (AComponent == FCookieManager) FCookieManager = nullptr;
  TIdTCPClientCustom::Notification(AComponent);
}

TIdCookieManager& TIdCustomHTTP::EnsureCookieManager() {
  // A manager is created and owned here only when Set-Cookie first arrives and the caller set
  // none.
  if (!FCookieManager) {
    FImplicitCookieManager = std::make_unique<TIdCookieManager>(this);
    FCookieManager = FImplicitCookieManager.get();
  }
  return *FCookieManager;
}

void TIdCustomHTTP::ProcessCookies(TIdHTTPResponse& AResponse) {
  if (!FAllowCookies) return;
  TStringList cookies;
  // Cookies from the headers and from the body's meta http-equiv list go to the manager together,
  // stored against FURI, the URL this response answered.
  AResponse.RawHeaders().Extract("Set-Cookie", cookies);
  AResponse.MetaHTTPEquiv().Extract("Set-Cookie", cookies);
  if (cookies.Count() > 0) EnsureCookieManager().AddServerCookies(cookies, *FURI);
}

bool TIdCustomHTTP::FireRedirect(std::string& VLocation, std::string& VMethod, int ARedirectCount) {
  bool handled = FHandleRedirects;
  if (OnRedirect) OnRedirect(this, VLocation, ARedirectCount, handled, VMethod);
  return handled;
}

bool TIdCustomHTTP::RequestAuthorization(int /*AAttempt*/) {
  TIdHTTPRequest& request = Request();
  bool handled = false;
  // The handler runs first so that it can fill in the user name checked below; its handled flag is
  // not used.
  if (OnAuthorization) OnAuthorization(this, handled);
  if (request.Username().empty() || FCredentialsWithheld) return false;
  const TStringList& offers = Response().WWWAuthenticate();
  const bool basic = std::any_of(offers.begin(), offers.end(), [](const std::string& AOffer) {
    // Only Basic is answered, matched on the first five characters in any case, so "basic realm=x"
    // counts.
    return SameText(AOffer.substr(0, 5), "Basic");
  });
  if (!basic) return false;
  request.FAuthentication = "Basic";
  return true;
}

bool TIdCustomHTTP::RequestProxyAuthorization(int AAttempt) {
  bool handled = false;
  if (OnProxyAuthorization) OnProxyAuthorization(this, handled);
  // Credentials are sent from the start when set; a second 407 means they were refused.
  return handled && AAttempt == 0 && !FProxyParameters->ProxyUsername().empty();
}

std::string TIdCustomHTTP::ReadProtocolLine() {
  TIdIOHandler* io = IOHandler();
  // A line longer than FMaxHeaderLineLength comes back split, and the split or a timeout is turned
  // into an exception here.
  std::string line = io->ReadLn("", IdTimeoutDefault, FMaxHeaderLineLength, enc8Bit);
  if (io->ReadLnTimedOut()) throw EIdReadTimeout("Read timed out.");
  if (io->ReadLnSplit()) throw EIdReadLnMaxLineLengthExceeded("Max line length exceeded.");
  return line;
}

std::string TIdCustomHTTP::ReadStatusLine() {
  std::string line;
  try {
    line = ReadProtocolLine();
  } catch (const EIdConnClosedGracefully&) {
    DropConnection();
    throw EIdHTTPEmptyReply("Empty reply from server.");
  }
  CheckStatusLine(line);
  return line;
}

void TIdCustomHTTP::CheckStatusLine(const std::string& ALine) {
  // HTTP/1.x, a space, three digits, then a space and the reason (which may be empty) or
  // nothing.
  const bool valid = ALine.size() >= 12 && ALine.compare(0, 7, "HTTP/1.") == 0 &&
                     std::isdigit(static_cast<unsigned char>(ALine[7])) && ALine[8] == ' ' &&
                     std::all_of(ALine.begin() + 9, ALine.begin() + 12,
                                 [](char c) { return c >= '0' && c <= '9'; }) &&
                     (ALine.size() == 12 || ALine[12] == ' ') &&
                     ALine.find('\0') == std::string::npos;
  if (!valid) {
    DropConnection();
    // The message shows at most 64 characters, with control and non-ASCII octets as '?'.
    const std::string shown = ALine.size() > 64 ? ALine.substr(0, 64) + "..." : ALine;
    std::string printable;
    for (unsigned char c : shown) printable += c >= 32 && c < 127 ? static_cast<char>(c) : '?';
    throw EIdHTTPMalformedResponse("Invalid status line \"" + printable + "\".");
  }
}

void TIdCustomHTTP::PrepareRequest(TIdHTTPRequest& ARequest) {
  TIdURI uri(ARequest.URL());
  // User information in the URL replaces the request's user name and password.
  if (!uri.Username().empty()) {
    ARequest.SetUsername(uri.Username());
    ARequest.SetPassword(uri.Password());
  }
  FURI->SetUsername(ARequest.Username());
  FURI->SetPassword(ARequest.Password());

  // A URL naming a scheme or a host is absolute; any other is resolved against the previous FURI.
  const bool absolute = !uri.Protocol().empty() || !uri.Host().empty();
  // A path starting with "/" replaces the previous one. Any other path is appended to the previous
  // FURI path, and both are normalized.
  if (!uri.Path().empty() && uri.Path()[0] == '/')
    FURI->SetPath(TIdURI::NormalizePath(uri.Path()));
  else
    FURI->SetPath(
        TIdURI::NormalizePath(FURI->Path().empty() ? "/" + uri.Path() : FURI->Path() + uri.Path()));
  if (FURI->Path().empty()) FURI->SetPath("/");
  FURI->SetDocument(uri.Document());
  FURI->SetParams(uri.Params());
  // The fragment is never sent.
  FURI->SetBookmark("");

  if (!uri.Host().empty()) {
    FURI->SetHost(uri.Host());
    FURI->SetIPVersion(uri.IPVersion());
  }
  // The scheme is lower-cased. Without one, a previous https is kept and anything else becomes
  // http.
  if (!uri.Protocol().empty())
    FURI->SetProtocol(LowerCase(uri.Protocol()));
  else if (!SameText(FURI->Protocol(), "https"))
    FURI->SetProtocol("http");
  // A URL without a host keeps the previous host and its port; one naming its host or
  // protocol without a port takes the protocol's default.
  if (!uri.Port().empty()) {
    FURI->SetPort(uri.Port());
  } else if (absolute || FURI->Port().empty()) {
    const int port = TIdURI::DefaultPort(FURI->Protocol());
    // A scheme with no default port and no explicit port cannot be reached.
    if (port == 0) throw EIdUnknownProtocol("Unknown Protocol");
    FURI->SetPort(std::to_string(port));
  }
  if (FURI->Host().empty()) throw EIdHostRequired("A Host is required");
  // The caller's credentials and cookie headers stay with the first target's origin.
  const std::string origin =
      LowerCase(FURI->Protocol() + "://" + FURI->Host()) + ":" + FURI->Port();
  if (FFirstOrigin.empty()) FFirstOrigin = origin;
  // Only a redirect can reach another origin; the first target always sets FFirstOrigin.
  FOtherOrigin = FRedirectCount > 0 && origin != FFirstOrigin;
  FCredentialsWithheld = !FKeepCredentialsOnRedirect && FOtherOrigin;
  if (FCredentialsWithheld) ARequest.FAuthentication.clear();

  const bool options = ARequest.Method() == "OPTIONS" || ARequest.MethodOverride() == "OPTIONS";
  // OPTIONS on a document "*" without parameters asks about the whole server and sends "*" as the
  // target.
  if (options && FURI->Document() == "*" && FURI->Params().empty()) {
    FTarget = "*";
  } else if (Has(hoForceEncodeParams)) {
    FTarget = TIdURI::PathEncode(FURI->Path() + FURI->Document());
    if (!FURI->Params().empty()) FTarget += "?" + TIdURI::ParamsEncode(FURI->Params());
  } else {
    FTarget = FURI->GetPathAndParams();
  }
  ARequest.FIPVersion = FURI->IPVersion();

  if (FProtocolVersion == pv1_0) {
    // These methods need HTTP/1.1, so under 1.0 the request fails before anything is sent.
    for (const char* m : {"TRACE", "PUT", "OPTIONS", "DELETE", "PATCH"})
      if (IsMethod(ARequest, m)) throw EIdException("Request method requires HTTP version 1.1");
  }

  // A body of unknown size goes with chunked transfer coding, which HTTP/1.0 lacks.
  const bool chunked = ARequest.Source() && ARequest.Source()->Size() < 0;
  if (chunked && FProtocolVersion == pv1_0)
    throw EIdException("A request body of unknown size requires HTTP version 1.1");
  // FChunkedSource records that this code set "chunked", so a later request with a known size
  // clears it again but leaves a Transfer-Encoding the caller set.
  if (chunked)
    ARequest.SetTransferEncoding("chunked");
  else if (FChunkedSource)
    ARequest.SetTransferEncoding("");
  FChunkedSource = chunked;
  // A chunked body has no Content-Length, and a POST or PUT without a body sends "Content-Length:
  // 0". Other methods without a body send none.
  if (chunked)
    ARequest.SetContentLength(-1);
  else if (ARequest.Source())
    ARequest.SetContentLength(ARequest.Source()->Size());
  else if (ARequest.Method() == "POST" || ARequest.Method() == "PUT")
    ARequest.SetContentLength(0);
  else
    ARequest.SetContentLength(-1);

  // IPv6 literals are bracketed. Host "::1" on port 8080 gives "[::1]:8080", and "example.com" on
  // https port 443 gives plain "example.com" because the default port is left out.
  const std::string host =
      FURI->IPVersion() == Id_IPv6 || FURI->Host().find(':') != std::string::npos
          ? "[" + FURI->Host() + "]"
          : FURI->Host();
  const int defaultPort = TIdURI::DefaultPort(FURI->Protocol());
  ARequest.SetHost(defaultPort != 0 && FURI->Port() == std::to_string(defaultPort)
                       ? host
                       : host + ":" + FURI->Port());
  // The destination always has the port, as in "example.com:443"; it is the CONNECT target and
  // part of the route test.
  ARequest.FDestination = host + ":" + FURI->Port();
}

void TIdCustomHTTP::ConnectToHost(TIdHTTPRequest& ARequest, TIdHTTPResponse& AResponse) {
  if (IOHandler()) IOHandler()->InputBuffer()->Clear();
  const bool https = SameText(FURI->Protocol(), "https");
  const bool proxied = !FProxyParameters->ProxyServer().empty();
  const TIdHTTPConnectionType type =
      proxied ? (https ? ctSSLProxy : ctProxy) : (https ? ctSSL : ctNormal);

  std::string host;
  uint16_t port;
  if (proxied) {
    host = FProxyParameters->ProxyServer();
    // A missing proxy port, or an origin port that is not 1 to 65535, falls back to 80.
    port = FProxyParameters->ProxyPort() ? FProxyParameters->ProxyPort() : 80;
  } else {
    host = FURI->Host();
    const int64_t p = ParseCount(FURI->Port());
    port = p > 0 && p <= 65535 ? static_cast<uint16_t>(p) : 80;
  }

  // A different route needs a new connection.
  const bool routeChanged = host != Host() || port != Port() || FURI->IPVersion() != IPVersion() ||
                            type != FLastConnectionType ||
                            (type == ctSSLProxy && ARequest.FDestination != FLastDestination);
  if (routeChanged && IOHandler() && IOHandler()->Opened()) DropConnection();
  FLastConnectionType = type;
  FLastDestination = ARequest.FDestination;
  ARequest.FUseProxy = type;

  // HTTP/1.0 keeps no connection unless asked, so keep-alive is requested unless the caller set
  // Connection.
  if (FProtocolVersion == pv1_0 && ARequest.Connection().empty()) {
    if (proxied)
      ARequest.SetProxyConnection("keep-alive");
    else
      ARequest.SetConnection("keep-alive");
  }
  // A plain proxy needs the absolute URI as the request target.
  if (type == ctProxy) FTarget = FURI->GetFullURI(false, false);

  if (FCompressor && FCompressor->IsReady()) {
    std::string encodings = ARequest.AcceptEncoding();
    // Starting from "" this gives "deflate, gzip, identity", and from "br" it gives "br, deflate,
    // gzip, identity". The result is stored in the request, so the next call finds the tokens and
    // adds nothing.
    for (const char* coding : {"deflate", "gzip"})
      if (!HasToken(encodings, coding))
        encodings += encodings.empty() ? coding : std::string(", ") + coding;
    if (!HasToken(encodings, "identity")) encodings += ", identity";
    ARequest.SetAcceptEncoding(encodings);
  }

  // Reuse the open connection when the last exchange allowed it and the server kept it.
  (void)AResponse;
  // The previous exchange decides reuse: when it did not allow keep-alive, the connection is
  // closed here.
  if (!FLastKeepAlive) DropConnection();
  FKeepAliveOverride = -1;
  if (IOHandler()) {
    // Stale octets are cleared and the socket is checked for a close before Connected() decides
    // whether this is a reused connection.
    IOHandler()->InputBuffer()->Clear();
    CheckForGracefulDisconnect(false);
  }
  // PerformRequest retries only failures on reused connections, since a kept-alive socket may have
  // been closed by the server while idle.
  FReusedConnection = Connected();
  if (!FReusedConnection) {
    FTunnelOpen = false;
    if (IOHandler() && IOHandler()->Opened()) DropConnection();
    SetIPVersion(FURI->IPVersion());
    SetHost(host);
    SetPort(port);
    auto* tls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(IOHandler());
    if (type == ctSSL || type == ctSSLProxy) {
      // A missing handler, or one this client created itself, is replaced by a new TLS handler. A
      // handler the caller supplied must already be a TLS one.
      if (!tls && (!IOHandler() || ManagedIOHandler())) {
        // An implicit plain handler from an earlier http request makes way for a TLS one.
        if (IOHandler()) ReleaseManagedIOHandler();
        auto handler = TIdIOHandler::TryMakeIOHandler<TIdSSLIOHandlerSocketBase>(this);
        if (!handler) throw EIdIOHandlerPropInvalid("IOHandler value is not valid");
        handler->OnStatus = OnStatus;
        tls = handler.get();
        SetManagedIOHandler(std::move(handler));
      }
      if (!tls) throw EIdIOHandlerPropInvalid("IOHandler value is not valid");
      tls->SetURIToCheck(FURI->GetFullURI(false, false));
      // Through a proxy the TLS handler stays in pass-through until OpenTunnel has the proxy's
      // 2xx.
      tls->SetPassThrough(type == ctSSLProxy);
    } else if (tls) {
      // A TLS handler used for a plain http URL stays in pass-through.
      tls->SetPassThrough(true);
    }
    try {
      Connect();
    } catch (const EIdException&) {
      DropConnection();
      throw;
    }
    if (type == ctSSLProxy) OpenTunnel(ARequest);
  }

  // The exchange counts as incomplete until its body has been read, so a failure before that
  // leaves the connection closed.
  FExchangeComplete = false;
  FHTTPProto->BuildAndSendRequest(FURI.get());
}

void TIdCustomHTTP::OpenTunnel(TIdHTTPRequest& ARequest) {
  // The tunnel request goes in clear; TLS starts once the proxy has answered 2xx.
  TIdHeaderList headers;
  headers.AddValue("User-Agent", ARequest.UserAgent());
  headers.AddValue("Host", ARequest.FDestination);
  headers.AddValue("Pragma", "no-cache");
  headers.AddValue("Proxy-Connection", "keep-alive");
  FProxyParameters->SetHeaders(headers);
  std::string block = "CONNECT " + ARequest.FDestination + " HTTP/1.1\r\n";
  // The proxy reads the CONNECT request, and it is sent before TLS starts.
  for (const std::string& line : headers) block += OneLine(line) + "\r\n";
  block += "\r\n";
  IOHandler()->Write(TextToLatin1(block));
  TIdHTTPResponse& response = Response();
  // The tunnel's status and headers pass through the shared response object; the real response
  // overwrites them later.
  response.SetResponseText(ReadStatusLine());
  FHTTPProto->RetrieveHeaders(FMaxHeaderLines);
  const int code = response.ResponseCode();
  if (code < 200 || code >= 300) {
    // A refused tunnel's body is not read, so the connection is closed and the exception carries
    // only the status.
    FKeepAliveOverride = 0;
    const std::string status = response.ResponseText();
    DropConnection();
    throw EIdHTTPProtocolException(code, status, "");
  }
  auto* tls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(IOHandler());
  if (tls) tls->SetPassThrough(false);
  FTunnelOpen = true;
}

bool TIdCustomHTTP::WaitForInput() {
  TIdIOHandler* io = IOHandler();
  if (!io) return false;
  if (!io->InputBufferIsEmpty()) return true;
  // The buffer is checked again after the wait, since it may have filled even when the call
  // reports no data.
  if (io->CheckForDataOnSource(IdTimeoutDefault)) return true;
  if (!io->InputBufferIsEmpty()) return true;
  // A connection still open but silent for the whole timeout is a timeout. Only a closed one
  // returns false.
  if (io->Connected()) throw EIdReadTimeout("Read timed out.");
  return false;
}

int64_t TIdCustomHTTP::MoveInput(TStream* AStream, int64_t AMax) {
  TIdBuffer* in = IOHandler()->InputBuffer();
  // At most 1 MiB moves per call, so a huge declared size only fills memory as fast as octets
  // arrive.
  const int take = static_cast<int>(std::min<int64_t>({in->Size(), AMax, BodyPiece}));
  if (take <= 0) return 0;
  // Inside a chunk, OnChunkReceived gets a copy first and may change or empty it before it is
  // written. The return value still counts the octets taken from the buffer.
  if (OnChunkReceived && FInChunk) {
    TIdBytes piece(in->Data(), in->Data() + take);
    in->Remove(take);
    OnChunkReceived(this, piece);
    if (AStream && !piece.empty())
      AStream->WriteBuffer(piece.data(), static_cast<int64_t>(piece.size()));
  } else if (AStream) {
    in->ExtractToStream(AStream, take);
  } else {
    // A null stream means the body is discarded.
    in->Remove(take);
  }
  return take;
}

void TIdCustomHTTP::ReadCounted(TStream* AStream, int64_t ACount) {
  int64_t remaining = ACount;
  while (remaining > 0) {
    if (!WaitForInput()) {
      DropConnection();
      // A declared 1000 octets of which 600 arrived gives "after 600 of 1000", and the exception
      // carries the 400 missing.
      throw EIdHTTPIncompleteBody(
          Format("Connection closed after %lld of %lld body octets.",
                 static_cast<long long>(ACount - remaining), static_cast<long long>(ACount)),
          remaining);
    }
    remaining -= MoveInput(AStream, remaining);
  }
}

void TIdCustomHTTP::ReadChunked(TStream* AStream) {
  DoStatus(hsStatusText, "Chunk Started");
  auto fail = [&](const std::string& AMessage) {
    DropConnection();
    throw EIdHTTPResponseError(AMessage);
  };
  auto cut = [&](const std::string& AMessage) {
    DropConnection();
    throw EIdHTTPIncompleteBody(AMessage, -1);
  };
  for (;;) {
    std::string line;
    try {
      line = ReadProtocolLine();
    } catch (const EIdConnClosedGracefully&) {
      cut("Connection closed before the last chunk.");
    }
    // Chunk extensions after ";" are ignored: "1a;name=x" gives size 0x1a, or 26.
    const std::string sizeText = TrimText(line.substr(0, line.find(';')));
    if (sizeText.empty()) fail("Invalid chunk size line \"" + line + "\".");
    uint64_t size = 0;
    for (char c : sizeText) {
      if (!std::isxdigit(static_cast<unsigned char>(c)))
        fail("Invalid chunk size line \"" + line + "\".");
      // At 2^59 or more one more hex digit would reach 2^63, past the int64 used below. So
      // "8000000000000000" fails at its sixteenth digit.
      if (size >> 59) fail("Chunk size too large: \"" + sizeText + "\".");
      size = size * 16 + static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c))
                                                   ? c - '0'
                                                   : (c | 0x20) - 'a' + 10);
    }
    if (size == 0) break;
    int64_t remaining = static_cast<int64_t>(size);
    // FInChunk lets MoveInput hand chunk data to OnChunkReceived.
    FInChunk = true;
    while (remaining > 0) {
      if (!WaitForInput()) {
        FInChunk = false;
        cut("Connection closed inside a chunk.");
      }
      remaining -= MoveInput(AStream, remaining);
    }
    FInChunk = false;
    std::string end;
    try {
      end = ReadProtocolLine();
    } catch (const EIdConnClosedGracefully&) {
      cut("Connection closed before the last chunk.");
    }
    // The line after the data must be empty; any text there means the chunk held more octets than
    // its size line said.
    if (!end.empty()) fail("Chunk data longer than its size.");
  }
  // Trailer lines join the response headers.
  TIdHeaderList& headers = Response().RawHeaders();
  try {
    for (;;) {
      std::string line = ReadProtocolLine();
      if (line.empty()) break;
      if (FMaxHeaderLines > 0 && headers.Count() >= FMaxHeaderLines)
        fail(Format("Too many header lines (more than %d).", FMaxHeaderLines));
      headers.Add(line);
    }
  } catch (const EIdConnClosedGracefully&) {
    // The body is complete; a server may close without the final empty line.
  }
}

void TIdCustomHTTP::ReadUntilClose(TStream* AStream) {
  // Over TLS only the server's close_notify tells a complete body from a cut connection. The
  // session is held so that its state can be read after the close.
  std::shared_ptr<TIdSSLSocket> session;
  if (auto* tls = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(IOHandler());
      tls && !tls->PassThrough())
    session = tls->SSLSocket();
  bool cleanClose = true;
#ifdef HALYARD_HAVE_GNUTLS
  std::shared_ptr<TSSLInfo> other;  // the same question to the second TLS provider
  if (auto* tls = dynamic_cast<TqelIdSSLIOHandlerSocketSChannel*>(IOHandler());
      tls && !tls->PassThrough())
    other = tls->Session();
#endif
  while (WaitForInput()) MoveInput(AStream, INT64_MAX);
#ifdef HALYARD_HAVE_GNUTLS
  if (other && !other->PeerClosedCleanly.load()) cleanClose = false;
#endif
  // SSL_RECEIVED_SHUTDOWN is set only when the peer's close_notify arrived. A plain connection has
  // no session and is always taken as complete.
  if (session && session->fSSL && !(SSL_get_shutdown(session->fSSL) & SSL_RECEIVED_SHUTDOWN))
    cleanClose = false;
  if (!cleanClose) {
    DropConnection();
    throw EIdHTTPResponseError(
        "Connection closed without TLS close_notify: the body may be incomplete.");
  }
}

void TIdCustomHTTP::ReadBody(TStream* AStream) {
  TIdHTTPResponse& response = Response();
  const std::string encoding = LowerCase(TrimText(response.ContentEncoding()));
  // Decoding needs a target stream and a ready compressor. The compressed body is held whole in
  // memory and decompressed into AStream once it has all arrived.
  const bool decode = AStream && FCompressor && FCompressor->IsReady() &&
                      (encoding == "deflate" || encoding == "gzip" || encoding == "x-gzip");
  std::unique_ptr<TMemoryStream> compressed;
  TStream* target = AStream;
  if (decode) {
    compressed = std::make_unique<TMemoryStream>();
    target = compressed.get();
  }

  // Chunked framing comes first, then a positive length, and anything else is read until the
  // close. A Content-Length of 0 that gets here, through hoWaitForUnexpectedData, is read until
  // the close as well.
  if (HasToken(LowerCase(response.TransferEncoding()), "chunked"))
    ReadChunked(target);
  else if (response.HasContentLength() && response.ContentLength() > 0)
    ReadCounted(target, response.ContentLength());
  else
    ReadUntilClose(target);
  FExchangeComplete = true;

  if (decode) {
    compressed->SetPosition(0);
    if (encoding == "deflate")
      FCompressor->DecompressDeflateStream(*compressed, *AStream);
    else
      FCompressor->DecompressGZipStream(*compressed, *AStream);
  }
}

void TIdCustomHTTP::ReadResult(TStream* AStream, bool AUnexpectedContentTimeout) {
  TIdHTTPResponse& response = Response();
  const int code = response.ResponseCode();
  bool read;
  // The body is read when chunked (unless hoNoReadChunked), when its length is positive, and when
  // there is no length, unless it is multipart under hoNoReadMultipartMIME.
  if (HasToken(LowerCase(response.TransferEncoding()), "chunked"))
    read = !Has(hoNoReadChunked);
  else if (response.HasContentLength())
    read = response.ContentLength() > 0;
  else
    read = !(LowerCase(response.ContentType()).starts_with("multipart/") &&
             Has(hoNoReadMultipartMIME));
  // HEAD answers, 1xx, 204 and 304 never carry a body, whatever their headers say.
  const bool bodiless =
      IsMethod(Request(), "HEAD") || (code >= 100 && code < 200) || code == 204 || code == 304;
  if (read && !bodiless) {
    // For a redirect whose body may never come, the wait is five seconds. When nothing arrives the
    // connection is not reused, since late octets would be taken for the next response.
    if (code >= 300 && code < 400 && AUnexpectedContentTimeout &&
        IOHandler()->InputBufferIsEmpty() && !IOHandler()->CheckForDataOnSource(5000)) {
      // Nothing came: whatever arrives later must not be taken for the next response.
      if (IOHandler()->InputBufferIsEmpty()) {
        FKeepAliveOverride = 0;
        FExchangeComplete = true;
        return;
      }
    }
    ReadBody(AStream);
  } else if (Has(hoWaitForUnexpectedData) && !bodiless && IOHandler()->CheckForDataOnSource(100)) {
    ReadBody(AStream);
  }
  FExchangeComplete = true;
}

void TIdCustomHTTP::PerformRequest(const std::string& AMethod, const std::string& AURL,
                                   TStream* ASource, TStream* AResponseContent,
                                   const std::vector<int>& AIgnoreReplies) {
  TIdHTTPRequest& request = Request();
  TIdHTTPResponse& response = Response();
  // Redirect, retry and origin state apply to one call and start fresh each time.
  FRedirectCount = 0;
  FAuthRetries = 0;
  FAuthProxyRetries = 0;
  FFirstOrigin.clear();
  FOtherOrigin = false;
  FCredentialsWithheld = false;
  request.SetURL(AURL);
  request.SetMethod(AMethod);
  request.SetSource(ASource);
  response.SetContentStream(AResponseContent);
  const int64_t startPosition = AResponseContent ? AResponseContent->Position() : 0;
  const std::string originalURL = AURL;
  // Cuts the content stream back to where it stood on entry, so a body read before a redirect or
  // resend does not stay in front of the final one. A stream holding 10 octets on entry is cut
  // back to those 10.
  auto resetContent = [&] {
    if (!AResponseContent) return;
    AResponseContent->SetPosition(startPosition);
    if (AResponseContent->Size() > startPosition) AResponseContent->SetSize(startPosition);
  };

  try {
    for (;;) {
      PrepareRequest(request);
      // A TLS handler kept from earlier must check the certificate against this URL, not the one
      // it last connected for.
      if (auto* tls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(IOHandler()))
        tls->SetURIToCheck(FURI->GetFullURI(false, false));
      std::string status;
      bool sent = false;
      try {
        ConnectToHost(request, response);
        sent = true;
        status = ReadProtocolLine();
      } catch (const EIdException& e) {
        // A kept-alive connection the server closed while it was idle fails before any
        // answer; a request that may be repeated goes once more on a new connection.
        const bool closed = dynamic_cast<const EIdConnClosedGracefully*>(&e) ||
                            dynamic_cast<const EIdSocketError*>(&e);
        // Only a graceful close or socket error, on a reused connection, with an idempotent
        // method, is retried. Anything else is raised, and a close after the request left a fresh
        // connection reports an empty reply.
        if (!closed || !FReusedConnection || !IsIdempotent(request)) {
          if (sent && dynamic_cast<const EIdConnClosedGracefully*>(&e)) {
            DropConnection();
            throw EIdHTTPEmptyReply("Empty reply from server.");
          }
          throw;
        }
        DropConnection();
        // Clearing FLastKeepAlive makes ConnectToHost open a new connection, and only once: a
        // second failure is raised.
        FLastKeepAlive = false;
        ConnectToHost(request, response);
        status = ReadStatusLine();
      }

      int code;
      // Interim 1xx answers such as 100 Continue are read with their headers and cookies, then
      // skipped. 101 and final codes end the loop.
      for (bool first = true;; first = false) {
        if (first)
          CheckStatusLine(status);
        else
          status = ReadStatusLine();
        response.SetResponseText(status);
        FHTTPProto->RetrieveHeaders(FMaxHeaderLines);
        ProcessCookies(response);
        code = response.ResponseCode();
        if (code < 100 || code >= 200 || code == 101) break;
      }

      const TIdHTTPWhatsNext next = FHTTPProto->ProcessResponse(AIgnoreReplies);
      if (next == wnJustExit) break;
      // Whether the connection may be reused is settled after each response, before the next
      // round's ConnectToHost reads it.
      if (next != wnReadAndGo) FLastKeepAlive = FExchangeComplete && response.KeepAlive();
      switch (next) {
        case wnGoToURL:
          // A redirected request starts its own credential attempts anew.
          resetContent();
          FAuthRetries = 0;
          FAuthProxyRetries = 0;
          break;
        case wnDontKnow:
          throw EIdException("Not Acceptable");
        case wnReadAndGo:
          ReadResult(nullptr, false);
          FLastKeepAlive = FExchangeComplete && response.KeepAlive();
          resetContent();
          FAuthRetries = 0;
          FAuthProxyRetries = 0;
          break;
        case wnAuthRequest:
          // Credentials are resent to the URL the caller gave, not to a redirect target.
          request.SetURL(originalURL);
          break;
        default:
          break;
      }
    }
  } catch (...) {
    // A connection whose exchange did not finish is out of step with the server.
    try {
      // The keep-alive test may itself fail on a broken connection; the connection is then treated
      // as not reusable and the first error is the one raised.
      FLastKeepAlive = FExchangeComplete && response.KeepAlive();
      if (!FLastKeepAlive) DropConnection();
    } catch (...) {
      FLastKeepAlive = false;
    }
    throw;
  }
  // A finished request closes the connection unless the exchange completed and keep-alive was
  // agreed.
  FLastKeepAlive = FExchangeComplete && response.KeepAlive();
  if (!FLastKeepAlive) DropConnection();
}

void TIdCustomHTTP::DropConnection() {
  // No keep-alive applies here: the socket is closed outright.
  Disconnect(false);
  // Octets the server sent past the point of failure belong to no response.
  if (IOHandler()) IOHandler()->InputBuffer()->Clear();
}

// --- the request forms ---

void TIdCustomHTTP::Get(const std::string& AURL, TStream* AResponseContent) {
  PerformRequest("GET", AURL, nullptr, AResponseContent, {});
}

void TIdCustomHTTP::Get(const std::string& AURL, TStream* AResponseContent,
                        const std::vector<int>& AIgnoreReplies) {
  PerformRequest("GET", AURL, nullptr, AResponseContent, AIgnoreReplies);
}

std::string TIdCustomHTTP::DoGetText(const std::string& AMethod, const std::string& AURL,
                                     TStream* ASource, const std::vector<int>& AIgnoreReplies) {
  TMemoryStream body;
  // The body is collected in memory and decoded with the response's charset and content type.
  PerformRequest(AMethod, AURL, ASource, &body, AIgnoreReplies);
  TIdBytes bytes(body.Memory(), body.Memory() + body.Size());
  return DecodeBodyText(bytes, Response().CharSet(), Response().ContentType());
}

std::string TIdCustomHTTP::Get(const std::string& AURL) {
  return DoGetText("GET", AURL, nullptr, {});
}

std::string TIdCustomHTTP::Get(const std::string& AURL, const std::vector<int>& AIgnoreReplies) {
  return DoGetText("GET", AURL, nullptr, AIgnoreReplies);
}

void TIdCustomHTTP::Head(const std::string& AURL) {
  PerformRequest("HEAD", AURL, nullptr, nullptr, {});
}

void TIdCustomHTTP::Post(const std::string& AURL, TStream* ASource, TStream* AResponseContent) {
  PerformRequest("POST", AURL, ASource, AResponseContent, {});
}

std::string TIdCustomHTTP::Post(const std::string& AURL, TStream* ASource) {
  return DoGetText("POST", AURL, ASource, {});
}

std::string TIdCustomHTTP::Post(const std::string& AURL, const TStringList& AFields) {
  // Fields "q=a b" and "x" give "q=a+b&x". A field without "=" is sent as a name alone, and only
  // the first "=" splits name from value.
  std::string form;
  for (const std::string& field : AFields) {
    if (!form.empty()) form += "&";
    const size_t eq = field.find('=');
    form += FormEncode(field.substr(0, eq));
    if (eq != std::string::npos) form += "=" + FormEncode(field.substr(eq + 1));
  }
  // The form text is carried as UTF-8 octets.
  TStringStream source(form, seUTF8);
  Request().SetContentType("application/x-www-form-urlencoded");
  return DoGetText("POST", AURL, &source, {});
}

void TIdCustomHTTP::Put(const std::string& AURL, TStream* ASource, TStream* AResponseContent) {
  PerformRequest("PUT", AURL, ASource, AResponseContent, {});
}

void TIdCustomHTTP::Patch(const std::string& AURL, TStream* ASource, TStream* AResponseContent) {
  PerformRequest("PATCH", AURL, ASource, AResponseContent, {});
}

void TIdCustomHTTP::Delete(const std::string& AURL, TStream* AResponseContent) {
  PerformRequest("DELETE", AURL, nullptr, AResponseContent, {});
}

void TIdCustomHTTP::Options(const std::string& AURL, TStream* AResponseContent) {
  PerformRequest("OPTIONS", AURL, nullptr, AResponseContent, {});
}

void TIdCustomHTTP::Trace(const std::string& AURL, TStream* AResponseContent) {
  PerformRequest("TRACE", AURL, nullptr, AResponseContent, {});
}
