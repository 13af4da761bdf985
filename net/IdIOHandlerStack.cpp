#include "net/IdIOHandlerStack.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "platform/SysUtils.h"

bool TIdIOHandlerStack::Connected() {
  if (!InputBufferIsEmpty()) return true;
  return HasSource() && Opened() && !ClosedGracefully() && !FBinding->PeerClosed();
}

void TIdIOHandlerStack::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
  bool lost = false;
  if (ClosedGracefully()) {
    if (HasSource()) {
      Close();
      DoStatus(hsDisconnected);
    }
    lost = true;
  } else {
    lost = !HasSource();
  }
  if (lost && (AIgnoreBuffer || InputBufferIsEmpty()) && ARaiseExceptionIfDisconnected)
    throw EIdConnClosedGracefully("Connection Closed Gracefully.");
}

bool TIdIOHandlerStack::Readable(int AMSec) {
  if (!FBinding) throw EIdConnClosedGracefully("Connection Closed Gracefully.");
  return FBinding->Readable(AMSec);
}

namespace {

// How much a failed attempt says about the host: a refusal means the host was reached.
int FailureWeight(const std::exception_ptr& AFailure) {
  try {
    std::rethrow_exception(AFailure);
  } catch (const EIdSocketError& e) {
    return e.LastError() == Id_WSAECONNREFUSED ? 3 : e.LastError() == Id_WSAETIMEDOUT ? 2 : 1;
  } catch (...) {
    return 1;
  }
}

// A local bound address restricts the attempts to its family.
bool FitsBoundIP(const std::string& ABoundIP, TIdIPVersion AIPVersion) {
  if (TIdStack::IsIP(ABoundIP)) return AIPVersion == Id_IPv4;
  if (TIdStack::IsIPv6(ABoundIP)) return AIPVersion == Id_IPv6;
  return true;
}

}  // namespace

void TIdIOHandlerStack::EstablishConnection() {
  TIdCustomTransparentProxy* proxy =
      FTransparentProxy && FTransparentProxy->Enabled() ? FTransparentProxy : nullptr;
  const std::string host = proxy ? proxy->Host() : FHost;
  const int port = proxy ? proxy->Port() : FPort;
  const TIdIPVersion version = proxy ? proxy->IPVersion() : FIPVersion;
  // -1 and 0 wait without limit; a finite time-out bounds the name lookup and the connects
  // together (non-blocking connects waited on with poll: closing a socket does not wake a
  // blocked connect on Linux).
  const bool bounded = FConnectTimeout > 0;
  const uint64_t deadline = GetTickCount64() + (bounded ? FConnectTimeout : 0);
  FConnectDeadline = bounded ? deadline : 0;
  auto timedOut = [this](const std::string& AText = "Connect timed out.") {
    DropAttempts();
    Close();
    throw EIdConnectTimeout(AText);
  };
  const TIdConnectTrace& trace = FConnectTrace;
  if (!trace.UnixSocket.empty()) {
    // No lookup and no proxy: the socket's path is the address.
    if (trace.ConnectStart) trace.ConnectStart(trace.UnixSocket, 0, 0);
    try {
      FBinding->ConnectLocal(trace.UnixSocket);
    } catch (const std::exception& e) {
      if (trace.ConnectDone) trace.ConnectDone(trace.UnixSocket, 0, e.what());
      throw;
    }
    if (trace.ConnectDone) trace.ConnectDone(trace.UnixSocket, 0, "");
    return;
  }
  TIdAddressList targets;
  const std::vector<std::string> given =
      trace.Lookup ? trace.Lookup(host, port) : std::vector<std::string>{};
  if (!given.empty()) {
    // Addresses given for the name: no lookup, but the trace hears of them as of one.
    if (trace.ResolveStart) trace.ResolveStart(host);
    for (const std::string& ip : given)
      targets.push_back({ip, TIdStack::IsIPv6(ip) ? Id_IPv6 : Id_IPv4});
    if (trace.ResolveDone) trace.ResolveDone(host, given, "");
  } else if (TIdStack::IsIP(host) || TIdStack::IsIPv6(host)) {
    targets = GStack->ResolveHostAll(host, version, FIPVersionOnly);
  } else {
    DoStatus(hsResolving, host);
    if (trace.ResolveStart) trace.ResolveStart(host);
    try {
      targets = GStack->ResolveHostAll(host, version, FIPVersionOnly,
                                       bounded ? FConnectTimeout : IdTimeoutInfinite);
    } catch (const EIdSocketError& e) {
      const bool timeout = bounded && e.LastError() == Id_WSAETIMEDOUT;
      const std::string text = timeout ? ConnectTimeoutText("Resolving " + host) : e.Message();
      if (trace.ResolveDone) trace.ResolveDone(host, {}, text);
      if (e.LastError() == Id_WSAHOST_NOT_FOUND || e.LastError() == Id_WSATRY_AGAIN ||
          e.LastError() == Id_WSANO_DATA)
        throw EIdHostNotFound(e.LastError(), e.Message(), host);
      if (!timeout) throw;
      timedOut(text);
    }
    if (trace.ResolveDone) {
      std::vector<std::string> addresses;
      for (const auto& t : targets) addresses.push_back(t.IP);
      trace.ResolveDone(host, addresses, "");
    }
  }
  if (!FBoundIP.empty()) {
    TIdAddressList usable;
    for (const auto& t : targets)
      if (FitsBoundIP(FBoundIP, t.IPVersion)) usable.push_back(t);
    if (!usable.empty()) targets = usable;  // none fits: the bind reports it
  }

  struct TAttempt {
    TIdSocketHandle* Binding;
    bool Active;
    std::string IP;
    bool Reported = false;  // the trace heard how it ended
  };
  std::vector<TAttempt> attempts;
  TIdSocketHandle* winner = nullptr;
  std::exception_ptr failure;
  auto report = [&](TAttempt& AAttempt, const std::string& AError) {
    if (AAttempt.Reported) return;
    AAttempt.Reported = true;
    if (trace.ConnectDone) trace.ConnectDone(AAttempt.IP, port, AError);
  };
  // Every attempt started and not yet reported ends with AError.
  auto reportRest = [&](const std::string& AError) {
    for (auto& a : attempts) report(a, AError);
  };
  auto fail = [&](TAttempt& AAttempt) {
    const std::exception_ptr current = std::current_exception();
    if (!failure || FailureWeight(current) >= FailureWeight(failure)) failure = current;
    AAttempt.Active = false;
    AAttempt.Binding->CloseSocket();
    report(AAttempt, ExceptionMessage(current));
  };
  size_t next = 0;
  uint64_t nextStart = 0;
  try {
    while (!winner) {
      const uint64_t now = GetTickCount64();
      if (bounded && now >= deadline) timedOut();
      const bool anyActive =
          std::any_of(attempts.begin(), attempts.end(), [](const TAttempt& a) { return a.Active; });
      if (next < targets.size() && (!anyActive || now >= nextStart)) {
        // The first attempt is the binding itself (the bind events fire for it); later ones
        // get sockets of their own, and the winner's socket moves into the binding.
        const TIdAddress& target = targets[next];
        attempts.push_back({next == 0 ? FBinding.get() : AddAttempt(), true, target.IP});
        TAttempt& attempt = attempts.back();
        ++next;
        nextStart = now + IdConnectHeadStart;
        if (trace.ConnectStart)
          trace.ConnectStart(target.IP, port, target.IPVersion == Id_IPv6 ? 6 : 4);
        try {
          PrepareSocket(*attempt.Binding, target.IPVersion, next == 1);
          attempt.Binding->SetPeer(target.IP, static_cast<uint16_t>(port), target.IPVersion);
          DoStatus(hsConnecting, target.IP);
          if (attempt.Binding->ConnectStart()) winner = attempt.Binding;
        } catch (const EIdSocketError&) {
          fail(attempt);
        } catch (const EIdSocketHandleError&) {
          fail(attempt);
        }
        continue;
      }
      if (!anyActive) std::rethrow_exception(failure);
      int wait = -1;
      if (next < targets.size()) wait = static_cast<int>(nextStart - now);
      if (bounded) {
        const int left = static_cast<int>(deadline - now);
        wait = wait < 0 ? left : std::min(wait, left);
      }
      // The descriptors stay open for the wait even when another thread closes the handler,
      // whose shutdown wakes the wait.
      std::vector<TAttempt*> waiting;
      std::vector<TIdStackSocketHandle> sockets;
      for (auto& a : attempts) {
        if (!a.Active) continue;
        const TIdStackSocketHandle fd = a.Binding->AcquireHandle();
        waiting.push_back(&a);
        sockets.push_back(fd);
      }
      std::unique_ptr<bool[]> ready = std::make_unique<bool[]>(sockets.size());
      bool closed = std::find(sockets.begin(), sockets.end(), Id_INVALID_SOCKET) != sockets.end();
      if (!closed) {
        try {
          GStack->ConnectWait(sockets.data(), static_cast<int>(sockets.size()), wait, ready.get());
        } catch (...) {
          for (auto* a : waiting) a->Binding->ReleaseHandle();
          throw;
        }
      }
      for (auto* a : waiting) a->Binding->ReleaseHandle();
      for (auto* a : waiting) closed = closed || !a->Binding->HandleAllocated();
      if (closed) throw EIdClosedSocket("Disconnected.");  // closed by another thread
      for (size_t i = 0; i < waiting.size() && !winner; ++i) {
        if (!ready[i]) continue;
        try {
          waiting[i]->Binding->ConnectFinish();
          winner = waiting[i]->Binding;
        } catch (const EIdSocketError&) {
          fail(*waiting[i]);
        }
      }
    }
    for (auto& a : attempts)
      if (a.Binding == winner) report(a, "");
    reportRest("abandoned: another address connected first");
    if (winner != FBinding.get()) {
      std::lock_guard<std::mutex> lock(FBindingLock);
      FBinding->TakeOver(*winner);
    }
    DropAttempts();
  } catch (...) {
    DropAttempts();
    reportRest(ExceptionMessage(std::current_exception()));
    throw;
  }
  if (!proxy) return;
  if (!bounded) {
    proxy->Connect(this, FHost, static_cast<uint16_t>(FPort), FIPVersion);
    return;
  }
  // The proxy's answers are read with at most the time left (each read; a proxy that answers
  // piece by piece may take a little longer in all).
  const uint64_t now = GetTickCount64();
  if (now >= deadline) timedOut(ConnectTimeoutText("The proxy handshake"));
  const int left = static_cast<int>(deadline - now);
  const int readTimeout = FReadTimeOut;
  const bool shortened = readTimeout <= 0 || readTimeout > left;
  if (shortened) FReadTimeOut = left;
  try {
    proxy->Connect(this, FHost, static_cast<uint16_t>(FPort), FIPVersion);
  } catch (...) {
    // A read that ran out of the time left (whichever way the proxy reports it).
    FReadTimeOut = readTimeout;
    if (shortened && GetTickCount64() >= deadline)
      timedOut(ConnectTimeoutText("The proxy handshake"));
    throw;
  }
  FReadTimeOut = readTimeout;
}

std::string TIdIOHandlerStack::ConnectTimeoutText(const std::string& APhase) const {
  return APhase + " timed out after " + std::to_string(FConnectTimeout) + " ms.";
}

int TIdIOHandlerStack::ReceiveRaw(TIdBytes& VBuffer) {
  return FBinding->Receive(VBuffer);
}

int TIdIOHandlerStack::SendRaw(const TIdBytes& ABuffer, int AOffset, int ALength) {
  return FBinding->Send(ABuffer, AOffset, ALength);
}
