// The Session: client components per origin, the calls in flight, and the four ways to call
// over one path (start a call, end it exactly once through its completion function).
//
// A call is known by a number (its tag) from the moment it is made; each hop submitted to a
// client component is known there by the identifier Submit returns (TCall::FRequestId).
//
// Locks: Impl::FLock guards the call table, the clients and the closed flag; a client's
// FTagLock is a leaf taken after it. None is held while a completion function, a trace hook
// or a call of the component runs.
#include "halyard/session_impl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "halyard/auth.h"
#include "halyard/failures.h"
#include "halyard/http1.h"
#include "halyard/streams.h"

namespace halyard {

// ------------------------------------------------------------------ errors and headers

namespace {

class TCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "halyard"; }
  std::string message(int aValue) const override {
    if (const char* text = detail::FailureText(aValue)) return text;
    return "error " + std::to_string(aValue);
  }
};

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

const std::error_category& category() noexcept {
  static const TCategory c;
  return c;
}

std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), category()}; }

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (SameText(n, name)) return v;
  return std::nullopt;
}

namespace detail {

std::string Printable(const std::string& aText) {
  std::string out;
  for (unsigned char ch : aText)
    if (ch < 0x20 || ch == 0x7F) {
      static const char kHex[] = "0123456789ABCDEF";
      out += ch == '\r' ? "\\r" : ch == '\n' ? "\\n" : std::string("\\x") + kHex[ch >> 4] + kHex[ch & 15];
    } else {
      out += static_cast<char>(ch);
    }
  return out;
}

// ------------------------------------------------------------------ URLs

bool SplitURL(const std::string& aURL, TURL& aParts) {
  // Split over views of aURL: each part is copied once, into its field.
  const std::string_view url(aURL);
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  aParts.Scheme.assign(url.substr(0, scheme));
  for (char& ch : aParts.Scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const size_t from = scheme + 3;
  const size_t end = url.find_first_of("/?#", from);
  std::string_view authority = url.substr(from, end == std::string_view::npos ? end : end - from);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  aParts.Port = aParts.Scheme == "http" ? 80 : 443;
  std::string_view host, port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  aParts.Host.assign(host);
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    int value = 0;
    for (char ch : port) value = value * 10 + (ch - '0');
    if (value <= 0 || value > 65535) return false;
    aParts.Port = value;
  }
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (rest.empty() || rest[0] != '/') {
    aParts.PathAndQuery.assign(1, '/');
    aParts.PathAndQuery.append(rest);
  } else {
    aParts.PathAndQuery.assign(rest);
  }
  return true;
}

std::string ResolveLocation(const std::string& aBase, const std::string& aLocation) {
  if (aLocation.find("://") != std::string::npos &&
      aLocation.find("://") < aLocation.find_first_of("/?#"))
    return aLocation;
  TURL base;
  if (!SplitURL(aBase, base)) return aLocation;
  const std::string host = base.Host.find(':') != std::string::npos ? "[" + base.Host + "]" : base.Host;
  const std::string origin = base.Scheme + "://" + host + ":" + std::to_string(base.Port);
  if (aLocation.rfind("//", 0) == 0) return base.Scheme + ":" + aLocation;
  if (!aLocation.empty() && aLocation[0] == '/') return origin + aLocation;
  std::string path = base.PathAndQuery.substr(0, base.PathAndQuery.find('?'));
  if (!aLocation.empty() && aLocation[0] == '?') return origin + path + aLocation;
  path.resize(path.rfind('/') + 1);
  // Dot segments of a relative reference ("../x").
  std::string joined = path + aLocation, out;
  std::vector<std::string> segments;
  size_t i = 1;
  const size_t query = joined.find('?');
  const std::string tail = query == std::string::npos ? "" : joined.substr(query);
  joined = joined.substr(0, query);
  while (i <= joined.size()) {
    size_t slash = joined.find('/', i);
    if (slash == std::string::npos) slash = joined.size();
    const std::string seg = joined.substr(i, slash - i);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      if (slash == joined.size()) segments.emplace_back();
    } else if (seg != ".") {
      segments.push_back(seg);
    } else if (slash == joined.size()) {
      segments.emplace_back();
    }
    i = slash + 1;
  }
  for (const auto& s : segments) out += "/" + s;
  if (out.empty()) out = "/";
  return origin + out + tail;
}

}  // namespace detail

// ------------------------------------------------------------------ the session's state

using detail::TCall;
using detail::TSessionClient;
using detail::TClock;

Session::Impl::Impl(Options aOptions) : FOptions(std::move(aOptions)) {
  if (FOptions.max_connections_per_origin < 1) FOptions.max_connections_per_origin = 1;
  FSetup = detail::CheckConnectOptions(FOptions);
  if (!FOptions.trace_file.empty()) {
    FLog = std::make_unique<TIdLogFile>();
    FLog->SetReplaceCRLF(false);
    FLog->SetFilename(FOptions.trace_file);
    try {
      FLog->SetActive(true);
    } catch (const std::exception& E) {
      throw Error(errc::write_error, "The trace file " + FOptions.trace_file +
                                         " cannot be written: " + E.what());
    }
  }
}

Session::Impl::~Impl() { Close(); }

std::vector<std::shared_ptr<TCall>> Session::Impl::CallsOf(TSessionClient* aClient) {
  std::vector<std::shared_ptr<TCall>> calls;
  std::lock_guard<std::mutex> lock(FLock);
  for (auto& [tag, call] : FCalls)
    if (call->FClient == aClient) calls.push_back(call);
  return calls;
}

namespace {
thread_local const Session::Impl* tOwnThread = nullptr;

std::string WhatOf(std::exception_ptr aError) {
  try {
    std::rethrow_exception(aError);
  } catch (const std::exception& E) {
    return E.what();
  } catch (...) {
    return "an exception that is no std::exception";
  }
}
}  // namespace

detail::TOwnThread::TOwnThread(const Session::Impl* aSession) : FPrevious(tOwnThread) {
  tOwnThread = aSession;
}
detail::TOwnThread::~TOwnThread() { tOwnThread = FPrevious; }
bool detail::TOwnThread::On(const Session::Impl* aSession) {
  return aSession && tOwnThread == aSession;
}

void Session::Impl::Assign(TCall& aCall, TSessionClient* aClient) {
  if (aCall.FClient == aClient) return;
  if (TSessionClient* was = aCall.FClient; was && --was->FActive == 0) {
    was->FIdleSince = TClock::now();
    FJanitorWake.notify_all();
  }
  if (aClient) ++aClient->FActive;
  aCall.FClient = aClient;
}

std::vector<std::shared_ptr<TCall>> Session::Impl::TakeWaiting(TSessionClient* aClient) {
  std::vector<std::shared_ptr<TCall>> waiting;
  for (auto it = FCold.begin(); it != FCold.end(); ++it)
    if (it->second.Client == aClient) {
      waiting = std::move(it->second.Waiting);
      FCold.erase(it);
      break;
    }
  return waiting;
}

void Session::Impl::Settled(TSessionClient* aClient) {
  std::vector<std::shared_ptr<TCall>> waiting;
  {
    std::lock_guard<std::mutex> lock(FLock);
    waiting = TakeWaiting(aClient);
  }
  for (auto& call : waiting) Start(call);
}

void Session::Impl::Finish(TCall& aCall, Result<Response> aResult) {
  if (aCall.FEnded.exchange(true)) return;
  std::vector<std::shared_ptr<TCall>> waiting;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FCalls.erase(aCall.FTag);
    // The scout of an origin still unknown ended (cancelled, timed out) before its
    // connection told: the calls that waited for it go on by themselves.
    if (auto cold = FCold.find(aCall.FOrigin); cold != FCold.end() && cold->second.Scout == aCall.FTag) {
      waiting = std::move(cold->second.Waiting);
      FCold.erase(cold);
    }
    Assign(aCall, nullptr);
  }
  for (auto& call : waiting) Start(call);
  aCall.ReportProgress(true);
  Callback done = std::move(aCall.FDone);
  if (!done) return;
  detail::TOwnThread own(this);
  try {
    done(std::move(aResult));
  } catch (...) {
    // Nobody called this function to hear of it: as with an exception leaving a thread's
    // function, the program ends, with the reason on standard error.
    std::fprintf(stderr, "halyard: a completion callback threw: %s\n",
                 WhatOf(std::current_exception()).c_str());
    std::terminate();
  }
}

bool Session::Impl::TakePiece(TCall& aCall, std::string_view aPiece) {
  if (aCall.FDropBody) return true;  // a redirect's own body is not the answer
  aCall.Downloaded(static_cast<long long>(aPiece.size()));
  if (aCall.FDecoder) {
    // Decoded in runs as they come, each taken at once: what one piece inflates to is never
    // held whole, and a kept body stops at Options::max_decoded_size.
    bool taken = true;
    try {
      aCall.FDecoder->DecodeTo(reinterpret_cast<const uint8_t*>(aPiece.data()), aPiece.size(),
                               [&](const uint8_t* aData, size_t aLength) {
                                 return taken = TakeDecoded(aCall, std::string_view(
                                     reinterpret_cast<const char*>(aData), aLength));
                               });
    } catch (const std::exception& E) {
      Fail(aCall, errc::bad_content_encoding,
           std::string("Error while processing content unencoding: ") + E.what());
      return false;
    }
    return taken;
  }
  return TakeDecoded(aCall, aPiece);
}

bool Session::Impl::TakeDecoded(TCall& aCall, std::string_view aPiece) {
  if (!aCall.FRequest.on_data) {
    const size_t bound = aCall.FDecoder ? FOptions.max_decoded_size : 0;
    bool within = true;
    aCall.Change([&](Response& r) {
      within = bound == 0 || r.body.size() + aPiece.size() <= bound;
      if (within) r.body.append(aPiece);
    });
    if (!within)
      Fail(aCall, errc::too_large,
           "The decoded body would be larger than the bound of " + std::to_string(bound) +
               " octets (Options::max_decoded_size)");
    return within;
  }
  std::string thrown;
  {
    detail::TOwnThread own(this);
    try {
      aCall.FRequest.on_data(aPiece);
      return true;
    } catch (...) {
      thrown = WhatOf(std::current_exception());
    }
  }
  Fail(aCall, errc::write_error, "Failure writing output to destination: " + thrown);
  return false;
}

void Session::Impl::Fail(TCall& aCall, errc aCode, const std::string& aMessage) {
  if (RetryFailure(aCall, aCode, aMessage)) return;
  // One line, whatever the layers below put into their messages (as halyard fetch shows it).
  std::string line;
  for (size_t i = 0; i < aMessage.size(); ++i) {
    if (aMessage[i] == '\r') continue;
    if (aMessage[i] == '\n') {
      if (i + 1 < aMessage.size()) line += line.empty() || line.back() == '.' ? " " : ": ";
      continue;
    }
    line += aMessage[i];
  }
  Finish(aCall, Error(aCode, line, aCall.Partial()));
}

void Session::Impl::FailClient(TSessionClient* aClient, errc aCode, const std::string& aMessage) {
  std::vector<std::shared_ptr<TCall>> failed;
  {
    std::lock_guard<std::mutex> lock(FLock);
    for (auto& [tag, call] : FCalls)
      if (call->FClient == aClient) failed.push_back(call);
    TakeWaiting(aClient);  // those waiting for its connection are routed to it: they end too
  }
  for (auto& call : failed) Fail(*call, aCode, aMessage);
}

void Session::Impl::Close() {
  std::vector<std::shared_ptr<TCall>> open;
  std::map<std::string, std::vector<std::unique_ptr<TSessionClient>>> clients;
  std::map<std::string, std::unique_ptr<detail::THTTP1Origin>> http1;
  std::vector<std::shared_ptr<TqelIOLoop>> loops;
  std::thread janitor;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FClosed = true;
    for (auto& [tag, call] : FCalls) open.push_back(call);
    FCold.clear();
    clients.swap(FClients);
    http1.swap(FHTTP1);
    loops.swap(FLoops);
    janitor.swap(FJanitorThread);
  }
  FJanitorWake.notify_all();
  for (auto& call : open) Fail(*call, errc::session_closed, "The session was closed.");
  // The components close their connections as they go; the loops end once none is left.
  auto stop = [](auto& aJanitor, auto& aClients, auto& aHTTP1, auto& aLoops) {
    if (aJanitor.joinable()) aJanitor.join();
    aClients.clear();
    aHTTP1.clear();
    for (auto& loop : aLoops) loop->Stop();
    aLoops.clear();
  };
  if (!detail::TOwnThread::On(this)) {
    stop(janitor, clients, http1, loops);
    return;
  }
  // Closed from one of its own threads (a callback): that thread cannot wait for itself, so
  // another one stops them once it has returned. The state stays until then, as they use it.
  std::thread([self = shared_from_this(), stop, janitor = std::move(janitor),
               clients = std::move(clients), http1 = std::move(http1),
               loops = std::move(loops)]() mutable { stop(janitor, clients, http1, loops); })
      .detach();
}

void Session::Impl::Janitor() {
  std::unique_lock<std::mutex> lock(FLock);
  while (!FClosed) {
    const auto now = TClock::now();
    auto next = TClock::time_point::max();
    std::vector<std::unique_ptr<TSessionClient>> idle;
    // Calls waiting for their origin's first connection end at their deadlines (from their
    // start, as the component's own time-out would have ended them).
    auto timeoutOf = [this](const TCall& aCall) {
      return aCall.FRequest.timeout.count() > 0 ? aCall.FRequest.timeout : FOptions.timeout;
    };
    // Retries that are due start now, outside the lock.
    std::vector<std::shared_ptr<TCall>> due;
    std::erase_if(FDelayed, [&](const auto& aDelayed) {
      if (aDelayed.first <= now) due.push_back(aDelayed.second);
      else next = std::min(next, aDelayed.first);
      return aDelayed.first <= now;
    });
    if (!due.empty()) {
      lock.unlock();
      for (auto& call : due) {
        call->FRetryPending.store(false);
        Start(call);
      }
      lock.lock();
      continue;
    }
    std::vector<std::shared_ptr<TCall>> overdue;
    for (auto& [origin, cold] : FCold)
      std::erase_if(cold.Waiting, [&](const std::shared_ptr<TCall>& aCall) {
        const auto timeout = timeoutOf(*aCall);
        if (timeout.count() <= 0) return false;
        if (aCall->FStart + timeout <= now) {
          overdue.push_back(aCall);
          return true;
        }
        next = std::min(next, aCall->FStart + timeout);
        return false;
      });
    if (!overdue.empty()) {
      lock.unlock();
      for (auto& call : overdue)
        Fail(*call, errc::operation_timedout,
             "The request timed out after " + std::to_string(timeoutOf(*call).count()) + " ms.");
      lock.lock();
      continue;
    }
    if (FOptions.idle_timeout.count() > 0) {
      for (auto& [origin, slot] : FClients)
        for (auto it = slot.begin(); it != slot.end();) {
          TSessionClient* c = it->get();
          const auto due = c->FIdleSince + FOptions.idle_timeout;
          if (c->FActive == 0 && due <= now) {
            // No call waits for it either: an origin it was learning is learnt anew.
            std::erase_if(FCold, [c](const auto& aCold) { return aCold.second.Client == c; });
            idle.push_back(std::move(*it));
            it = slot.erase(it);
            continue;
          }
          if (c->FActive == 0) next = std::min(next, due);
          ++it;
        }
    }
    std::erase_if(FClients, [](const auto& aSlot) { return aSlot.second.empty(); });
    if (!idle.empty()) {
      // No call is routed to them any more: they stop their threads outside the lock.
      lock.unlock();
      idle.clear();
      lock.lock();
      continue;
    }
    if (next == TClock::time_point::max())
      FJanitorWake.wait(lock);
    else
      FJanitorWake.wait_until(lock, next);
  }
}

void Session::Impl::Start(std::shared_ptr<TCall> aCall) {
  TCall& c = *aCall;
  detail::TURL url;
  // A space or control character is refused, not rewritten: it could split the request line.
  if (std::any_of(c.FURL.begin(), c.FURL.end(),
                  [](unsigned char ch) { return ch <= 0x20 || ch == 0x7F; })) {
    Fail(c, errc::url_malformed,
         "URL rejected: Malformed input to a URL function (a space or control character): " +
             detail::Printable(c.FURL));
    return;
  }
  if (!detail::SplitURL(c.FURL, url)) {
    Fail(c, errc::url_malformed, "URL rejected: malformed input to a URL function: " + c.FURL);
    return;
  }
  if (url.Scheme != "http" && url.Scheme != "https") {
    Fail(c, errc::unsupported_protocol, "Protocol \"" + url.Scheme + "\" not supported");
    return;
  }
  static const std::pair<const char*, Th2Methods> kMethods[] = {
      {"GET", h2meGet},         {"HEAD", h2meHead},       {"POST", h2mePost},
      {"PUT", h2mePut},         {"PATCH", h2mePatch},     {"DELETE", h2meDelete},
      {"OPTIONS", h2meOptions}, {"TRACE", h2meTrace},     {"CONNECT", h2meConnect}};
  bool known = false;
  Th2Methods method = h2meGet;
  for (const auto& [name, m] : kMethods)
    if (c.FMethod == name) {
      method = m;
      known = true;
    }
  // Another method (a token: Unsafe refused the rest) goes by its name, its answer read as a
  // GET's or, with a body, a POST's.
  if (!known && !std::holds_alternative<std::monostate>(c.FRequest.body)) method = h2mePost;
  const std::string host = url.Host.find(':') != std::string::npos ? "[" + url.Host + "]" : url.Host;
  const std::string origin = url.Scheme + "://" + host + ":" + std::to_string(url.Port);
  c.FWireURL = origin + url.PathAndQuery;
  c.FOrigin = origin;
  // Credentials go only to the origin first asked (host names compared without case).
  std::string key = origin;
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (c.FFirstOrigin.empty()) c.FFirstOrigin = key;
  const bool credentials = FOptions.keep_credentials_on_redirect || key == c.FFirstOrigin;
  c.FHeaders.clear();
  // Cookies in one field, the caller's first, then those the call's servers set for this URL.
  std::string cookies;
  size_t cookieAt = std::string::npos;
  const Auth& auth = AuthOf(c);
  for (const Headers* list : {&FOptions.headers, &c.FRequest.headers})
    for (const auto& field : *list) {
      const bool cookie = SameText(field.first, "cookie");
      // Credentials given as Auth replace an authorization field.
      if (auth.scheme != Auth::Scheme::none && SameText(field.first, "authorization")) continue;
      if (!credentials && (cookie || SameText(field.first, "authorization"))) continue;
      if (key != c.FFirstOrigin && SameText(field.first, "host")) continue;  // the caller's server only
      if (!cookie) {
        c.FHeaders.push_back(field);
        continue;
      }
      if (cookieAt == std::string::npos) cookieAt = c.FHeaders.size();
      if (!field.second.empty()) cookies += (cookies.empty() ? "" : "; ") + field.second;
    }
  if (const std::string jar = c.CookiesFor(c.FURL); !jar.empty()) {
    if (cookieAt == std::string::npos) cookieAt = c.FHeaders.size();
    cookies += (cookies.empty() ? "" : "; ") + jar;
  }
  if (cookieAt != std::string::npos)
    c.FHeaders.insert(c.FHeaders.begin() + static_cast<std::ptrdiff_t>(cookieAt), {"cookie", cookies});
  if (credentials && auth.scheme != Auth::Scheme::none) {
    const std::string field = auth.scheme == Auth::Scheme::digest
                                  ? (c.FDigestFor == c.FURL ? c.FDigest : std::string())
                                  : detail::AuthField(auth);
    if (!field.empty()) c.FHeaders.emplace_back("authorization", field);
  }
  c.FDecode = FOptions.decompress && !find_header(c.FHeaders, "accept-encoding");
  if (c.FDecode) c.FHeaders.emplace_back("accept-encoding", "gzip, deflate, br, zstd");
  // HTTP/1.1 without asking the server: chosen by the options for this scheme.
  const HttpVersion version = FOptions.http_version;
  const bool onlyHTTP1 = version == HttpVersion::http1_1 ||
                         (version == HttpVersion::http2_tls && url.Scheme == "http");
  TSessionClient* client = nullptr;
  detail::THTTP1Origin* http1 = nullptr;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FClosed) {
      // Not registered: ends here.
    } else if (c.FEnded.load()) {
      return;  // ended while it waited (cancelled, timed out): not registered again
    } else if (auto h = FHTTP1.find(origin); h != FHTTP1.end() || onlyHTTP1) {
      auto& slot = FHTTP1[origin];
      if (!slot) slot = std::make_unique<detail::THTTP1Origin>(this);
      http1 = slot.get();
      FCalls[c.FTag] = aCall;
      Assign(c, nullptr);
    } else if (auto cold = FCold.find(origin); cold != FCold.end() && cold->second.Scout != c.FTag) {
      // Its protocol is being learnt: the call waits for that (see TCold), at most until its
      // time-out, which the janitor keeps.
      cold->second.Waiting.push_back(aCall);
      FCalls[c.FTag] = aCall;
      Assign(c, cold->second.Client);
      if (!FJanitorThread.joinable()) FJanitorThread = std::thread([this] { Janitor(); });
      FJanitorWake.notify_all();
      return;
    } else if (cold != FCold.end()) {
      // The scout sent again (its connection ended before it went out): the same client.
      client = cold->second.Client;
      FCalls[c.FTag] = aCall;
      Assign(c, client);
    } else {
      auto& slot = FClients[origin];
      const bool first = slot.empty();
      if (slot.size() < static_cast<size_t>(FOptions.max_connections_per_origin)) {
        slot.push_back(NewClient(url));
        client = slot.back().get();
        if (FOptions.idle_timeout.count() > 0 && !FJanitorThread.joinable())
          FJanitorThread = std::thread([this] { Janitor(); });
      } else {
        client = slot[FNextClient++ % slot.size()].get();
      }
      if (first) FCold[origin] = {client, c.FTag, {}};  // this call is its scout
      FCalls[c.FTag] = aCall;
      Assign(c, client);
    }
  }
  if (http1) {
    http1->Queue(aCall);
    return;
  }
  if (!client) {
    Fail(c, errc::session_closed, "The session was closed.");
    return;
  }
  // Made here, not for HTTP/1.1 origins: their client reads the body itself as it sends it.
  std::shared_ptr<TStream> body;
  try {
    body = detail::MakeBodyStream(c.FRequest.body, this);
  } catch (const std::exception& E) {
    Fail(c, errc::read_error, E.what());
    return;
  }
  c.FBody = body;
  client->Queue(aCall, method, known ? std::string() : c.FMethod, std::move(body));
}

std::unique_ptr<TSessionClient> Session::Impl::NewClient(const detail::TURL& aOrigin) {
  auto client = std::make_unique<TSessionClient>(this, aOrigin);
  if (FLoops.empty()) {
    const int wanted = FOptions.io_threads > 0
                           ? FOptions.io_threads
                           : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 0; i < wanted; ++i) FLoops.push_back(TqelIOLoop::Start("halyard io"));
  }
  client->SetIOLoop(FLoops[FNextLoop++ % FLoops.size()]);
  client->SetTLS(aOrigin.Scheme == "https");
  if (aOrigin.Host.find(':') != std::string::npos) client->SetIPVersion(Id_IPv6);
  if (FOptions.connect_timeout.count() > 0)
    client->SetConnectTimeout(static_cast<int>(FOptions.connect_timeout.count()));
  TqelTCPTLS_Options* tls = client->TLSOptions();
  tls->SetVerifyCertificate(FOptions.verify);
  tls->SetRootCertFile(FOptions.ca_file);
  tls->SetIOHandler(FOptions.tls_provider == TlsProvider::gnutls ? iohSChannel : iohOpenSSL);
  // HTTP/1.1 offered after h2: a server that picks it is then asked through the HTTP/1.1 client.
  if (TStringList* alpn = tls->ALPNProtocols(); alpn && alpn->IndexOf("http/1.1") < 0) {
    if (alpn->IndexOf("h2") < 0) alpn->Add("h2");
    alpn->Add("http/1.1");
  }
  client->UseProxy(detail::ProxyFor(FOptions, aOrigin.Scheme, aOrigin.Host, aOrigin.Port));
  client->OnSSLAfterCreateHandler = [this](TObject*, TwsSSLHandler,
                                           TIdSSLIOHandlerSocketBase* aHandler) {
    if (aHandler) detail::ConfigureTLS(*aHandler, FOptions, FSetup);
  };
  return client;
}

bool Session::Impl::Follows(int aStatus, const Headers& aHeaders) const {
  return FOptions.follow_redirects &&
         (aStatus == 301 || aStatus == 302 || aStatus == 303 || aStatus == 307 || aStatus == 308) &&
         !find_header(aHeaders, "location").value_or("").empty();
}

void Session::Impl::Answer(const std::shared_ptr<TCall>& aCall) {
  TCall& c = *aCall;
  const Response& r = c.FResponse;  // changed by this thread alone (see TCall::FStateLock)
  const int s = r.status;
  if (Follows(s, r.headers)) {
    if (r.redirects >= FOptions.max_redirects) {
      Fail(c, errc::too_many_redirects,
           "Maximum (" + std::to_string(FOptions.max_redirects) + ") redirects followed");
      return;
    }
    std::string next = detail::ResolveLocation(c.FURL, r.header("location"));
    // Spaces, as browsers and curl send them in a location, are escaped; other control
    // characters are refused when the hop starts.
    for (size_t at; (at = next.find(' ')) != std::string::npos;) next.replace(at, 1, "%20");
    if (detail::TURL to; detail::SplitURL(next, to) && to.Scheme != "http" && to.Scheme != "https") {
      Fail(c, errc::unsupported_protocol,
           "Unsupported protocol \"" + to.Scheme + "\" in the redirect to " + next);
      return;
    }
    if (s == 303 || ((s == 301 || s == 302) && c.FMethod == "POST")) {
      if (c.FMethod != "HEAD") c.FMethod = "GET";
      c.FRequest.body = std::monostate{};
    } else if (auto* p = std::get_if<Producer>(&c.FRequest.body); p && !(p->rewind && p->rewind())) {
      // The body goes again with the method: a producer is never read twice without rewind.
      Fail(c, errc::read_error,
           "The request body cannot be sent again for the redirect: its producer cannot rewind.");
      return;
    }
    c.Emit(&Trace::redirect, c.FHead, c.FMethod, next);
    {
      std::lock_guard<std::mutex> lock(c.FStateLock);
      c.FURL = std::move(next);
      ++c.FResponse.redirects;
      c.FResponse.body.clear();
    }
    if (c.FEnded.load()) return;
    c.NewHop();
    Start(aCall);  // still registered under its tag: a close or a cancel finds it
    return;
  }
  if (AnswerAgain(aCall)) return;  // a Digest challenge answered, or a status tried again
  if (c.FDecoder) {
    try {
      c.FDecoder->Finish();
    } catch (const std::exception& E) {
      Fail(c, errc::bad_content_encoding,
           std::string("Error while processing content unencoding: ") + E.what());
      return;
    }
  }
  c.Change([&](Response& aResponse) {
    aResponse.url = c.FURL;
    aResponse.timings.total = c.Elapsed();
  });
  if (c.FRequest.raise_for_status && s >= 400) {
    Fail(c, errc::http_returned_error, "The requested URL returned error: " + std::to_string(s));
    return;
  }
  Finish(c, c.TakeResponse());
}

// Why a method or header field would break the request apart (CR, LF, NUL; in a method or
// a field name any space or control character, in a name also ':'), or "" when it is sound.
std::string Session::Impl::Unsafe(const Request& aRequest) const {
  auto bad = [](const std::string& aText, bool aToken) {
    return std::any_of(aText.begin(), aText.end(), [aToken](unsigned char ch) {
      return ch == '\r' || ch == '\n' || ch == 0 ||
             (aToken && (ch <= 0x20 || ch == 0x7F || ch == ':'));
    });
  };
  if (aRequest.method.empty() || bad(aRequest.method, true))
    return "Method \"" + detail::Printable(aRequest.method) +
           "\" refused: a method is one word without spaces or control characters.";
  for (const Headers* list : {&FOptions.headers, &aRequest.headers})
    for (const auto& [name, value] : *list) {
      if (bad(name, true))
        return "Header field name \"" + detail::Printable(name) +
               "\" refused: it holds a space, a colon or a control character.";
      if (bad(value, false))
        return "Header field \"" + detail::Printable(name) + "\" refused: its value holds CR, LF or NUL.";
    }
  return "";
}

void Session::Impl::Send(Request aRequest, Callback aDone) {
  auto call = std::make_shared<TCall>();
  call->FSession = this;
  call->FStart = TClock::now();
  call->FRequest = std::move(aRequest);
  call->FURL = call->FRequest.url;
  call->FMethod = call->FRequest.method;
  std::transform(call->FMethod.begin(), call->FMethod.end(), call->FMethod.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  call->FDone = std::move(aDone);
  call->FCookies = FOptions.cookies ? FJar.impl().Manager : std::make_shared<TIdCookieManager>();
  call->FTag = FNextTag.fetch_add(1);
  call->NewHop();
  // Refused before anything is sent, whichever protocol the origin speaks.
  if (const std::string why = Unsafe(call->FRequest); !why.empty()) {
    Fail(*call, errc::bad_argument, why);
    return;
  }
  if (FSetup.Failed()) {
    Fail(*call, FSetup.Code, FSetup.Message);
    return;
  }
  // Credentials that cannot be sent, query parameters.
  if (const std::string why = detail::AuthProblem(AuthOf(*call)); !why.empty()) {
    Fail(*call, errc::bad_argument, why);
    return;
  }
  for (const auto& [name, value] : call->FRequest.params)
    if (name.empty()) {
      Fail(*call, errc::bad_argument, "Query parameter refused: its name is empty.");
      return;
    }
  call->FURL = detail::WithParams(call->FURL, call->FRequest.params);
  if (call->FRequest.stop.stop_possible()) {
    if (call->FRequest.stop.stop_requested()) {
      Fail(*call, errc::cancelled, "The request was cancelled.");
      return;
    }
    std::weak_ptr<TCall> weak = call;
    call->FStop.emplace(call->FRequest.stop, [this, weak] {
      if (auto c = weak.lock()) Cancel(c);
    });
  }
  Start(std::move(call));
}

void Session::Impl::Cancel(const std::shared_ptr<TCall>& aCall) {
  TSessionClient* client = nullptr;
  std::string id;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FCalls.count(aCall->FTag)) return;  // ended already
    client = aCall->FClient;
  }
  // The stream first, while the call still holds its client: the completion function may
  // delete the Session, and with it the client.
  if (const uint64_t id = aCall->FRequestId.exchange(0); client && id) client->Cancel(id);
  Fail(*aCall, errc::cancelled, "The request was cancelled.");
}

void Session::Impl::NotHTTP2(const std::shared_ptr<TCall>& aCall) {
  // Told to speak HTTP/2 without asking: an answer in HTTP/1.1 is no answer (curl's 52).
  if (FOptions.http_version == HttpVersion::http2_prior_knowledge &&
      aCall->FOrigin.rfind("http:", 0) == 0) {
    Fail(*aCall, errc::got_nothing, "the server does not speak HTTP/2 (it answered in HTTP/1.1)");
    return;
  }
  ToHTTP1(aCall);  // the server chose HTTP/1.1
}

void Session::Impl::ToHTTP1(const std::shared_ptr<TCall>& aCall) {
  detail::THTTP1Origin* http1 = nullptr;
  std::vector<std::shared_ptr<TCall>> waiting;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FClosed || !FCalls.count(aCall->FTag)) return;
    auto& slot = FHTTP1[aCall->FOrigin];
    if (!slot) slot = std::make_unique<detail::THTTP1Origin>(this);
    http1 = slot.get();
    Assign(*aCall, nullptr);
    // The calls that waited to learn the origin's protocol go to the pool as well.
    if (auto cold = FCold.find(aCall->FOrigin); cold != FCold.end()) {
      waiting = std::move(cold->second.Waiting);
      FCold.erase(cold);
    }
  }
  http1->Queue(aCall);
  for (auto& call : waiting) Start(call);
}

// ------------------------------------------------------------------ Session

Session::Session(Options options) : FImpl(std::make_shared<Impl>(std::move(options))) {}

Session::~Session() { FImpl->Close(); }

namespace {
// A blocking call on one of the Session's own threads would wait for that thread.
void RefuseOwnThread(const Session::Impl* aSession) {
  if (detail::TOwnThread::On(aSession))
    throw Error(errc::recursive_api_call,
                "A blocking call (get, send) on one of the session's own threads (in a callback) "
                "would wait for itself: use send with a callback, send_async or co_await there.");
}
}  // namespace

Response Session::get(const std::string& url) {
  RefuseOwnThread(FImpl.get());
  Request r;
  r.url = url;
  return send(std::move(r));
}

Response Session::send(Request request) {
  RefuseOwnThread(FImpl.get());
  return send_async(std::move(request)).get();
}

std::future<Response> Session::get_async(const std::string& url) {
  Request r;
  r.url = url;
  return send_async(std::move(r));
}

std::future<Response> Session::send_async(Request request) {
  auto promise = std::make_shared<std::promise<Response>>();
  std::future<Response> future = promise->get_future();
  FImpl->Send(std::move(request), [promise](Result<Response> r) {
    if (r.ok())
      promise->set_value(std::move(r).value());
    else
      promise->set_exception(std::make_exception_ptr(r.error()));
  });
  return future;
}

void Session::send(Request request, Callback done) { FImpl->Send(std::move(request), std::move(done)); }

SendAwaitable Session::async_send(Request request, Executor executor) {
  return SendAwaitable(*this, std::move(request), std::move(executor));
}

CookieJar& Session::cookies() { return FImpl->FJar; }

int Session::connections() const { return FImpl->FConnects.load(); }

std::size_t Session::in_flight() const {
  std::lock_guard<std::mutex> lock(FImpl->FLock);
  return FImpl->FCalls.size();
}

Response get(const std::string& url, Options options) {
  Session session(std::move(options));
  return session.get(url);
}

// ------------------------------------------------------------------ the awaitable

struct SendAwaitable::State {
  std::optional<Result<Response>> Outcome;
};

SendAwaitable::SendAwaitable(Session& session, Request request, Executor executor)
    : FSession(&session), FRequest(std::move(request)), FExecutor(std::move(executor)),
      FState(std::make_shared<State>()) {}

void SendAwaitable::await_suspend(std::coroutine_handle<> handle) {
  // Nothing of this object is touched once the call is made: the coroutine may resume (and
  // destroy it) on another thread before this returns.
  FSession->send(std::move(FRequest),
                 [state = FState, handle, executor = std::move(FExecutor)](Result<Response> r) {
                   state->Outcome.emplace(std::move(r));
                   if (executor)
                     executor([handle] { handle.resume(); });
                   else
                     handle.resume();
                 });
}

Response SendAwaitable::await_resume() { return std::move(*FState->Outcome).value(); }

}  // namespace halyard
