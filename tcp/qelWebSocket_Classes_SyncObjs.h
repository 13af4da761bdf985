#pragma once
// A recursive critical section and a lock-protected pointer list.
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>
#include <string>

#include "platform/Exception.h"
#include "platform/Object.h"

class TqelCriticalSection : public TObject {
 public:
  // Enters the section, blocking until it is free; errors are swallowed.
  virtual void Acquire();
  // Leaves the section; errors are swallowed.
  virtual void Release();
  // Enters without blocking; true when entered.
  bool TryAcquire();
  void lock() { Acquire(); }
  void unlock() { Release(); }

 private:
  std::recursive_mutex FSection;
};

// Gathers the wake-ups a thread sends to other threads (a reader thread's wake handle, a
// queue's waiting consumer) while it queues a run of work: each target is woken once, when the
// outermost batch on this thread ends, instead of once per item. The thread holding a batch
// must not wait for a thread it has a wake-up pending for.
class TqelWakeBatch {
 public:
  using TWake = void (*)(void* aTarget);
  TqelWakeBatch();
  ~TqelWakeBatch();
  TqelWakeBatch(const TqelWakeBatch&) = delete;
  TqelWakeBatch& operator=(const TqelWakeBatch&) = delete;
  // Wakes aTarget now, or once at the end of this thread's batch when one is open.
  static void Wake(void* aTarget, TWake aWake);
  // Sends what is pending now; the batch stays open.
  static void Flush();
  // Drops what this thread holds for aTarget: called when aTarget is destroyed, which may
  // happen inside a batch (an event handler freeing its component).
  static void Forget(const void* aTarget);
};

enum TDuplicates { dupIgnore, dupAccept, dupError };
enum TqelThreadListType { tdlThreadDictionary, tdlOnlyThread, tdlOnlyDictionary };
enum TqelListDirection { FromBeginning, FromEnd };

// A list of pointers to objects owned elsewhere, every operation under the list's own
// recursive lock. Only the list form exists: keys are accepted and ignored.
template <class T>
class TqelThreadListOf : public TObject {
 public:
  // A deque: taking the head, as every drain and queue does, costs O(1).
  using TList = std::deque<T*>;

  TqelThreadListOf() = default;
  ~TqelThreadListOf() override {
    FLock.Acquire();
    FList.clear();
    FLock.Release();
  }
  TqelThreadListOf(const TqelThreadListOf&) = delete;
  TqelThreadListOf& operator=(const TqelThreadListOf&) = delete;

  // Appends Item with dupAccept or when absent; with dupError a present item raises
  // EListError "List does not allow duplicates ($0%x)"; with dupIgnore nothing happens.
  void Add(T* Item) {
    std::lock_guard<TqelCriticalSection> guard(FLock);
    if (FDuplicates != dupAccept && Contains(Item)) {
      if (FDuplicates == dupError)
        throw EListError(Format("List does not allow duplicates ($0%zx)",
                                reinterpret_cast<size_t>(static_cast<const void*>(Item))));
      return;
    }
    FList.push_back(Item);
    Changed();
  }
  void AddKey(T* Item, const std::string& /*aKey*/) { Add(Item); }
  // Raises EListError "List index out of bounds (%d)" for a bad index.
  void Delete(int Index) {
    std::lock_guard<TqelCriticalSection> guard(FLock);
    if (Index < 0 || Index >= static_cast<int>(FList.size()))
      throw EListError(Format("List index out of bounds (%d)", Index));
    FList.erase(FList.begin() + Index);
    Changed();
  }
  void DeleteKey(int Index, const std::string& /*aKey*/) { Delete(Index); }
  T* GetValue(const std::string& /*aKey*/) const { return nullptr; }
  void Remove(T* Item) { RemoveItem(Item, FromBeginning); }
  void RemoveItem(T* Item, TqelListDirection Direction) {
    std::lock_guard<TqelCriticalSection> guard(FLock);
    if (Direction == FromBeginning) {
      for (auto it = FList.begin(); it != FList.end(); ++it)
        if (*it == Item) {
          FList.erase(it);
          break;
        }
    } else {
      for (auto it = FList.rbegin(); it != FList.rend(); ++it)
        if (*it == Item) {
          FList.erase(std::next(it).base());
          break;
        }
    }
    Changed();
  }
  virtual void Clear() {
    std::lock_guard<TqelCriticalSection> guard(FLock);
    FList.clear();
    Changed();
  }
  // Takes the lock and hands out the inner list; every call is paired with UnlockList.
  TList& LockList() {
    FLock.Acquire();
    FDirectAccess.fetch_add(1, std::memory_order_relaxed);
    return FList;
  }
  void UnlockList() {
    Changed();
    FDirectAccess.fetch_add(1, std::memory_order_relaxed);
    FLock.Release();
  }

  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates value) { FDuplicates = value; }
  // A hint only: read without the lock.
  bool IsEmpty() const { return FCount.load(std::memory_order_relaxed) == 0; }
  TqelThreadListType ListType() const { return tdlOnlyThread; }
  void SetListType(TqelThreadListType) { FListType = tdlOnlyThread; }

 protected:
  // Called under the lock after every change, so that IsEmpty can read without it.
  void Changed() { FCount.store(FList.size(), std::memory_order_relaxed); }
  bool Contains(T* Item) const {
    for (T* p : FList)
      if (p == Item) return true;
    return false;
  }

  TList FList;
  mutable TqelCriticalSection FLock;
  TDuplicates FDuplicates = dupIgnore;
  TqelThreadListType FListType = tdlOnlyThread;
  std::atomic<size_t> FCount{0};
  // Counts LockList calls: indexes kept by descendants are rebuilt after direct access.
  std::atomic<uint64_t> FDirectAccess{0};
};

using TqelThreadList = TqelThreadListOf<void>;

// Scoped LockList/UnlockList pair.
template <class L>
class TqelListLock {
 public:
  explicit TqelListLock(L& list) : FList(list), FItems(list.LockList()) {}
  ~TqelListLock() { FList.UnlockList(); }
  TqelListLock(const TqelListLock&) = delete;
  TqelListLock& operator=(const TqelListLock&) = delete;
  auto& Items() { return FItems; }

 private:
  L& FList;
  decltype(std::declval<L&>().LockList()) FItems;
};
