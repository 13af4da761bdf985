// The Session's cookie jar: the cookie manager's cookies as halyard::Cookie values, and the
// Netscape cookie file curl reads (-b FILE) and writes (-c FILE).
#include "halyard/cookies.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "http1/IdURI.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"

namespace halyard {

namespace {

using TSystemClock = std::chrono::system_clock;

Cookie ToCookie(const TIdCookie& aCookie) {
  Cookie c{.name = aCookie.Name, .value = aCookie.Value, .domain = aCookie.Domain,
           .path = aCookie.Path, .host_only = aCookie.HostOnly, .secure = aCookie.Secure,
           .http_only = aCookie.HttpOnly};
  if (aCookie.Persistent)
    c.expires = TSystemClock::time_point(
        std::chrono::seconds(static_cast<long long>(std::llround(DateTimeToUnix(aCookie.Expires)))));
  return c;
}

// Why aCookie cannot be stored, or "": a cookie field is one line of name=value pairs.
std::string Unsound(const Cookie& aCookie) {
  // Each character is cast to unsigned char, so UTF-8 octets of 0x80 and above pass and only C0
  // controls and DEL are refused.
  auto controls = [](const std::string& aText) {
    return std::any_of(aText.begin(), aText.end(),
                       [](unsigned char ch) { return ch < 0x20 || ch == 0x7F; });
  };
  // The checks run in order and the first one that fails gives the message.
  if (aCookie.name.empty() || aCookie.name.find_first_of("=; ") != std::string::npos ||
      controls(aCookie.name))
    return "a cookie name is a word without '=', ';', spaces or control characters";
  if (aCookie.value.find(';') != std::string::npos || controls(aCookie.value))
    return "a cookie value holds no ';' or control characters";
  // A domain only has to be non-empty. FromCookie relies on this when it reads domain[0].
  if (aCookie.domain.empty() || controls(aCookie.domain)) return "a cookie needs a domain";
  // The emptiness test comes first, so path[0] is never read on an empty path.
  if (aCookie.path.empty() || aCookie.path[0] != '/' || controls(aCookie.path))
    return "a cookie path starts with '/'";
  return "";
}

// Precondition: Unsound(aCookie) is "". A leading dot is dropped and the domain lower-cased, so
// ".Example.COM" is stored as "example.com". The subdomain rule travels in HostOnly, not in the
// dot.
TIdCookie FromCookie(const Cookie& aCookie) {
  TIdCookie c;
  c.Name = aCookie.name;
  c.Value = aCookie.value;
  c.Domain = LowerCase(aCookie.domain[0] == '.' ? aCookie.domain.substr(1) : aCookie.domain);
  c.Path = aCookie.path;
  c.HostOnly = aCookie.host_only;
  c.Secure = aCookie.secure;
  c.HttpOnly = aCookie.http_only;
  // An expiry of exactly the epoch counts as a session cookie, the same value ParseLine leaves for
  // an expiry field of 0.
  c.Persistent = aCookie.expires != TSystemClock::time_point{};
  if (c.Persistent)
    c.Expires = UnixToDateTime(static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(aCookie.expires.time_since_epoch()).count()));
  return c;
}

// One line of a cookie file as a cookie; false with aWhy when it does not parse.
bool ParseLine(std::string aLine, Cookie& aCookie, std::string& aWhy) {
  constexpr std::string_view kHttpOnly = "#HttpOnly_";
  // The prefix marks an HttpOnly line. load passes such lines on instead of skipping them as
  // comments.
  if (aLine.starts_with(kHttpOnly)) {
    aCookie.http_only = true;
    aLine.erase(0, kHttpOnly.size());
  }
  std::vector<std::string> f;
  // Splits on every tab, so n tabs always give n+1 fields and a trailing tab yields an empty last
  // field.
  for (size_t at = 0;;) {
    const size_t tab = aLine.find('\t', at);
    f.push_back(aLine.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  if (f.size() == 6) f.emplace_back();  // an empty value, as curl writes none
  if (f.size() != 7) {
    aWhy = "expected 7 fields separated by tabs, found " + std::to_string(f.size());
    return false;
  }
  // TRUE and FALSE are matched without regard to case, so "true" is accepted. aWhy quotes the text
  // as written.
  auto flag = [&](const std::string& aText, bool& aFlag, const char* aName) {
    const std::string t = UpperCase(aText);
    if (t != "TRUE" && t != "FALSE") {
      aWhy = std::string(aName) + " is \"" + aText + "\", not TRUE or FALSE";
      return false;
    }
    aFlag = t == "TRUE";
    return true;
  };
  bool subdomains = false;
  if (!flag(f[1], subdomains, "the include-subdomains field") ||
      !flag(f[3], aCookie.secure, "the secure field"))
    return false;
  // Only digits are accepted, so a negative expiry is refused. At most 18 digits stay below the
  // long long maximum, so stoll cannot overflow.
  if (f[4].empty() || f[4].size() > 18 || f[4].find_first_not_of("0123456789") != std::string::npos) {
    aWhy = "the expiry \"" + f[4] + "\" is not a number of seconds";
    return false;
  }
  // The domain is kept with any leading dot. FromCookie strips it when the cookie is stored.
  aCookie.domain = f[0];
  aCookie.host_only = !subdomains;
  aCookie.path = f[2];
  const long long expires = std::stoll(f[4]);
  // An expiry of 0 leaves expires at its zero default, so the cookie loads as a session cookie.
  if (expires > 0) aCookie.expires = TSystemClock::time_point(std::chrono::seconds(expires));
  aCookie.name = f[5];
  aCookie.value = f[6];
  // The assembled cookie goes through the same checks as set(Cookie), so a file cannot store what
  // the API would refuse.
  aWhy = Unsound(aCookie);
  return aWhy.empty();
}

}  // namespace

CookieJar::CookieJar() : FImpl(std::make_unique<Impl>()) {}
CookieJar::~CookieJar() = default;

// Every line is parsed before any cookie is stored, so a file that fails on any line leaves the
// jar unchanged.
void CookieJar::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(errc::read_error, "The cookie file " + path.string() + " cannot be read");
  std::vector<Cookie> read;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Accepts CRLF line ends as well as LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    // Lines starting with '#' are comments, except HttpOnly cookie lines.
    if (line[0] == '#' && !line.starts_with("#HttpOnly_")) continue;
    Cookie c;
    std::string why;
    if (!ParseLine(line, c, why))
      throw Error(errc::bad_argument, "The cookie file " + path.string() + " does not parse: line " +
                                          std::to_string(number) + ": " + why);
    read.push_back(std::move(c));
  }
  // bad() marks a real read failure. The eof and fail bits that end the getline loop are not
  // errors.
  if (in.bad()) throw Error(errc::read_error, "The cookie file " + path.string() + " cannot be read");
  // The file lists the newest first (as save and curl write it): stored oldest first, so that
  // the cookie field keeps their order.
  for (auto c = read.rbegin(); c != read.rend(); ++c) FImpl->Manager->AddCookie(FromCookie(*c));
}

// get() leaves out expired cookies, so they are not written. A session cookie's zero expiry is
// written as 0, which load reads back as a session cookie.
void CookieJar::save(const std::filesystem::path& path) const {
  std::ostringstream out;
  out << "# Netscape HTTP Cookie File\n"
         "# https://curl.se/docs/http-cookies.html\n"
         "# This file was generated by halyard! Edit at your own risk.\n\n";
  std::vector<Cookie> all = get();
  std::reverse(all.begin(), all.end());  // the newest first, as curl writes them
  for (const Cookie& c : all)
    out << (c.http_only ? "#HttpOnly_" : "") << (c.host_only ? "" : ".") << c.domain << '\t'
        << (c.host_only ? "FALSE" : "TRUE") << '\t' << c.path << '\t'
        << (c.secure ? "TRUE" : "FALSE") << '\t'
        << std::chrono::duration_cast<std::chrono::seconds>(c.expires.time_since_epoch()).count()
        << '\t' << c.name << '\t' << c.value << '\n';
  // The whole text is built in memory first. The file is only truncated once there is something to
  // write, and a failed write or flush throws write_error.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!(file << out.str()) || !file.flush())
    throw Error(errc::write_error, "The cookie file " + path.string() + " cannot be written");
}

bool CookieJar::set(const std::string& url, const std::string& set_cookie) {
  // The manager parses the Set-Cookie text and applies its own matching rules against the URL; its
  // result is returned unchanged.
  return FImpl->Manager->AddServerCookie(set_cookie, TIdURI(url));
}

void CookieJar::set(const Cookie& cookie) {
  // Unlike the Set-Cookie path, a cookie built by the caller is checked here and refused with
  // bad_argument.
  if (const std::string why = Unsound(cookie); !why.empty())
    throw Error(errc::bad_argument, "Cookie \"" + cookie.name + "\" refused: " + why);
  FImpl->Manager->AddCookie(FromCookie(cookie));
}

std::vector<Cookie> CookieJar::get() const {
  // One "now" is used for the whole pass, so every cookie is judged against the same instant.
  // Persistent cookies at or past it are left out, and the manager's order is kept.
  const TDateTime now = NowUTC();
  std::vector<Cookie> out;
  for (const TIdCookie& c : FImpl->Manager->Cookies())
    if (!c.Persistent || c.Expires > now) out.push_back(ToCookie(c));
  return out;
}

std::string CookieJar::get(const std::string& url) const {
  // The cookie field the manager would send to this URL, in its own format.
  return FImpl->Manager->GenerateClientCookies(TIdURI(url));
}

void CookieJar::clear() { FImpl->Manager->Clear(); }

}  // namespace halyard
