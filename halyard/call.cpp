// What a call measures on its way (timings, sizes, progress, the trace's call events) and the
// cookies its servers set, whichever protocol carries it.
#include <cstdlib>

#include "halyard/session_impl.h"
#include "platform/CodePage.h"

namespace halyard::detail {

namespace {

// How often on_progress is called at most while a transfer goes on.
constexpr auto kProgressEvery = std::chrono::milliseconds(20);

// The path without its last segment, as a cookie's default path.
std::string DefaultPath(const std::string& aPathAndQuery) {
  const std::string path = aPathAndQuery.substr(0, aPathAndQuery.find('?'));
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

bool PathMatches(const std::string& aPath, const std::string& aCookiePath) {
  if (aPath.compare(0, aCookiePath.size(), aCookiePath) != 0) return false;
  return aPath.size() == aCookiePath.size() || aCookiePath.back() == '/' ||
         aPath[aCookiePath.size()] == '/';
}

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
  if (TURL url; !interim && SplitURL(aHead.url, url)) KeepCookies(url, aHead.headers);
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

std::string TCall::CookiesFor(const TURL& aURL) const {
  std::string line;
  const std::string host = LowerCase(aURL.Host);
  const std::string path = aURL.PathAndQuery.substr(0, aURL.PathAndQuery.find('?'));
  for (const TCookie& c : FCookies) {
    const bool hostOk = c.HostOnly ? host == c.Host
                                   : host == c.Host || (host.size() > c.Host.size() &&
                                                        host.ends_with("." + c.Host));
    if (!hostOk || !PathMatches(path, c.Path) || (c.Secure && aURL.Scheme != "https")) continue;
    line += (line.empty() ? "" : "; ") + c.Name + "=" + c.Value;
  }
  return line;
}

void TCall::KeepCookies(const TURL& aURL, const Headers& aFields) {
  for (const auto& [name, value] : aFields) {
    if (LowerCase(name) != "set-cookie") continue;
    TCookie c;
    c.Host = LowerCase(aURL.Host);
    c.Path = DefaultPath(aURL.PathAndQuery);
    bool expired = false;
    size_t at = 0;
    for (bool first = true; at <= value.size(); first = false) {
      size_t end = value.find(';', at);
      if (end == std::string::npos) end = value.size();
      const std::string part = value.substr(at, end - at);
      at = end + 1;
      const size_t eq = part.find('=');
      const std::string key = Trim(part.substr(0, eq));
      const std::string val = eq == std::string::npos ? "" : Trim(part.substr(eq + 1));
      if (first) {
        if (eq == std::string::npos || key.empty()) break;
        c.Name = key;
        c.Value = val;
        continue;
      }
      const std::string attr = LowerCase(key);
      if (attr == "path" && !val.empty() && val[0] == '/') c.Path = val;
      else if (attr == "secure") c.Secure = true;
      else if (attr == "max-age") expired = std::atoll(val.c_str()) <= 0;
      else if (attr == "domain" && !val.empty()) {
        const std::string domain = LowerCase(val[0] == '.' ? val.substr(1) : val);
        // A domain the host does not belong to is refused, as browsers do.
        if (c.Host != domain && !c.Host.ends_with("." + domain)) {
          c.Name.clear();
          break;
        }
        c.Host = domain;
        c.HostOnly = false;
      }
    }
    if (c.Name.empty()) continue;
    std::erase_if(FCookies, [&](const TCookie& k) {
      return k.Name == c.Name && k.Host == c.Host && k.Path == c.Path;
    });
    if (!expired) FCookies.push_back(std::move(c));
  }
}

}  // namespace halyard::detail
