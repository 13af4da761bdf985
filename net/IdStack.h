#pragma once
// The process-wide socket stack: turns socket operations into platform calls and every platform
// failure into EIdSocketError with a Winsock-style code ("Socket Error # %d\r\n%s").
// One instance (GStack) lives from the first IncUsage to the last DecUsage.
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/IdException.h"
#include "net/IdGlobal.h"
#include "platform/Object.h"

using TIdStackSocketHandle = int;
constexpr TIdStackSocketHandle Id_INVALID_SOCKET = -1;
constexpr int Id_SOCKET_ERROR = -1;

// Winsock-style codes the rest of the system tests for.
enum : int {
  Id_WSAEINTR = 10004,
  Id_WSAEBADF = 10009,
  Id_WSAEINVAL = 10022,
  Id_WSAEWOULDBLOCK = 10035,
  Id_WSAENOTSOCK = 10038,
  Id_WSAEADDRINUSE = 10048,
  Id_WSAECONNABORTED = 10053,
  Id_WSAECONNRESET = 10054,
  Id_WSAESHUTDOWN = 10058,
  Id_WSAETIMEDOUT = 10060,
  Id_WSAECONNREFUSED = 10061,
  Id_WSAEHOSTUNREACH = 10065,
  Id_WSAHOST_NOT_FOUND = 11001,
  Id_WSATRY_AGAIN = 11002,  // no answer from the name servers now
  Id_WSANO_DATA = 11004,  // the name has no address of the wanted family
};

// One address a host name resolves to.
struct TIdAddress {
  std::string IP;
  TIdIPVersion IPVersion = Id_IPv4;
  bool operator==(const TIdAddress&) const = default;
};
using TIdAddressList = std::vector<TIdAddress>;

// What a readiness wait found: input to read, room to write, the caller's wake-up handle set.
enum : int { wfReadable = 1, wfWritable = 2, wfWoken = 4 };

class TIdStack : public TObject {
 public:
  using TIdStackFactory = std::function<std::unique_ptr<TIdStack>()>;

  // Takes a usage; the first one creates the stack. Raises EIdStackError "Stack already
  // created." or "Stack Class is undefined.", or the stack's initialisation failure.
  static void IncUsage();
  // Gives a usage back; the last one destroys the stack.
  static void DecUsage();
  static int UsageCount();
  // The stack class to instantiate (the Linux stack unless changed); an empty factory
  // leaves it undefined.
  static void SetStackClass(TIdStackFactory AFactory);

  // "Socket Error # <code>\r\n<text>"; an unlisted code has an empty text.
  static std::string WSTranslateSocketErrorMsg(int AErr);
  // 10038 raises EIdNotASocket, every other code EIdSocketError.
  [[noreturn]] static void RaiseSocketError(int AErr);
  [[noreturn]] void RaiseLastSocketError();
  // -1 raises the last socket error; any other result is returned.
  int CheckForSocketError(int AResult);
  // -1 whose last error is tolerated returns that code; any other last error raises.
  int CheckForSocketError(int AResult, std::initializer_list<int> AIgnore);
  // The last socket error of the calling thread, as a Winsock-style code.
  virtual int WSGetLastError() = 0;
  virtual void WSSetLastError(int AErr) = 0;

  // "localhost" in any case gives the loopback address; IPv4 literals stay as they are; IPv6
  // literals come back canonical; anything else goes to HostByName. Raises
  // EIdIPVersionUnsupported for an unknown version, the socket error 11001 for a host that
  // does not resolve.
  // ATimeout > 0 bounds the name lookup (ms): past it the socket error 10060 is raised and the
  // lookup is left to finish on its own.
  std::string ResolveHost(const std::string& AHost, TIdIPVersion AIPVersion,
                          int ATimeout = IdTimeoutInfinite);
  // Every address to try for AHost, in connect order: the families interleaved with
  // APreferred first (RFC 8305), each family in the resolver's order. AOnly keeps APreferred's
  // family alone. "localhost" gives both loopback addresses without asking the resolver; an IP
  // literal gives itself unchanged. Failures and ATimeout as ResolveHost.
  TIdAddressList ResolveHostAll(const std::string& AHost, TIdIPVersion APreferred, bool AOnly,
                                int ATimeout = IdTimeoutInfinite);
  virtual std::string HostByName(const std::string& AHost, TIdIPVersion AIPVersion) = 0;
  // All addresses of AHost (of AFamily only, when given) in the resolver's order; raises as
  // HostByName. The default asks HostByName once per family.
  virtual TIdAddressList HostByNameAll(const std::string& AHost,
                                       std::optional<TIdIPVersion> AFamily, int ATimeout);
  // The same within ATimeout ms (> 0; otherwise without limit). The default ignores it.
  virtual std::string HostByName(const std::string& AHost, TIdIPVersion AIPVersion, int ATimeout);
  // Exactly four dot-separated decimal numbers of 0..255.
  static bool IsIP(const std::string& AIP);
  // A valid IPv6 literal (an embedded dotted IPv4 tail allowed).
  static bool IsIPv6(const std::string& AIP);
  // Eight upper-case hexadecimal groups without leading zeros; "" for an invalid literal.
  static std::string CanonicalIPv6(const std::string& AIP);

  virtual TIdStackSocketHandle NewSocketHandle(int ASocketType, int AProtocol,
                                               TIdIPVersion AIPVersion, bool AOverlapped) = 0;
  // A stream socket connected to the Unix domain socket at APath. Failures raise the socket
  // error (a path where nothing listens: 10061). Not supported by default (10047).
  virtual TIdStackSocketHandle ConnectLocal(const std::string& APath);
  // Empty address binds to any.
  virtual void Bind(TIdStackSocketHandle ASocket, const std::string& AIP, uint16_t APort,
                    TIdIPVersion AIPVersion) = 0;
  // Connects; a finite ATimeout (ms > 0) ends the attempt within it and returns false then.
  // -1, -2 and 0 wait without limit. Failures raise the socket error.
  virtual bool Connect(TIdStackSocketHandle ASocket, const std::string& AIP, uint16_t APort,
                       TIdIPVersion AIPVersion, int ATimeout) = 0;
  // Starts a connect without waiting: true when it completed at once, false while it is in
  // progress (ConnectWait, then ConnectResult). An immediate failure raises the socket error.
  virtual bool ConnectStart(TIdStackSocketHandle ASocket, const std::string& AIP, uint16_t APort,
                            TIdIPVersion AIPVersion);
  // Waits at most ATimeout ms (negative: no limit) until one of the connecting sockets has an
  // outcome; VReady[i] tells which. Returns how many have one (0 on time-out).
  virtual int ConnectWait(const TIdStackSocketHandle* ASockets, int ACount, int ATimeout,
                          bool* VReady);
  // The outcome of a started connect that ConnectWait reported: raises its failure, otherwise
  // leaves the socket blocking again.
  virtual void ConnectResult(TIdStackSocketHandle ASocket);
  // Shuts the socket down and closes it.
  void Disconnect(TIdStackSocketHandle ASocket) {
    Shutdown(ASocket);
    CloseHandle(ASocket);
  }
  // Shuts both directions down: the peer sees the end, and threads waiting on it wake up.
  virtual void Shutdown(TIdStackSocketHandle ASocket) = 0;
  virtual void CloseHandle(TIdStackSocketHandle ASocket) = 0;
  // Reads into the whole array; 0 means the peer closed.
  virtual int Receive(TIdStackSocketHandle ASocket, TIdBytes& VBuffer) = 0;
  // Sends up to ASize bytes from AOffset; a peer that has gone raises, never SIGPIPE.
  virtual int Send(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int AOffset,
                   int ASize) = 0;
  virtual void GetSocketName(TIdStackSocketHandle ASocket, std::string& VIP, uint16_t& VPort,
                             TIdIPVersion& VIPVersion) = 0;
  virtual void GetPeerName(TIdStackSocketHandle ASocket, std::string& VIP, uint16_t& VPort,
                           TIdIPVersion& VIPVersion) = 0;
  // Levels and options in Winsock numbering (Id_SOL_SOCKET, Id_SO_SNDTIMEO...); time-out
  // options take milliseconds.
  virtual void SetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName,
                               int AOptVal) = 0;
  virtual int GetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName) = 0;
  virtual void SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, int ATimeMS,
                                  int AInterval) = 0;
  virtual void SetBlocking(TIdStackSocketHandle ASocket, bool ABlocking) = 0;
  // Waits until one of the sockets is readable; -2 waits without limit. Raises on failure.
  virtual bool SelectRead(const TIdStackSocketHandle* ASockets, int ACount, int ATimeout) = 0;
  // Waits at most ATimeout ms (negative: no limit, 0: poll) until ASocket is readable (ARead;
  // a peer close or a socket error count as readable), writable (AWrite), or AWakeFd (-1: none)
  // is readable. Returns the wf* mask of what is ready, 0 on time-out.
  virtual int WaitFor(TIdStackSocketHandle ASocket, bool ARead, bool AWrite, int ATimeout,
                      int AWakeFd);
  // Non-blocking receive of up to ALength bytes: the count, 0 when the peer closed, -1 when
  // nothing is there now. Failures raise.
  // APeek leaves the bytes in the socket.
  virtual int ReceiveNow(TIdStackSocketHandle ASocket, uint8_t* AData, int ALength,
                         bool APeek = false);
  // Non-blocking send: the count the socket took now (0: it would block). Failures raise.
  virtual int SendNow(TIdStackSocketHandle ASocket, const uint8_t* AData, int ALength);
  // Has what arrived on ASocket acknowledged now rather than after the delayed-ACK time, where
  // the platform allows it; never raises. For a reader that has taken everything and is about
  // to wait: a peer that can send no more until it hears back would otherwise wait for the
  // timer (tens of milliseconds each time) while both sides stand still.
  virtual void AckNow(TIdStackSocketHandle) {}
  // What a Winsock-style code means in the platform's own words (for messages meant for
  // people, such as "Connection refused"); the code's text from the translation table where
  // the platform has none.
  virtual std::string PlatformErrorText(int AErr);
  virtual bool SupportsIPv4() = 0;
  virtual bool SupportsIPv6() = 0;
};

// The one stack instance, or null.
extern TIdStack* GStack;
