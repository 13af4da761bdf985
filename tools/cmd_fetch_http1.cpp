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

void SetUp(TOriginClient& aClient, const TFetchArgs& A, TFetchClock::time_point aStart,
           TTransferState& aState) {
  TIdHTTP& http = aClient.Http;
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
  http.SetIOHandler(&tls);
  if (A.Compressed) http.SetCompressor(&aClient.Compressor);
  http.SetHandleRedirects(A.Follow);
  http.SetRedirectMaximum(A.MaxRedirs);
  http.SetKeepCredentialsOnRedirect(A.LocationTrusted);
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
  http.SetHTTPOptions(
      {hoForceEncodeParams, hoNoProtocolErrorException, hoWantProtocolErrorContent});
  if (A.ConnectTimeoutMs > 0) http.SetConnectTimeout(static_cast<int>(A.ConnectTimeoutMs));
  if (A.MaxTimeMs > 0) {
    if (A.ConnectTimeoutMs == 0) http.SetConnectTimeout(static_cast<int>(A.MaxTimeMs));
    http.SetReadTimeout(static_cast<int>(A.MaxTimeMs));
  }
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

}  // namespace

int RunFetchHttp11(const TFetchArgs& A) {
  const auto start = TFetchClock::now();
  TTransferState state;
  // Keyed by scheme://host:port of each URL as given (redirects stay with their first client).
  std::map<std::string, std::unique_ptr<TOriginClient>> clients;

  int status = 0;
  for (size_t i = 0; i < A.URLs.size(); ++i) {
    const std::string url = A.URLs[i];
    const std::string file = OutputFileFor(A, i);
    int code = 0, exitCode = 0;
    std::string error, contentType;
    int64_t size = 0;
    int fd = 1;
    if (!file.empty()) {
      fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        exitCode = 23;
        error = "Failed to open the file " + file + ": " + std::strerror(errno);
      }
    }
    double startTransfer = 0, timeConnect = 0;
    const TParsedURL parsed = ParseFetchURL(url);
    std::unique_ptr<TOriginClient>& slot = clients[OriginOf(parsed)];
    if (!slot) {
      slot = std::make_unique<TOriginClient>();
      SetUp(*slot, A, start, state);
    }
    TOriginClient& client = *slot;
    TIdHTTP& http = client.Http;
    state.Connects = 0;
    state.Rejected.clear();
    state.HopConnected = false;
    state.HopShown = false;
    if (exitCode == 0) {
      // Headers go first with -i, so the body waits in memory then.
      TMemoryStream memory;
      TFdStream direct(fd);
      TStream* target = A.Include || A.Fail ? static_cast<TStream*>(&memory) : &direct;
      client.TLS.SetPassThrough(parsed.Scheme != "https");
      state.Connected = http.Connected();
      state.ConnectedAt = 0;
      try {
        TStringStream body(A.Body, seLatin1);
        std::unique_ptr<TFileStream> file;
        if (!A.UploadFile.empty()) file = std::make_unique<TFileStream>(A.UploadFile, fmOpenRead);
        TStream* source = file ? static_cast<TStream*>(file.get()) : A.HasBody ? &body : nullptr;
        http.PerformRequest(A.MethodName, url, source, target, {});
        code = http.ResponseCode();
        startTransfer = SecondsSince(start);
        contentType = http.Response().RawHeaders().Values("Content-Type");
        if (A.Fail && code >= 400) {
          exitCode = 22;
          error = "The requested URL returned error: " + std::to_string(code);
        } else {
          if (A.Include) {
            std::string head = http.ResponseText() + "\r\n";
            for (const std::string& line : http.Response().RawHeaders()) head += line + "\r\n";
            head += "\r\n";
            direct.Write(head.data(), static_cast<int64_t>(head.size()));
          }
          if (target == &memory) direct.Write(memory.Memory(), memory.Size());
          size = target == &memory ? memory.Size() : direct.Size();
          if (direct.Failed()) {
            exitCode = 23;
            error = "Failure writing output";
          }
        }
      } catch (const EIdHTTPTooManyRedirects& e) {
        exitCode = 47;
        error = e.what();
        if (!error.empty() && error.back() == '.') error.pop_back();
      } catch (const EIdUnknownProtocol& e) {
        exitCode = 1;
        error = e.what();
      } catch (const EIdHTTPEmptyReply&) {
        exitCode = 52;
        error = "Empty reply from server";
      } catch (const EIdHTTPMalformedResponse& e) {
        exitCode = 8;
        error = std::string("Weird server reply: ") + e.what();
      } catch (const EIdHTTPIncompleteBody& e) {
        exitCode = 18;
        error = e.Remaining() >= 0 ? "Transfer closed with " + std::to_string(e.Remaining()) +
                                         " bytes remaining to read"
                                   : "Transfer closed with outstanding read data remaining";
      } catch (const EIdHTTPResponseError& e) {
        exitCode = 56;
        error = std::string("Failure when receiving data from the peer: ") + e.what();
      } catch (const EIdReadLnMaxLineLengthExceeded&) {
        exitCode = 100;
        error = "Too large response headers: a status or header line is longer than " +
                std::to_string(http.MaxHeaderLineLength()) + " octets";
      } catch (const EZlibError& e) {
        exitCode = 61;
        error = std::string("Error while processing content unencoding: ") + e.what();
      } catch (const EIdSocketError& e) {
        if (state.Connected) {
          exitCode = 56;
          error = "Recv failure: " + SocketReason(e);
        } else {
          exitCode = e.LastError() == Id_WSAHOST_NOT_FOUND ? 6
                     : e.LastError() == Id_WSAETIMEDOUT    ? 28
                                                           : 7;
          error = (exitCode == 6    ? "Could not resolve host: "
                   : exitCode == 28 ? "Connection timed out: "
                                    : "Failed to connect: ") +
                  SocketReason(e);
        }
      } catch (const EIdReadTimeout& e) {
        exitCode = 28;
        error = std::string("Operation timed out: ") + e.what();
      } catch (const EIdConnectTimeout& e) {
        exitCode = 28;
        error = std::string("Connection timed out: ") + e.what();
      } catch (const std::exception& e) {
        error = e.what();
        exitCode = ConnectFailureExit(e, state.Rejected, error);
        if (exitCode == 7 && (state.Connected || http.ResponseCode() > 0)) {
          exitCode = 56;
          error = std::string("Failure when receiving data from the peer: ") + e.what();
        }
      }
    }
    if (fd > 1) ::close(fd);
    // A request that went out but got no (whole) answer is still shown.
    const bool sent = exitCode == 8 || exitCode == 28 || exitCode == 52 || exitCode == 56;
    if (A.Verbose && sent && state.Connected) ShowRequest(http, state);
    timeConnect = state.Connects > 0 ? state.ConnectedAt : 0;
    if (!A.WriteOut.empty()) {
      const bool https = parsed.Scheme == "https";
      const std::string effective = code > 0 ? http.URL().GetFullURI() : url;
      const int64_t uploaded = !A.HasBody ? 0
                               : A.UploadFile.empty()
                                   ? static_cast<int64_t>(A.Body.size())
                                   : TFileStream(A.UploadFile, fmOpenRead).Size();
      const std::string out = ExpandWriteOut(A.WriteOut, [&](const std::string& n, std::string& v) {
        char num[16];
        std::snprintf(num, sizeof(num), "%03d", code > 0 ? code : 0);
        const double total = SecondsSince(start);
        if (n == "http_code" || n == "response_code")
          v = num;
        else if (n == "size_download")
          v = std::to_string(size);
        else if (n == "size_upload")
          v = std::to_string(code > 0 ? uploaded : 0);
        else if (n == "speed_download")
          v = std::to_string(total > 0 ? static_cast<int64_t>(size / total) : 0);
        else if (n == "num_connects")
          v = std::to_string(state.Connects);
        else if (n == "num_redirects")
          v = std::to_string(http.RedirectCount());
        else if (n == "time_connect")
          v = Seconds(timeConnect);
        else if (n == "time_appconnect")
          v = Seconds(https ? timeConnect : 0);
        else if (n == "time_starttransfer")
          v = Seconds(startTransfer);
        else if (n == "time_total")
          v = Seconds(total);
        else if (n == "url")
          v = url;
        else if (n == "url_effective")
          v = effective;
        else if (n == "exitcode")
          v = std::to_string(exitCode);
        else if (n == "errormsg")
          v = error;
        else if (n == "content_type")
          v = contentType;
        else if (n == "http_version")
          v = code > 0 ? "1.1" : "0";
        else if (n == "remote_ip")
          v = state.Connects > 0 || code > 0 ? client.PeerIP : "";
        else if (n == "remote_port")
          v = (state.Connects > 0 || code > 0) && client.PeerPort > 0
                  ? std::to_string(client.PeerPort)
                  : "";
        else
          return false;
        return true;
      });
      TFdStream(1).Write(out.data(), static_cast<int64_t>(out.size()));
    }
    if (exitCode != 0) {
      status = exitCode;
      if (!A.Silent || A.ShowError)
        std::fprintf(stderr, "halyard fetch: (%d) %s\n", exitCode, error.c_str());
    }
  }
  return status;
}
