#include "tools/fetch_request.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tools/Command.h"

namespace {

// The proxy as a URL the Session takes: "http://", "socks4://", "socks4a://" or "socks5://",
// with --proxy-user's credentials unless the URL carries its own.
std::string ProxyURL(const TFetchArgs& aArgs) {
  std::string scheme, rest;
  if (!aArgs.Socks5Hostname.empty()) {
    scheme = "socks5";
    rest = aArgs.Socks5Hostname;
  } else if (!aArgs.Socks4.empty()) {
    scheme = aArgs.Socks4A ? "socks4a" : "socks4";
    rest = aArgs.Socks4;
  } else if (!aArgs.Proxy.empty()) {
    rest = aArgs.Proxy;
    const size_t end = rest.find("://");
    scheme = end == std::string::npos ? "http" : Lower(rest.substr(0, end));
    if (scheme == "socks5h") scheme = "socks5";
    if (scheme != "http" && scheme != "socks5" && scheme != "socks4" && scheme != "socks4a")
      throw EUsageError("-x: unsupported proxy scheme " + scheme);
  } else {
    return "";
  }
  const size_t end = rest.find("://");
  if (end != std::string::npos) rest = rest.substr(end + 3);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest[0] == ':' || rest[0] == '@')
    throw EUsageError("-x needs HOST:PORT");
  if (!aArgs.ProxyUser.empty() && rest.find('@') == std::string::npos)
    rest = aArgs.ProxyUser + "@" + rest;
  return scheme + "://" + rest;
}

// -b's "name=value; ..." as one cookie field's value.
std::string CookieValue(const std::string& aCookies) {
  std::string value, rest = aCookies;
  while (!rest.empty()) {
    const size_t semi = rest.find(';');
    std::string pair = rest.substr(0, semi);
    rest = semi == std::string::npos ? "" : rest.substr(semi + 1);
    pair.erase(0, pair.find_first_not_of(' '));
    if (pair.find('=') != std::string::npos) value += (value.empty() ? "" : "; ") + pair;
  }
  return value;
}

// The header fields of every request: the options' own (replaced by an -H line of the same
// name), the other -H lines as given, the caller's cookies and credentials.
halyard::Headers FetchHeaders(const TFetchArgs& aArgs) {
  std::string accept = aArgs.Json ? "application/json" : "*/*";
  std::string type = aArgs.Json                       ? "application/json"
                     : !aArgs.Form.empty()            ? "multipart/form-data"
                     : aArgs.HasBody && !aArgs.Upload ? "application/x-www-form-urlencoded"
                                                      : "";
  std::string agent = aArgs.UserAgentSet ? aArgs.UserAgent : "";
  std::string encoding;
  halyard::Headers custom;
  for (const std::string& line : aArgs.Headers) {
    const size_t colon = line.find(':');
    const std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    const std::string lower = Lower(name);
    if (lower == "accept") accept = value;
    else if (lower == "user-agent") agent = value;
    else if (lower == "content-type") type = value;
    else if (lower == "accept-encoding") encoding = value;
    else custom.emplace_back(name, value);
  }
  halyard::Headers h = {{"accept", accept}};
  if (!agent.empty() || aArgs.UserAgentSet) h.emplace_back("user-agent", agent);
  if (!type.empty()) h.emplace_back("content-type", type);
  if (!encoding.empty()) h.emplace_back("accept-encoding", encoding);
  h.insert(h.end(), custom.begin(), custom.end());
  const std::string cookies = CookieValue(aArgs.Cookies);
  if (!cookies.empty()) h.emplace_back("cookie", cookies);
  return h;
}

// The body held once for every URL: each request reads it from its own position.
halyard::Producer SharedBody(std::shared_ptr<const std::string> aBody) {
  auto at = std::make_shared<size_t>(0);
  halyard::Producer p;
  p.size = static_cast<long long>(aBody->size());
  p.read = [aBody, at](char* aBuffer, size_t aSize) {
    const size_t n = std::min(aSize, aBody->size() - *at);
    std::memcpy(aBuffer, aBody->data() + *at, n);
    *at += n;
    return n;
  };
  p.rewind = [at] {
    *at = 0;
    return true;
  };
  return p;
}

// -F's parts as a multipart body, its boundary in the content-type (the caller's -H type too,
// when it names none). Throws halyard::Error for a file that cannot be read.
void AddForm(const TFetchArgs& aArgs, halyard::Request& r) {
  std::vector<halyard::FormPart> parts;
  for (const TFetchArgs::TFormPart& f : aArgs.Form)
    parts.push_back({.name = f.Name, .value = f.Value, .file = f.File, .filename = f.Filename,
                     .content_type = f.Type});
  const halyard::Multipart form(std::move(parts));
  for (auto& [name, value] : r.headers)
    if (Lower(name) == "content-type" && value.rfind("multipart/", 0) == 0 &&
        value.find("boundary=") == std::string::npos)
      value += "; boundary=" + form.boundary();
  r.body = form.body();
}

}  // namespace

halyard::Options FetchOptions(const TFetchArgs& aArgs) {
  halyard::Options o;
  o.verify = !aArgs.Insecure;
  if (!aArgs.Insecure) o.ca_file = aArgs.CAFile;  // -k: the file is not read, as with curl
  if (aArgs.ConnectTimeoutMs > 0)
    o.connect_timeout = std::chrono::milliseconds(aArgs.ConnectTimeoutMs);
  // No proxy option: the Session takes the environment's, as curl does; -x "": none.
  if (const std::string proxy = ProxyURL(aArgs); !proxy.empty() || aArgs.ProxySet) o.proxy = proxy;
  o.tls_provider =
      aArgs.TLSProvider == "gnutls" ? halyard::TlsProvider::gnutls : halyard::TlsProvider::openssl;
  o.http_version = aArgs.Http11           ? halyard::HttpVersion::http1_1
                   : aArgs.PriorKnowledge ? halyard::HttpVersion::http2_prior_knowledge
                                          : halyard::HttpVersion::http2_tls;
  // As curl: one kept-alive connection per HTTP/1.1 server, its URLs one after another.
  o.max_http1_connections_per_origin = 1;
  o.follow_redirects = aArgs.Follow;
  o.max_redirects = aArgs.MaxRedirs;
  o.keep_credentials_on_redirect = aArgs.LocationTrusted;
  o.max_recv_speed = o.max_send_speed = aArgs.LimitRate;
  o.trace_file = aArgs.TraceFile;
  o.decompress = aArgs.Compressed;
  // As curl: cookies are kept between URLs only with -b FILE or -c (within a -L chain always).
  o.cookies = !aArgs.CookieFiles.empty() || !aArgs.CookieJar.empty();
  o.client_cert = aArgs.Cert;
  o.client_key = aArgs.Key;
  o.client_key_password = aArgs.KeyPassword;
  o.tls_min_version = aArgs.TLSMin == "1.3"   ? halyard::TlsVersion::tls1_3
                      : aArgs.TLSMin == "1.2" ? halyard::TlsVersion::tls1_2
                                              : halyard::TlsVersion::any;
  o.pinned_public_key = aArgs.PinnedPubKey;
  o.resolve = aArgs.Resolve;
  if (aArgs.NoProxySet) {
    o.no_proxy = aArgs.NoProxy;
  } else if (o.proxy && !o.proxy->empty()) {
    // curl reads no_proxy for -x too (the Session, for a proxy of the environment only).
    const char* list = std::getenv("no_proxy");
    if (!list || !*list) list = std::getenv("NO_PROXY");
    if (list && *list) o.no_proxy = list;
  }
  o.unix_socket = aArgs.UnixSocket;
  // --retry as curl: 1 s doubling (up to 10 minutes), or --retry-delay each time, no jitter.
  o.retry.count = aArgs.Retry;
  o.retry.jitter = false;
  o.retry.fixed_delay = aArgs.RetryDelayMs > 0;
  if (aArgs.RetryDelayMs > 0) o.retry.delay = std::chrono::milliseconds(aArgs.RetryDelayMs);
  o.retry.all_errors = aArgs.RetryAllErrors;
  o.retry.max_time = std::chrono::milliseconds(aArgs.RetryMaxTimeMs);
  return o;
}

halyard::Request FetchRequest(const TFetchArgs& aArgs, const std::string& aURL) {
  halyard::Request r;
  r.method = aArgs.MethodName;
  r.url = aURL.find("://") == std::string::npos ? "http://" + aURL : aURL;  // curl's default
  r.headers = FetchHeaders(aArgs);
  if (!aArgs.UploadFile.empty())
    r.body = halyard::File{aArgs.UploadFile};
  else if (!aArgs.Form.empty())
    AddForm(aArgs, r);
  else if (aArgs.HasBody)
    r.body = SharedBody(aArgs.Body);
  // -u (Basic, or Digest with --digest) and --oauth2-bearer, unless an -H authorization is
  // given: the caller's own field goes instead, as with curl.
  const bool own = std::any_of(aArgs.Headers.begin(), aArgs.Headers.end(), [](const std::string& h) {
    return Lower(h.substr(0, h.find(':'))) == "authorization";
  });
  if (!own && !aArgs.Bearer.empty()) r.auth = halyard::Auth::bearer(aArgs.Bearer);
  if (!own && !aArgs.User.empty()) {
    const size_t colon = aArgs.User.find(':');
    const std::string user = aArgs.User.substr(0, colon);
    const std::string password = colon == std::string::npos ? "" : aArgs.User.substr(colon + 1);
    r.auth = aArgs.Digest ? halyard::Auth::digest(user, password)
                          : halyard::Auth::basic(user, password);
  }
  return r;
}

int RefusedRequestText(const TFetchArgs& aArgs, std::string& aWhy) {
  if (aArgs.MethodName.find_first_of("\r\n") != std::string::npos) {
    aWhy = "The method holds a CR or LF: nothing was sent.";
    return 27;
  }
  auto bad = [](const std::string& aText) {
    return aText.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
  };
  for (const auto& [name, value] : FetchHeaders(aArgs)) {
    if (!bad(name) && !bad(value)) continue;
    std::string shown;
    for (char c : name) shown += bad(std::string(1, c)) ? '?' : c;
    aWhy = "The header \"" + shown + "\" holds a CR, LF or NUL: nothing was sent.";
    return 43;
  }
  return 0;
}
