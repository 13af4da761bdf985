/*
 * The platform-independent half of the socket stack: a single stack object built by a replaceable
 * factory and counted under one lock, Winsock-style codes turned into messages and exceptions, and
 * host resolution that answers localhost and IP literals itself before asking the platform's
 * HostByName. A platform class supplies the pure virtual calls; the non-blocking and connect-wait
 * calls defined here only raise 10045 for a stack that does not override them. GStack is set by
 * the first IncUsage and cleared by the matching last DecUsage.
 */
#include "net/IdStack.h"

#include <arpa/inet.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "net/IdStackLinux.h"
#include "platform/CodePage.h"

TIdStack* GStack = nullptr;

namespace {

// Instance owns the stack object that GStack points at, so the pointer is cleared before the
// object is destroyed.
struct TStackState {
  std::mutex Lock;
  int Usage = 0;
  TIdStack::TIdStackFactory Factory = [] { return std::make_unique<TIdStackLinux>(); };
  std::unique_ptr<TIdStack> Instance;
};

// Never destroyed, so components that outlive static destruction still find the lock.
TStackState& State() {
  static auto* state = new TStackState;
  return *state;
}

struct TErrorText {
  int Code;
  const char* Text;
};

constexpr TErrorText kErrorTexts[] = {
    {10004, "Interrupted system call."},
    {10009, "Bad file number."},
    {10013, "Access denied."},
    {10014, "Buffer fault."},
    {10022, "Invalid argument."},
    {10024, "Too many open files."},
    {10035, "Operation would block."},
    {10036, "Operation now in progress."},
    {10037, "Operation already in progress."},
    {10038, "Socket operation on non-socket."},
    {10039, "Destination address required."},
    {10040, "Message too long."},
    {10041, "Protocol wrong type for socket."},
    {10042, "Bad protocol option."},
    {10043, "Protocol not supported."},
    {10044, "Socket type not supported."},
    {10045, "Operation not supported on socket."},
    {10046, "Protocol family not supported."},
    {10047, "Address family not supported by protocol family."},
    {10048, "Address already in use."},
    {10049, "Cannot assign requested address."},
    {10050, "Network is down."},
    {10051, "Network is unreachable."},
    {10052, "Net dropped connection or reset."},
    {10053, "Software caused connection abort."},
    {10054, "Connection reset by peer."},
    {10055, "No buffer space available."},
    {10056, "Socket is already connected."},
    {10057, "Socket is not connected."},
    {10058, "Cannot send or receive after socket is closed."},
    {10059, "Too many references, cannot splice."},
    {10060, "Connection timed out."},
    {10061, "Connection refused."},
    {10062, "Too many levels of symbolic links."},
    {10063, "File name too long."},
    {10064, "Host is down."},
    {10065, "No route to host."},
    {10066, "Directory not empty"},
    {11001, "Host not found."},
};

}  // namespace

void TIdStack::IncUsage() {
  TStackState& s = State();
  std::lock_guard<std::mutex> guard(s.Lock);
  if (s.Usage == 0) {
    // A GStack already set while the count is zero was not made here; it is refused rather than
    // replaced.
    if (GStack) throw EIdStackError("Stack already created.");
    if (!s.Factory) throw EIdStackError("Stack Class is undefined.");
    // A factory that throws leaves Usage at zero and Instance empty, so the failure reaches the
    // caller and the next IncUsage tries again.
    s.Instance = s.Factory();
    GStack = s.Instance.get();
  }
  ++s.Usage;
}

void TIdStack::DecUsage() {
  TStackState& s = State();
  std::lock_guard<std::mutex> guard(s.Lock);
  // An unmatched DecUsage is ignored, so the count never drops below zero.
  if (s.Usage == 0) return;
  if (--s.Usage == 0) {
    GStack = nullptr;
    s.Instance.reset();
  }
}

int TIdStack::UsageCount() {
  TStackState& s = State();
  std::lock_guard<std::mutex> guard(s.Lock);
  return s.Usage;
}

void TIdStack::SetStackClass(TIdStackFactory AFactory) {
  TStackState& s = State();
  std::lock_guard<std::mutex> guard(s.Lock);
  s.Factory = std::move(AFactory);
}

// Scans the whole table; with no match the message still carries the number, e.g. 12345 gives the
// number and a line break with nothing after it.
std::string TIdStack::WSTranslateSocketErrorMsg(int AErr) {
  const char* text = "";
  for (const auto& entry : kErrorTexts)
    if (entry.Code == AErr) text = entry.Text;
  return Format("Socket Error # %d\r\n%s", AErr, text);
}

TIdStackSocketHandle TIdStack::ConnectLocal(const std::string&) {
  RaiseSocketError(10047);
}

std::string TIdStack::PlatformErrorText(int AErr) {
  for (const auto& entry : kErrorTexts)
    if (entry.Code == AErr) return entry.Text;
  // Unlisted codes fall back to their number, e.g. 12345 gives "error 12345".
  return "error " + std::to_string(AErr);
}

void TIdStack::RaiseSocketError(int AErr) {
  if (AErr == Id_WSAENOTSOCK) throw EIdNotASocket(AErr, WSTranslateSocketErrorMsg(AErr));
  throw EIdSocketError(AErr, WSTranslateSocketErrorMsg(AErr));
}

void TIdStack::RaiseLastSocketError() {
  RaiseSocketError(WSGetLastError());
}

int TIdStack::CheckForSocketError(int AResult) {
  if (AResult == Id_SOCKET_ERROR) RaiseLastSocketError();
  return AResult;
}

// A tolerated failure returns the error code itself rather than -1, e.g. a non-blocking call
// failing with 10035 while 10035 is in AIgnore returns 10035.
int TIdStack::CheckForSocketError(int AResult, std::initializer_list<int> AIgnore) {
  if (AResult != Id_SOCKET_ERROR) return AResult;
  int err = WSGetLastError();
  for (int code : AIgnore)
    if (code == err) return err;
  RaiseSocketError(err);
}

std::string TIdStack::ResolveHost(const std::string& AHost, TIdIPVersion AIPVersion, int ATimeout) {
  switch (AIPVersion) {
    case Id_IPv4:
      if (SameText(AHost, "LOCALHOST")) return "127.0.0.1";
      if (IsIP(AHost)) return AHost;
      return HostByName(AHost, Id_IPv4, ATimeout);
    case Id_IPv6: {
      if (SameText(AHost, "LOCALHOST")) return "::1";
      // Any valid IPv6 literal is rewritten without compression, e.g. "fe80::0001" becomes
      // "FE80:0:0:0:0:0:0:1"; only text that is no literal reaches the resolver.
      std::string canonical = CanonicalIPv6(AHost);
      if (!canonical.empty()) return canonical;
      return HostByName(AHost, Id_IPv6, ATimeout);
    }
  }
  throw EIdIPVersionUnsupported("The requested IPVersion / Address family is not supported.");
}

TIdAddressList TIdStack::ResolveHostAll(const std::string& AHost, TIdIPVersion APreferred,
                                        bool AOnly, int ATimeout) {
  if (APreferred != Id_IPv4 && APreferred != Id_IPv6)
    throw EIdIPVersionUnsupported("The requested IPVersion / Address family is not supported.");
  const TIdIPVersion other = APreferred == Id_IPv4 ? Id_IPv6 : Id_IPv4;
  auto loopback = [](TIdIPVersion v) { return TIdAddress{v == Id_IPv4 ? "127.0.0.1" : "::1", v}; };
  if (SameText(AHost, "LOCALHOST")) {
    if (AOnly) return {loopback(APreferred)};
    return {loopback(APreferred), loopback(other)};
  }
  // With AOnly set, a literal of the other family is not returned as it is; it is handed to the
  // resolver restricted to APreferred.
  if (IsIP(AHost) && (!AOnly || APreferred == Id_IPv4)) return {{AHost, Id_IPv4}};
  if (IsIPv6(AHost) && (!AOnly || APreferred == Id_IPv6)) return {{AHost, Id_IPv6}};
  TIdAddressList found = HostByNameAll(
      AHost, AOnly ? std::optional<TIdIPVersion>(APreferred) : std::nullopt, ATimeout);
  // Addresses are split by family with duplicates dropped, then taken alternately. Example:
  // APreferred IPv6 and found v4 A, v6 B, v6 C, v4 D gives B, A, C, D.
  TIdAddressList first, second, ordered;
  for (const auto& a : found) {
    TIdAddressList& family = a.IPVersion == APreferred ? first : second;
    if (std::find(family.begin(), family.end(), a) == family.end()) family.push_back(a);
  }
  for (size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size()) ordered.push_back(first[i]);
    if (i < second.size()) ordered.push_back(second[i]);
  }
  // Reached when HostByNameAll returns without raising yet finds nothing.
  if (ordered.empty()) RaiseSocketError(Id_WSAHOST_NOT_FOUND);
  return ordered;
}

TIdAddressList TIdStack::HostByNameAll(const std::string& AHost,
                                       std::optional<TIdIPVersion> AFamily, int ATimeout) {
  TIdAddressList found;
  std::exception_ptr failure;
  // Each family is asked separately and yields one address. A socket error in one family is kept
  // and raised only when no family gave an address; when both fail, the IPv4 failure is raised,
  // being the later one.
  for (TIdIPVersion v : {Id_IPv6, Id_IPv4}) {
    if (AFamily && *AFamily != v) continue;
    try {
      found.push_back({HostByName(AHost, v, ATimeout), v});
    } catch (const EIdSocketError&) {
      failure = std::current_exception();
    }
  }
  if (found.empty() && failure) std::rethrow_exception(failure);
  return found;
}

bool TIdStack::IsIP(const std::string& AIP) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < AIP.size() && AIP[i] >= '0' && AIP[i] <= '9' && i - start < 4) {
      value = value * 10 + (AIP[i] - '0');
      ++i;
    }
    if (i == start || i - start > 3 || value > 255) return false;
    ++parts;
    if (i == AIP.size()) return parts == 4;
    if (AIP[i] != '.' || parts == 4) return false;
    ++i;
  }
}

bool TIdStack::IsIPv6(const std::string& AIP) {
  return !CanonicalIPv6(AIP).empty();
}

std::string TIdStack::CanonicalIPv6(const std::string& AIP) {
  in6_addr addr{};
  if (AIP.empty() || inet_pton(AF_INET6, AIP.c_str(), &addr) != 1) return "";
  std::string text;
  for (int g = 0; g < 8; ++g) {
    if (g) text += ':';
    // Each 16-bit group is printed with %X from its two bytes, high byte first, so leading zeros
    // vanish and no group is compressed, e.g. "::1" gives "0:0:0:0:0:0:0:1".
    text += Format("%X", (addr.s6_addr[2 * g] << 8) | addr.s6_addr[2 * g + 1]);
  }
  return text;
}

// Drops the time-out and blocks as long as the two-argument lookup does.
std::string TIdStack::HostByName(const std::string& AHost, TIdIPVersion AIPVersion, int) {
  return HostByName(AHost, AIPVersion);
}

// The default non-blocking, connect-wait and readiness calls raise 10045 ("Operation not supported
// on socket.") until a platform stack overrides them.
bool TIdStack::ConnectStart(TIdStackSocketHandle, const std::string&, uint16_t, TIdIPVersion) {
  RaiseSocketError(10045);
}

int TIdStack::ConnectWait(const TIdStackSocketHandle*, int, int, bool*) {
  RaiseSocketError(10045);
}

void TIdStack::ConnectResult(TIdStackSocketHandle) {
  RaiseSocketError(10045);
}

int TIdStack::WaitFor(TIdStackSocketHandle, bool, bool, int, int) {
  RaiseSocketError(10045);
}

int TIdStack::ReceiveNow(TIdStackSocketHandle, uint8_t*, int, bool) {
  RaiseSocketError(10045);
}

int TIdStack::SendNow(TIdStackSocketHandle, const uint8_t*, int) {
  RaiseSocketError(10045);
}
