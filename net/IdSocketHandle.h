#pragma once
// One socket with its local and peer addresses and the options the upper layers set, and the
// socket set used to wait for readability.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "net/IdStack.h"

using TIdCriticalSection = std::recursive_mutex;

// A set of sockets with its own lock. Waiting uses poll, so descriptor numbers are unlimited.
class TIdSocketList : public TObject {
 public:
  void Add(TIdStackSocketHandle AHandle);
  void Remove(TIdStackSocketHandle AHandle);
  void Clear();
  int Count() const;
  TIdStackSocketHandle Items(int AIndex) const;
  bool ContainsSocket(TIdStackSocketHandle AHandle) const;
  // True when at least one socket is readable within ATimeout ms (-2 or -1: no limit).
  bool SelectRead(int ATimeout = IdTimeoutInfinite) const;
  void Lock() const { FLock.lock(); }
  void Unlock() const { FLock.unlock(); }

 private:
  mutable TIdCriticalSection FLock;
  std::vector<TIdStackSocketHandle> FSockets;
};

class TIdSocketHandle;

// Holds a socket handle's descriptor open for the duration of one call.
class TIdSocketUse {
 public:
  explicit TIdSocketUse(TIdSocketHandle& AHandle);
  ~TIdSocketUse();
  TIdSocketUse(const TIdSocketUse&) = delete;
  TIdSocketUse& operator=(const TIdSocketUse&) = delete;
  TIdStackSocketHandle Handle() const { return FHandle; }

 private:
  TIdSocketHandle& FOwner;
  TIdStackSocketHandle FHandle;
};

class TIdSocketHandle : public TObject {
 public:
  TIdSocketHandle();
  ~TIdSocketHandle() override;
  TIdSocketHandle(const TIdSocketHandle&) = delete;
  TIdSocketHandle& operator=(const TIdSocketHandle&) = delete;

  // Closes any previous socket and creates one of this handle's IP version.
  void AllocateSocket(int ASocketType = Id_SOCK_STREAM, int AProtocol = 0);
  // Connects a new stream socket to the Unix domain socket at APath (the peer's address is
  // APath, without port; no TCP options apply). Failures raise the socket error.
  void ConnectLocal(const std::string& APath);
  // Binds to IP/Port, or to the first free port from ClientPortMax down to ClientPortMin.
  // Raises EIdInvalidPortRange, EIdCanNotBindPortInRange or EIdCouldNotBindSocket (with the
  // platform failure nested).
  void Bind();
  // Connects to PeerIP/PeerPort; with ATimeout > 0 returns false when it elapsed.
  bool Connect(int ATimeout = IdTimeoutInfinite);
  // Connect in steps, for racing several sockets: ConnectStart begins the connect to
  // PeerIP/PeerPort (true: done at once; a failure raises); once the stack's ConnectWait
  // reports the socket, ConnectFinish raises the failure or reads the addresses back.
  bool ConnectStart();
  void ConnectFinish();
  // Takes over ASource's socket, addresses and IP version (closing its own socket first);
  // ASource is left without a socket.
  void TakeOver(TIdSocketHandle& ASource);
  // Shuts the socket down and closes it; harmless when there is none. Safe from any thread:
  // while another thread is inside a call on the socket, the descriptor is closed when that
  // call returns, so it is never reused under a running call.
  void CloseSocket();
  // The descriptor for one call, kept open until ReleaseHandle; -1 when there is no socket.
  TIdStackSocketHandle AcquireHandle();
  void ReleaseHandle();
  // Forgets the socket and the peer data; with AResetLocal also the local address and port.
  void Reset(bool AResetLocal = true);
  int Receive(TIdBytes& VBuffer);
  int Send(const TIdBytes& ABuffer, int AOffset = 0, int ASize = -1);
  // Raises EIdConnClosedGracefully when no socket is held; -1 waits without limit.
  bool Readable(int AMSec = IdTimeoutDefault);
  // Receive, Send and Select hold the descriptor for the whole call; a close from another
  // thread (before or during the call) raises EIdClosedSocket "Disconnected.".
  bool Select(int ATimeout = IdTimeoutInfinite);
  // True when the peer has ended the connection and nothing is left to read (or it failed);
  // reads nothing.
  bool PeerClosed();
  // The stack's WaitFor, ReceiveNow and SendNow on this socket. The descriptor is held for the
  // whole call, and a close from another thread (before or during the call) raises
  // EIdClosedSocket "Disconnected.".
  int WaitFor(bool ARead, bool AWrite, int ATimeout, int AWakeFd = -1);
  int ReceiveNow(uint8_t* AData, int ALength);
  int SendNow(const uint8_t* AData, int ALength);
  // The stack's AckNow on this socket (nothing when none is held).
  void AckNow();

  void SetPeer(const std::string& AIP, uint16_t APort, TIdIPVersion AIPVersion = Id_IPv4);
  void SetBinding(const std::string& AIP, uint16_t APort, TIdIPVersion AIPVersion = Id_IPv4);
  void UpdateBindingLocal();
  void UpdateBindingPeer();
  void SetSockOpt(int ALevel, int AOptName, int AOptVal);
  int GetSockOpt(int ALevel, int AOptName);
  void SetKeepAliveValues(bool AEnabled, int ATimeMS, int AInterval);
  void SetNagleOpt(bool AEnabled);

  const std::string& IP() const { return FIP; }
  void SetIP(const std::string& value) { FIP = value; }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t value) { FPort = value; }
  const std::string& PeerIP() const { return FPeerIP; }
  uint16_t PeerPort() const { return FPeerPort; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  // Raises EIdCannotSetIPVersionWhenConnected when a socket is allocated.
  void SetIPVersion(TIdIPVersion value);
  TIdStackSocketHandle Handle() const { return FHandle.load(); }
  bool HandleAllocated() const { return FHandleAllocated.load(); }
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool value);
  TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
  void SetReuseSocket(TIdReuseSocket value) { FReuseSocket = value; }
  uint16_t ClientPortMin() const { return FClientPortMin; }
  void SetClientPortMin(uint16_t value) { FClientPortMin = value; }
  uint16_t ClientPortMax() const { return FClientPortMax; }
  void SetClientPortMax(uint16_t value) { FClientPortMax = value; }
  bool OverLapped() const { return FOverLapped; }
  void SetOverLapped(bool value) { FOverLapped = value; }
  int SocketType() const { return FSocketType; }

 private:
  void SetHandle(TIdStackSocketHandle AHandle);
  void UpdateAddresses();
  bool TryBind(TIdStackSocketHandle AHandle, uint16_t APort);

  uint16_t FClientPortMin = 0;
  uint16_t FClientPortMax = 0;
  std::atomic<TIdStackSocketHandle> FHandle{Id_INVALID_SOCKET};
  std::atomic<bool> FHandleAllocated{false};
  std::string FIP;
  std::string FPeerIP;
  uint16_t FPort = 0;
  uint16_t FPeerPort = 0;
  TIdSocketList FReadSocketList;
  int FSocketType = 0;
  bool FOverLapped = false;
  TIdIPVersion FIPVersion = Id_IPv4;
  TIdCriticalSection FConnectionHandle;
  std::mutex FUseLock;  // guards the three fields below
  int FUsers = 0;
  TIdStackSocketHandle FPendingClose = Id_INVALID_SOCKET;
  bool FBroadcastEnabled = false;
  bool FUseNagle = true;
  TIdReuseSocket FReuseSocket = rsOSDependent;
};
