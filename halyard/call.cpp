// What a call measures on its way (timings, sizes, progress, the trace's call events) and the
// cookies its servers set, whichever protocol carries it.
#include <cstdlib>

#include "halyard/session_impl.h"
#include "http1/IdURI.h"
#include "platform/CodePage.h"

namespace halyard::detail {

namespace {

// How often on_progress is called at most while a transfer goes on.
constexpr auto kProgressEvery = std::chrono::milliseconds(20);

}  // namespace

std::chrono::microseconds TCall::Elapsed() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(TClock::now() - FStart);
}

void TCall::NewHop() {
  FFirstByte = false;
  FDropBody = false;
  Change([&](Response& r) {
    Timings& t = r.timings;
    if (r.redirects > 0) t.redirect = Elapsed();
    // The connect phases stay those of the last connection made for the call (as curl's -w
    // reports them after -L): a hop that makes a new one replaces them.
    t.pretransfer = t.first_byte = {};
    r.info.download_size = 0;
  });
  std::lock_guard<std::mutex> lock(FProgressLock);
  FProgress.uploaded = 0;
  FProgress.downloaded = 0;
  FProgress.download_total = -1;
}

void TCall::MarkFirstByte() {
  if (FFirstByte) return;
  FFirstByte = true;
  Change([&](Response& r) { r.timings.first_byte = Elapsed(); });
  Emit(&Trace::first_response_byte);
}

void TCall::GotConnection(const ConnectionInfo& aInfo) {
  Change([&](Response& r) {
    r.timings.pretransfer = Elapsed();
    TransferInfo& i = r.info;
    i.remote_ip = aInfo.remote_ip;
    i.remote_port = aInfo.remote_port;
    i.local_ip = aInfo.local_ip;
    i.local_port = aInfo.local_port;
  });
  Emit(&Trace::got_connection, aInfo);
}

void TCall::Head(ResponseHead aHead) {
  Change([&](Response& r) { r.info.header_size += aHead.size; });
  const bool interim = aHead.status < 200;
  // A redirect to follow, a Digest challenge answered or a status tried again: not the answer.
  FDropBody = !interim &&
              (FSession->Follows(aHead.status, aHead.headers) || FSession->Again(*this, aHead));
  aHead.final = !interim && !FDropBody;
  // The URL is parsed only for a head that sets cookies.
  if (!interim && find_header(aHead.headers, "set-cookie")) KeepCookies(aHead.url, aHead.headers);
  FDecoder.reset();
  if (aHead.final && FDecode) {
    const std::string coding = Trim(find_header(aHead.headers, "content-encoding").value_or(""));
    if (!coding.empty() && TIdContentDecoder::Decodes(coding)) FDecoder = TIdContentDecoder::Create(coding);
  }
  if (aHead.final) {
    const std::string length = find_header(aHead.headers, "content-length").value_or("");
    std::lock_guard<std::mutex> lock(FProgressLock);
    FProgress.download_total =
        !length.empty() && length.find_first_not_of("0123456789") == std::string::npos
            ? std::strtoll(length.c_str(), nullptr, 10)
            : -1;
  }
  Emit(&Trace::response_head, aHead);
  FHead = std::move(aHead);
}

void TCall::Uploaded(long long aSent, long long aTotal) {
  {
    std::lock_guard<std::mutex> lock(FProgressLock);
    // Sent again from the start (a resend): those octets count again.
    const long long more = aSent >= FProgress.uploaded ? aSent - FProgress.uploaded : aSent;
    Change([&](Response& r) { r.info.upload_size += more; });
    FProgress.uploaded = aSent;
    FProgress.upload_total = aTotal;
  }
  ReportProgress(false);
}

void TCall::Downloaded(long long aCount) {
  {
    std::lock_guard<std::mutex> lock(FProgressLock);
    FProgress.downloaded += aCount;
    Change([&](Response& r) { r.info.download_size = FProgress.downloaded; });
  }
  ReportProgress(false);
}

void TCall::ReportProgress(bool aFinal) {
  if (!FRequest.on_progress) return;
  std::lock_guard<std::mutex> lock(FProgressLock);
  const auto now = TClock::now();
  if (!aFinal && now - FProgressAt < kProgressEvery) return;
  FProgressAt = now;
  TOwnThread mark(FSession);
  FRequest.on_progress(FProgress);
}

std::shared_ptr<const Response> TCall::Partial() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  auto r = std::make_shared<Response>(FResponse);
  r->url = FURL;
  r->timings.total = Elapsed();
  return r;
}

std::string TCall::CookiesFor(const std::string& aURL) const {
  // An empty jar (the common case of an API client) costs no parse of the URL.
  if (FCookies->Count() == 0) return {};
  return FCookies->GenerateClientCookies(TIdURI(aURL));
}

void TCall::KeepCookies(const std::string& aURL, const Headers& aFields) {
  const TIdURI from(aURL);
  for (const auto& [name, value] : aFields)
    if (SameText(name, "set-cookie")) FCookies->AddServerCookie(value, from);
}

}  // namespace halyard::detail
