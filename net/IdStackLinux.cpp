/*
 * Linux sockets behind the stack interface: errno values and getaddrinfo results become
 * Winsock-style codes through kErrnoCodes and ResolverErrorToCode, and failures leave through Fail
 * or RaiseSocketError as exceptions. Names are made ASCII with libidn2, loaded on first need, then
 * resolved by getaddrinfo or a lookup set with SetNameLookup, on a detached thread when a time-out
 * is given. Receive and Send work on a blocking socket; ConnectStart switches it to non-blocking,
 * and ConnectStart or ConnectResult switch it back once connected. Waits run through poll,
 * restarting after a signal with the time that is left.
 */
#include "net/IdStackLinux.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <idn2.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/SysUtils.h"

namespace {

// Read both ways: ErrnoToCode takes the first entry with the errno and WSSetLastError the first
// with the code, so several errno values share a code (EPIPE and ECONNRESET both give 10054) while
// 10054 turns back into ECONNRESET.
struct TErrnoCode {
  int Errno;
  int Code;
};

// Platform error values and the Winsock-style codes the system reports for them.
constexpr TErrnoCode kErrnoCodes[] = {
    {EINTR, 10004},        {EBADF, 10009},           {EACCES, 10013},
    {EPERM, 10013},        {EFAULT, 10014},          {EINVAL, 10022},
    {EMFILE, 10024},       {ENFILE, 10024},          {EAGAIN, 10035},
    {EINPROGRESS, 10036},  {EALREADY, 10037},        {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},    {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},   {ENETDOWN, 10050},
    {ENETUNREACH, 10051},  {ENETRESET, 10052},       {ECONNABORTED, 10053},
    {ECONNRESET, 10054},   {EPIPE, 10054},           {ENOBUFS, 10055},
    {ENOMEM, 10055},       {EISCONN, 10056},         {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},    {ETOOMANYREFS, 10059},    {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061}, {ELOOP, 10062},           {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},
};

// An errno absent from the table is raised with its own number as the code.
[[noreturn]] void Fail(int AErrno) {
  TIdStack::RaiseSocketError(TIdStackLinux::ErrnoToCode(AErrno));
}

// Text to a socket address; empty text is the any-address. Raises 10049 for bad text.
socklen_t MakeAddress(const std::string& AIP, uint16_t APort, TIdIPVersion AIPVersion,
                      sockaddr_storage& VAddr) {
  // Zeroing first leaves the fields not set below, such as the IPv6 flow and scope values, at
  // zero.
  std::memset(&VAddr, 0, sizeof(VAddr));
  if (AIPVersion == Id_IPv4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&VAddr);
    a->sin_family = AF_INET;
    a->sin_port = htons(APort);
    if (!AIP.empty()) {
      if (!TIdStack::IsIP(AIP)) TIdStack::RaiseSocketError(10049);
      uint32_t value = 0;
      size_t pos = 0;
      for (int i = 0; i < 4; ++i) {
        size_t dot = AIP.find('.', pos);
        value = (value << 8) | static_cast<uint32_t>(std::stoi(AIP.substr(pos, dot - pos)));
        pos = dot + 1;
      }
      a->sin_addr.s_addr = htonl(value);
    }
    return sizeof(sockaddr_in);
  }
  if (AIPVersion != Id_IPv6)
    throw EIdIPVersionUnsupported("The requested IPVersion / Address family is not supported.");
  auto* a = reinterpret_cast<sockaddr_in6*>(&VAddr);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(APort);
  if (!AIP.empty() && inet_pton(AF_INET6, AIP.c_str(), &a->sin6_addr) != 1)
    TIdStack::RaiseSocketError(10049);
  return sizeof(sockaddr_in6);
}

// IPv4 dotted; IPv6 as eight upper-case groups without compression.
void AddressToText(const sockaddr_storage& AAddr, std::string& VIP, uint16_t& VPort,
                   TIdIPVersion& VIPVersion) {
  if (AAddr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&AAddr);
    uint32_t v = ntohl(a->sin_addr.s_addr);
    VIP = Format("%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
    VPort = ntohs(a->sin_port);
    VIPVersion = Id_IPv4;
  } else if (AAddr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&AAddr);
    VIP.clear();
    // Same form as CanonicalIPv6, so a resolved address compares equal to the canonical form of
    // the same literal.
    for (int g = 0; g < 8; ++g) {
      if (g) VIP += ':';
      VIP += Format("%X", (a->sin6_addr.s6_addr[2 * g] << 8) | a->sin6_addr.s6_addr[2 * g + 1]);
    }
    VPort = ntohs(a->sin6_port);
    VIPVersion = Id_IPv6;
  } else {
    // Any other family, such as a Unix domain peer, has no text form here.
    throw EIdIPVersionUnsupported("The requested IPVersion / Address family is not supported.");
  }
}

// Winsock-level option to the Linux level and name; false when unknown.
bool TranslateOption(int ALevel, int AOptName, int& VLevel, int& VName) {
  struct TOpt {
    int Level, Name, LinuxLevel, LinuxName;
  };
  static constexpr TOpt kOptions[] = {
      {Id_SOL_SOCKET, Id_SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR},
      {Id_SOL_SOCKET, Id_SO_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE},
      {Id_SOL_SOCKET, Id_SO_BROADCAST, SOL_SOCKET, SO_BROADCAST},
      {Id_SOL_SOCKET, Id_SO_SNDTIMEO, SOL_SOCKET, SO_SNDTIMEO},
      {Id_SOL_SOCKET, Id_SO_RCVTIMEO, SOL_SOCKET, SO_RCVTIMEO},
      {Id_SOL_SOCKET, Id_SO_TYPE, SOL_SOCKET, SO_TYPE},
      {Id_IPPROTO_TCP, Id_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY},
  };
  // A Winsock socket-level option must be in the table, any other one is refused; options of other
  // levels pass through as plain numbers to the kernel.
  for (const auto& o : kOptions)
    if (o.Level == ALevel && o.Name == AOptName) {
      VLevel = o.LinuxLevel;
      VName = o.LinuxName;
      return true;
    }
  if (ALevel == Id_SOL_SOCKET) return false;
  VLevel = ALevel;  // other levels are the platform's own numbers
  VName = AOptName;
  return true;
}

// Tested on the translated Linux level and name, so callers check it after TranslateOption.
bool IsTimeOption(int ALevel, int AName) {
  return ALevel == SOL_SOCKET && (AName == SO_SNDTIMEO || AName == SO_RCVTIMEO);
}

}  // namespace

int TIdStackLinux::ErrnoToCode(int AErrno) {
  for (const auto& e : kErrnoCodes)
    if (e.Errno == AErrno) return e.Code;
  return AErrno;
}

int TIdStackLinux::ResolverErrorToCode(int AResult, int AErrno) {
  switch (AResult) {
    // EAI_SYSTEM carries its cause in errno, which the lookup captured right after getaddrinfo;
    // 11002 is Id_WSATRY_AGAIN.
    case EAI_SYSTEM:
      return ErrnoToCode(AErrno);
    case EAI_AGAIN:
      return 11002;
    case EAI_FAMILY:
      return 10047;
    case EAI_MEMORY:
      return 10055;
    case EAI_SOCKTYPE:
      return 10044;
    case EAI_BADFLAGS:
      return 10022;
    default:  // no such name, no address of that family, or not convertible to ASCII
      return Id_WSAHOST_NOT_FOUND;
  }
}

int TIdStackLinux::WSGetLastError() {
  return ErrnoToCode(errno);
}

void TIdStackLinux::WSSetLastError(int AErr) {
  for (const auto& e : kErrnoCodes)
    if (e.Code == AErr) {
      errno = e.Errno;
      return;
    }
  // A code with no table entry is stored in errno as it is, mirroring ErrnoToCode.
  errno = AErr;
}

namespace {

int SystemNameLookup(const std::string& AHost, int AFamily, std::vector<sockaddr_storage>& VAddrs,
                     int& VErrno) {
  // Asking for stream sockets only keeps getaddrinfo from listing each address once per socket
  // type.
  addrinfo hints{};
  hints.ai_family = AFamily;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // errno is cleared so an EAI_SYSTEM result reports this call's cause and not an older one.
  errno = 0;
  int rc = getaddrinfo(AHost.c_str(), nullptr, &hints, &list);
  VErrno = errno;
  if (rc != 0) return rc;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    sockaddr_storage addr{};
    std::memcpy(&addr, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof(addr)));
    VAddrs.push_back(addr);
  }
  freeaddrinfo(list);
  // A list holding only other families counts as no such name.
  return VAddrs.empty() ? EAI_NONAME : 0;
}

std::mutex GLookupLock;
TIdStackLinux::TIdNameLookup GLookup;  // empty: SystemNameLookup

// The function is copied under the lock, so a SetNameLookup during a lookup does not change the
// function that lookup, or its helper thread, runs.
TIdStackLinux::TIdNameLookup CurrentLookup() {
  std::lock_guard<std::mutex> guard(GLookupLock);
  return GLookup ? GLookup : TIdStackLinux::TIdNameLookup(SystemNameLookup);
}

// One lookup's outcome, shared with the helper thread that may outlive the caller's wait.
struct TLookupState {
  std::mutex Lock;
  std::condition_variable Done;
  // Finished is the wait predicate, so a result stored before the caller starts waiting is not
  // missed.
  bool Finished = false;
  int Result = 0;
  int Errno = 0;
  std::vector<sockaddr_storage> Addrs;
};

}  // namespace

// An empty function brings back the system lookup.
void TIdStackLinux::SetNameLookup(TIdNameLookup ALookup) {
  std::lock_guard<std::mutex> guard(GLookupLock);
  GLookup = std::move(ALookup);
}

namespace {

// libidn2 is opened the first time a name needs it: most programs only ever meet ASCII names,
// and loading it (with the Unicode library under it) would cost each of them at start.
struct TIdn2 {
  decltype(&::idn2_lookup_u8) Lookup = nullptr;
  decltype(&::idn2_free) Free = nullptr;
};

const TIdn2& Idn2() {
  // Function-local static initialisation runs this once, also under concurrent first calls; the
  // library is never closed, so the pointers stay valid.
  static const TIdn2 api = [] {
    TIdn2 a;
    if (void* lib = ::dlopen("libidn2.so.0", RTLD_NOW | RTLD_LOCAL)) {
      a.Lookup = reinterpret_cast<decltype(a.Lookup)>(::dlsym(lib, "idn2_lookup_u8"));
      a.Free = reinterpret_cast<decltype(a.Free)>(::dlsym(lib, "idn2_free"));
      // Both entry points are needed; if either is missing both are cleared, so testing Lookup
      // alone is enough.
      if (!a.Lookup || !a.Free) a = TIdn2{};
    }
    return a;
  }();
  return api;
}

}  // namespace

// Pure ASCII text is returned as it is without loading the library; only a name with a byte of
// 0x80 or more is converted.
std::string TIdStackLinux::HostToASCII(const std::string& AHost) {
  const bool ascii = std::all_of(AHost.begin(), AHost.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return AHost;
  // Without the library an international name cannot be looked up: it is not found.
  const TIdn2& idn = Idn2();
  if (!idn.Lookup) RaiseSocketError(Id_WSAHOST_NOT_FOUND);
  // The process locale plays no part: the name is taken as UTF-8.
  char* out = nullptr;
  const int rc =
      idn.Lookup(reinterpret_cast<const uint8_t*>(AHost.c_str()), reinterpret_cast<uint8_t**>(&out),
                 IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  // Any conversion failure is reported as a name that is not found (11001), like a failed lookup.
  if (rc != IDN2_OK || !out) {
    idn.Free(out);
    RaiseSocketError(Id_WSAHOST_NOT_FOUND);
  }
  std::string ascii_name = out;
  idn.Free(out);
  return ascii_name;
}

std::string TIdStackLinux::HostByName(const std::string& AHost, TIdIPVersion AIPVersion) {
  return HostByName(AHost, AIPVersion, IdTimeoutInfinite);
}

std::string TIdStackLinux::HostByName(const std::string& AHost, TIdIPVersion AIPVersion,
                                      int ATimeout) {
  // The first address in resolver order; front() has an element because HostByNameAll raises
  // rather than return an empty list.
  return HostByNameAll(AHost, AIPVersion, ATimeout).front().IP;
}

TIdAddressList TIdStackLinux::HostByNameAll(const std::string& AHost,
                                            std::optional<TIdIPVersion> AFamily, int ATimeout) {
  const std::string host = HostToASCII(AHost);
  // No family asks for both (AF_UNSPEC); any version other than IPv6 means IPv4.
  const int family = !AFamily ? AF_UNSPEC : *AFamily == Id_IPv6 ? AF_INET6 : AF_INET;
  TIdNameLookup lookup = CurrentLookup();
  std::vector<sockaddr_storage> addrs;
  int rc, lookupErrno = 0;
  // A time-out of zero or less runs the lookup on the calling thread without limit.
  if (ATimeout <= 0) {
    rc = lookup(host, family, addrs, lookupErrno);
  } else {
    // The resolver cannot be interrupted: it runs on a thread of its own, which the caller
    // leaves behind when the time is up.
    auto state = std::make_shared<TLookupState>();
    // The thread holds its own copies of host, family and lookup and a share of state, so nothing
    // it uses belongs to this frame, which may be gone by the time it finishes.
    std::thread([state, host, family, lookup] {
      std::vector<sockaddr_storage> found;
      int err = 0;
      const int result = lookup(host, family, found, err);
      std::lock_guard<std::mutex> guard(state->Lock);
      state->Result = result;
      state->Errno = err;
      state->Addrs = std::move(found);
      state->Finished = true;
      state->Done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> guard(state->Lock);
    // On time-out 10060 is raised and the unique_lock releases the mutex during unwinding; the
    // thread later stores its result in state, which it alone then keeps alive.
    if (!state->Done.wait_for(guard, std::chrono::milliseconds(ATimeout),
                              [&] { return state->Finished; }))
      RaiseSocketError(Id_WSAETIMEDOUT);
    rc = state->Result;
    lookupErrno = state->Errno;
    addrs = state->Addrs;
  }
  // A lookup function that returns success with no addresses is treated as a name not found.
  if (rc == 0 && addrs.empty()) rc = EAI_NONAME;
  if (rc != 0) RaiseSocketError(ResolverErrorToCode(rc, lookupErrno));
  TIdAddressList result;
  for (const auto& addr : addrs) {
    if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) continue;
    TIdAddress a;
    uint16_t port;
    AddressToText(addr, a.IP, port, a.IPVersion);
    // Addresses are filtered by family again, since the installed lookup function may return both
    // families.
    if (AFamily && a.IPVersion != *AFamily) continue;
    result.push_back(a);
  }
  // Reached when every address was of another family, e.g. an IPv6-only answer to an IPv4 request.
  if (result.empty()) RaiseSocketError(Id_WSAHOST_NOT_FOUND);
  return result;
}

TIdStackSocketHandle TIdStackLinux::NewSocketHandle(int ASocketType, int AProtocol,
                                                    TIdIPVersion AIPVersion, bool) {
  int family = AIPVersion == Id_IPv6 ? AF_INET6 : AF_INET;
  // SOCK_CLOEXEC keeps the descriptor from passing into programs started with exec; any version
  // other than IPv6 gets an IPv4 socket.
  int fd = ::socket(family, ASocketType | SOCK_CLOEXEC, AProtocol);
  if (fd < 0) Fail(errno);
  return fd;
}

TIdStackSocketHandle TIdStackLinux::ConnectLocal(const std::string& APath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must keep the terminating zero left by the zeroed address, so a path filling it
  // entirely, or an empty one, raises 10022.
  if (APath.empty() || APath.size() >= sizeof(addr.sun_path)) RaiseSocketError(10022);
  std::memcpy(addr.sun_path, APath.data(), APath.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail(errno);
  // A local connect ends at once (or waits briefly for a full backlog).
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int e = errno;
    ::close(fd);
    // The socket is closed before raising, and a missing socket file is reported as a refused
    // connection, 10061.
    Fail(e == ENOENT ? ECONNREFUSED : e);
  }
  return fd;
}

void TIdStackLinux::Bind(TIdStackSocketHandle ASocket, const std::string& AIP, uint16_t APort,
                         TIdIPVersion AIPVersion) {
  sockaddr_storage addr;
  socklen_t len = MakeAddress(AIP, APort, AIPVersion, addr);
  if (::bind(ASocket, reinterpret_cast<sockaddr*>(&addr), len) != 0) Fail(errno);
}

bool TIdStackLinux::Connect(TIdStackSocketHandle ASocket, const std::string& AIP, uint16_t APort,
                            TIdIPVersion AIPVersion, int ATimeout) {
  // Non-blocking connect waited on with poll: a finite time-out ends the attempt in time,
  // and a close from another thread (which shuts the socket down) wakes the wait.
  if (!ConnectStart(ASocket, AIP, APort, AIPVersion)) {
    bool ready = false;
    // Only a positive ATimeout bounds the wait; returning false after a time-out leaves the socket
    // non-blocking with the connect still under way.
    if (ConnectWait(&ASocket, 1, ATimeout > 0 ? ATimeout : -1, &ready) == 0) return false;
    ConnectResult(ASocket);
  }
  return true;
}

bool TIdStackLinux::ConnectStart(TIdStackSocketHandle ASocket, const std::string& AIP,
                                 uint16_t APort, TIdIPVersion AIPVersion) {
  sockaddr_storage addr;
  socklen_t len = MakeAddress(AIP, APort, AIPVersion, addr);
  SetBlocking(ASocket, false);
  if (::connect(ASocket, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // An interrupted connect keeps going in the background, so EINTR is handled like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) Fail(errno);
    return false;
  }
  // A connect that completed at once goes back to blocking here; one still in progress is switched
  // back by ConnectResult.
  SetBlocking(ASocket, true);
  return true;
}

int TIdStackLinux::ConnectWait(const TIdStackSocketHandle* ASockets, int ACount, int ATimeout,
                               bool* VReady) {
  std::vector<pollfd> fds(static_cast<size_t>(ACount));
  // A connecting socket becomes writable when it connects and reports an error or hang-up when it
  // fails, so any event means the attempt has an outcome.
  for (int i = 0; i < ACount; ++i) fds[i] = pollfd{ASockets[i], POLLOUT, 0};
  const int rc = Poll(fds, ATimeout);
  for (int i = 0; i < ACount; ++i) VReady[i] = fds[i].revents != 0;
  return rc;
}

void TIdStackLinux::ConnectResult(TIdStackSocketHandle ASocket) {
  int err = 0;
  socklen_t errlen = sizeof(err);
  // SO_ERROR holds the connect's errno, e.g. ECONNREFUSED, raised as 10061; the socket only
  // returns to blocking on success.
  if (::getsockopt(ASocket, SOL_SOCKET, SO_ERROR, &err, &errlen) != 0) Fail(errno);
  if (err != 0) Fail(err);
  SetBlocking(ASocket, true);
}

void TIdStackLinux::Shutdown(TIdStackSocketHandle ASocket) {
  ::shutdown(ASocket, SHUT_RDWR);
}

void TIdStackLinux::CloseHandle(TIdStackSocketHandle ASocket) {
  ::close(ASocket);
}

int TIdStackLinux::Receive(TIdStackSocketHandle ASocket, TIdBytes& VBuffer) {
  while (true) {
    ssize_t n = ::recv(ASocket, VBuffer.data(), VBuffer.size(), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    // On a blocking socket "would block" only comes from an elapsed receive time-out.
    Fail(errno == EAGAIN ? ETIMEDOUT : errno);
  }
}

int TIdStackLinux::Send(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int AOffset,
                        int ASize) {
  while (true) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, raised as 10054, instead of a
    // signal; a partial send returns its count and the caller sends the rest.
    ssize_t n = ::send(ASocket, ABuffer.data() + AOffset, static_cast<size_t>(ASize), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    Fail(errno == EAGAIN ? ETIMEDOUT : errno);
  }
}

void TIdStackLinux::GetSocketName(TIdStackSocketHandle ASocket, std::string& VIP, uint16_t& VPort,
                                  TIdIPVersion& VIPVersion) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(ASocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) Fail(errno);
  // Raises EIdIPVersionUnsupported for a socket that is neither IPv4 nor IPv6.
  AddressToText(addr, VIP, VPort, VIPVersion);
}

void TIdStackLinux::GetPeerName(TIdStackSocketHandle ASocket, std::string& VIP, uint16_t& VPort,
                                TIdIPVersion& VIPVersion) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getpeername(ASocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) Fail(errno);
  AddressToText(addr, VIP, VPort, VIPVersion);
}

void TIdStackLinux::SetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName,
                                    int AOptVal) {
  int level, name;
  if (!TranslateOption(ALevel, AOptName, level, name)) RaiseSocketError(10042);
  int rc;
  if (IsTimeOption(level, name)) {
    // Milliseconds become a timeval, e.g. 2500 gives 2 s and 500000 µs; a negative value becomes
    // zero, which Linux takes as no time-out.
    timeval tv{AOptVal / 1000, (AOptVal % 1000) * 1000};
    if (AOptVal < 0) tv = timeval{0, 0};
    rc = ::setsockopt(ASocket, level, name, &tv, sizeof(tv));
  } else {
    rc = ::setsockopt(ASocket, level, name, &AOptVal, sizeof(AOptVal));
  }
  if (rc != 0) Fail(errno);
}

std::string TIdStackLinux::PlatformErrorText(int AErr) {
  // Resolver codes take the resolver's own texts; 11004 has a fixed one.
  switch (AErr) {
    case Id_WSAHOST_NOT_FOUND:
      return gai_strerror(EAI_NONAME);
    case Id_WSATRY_AGAIN:
      return gai_strerror(EAI_AGAIN);
    case Id_WSANO_DATA:
      return "No address associated with hostname";
    default:
      break;
  }
  // Otherwise the first errno with this code gives the text, e.g. 10013 uses EACCES; codes without
  // an errno fall back to the base table or "error N".
  for (const auto& e : kErrnoCodes)
    if (e.Code == AErr) return std::strerror(e.Errno);
  return TIdStack::PlatformErrorText(AErr);
}

void TIdStackLinux::AckNow(TIdStackSocketHandle ASocket) {
  // Quick-ACK mode sends a pending acknowledgement at once; the kernel leaves the mode again
  // by itself, so it is asked for each time.
  const int one = 1;
  ::setsockopt(ASocket, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
}

int TIdStackLinux::GetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName) {
  int level, name;
  if (!TranslateOption(ALevel, AOptName, level, name)) RaiseSocketError(10042);
  if (IsTimeOption(level, name)) {
    timeval tv{};
    socklen_t len = sizeof(tv);
    if (::getsockopt(ASocket, level, name, &tv, &len) != 0) Fail(errno);
    // Converted back to milliseconds, dropping parts of a millisecond: 2 s and 500000 µs gives
    // 2500.
    return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  }
  int value = 0;
  socklen_t len = sizeof(value);
  if (::getsockopt(ASocket, level, name, &value, &len) != 0) Fail(errno);
  return value;
}

void TIdStackLinux::SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, int ATimeMS,
                                       int AInterval) {
  int on = AEnabled ? 1 : 0;
  ::setsockopt(ASocket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  // Disabling only clears SO_KEEPALIVE and leaves the timing values as they were.
  if (!AEnabled) return;
  // Linux counts in whole seconds; round up so a short value does not become "off".
  int idle = ATimeMS > 0 ? (ATimeMS + 999) / 1000 : 1;
  // Both round up the same way, e.g. 1500 ms gives 2 s and 1 ms gives 1 s; zero or a negative
  // value also gives 1 s.
  int interval = AInterval > 0 ? (AInterval + 999) / 1000 : 1;
  ::setsockopt(ASocket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  ::setsockopt(ASocket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
}

void TIdStackLinux::SetBlocking(TIdStackSocketHandle ASocket, bool ABlocking) {
  int flags = ::fcntl(ASocket, F_GETFL, 0);
  if (flags < 0) Fail(errno);
  // Read, change, write keeps the descriptor's other status flags.
  flags = ABlocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(ASocket, F_SETFL, flags) < 0) Fail(errno);
}

bool TIdStackLinux::SelectRead(const TIdStackSocketHandle* ASockets, int ACount, int ATimeout) {
  std::vector<pollfd> fds(static_cast<size_t>(ACount));
  for (int i = 0; i < ACount; ++i) fds[i] = pollfd{ASockets[i], POLLIN, 0};
  // True when any socket is ready; a time-out gives false, and errors raise through Poll.
  return Poll(fds, ATimeout) > 0;
}

int TIdStackLinux::Poll(std::vector<pollfd>& AFds, int ATimeout) {
  // A negative time-out waits without limit; an interrupted wait goes on for what is left.
  const bool infinite = ATimeout < 0;
  // The deadline is fixed once, so each restart after a signal waits only what is left, e.g. 1000
  // ms interrupted after 300 ms waits 700 ms more.
  const uint64_t deadline = GetTickCount64() + (infinite ? 0 : ATimeout);
  while (true) {
    int wait = -1;
    if (!infinite) {
      uint64_t now = GetTickCount64();
      wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
    int rc = ::poll(AFds.data(), AFds.size(), wait);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) Fail(errno);
    // A descriptor that is not open raises 10038 even when others are ready.
    for (const auto& p : AFds)
      if (p.revents & POLLNVAL) RaiseSocketError(Id_WSAENOTSOCK);
    return rc;
  }
}

int TIdStackLinux::WaitFor(TIdStackSocketHandle ASocket, bool ARead, bool AWrite, int ATimeout,
                           int AWakeFd) {
  pollfd fds[2];
  nfds_t count = 0;
  short events = static_cast<short>((ARead ? POLLIN : 0) | (AWrite ? POLLOUT : 0));
  // With no socket or no events only the wake descriptor is polled; with neither, poll just sleeps
  // for the time-out.
  if (ASocket != Id_INVALID_SOCKET && events != 0) fds[count++] = pollfd{ASocket, events, 0};
  // wakeIndex marks the wake entry so its readiness goes to wfWoken alone; -1 when there is none.
  const int wakeIndex = AWakeFd >= 0 ? static_cast<int>(count) : -1;
  if (AWakeFd >= 0) fds[count++] = pollfd{AWakeFd, POLLIN, 0};
  const bool infinite = ATimeout < 0;
  const uint64_t deadline = GetTickCount64() + (infinite ? 0 : ATimeout);
  while (true) {
    int wait = -1;
    if (!infinite) {
      uint64_t now = GetTickCount64();
      wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
    int rc = ::poll(fds, count, wait);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) Fail(errno);
    if (rc == 0) return 0;
    int mask = 0;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents & POLLNVAL) RaiseSocketError(Id_WSAENOTSOCK);
      if (static_cast<int>(i) == wakeIndex) {
        if (fds[i].revents) mask |= wfWoken;
        continue;
      }
      // A hang-up or an error shows to both directions, so the caller's next call reports it.
      const bool broken = fds[i].revents & (POLLERR | POLLHUP);
      // Example: a read wait on a socket with a pending error gets POLLERR and returns wfReadable,
      // so the caller's next receive raises that error.
      if (ARead && (broken || (fds[i].revents & POLLIN))) mask |= wfReadable;
      if (AWrite && (broken || (fds[i].revents & POLLOUT))) mask |= wfWritable;
    }
    return mask;
  }
}

int TIdStackLinux::ReceiveNow(TIdStackSocketHandle ASocket, uint8_t* AData, int ALength,
                              bool APeek) {
  while (true) {
    // MSG_DONTWAIT makes only this call non-blocking, leaving the socket's blocking mode alone;
    // APeek leaves the data queued.
    ssize_t n =
        ::recv(ASocket, AData, static_cast<size_t>(ALength), MSG_DONTWAIT | (APeek ? MSG_PEEK : 0));
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    Fail(errno);
  }
}

int TIdStackLinux::SendNow(TIdStackSocketHandle ASocket, const uint8_t* AData, int ALength) {
  while (true) {
    // Non-blocking per call like ReceiveNow; MSG_NOSIGNAL turns a gone peer into an exception
    // rather than a signal.
    ssize_t n = ::send(ASocket, AData, static_cast<size_t>(ALength), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    Fail(errno);
  }
}

bool TIdStackLinux::SupportsIPv4() {
  return true;
}

bool TIdStackLinux::SupportsIPv6() {
  // IPv6 support is probed by opening and closing an IPv6 socket on every call; IPv4 is taken as
  // always present.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
