#pragma once
// Keyed first-in first-out queues of items carrying a text ID, optionally owning them.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/SysUtils.h"
#include "tcp/qelWebSocket_Classes_SyncObjs.h"

class TqelQueueItemBase : public TObject {
 public:
  TqelQueueItemBase() = default;
  const std::string& ID() const { return FID; }
  // Changing the ID of an item that sits in a queue makes the queues re-index before their
  // next look-up.
  void SetID(std::string value);
  // How many queues hold the item right now.
  int QueueCount() const { return FQueued.load(std::memory_order_relaxed); }

 private:
  friend class TqelQueueBase;
  std::string FID;
  std::atomic<int> FQueued{0};  // number of queues holding the item
};

class TqelQueueCommon : public TqelThreadListOf<TqelQueueItemBase> {
 public:
  ~TqelQueueCommon() override;
  bool OwnObjects() const { return FOwnObjects; }
  void SetOwnObjects(bool value) { FOwnObjects = value; }
  int Count() const;
  // Walks the items from last to first, destroying each when OwnObjects, then empties.
  void Clear() override;

 protected:
  // Called under the lock for every item leaving the queue.
  virtual void Unlinked(TqelQueueItemBase* /*aItem*/) {}
  // Called under the lock when every item has left.
  virtual void Emptied() {}
  bool FOwnObjects = false;
};

// Items in insertion order (a deque, so taking the head is O(1)) and an index from ID to the
// items carrying it, so a look-up by ID is O(1) on average. The index is rebuilt lazily after
// the list was handed out by LockList or an item in it changed its ID.
class TqelQueueBase : public TqelQueueCommon {
 public:
  ~TqelQueueBase() override;
  // The item at Index, or null when Index is not below Count.
  virtual TqelQueueItemBase* GetItemByIndex(int Index);
  // Appends at the end. With OwnObjects the queue takes ownership.
  virtual void AddItem(TqelQueueItemBase* aItem);
  void AddItem(std::unique_ptr<TqelQueueItemBase> aItem) { AddItem(aItem.release()); }
  // Appends unless an item with the same ID is queued, in one step; true when appended.
  bool AddItemOnce(TqelQueueItemBase* aItem);
  // Removes the first item whose ID equals aID (case-sensitive), destroying it when
  // OwnObjects; true when one was found.
  bool DeleteItem(const std::string& aID);
  // Removes the item at Index when below Count; true when removed.
  bool DeleteItem(int Index);
  // The first item whose ID equals aID, or null. Stays owned by the queue.
  TqelQueueItemBase* GetItem(const std::string& aID);
  TqelQueueItemBase* GetItem(int Index) { return GetItemByIndex(Index); }
  // Removes the item at Index and hands it to the caller (never destroyed here); null when
  // Index is not below Count.
  std::unique_ptr<TqelQueueItemBase> ExtractItem(int Index);
  // Removes the first item whose ID equals aID and hands it to the caller; null when none.
  std::unique_ptr<TqelQueueItemBase> ExtractItem(const std::string& aID);
  // Removes an item aMatch accepts (meant for one that only one item matches, such as a given
  // object) and hands it to the caller; null when none. No index is built or asked: the list
  // is searched from both ends at once, for items that are taken out soon after they came or
  // in about the order they came.
  template <class TMatch>
  std::unique_ptr<TqelQueueItemBase> ExtractMatch(TMatch aMatch) {
    std::lock_guard<TqelCriticalSection> guard(FLock);
    for (size_t front = 0, back = FList.size(); front < back; ++front) {
      if (aMatch(FList[front])) return std::unique_ptr<TqelQueueItemBase>(TakeAt(front));
      if (--back > front && aMatch(FList[back]))
        return std::unique_ptr<TqelQueueItemBase>(TakeAt(back));
    }
    return nullptr;
  }

  // Removes the first item when aMatch accepts it and hands it to the caller; null otherwise
  // (an empty queue, or a first item aMatch refuses).
  template <class TMatch>
  std::unique_ptr<TqelQueueItemBase> ExtractFirstIf(TMatch aMatch) {
    std::lock_guard<TqelCriticalSection> guard(FLock);
    if (FList.empty() || !aMatch(FList.front())) return nullptr;
    return std::unique_ptr<TqelQueueItemBase>(TakeAt(0));
  }

  template <class T>
  T* GetItemAs(const std::string& aID) { return dynamic_cast<T*>(GetItem(aID)); }
  template <class T>
  T* GetItemAs(int Index) { return dynamic_cast<T*>(GetItemByIndex(Index)); }

 protected:
  void Unlinked(TqelQueueItemBase* aItem) override;
  void Emptied() override;

 private:
  void DisposeItem(TqelQueueItemBase* aItem);
  bool IndexCurrent() const;
  void EnsureIndex();
  void IndexAdd(TqelQueueItemBase* aItem);
  // Appends aItem to the list (the lock held), without the index.
  void Link(TqelQueueItemBase* aItem);
  // Appends aItem (the lock held), into the index as well while it is current.
  void Append(TqelQueueItemBase* aItem);
  // Takes the item at position Index out of the list (and the index); the caller disposes.
  TqelQueueItemBase* TakeAt(size_t Index);
  // Takes the first item carrying aID out (null when none); the caller disposes.
  TqelQueueItemBase* TakeByID(const std::string& aID);

  // The items carrying one ID, in queue order; the first needs no allocation of its own.
  struct TSlot {
    TqelQueueItemBase* First = nullptr;
    std::vector<TqelQueueItemBase*> More;
  };
  // Keyed by views of the items' own IDs: an ID that changes while queued bumps the epoch,
  // and the index is then built again before it is read.
  using TIndex = std::unordered_map<std::string_view, TSlot, TIdentifierHash>;
  TIndex FIndex;
  // Nodes of IDs taken out, used again for IDs added: a queue that items pass through
  // allocates no index nodes once it has run for a while.
  static constexpr size_t kSpareNodes = 256;
  std::vector<TIndex::node_type> FSpareNodes;
  // The index entry of aItem's ID, made (from a spare node when there is one) when there was
  // none; second: whether it was made.
  std::pair<TIndex::iterator, bool> IndexSlot(TqelQueueItemBase* aItem);
  bool FIndexValid = false;
  uint64_t FIndexAccess = 0;
  uint64_t FIndexEpoch = 0;
};

// The class typed queues derive from.
class TqelQueue : public TqelQueueBase {};
