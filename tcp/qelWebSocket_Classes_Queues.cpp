#include "tcp/qelWebSocket_Classes_Queues.h"

TqelQueueCommon::~TqelQueueCommon() { TqelQueueCommon::Clear(); }

int TqelQueueCommon::Count() const {
  std::lock_guard<TqelCriticalSection> guard(FLock);
  return static_cast<int>(FList.size());
}

void TqelQueueCommon::Clear() {
  std::lock_guard<TqelCriticalSection> guard(FLock);
  for (auto it = FList.rbegin(); it != FList.rend(); ++it)
    if (FOwnObjects) delete *it;
  FList.clear();
  Changed();
}

void TqelQueueBase::DisposeItem(TqelQueueItemBase* aItem) {
  if (FOwnObjects) delete aItem;
}

TqelQueueItemBase* TqelQueueBase::GetItemByIndex(int Index) {
  std::lock_guard<TqelCriticalSection> guard(FLock);
  if (Index < 0 || Index >= static_cast<int>(FList.size())) return nullptr;
  return FList[static_cast<size_t>(Index)];
}

void TqelQueueBase::AddItem(TqelQueueItemBase* aItem) {
  std::lock_guard<TqelCriticalSection> guard(FLock);
  FList.push_back(aItem);
  Changed();
}

bool TqelQueueBase::DeleteItem(const std::string& aID) {
  std::lock_guard<TqelCriticalSection> guard(FLock);
  for (auto it = FList.begin(); it != FList.end(); ++it) {
    if ((*it)->ID() == aID) {
      TqelQueueItemBase* item = *it;
      FList.erase(it);
      Changed();
      DisposeItem(item);
      return true;
    }
  }
  return false;
}

bool TqelQueueBase::DeleteItem(int Index) {
  std::lock_guard<TqelCriticalSection> guard(FLock);
  if (Index < 0 || Index >= static_cast<int>(FList.size())) return false;
  TqelQueueItemBase* item = FList[static_cast<size_t>(Index)];
  FList.erase(FList.begin() + Index);
  Changed();
  DisposeItem(item);
  return true;
}

TqelQueueItemBase* TqelQueueBase::GetItem(const std::string& aID) {
  std::lock_guard<TqelCriticalSection> guard(FLock);
  for (TqelQueueItemBase* item : FList)
    if (item->ID() == aID) return item;
  return nullptr;
}

std::unique_ptr<TqelQueueItemBase> TqelQueueBase::ExtractItem(int Index) {
  std::lock_guard<TqelCriticalSection> guard(FLock);
  if (Index < 0 || Index >= static_cast<int>(FList.size())) return nullptr;
  std::unique_ptr<TqelQueueItemBase> item(FList[static_cast<size_t>(Index)]);
  FList.erase(FList.begin() + Index);
  Changed();
  return item;
}
