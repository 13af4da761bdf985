// Another try of a call: the answer to a Digest challenge, and retries after a failure or a
// status that says to come back (Options::retry).
#include <algorithm>
#include <cmath>
#include <random>

#include "halyard/auth.h"
#include "halyard/session_impl.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"

namespace halyard {

using detail::TCall;
using detail::TClock;

namespace {

bool Idempotent(const std::string& aMethod) {
  for (const char* m : {"GET", "HEAD", "OPTIONS", "PUT", "DELETE", "TRACE"})
    if (aMethod == m) return true;
  return false;
}

// A retry-after value (seconds, or an HTTP date) as a wait, or -1 when it says nothing.
std::chrono::milliseconds RetryAfter(const std::string& aValue) {
  const std::string v = Trim(aValue);
  if (v.empty()) return std::chrono::milliseconds(-1);
  if (v.find_first_not_of("0123456789") == std::string::npos)
    return std::chrono::seconds(v.size() > 9 ? 999999999 : std::stol(v));
  const TDateTime when = HttpDateToDateTime(v);
  if (when == 0) return std::chrono::milliseconds(-1);
  const double seconds = DateTimeToUnix(when) - DateTimeToUnix(NowUTC());
  return std::chrono::milliseconds(seconds > 0 ? static_cast<long long>(std::ceil(seconds * 1000))
                                               : 0);
}

// Failures of the caller's own making: trying again would fail the same way.
bool CallersOwn(errc aCode) {
  switch (aCode) {
    case errc::unsupported_protocol:
    case errc::failed_init:
    case errc::url_malformed:
    case errc::write_error:
    case errc::read_error:
    case errc::cancelled:
    case errc::bad_argument:
    case errc::recursive_api_call:
    case errc::ssl_cacert_badfile:
    case errc::session_closed:
      return true;
    default:
      return false;
  }
}

// A body that can be sent again: not a producer without rewind.
bool Rereadable(const TCall& aCall) {
  const auto* p = std::get_if<Producer>(&aCall.FRequest.body);
  return !p || p->rewind;
}

// The wait before aCall's next try (aRetryAfter when the server gave one, else doubled from
// the first, at most max_delay, jittered), or -1 ms when none may start then (after max_time,
// or at or after the call's time-out).
std::chrono::milliseconds RetryWait(const Options& aOptions, const TCall& aCall,
                                    std::chrono::milliseconds aRetryAfter) {
  const Retry& r = aOptions.retry;
  auto wait = r.delay;
  if (!r.fixed_delay)
    for (int i = 0; i < aCall.FRetries && wait < r.max_delay; ++i) wait *= 2;
  wait = std::min(wait, r.max_delay);
  if (r.jitter && wait.count() > 1) {
    static thread_local std::mt19937 random{std::random_device{}()};
    wait = wait / 2 + std::chrono::milliseconds(std::uniform_int_distribution<long long>(
                          0, wait.count() - wait.count() / 2)(random));
  }
  if (aRetryAfter.count() >= 0) wait = std::min(aRetryAfter, r.max_delay);
  const auto at = TClock::now() + wait;
  const auto timeout =
      aCall.FRequest.timeout.count() > 0 ? aCall.FRequest.timeout : aOptions.timeout;
  if ((r.max_time.count() > 0 && at > aCall.FStart + r.max_time) ||
      (timeout.count() > 0 && at >= aCall.FStart + timeout))
    return std::chrono::milliseconds(-1);
  return wait;
}

}  // namespace

const Auth& Session::Impl::AuthOf(const TCall& aCall) const {
  return aCall.FRequest.auth ? *aCall.FRequest.auth : FOptions.auth;
}

bool Session::Impl::Again(TCall& aCall, const ResponseHead& aHead) {
  TCall& c = aCall;
  c.FAgain = TCall::TAgain::none;
  // Credentials go to the origin first asked only (see Start), unless kept on redirects. A
  // challenge is answered once per URL; one this client cannot answer leaves the 401 the
  // response.
  if (aHead.status == 401 && AuthOf(c).scheme == Auth::Scheme::digest && c.FDigestFor != c.FURL &&
      (FOptions.keep_credentials_on_redirect || LowerCase(c.FOrigin) == c.FFirstOrigin)) {
    detail::TURL url;
    std::string field;
    if (detail::SplitURL(c.FURL, url)) {
      try {
        field = detail::DigestAnswer(AuthOf(c), aHead.headers, c.FMethod, url.PathAndQuery);
      } catch (const std::exception&) {
        // no random octets or digest: not answered
      }
    }
    if (!field.empty()) {
      c.FDigest = std::move(field);
      c.FDigestFor = c.FURL;
      c.FAgain = TCall::TAgain::digest;
      return true;
    }
  }
  const Retry& r = FOptions.retry;
  if (c.FRetries >= r.count ||
      std::find(r.statuses.begin(), r.statuses.end(), aHead.status) == r.statuses.end() ||
      !(r.non_idempotent || r.all_errors || Idempotent(c.FMethod)) || !Rereadable(c))
    return false;
  const auto after = aHead.status == 429 || aHead.status == 503
                         ? RetryAfter(find_header(aHead.headers, "retry-after").value_or(""))
                         : std::chrono::milliseconds(-1);
  c.FRetryWait = RetryWait(FOptions, c, after);
  if (c.FRetryWait.count() < 0) return false;  // too late for another try: this is the answer
  c.FAgain = TCall::TAgain::retry;
  return true;
}

bool Session::Impl::AnswerAgain(const std::shared_ptr<TCall>& aCall) {
  TCall& c = *aCall;
  const TCall::TAgain again = std::exchange(c.FAgain, TCall::TAgain::none);
  if (again == TCall::TAgain::none) return false;
  if (auto* p = std::get_if<Producer>(&c.FRequest.body); p && !(p->rewind && p->rewind())) {
    Fail(c, errc::read_error, "The request body cannot be sent again: its producer cannot rewind.");
    return true;
  }
  if (again == TCall::TAgain::retry) {
    if (!TryAgain(aCall, "HTTP error", c.FRetryWait))
      Fail(c, errc::session_closed, "The session was closed.");
    return true;
  }
  // The Digest answer (worked out with the head) goes with the next hop.
  c.Change([](Response& r) { r.body.clear(); });
  c.NewHop();
  Start(aCall);
  return true;
}

bool Session::Impl::RetryFailure(TCall& aCall, errc aCode, const std::string& aMessage) {
  TCall& c = aCall;
  const Retry& r = FOptions.retry;
  // (A cancel or a close may come from another thread than the one carrying the call: they
  // are refused before its state is read.)
  if (CallersOwn(aCode)) return false;
  if (c.FRetryPending.load()) return true;  // the same try's failure heard twice: already retried
  if (c.FRetries >= r.count || c.FEnded.load() || !Rereadable(c)) return false;
  std::string why;
  if (aCode == errc::couldnt_connect)
    why = "connection refused";  // nothing was sent: any method
  else if (aCode == errc::operation_timedout && (r.non_idempotent || Idempotent(c.FMethod)))
    why = "timeout";
  else if (r.all_errors)
    why = aMessage;
  else
    return false;
  const auto wait = RetryWait(FOptions, c, std::chrono::milliseconds(-1));
  if (wait.count() < 0) return false;
  std::shared_ptr<TCall> call;
  {
    std::lock_guard<std::mutex> lock(FLock);
    const auto it = FCalls.find(c.FTag);
    if (it == FCalls.end()) return false;
    call = it->second;
  }
  if (auto* p = std::get_if<Producer>(&c.FRequest.body); p && !p->rewind()) return false;
  return TryAgain(call, why, wait);
}

bool Session::Impl::TryAgain(const std::shared_ptr<TCall>& aCall, const std::string& aWhy,
                             std::chrono::milliseconds aWait) {
  TCall& c = *aCall;
  detail::TSessionClient* client = nullptr;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FClosed || !FCalls.count(c.FTag)) return false;
    client = c.FClient;
  }
  ++c.FRetries;
  c.FRetryPending.store(true);
  c.FTry.fetch_add(1);  // first: what the component still reports of the failed try is dropped
  // The failed try's hop still with the component (sent again there when its connection
  // ended unwritten) goes, so that it never reaches a server as a second copy. The call is
  // still routed to the client, which therefore stays meanwhile.
  if (const uint64_t id = c.FRequestId.exchange(0); client && id) client->Cancel(id);
  {
    std::lock_guard<std::mutex> lock(FLock);
    Assign(c, nullptr);  // it waits on no connection meanwhile
  }
  c.Emit(&Trace::retry, aWhy, aWait, FOptions.retry.count - c.FRetries);
  c.Change([](Response& aResponse) {
    aResponse.status = 0;
    aResponse.headers.clear();
    aResponse.body.clear();
  });
  c.NewHop();
  Later(aCall, TClock::now() + aWait);
  return true;
}

void Session::Impl::Later(std::shared_ptr<TCall> aCall, TClock::time_point aWhen) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FClosed) return;  // the close ends it
  FDelayed.emplace_back(aWhen, std::move(aCall));
  if (!FJanitorThread.joinable()) FJanitorThread = std::thread([this] { Janitor(); });
  FJanitorWake.notify_all();
}

}  // namespace halyard
