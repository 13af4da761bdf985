/*
 * Keeps one socket descriptor with its addresses and lets one thread close it while others are
 * inside calls on it. Calls on the socket hold a TIdSocketUse, which counts them as users under
 * FUseLock. CloseSocket marks the handle unallocated and shuts the socket down at once; while
 * users remain it parks the descriptor in FPendingClose, and the last ReleaseHandle closes it, so
 * the number cannot be reused under a call that holds it. FConnectionHandle serializes closing,
 * taking over and reading back addresses. The I/O calls check HandleAllocated after a failure or a
 * wake-up and report a local close as EIdClosedSocket.
 */
#include "net/IdSocketHandle.h"

#include <algorithm>
#include <exception>

// Duplicates are ignored, so each handle appears at most once.
void TIdSocketList::Add(TIdStackSocketHandle AHandle) {
  std::lock_guard<TIdCriticalSection> guard(FLock);
  if (std::find(FSockets.begin(), FSockets.end(), AHandle) == FSockets.end())
    FSockets.push_back(AHandle);
}

void TIdSocketList::Remove(TIdStackSocketHandle AHandle) {
  std::lock_guard<TIdCriticalSection> guard(FLock);
  FSockets.erase(std::remove(FSockets.begin(), FSockets.end(), AHandle), FSockets.end());
}

void TIdSocketList::Clear() {
  std::lock_guard<TIdCriticalSection> guard(FLock);
  FSockets.clear();
}

int TIdSocketList::Count() const {
  std::lock_guard<TIdCriticalSection> guard(FLock);
  return static_cast<int>(FSockets.size());
}

TIdStackSocketHandle TIdSocketList::Items(int AIndex) const {
  std::lock_guard<TIdCriticalSection> guard(FLock);
  // at() raises std::out_of_range outside 0..Count()-1; a negative index converts to a huge size_t
  // and fails the same way.
  return FSockets.at(static_cast<size_t>(AIndex));
}

bool TIdSocketList::ContainsSocket(TIdStackSocketHandle AHandle) const {
  std::lock_guard<TIdCriticalSection> guard(FLock);
  return std::find(FSockets.begin(), FSockets.end(), AHandle) != FSockets.end();
}

bool TIdSocketList::SelectRead(int ATimeout) const {
  std::vector<TIdStackSocketHandle> copy;
  {
    std::lock_guard<TIdCriticalSection> guard(FLock);
    // The wait runs on a copy without the lock, so Add and Remove are not blocked for the whole
    // timeout.
    copy = FSockets;
  }
  if (ATimeout == IdTimeoutDefault) ATimeout = IdTimeoutInfinite;
  return GStack->SelectRead(copy.data(), static_cast<int>(copy.size()), ATimeout);
}

TIdSocketHandle::TIdSocketHandle() {
  // Each handle counts as a user of the stack; the destructor closes the socket before giving that
  // use back.
  TIdStack::IncUsage();
}

TIdSocketHandle::~TIdSocketHandle() {
  CloseSocket();
  TIdStack::DecUsage();
}

void TIdSocketHandle::AllocateSocket(int ASocketType, int AProtocol) {
  CloseSocket();
  if (FHandle.load() != Id_INVALID_SOCKET) Reset(true);
  // The new socket takes this handle's IP version and OverLapped setting; SetHandle registers it
  // and reads its type.
  SetHandle(GStack->NewSocketHandle(ASocketType, AProtocol, FIPVersion, FOverLapped));
}

void TIdSocketHandle::ConnectLocal(const std::string& APath) {
  CloseSocket();
  if (FHandle.load() != Id_INVALID_SOCKET) Reset(true);
  const TIdStackSocketHandle handle = GStack->ConnectLocal(APath);
  // SetHandle is not used here, so the handle is registered by hand, and the socket type stays 0,
  // which makes SetNagleOpt do nothing.
  FReadSocketList.Add(handle);
  FHandle.store(handle);
  FHandleAllocated.store(true);
  FSocketType = 0;  // a stream, but not TCP: no Nagle option to set
  std::lock_guard<TIdCriticalSection> guard(FConnectionHandle);
  FIP.clear();
  FPort = 0;
  FPeerIP = APath;
  FPeerPort = 0;
}

void TIdSocketHandle::SetHandle(TIdStackSocketHandle AHandle) {
  TIdStackSocketHandle old = FHandle.load();
  // The old descriptor is only unregistered, not closed.
  if (old != Id_INVALID_SOCKET) FReadSocketList.Remove(old);
  FHandle.store(AHandle);
  FHandleAllocated.store(AHandle != Id_INVALID_SOCKET);
  FSocketType = 0;
  if (AHandle == Id_INVALID_SOCKET) return;
  FReadSocketList.Add(AHandle);
  FSocketType = GStack->GetSocketOption(AHandle, Id_SOL_SOCKET, Id_SO_TYPE);
  // TCP_NODELAY reads 0 when Nagle is on, so FUseNagle follows the new socket and replaces any
  // value set earlier.
  if (FSocketType == Id_SOCK_STREAM)
    FUseNagle = GStack->GetSocketOption(AHandle, Id_IPPROTO_TCP, Id_TCP_NODELAY) == 0;
}

bool TIdSocketHandle::TryBind(TIdStackSocketHandle AHandle, uint16_t APort) {
  // Only EIdSocketError becomes false, so the port loop moves on; any other exception passes
  // through.
  try {
    GStack->Bind(AHandle, FIP, APort, FIPVersion);
    return true;
  } catch (const EIdSocketError&) {
    return false;
  }
}

void TIdSocketHandle::Bind() {
  // The descriptor is held for the whole bind: a close from another thread (a connect given
  // up) waits for it instead of closing the number under it, which a new socket may take.
  TIdSocketUse use(*this);
  if (use.Handle() == Id_INVALID_SOCKET) throw EIdClosedSocket("Disconnected.");
  // Only rsTrue sets SO_REUSEADDR; every other value writes 0.
  GStack->SetSocketOption(use.Handle(), Id_SOL_SOCKET, Id_SO_REUSEADDR, FReuseSocket == rsTrue ? 1 : 0);
  // The range applies only when no port is set and both bounds are nonzero. With 5000 to 5002 it
  // tries 5002, 5001 and 5000 and stops at the first success.
  if (FPort == 0 && FClientPortMin != 0 && FClientPortMax != 0) {
    if (FClientPortMin > FClientPortMax)
      throw EIdInvalidPortRange(
          Format("Invalid Port Range (%d - %d)", FClientPortMin, FClientPortMax));
    bool bound = false;
    for (int port = FClientPortMax; port >= FClientPortMin && !bound; --port)
      bound = TryBind(use.Handle(), static_cast<uint16_t>(port));
    if (!bound)
      throw EIdCanNotBindPortInRange(
          Format("Can not bind in port range (%d - %d)", FClientPortMin, FClientPortMax));
  } else {
    try {
      GStack->Bind(use.Handle(), FIP, FPort, FIPVersion);
    } catch (const std::exception&) {
      std::throw_with_nested(EIdCouldNotBindSocket("Could not bind socket."));
    }
  }
  // Reads back the address actually bound, including a port the system chose when Port was 0.
  UpdateBindingLocal();
}

TIdSocketUse::TIdSocketUse(TIdSocketHandle& AHandle)
    : FOwner(AHandle), FHandle(AHandle.AcquireHandle()) {}

TIdSocketUse::~TIdSocketUse() {
  FOwner.ReleaseHandle();
}

TIdStackSocketHandle TIdSocketHandle::AcquireHandle() {
  std::lock_guard<std::mutex> guard(FUseLock);
  // The count rises even when there is no socket, so every ReleaseHandle has a matching increment.
  ++FUsers;
  return FHandleAllocated.load() ? FHandle.load() : Id_INVALID_SOCKET;
}

void TIdSocketHandle::ReleaseHandle() {
  TIdStackSocketHandle toClose = Id_INVALID_SOCKET;
  {
    std::lock_guard<std::mutex> guard(FUseLock);
    // Only the last user takes the parked descriptor, and the swap leaves FPendingClose invalid,
    // so it is closed once.
    if (--FUsers == 0) std::swap(toClose, FPendingClose);
  }
  // Closed outside the lock, so other threads can acquire or release meanwhile.
  if (toClose != Id_INVALID_SOCKET) GStack->CloseHandle(toClose);
}

bool TIdSocketHandle::Connect(int ATimeout) {
  bool connected;
  {
    TIdSocketUse use(*this);
    connected = GStack->Connect(use.Handle(), FPeerIP, FPeerPort, FIPVersion, ATimeout);
  }
  if (!connected) return false;
  // Runs after the use is released; UpdateAddresses takes the connection lock that CloseSocket
  // also takes.
  UpdateAddresses();
  return true;
}

void TIdSocketHandle::UpdateAddresses() {
  // A close that happened meanwhile leaves no stale addresses.
  std::lock_guard<TIdCriticalSection> guard(FConnectionHandle);
  // CloseSocket needs the same lock, so the socket cannot close between this check and the reads
  // below.
  if (HandleAllocated()) {
    UpdateBindingLocal();
    UpdateBindingPeer();
  }
}

bool TIdSocketHandle::ConnectStart() {
  bool connected;
  {
    TIdSocketUse use(*this);
    if (use.Handle() == Id_INVALID_SOCKET) throw EIdClosedSocket("Disconnected.");
    connected = GStack->ConnectStart(use.Handle(), FPeerIP, FPeerPort, FIPVersion);
  }
  // False means the connect is still pending, so the addresses are read only when it finished at
  // once.
  if (connected) UpdateAddresses();
  return connected;
}

void TIdSocketHandle::ConnectFinish() {
  {
    TIdSocketUse use(*this);
    if (use.Handle() == Id_INVALID_SOCKET) throw EIdClosedSocket("Disconnected.");
    GStack->ConnectResult(use.Handle());
  }
  UpdateAddresses();
}

void TIdSocketHandle::TakeOver(TIdSocketHandle& ASource) {
  CloseSocket();
  TIdStackSocketHandle handle;
  {
    std::lock_guard<TIdCriticalSection> guard(ASource.FConnectionHandle);
    // Same lock order as CloseSocket: connection lock first, then use lock.
    std::lock_guard<std::mutex> use(ASource.FUseLock);
    if (!ASource.FHandleAllocated.exchange(false)) throw EIdClosedSocket("Disconnected.");
    // The descriptor moves to this handle without being closed; ASource's own calls now see no
    // socket.
    handle = ASource.FHandle.exchange(Id_INVALID_SOCKET);
    ASource.FReadSocketList.Remove(handle);
  }
  std::lock_guard<TIdCriticalSection> guard(FConnectionHandle);
  FIPVersion = ASource.FIPVersion;
  FIP = ASource.FIP;
  FPort = ASource.FPort;
  FPeerIP = ASource.FPeerIP;
  FPeerPort = ASource.FPeerPort;
  SetHandle(handle);
}

void TIdSocketHandle::CloseSocket() {
  std::lock_guard<TIdCriticalSection> guard(FConnectionHandle);
  TIdStackSocketHandle handle;
  {
    std::lock_guard<std::mutex> use(FUseLock);
    // The exchange makes closing idempotent: a second or concurrent close sees false and returns.
    if (!FHandleAllocated.exchange(false)) return;
    handle = FHandle.exchange(Id_INVALID_SOCKET);
    FReadSocketList.Remove(handle);
    GStack->Shutdown(handle);  // wakes a thread waiting on the socket
    // With a call still running, the close is parked; the shutdown above has already woken that
    // call.
    if (FUsers > 0) {
      FPendingClose = handle;  // the last call to leave closes it
      handle = Id_INVALID_SOCKET;
    }
  }
  if (handle != Id_INVALID_SOCKET) GStack->CloseHandle(handle);
}

void TIdSocketHandle::Reset(bool AResetLocal) {
  SetHandle(Id_INVALID_SOCKET);
  FPeerIP.clear();
  FPeerPort = 0;
  // Set directly, skipping SetIPVersion's check, since the handle is already gone.
  FIPVersion = Id_IPv4;
  if (AResetLocal) {
    FIP.clear();
    FPort = 0;
  }
}

namespace {

[[noreturn]] void RaiseClosedSocket() {
  throw EIdClosedSocket("Disconnected.");
}

}  // namespace

int TIdSocketHandle::Receive(TIdBytes& VBuffer) {
  TIdSocketUse use(*this);
  if (use.Handle() == Id_INVALID_SOCKET) RaiseClosedSocket();
  int n;
  try {
    n = GStack->Receive(use.Handle(), VBuffer);
  } catch (const EIdSocketError&) {
    // After a local close, the platform error is reported as EIdClosedSocket instead.
    if (!HandleAllocated()) RaiseClosedSocket();
    throw;
  }
  // A local close shuts the socket down, which a blocked receive sees as the peer's end.
  if (n == 0 && !HandleAllocated()) RaiseClosedSocket();
  return n;
}

int TIdSocketHandle::Send(const TIdBytes& ABuffer, int AOffset, int ASize) {
  // A negative size means the rest of the buffer: from a 100-octet buffer at offset 30, 70 octets
  // are sent.
  if (ASize < 0) ASize = static_cast<int>(ABuffer.size()) - AOffset;
  TIdSocketUse use(*this);
  if (use.Handle() == Id_INVALID_SOCKET) RaiseClosedSocket();
  try {
    return GStack->Send(use.Handle(), ABuffer, AOffset, ASize);
  } catch (const EIdSocketError&) {
    if (!HandleAllocated()) RaiseClosedSocket();
    throw;
  }
}

bool TIdSocketHandle::Readable(int AMSec) {
  if (AMSec == IdTimeoutDefault) AMSec = IdTimeoutInfinite;
  // Without a socket this raises EIdConnClosedGracefully, not the EIdClosedSocket that Select
  // raises.
  if (!HandleAllocated()) throw EIdConnClosedGracefully("Connection Closed Gracefully.");
  return Select(AMSec);
}

bool TIdSocketHandle::Select(int ATimeout) {
  if (ATimeout == IdTimeoutDefault) ATimeout = IdTimeoutInfinite;
  // The descriptor stays open for the whole wait, so its number cannot be reused under it.
  TIdSocketUse use(*this);
  if (use.Handle() == Id_INVALID_SOCKET) RaiseClosedSocket();
  const TIdStackSocketHandle handle = use.Handle();
  const bool readable = GStack->SelectRead(&handle, 1, ATimeout);
  // Checked after the wait, because the shutdown of a local close ends the wait as if data had
  // come.
  if (!HandleAllocated()) RaiseClosedSocket();
  return readable;
}

bool TIdSocketHandle::PeerClosed() {
  TIdSocketUse use(*this);
  if (use.Handle() == Id_INVALID_SOCKET) return false;
  uint8_t probe;
  try {
    // A result of zero octets means the peer ended the stream; waiting data gives a positive count
    // and false.
    return GStack->ReceiveNow(use.Handle(), &probe, 1, true) == 0;
  } catch (const EIdSocketError&) {
    return true;  // reset or failed: nothing more will come
  }
}

int TIdSocketHandle::WaitFor(bool ARead, bool AWrite, int ATimeout, int AWakeFd) {
  if (ATimeout == IdTimeoutDefault) ATimeout = IdTimeoutInfinite;
  TIdSocketUse use(*this);
  if (use.Handle() == Id_INVALID_SOCKET) RaiseClosedSocket();
  const int mask = GStack->WaitFor(use.Handle(), ARead, AWrite, ATimeout, AWakeFd);
  // A local close shuts the socket down, which wakes the wait like a peer close would.
  if (!HandleAllocated()) RaiseClosedSocket();
  return mask;
}

void TIdSocketHandle::AckNow() {
  TIdSocketUse use(*this);
  // Without a socket there is nothing to acknowledge, and no error is raised.
  if (use.Handle() != Id_INVALID_SOCKET) GStack->AckNow(use.Handle());
}

int TIdSocketHandle::ReceiveNow(uint8_t* AData, int ALength) {
  TIdSocketUse use(*this);
  if (use.Handle() == Id_INVALID_SOCKET) RaiseClosedSocket();
  int n;
  try {
    n = GStack->ReceiveNow(use.Handle(), AData, ALength);
  } catch (const EIdSocketError&) {
    if (!HandleAllocated()) RaiseClosedSocket();
    throw;
  }
  if (n == 0 && !HandleAllocated()) RaiseClosedSocket();
  return n;
}

int TIdSocketHandle::SendNow(const uint8_t* AData, int ALength) {
  TIdSocketUse use(*this);
  if (use.Handle() == Id_INVALID_SOCKET) RaiseClosedSocket();
  try {
    return GStack->SendNow(use.Handle(), AData, ALength);
  } catch (const EIdSocketError&) {
    if (!HandleAllocated()) RaiseClosedSocket();
    throw;
  }
}

void TIdSocketHandle::SetPeer(const std::string& AIP, uint16_t APort, TIdIPVersion AIPVersion) {
  FPeerIP = AIP;
  FPeerPort = APort;
  // The peer address is stored before the version check, so it stays changed even when the check
  // raises.
  SetIPVersion(AIPVersion);
}

void TIdSocketHandle::SetBinding(const std::string& AIP, uint16_t APort, TIdIPVersion AIPVersion) {
  FIP = AIP;
  FPort = APort;
  SetIPVersion(AIPVersion);
}

void TIdSocketHandle::UpdateBindingLocal() {
  TIdSocketUse use(*this);
  if (use.Handle() == Id_INVALID_SOCKET) throw EIdClosedSocket("Disconnected.");
  TIdIPVersion version;
  // The version the stack reports is discarded; FIPVersion stays as it was set.
  GStack->GetSocketName(use.Handle(), FIP, FPort, version);
}

void TIdSocketHandle::UpdateBindingPeer() {
  TIdSocketUse use(*this);
  if (use.Handle() == Id_INVALID_SOCKET) throw EIdClosedSocket("Disconnected.");
  TIdIPVersion version;
  GStack->GetPeerName(use.Handle(), FPeerIP, FPeerPort, version);
}

void TIdSocketHandle::SetSockOpt(int ALevel, int AOptName, int AOptVal) {
  GStack->SetSocketOption(Handle(), ALevel, AOptName, AOptVal);
}

int TIdSocketHandle::GetSockOpt(int ALevel, int AOptName) {
  return GStack->GetSocketOption(Handle(), ALevel, AOptName);
}

void TIdSocketHandle::SetKeepAliveValues(bool AEnabled, int ATimeMS, int AInterval) {
  GStack->SetKeepAliveValues(Handle(), AEnabled, ATimeMS, AInterval);
}

void TIdSocketHandle::SetNagleOpt(bool AEnabled) {
  // Applies only to stream sockets; TCP_NODELAY 1 turns Nagle off. A ConnectLocal socket has type
  // 0 and is skipped.
  if (HandleAllocated() && FSocketType == Id_SOCK_STREAM)
    GStack->SetSocketOption(Handle(), Id_IPPROTO_TCP, Id_TCP_NODELAY, AEnabled ? 0 : 1);
}

void TIdSocketHandle::SetIPVersion(TIdIPVersion value) {
  if (value == FIPVersion) return;
  if (HandleAllocated())
    throw EIdCannotSetIPVersionWhenConnected("Cannot change IPVersion when connected");
  FIPVersion = value;
}

void TIdSocketHandle::SetUseNagle(bool value) {
  if (value == FUseNagle) return;
  // Stored even without a socket; the next SetHandle then overwrites it with the new socket's
  // setting.
  FUseNagle = value;
  SetNagleOpt(value);
}
