#pragma once
// The socket stack on Linux sockets. Platform error values are mapped onto the Winsock-style
// codes; waits use poll (no descriptor limit); sends never raise SIGPIPE.
#include "net/IdStack.h"

class TIdStackLinux : public TIdStack {
 public:
  // errno (or a resolver result, see ResolverErrorToCode) as a Winsock-style code; values
  // without a counterpart pass through unchanged.
  static int ErrnoToCode(int AErrno);
  static int ResolverErrorToCode(int AResult, int AErrno);

  int WSGetLastError() override;
  void WSSetLastError(int AErr) override;
  std::string HostByName(const std::string& AHost, TIdIPVersion AIPVersion) override;
  TIdStackSocketHandle NewSocketHandle(int ASocketType, int AProtocol, TIdIPVersion AIPVersion,
                                       bool AOverlapped) override;
  void Bind(TIdStackSocketHandle ASocket, const std::string& AIP, uint16_t APort,
            TIdIPVersion AIPVersion) override;
  bool Connect(TIdStackSocketHandle ASocket, const std::string& AIP, uint16_t APort,
               TIdIPVersion AIPVersion, int ATimeout) override;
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
  bool SupportsIPv4() override;
  bool SupportsIPv6() override;
};
