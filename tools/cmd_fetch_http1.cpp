// halyard fetch --http1.1: the same transfers with the HTTP/1.1 client, one after another
// over one kept-alive connection per server.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "net/IdException.h"
#include "net/IdStack.h"
#include "net/http1/IdCompressorZLib.h"
#include "net/http1/IdHTTP.h"
#include "net/http1/IdZLib.h"
#include "tls/IdSSLOpenSSL.h"
#include "tools/Command.h"
#include "tools/fetch_args.h"
#include "tools/fetch_client.h"

namespace {

// Octets written straight to a descriptor (no seeking back).
class TFdStream : public TStream {
 public:
  explicit TFdStream(int aFd) : FFd(aFd) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* aBuffer, int64_t aCount) override {
    const char* p = static_cast<const char*>(aBuffer);
    int64_t left = aCount;
    while (left > 0) {
      const ssize_t n = ::write(FFd, p, static_cast<size_t>(left));
      if (n < 0) {
        if (errno == EINTR) continue;
        FFailed = true;
        return aCount - left;
      }
      p += n;
      left -= n;
    }
    FWritten += aCount;
    return aCount;
  }
  int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) override {
    if (aOrigin == soBeginning && aOffset == 0 && FWritten == 0) return 0;
    return FWritten;  // position queries only
  }
  int64_t Size() const override { return FWritten; }
  void SetSize(int64_t) override {}
  bool Failed() const { return FFailed; }

 private:
  int FFd;
  int64_t FWritten = 0;
  bool FFailed = false;
};

// The reason of a socket error, without its "Socket Error # N" line.
std::string SocketReason(const std::exception& e) {
  std::string s = e.what();
  const size_t nl = s.rfind('\n');
  if (nl != std::string::npos) s = s.substr(nl + 1);
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string Seconds(double v) {
  char b[32];
  std::snprintf(b, sizeof(b), "%.6f", v);
  return b;
}

// One HTTP/1.1 client per server: its connection stays open for the later URLs of that server,
// as curl keeps one connection per host alive.
struct TOriginClient {
  TIdHTTP Http;
  TIdCompressorZLib Compressor;
  TIdSSLIOHandlerSocketOpenSSL TLS;
  std::string PeerIP;  // of the last connection made
  int PeerPort = 0;
};

// What the -w and -v output of the current transfer needs to know of its connections.
struct TTransferState {
  // Whether the current URL's exchange got a connection: a failure after that is no failure
  // to connect.
  bool Connected = false;
  int Connects = 0;  // connections made for the current URL
  double ConnectedAt = 0;
  bool HopConnected = false;  // the current request (or redirect hop) made its connection
  bool HopShown = false;      // -v printed the current hop's request
  std::string Rejected;       // why the certificate was refused
};

// A request or response head as -v shows it: each line after the marker, as curl does.
void ShowHead(const char* aMarker, const std::string& aFirst, const TIdHeaderList& aLines) {
  std::string out = aMarker + aFirst + "\r\n";
  for (const std::string& line : aLines)
    if (!line.empty()) out += aMarker + line + "\r\n";
  out += std::string(aMarker) + "\r\n";
  std::fputs(out.c_str(), stderr);
}

// The request just sent: its line (the target encoded as the client sends it) and headers.
void ShowRequest(TIdHTTP& aHttp, TTransferState& aState) {
  if (aState.HopShown) return;
  aState.HopShown = true;
  TIdURI& uri = aHttp.URL();
  if (!aState.HopConnected)
    std::fprintf(stderr, "* Re-using existing connection with host %s\n", uri.Host().c_str());
  std::string target = TIdURI::PathEncode(uri.Path() + uri.Document());
  if (!uri.Params().empty()) target += "?" + TIdURI::ParamsEncode(uri.Params());
  ShowHead("> ", aHttp.Request().Method() + " " + target + " HTTP/1.1",
           aHttp.Request().RawHeaders());
}

// TLS: the CA file, and -k; a refused certificate's reason is kept for the message.
void SetUpTLS(TOriginClient& aClient, const TFetchArgs& A, TTransferState& aState) {
  TIdSSLIOHandlerSocketOpenSSL& tls = aClient.TLS;
  tls.SSLOptions().SetMode(sslmClient);
  tls.SSLOptions().SetRootCertFile(A.CAFile);
  // Verification is the handler's default; -k turns it off.
  if (A.Insecure) tls.SSLOptions().SetVerifyMode({});
  if (!A.Insecure)
    tls.OnVerifyPeer = [&aState](TIdX509*, bool AOk, int, int AError) {
      if (!AOk && aState.Rejected.empty()) aState.Rejected = CertificateErrorText(AError);
      return AOk;
    };
  aClient.Http.SetIOHandler(&tls);
}

// The connection's address and count for -w, and -v's notes and heads.
void WatchExchange(TOriginClient& aClient, const TFetchArgs& A, TFetchClock::time_point aStart,
                   TTransferState& aState) {
  TIdHTTP& http = aClient.Http;
  const bool verbose = A.Verbose;
  http.OnConnected = [&aClient, &aState, aStart, verbose](TObject*) {
    aState.Connected = true;
    aState.HopConnected = true;
    ++aState.Connects;
    aState.ConnectedAt = SecondsSince(aStart);
    TIdHTTP& h = aClient.Http;
    if (h.Socket() && h.Socket()->Binding()) {
      aClient.PeerIP = DisplayIP(h.Socket()->Binding()->PeerIP());
      aClient.PeerPort = h.Socket()->Binding()->PeerPort();
    }
    if (verbose)
      std::fprintf(stderr, "* Connected to %s (%s) port %d\n", h.Host().c_str(),
                   aClient.PeerIP.c_str(), aClient.PeerPort);
  };
  if (verbose)
    http.OnHeadersAvailable = [&aClient, &aState](TObject*, TIdHeaderList* AHeaders, bool&) {
      ShowRequest(aClient.Http, aState);
      ShowHead("< ", aClient.Http.ResponseText(), *AHeaders);
      // A redirect hop that follows sends a request of its own.
      aState.HopConnected = false;
      aState.HopShown = false;
    };
}

// The request's headers and credentials.
void SetUpRequest(TIdHTTP& http, const TFetchArgs& A) {
  http.Request().SetAccept("*/*");
  http.Request().SetUserAgent(A.UserAgentSet ? A.UserAgent : HalyardUserAgent());
  for (const std::string& h : A.Headers) {
    const size_t colon = h.find(':');
    std::string value = h.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    http.Request().CustomHeaders().AddValue(h.substr(0, colon), value);
  }
  if (A.HasBody && !A.Upload) http.Request().SetContentType("application/x-www-form-urlencoded");
  if (A.Json) {
    http.Request().SetContentType("application/json");
    http.Request().SetAccept("application/json");
  }
  if (!A.User.empty()) {
    const size_t colon = A.User.find(':');
    http.Request().SetBasicAuthentication(true);
    http.Request().SetUsername(A.User.substr(0, colon));
    http.Request().SetPassword(colon == std::string::npos ? "" : A.User.substr(colon + 1));
  }
  if (!A.Bearer.empty())
    http.Request().CustomHeaders().AddValue("Authorization", "Bearer " + A.Bearer);
  if (!A.Cookies.empty()) http.Request().CustomHeaders().AddValue("Cookie", A.Cookies);
}

void SetUp(TOriginClient& aClient, const TFetchArgs& A, TFetchClock::time_point aStart,
           TTransferState& aState) {
  TIdHTTP& http = aClient.Http;
  SetUpTLS(aClient, A, aState);
  if (A.Compressed) http.SetCompressor(&aClient.Compressor);
  http.SetHandleRedirects(A.Follow);
  http.SetRedirectMaximum(A.MaxRedirs);
  http.SetKeepCredentialsOnRedirect(A.LocationTrusted);
  WatchExchange(aClient, A, aStart, aState);
  http.SetHTTPOptions(
      {hoForceEncodeParams, hoNoProtocolErrorException, hoWantProtocolErrorContent});
  if (A.ConnectTimeoutMs > 0) http.SetConnectTimeout(static_cast<int>(A.ConnectTimeoutMs));
  if (A.MaxTimeMs > 0) {
    if (A.ConnectTimeoutMs == 0) http.SetConnectTimeout(static_cast<int>(A.MaxTimeMs));
    http.SetReadTimeout(static_cast<int>(A.MaxTimeMs));
  }
  SetUpRequest(http, A);
}

// What one URL's exchange came to.
struct TExchange {
  int Code = 0;  // the final status, 0 without one
  int Exit = 0;  // curl's exit status, 0 for success
  std::string Error, ContentType;
  int64_t Size = 0;  // body octets written
  double StartTransfer = 0;
};

// Sends the request and writes the answer to aFd (the head first with -i).
void Exchange(TOriginClient& aClient, const TFetchArgs& A, const std::string& aURL, int aFd,
              TFetchClock::time_point aStart, TExchange& r) {
  TIdHTTP& http = aClient.Http;
  // Headers go first with -i, so the body waits in memory then.
  TMemoryStream memory;
  TFdStream direct(aFd);
  TStream* target = A.Include || A.Fail ? static_cast<TStream*>(&memory) : &direct;
  TStringStream body(A.Body, seLatin1);
  std::unique_ptr<TFileStream> file;
  if (!A.UploadFile.empty()) file = std::make_unique<TFileStream>(A.UploadFile, fmOpenRead);
  TStream* source = file ? static_cast<TStream*>(file.get()) : A.HasBody ? &body : nullptr;
  http.PerformRequest(A.MethodName, aURL, source, target, {});
  r.Code = http.ResponseCode();
  r.StartTransfer = SecondsSince(aStart);
  r.ContentType = http.Response().RawHeaders().Values("Content-Type");
  if (A.Fail && r.Code >= 400) {
    r.Exit = 22;
    r.Error = "The requested URL returned error: " + std::to_string(r.Code);
    return;
  }
  if (A.Include) {
    std::string head = http.ResponseText() + "\r\n";
    for (const std::string& line : http.Response().RawHeaders()) head += line + "\r\n";
    head += "\r\n";
    direct.Write(head.data(), static_cast<int64_t>(head.size()));
  }
  if (target == &memory) direct.Write(memory.Memory(), memory.Size());
  r.Size = target == &memory ? memory.Size() : direct.Size();
  if (direct.Failed()) {
    r.Exit = 23;
    r.Error = "Failure writing output";
  }
}

// A socket error: after the connection stood, a receive failure; before, curl's connect errors.
void NameSocketFailure(const EIdSocketError& e, const TTransferState& aState, TExchange& r) {
  if (aState.Connected) {
    r.Exit = 56;
    r.Error = "Recv failure: " + SocketReason(e);
    return;
  }
  r.Exit = e.LastError() == Id_WSAHOST_NOT_FOUND ? 6
           : e.LastError() == Id_WSAETIMEDOUT    ? 28
                                                 : 7;
  r.Error = (r.Exit == 6    ? "Could not resolve host: "
             : r.Exit == 28 ? "Connection timed out: "
                            : "Failed to connect: ") +
            SocketReason(e);
}

// The exit status and message of a failed exchange, as curl names its cause.
void NameFailure(std::exception_ptr aError, TIdHTTP& http, const TTransferState& aState,
                 TExchange& r) {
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
    NameSocketFailure(e, aState, r);
  } catch (const EIdReadTimeout& e) {
    r.Exit = 28;
    r.Error = std::string("Operation timed out: ") + e.what();
  } catch (const EIdConnectTimeout& e) {
    r.Exit = 28;
    r.Error = std::string("Connection timed out: ") + e.what();
  } catch (const std::exception& e) {
    r.Error = e.what();
    r.Exit = ConnectFailureExit(e, aState.Rejected, r.Error);
    if (r.Exit == 7 && (aState.Connected || http.ResponseCode() > 0)) {
      r.Exit = 56;
      r.Error = std::string("Failure when receiving data from the peer: ") + e.what();
    }
  }
}

// What -w's variables stand for after one URL's exchange.
struct TWriteOutFacts {
  const std::string& URL;
  const TExchange& Result;
  TOriginClient& Client;
  const TTransferState& State;
  TFetchClock::time_point Start;
  bool Https;
  double TimeConnect;
  int64_t Uploaded;
  std::string Effective;

  bool Lookup(const std::string& n, std::string& v) const;
};

bool TWriteOutFacts::Lookup(const std::string& n, std::string& v) const {
  const int code = Result.Code;
  const int64_t size = Result.Size;
  const bool reached = State.Connects > 0 || code > 0;
  char num[16];
  std::snprintf(num, sizeof(num), "%03d", code > 0 ? code : 0);
  const double total = SecondsSince(Start);
  if (n == "http_code" || n == "response_code") v = num;
  else if (n == "size_download") v = std::to_string(size);
  else if (n == "size_upload") v = std::to_string(code > 0 ? Uploaded : 0);
  else if (n == "speed_download")
    v = std::to_string(total > 0 ? static_cast<int64_t>(size / total) : 0);
  else if (n == "num_connects") v = std::to_string(State.Connects);
  else if (n == "num_redirects") v = std::to_string(Client.Http.RedirectCount());
  else if (n == "time_connect") v = Seconds(TimeConnect);
  else if (n == "time_appconnect") v = Seconds(Https ? TimeConnect : 0);
  else if (n == "time_starttransfer") v = Seconds(Result.StartTransfer);
  else if (n == "time_total") v = Seconds(total);
  else if (n == "url") v = URL;
  else if (n == "url_effective") v = Effective;
  else if (n == "exitcode") v = std::to_string(Result.Exit);
  else if (n == "errormsg") v = Result.Error;
  else if (n == "content_type") v = Result.ContentType;
  else if (n == "http_version") v = code > 0 ? "1.1" : "0";
  else if (n == "remote_ip") v = reached ? Client.PeerIP : "";
  else if (n == "remote_port")
    v = reached && Client.PeerPort > 0 ? std::to_string(Client.PeerPort) : "";
  else return false;
  return true;
}

// -w after one URL, to standard output.
void WriteOut(const TFetchArgs& A, const TParsedURL& aParsed, const std::string& aURL,
              TOriginClient& aClient, const TTransferState& aState,
              TFetchClock::time_point aStart, const TExchange& r) {
  const int64_t uploaded = !A.HasBody              ? 0
                           : A.UploadFile.empty() ? static_cast<int64_t>(A.Body.size())
                                                  : TFileStream(A.UploadFile, fmOpenRead).Size();
  const TWriteOutFacts facts{aURL,
                             r,
                             aClient,
                             aState,
                             aStart,
                             aParsed.Scheme == "https",
                             aState.Connects > 0 ? aState.ConnectedAt : 0,
                             uploaded,
                             r.Code > 0 ? aClient.Http.URL().GetFullURI() : aURL};
  const std::string out = ExpandWriteOut(
      A.WriteOut, [&](const std::string& n, std::string& v) { return facts.Lookup(n, v); });
  TFdStream(1).Write(out.data(), static_cast<int64_t>(out.size()));
}

// The client for aParsed's server, made and set up on its first URL.
TOriginClient& ClientFor(std::map<std::string, std::unique_ptr<TOriginClient>>& aClients,
                         const TParsedURL& aParsed, const TFetchArgs& A,
                         TFetchClock::time_point aStart, TTransferState& aState) {
  std::unique_ptr<TOriginClient>& slot = aClients[OriginOf(aParsed)];
  if (!slot) {
    slot = std::make_unique<TOriginClient>();
    SetUp(*slot, A, aStart, aState);
  }
  return *slot;
}

// One URL from the output file to -w and the failure line; returns its exit status.
int FetchOne(const TFetchArgs& A, size_t aIndex, TFetchClock::time_point aStart,
             TTransferState& aState,
             std::map<std::string, std::unique_ptr<TOriginClient>>& aClients) {
  const std::string url = A.URLs[aIndex];
  const std::string file = OutputFileFor(A, aIndex);
  TExchange r;
  int fd = 1;
  if (!file.empty()) {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      r.Exit = 23;
      r.Error = "Failed to open the file " + file + ": " + std::strerror(errno);
    }
  }
  const TParsedURL parsed = ParseFetchURL(url);
  TOriginClient& client = ClientFor(aClients, parsed, A, aStart, aState);
  TIdHTTP& http = client.Http;
  aState.Connects = 0;
  aState.Rejected.clear();
  aState.HopConnected = false;
  aState.HopShown = false;
  if (r.Exit == 0) {
    client.TLS.SetPassThrough(parsed.Scheme != "https");
    aState.Connected = http.Connected();
    aState.ConnectedAt = 0;
    try {
      Exchange(client, A, url, fd, aStart, r);
    } catch (const std::exception&) {
      NameFailure(std::current_exception(), http, aState, r);
    }
  }
  if (fd > 1) ::close(fd);
  // A request that went out but got no (whole) answer is still shown.
  const bool sent = r.Exit == 8 || r.Exit == 28 || r.Exit == 52 || r.Exit == 56;
  if (A.Verbose && sent && aState.Connected) ShowRequest(http, aState);
  if (!A.WriteOut.empty()) WriteOut(A, parsed, url, client, aState, aStart, r);
  if (r.Exit != 0 && (!A.Silent || A.ShowError))
    std::fprintf(stderr, "halyard fetch: (%d) %s\n", r.Exit, r.Error.c_str());
  return r.Exit;
}

}  // namespace

int RunFetchHttp11(const TFetchArgs& A) {
  const auto start = TFetchClock::now();
  TTransferState state;
  // Keyed by scheme://host:port of each URL as given (redirects stay with their first client).
  std::map<std::string, std::unique_ptr<TOriginClient>> clients;
  int status = 0;
  for (size_t i = 0; i < A.URLs.size(); ++i) {
    const int exitCode = FetchOne(A, i, start, state, clients);
    if (exitCode != 0) status = exitCode;
  }
  return status;
}
