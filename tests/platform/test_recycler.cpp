// Reuse of freed blocks for classes that opt in: a run of objects freed on one thread is made
// again from the same blocks, on that thread or (through the shared depot) on another, and a
// derived class of another size keeps to the general allocator.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/Recycler.h"

namespace {

struct TItem {
  HALYARD_RECYCLED(TItem)

 public:
  virtual ~TItem() = default;
  char Payload[200] = {};
};

struct TLargerItem : TItem {
  char More[300] = {};
};

std::vector<std::unique_ptr<TItem>> Make(size_t aCount) {
  std::vector<std::unique_ptr<TItem>> items;
  for (size_t i = 0; i < aCount; ++i) items.push_back(std::make_unique<TItem>());
  return items;
}

std::set<TItem*> Addresses(const std::vector<std::unique_ptr<TItem>>& aItems) {
  std::set<TItem*> r;
  for (auto& i : aItems) r.insert(i.get());
  return r;
}

TEST(Recycler, FreedRunsAreMadeAgainFromTheSameBlocks) {
  if (!kRecycling) GTEST_SKIP() << "recycling is off under the sanitizers";
  // On one thread: a run of 100 (within the thread's own store) comes back whole.
  auto first = Make(100);
  const std::set<TItem*> before = Addresses(first);
  first.clear();
  auto again = Make(100);
  for (auto& i : again) EXPECT_TRUE(before.count(i.get())) << "not a recycled block";
  again.clear();

  // Made on this thread, freed on another (more than it keeps): this thread finds most of them
  // again through the depot.
  auto crossing = Make(400);
  const std::set<TItem*> made = Addresses(crossing);
  std::thread([&] { crossing.clear(); }).join();
  auto back = Make(400);
  size_t reused = 0;
  for (auto& i : back) reused += made.count(i.get());
  EXPECT_GE(reused, 200u);

  // A derived object of another size never gets a recycled (smaller) block: filled whole and
  // freed through the base, it leaves the heap sound.
  back.clear();
  std::vector<std::unique_ptr<TItem>> larger;
  for (int i = 0; i < 100; ++i) {
    auto item = std::make_unique<TLargerItem>();
    std::fill(std::begin(item->More), std::end(item->More), 'x');
    larger.push_back(std::move(item));
  }
  larger.clear();
}

// Node containers on the recycling allocator: their nodes come back for the next run, while a
// hash table's bucket arrays, of many sizes, stay with the general allocator (given to a
// one-size store they would be handed out again as the wrong size).
TEST(Recycler, NodeContainersReuseTheirNodes) {
  using TMap = std::map<int, std::string, std::less<int>,
                        TRecyclingAllocator<std::pair<const int, std::string>>>;
  TMap first;
  for (int i = 0; i < 100; ++i) first[i] = "value " + std::to_string(i);
  std::set<const void*> nodes;
  for (auto& kv : first) nodes.insert(&kv);
  first.clear();
  TMap again;
  for (int i = 0; i < 100; ++i) again[i] = "again";
  size_t reused = 0;
  for (auto& kv : again) reused += nodes.count(&kv);
  if (kRecycling) {
    EXPECT_EQ(reused, 100u);
  }

  std::unordered_map<int, int, std::hash<int>, std::equal_to<int>,
                     TRecyclingAllocator<std::pair<const int, int>>>
      table;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5000; ++i) table[i] = i;  // rehashes through growing bucket arrays
    for (int i = 0; i < 5000; i += 2) table.erase(i);
    ASSERT_EQ(table.size(), 2500u);
    for (int i = 1; i < 5000; i += 2) ASSERT_EQ(table.at(i), i);
    table.clear();
  }
}

}  // namespace
