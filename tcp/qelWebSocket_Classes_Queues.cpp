#include "tcp/qelWebSocket_Classes_Queues.h"

#include <algorithm>

namespace {
// Bumped whenever an item that sits in a queue changes its ID.
std::atomic<uint64_t> GQueueIDEpoch{0};
}  // namespace

void TqelQueueItemBase::SetID(std::string value) {
  FID = std::move(value);
  if (FQueued.load(std::memory_order_relaxed) > 0) GQueueIDEpoch.fetch_add(1);
}

TqelQueueCommon::~TqelQueueCommon() { TqelQueueCommon::Clear(); }

int TqelQueueCommon::Count() const {
  std::lock_guard<TqelCriticalSection> guard(FLock);
  return static_cast<int>(FList.size());
}

void TqelQueueCommon::Clear() {
  std::lock_guard<TqelCriticalSection> guard(FLock);
  for (auto it = FList.rbegin(); it != FList.rend(); ++it) {
    Unlinked(*it);
    if (FOwnObjects) delete *it;
  }
  FList.clear();
  Emptied();
  Changed();
}

TqelQueueBase::~TqelQueueBase() { TqelQueueBase::Clear(); }

void TqelQueueBase::Unlinked(TqelQueueItemBase* aItem) {
  aItem->FQueued.fetch_sub(1, std::memory_order_relaxed);
}

void TqelQueueBase::Emptied() {
  // Built again by the next look-up by ID: a queue only ever taken from the head (the
  // command queue) never pays for hashing.
  FIndex.clear();
  FIndexValid = false;
}

void TqelQueueBase::DisposeItem(TqelQueueItemBase* aItem) {
  if (FOwnObjects) delete aItem;
}

bool TqelQueueBase::IndexCurrent() const {
  return FIndexValid && FIndexAccess == FDirectAccess.load(std::memory_order_relaxed) &&
         FIndexEpoch == GQueueIDEpoch.load();
}

void TqelQueueBase::EnsureIndex() {
  if (IndexCurrent()) return;
  FIndex.clear();
  FIndexEpoch = GQueueIDEpoch.load();
  FIndexAccess = FDirectAccess.load(std::memory_order_relaxed);
  FIndex.reserve(FList.size());
  for (TqelQueueItemBase* item : FList) IndexAdd(item);
  FIndexValid = true;
}

std::pair<TqelQueueBase::TIndex::iterator, bool> TqelQueueBase::IndexSlot(
    TqelQueueItemBase* aItem) {
  const std::string_view id = aItem->ID();
  if (FSpareNodes.empty()) return FIndex.try_emplace(id);
  // A node given up before: no allocation. It goes back to the spares when the ID is there.
  TIndex::node_type& spare = FSpareNodes.back();
  spare.key() = id;
  spare.mapped() = TSlot();
  auto placed = FIndex.insert(std::move(spare));
  if (!placed.inserted) {
    spare = std::move(placed.node);
    return {placed.position, false};
  }
  FSpareNodes.pop_back();
  return {placed.position, true};
}

void TqelQueueBase::IndexAdd(TqelQueueItemBase* aItem) {
  TSlot& slot = IndexSlot(aItem).first->second;
  if (!slot.First)
    slot.First = aItem;
  else
    slot.More.push_back(aItem);
}

TqelQueueItemBase* TqelQueueBase::TakeAt(size_t Index) {
  TqelQueueItemBase* item = FList[Index];
  if (Index == 0)
    FList.pop_front();
  else
    FList.erase(FList.begin() + static_cast<std::ptrdiff_t>(Index));
  if (IndexCurrent()) {
    // Taken out with one search; put back only when other items carry the same ID.
    auto node = FIndex.extract(std::string_view(item->ID()));
    if (!node.empty()) {
      TSlot& slot = node.mapped();
      if (slot.First == item && slot.More.empty()) {
        if (FSpareNodes.size() < kSpareNodes) FSpareNodes.push_back(std::move(node));
      } else {
        if (slot.First == item) {
          slot.First = slot.More.front();
          slot.More.erase(slot.More.begin());
          // The key is a view of the first item's ID: it follows the new first item.
          node.key() = slot.First->ID();
        } else {
          auto pos = std::find(slot.More.begin(), slot.More.end(), item);
          if (pos != slot.More.end()) slot.More.erase(pos);
        }
        FIndex.insert(std::move(node));
      }
    }
  }
  Unlinked(item);
  Changed();
  return item;
}

TqelQueueItemBase* TqelQueueBase::GetItemByIndex(int Index) {
  std::lock_guard<TqelCriticalSection> guard(FLock);
  if (Index < 0 || Index >= static_cast<int>(FList.size())) return nullptr;
  return FList[static_cast<size_t>(Index)];
}

void TqelQueueBase::Link(TqelQueueItemBase* aItem) {
  FList.push_back(aItem);
  aItem->FQueued.fetch_add(1, std::memory_order_relaxed);
  Changed();
}

void TqelQueueBase::Append(TqelQueueItemBase* aItem) {
  Link(aItem);
  if (IndexCurrent()) IndexAdd(aItem);
}

void TqelQueueBase::AddItem(TqelQueueItemBase* aItem) {
  std::lock_guard<TqelCriticalSection> guard(FLock);
  Append(aItem);
}

bool TqelQueueBase::AddItemOnce(TqelQueueItemBase* aItem) {
  std::lock_guard<TqelCriticalSection> guard(FLock);
  EnsureIndex();
  // One search both tells whether the ID is queued and files the new item under it.
  const auto [it, made] = IndexSlot(aItem);
  if (!made) return false;
  it->second.First = aItem;
  try {
    Link(aItem);
  } catch (...) {
    FIndex.erase(it);
    throw;
  }
  return true;
}

TqelQueueItemBase* TqelQueueBase::TakeByID(const std::string& aID) {
  EnsureIndex();
  auto it = FIndex.find(aID);
  if (it == FIndex.end()) return nullptr;
  TqelQueueItemBase* item = it->second.First;
  // Usually the head or the tail; otherwise a scan for the position.
  size_t pos = 0;
  if (FList.back() == item)
    pos = FList.size() - 1;
  else if (FList.front() != item)
    pos = static_cast<size_t>(std::find(FList.begin(), FList.end(), item) - FList.begin());
  return TakeAt(pos);
}

bool TqelQueueBase::DeleteItem(const std::string& aID) {
  std::lock_guard<TqelCriticalSection> guard(FLock);
  TqelQueueItemBase* item = TakeByID(aID);
  if (!item) return false;
  DisposeItem(item);
  return true;
}

std::unique_ptr<TqelQueueItemBase> TqelQueueBase::ExtractItem(const std::string& aID) {
  std::lock_guard<TqelCriticalSection> guard(FLock);
  return std::unique_ptr<TqelQueueItemBase>(TakeByID(aID));
}

bool TqelQueueBase::DeleteItem(int Index) {
  std::lock_guard<TqelCriticalSection> guard(FLock);
  if (Index < 0 || Index >= static_cast<int>(FList.size())) return false;
  DisposeItem(TakeAt(static_cast<size_t>(Index)));
  return true;
}

TqelQueueItemBase* TqelQueueBase::GetItem(const std::string& aID) {
  std::lock_guard<TqelCriticalSection> guard(FLock);
  EnsureIndex();
  auto it = FIndex.find(aID);
  return it == FIndex.end() ? nullptr : it->second.First;
}

std::unique_ptr<TqelQueueItemBase> TqelQueueBase::ExtractItem(int Index) {
  std::lock_guard<TqelCriticalSection> guard(FLock);
  if (Index < 0 || Index >= static_cast<int>(FList.size())) return nullptr;
  return std::unique_ptr<TqelQueueItemBase>(TakeAt(static_cast<size_t>(Index)));
}
