#pragma once
// The frames of an HTTP/2 connection for the traces' frame hooks: an intercept at the head of
// the connection's chain.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "halyard/frame_trace.h"
#include "halyard/session_impl.h"

namespace halyard::detail {

// The frames of one connection, each to the Session's frame hook and to that of the call the
// connection was made for (while it is in flight). Sent octets are read on the writing thread,
// received ones on the reading thread.
class TFrameWatch : public TIdConnectionIntercept {
 public:
  explicit TFrameWatch(Session::Impl* aSession) : FSession(aSession) {}
  void Receive(TIdBytes& ABuffer) override {
    TIdConnectionIntercept::Receive(ABuffer);
    Report(FTrace.Feed(false, ABuffer.data(), ABuffer.size()));
  }
  void Send(TIdBytes& ABuffer) override {
    Report(FTrace.Feed(true, ABuffer.data(), ABuffer.size()));
    TIdConnectionIntercept::Send(ABuffer);
  }
  // A new connection (on the connecting thread, before any octet of it).
  void Restart(std::shared_ptr<TCall> aOwner) {
    FTrace.Reset();
    std::lock_guard<std::mutex> lock(FLock);
    FOwner = std::move(aOwner);
  }
  std::atomic<int> Connection{0};  // its ConnectionInfo::id

 private:
  void Report(const std::vector<TTracedFrame>& aFrames) {
    if (aFrames.empty()) return;
    std::shared_ptr<TCall> owner;
    {
      std::lock_guard<std::mutex> lock(FLock);
      owner = FOwner.lock();
    }
    if (owner && owner->FEnded.load()) owner.reset();
    TOwnThread mark(FSession);
    for (TTracedFrame f : aFrames) {
      f.Info.connection = Connection.load();
      if (const auto& all = FSession->FOptions.trace.frame) all(f.Info);
      if (owner && owner->FRequest.trace.frame) owner->FRequest.trace.frame(f.Info);
    }
  }
  Session::Impl* FSession;
  TFrameTrace FTrace;
  std::mutex FLock;  // guards FOwner
  std::weak_ptr<TCall> FOwner;
};

}  // namespace halyard::detail
