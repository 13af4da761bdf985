// The client component of one origin as the Session uses it: each hop of a call is submitted
// whole, with an observer that carries what the component hears back to the call.
//
// Locks: FTagLock guards the connection's description and the call a connect is made for; it
// is a leaf (nothing else is taken under it), and no observer or trace hook runs under it.

#include "halyard/failures.h"
#include "halyard/frame_watch.h"
#include "halyard/session_impl.h"
#include "halyard/streams.h"
#include "http2/qelHTTP2_Properties.h"
#include "platform/CodePage.h"

namespace halyard::detail {

namespace {

std::chrono::microseconds Since(const TCall& aCall, TClock::time_point aAt) {
  return aAt > aCall.FStart
             ? std::chrono::duration_cast<std::chrono::microseconds>(aAt - aCall.FStart)
             : std::chrono::microseconds(0);
}

Headers ToHeaders(const TqelHTTP2Fields& aFields) { return Headers(aFields.begin(), aFields.end()); }

}  // namespace

// What one submitted hop hears. Calls come in order for one request (see the observer's
// contract); the call stays alive while the component holds this.
class TSessionClient::TObserver : public TqelHTTP2RequestObserver {
 public:
  TObserver(TSessionClient& aClient, std::shared_ptr<TCall> aCall)
      : FClient(aClient), FCall(std::move(aCall)), FTry(FCall->FTry.load()) {}

  // Each write of the request (a resend writes it again, on the next connection).
  void OnWritten(TqelHTTP2RequestId, const TqelHTTP2WriteInfo& aInfo) override {
    TCall& c = *FCall;
    if (Stale()) return;
    FWroteAll = false;
    c.FStream.store(aInfo.Stream);
    ConnectionInfo info = FClient.Connection();
    // The first request written on a connection is the one it was made for (curl's count);
    // a request sent again is written again, on the new connection.
    const bool fresh = aInfo.NewConnection;
    info.reused = !fresh;
    if (fresh)
      c.Change([&](Response& r) {
        Timings& t = r.timings;
        t.name_lookup = Since(c, FClient.FResolvedAt.load());
        t.connect = Since(c, FClient.FConnectedAt.load());
        if (FClient.TLS()) t.tls = Since(c, FClient.FAppConnectedAt.load());
        ++r.info.num_connects;  // counted for the call it carries first, as curl
      });
    c.GotConnection(info);
    if (c.Hooked(&Trace::wrote_headers))
      c.Emit(&Trace::wrote_headers, c.FMethod, c.FURL, ToHeaders(aInfo.Fields));
    if (!c.FBody) WroteAll();
  }

  void OnUploadProgress(TqelHTTP2RequestId, int64_t aSent, int64_t aTotal) override {
    if (Stale()) return;
    FCall->Uploaded(aSent, aTotal);
    if (aTotal >= 0 && aSent >= aTotal) WroteAll();
  }

  void OnHead(TqelHTTP2RequestId, const TqelHTTP2ResponseHead& aHead) override {
    TCall& c = *FCall;
    if (Stale()) return;
    WroteAll();  // a body of unknown size: all of it went before the answer
    c.MarkFirstByte();
    ResponseHead head;
    head.status = aHead.Status;
    head.http_version = "2";
    head.url = c.FURL;
    head.headers = ToHeaders(aHead.Fields);
    head.size = 13 + 2;  // "HTTP/2 200 " and its CR LF, and the blank line, as curl counts
    for (const auto& [name, value] : aHead.Fields)
      head.size += static_cast<long long>(name.size() + value.size()) + 4;  // "name: value" CR LF
    const int status = head.status;
    c.Head(std::move(head));  // kept as the call's last head (FHead), read below
    if (status >= 200)
      c.Change([&](Response& r) {
        r.status = status;
        r.headers = c.FHead.headers;
        r.http_version = "2";
      });
  }

  bool OnData(TqelHTTP2RequestId, const uint8_t* aData, size_t aSize) override {
    TCall& c = *FCall;
    if (Stale()) return false;
    c.MarkFirstByte();
    // False (on_data threw, or the body cannot be decoded) has ended the call: the stream goes.
    return FClient.FSession->TakePiece(
        c, std::string_view(reinterpret_cast<const char*>(aData), aSize));
  }

  void OnComplete(TqelHTTP2RequestId aId, const TqelHTTP2Fields&) override {
    TCall& c = *FCall;
    TqelHTTP2RequestId id = aId;
    c.FRequestId.compare_exchange_strong(id, 0);
    if (Stale()) return;
    FClient.FSession->Answer(FCall);
  }

  void OnFailure(TqelHTTP2RequestId aId, TqelHTTP2RequestFailure aFailure,
                 const std::string& aMessage, std::exception_ptr aCause, bool aWritten) override {
    TCall& c = *FCall;
    TqelHTTP2RequestId id = aId;
    c.FRequestId.compare_exchange_strong(id, 0);
    if (Stale()) return;
    Session::Impl& s = *FClient.FSession;
    if (!aWritten && aFailure == rfConnectionClosed && c.FResends < kMaxResends) {
      // The connection ended (a graceful GOAWAY, say) before the request was written: the
      // server never saw it, so it goes on the next connection.
      ++c.FResends;
      s.Start(FCall);
      return;
    }
    if (aFailure == rfNotHTTP2) {
      s.NotHTTP2(FCall);
      return;
    }
    std::string message = aFailure == rfCancelled ? "The request was cancelled." : aMessage;
    errc code;
    if (aFailure == rfOther && BodyReadFailed(c.FBody.get()))
      code = errc::read_error;  // the producer threw
    else
      code = FClient.FailureOf(c, aFailure, aCause, message);
    s.Fail(c, code, message);
  }

 private:
  // The call has ended, or this hop belongs to an earlier try of it (it was retried).
  bool Stale() const { return FCall->FEnded.load() || FCall->FTry.load() != FTry; }
  void WroteAll() {
    if (FWroteAll || FCall->FStream.load() == 0) return;  // not before the head went
    FWroteAll = true;
    FCall->Emit(&Trace::wrote_request);
  }

  TSessionClient& FClient;
  std::shared_ptr<TCall> FCall;
  const int FTry;  // the call's try this hop belongs to
  bool FWroteAll = false;
};

TSessionClient::TSessionClient(Session::Impl* aSession, const TURL& aOrigin)
    : FSession(aSession), FOrigin(aOrigin) {
  SetNotifyEvents(neNoSync);  // every event on the thread that raises it: no main thread
  SetKeepResponseData(false);  // bodies are taken piece by piece (flat memory)
  Settings().SetEnablePush(false);
  Settings().SetInitialWindowSize(16 << 20);
  OnException = [this](TqelTCPConnection*, const std::exception& E) {
    // The connect failed: the calls waiting for it end too (the submitted ones hear it as well).
    std::string message;
    const errc code = SessionConnectFailure(E, FSession->FOptions.ca_file, message);
    FSession->FailClient(this, code, message);
  };
  SetConnectTrace(MakeConnectTrace());
}


// Why streams and connections end, as the server said it (for the calls' messages), taken
// before the component ends the requests concerned.
void TSessionClient::DoConnectionRSTStream(TqelHTTP2ConnectionClient* Connection,
                                           TqelHTTP2RSTStreamProperty* aReset) {
  if (aReset) {
    std::lock_guard<std::mutex> lock(FTagLock);
    FResets[static_cast<uint32_t>(aReset->StreamIdentifier())] = aReset->ErrorDescription();
  }
  TqelHTTP2Client::DoConnectionRSTStream(Connection, aReset);
}

void TSessionClient::DoConnectionGoAway(TqelHTTP2ConnectionClient* Connection,
                                        TqelHTTP2GoAwayProperty* aGoAway) {
  if (aGoAway && aGoAway->ErrorCode() != 0) GoneAway(*aGoAway);
  TqelHTTP2Client::DoConnectionGoAway(Connection, aGoAway);
}

ConnectionInfo TSessionClient::Connection() const {
  std::lock_guard<std::mutex> lock(FTagLock);
  return FConnection;
}

std::shared_ptr<TCall> TSessionClient::ConnectOwner() const {
  std::lock_guard<std::mutex> lock(FTagLock);
  return FConnectFor.lock();
}

errc TSessionClient::FailureOf(const TCall& aCall, TqelHTTP2RequestFailure aFailure,
                               std::exception_ptr aCause, std::string& aMessage) {
  if (aFailure == rfConnectFailed && aCause) {
    try {
      std::rethrow_exception(aCause);
    } catch (const std::exception& E) {
      return SessionConnectFailure(E, FSession->FOptions.ca_file, aMessage);
    } catch (...) {
    }
  }
  if (aFailure == rfStreamReset) {
    // In curl's words, with the server's reason.
    const uint32_t stream = aCall.FStream.load();
    std::lock_guard<std::mutex> lock(FTagLock);
    if (auto it = FResets.find(stream); it != FResets.end()) {
      aMessage = "HTTP/2 stream " + std::to_string(stream) + " was reset: " + it->second;
      FResets.erase(it);
    }
  }
  return RequestFailureCode(aFailure);
}

void TSessionClient::GoneAway(const TqelHTTP2GoAwayProperty& aGoAway) {
  // A GOAWAY with an error ends the connection with it (curl's 16): no call of it is sent again.
  std::string message = "HTTP/2 connection closed by the server: GOAWAY " + aGoAway.ErrorDescription();
  if (!aGoAway.AdditionalDebugData().empty()) message += " (" + aGoAway.AdditionalDebugData() + ")";
  for (const auto& call : FSession->CallsOf(this)) {
    const TqelHTTP2RequestId id = call->FRequestId.exchange(0);
    if (!id) continue;
    FSession->Fail(*call, errc::http2, message);
    Cancel(id);
  }
}

void TSessionClient::Queue(const std::shared_ptr<TCall>& aCall, Th2Methods aMethod,
                           const std::string& aMethodName, std::shared_ptr<TStream> aBody) {
  TCall& c = *aCall;
  const halyard::Options& o = FSession->FOptions;
  {
    // The first call that waits for a connection is the one it is made for.
    std::lock_guard<std::mutex> lock(FTagLock);
    auto owner = FConnectFor.lock();
    if (!ReadyConnection().get() && (!owner || owner->FEnded.load())) FConnectFor = aCall;
  }
  TqelHTTP2Submission submission;
  submission.Method = aMethod;
  submission.MethodName = aMethodName;
  submission.URL = c.FWireURL;
  submission.Body = std::move(aBody);
  const auto timeout = c.FRequest.timeout.count() > 0 ? c.FRequest.timeout : o.timeout;
  submission.TimeoutMs = static_cast<int>(timeout.count());
  // A later hop (a redirect, a Digest answer, a retry) has what is left of the call's time.
  if (timeout.count() > 0) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - c.FStart);
    submission.TimeoutMs = static_cast<int>(std::max<long long>(1, (timeout - spent).count()));
  }
  submission.FollowRedirects = false;  // every hop is the Session's, so that each head is seen
  // accept, accept-encoding, content-type and user-agent first, then the rest as given.
  std::string accept = "*/*", agent = UserAgentOf(o), type, encoding;
  TqelHTTP2Fields rest;
  for (const auto& [n, v] : c.FHeaders) {
    std::string name = LowerCase(n);
    if (name == "accept") accept = v;
    else if (name == "user-agent") agent = v;
    else if (name == "content-type") type = v;
    else if (name == "accept-encoding") encoding = v;
    else if (name != "host" && !name.empty()) rest.emplace_back(std::move(name), v);  // :authority
  }
  auto first = [&](const char* aName, const std::string& aValue) {
    if (!aValue.empty()) submission.Fields.emplace_back(aName, aValue);
  };
  first("accept", accept);
  first("accept-encoding", encoding);
  first("content-type", type);
  first("user-agent", agent);
  for (auto& field : rest) submission.Fields.push_back(std::move(field));
  c.FStream.store(0);
  const TqelHTTP2RequestId id =
      Submit(std::move(submission), std::make_shared<TObserver>(*this, aCall));
  // Ended already (a URL that does not split): the observer has heard it.
  TqelHTTP2RequestId none = 0;
  if (!c.FEnded.load()) c.FRequestId.compare_exchange_strong(none, id);
}

void TSessionClient::DoConnectedEvent(TObject* Sender) {
  FAppConnectedAt.store(TClock::now());
  ConnectionInfo info;
  info.http_version = "2";
  info.id = FSession->FConnects.fetch_add(1) + 1;
  if (TIdIOHandlerSocket* socket = TCPClient()->Socket())
    if (TIdSocketHandle* b = socket->Binding()) {
      info.remote_ip = b->PeerIP();
      info.remote_port = b->PeerPort();
      info.local_ip = b->IP();
      info.local_port = b->Port();
    }
  FramesOf(info.id);
  {
    std::lock_guard<std::mutex> lock(FTagLock);
    FConnection = std::move(info);
    FConnectFor.reset();
  }
  if (FConnectedAt.load() == TClock::time_point{}) FConnectedAt.store(FAppConnectedAt.load());
  TqelHTTP2Client::DoConnectedEvent(Sender);
  // The connection window as large as the stream windows (the preface is out by now).
  if (auto* c = HTTP2Connection(); c && Settings().InitialWindowSize() > 65535)
    c->OpenConnectionWindow(Settings().InitialWindowSize());
  // HTTP/2 agreed: the calls that waited to learn the origin's protocol go out on it.
  if (ReadyConnection().get()) FSession->Settled(this);
}

}  // namespace halyard::detail
