#pragma once
// The socket stack on Linux sockets. Platform error values are mapped onto the Winsock-style
// codes; waits use poll (no descriptor limit); sends never raise SIGPIPE.
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <vector>

#include "net/IdStack.h"

class TIdStackLinux : public TIdStack {
 public:
  // errno (or a resolver result, see ResolverErrorToCode) as a Winsock-style code; values
  // without a counterpart pass through unchanged.
  static int ErrnoToCode(int AErrno);
  TIdStackSocketHandle ConnectLocal(const std::string& APath) override;
  static int ResolverErrorToCode(int AResult, int AErrno);

  int WSGetLastError() override;
  void WSSetLastError(int AErr) override;
  // International names are converted to their ASCII form first (IDNA 2008 with the UTS 46
  // mapping), independent of the process locale; the lookup itself runs on a helper thread
  // when a time-out bounds it.
  std::string HostByName(const std::string& AHost, TIdIPVersion AIPVersion) override;
  std::string HostByName(const std::string& AHost, TIdIPVersion AIPVersion, int ATimeout) override;
  // The ASCII form of a host name (unchanged when it is ASCII already); raises the socket error
  // 11001 for a name that has none.
  static std::string HostToASCII(const std::string& AHost);
  TIdAddressList HostByNameAll(const std::string& AHost, std::optional<TIdIPVersion> AFamily,
                               int ATimeout) override;
  // The lookup of an ASCII name for an address family (AF_INET, AF_INET6, AF_UNSPEC for both):
  // 0 and the addresses in the resolver's order, or a getaddrinfo result (VErrno for
  // EAI_SYSTEM). Replaceable, so tests can see and steer what reaches the resolver; an empty
  // function restores getaddrinfo.
  using TIdNameLookup = std::function<int(const std::string& AHost, int AFamily,
                                          std::vector<sockaddr_storage>& VAddrs, int& VErrno)>;
  static void SetNameLookup(TIdNameLookup ALookup);
  TIdStackSocketHandle NewSocketHandle(int ASocketType, int AProtocol, TIdIPVersion AIPVersion,
                                       bool AOverlapped) override;
  void Bind(TIdStackSocketHandle ASocket, const std::string& AIP, uint16_t APort,
            TIdIPVersion AIPVersion) override;
  bool Connect(TIdStackSocketHandle ASocket, const std::string& AIP, uint16_t APort,
               TIdIPVersion AIPVersion, int ATimeout) override;
  bool ConnectStart(TIdStackSocketHandle ASocket, const std::string& AIP, uint16_t APort,
                    TIdIPVersion AIPVersion) override;
  int ConnectWait(const TIdStackSocketHandle* ASockets, int ACount, int ATimeout,
                  bool* VReady) override;
  void ConnectResult(TIdStackSocketHandle ASocket) override;
  void Shutdown(TIdStackSocketHandle ASocket) override;
  void CloseHandle(TIdStackSocketHandle ASocket) override;
  int Receive(TIdStackSocketHandle ASocket, TIdBytes& VBuffer) override;
  int Send(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int AOffset, int ASize) override;
  void GetSocketName(TIdStackSocketHandle ASocket, std::string& VIP, uint16_t& VPort,
                     TIdIPVersion& VIPVersion) override;
  void GetPeerName(TIdStackSocketHandle ASocket, std::string& VIP, uint16_t& VPort,
                   TIdIPVersion& VIPVersion) override;
  void SetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName,
                       int AOptVal) override;
  int GetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName) override;
  void SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, int ATimeMS,
                          int AInterval) override;
  void SetBlocking(TIdStackSocketHandle ASocket, bool ABlocking) override;
  bool SelectRead(const TIdStackSocketHandle* ASockets, int ACount, int ATimeout) override;
  int WaitFor(TIdStackSocketHandle ASocket, bool ARead, bool AWrite, int ATimeout,
              int AWakeFd) override;
  int ReceiveNow(TIdStackSocketHandle ASocket, uint8_t* AData, int ALength,
                 bool APeek = false) override;
  int SendNow(TIdStackSocketHandle ASocket, const uint8_t* AData, int ALength) override;
  void AckNow(TIdStackSocketHandle ASocket) override;
  std::string PlatformErrorText(int AErr) override;
  bool SupportsIPv4() override;
  bool SupportsIPv6() override;

 private:
  // poll() on AFds for at most ATimeout ms (negative: no limit), resumed after a signal; a
  // descriptor that is not a socket raises. The poll result.
  static int Poll(std::vector<pollfd>& AFds, int ATimeout);
};
