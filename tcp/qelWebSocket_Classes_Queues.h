#pragma once
// Keyed first-in first-out queues of items carrying a text ID, optionally owning them.
#include <memory>
#include <string>

#include "tcp/qelWebSocket_Classes_SyncObjs.h"

class TqelQueueItemBase : public TObject {
 public:
  TqelQueueItemBase() = default;
  const std::string& ID() const { return FID; }
  void SetID(const std::string& value) { FID = value; }

 private:
  std::string FID;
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
  bool FOwnObjects = false;
};

class TqelQueueBase : public TqelQueueCommon {
 public:
  // The item at Index, or null when Index is not below Count.
  virtual TqelQueueItemBase* GetItemByIndex(int Index);
  // Appends at the end. With OwnObjects the queue takes ownership.
  virtual void AddItem(TqelQueueItemBase* aItem);
  void AddItem(std::unique_ptr<TqelQueueItemBase> aItem) { AddItem(aItem.release()); }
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

  template <class T>
  T* GetItemAs(const std::string& aID) { return dynamic_cast<T*>(GetItem(aID)); }
  template <class T>
  T* GetItemAs(int Index) { return dynamic_cast<T*>(GetItemByIndex(Index)); }

 private:
  void DisposeItem(TqelQueueItemBase* aItem);
};

// The class typed queues derive from.
class TqelQueue : public TqelQueueBase {};
