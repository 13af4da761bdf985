// fetch over HTTP/1.1: one TIdHTTP per origin whose connection stays open for the origin's
// later URLs, as curl keeps one connection per host alive. The body streams to the transfer
// as it arrives, the head first.
#include "tools/fetch_http1.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "halyard/failures.h"
#include "net/IdException.h"
#include "net/IdInterceptThrottler.h"
#include "net/IdLogFile.h"
#include "net/IdSocks.h"
#include "net/IdStack.h"
#include "http1/IdCompressorZLib.h"
#include "http1/IdHTTP.h"
#include "http1/IdZLib.h"
#include "platform/CodePage.h"
#include "tcp/qelTCP_ClientTLS.h"
#include "tls/IdSSLOpenSSL.h"
#include "tools/Command.h"

namespace {

// The body as the client writes it, handed to the transfer (no seeking back).
class TSinkStream : public TStream {
 public:
  TSinkStream(TFetchHttp1Events& aEvents, int aTag) : FEvents(aEvents), FTag(aTag) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* aBuffer, int64_t aCount) override {
    if (aCount <= 0) return 0;
    if (!FEvents.H1Body(FTag, static_cast<const char*>(aBuffer), static_cast<size_t>(aCount)))
      throw EIdException("Failure writing output to destination");
    FWritten += aCount;
    return aCount;
  }
  int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) override {
    if (aOrigin == soBeginning && aOffset == 0 && FWritten == 0) return 0;
    return FWritten;  // position queries only
  }
  int64_t Size() const override { return FWritten; }
  void SetSize(int64_t) override {}

 private:
  TFetchHttp1Events& FEvents;
  int FTag;
  int64_t FWritten = 0;
};

// The reason of a socket error, without its "Socket Error # N" line.
std::string SocketReason(const std::exception& e) {
  std::string s = e.what();
  const size_t nl = s.rfind('\n');
  if (nl != std::string::npos) s = s.substr(nl + 1);
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// A request or response head as -v shows it: each line after the marker, as curl does.
void ShowHead(const char* aMarker, const std::string& aFirst, const TIdHeaderList& aLines) {
  std::string out = aMarker + aFirst + "\r\n";
  for (const std::string& line : aLines)
    if (!line.empty()) out += aMarker + line + "\r\n";
  out += std::string(aMarker) + "\r\n";
  std::fputs(out.c_str(), stderr);
}

// A socket error: after the connection stood, a receive failure; before, curl's connect errors.
void NameSocketFailure(const EIdSocketError& e, bool aConnected, TFetchHttp1Result& r) {
  if (aConnected) {
    r.Exit = 56;
    r.Error = "Recv failure: " + SocketReason(e);
    return;
  }
  // Before: the same names as over HTTP/2 (the shared failure table, in the platform's words).
  r.Exit = static_cast<int>(halyard::detail::ConnectFailureCode(e, "", r.Error));
}

// The exit status and message of a failed exchange, as curl names its cause.
void NameFailure(std::exception_ptr aError, TIdHTTP& http, bool aConnected,
                 const std::string& aRejected, const std::string& aCAFile,
                 TFetchHttp1Result& r) {
  try {
    std::rethrow_exception(aError);
  } catch (const EIdHTTPTooManyRedirects& e) {
    r.Exit = 47;
    r.Error = e.what();
    if (!r.Error.empty() && r.Error.back() == '.') r.Error.pop_back();
  } catch (const EIdUnknownProtocol& e) {
    r.Exit = 1;
    r.Error = e.what();
  } catch (const EIdHTTPEmptyReply&) {
    r.Exit = 52;
    r.Error = "Empty reply from server";
  } catch (const EIdHTTPMalformedResponse& e) {
    r.Exit = 8;
    r.Error = std::string("Weird server reply: ") + e.what();
  } catch (const EIdHTTPIncompleteBody& e) {
    r.Exit = 18;
    r.Error = e.Remaining() >= 0 ? "Transfer closed with " + std::to_string(e.Remaining()) +
                                       " bytes remaining to read"
                                 : "Transfer closed with outstanding read data remaining";
  } catch (const EIdHTTPResponseError& e) {
    r.Exit = 56;
    r.Error = std::string("Failure when receiving data from the peer: ") + e.what();
  } catch (const EIdReadLnMaxLineLengthExceeded&) {
    r.Exit = 100;
    r.Error = "Too large response headers: a status or header line is longer than " +
              std::to_string(http.MaxHeaderLineLength()) + " octets";
  } catch (const EZlibError& e) {
    r.Exit = 61;
    r.Error = std::string("Error while processing content unencoding: ") + e.what();
  } catch (const EIdSocketError& e) {
    NameSocketFailure(e, aConnected, r);
  } catch (const EIdReadTimeout& e) {
    r.Exit = 28;
    r.Error = std::string("Operation timed out: ") + e.what();
  } catch (const EIdConnectTimeout& e) {
    r.Exit = 28;
    r.Error = std::string("Connection timed out: ") + e.what();
  } catch (const std::exception& e) {
    r.Error = e.what();
    r.Exit = ConnectFailureExit(e, aRejected, r.Error, aCAFile);
    if (r.Exit == 7 && (aConnected || http.ResponseCode() > 0)) {
      r.Exit = 56;
      r.Error = std::string("Failure when receiving data from the peer: ") + e.what();
    }
  }
}

}  // namespace

struct TFetchHttp1Origin::TImpl {
  TImpl(const TFetchArgs& aArgs, TFetchHttp1Events& aEvents) : A(aArgs), Events(aEvents) {}

  void SetUp();
  void SetUpTLS();
  void SetUpProxy();
  void SetUpIntercepts();
  void SetUpRequest();
  void WatchExchange();
  void SetCookieLine(const std::string& aURL);
  void ShowRequest();
  void ShowTLS();
  void Run(int aTag, const std::string& aURL, const std::string& aMethod, bool aHasBody,
           TFetchHttp1Result& r);

  const TFetchArgs& A;
  TFetchHttp1Events& Events;
  TIdHTTP Http;
  TIdCompressorZLib Compressor;
  TIdSSLIOHandlerSocketOpenSSL TLS;
  std::unique_ptr<TIdSSLIOHandlerSocketBase> Other;  // --tls-provider gnutls
  TIdSSLIOHandlerSocketBase* Handler = nullptr;      // the one in use
  TIdSocksInfo Socks;
  TIdInterceptThrottler Throttle;
  TIdLogFile Log;
  TIdCookieManager Jar;
  std::string CallerCookies;  // -b and -H Cookie, joined
  std::string CallerOrigin;   // the server the exchange started with
  // the exchange in progress
  int Tag = -1;
  bool Connected = false;  // a connection stood during it: later failures are no connect failures
  bool HopConnected = false;  // the current request (or redirect hop) made its connection
  bool HopShown = false;      // -v printed the current hop's request
  std::string Rejected;       // why the certificate was refused
};

// TLS: the CA file, and -k; a refused certificate's reason is kept for the message. The
// handler is also the plain one for http:// (passed through). --tls-provider gnutls takes the
// second provider's handler, set up as the HTTP/2 side sets it up.
void TFetchHttp1Origin::TImpl::SetUpTLS() {
  TStringList alpn;
  alpn.Add("http/1.1");
  if (A.TLSProvider == "gnutls") {
    TqelTCPTLS_Options options;
    options.SetVerifyCertificate(!A.Insecure);
    if (!A.Insecure) options.SetRootCertFile(A.CAFile);  // -k: the file is not needed
    options.SetALPNProtocols(&alpn);
    Other = qelCreateOtherTLSHandler(options);
    Handler = Other.get();
    Http.SetIOHandler(Handler);
    return;
  }
  Handler = &TLS;
  TLS.SSLOptions().SetMode(sslmClient);
  if (!A.Insecure) TLS.SSLOptions().SetRootCertFile(A.CAFile);  // -k: the file is not needed
  TLS.SetALPNProtocols(alpn);
  // Verification is the handler's default; -k turns it off.
  if (A.Insecure) TLS.SSLOptions().SetVerifyMode({});
  if (!A.Insecure)
    TLS.OnVerifyPeer = [this](TIdX509*, bool AOk, int, int AError) {
      if (!AOk && Rejected.empty()) Rejected = CertificateErrorText(AError);
      return AOk;
    };
  Http.SetIOHandler(&TLS);
}

// -x http:// goes through the client's own proxy handling (absolute targets for http://, a
// CONNECT tunnel for https://, as curl does); SOCKS sits under the handler.
void TFetchHttp1Origin::TImpl::SetUpProxy() {
  TFetchProxy p;
  if (!ChooseFetchProxy(A, p)) return;
  if (p.Socks == 0) {
    Http.ProxyParams().SetProxyServer(p.Host);
    Http.ProxyParams().SetProxyPort(static_cast<uint16_t>(p.Port));
    Http.ProxyParams().SetProxyUsername(p.User);
    Http.ProxyParams().SetProxyPassword(p.Password);
    if (!p.User.empty()) Http.ProxyParams().SetBasicAuthentication(true);
    return;
  }
  Socks.SetHost(p.Host);
  Socks.SetPort(static_cast<uint16_t>(p.Port));
  Socks.SetUsername(p.User);
  Socks.SetPassword(p.Password);
  Socks.SetAuthentication(p.User.empty() ? saNoAuthentication : saUsernamePassword);
  Socks.SetVersion(p.Socks == 4 ? svSocks4 : p.Socks == 41 ? svSocks4A : svSocks5);
  Handler->SetTransparentProxy(&Socks);
}

// --limit-rate and --trace-file: the same intercepts as over HTTP/2.
void TFetchHttp1Origin::TImpl::SetUpIntercepts() {
  const bool log = !A.TraceFile.empty();
  if (log) {
    Log.SetReplaceCRLF(false);
    Log.SetFilename(A.TraceFile);
    Log.SetActive(true);
  }
  if (A.LimitRate > 0) {
    Throttle.SetBitsPerSec(static_cast<int>(std::min<long>(A.LimitRate * 8, 0x7FFFFFFF)));
    Throttle.SetIntercept(log ? &Log : nullptr);
    Http.SetIntercept(&Throttle);
  } else if (log) {
    Http.SetIntercept(&Log);
  }
}

// The request's headers and credentials, as for HTTP/2 (FetchHeaders); the caller's cookies
// go out with the servers' (SetCookieLine). --compressed's Accept-Encoding is the
// compressor's.
void TFetchHttp1Origin::TImpl::SetUpRequest() {
  const TFetchHeaders h = FetchHeaders(A);
  TIdHTTPRequest& r = Http.Request();
  r.SetAccept(h.Accept);
  r.SetUserAgent(h.UserAgent);
  if (!h.ContentType.empty()) r.SetContentType(h.ContentType);
  if (!h.AcceptEncoding.empty() && !A.Compressed) r.SetAcceptEncoding(h.AcceptEncoding);
  for (const auto& [name, value] : h.Custom) {
    if (SameText(name, "Cookie"))
      CallerCookies += (CallerCookies.empty() ? "" : "; ") + value;
    else
      r.CustomHeaders().AddValue(name, value);
  }
  for (const auto& [name, value] : h.Cookies)
    CallerCookies += (CallerCookies.empty() ? "" : "; ") + name + "=" + value;
  if (!A.User.empty()) {
    const size_t colon = A.User.find(':');
    r.SetBasicAuthentication(true);
    r.SetUsername(A.User.substr(0, colon));
    r.SetPassword(colon == std::string::npos ? "" : A.User.substr(colon + 1));
  }
  if (!h.Bearer.empty()) r.CustomHeaders().AddValue("Authorization", "Bearer " + h.Bearer);
}

// Cookies in one line, as curl sends them: those the servers set (kept here rather than in
// the client's own engine, whose line would replace the caller's) and the caller's (-b and -H
// Cookie), which go to the exchange's own server only unless --location-trusted.
void TFetchHttp1Origin::TImpl::SetCookieLine(const std::string& aURL) {
  std::string line = Jar.GenerateClientCookies(TIdURI(aURL));
  bool own = A.LocationTrusted;
  try {
    own = own || OriginOf(ParseFetchURL(aURL)) == CallerOrigin;
  } catch (const EUsageError&) {
  }
  if (own && !CallerCookies.empty()) line += (line.empty() ? "" : "; ") + CallerCookies;
  Http.Request().CustomHeaders().SetValue("Cookie", line);
}

// The request just sent: its line (the target encoded as the client sends it) and headers.
void TFetchHttp1Origin::TImpl::ShowRequest() {
  if (HopShown) return;
  HopShown = true;
  TIdURI& uri = Http.URL();
  if (!HopConnected)
    std::fprintf(stderr, "* Re-using existing connection with host %s\n", uri.Host().c_str());
  std::string target = TIdURI::PathEncode(uri.Path() + uri.Document());
  if (!uri.Params().empty()) target += "?" + TIdURI::ParamsEncode(uri.Params());
  ShowHead("> ", Http.Request().Method() + " " + target + " HTTP/1.1", Http.Request().RawHeaders());
}

// -v: the TLS version and what ALPN agreed (OpenSSL's handler; the other provider's only its
// ALPN).
void TFetchHttp1Origin::TImpl::ShowTLS() {
  if (Handler->PassThrough()) return;
  std::string version = "TLS", alpn;
  if (Handler == &TLS) {
    version = TLS.SSLVersion();
    alpn = TLS.GetALPNProtocol();
  } else {
    alpn = qelOtherTLSALPNProtocol(Handler);
  }
  std::fprintf(stderr, "* %s, ALPN: server %s\n", version.c_str(),
               alpn.empty() ? "did not agree to a protocol" : ("accepted " + alpn).c_str());
}

// Connects, heads (to the transfer, and to -v).
void TFetchHttp1Origin::TImpl::WatchExchange() {
  Http.OnConnected = [this](TObject*) {
    Connected = true;
    HopConnected = true;
    std::string ip;
    int port = 0;
    if (Http.Socket() && Http.Socket()->Binding()) {
      ip = DisplayIP(Http.Socket()->Binding()->PeerIP());
      port = Http.Socket()->Binding()->PeerPort();
    }
    if (A.Verbose) {
      std::fprintf(stderr, "* Connected to %s (%s) port %d\n", Http.Host().c_str(), ip.c_str(),
                   port);
      ShowTLS();
    }
    Events.H1Connected(Tag, ip, port);
  };
  Http.OnHeadersAvailable = [this](TObject*, TIdHeaderList* AHeaders, bool&) {
    if (A.Verbose) {
      ShowRequest();
      ShowHead("< ", Http.ResponseText(), *AHeaders);
    }
    // A redirect hop that follows sends a request of its own.
    HopConnected = false;
    HopShown = false;
    std::string head = Http.ResponseText() + "\r\n";
    for (const std::string& line : *AHeaders) {
      if (line.empty()) continue;
      head += line + "\r\n";
      if (line.size() > 11 && SameText(line.substr(0, 11), "Set-Cookie:"))
        Jar.AddServerCookie(line.substr(line.find_first_not_of(" \t", 11)), Http.URL());
    }
    head += "\r\n";
    const std::string length = AHeaders->Values("Content-Length");
    Events.H1Head(Tag, Http.ResponseCode(), head, AHeaders->Values("Content-Type"),
                  length.empty() ? -1 : std::atoll(length.c_str()));
  };
  Http.OnRedirect = [this](TObject*, std::string& VDest, int, bool&, std::string&) {
    SetCookieLine(ResolveURL(Http.URL().GetFullURI(), VDest));
  };
}

void TFetchHttp1Origin::TImpl::SetUp() {
  SetUpTLS();
  SetUpProxy();
  SetUpIntercepts();
  if (A.Compressed) Http.SetCompressor(&Compressor);
  Http.SetHandleRedirects(A.Follow);
  Http.SetRedirectMaximum(A.MaxRedirs);
  Http.SetKeepCredentialsOnRedirect(A.LocationTrusted);
  Http.SetAllowCookies(false);
  WatchExchange();
  Http.SetHTTPOptions(
      {hoForceEncodeParams, hoNoProtocolErrorException, hoWantProtocolErrorContent});
  // -m is the fetch's own limit on the whole transfer; a connect or read that lasts longer
  // is cut by it.
  const long connect = A.ConnectTimeoutMs > 0 ? A.ConnectTimeoutMs : A.MaxTimeMs;
  if (connect > 0) Http.SetConnectTimeout(static_cast<int>(connect));
  if (A.MaxTimeMs > 0) Http.SetReadTimeout(static_cast<int>(A.MaxTimeMs));
  SetUpRequest();
}

void TFetchHttp1Origin::TImpl::Run(int aTag, const std::string& aURL, const std::string& aMethod,
                                   bool aHasBody, TFetchHttp1Result& r) {
  Tag = aTag;
  Connected = Http.Connected();
  HopConnected = false;
  HopShown = false;
  Rejected.clear();
  Handler->SetPassThrough(ParseFetchURL(aURL).Scheme != "https");
  const std::string url = aURL.find("://") == std::string::npos ? "http://" + aURL : aURL;
  CallerOrigin = OriginOf(ParseFetchURL(url));
  SetCookieLine(url);
  TSinkStream sink(Events, aTag);
  TStringStream body(aHasBody ? *A.Body : std::string(), seLatin1);
  std::unique_ptr<TFileStream> file;
  if (aHasBody && !A.UploadFile.empty())
    file = std::make_unique<TFileStream>(A.UploadFile, fmOpenRead);
  TStream* source = file ? static_cast<TStream*>(file.get()) : aHasBody ? &body : nullptr;
  try {
    Http.PerformRequest(aMethod, url, source, &sink, {});
    r.Uploaded = source ? source->Size() : 0;
  } catch (const std::exception&) {
    NameFailure(std::current_exception(), Http, Connected, Rejected, A.Insecure ? "" : A.CAFile,
                r);
    // What is left of the answer must not be read as the next one's.
    try {
      Http.Disconnect();
    } catch (const std::exception&) {
    }
    // A request that went out but got no (whole) answer is still shown.
    const bool sent = r.Exit == 8 || r.Exit == 28 || r.Exit == 52 || r.Exit == 56;
    if (A.Verbose && sent && Connected) ShowRequest();
  }
  r.Redirects = Http.RedirectCount();
  r.URL = Http.ResponseCode() > 0 ? Http.URL().GetFullURI() : aURL;
}

TFetchHttp1Origin::TFetchHttp1Origin(const TFetchArgs& aArgs, TFetchHttp1Events& aEvents)
    : F(std::make_unique<TImpl>(aArgs, aEvents)) {
  F->SetUp();
}

TFetchHttp1Origin::~TFetchHttp1Origin() = default;

void TFetchHttp1Origin::Exchange(int aTag, const std::string& aURL, const std::string& aMethod,
                                 bool aHasBody) {
  TFetchHttp1Result r;
  F->Run(aTag, aURL, aMethod, aHasBody, r);
  F->Events.H1Done(aTag, r);
}
