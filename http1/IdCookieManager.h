#pragma once
// Cookies received in "Set-Cookie" and sent back in "Cookie", after RFC 6265: attribute parsing
// (Expires, Max-Age, Domain, Path, Secure, HttpOnly), domain and path matching (no Domain that
// is a public suffix, after the list libpsl holds), and the order of the Cookie header (longer
// paths first, then older cookies first). One manager may be
// shared by clients on several threads: the cookie list has its own lock.
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "net/IdComponent.h"
#include "platform/StringList.h"
#include "platform/Types.h"

class TIdURI;

struct TIdCookie {
  std::string Name;
  std::string Value;
  std::string Domain;  // lower case, without a leading dot
  std::string Path;
  TDateTime Expires = 0;  // UTC; 0 for a session cookie
  bool Persistent = false;
  bool HostOnly = true;  // sent to exactly Domain, not to its sub-domains
  bool Secure = false;
  bool HttpOnly = false;
  TDateTime CreatedAt = 0;     // UTC
  TDateTime LastAccessed = 0;  // UTC
  uint64_t Sequence = 0;       // creation order, breaks ties between equal creation times

  // "name=value".
  std::string ClientCookie() const { return Name + "=" + Value; }
};

// Called for each cookie about to be stored; clearing VAccept refuses it.
using TOnNewCookieEvent =
    std::function<void(TObject* ASender, const TIdCookie& ACookie, bool& VAccept)>;

class TIdCookieManager : public TIdBaseComponent {
 public:
  // Storage limits: cookies per domain and in all; the least recently used go first.
  static constexpr int MaxCookiesPerDomain = 50;
  static constexpr int MaxCookies = 3000;
  // Longest name plus value accepted.
  static constexpr size_t MaxCookieSize = 4096;

  using TIdBaseComponent::TIdBaseComponent;

  // Stores the cookie of one Set-Cookie value received from AURI; false when it was ignored
  // (malformed, for a foreign domain, refused by OnNewCookie). An expired cookie removes the
  // stored one of the same name, domain and path.
  bool AddServerCookie(const std::string& ASetCookie, const TIdURI& AURI);
  void AddServerCookies(const TStringList& ASetCookies, const TIdURI& AURI);
  // Stores ACookie as it is (read from a file, say), replacing the stored one of the same
  // name, domain and path; an expired one only removes that one.
  void AddCookie(TIdCookie ACookie);
  // The Cookie header value for a request to AURI ("" when nothing matches). Drops expired
  // cookies and marks the sent ones as used.
  std::string GenerateClientCookies(const TIdURI& AURI);

  // A copy of the stored cookies, in storage order.
  std::vector<TIdCookie> Cookies() const;
  int Count() const;
  void Clear();

  TOnNewCookieEvent OnNewCookie;

 private:
  void RemoveExpired(TDateTime ANow);
  void EnforceLimits(const std::string& ADomain);

  mutable std::shared_mutex FLock;
  std::vector<TIdCookie> FCookies;
  uint64_t FNextSequence = 1;
};

// Parses a cookie date the lenient way cookies use ("Wed, 09 Jun 2021 10:18:14 GMT",
// "Wed, 09-Jun-21 10:18:14 GMT", ...); 0 when it is not a date.
TDateTime ParseCookieDate(const std::string& AText);
