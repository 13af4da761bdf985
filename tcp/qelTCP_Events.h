#pragma once
// Event delivery shared by the components (the TCP component and the HTTP/2 client): the
// pending notifications of one event kind wait in a TqelEventList, in order, and one drain run
// on the main thread hands them to the handlers. Posting the drain lives with the component
// (TqelTCPComponent::PostDrain), which knows the delivery mode and its own lifetime.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "tcp/qelWebSocket_Classes_SyncObjs.h"

// What posted drains share with the component: they hold it, not the component, so a drain
// that runs after (or during) the component's destruction finds out and touches nothing.
struct TqelTCPComponentLife {
  std::mutex Lock;
  std::condition_variable Idle;
  bool Destroying = false;
  int Running = 0;  // drains running now

  bool IsDestroying() {
    std::lock_guard<std::mutex> lock(Lock);
    return Destroying;
  }
  // Counts a drain as running unless the component is being destroyed (then false).
  bool Enter() {
    std::lock_guard<std::mutex> lock(Lock);
    if (Destroying) return false;
    ++Running;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(Lock);
    --Running;
    Idle.notify_all();
  }
  // Leaves on scope exit a drain that Enter let in.
  struct TRun {
    TqelTCPComponentLife& L;
    ~TRun() { L.Leave(); }
  };
};

// How a drain takes a handler that raises.
enum TqelDrainFailure {
  // The failure goes on to the drain's caller and the notification stays at the head: the
  // next drain delivers it again.
  dfLeave,
  // The notification is dropped, the rest are still delivered, and Drain returns the first
  // failure.
  dfGoOn
};

// Pending notifications of one event kind, owned by the list (freed with it). Any thread
// appends; one drain at a time delivers.
template <class T>
class TqelEventList : public TqelThreadListOf<T> {
 public:
  ~TqelEventList() override { Clear(); }

  void Append(std::unique_ptr<T> aItem) {
    std::lock_guard<TqelCriticalSection> guard(this->FLock);
    this->FList.push_back(aItem.release());
    this->Changed();
  }
  // Appends; true when no drain is asked for yet, so the caller posts one: a posted or running
  // drain delivers everything that arrives until it finds the list empty.
  bool AppendOnce(std::unique_ptr<T> aItem) {
    std::lock_guard<TqelCriticalSection> guard(this->FLock);
    this->FList.push_back(aItem.release());
    this->Changed();
    if (FPosted) return false;
    FPosted = true;
    return true;
  }
  // Frees every notification and empties the list.
  void Clear() {
    std::lock_guard<TqelCriticalSection> guard(this->FLock);
    for (T* item : this->FList) delete item;
    this->FList.clear();
    this->Changed();
  }

  // The oldest notification (null when empty), left in the list.
  T* Peek() { return Head(false); }
  // Takes the oldest notification out of the list (null when empty); the caller owns it.
  std::unique_ptr<T> TakeHead() { return std::unique_ptr<T>(Head(true)); }

  // Delivers the pending notifications in order on the calling thread, each to aFire; the
  // list is unlocked while a handler runs, so other threads go on appending and this same
  // drain delivers what they add. A drain started while one runs (from a handler) returns at
  // once. It stops when aLife says the component is going (a handler destroyed it): what is
  // left is freed with the list. aAfter (dfGoOn only) runs after each handler, raised or not.
  std::exception_ptr Drain(TqelTCPComponentLife& aLife, const std::function<void(T&)>& aFire,
                           TqelDrainFailure aFailure,
                           const std::function<void(T&)>& aAfter = nullptr) {
    if (aLife.IsDestroying()) return nullptr;
    {
      std::lock_guard<TqelCriticalSection> guard(this->FLock);
      if (FDraining) return nullptr;
      FDraining = true;
    }
    struct TEnd {
      TqelEventList& L;
      ~TEnd() {
        std::lock_guard<TqelCriticalSection> guard(L.FLock);
        L.FDraining = false;
      }
    } end{*this};
    std::exception_ptr first;
    while (T* item = Head(aFailure == dfGoOn)) {
      if (aFailure == dfLeave) {
        aFire(*item);  // a raising handler leaves it at the head
        Head(true);
        delete item;
      } else {
        std::unique_ptr<T> owned(item);
        try {
          aFire(*item);
        } catch (...) {
          if (!first) first = std::current_exception();
        }
        if (aAfter) {
          try {
            aAfter(*item);
          } catch (...) {
            // aAfter releases what the notification held; a failure there has no one to go to.
          }
        }
      }
      // The component may be gone now (destroyed by the handler): only the list and aLife,
      // which the caller keeps, from here.
      if (aLife.IsDestroying()) break;
    }
    return first;
  }

 private:
  // The head (null when empty), taken out of the list when aTake.
  T* Head(bool aTake) {
    std::lock_guard<TqelCriticalSection> guard(this->FLock);
    if (this->FList.empty()) {
      FPosted = false;  // what arrives from now on asks for a drain of its own
      return nullptr;
    }
    T* item = this->FList.front();
    if (aTake) {
      this->FList.pop_front();
      this->Changed();
    }
    return item;
  }

  bool FDraining = false;
  bool FPosted = false;
};

// The order in which a component raised its notifications, across their kinds: each kind
// keeps its own list, and this keeps which kind comes next, so that one drain hands a connect,
// a disconnect and the next connect to the handlers in the order they happened. Shared with
// posted drains (as TqelTCPComponentLife), so a drain that outlives the component touches
// nothing of it.
class TqelEventOrder {
 public:
  // Runs aAppend (which puts the notification on its kind's list) and records aKind, as one
  // step: two threads raising at once find their notifications in the same order on the lists
  // and here.
  template <class F>
  void Append(int aKind, F&& aAppend) {
    std::lock_guard<std::mutex> lock(FLock);
    aAppend();
    FKinds.push_back(aKind);
  }
  // Appends as Append; true when no drain is asked for yet, so the caller posts one: a posted
  // or running drain delivers everything that arrives until Next finds nothing pending.
  template <class F>
  bool AppendOnce(int aKind, F&& aAppend) {
    std::lock_guard<std::mutex> lock(FLock);
    aAppend();
    FKinds.push_back(aKind);
    if (FPosted) return false;
    FPosted = true;
    return true;
  }
  // The kind of the oldest pending notification, or -1.
  int Next() {
    std::lock_guard<std::mutex> lock(FLock);
    if (FKinds.empty()) {
      FPosted = false;  // what arrives from now on asks for a drain of its own
      return -1;
    }
    return FKinds.front();
  }
  // The oldest notification has been delivered (or dropped).
  void Done() {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FKinds.empty()) FKinds.pop_front();
  }
  // Marks a drain as running; false when one already runs (a handler that started another).
  bool BeginDrain() {
    std::lock_guard<std::mutex> lock(FLock);
    if (FDraining) return false;
    FDraining = true;
    return true;
  }
  void EndDrain() {
    std::lock_guard<std::mutex> lock(FLock);
    FDraining = false;
  }

 private:
  std::mutex FLock;
  std::deque<int> FKinds;
  bool FDraining = false;
  bool FPosted = false;
};
