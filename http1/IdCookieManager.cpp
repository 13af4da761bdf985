/*
 * Stores cookies from Set-Cookie lines and builds the Cookie header for later requests.
 * AddServerCookie parses a line, applies the domain, public-suffix and path rules and asks
 * OnNewCookie, and only then takes FLock to replace, delete or append. After an append it prunes
 * expired cookies and enforces the size limits. GenerateClientCookies also takes FLock
 * exclusively, because it prunes and stamps LastAccessed, and those stamps decide what
 * EnforceLimits evicts. RemoveExpired and EnforceLimits expect the caller to already hold FLock
 * exclusively.
 */
#include "http1/IdCookieManager.h"

#include <libpsl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "http1/IdURI.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"

namespace {
// TDateTime counts days, so seconds divided by this give the day fraction added to a moment.
constexpr double SecondsPerDay = 86400.0;
// Max-Age beyond this is taken as this (about 400 days, as browsers cap it).
constexpr int64_t MaxAgeCap = 400LL * 86400;

bool IsIPLiteral(const std::string& AHost) {
  if (AHost.find(':') != std::string::npos) return true;
  return !AHost.empty() && std::all_of(AHost.begin(), AHost.end(), [](char c) {
    return c == '.' || std::isdigit(static_cast<unsigned char>(c));
  });
}

// "a.example.com" matches "example.com" because the octet before the suffix is '.', while
// "badexample.com" does not; an IP host matches only exactly.
bool DomainMatches(const std::string& AHost, const std::string& ADomain) {
  if (AHost == ADomain) return true;
  return !IsIPLiteral(AHost) && AHost.size() > ADomain.size() && AHost.ends_with(ADomain) &&
         AHost[AHost.size() - ADomain.size() - 1] == '.';
}

// Cookie path "/docs" matches "/docs" and "/docs/a" but not "/docsx"; "/docs/" matches "/docs/x".
// ACookiePath must not be empty, since back() is read.
bool PathMatches(const std::string& ARequestPath, const std::string& ACookiePath) {
  if (ARequestPath == ACookiePath) return true;
  return ARequestPath.starts_with(ACookiePath) &&
         (ACookiePath.back() == '/' || ARequestPath[ACookiePath.size()] == '/');
}

// Never empty: both parts empty give "/".
std::string RequestPath(const TIdURI& AURI) {
  std::string path = AURI.Path() + AURI.Document();
  return path.empty() ? "/" : path;
}

// The directory of the request path: "/a/b/c" gives "/a/b", "/a" gives "/" (the slash is at 0),
// and a path not starting with '/' gives "/".
std::string DefaultPath(const TIdURI& AURI) {
  const std::string path = RequestPath(AURI);
  const size_t slash = path.rfind('/');
  if (path[0] != '/' || slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

// Strips only spaces and tabs.
std::string TrimWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// libpsl's newest list (the system's file or the one built in), loaded once; null without one.
const psl_ctx_t* PublicSuffixes() {
  // A function-local static, so the list is chosen once even with several threads; the built-in
  // list is the fallback.
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return list;
}

// Whether ADomain (lower case) is a public suffix ("com", "co.uk", "github.io"): no cookie may
// be set for all of its sub-domains. Without a list, a name of one label is taken as one.
bool IsPublicSuffix(const std::string& ADomain) {
  if (const psl_ctx_t* list = PublicSuffixes()) return psl_is_public_suffix(list, ADomain.c_str()) != 0;
  return ADomain.find('.') == std::string::npos;
}

// A cookie's identity is name, domain and path; value and flags are not compared, so a new value
// replaces the old.
bool SameCookie(const TIdCookie& A, const TIdCookie& B) {
  return A.Name == B.Name && A.Domain == B.Domain && A.Path == B.Path;
}

// The date token delimiters; ':' (0x3A) is excluded, so "10:18:14" stays one token.
bool IsDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// Leading digits of ATok (between AMin and AMax of them, the rest ignored); -1 otherwise.
int LeadingNumber(const std::string& ATok, size_t AMin, size_t AMax) {
  // With 1..2 digits, "23rd" gives 23 and "123" gives -1; at most four digits reach stoi, so it
  // cannot overflow.
  size_t n = 0;
  while (n < ATok.size() && std::isdigit(static_cast<unsigned char>(ATok[n]))) ++n;
  if (n < AMin || n > AMax) return -1;
  return std::stoi(ATok.substr(0, n));
}
}  // namespace

// Each token fills the first still-missing field it fits, tried as time, day, month, year. For
// "Wed, 09 Jun 2021 10:18:14 GMT": "09" is the day, "Jun" month 6, "2021" the year (the day is
// taken), "10:18:14" the time. Returns 0 for an unusable date.
TDateTime ParseCookieDate(const std::string& AText) {
  static const char* const Months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
  bool foundTime = false, foundDay = false, foundMonth = false, foundYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  size_t i = 0;
  while (i < AText.size()) {
    while (i < AText.size() && IsDelimiter(static_cast<unsigned char>(AText[i]))) ++i;
    size_t start = i;
    while (i < AText.size() && !IsDelimiter(static_cast<unsigned char>(AText[i]))) ++i;
    const std::string tok = AText.substr(start, i - start);
    if (tok.empty()) continue;
    int h, m, s;
    char rest;
    // "%2d" caps each field at two digits; three fields are enough, and what follows is ignored.
    if (!foundTime && std::sscanf(tok.c_str(), "%2d:%2d:%2d%c", &h, &m, &s, &rest) >= 3 &&
        std::isdigit(static_cast<unsigned char>(tok[0]))) {
      foundTime = true;
      hour = h, minute = m, second = s;
      continue;
    }
    if (!foundDay) {
      const int d = LeadingNumber(tok, 1, 2);
      if (d >= 0) {
        foundDay = true;
        day = d;
        continue;
      }
    }
    if (!foundMonth && tok.size() >= 3) {
      const std::string prefix = LowerCase(tok.substr(0, 3));
      const auto it = std::find(std::begin(Months), std::end(Months), prefix);
      if (it != std::end(Months)) {
        foundMonth = true;
        month = static_cast<int>(it - std::begin(Months)) + 1;
        continue;
      }
    }
    if (!foundYear) {
      const int y = LeadingNumber(tok, 2, 4);
      if (y >= 0) {
        foundYear = true;
        year = y;
        continue;
      }
    }
  }
  // Two-digit years: "99" becomes 1999, "21" becomes 2021; a three-digit year stays small and
  // fails the 1601 check.
  if (foundYear && year >= 70 && year <= 99) year += 1900;
  if (foundYear && year >= 0 && year <= 69) year += 2000;
  if (!foundTime || !foundDay || !foundMonth || !foundYear || day < 1 || day > 31 || year < 1601 ||
      hour > 23 || minute > 59 || second > 59)
    return 0;
  return EncodeDateTime(year, month, day, hour, minute, second);
}

// Returns false for a refused line and true when the cookie was stored, replaced or deleted.
bool TIdCookieManager::AddServerCookie(const std::string& ASetCookie, const TIdURI& AURI) {
  const std::string host = LowerCase(AURI.Host());
  const TDateTime now = NowUTC();

  // name=value up to the first ';', then the attributes.
  const size_t semi = ASetCookie.find(';');
  const std::string pair = ASetCookie.substr(0, semi);
  const size_t eq = pair.find('=');
  // A pair without '=' refuses the whole line.
  if (eq == std::string::npos) return false;
  TIdCookie cookie;
  cookie.Name = TrimWS(std::string_view(pair).substr(0, eq));
  cookie.Value = TrimWS(std::string_view(pair).substr(eq + 1));
  if (cookie.Name.empty() || cookie.Name.size() + cookie.Value.size() > MaxCookieSize) return false;

  bool haveMaxAge = false, haveExpires = false;
  TDateTime maxAgeExpiry = 0, expiresExpiry = 0;
  std::string domain, path;
  // Each round reads from after the ';' at pos up to the next one; a repeated attribute overwrites
  // the earlier one.
  size_t pos = semi;
  while (pos != std::string::npos) {
    const size_t next = ASetCookie.find(';', pos + 1);
    const std::string av =
        ASetCookie.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    pos = next;
    const size_t aeq = av.find('=');
    const std::string name = LowerCase(TrimWS(std::string_view(av).substr(0, aeq)));
    const std::string value =
        aeq == std::string::npos ? "" : TrimWS(std::string_view(av).substr(aeq + 1));
    if (name == "expires") {
      const TDateTime t = ParseCookieDate(value);
      // An unreadable Expires is ignored; the cookie is still kept.
      if (t != 0) {
        haveExpires = true;
        expiresExpiry = t;
      }
    } else if (name == "max-age") {
      // Only an optional '-' followed by digits counts; anything else drops the attribute. More
      // than 12 digits go straight to the cap, so stoll cannot overflow. "86400" gives now plus
      // one day, while "0" or "-5" give an expiry already past.
      const bool negative = !value.empty() && value[0] == '-';
      const std::string digits = negative ? value.substr(1) : value;
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
          }))
        continue;
      haveMaxAge = true;
      int64_t seconds = digits.size() > 12 ? MaxAgeCap : std::stoll(digits);
      if (negative || seconds <= 0) {
        maxAgeExpiry = 1;  // the earliest moment: already expired
      } else {
        maxAgeExpiry = now + static_cast<double>(std::min(seconds, MaxAgeCap)) / SecondsPerDay;
      }
    } else if (name == "domain") {
      std::string d = value;
      // ".Example.com" becomes "example.com"; an empty value keeps any earlier Domain.
      if (!d.empty() && d[0] == '.') d.erase(0, 1);
      if (!d.empty()) domain = LowerCase(d);
    } else if (name == "path") {
      // A Path not starting with '/' is reset, so the default path is used.
      path = !value.empty() && value[0] == '/' ? value : std::string();
    } else if (name == "secure") {
      cookie.Secure = true;
    } else if (name == "httponly") {
      cookie.HttpOnly = true;
    }
  }

  // Max-Age wins over Expires whatever their order in the line.
  if (haveMaxAge) {
    cookie.Persistent = true;
    cookie.Expires = maxAgeExpiry;
  } else if (haveExpires) {
    cookie.Persistent = true;
    cookie.Expires = expiresExpiry;
  }
  // A Domain that is a public suffix: refused, unless it is the host itself, whose cookie then
  // goes to that host alone.
  if (!domain.empty() && !IsIPLiteral(domain) && IsPublicSuffix(domain)) {
    if (domain != host) return false;
    domain.clear();
  }
  if (!domain.empty()) {
    // A domain cookie must cover the host, and a bare top-level name cannot hold cookies.
    if (!DomainMatches(host, domain)) return false;
    // Also refuses a single-label domain the list did not flag, unless it is the host itself.
    if (domain != host && domain.find('.') == std::string::npos) return false;
    cookie.HostOnly = false;
    cookie.Domain = domain;
  } else {
    cookie.HostOnly = true;
    cookie.Domain = host;
  }
  cookie.Path = path.empty() ? DefaultPath(AURI) : path;
  cookie.CreatedAt = cookie.LastAccessed = now;

  // An expired cookie skips OnNewCookie and only removes a stored match; the call returns true
  // even when nothing was stored.
  const bool expired = cookie.Persistent && cookie.Expires <= now;
  if (!expired && OnNewCookie) {
    bool accept = true;
    OnNewCookie(this, cookie, accept);
    if (!accept) return false;
  }

  // Taken after OnNewCookie, so the handler runs without FLock held.
  std::unique_lock<std::shared_mutex> lock(FLock);
  auto old = std::find_if(FCookies.begin(), FCookies.end(),
                          [&](const TIdCookie& c) { return SameCookie(c, cookie); });
  if (expired) {
    if (old != FCookies.end()) FCookies.erase(old);
    return true;
  }
  // A replacement keeps CreatedAt and Sequence, so its place in the Cookie header is unchanged;
  // the count does not grow, so limits are not rechecked.
  if (old != FCookies.end()) {
    cookie.CreatedAt = old->CreatedAt;
    cookie.Sequence = old->Sequence;
    *old = std::move(cookie);
    return true;
  }
  // Sequence orders cookies whose CreatedAt is equal.
  cookie.Sequence = FNextSequence++;
  const std::string stored = cookie.Domain;
  FCookies.push_back(std::move(cookie));
  RemoveExpired(now);
  EnforceLimits(stored);
  return true;
}

// No parsing, no domain checks and no OnNewCookie. An expired cookie only deletes its match. A
// CreatedAt of 0 means unset, and even a replacement gets a new Sequence.
void TIdCookieManager::AddCookie(TIdCookie ACookie) {
  const TDateTime now = NowUTC();
  std::unique_lock<std::shared_mutex> lock(FLock);
  std::erase_if(FCookies, [&](const TIdCookie& c) { return SameCookie(c, ACookie); });
  if (ACookie.Persistent && ACookie.Expires <= now) return;
  if (ACookie.CreatedAt == 0) ACookie.CreatedAt = ACookie.LastAccessed = now;
  ACookie.Sequence = FNextSequence++;
  const std::string stored = ACookie.Domain;
  FCookies.push_back(std::move(ACookie));
  EnforceLimits(stored);
}

void TIdCookieManager::AddServerCookies(const TStringList& ASetCookies, const TIdURI& AURI) {
  // Refused lines are skipped silently.
  for (const std::string& line : ASetCookies) AddServerCookie(line, AURI);
}

std::string TIdCookieManager::GenerateClientCookies(const TIdURI& AURI) {
  const std::string host = LowerCase(AURI.Host());
  const std::string path = RequestPath(AURI);
  // Secure cookies go only to https; HttpOnly cookies go to http or https and to no other scheme.
  const bool secure = SameText(AURI.Protocol(), "https");
  const bool http = secure || SameText(AURI.Protocol(), "http");
  const TDateTime now = NowUTC();

  // Exclusive, because expired cookies are removed and LastAccessed is written below.
  std::unique_lock<std::shared_mutex> lock(FLock);
  RemoveExpired(now);
  std::vector<TIdCookie*> matching;
  for (TIdCookie& c : FCookies) {
    const bool domainOk = c.HostOnly ? host == c.Domain : DomainMatches(host, c.Domain);
    if (domainOk && PathMatches(path, c.Path) && (!c.Secure || secure) && (!c.HttpOnly || http))
      matching.push_back(&c);
  }
  // Longer paths come first, then older cookies, then lower Sequence; e.g. a cookie with path
  // "/a/b" precedes one with "/".
  std::stable_sort(matching.begin(), matching.end(), [](const TIdCookie* A, const TIdCookie* B) {
    if (A->Path.size() != B->Path.size()) return A->Path.size() > B->Path.size();
    if (A->CreatedAt != B->CreatedAt) return A->CreatedAt < B->CreatedAt;
    return A->Sequence < B->Sequence;
  });
  std::string result;
  for (TIdCookie* c : matching) {
    if (!result.empty()) result += "; ";
    result += c->ClientCookie();
    c->LastAccessed = now;
  }
  return result;
}

std::vector<TIdCookie> TIdCookieManager::Cookies() const {
  std::shared_lock<std::shared_mutex> lock(FLock);
  return FCookies;
}

int TIdCookieManager::Count() const {
  std::shared_lock<std::shared_mutex> lock(FLock);
  return static_cast<int>(FCookies.size());
}

void TIdCookieManager::Clear() {
  std::unique_lock<std::shared_mutex> lock(FLock);
  FCookies.clear();
}

// The caller must hold FLock exclusively.
void TIdCookieManager::RemoveExpired(TDateTime ANow) {
  std::erase_if(FCookies, [&](const TIdCookie& c) { return c.Persistent && c.Expires <= ANow; });
}

// First trims ADomain to MaxCookiesPerDomain, then the whole store to MaxCookies. Each round drops
// the least recently accessed candidate, the first found among ties. The cookie just added carries
// a LastAccessed of now.
void TIdCookieManager::EnforceLimits(const std::string& ADomain) {
  auto dropLeastRecent = [&](auto AFilter) {
    auto victim = FCookies.end();
    for (auto it = FCookies.begin(); it != FCookies.end(); ++it)
      if (AFilter(*it) && (victim == FCookies.end() || it->LastAccessed < victim->LastAccessed))
        victim = it;
    if (victim != FCookies.end()) FCookies.erase(victim);
  };
  auto inDomain = [&](const TIdCookie& c) { return c.Domain == ADomain; };
  while (std::count_if(FCookies.begin(), FCookies.end(), inDomain) > MaxCookiesPerDomain)
    dropLeastRecent(inDomain);
  while (FCookies.size() > static_cast<size_t>(MaxCookies))
    dropLeastRecent([](const TIdCookie&) { return true; });
}
