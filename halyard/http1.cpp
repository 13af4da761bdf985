#include "halyard/http1.h"

#include <sys/socket.h>

#include <algorithm>

#include "halyard/failures.h"
#include "halyard/streams.h"
#include "net/IdException.h"
#include "net/IdStack.h"
#include "net/http1/IdHTTP.h"
#include "tls/IdSSLOpenSSL.h"

namespace halyard::detail {

namespace {

// The body as it arrives: to the call's on_data, or kept in its response.
class TSinkStream : public TStream {
 public:
  explicit TSinkStream(TCall& aCall) : FCall(aCall) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* aBuffer, int64_t aCount) override {
    if (aCount <= 0) return 0;
    FCall.MarkFirstByte();
    const std::string_view piece(static_cast<const char*>(aBuffer), static_cast<size_t>(aCount));
    // on_data threw: the call has ended (write error); the transfer stops here.
    if (!FCall.FSession->TakePiece(FCall, piece)) throw Exception("on_data threw");
    FWritten += aCount;
    return aCount;
  }
  // A redirect's body is dropped by seeking back to 0: start again.
  int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) override {
    if (aOrigin == soBeginning && aOffset == 0 && FWritten > 0 && !FCall.FRequest.on_data) {
      FCall.FResponse.body.clear();
      FWritten = 0;
    }
    return FWritten;
  }
  int64_t Size() const override { return FWritten; }
  void SetSize(int64_t aSize) override {
    if (aSize == 0 && !FCall.FRequest.on_data) {
      FCall.FResponse.body.clear();
      FWritten = 0;
    }
  }

 private:
  TCall& FCall;
  int64_t FWritten = 0;
};

// The failure of an exchange as fetch --http1.1 names it.
errc NameFailure(std::exception_ptr aError, bool aConnected, std::string& aMessage) {
  try {
    std::rethrow_exception(aError);
  } catch (const EIdHTTPTooManyRedirects& e) {
    aMessage = e.what();
    return errc::too_many_redirects;
  } catch (const EIdUnknownProtocol& e) {
    aMessage = e.what();
    return errc::unsupported_protocol;
  } catch (const EIdHTTPIncompleteBody& e) {
    aMessage = "Transfer closed with outstanding read data remaining";
    return errc::partial_file;
  } catch (const EIdHTTPResponseError& e) {
    aMessage = std::string("Failure when receiving data from the peer: ") + e.what();
    return errc::recv_error;
  } catch (const EIdReadTimeout& e) {
    aMessage = std::string("Operation timed out: ") + e.what();
    return errc::operation_timedout;
  } catch (const EIdSocketError& e) {
    if (aConnected) {
      aMessage = std::string("Recv failure: ") + e.what();
      return errc::recv_error;
    }
    return ConnectFailureCode(e, "", aMessage);
  } catch (const std::exception& e) {
    const errc code = ConnectFailureCode(e, "", aMessage);
    if (code == errc::couldnt_connect && aConnected) {
      aMessage = std::string("Failure when receiving data from the peer: ") + e.what();
      return errc::recv_error;
    }
    return code;
  }
}

}  // namespace

struct THTTP1Origin::TState {
  TIdHTTP Http;
  TIdSSLIOHandlerSocketOpenSSL TLS;
};

THTTP1Origin::THTTP1Origin(Session::Impl* aSession)
    : FSession(aSession), FState(std::make_unique<TState>()) {
  const Options& o = aSession->FOptions;
  TIdHTTP& http = FState->Http;
  TIdSSLIOHandlerSocketOpenSSL& tls = FState->TLS;
  tls.SSLOptions().SetMode(sslmClient);
  tls.SSLOptions().SetRootCertFile(o.ca_file);
  if (!o.verify) tls.SSLOptions().SetVerifyMode({});
  http.SetIOHandler(&tls);
  http.SetHandleRedirects(o.follow_redirects);
  http.SetRedirectMaximum(o.max_redirects);
  http.SetKeepCredentialsOnRedirect(o.keep_credentials_on_redirect);
  http.SetHTTPOptions({hoForceEncodeParams, hoNoProtocolErrorException, hoWantProtocolErrorContent});
  if (o.connect_timeout.count() > 0) http.SetConnectTimeout(static_cast<int>(o.connect_timeout.count()));
  FThread = std::thread([this] { Run(); });
}

THTTP1Origin::~THTTP1Origin() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStop = true;
  }
  FWake.notify_all();
  // An exchange under way ends when its socket goes.
  try {
    if (FState->Http.Socket() && FState->Http.Socket()->Binding())
      ::shutdown(FState->Http.Socket()->Binding()->Handle(), SHUT_RDWR);
  } catch (...) {
  }
  if (FThread.joinable()) FThread.join();
}

void THTTP1Origin::Queue(std::shared_ptr<TCall> aCall) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FCalls.push_back(std::move(aCall));
  }
  FWake.notify_one();
}

void THTTP1Origin::Run() {
  for (;;) {
    std::shared_ptr<TCall> call;
    {
      std::unique_lock<std::mutex> lock(FLock);
      FWake.wait(lock, [this] { return FStop || !FCalls.empty(); });
      if (FStop) return;
      call = std::move(FCalls.front());
      FCalls.pop_front();
    }
    if (!call->FEnded.load()) Exchange(*call);
  }
}

void THTTP1Origin::Exchange(TCall& aCall) {
  const Options& o = FSession->FOptions;
  TIdHTTP& http = FState->Http;
  TIdHTTPRequest& r = http.Request();
  r.SetAccept("*/*");
  r.SetUserAgent(UserAgentOf(o));
  r.SetContentType("");
  r.CustomHeaders().Clear();
  auto add = [&](const std::string& aName, const std::string& aValue) {
    std::string name = aName;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "accept") r.SetAccept(aValue);
    else if (name == "user-agent") r.SetUserAgent(aValue);
    else if (name == "content-type") r.SetContentType(aValue);
    else if (name != "host" && !name.empty()) r.CustomHeaders().AddValue(aName, aValue);
  };
  for (const auto& [n, v] : aCall.FHeaders) add(n, v);  // the Session's and the call's
  const auto timeout = aCall.FRequest.timeout.count() > 0 ? aCall.FRequest.timeout : o.timeout;
  http.SetReadTimeout(timeout.count() > 0 ? static_cast<int>(timeout.count()) : 0);
  bool connected = false;
  http.OnConnected = [&](TObject*) {
    connected = true;
    aCall.FResponse.timings.connect = std::chrono::duration_cast<std::chrono::microseconds>(
        TClock::now() - aCall.FStart);
  };
  std::shared_ptr<TStream> body;
  TSinkStream sink(aCall);
  aCall.FResponse.body.clear();
  try {
    body = MakeBodyStream(aCall.FRequest.body, FSession);
    http.PerformRequest(aCall.FMethod, aCall.FURL, body.get(), &sink, {});
  } catch (...) {
    std::string message;
    const errc code = NameFailure(std::current_exception(), connected, message);
    try {
      http.Disconnect();
    } catch (...) {
    }
    FSession->Fail(aCall, code, message);
    return;
  }
  Response& resp = aCall.FResponse;
  resp.status = http.ResponseCode();
  resp.http_version = "1.1";
  resp.redirects += http.RedirectCount();  // after those of earlier origins
  resp.headers.clear();
  for (const std::string& line : http.Response().RawHeaders()) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    resp.headers.emplace_back(std::move(name), line.substr(v));
  }
  aCall.FURL = http.URL().GetFullURI();
  resp.url = aCall.FURL;
  resp.timings.total =
      std::chrono::duration_cast<std::chrono::microseconds>(TClock::now() - aCall.FStart);
  if (aCall.FRequest.raise_for_status && resp.status >= 400) {
    FSession->Fail(aCall, errc::http_returned_error,
                   "The requested URL returned error: " + std::to_string(resp.status));
    return;
  }
  FSession->Finish(aCall, std::move(resp));
}

}  // namespace halyard::detail
