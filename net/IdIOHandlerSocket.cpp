/*
 * Implements the socket-backed I/O handler. Open resets or creates the single binding socket and,
 * when a host and port are known, calls the virtual EstablishConnection. EstablishConnection, here
 * and in subclasses, goes through PrepareSocket to allocate and bind with the handler's bound
 * address, port range, reuse and Nagle settings. FBindingLock orders the creation of the binding
 * and of the extra attempt sockets against Close. The raw wait, receive and send steps forward to
 * the binding and throw EIdClosedSocket if no Open has created one.
 */
#include "net/IdIOHandlerSocket.h"

TIdIOHandlerSocket::TIdIOHandlerSocket(TObject* AOwner) : TIdIOHandler(AOwner) {}

TIdIOHandlerSocket::~TIdIOHandlerSocket() {
  if (FBinding) FBinding->CloseSocket();
}

void TIdIOHandlerSocket::Open() {
  TIdIOHandler::Open();
  {
    std::lock_guard<std::mutex> lock(FBindingLock);
    if (FBinding) {
      FBinding->CloseSocket();  // reopening must not leak the old descriptor
      // The handle object is reused, so pointers from Binding() stay valid across reopens.
      FBinding->Reset(true);
    } else {
      FBinding = std::make_unique<TIdSocketHandle>();
    }
  }
  FBinding->SetClientPortMin(FBoundPortMin);
  FBinding->SetClientPortMax(FBoundPortMax);
  // Without a host or a positive port the binding stays unallocated, and HasSource reports false.
  if (!FHost.empty() && FPort > 0) EstablishConnection();
}

void TIdIOHandlerSocket::Close() {
  {
    std::lock_guard<std::mutex> lock(FBindingLock);
    if (FBinding) FBinding->CloseSocket();
    // Race sockets are closed as well, so a connect waiting on them sees its handles gone.
    for (auto& attempt : FAttempts) attempt->CloseSocket();
  }
  TIdIOHandler::Close();
}

std::string TIdIOHandlerSocket::Destination() const {
  // With FHost "srv", FDefaultPort 80 and FPort 8080 the result is "srv:8080"; with FPort 80 or 0
  // it is "srv".
  if (FPort == 0 || FPort == FDefaultPort) return FHost;
  return FHost + ":" + std::to_string(FPort);
}

void TIdIOHandlerSocket::SetUseNagle(bool value) {
  FUseNagle = value;
  // Before a socket exists the value is only stored; PrepareSocket applies it after each Bind.
  if (FBinding && FBinding->HandleAllocated()) FBinding->SetUseNagle(value);
}

void TIdIOHandlerSocket::SetTransparentProxy(TIdCustomTransparentProxy* value) {
  if (FTransparentProxy == value) return;
  // Removing the old proxy's free notification keeps its later destruction from clearing the new
  // pointer.
  if (FTransparentProxy) FTransparentProxy->RemoveFreeNotification(this);
  FTransparentProxy = value;
  if (value) value->FreeNotification(this);
}

void TIdIOHandlerSocket::Notification(TIdInitializerComponent* AComponent) {
  // Clearing the pointer when the attached proxy is freed keeps it from being used after
  // destruction.
  if (AComponent == FTransparentProxy) FTransparentProxy = nullptr;
  TIdIOHandler::Notification(AComponent);
}

void TIdIOHandlerSocket::EstablishConnection() {
  PrepareSocket(*FBinding, FIPVersion, true);
}

void TIdIOHandlerSocket::PrepareSocket(TIdSocketHandle& ABinding, TIdIPVersion AIPVersion,
                                       bool AEvents) {
  if (AEvents) DoBeforeBind();
  ABinding.SetIPVersion(AIPVersion);
  ABinding.AllocateSocket(Id_SOCK_STREAM);
  // OnSocketAllocated fires before the bound address, port range and reuse settings are applied.
  if (AEvents) DoSocketAllocated();
  if (!FBoundIP.empty()) ABinding.SetIP(FBoundIP);
  ABinding.SetPort(FBoundPort);
  ABinding.SetClientPortMin(FBoundPortMin);
  ABinding.SetClientPortMax(FBoundPortMax);
  ABinding.SetReuseSocket(FReuseSocket);
  ABinding.Bind();
  ABinding.SetUseNagle(FUseNagle);
  if (AEvents) DoAfterBind();
}

TIdSocketHandle* TIdIOHandlerSocket::AddAttempt() {
  std::lock_guard<std::mutex> lock(FBindingLock);
  FAttempts.push_back(std::make_unique<TIdSocketHandle>());
  // The returned pointer stays valid until DropAttempts, because growing the vector moves only the
  // unique_ptrs, not the handles.
  return FAttempts.back().get();
}

void TIdIOHandlerSocket::DropAttempts() {
  std::lock_guard<std::mutex> lock(FBindingLock);
  for (auto& attempt : FAttempts) attempt->CloseSocket();
  FAttempts.clear();
}

void TIdIOHandlerSocket::DoBeforeBind() {
  if (OnBeforeBind) OnBeforeBind(this);
}

void TIdIOHandlerSocket::DoAfterBind() {
  if (OnAfterBind) OnAfterBind(this);
}

void TIdIOHandlerSocket::DoSocketAllocated() {
  if (OnSocketAllocated) OnSocketAllocated(this);
}

bool TIdIOHandlerSocket::HasSource() const {
  return FBinding && FBinding->HandleAllocated();
}

int TIdIOHandlerSocket::FilterSocketError(int AResult) {
  if (AResult != Id_SOCKET_ERROR) return AResult;
  // Only the error result is checked, with the shutdown, abort, reset and time-out codes passed
  // along; any other value is returned unchanged.
  return GStack->CheckForSocketError(
      AResult, {Id_WSAESHUTDOWN, Id_WSAECONNABORTED, Id_WSAECONNRESET, Id_WSAETIMEDOUT});
}

void TIdIOHandlerSocket::RaiseSocketFailure(int ACode) {
  TIdStack::RaiseSocketError(ACode);
}

int TIdIOHandlerSocket::WaitTransport(bool ARead, bool AWrite, int ATimeout, int AWakeFd) {
  if (!FBinding) throw EIdClosedSocket("Disconnected.");
  return FBinding->WaitFor(ARead, AWrite, ATimeout, AWakeFd);
}

int TIdIOHandlerSocket::ReceiveNow(uint8_t* AData, int ALength) {
  if (!FBinding) throw EIdClosedSocket("Disconnected.");
  return FBinding->ReceiveNow(AData, ALength);
}

int TIdIOHandlerSocket::SendNow(const uint8_t* AData, int ALength) {
  if (!FBinding) throw EIdClosedSocket("Disconnected.");
  return FBinding->SendNow(AData, ALength);
}
