#pragma once
// The client component's record of one request it queued (shared by the component's files,
// not part of its interface): it travels with the request's options as their OwnerState and
// puts the observer's calls in order, so that each request ends exactly once and hears
// nothing after its end, whichever threads race to report it. A request of the request methods
// is ended through TakeEnd by the events' observer, which raises the event itself.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http2/engine/qelHTTP2Request.h"
#include "http2/qelHTTP2_Submit.h"
#include "platform/Classes.h"

class TqelHTTP2_EventObserver;
class TqelHTTP2ConnectionClient;

class TqelHTTP2_Submitted : public TqelHTTP2OwnerState,
                            public std::enable_shared_from_this<TqelHTTP2_Submitted> {
 public:
  using TCall = std::function<void(TqelHTTP2RequestObserver&)>;

  TqelHTTP2_Submitted(TqelHTTP2RequestId aId, std::shared_ptr<TqelHTTP2RequestObserver> aObserver)
      : FId(aId), FObserver(std::move(aObserver)) {
    // Nothing to tell without an observer.
    FNeeds = FObserver ? FObserver->Needs() : TqelHTTP2RequestObserver::TNeeds{false, false, false};
    FWrittenDone = !FNeeds.Written;  // nothing to wait for
  }
  TqelHTTP2RequestId Id() const { return FId; }
  const TqelHTTP2RequestObserver::TNeeds& Needs() const { return FNeeds; }

  // A call to the observer (aCall(observer)): run now, or after the calls accepted before it
  // (another thread's, or held while this thread holds a component lock:
  // TqelHTTP2_DeferScope); dropped once the request has ended. aAfterWritten: held until
  // OnWritten is accepted.
  template <class F>
  void Call(F&& aCall, bool aAfterWritten = false) {
    std::unique_lock<std::mutex> lock(FLock);
    if (FEnded) return;
    if (Idle() && (!aAfterWritten || FWrittenDone)) {
      RunInline(lock, aCall);
      return;
    }
    TCall call(std::forward<F>(aCall));
    if (Accept(call, aAfterWritten ? kHeld : kCall)) Drain(lock);
  }
  // OnData: run at once when nothing is before it (its answer counts), otherwise the piece
  // is copied and queued (true). False: the observer refused the rest.
  bool Data(const uint8_t* aData, size_t aSize);
  // OnWritten, for every write: the calls held for the first one follow it; later ones run in
  // order as any call.
  void Written(TCall aCall);
  // The ending: the first one is accepted and runs after the calls accepted before it; the
  // observer is let go afterwards. True when this one was accepted.
  template <class F>
  bool End(F&& aCall) {
    std::unique_lock<std::mutex> lock(FLock);
    if (FEnded) return false;
    if (Idle() && FHeld.empty()) {
      FEnded = true;
      RunInline(lock, aCall);
      return true;
    }
    TCall call(std::forward<F>(aCall));
    if (!Accept(call, kEnd)) return false;
    Drain(lock);
    return true;
  }
  // The failure ending (aConnection: the connection it failed on, or null; only the events
  // hear of it). True when this one was accepted.
  bool Fail(TqelHTTP2RequestFailure aFailure, const std::string& aMessage,
            std::exception_ptr aCause = nullptr, TqelHTTP2ConnectionClient* aConnection = nullptr);
  // A request of the request methods: takes the ending for the caller, which raises it (true
  // once, for the first caller).
  bool TakeEnd();
  // Ends it with nothing more called (the observer refused the body).
  void EndSilently();

  // Set once when submitted: the request methods' observer, which is handed the stream itself
  // and raises the component's events (null for Submit's requests, which have an observer).
  std::shared_ptr<TqelHTTP2_EventObserver> FEvents;
  // Set once by Submit, read by any thread afterwards: the header fields it sends and the
  // ":method" it sends when not its method's name.
  TqelHTTP2Fields FFields;
  std::string FMethodName;
  // Reader thread only: the URL that answers next (a followed 302 moves it), whether the
  // stream being read is a followed 302 (its body is not the response's), and the trailers.
  std::string FURL;
  bool FHop = false;
  TqelHTTP2Fields FTrailers;

 private:
  enum TKind { kCall, kHeld, kWritten, kEnd };
  // Nothing runs or waits, and this thread holds no component lock (under FLock).
  bool Idle() const;
  // Runs aCall on this thread now (FLock held on entry and on return, not during the call),
  // then what was accepted meanwhile.
  template <class F>
  void RunInline(std::unique_lock<std::mutex>& aLock, F& aCall) {
    FRunning = true;
    // Not let go while this thread runs it (FRunning).
    TqelHTTP2RequestObserver* observer = FObserver.get();
    aLock.unlock();
    if (observer) {
      try {
        aCall(*observer);
      } catch (...) {
        // An observer that raises loses that call; the component's threads go on.
      }
    }
    aLock.lock();
    FRunning = false;
    DrainNow(aLock);
  }
  // Accepts aCall under FLock as aKind says; false when it was dropped.
  bool Accept(TCall& aCall, TKind aKind);
  // Runs the queue on this thread unless another runs it (or, in a defer scope, later).
  void Drain(std::unique_lock<std::mutex>& aLock);
  void DrainNow(std::unique_lock<std::mutex>& aLock);

  const TqelHTTP2RequestId FId;
  TqelHTTP2RequestObserver::TNeeds FNeeds;
  // FLock guards the fields below; a leaf lock, never held while the observer runs.
  std::mutex FLock;
  std::shared_ptr<TqelHTTP2RequestObserver> FObserver;  // let go once the ending has run
  bool FEnded = false;                                  // an ending was accepted
  bool FRunning = false;                                // a thread is running the queue
  bool FWrittenDone = false;                            // OnWritten was accepted
  std::vector<TCall> FQueue;  // accepted, not yet run (rarely more than one)
  std::vector<TCall> FHeld;   // waiting for OnWritten
};

// Observer calls made on a thread while it holds a component lock are held in this scope and
// run when the outermost scope on the thread ends (declare it before the lock it covers).
class TqelHTTP2_DeferScope {
 public:
  TqelHTTP2_DeferScope();
  ~TqelHTTP2_DeferScope();
  TqelHTTP2_DeferScope(const TqelHTTP2_DeferScope&) = delete;
  TqelHTTP2_DeferScope& operator=(const TqelHTTP2_DeferScope&) = delete;
  // Whether this thread is inside a scope.
  static bool Active();
  // Runs aRun when the thread's outermost scope ends.
  static void Hold(std::function<void()> aRun);

 private:
  bool FOwner = false;
  std::vector<std::function<void()>> FCalls;
};

// The record a request's options carry (OwnerState, only ever set by the component), or null.
inline TqelHTTP2_Submitted* SubmittedOf(const std::shared_ptr<TqelHTTP2OwnerState>& aState) {
  return static_cast<TqelHTTP2_Submitted*>(aState.get());
}
inline TqelHTTP2_Submitted* SubmittedOf(const TqelHTTP2Request& aOptions) {
  return SubmittedOf(aOptions.OwnerState());
}
