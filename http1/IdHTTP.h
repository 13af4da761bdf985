#pragma once
// The blocking HTTP/1.1 client: one request after another on one thread, the connection kept
// open between requests when the server allows it. Bodies framed by length, by chunks or by the
// server's close; redirects, cookies, content decoding with an optional compressor, and HTTPS
// through the TLS handler the handler registry offers.
//
// Malformed responses end in EIdHTTPResponseError (or a descendant naming the fault) and close
// the connection: no answer at all, a status line that is not HTTP's, conflicting or negative
// lengths, a body cut short, an unreadable or oversized chunk size, too many header lines, a NUL
// in the status line or a header line, and an until-close body over TLS that ended without the
// server's close_notify. Header lines longer than MaxHeaderLineLength raise
// EIdReadLnMaxLineLengthExceeded.
//
// A request body whose stream has no size (Size() < 0) is read piece by piece as it is sent, with
// chunked transfer coding.
//
// Redirects (HandleRedirects) go to http and https only, at most RedirectMaximum of them; a hop
// to another scheme, host or port carries no Authorization, Cookie or Proxy-Authorization
// header of the caller's unless KeepCredentialsOnRedirect is set.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/IdTCPClient.h"
#include "http1/IdCookieManager.h"
#include "http1/IdHeaderList.h"
#include "http1/IdURI.h"
#include "http1/IdZLibCompressorBase.h"
#include "platform/Classes.h"

enum TIdHTTPProtocolVersion { pv1_0, pv1_1 };

enum TIdHTTPOption {
  hoInProcessAuth,
  hoKeepOrigProtocol,
  hoForceEncodeParams,
  hoNonSSLProxyUseConnectVerb,
  hoNoParseMetaHTTPEquiv,
  hoWaitForUnexpectedData,
  hoTreat302Like303,
  hoNoProtocolErrorException,
  hoNoReadMultipartMIME,
  hoNoParseXmlCharset,
  hoWantProtocolErrorContent,
  hoNoReadChunked
};
using TIdHTTPOptions = std::set<TIdHTTPOption>;

enum TIdHTTPConnectionType { ctNormal, ctSSL, ctProxy, ctSSLProxy };
enum TIdHTTPWhatsNext { wnGoToURL, wnJustExit, wnDontKnow, wnReadAndGo, wnAuthRequest };

// A reply that is an error by its status code.
HALYARD_DECLARE_EXCEPTION(EIdReplyRFCError, EIdException);
class EIdHTTPProtocolException : public EIdReplyRFCError {
 public:
  EIdHTTPProtocolException(int ACode, const std::string& AStatusLine, std::string AErrorMessage)
      : EIdReplyRFCError(AStatusLine), FErrorCode(ACode), FErrorMessage(std::move(AErrorMessage)) {}
  int ErrorCode() const { return FErrorCode; }
  // The response body as text.
  const std::string& ErrorMessage() const { return FErrorMessage; }

 private:
  int FErrorCode;
  std::string FErrorMessage;
};
HALYARD_DECLARE_EXCEPTION(EIdUnknownProtocol, EIdException);
HALYARD_DECLARE_EXCEPTION(EIdIOHandlerPropInvalid, EIdException);
// A response that breaks HTTP framing, or one whose body did not arrive whole.
HALYARD_DECLARE_EXCEPTION(EIdHTTPResponseError, EIdException);
// The server closed the connection without sending an answer.
HALYARD_DECLARE_EXCEPTION(EIdHTTPEmptyReply, EIdHTTPResponseError);
// What came is not an HTTP answer: a malformed status line, or Content-Length values that
// disagree or are not counts.
HALYARD_DECLARE_EXCEPTION(EIdHTTPMalformedResponse, EIdHTTPResponseError);
// The connection ended before the body was complete.
class EIdHTTPIncompleteBody : public EIdHTTPResponseError {
 public:
  EIdHTTPIncompleteBody(const std::string& AMessage, int64_t ARemaining)
      : EIdHTTPResponseError(AMessage), FRemaining(ARemaining) {}
  // Octets still missing; -1 when unknown (a chunked body).
  int64_t Remaining() const { return FRemaining; }

 private:
  int64_t FRemaining;
};
// A request body that has to be sent again (a redirect, a retry) cannot go back to its start.
HALYARD_DECLARE_EXCEPTION(EIdRequestBodyUnreadable, EIdException);
// HandleRedirects is on and the server asked for more than RedirectMaximum redirects.
HALYARD_DECLARE_EXCEPTION(EIdHTTPTooManyRedirects, EIdException);

class TIdCustomHTTP;

// Headers common to requests and responses.
class TIdEntityHeaderInfo : public TObject {
 public:
  explicit TIdEntityHeaderInfo(TObject* AOwner = nullptr);
  ~TIdEntityHeaderInfo() override = default;

  // Raw lines to fields.
  virtual void ParseHeaders();
  // Fields to raw lines (RawHeaders is rebuilt).
  virtual void BuildHeaders();
  virtual void Clear();

  TIdHeaderList& RawHeaders() { return FRawHeaders; }
  const TIdHeaderList& RawHeaders() const { return FRawHeaders; }
  TIdHeaderList& CustomHeaders() { return FCustomHeaders; }
  const std::string& CacheControl() const { return FCacheControl; }
  void SetCacheControl(const std::string& value) { FCacheControl = value; }
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(const std::string& value) { FCharSet = value; }
  const std::string& Connection() const { return FConnection; }
  void SetConnection(const std::string& value) { FConnection = value; }
  const std::string& ContentDisposition() const { return FContentDisposition; }
  void SetContentDisposition(const std::string& value) { FContentDisposition = value; }
  const std::string& ContentEncoding() const { return FContentEncoding; }
  void SetContentEncoding(const std::string& value) { FContentEncoding = value; }
  const std::string& ContentLanguage() const { return FContentLanguage; }
  void SetContentLanguage(const std::string& value) { FContentLanguage = value; }
  // -1: none.
  int64_t ContentLength() const { return FContentLength; }
  void SetContentLength(int64_t value) {
    FContentLength = value;
    FHasContentLength = value >= 0;
  }
  bool HasContentLength() const { return FHasContentLength; }
  int64_t ContentRangeStart() const { return FContentRangeStart; }
  int64_t ContentRangeEnd() const { return FContentRangeEnd; }
  int64_t ContentRangeInstanceLength() const { return FContentRangeInstanceLength; }
  const std::string& ContentRangeUnits() const { return FContentRangeUnits; }
  // The media type without parameters; setting a value with a charset parameter moves the
  // charset to CharSet.
  const std::string& ContentType() const { return FContentType; }
  void SetContentType(const std::string& value);
  const std::string& ContentVersion() const { return FContentVersion; }
  void SetContentVersion(const std::string& value) { FContentVersion = value; }
  TDateTime Date() const { return FDate; }
  void SetDate(TDateTime value) { FDate = value; }
  TDateTime Expires() const { return FExpires; }
  void SetExpires(TDateTime value) { FExpires = value; }
  const std::string& ETag() const { return FETag; }
  void SetETag(const std::string& value) { FETag = value; }
  TDateTime LastModified() const { return FLastModified; }
  void SetLastModified(TDateTime value) { FLastModified = value; }
  const std::string& Pragma() const { return FPragma; }
  void SetPragma(const std::string& value) { FPragma = value; }
  const std::string& TransferEncoding() const { return FTransferEncoding; }
  void SetTransferEncoding(const std::string& value) { FTransferEncoding = value; }

 protected:
  TObject* FOwner;
  std::string FCacheControl;
  TIdHeaderList FRawHeaders;
  std::string FCharSet;
  std::string FConnection;
  std::string FContentDisposition;
  std::string FContentEncoding;
  std::string FContentLanguage;
  int64_t FContentLength = -1;
  int64_t FContentRangeEnd = -1;
  int64_t FContentRangeStart = -1;
  int64_t FContentRangeInstanceLength = -1;
  std::string FContentRangeUnits;
  std::string FContentType;
  std::string FContentVersion;
  TIdHeaderList FCustomHeaders;
  TDateTime FDate = 0;
  TDateTime FExpires = 0;
  std::string FETag;
  TDateTime FLastModified = 0;
  std::string FPragma;
  bool FHasContentLength = false;
  std::string FTransferEncoding;
};

class TIdRequestHeaderInfo : public TIdEntityHeaderInfo {
 public:
  using TIdEntityHeaderInfo::TIdEntityHeaderInfo;
  void BuildHeaders() override;
  void Clear() override;

  const std::string& Accept() const { return FAccept; }
  void SetAccept(const std::string& value) { FAccept = value; }
  const std::string& AcceptCharSet() const { return FAcceptCharSet; }
  void SetAcceptCharSet(const std::string& value) { FAcceptCharSet = value; }
  const std::string& AcceptEncoding() const { return FAcceptEncoding; }
  void SetAcceptEncoding(const std::string& value) { FAcceptEncoding = value; }
  const std::string& AcceptLanguage() const { return FAcceptLanguage; }
  void SetAcceptLanguage(const std::string& value) { FAcceptLanguage = value; }
  const std::string& Expect() const { return FExpect; }
  void SetExpect(const std::string& value) { FExpect = value; }
  const std::string& From() const { return FFrom; }
  void SetFrom(const std::string& value) { FFrom = value; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& value) { FPassword = value; }
  const std::string& Referer() const { return FReferer; }
  void SetReferer(const std::string& value) { FReferer = value; }
  const std::string& UserAgent() const { return FUserAgent; }
  void SetUserAgent(const std::string& value) { FUserAgent = value; }
  const std::string& Username() const { return FUserName; }
  void SetUsername(const std::string& value) { FUserName = value; }
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& value) { FHost = value; }
  const std::string& ProxyConnection() const { return FProxyConnection; }
  void SetProxyConnection(const std::string& value) { FProxyConnection = value; }
  const std::string& Ranges() const { return FRanges; }
  void SetRanges(const std::string& value) { FRanges = value; }
  TDateTime IfModifiedSince() const { return FIfModifiedSince; }
  void SetIfModifiedSince(TDateTime value) { FIfModifiedSince = value; }
  // Sends Basic credentials from Username and Password without waiting for a 401.
  bool BasicAuthentication() const { return FBasicByDefault; }
  void SetBasicAuthentication(bool value) { FBasicByDefault = value; }
  const std::string& MethodOverride() const { return FMethodOverride; }
  void SetMethodOverride(const std::string& value) { FMethodOverride = value; }

 protected:
  std::string FAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  std::string FAcceptCharSet;
  std::string FAcceptEncoding;
  std::string FAcceptLanguage;
  std::string FExpect;
  std::string FFrom;
  std::string FPassword;
  std::string FReferer;
  std::string FUserAgent = "Mozilla/3.0 (compatible; Tarn Library)";
  std::string FUserName;
  std::string FHost;
  std::string FProxyConnection;
  std::string FRanges;
  TDateTime FIfModifiedSince = 0;
  bool FBasicByDefault = false;
  // "Basic" once a 401 asked for it (or with BasicAuthentication), "" otherwise.
  std::string FAuthentication;
  std::string FMethodOverride;
  friend class TIdCustomHTTP;
  friend class TIdHTTPProtocol;
};

class TIdHTTPRequest : public TIdRequestHeaderInfo {
 public:
  explicit TIdHTTPRequest(TIdCustomHTTP* AHTTP);

  const std::string& URL() const { return FURL; }
  void SetURL(const std::string& value) { FURL = value; }
  const std::string& Method() const { return FMethod; }
  void SetMethod(const std::string& value) { FMethod = value; }
  // The request body (not owned), or null.
  TStream* Source() const { return FSourceStream; }
  void SetSource(TStream* value) { FSourceStream = value; }
  TIdHTTPConnectionType UseProxy() const { return FUseProxy; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  // host:port of the last target.
  const std::string& Destination() const { return FDestination; }

 protected:
  TIdCustomHTTP* FHTTP;
  std::string FURL;
  std::string FMethod;
  TStream* FSourceStream = nullptr;
  TIdHTTPConnectionType FUseProxy = ctNormal;
  TIdIPVersion FIPVersion = Id_IPv4;
  std::string FDestination;
  friend class TIdCustomHTTP;
};

class TIdResponseHeaderInfo : public TIdEntityHeaderInfo {
 public:
  using TIdEntityHeaderInfo::TIdEntityHeaderInfo;
  void ParseHeaders() override;
  void Clear() override;

  const std::string& AcceptPatch() const { return FAcceptPatch; }
  const std::string& AcceptRanges() const { return FAcceptRanges; }
  const std::string& Location() const { return FLocation; }
  void SetLocation(const std::string& value) { FLocation = value; }
  const std::string& Server() const { return FServer; }
  const std::string& ProxyConnection() const { return FProxyConnection; }
  const TStringList& ProxyAuthenticate() const { return FProxyAuthenticate; }
  const TStringList& WWWAuthenticate() const { return FWWWAuthenticate; }

 protected:
  std::string FAcceptPatch;
  std::string FAcceptRanges;
  std::string FLocation;
  std::string FServer;
  std::string FProxyConnection;
  TStringList FProxyAuthenticate;
  TStringList FWWWAuthenticate;
};

class TIdHTTPResponse : public TIdResponseHeaderInfo {
 public:
  explicit TIdHTTPResponse(TIdCustomHTTP* AHTTP);
  void Clear() override;

  // Parsed from the status line on first use; -1 when it does not parse.
  int ResponseCode();
  const std::string& ResponseText() const { return FResponseText; }
  // Stores the status line; the code is parsed again and the version taken from it.
  void SetResponseText(const std::string& value);
  // Whether the connection may serve the next request (see the keep-alive rules).
  bool KeepAlive();
  void SetKeepAlive(bool value) { FKeepAlive = value; }
  // Where the body goes (not owned), or null.
  TStream* ContentStream() const { return FContentStream; }
  void SetContentStream(TStream* value) { FContentStream = value; }
  TIdHTTPProtocolVersion ResponseVersion() const { return FResponseVersion; }
  TIdHeaderList& MetaHTTPEquiv() { return FMetaHTTPEquiv; }

 protected:
  TIdCustomHTTP* FHTTP;
  int FResponseCode = -1;
  std::string FResponseText;
  bool FKeepAlive = false;
  TStream* FContentStream = nullptr;
  TIdHTTPProtocolVersion FResponseVersion = pv1_1;
  TIdHeaderList FMetaHTTPEquiv;
};

// Holds the current request and response and runs one exchange's steps.
class TIdHTTPProtocol : public TObject {
 public:
  explicit TIdHTTPProtocol(TIdCustomHTTP* AConnection);

  // Writes the request line and headers in one write.
  void BuildAndSendRequest(TIdURI* AURI);
  // Writes the head, then ASource (whose size is unknown) in chunks as it is read, then the
  // last chunk.
  void SendChunkedBody(const std::string& AHead, TStream& ASource);
  // Reads header lines into the response up to the empty line (at most AMaxHeaderCount).
  void RetrieveHeaders(int AMaxHeaderCount);
  // Decides what follows the response just read (reading or dropping its body).
  TIdHTTPWhatsNext ProcessResponse(const std::vector<int>& AIgnoreReplies);

  TIdHTTPRequest& Request() { return *FRequest; }
  TIdHTTPResponse& Response() { return *FResponse; }

 private:
  void RaiseProtocolError(int ACode);
  TIdCustomHTTP* FHTTP;
  std::unique_ptr<TIdHTTPRequest> FRequest;
  std::unique_ptr<TIdHTTPResponse> FResponse;
};

// Where requests go when a proxy is used: server, port and Basic credentials. This is the
// connection point for the proxy classes of the networking layer: a plain-HTTP proxy gets the
// full URL as target, HTTPS goes through a CONNECT tunnel.
class TIdProxyConnectionInfo {
 public:
  const std::string& ProxyServer() const { return FServer; }
  void SetProxyServer(const std::string& value) { FServer = value; }
  uint16_t ProxyPort() const { return FPort; }
  void SetProxyPort(uint16_t value) { FPort = value; }
  const std::string& ProxyUsername() const { return FUsername; }
  void SetProxyUsername(const std::string& value) { FUsername = value; }
  const std::string& ProxyPassword() const { return FPassword; }
  void SetProxyPassword(const std::string& value) { FPassword = value; }
  bool BasicAuthentication() const { return FBasicByDefault; }
  void SetBasicAuthentication(bool value) { FBasicByDefault = value; }
  // Adds "Proxy-Authorization" (Basic) when credentials are set.
  void SetHeaders(TIdHeaderList& AHeaders) const;
  void Clear();

 private:
  std::string FServer;
  uint16_t FPort = 0;
  std::string FUsername;
  std::string FPassword;
  bool FBasicByDefault = false;
};

using TIdHTTPOnHeadersAvailable =
    std::function<void(TObject* ASender, TIdHeaderList* AHeaders, bool& VContinue)>;
using TIdHTTPOnRedirectEvent = std::function<void(
    TObject* ASender, std::string& VDest, int& VNumRedirect, bool& VHandled, std::string& VMethod)>;
using TIdHTTPChunkReceivedEvent = std::function<void(TObject* ASender, TIdBytes& VChunk)>;
using TIdHTTPAuthorizationEvent = std::function<void(TObject* ASender, bool& VHandled)>;

class TIdCustomHTTP : public TIdTCPClientCustom {
 public:
  explicit TIdCustomHTTP(TObject* AOwner = nullptr);
  ~TIdCustomHTTP() override;

  // The body goes to AResponseContent (not cleared; written at its position).
  void Get(const std::string& AURL, TStream* AResponseContent);
  void Get(const std::string& AURL, TStream* AResponseContent,
           const std::vector<int>& AIgnoreReplies);
  // The body as text, decoded with the response's charset.
  std::string Get(const std::string& AURL);
  std::string Get(const std::string& AURL, const std::vector<int>& AIgnoreReplies);
  void Head(const std::string& AURL);
  void Post(const std::string& AURL, TStream* ASource, TStream* AResponseContent);
  std::string Post(const std::string& AURL, TStream* ASource);
  // Form fields "name=value" joined with "&", sent as application/x-www-form-urlencoded.
  std::string Post(const std::string& AURL, const TStringList& AFields);
  void Put(const std::string& AURL, TStream* ASource, TStream* AResponseContent);
  void Patch(const std::string& AURL, TStream* ASource, TStream* AResponseContent);
  void Delete(const std::string& AURL, TStream* AResponseContent = nullptr);
  void Options(const std::string& AURL, TStream* AResponseContent = nullptr);
  void Trace(const std::string& AURL, TStream* AResponseContent);

  // Runs one request and whatever redirects and authorisations it leads to.
  virtual void PerformRequest(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                              TStream* AResponseContent, const std::vector<int>& AIgnoreReplies);

  TIdHTTPRequest& Request() { return FHTTPProto->Request(); }
  TIdHTTPResponse& Response() { return FHTTPProto->Response(); }
  int ResponseCode() { return Response().ResponseCode(); }
  const std::string& ResponseText() { return Response().ResponseText(); }
  TIdURI& URL() { return *FURI; }
  bool HandleRedirects() const { return FHandleRedirects; }
  void SetHandleRedirects(bool value) { FHandleRedirects = value; }
  int RedirectMaximum() const { return FRedirectMax; }
  void SetRedirectMaximum(int value) { FRedirectMax = value; }
  int RedirectCount() const { return FRedirectCount; }
  // Whether a redirect to another scheme, host or port still carries the caller's credentials
  // and cookie headers (off: they stay with the first request's origin).
  bool KeepCredentialsOnRedirect() const { return FKeepCredentialsOnRedirect; }
  void SetKeepCredentialsOnRedirect(bool value) { FKeepCredentialsOnRedirect = value; }
  bool AllowCookies() const { return FAllowCookies; }
  void SetAllowCookies(bool value) { FAllowCookies = value; }
  // The cookie manager, made (and owned) on first need when none was set.
  TIdCookieManager* CookieManager() const { return FCookieManager; }
  void SetCookieManager(TIdCookieManager* value);
  TIdZLibCompressorBase* Compressor() const { return FCompressor; }
  void SetCompressor(TIdZLibCompressorBase* value) { FCompressor = value; }
  TIdHTTPProtocolVersion ProtocolVersion() const { return FProtocolVersion; }
  void SetProtocolVersion(TIdHTTPProtocolVersion value) { FProtocolVersion = value; }
  const TIdHTTPOptions& HTTPOptions() const { return FOptions; }
  void SetHTTPOptions(const TIdHTTPOptions& value) { FOptions = value; }
  // Most header lines in one block (trailers included); more raise EIdHTTPResponseError.
  int MaxHeaderLines() const { return FMaxHeaderLines; }
  void SetMaxHeaderLines(int value) { FMaxHeaderLines = value; }
  // Longest status, header, chunk-size or trailer line.
  int MaxHeaderLineLength() const { return FMaxHeaderLineLength; }
  void SetMaxHeaderLineLength(int value) { FMaxHeaderLineLength = value; }
  int MaxAuthRetries() const { return FMaxAuthRetries; }
  void SetMaxAuthRetries(int value) { FMaxAuthRetries = value; }
  TIdProxyConnectionInfo& ProxyParams() { return *FProxyParameters; }

  TIdHTTPOnHeadersAvailable OnHeadersAvailable;
  TIdHTTPOnRedirectEvent OnRedirect;
  TIdHTTPChunkReceivedEvent OnChunkReceived;
  TIdHTTPAuthorizationEvent OnAuthorization;
  TIdHTTPAuthorizationEvent OnProxyAuthorization;

 protected:
  // Credentials for a 401: true when a scheme (Basic) and a user name are at hand.
  virtual bool RequestAuthorization(int AAttempt);
  virtual bool RequestProxyAuthorization(int AAttempt);
  virtual bool FireRedirect(std::string& VLocation, std::string& VMethod, int ARedirectCount);

  // The response body, framed by chunks, length or close, into AStream (null drops it).
  void ReadResult(TStream* AStream, bool AUnexpectedContentTimeout);
  void ReadBody(TStream* AStream);
  void PrepareRequest(TIdHTTPRequest& ARequest);
  void ConnectToHost(TIdHTTPRequest& ARequest, TIdHTTPResponse& AResponse);
  // Reads one line of the protocol within the read time-out.
  std::string ReadProtocolLine();
  // Reads a status line; raises EIdHTTPEmptyReply when the server closed without one and
  // EIdHTTPMalformedResponse when it is not "HTTP/1.x NNN ...".
  std::string ReadStatusLine();
  void CheckStatusLine(const std::string& ALine);
  void ProcessCookies(TIdHTTPResponse& AResponse);
  TIdCookieManager& EnsureCookieManager();
  void Notification(TIdInitializerComponent* AComponent) override;

  int FAuthRetries = 0;
  int FAuthProxyRetries = 0;
  TIdCookieManager* FCookieManager = nullptr;
  TIdZLibCompressorBase* FCompressor = nullptr;
  std::unique_ptr<TIdCookieManager> FImplicitCookieManager;
  int FMaxAuthRetries = 3;
  int FMaxHeaderLines = 255;
  int FMaxHeaderLineLength = 16384;
  bool FAllowCookies = true;
  TIdHTTPProtocolVersion FProtocolVersion = pv1_1;
  int FRedirectCount = 0;
  int FRedirectMax = 15;
  bool FHandleRedirects = false;
  bool FKeepCredentialsOnRedirect = false;
  TIdHTTPOptions FOptions{hoForceEncodeParams};
  std::unique_ptr<TIdURI> FURI;
  std::unique_ptr<TIdHTTPProtocol> FHTTPProto;
  std::unique_ptr<TIdProxyConnectionInfo> FProxyParameters;
  TIdHTTPConnectionType FLastConnectionType = ctNormal;
  friend class TIdHTTPProtocol;
  friend class TIdHTTPResponse;

 private:
  void ReadChunked(TStream* AStream);
  void ReadCounted(TStream* AStream, int64_t ACount);
  void ReadUntilClose(TStream* AStream);
  void OpenTunnel(TIdHTTPRequest& ARequest);
  // Closes the connection and forgets what was received on it.
  void DropConnection();
  // Waits for body octets; false when the server closed first. A time-out raises.
  bool WaitForInput();
  // Moves up to AMax buffered octets to AStream (null drops them); returns the count.
  int64_t MoveInput(TStream* AStream, int64_t AMax);
  bool Has(TIdHTTPOption AOption) const { return FOptions.count(AOption) != 0; }
  std::string DoGetText(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                        const std::vector<int>& AIgnoreReplies);
  bool FTunnelOpen = false;
  bool FInChunk = false;
  bool FChunkedSource = false;   // Transfer-Encoding was set for a body of unknown size
  std::string FTarget;           // the request line's target
  std::string FLastDestination;  // host:port of the previous request
  int FKeepAliveOverride = -1;   // -1: the keep-alive rules decide; 0: close; 1: keep
  // False from sending a request until its response has been read to the end; a connection
  // left in between is closed instead of reused.
  bool FExchangeComplete = true;
  // Whether the last exchange left a connection the next request may use.
  bool FLastKeepAlive = false;
  // Whether the request went out on a connection kept from an earlier exchange.
  bool FReusedConnection = false;
  // scheme://host:port of the request's first target, and whether the current target differs
  // from it (the caller's credentials are then left out).
  std::string FFirstOrigin;
  bool FOtherOrigin = false;  // this hop goes to another origin than the first
  bool FCredentialsWithheld = false;
};

class TIdHTTP : public TIdCustomHTTP {
 public:
  using TIdCustomHTTP::TIdCustomHTTP;
};

// Decodes a body to text with a charset ("utf-8", "iso-8859-1", ...; "" guesses UTF-8 when the
// octets are valid UTF-8, Latin-1 otherwise).
std::string DecodeBodyText(const TIdBytes& ABody, const std::string& ACharSet,
                           const std::string& AContentType = "");
