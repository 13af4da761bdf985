#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "tcp/qelBase_Helpers.h"
#include "tcp/qelTCP_Client.h"
#include "tcp/qelWebSocket_Classes_Queues.h"
#include "tcp/qelWebSocket_Classes_SyncObjs.h"

namespace {
// An item that reports its destruction.
class TTrackedItem : public TqelQueueItemBase {
 public:
  TTrackedItem(const std::string& id, std::set<const void*>* destroyed) : FDestroyed(destroyed) {
    SetID(id);
  }
  ~TTrackedItem() override {
    if (FDestroyed) FDestroyed->insert(this);
  }
  std::set<const void*>* FDestroyed;
};
}  // namespace

// Where the wake-up callbacks of the batch test write (they are plain functions).
std::vector<int>*& WakeLog() {
  static std::vector<int>* log = nullptr;
  return log;
}

TEST(ThreadList, DuplicatesRules) {
  int a = 1, b = 2;
  TqelThreadList list;
  EXPECT_EQ(list.Duplicates(), dupIgnore);
  EXPECT_TRUE(list.IsEmpty());
  list.Add(&a);
  list.Add(&a);  // ignored
  list.AddKey(&b, "any key");  // key accepted and dropped
  {
    TqelListLock<TqelThreadList> lock(list);
    EXPECT_EQ(lock.Items(), (TqelThreadList::TList{&a, &b}));
  }
  list.SetDuplicates(dupAccept);
  list.Add(&a);
  list.SetDuplicates(dupError);
  try {
    list.Add(&b);
    FAIL();
  } catch (const EListError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("List does not allow duplicates ($0", 0), 0u) << e.what();
  }
  list.RemoveItem(&a, FromEnd);  // the last occurrence goes
  {
    TqelListLock<TqelThreadList> lock(list);
    EXPECT_EQ(lock.Items(), (TqelThreadList::TList{&a, &b}));
  }
  list.Remove(&a);
  list.DeleteKey(0, "ignored");
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_THROW(list.Delete(0), EListError);
  list.SetListType(tdlOnlyDictionary);
  EXPECT_EQ(list.ListType(), tdlOnlyThread);
  EXPECT_EQ(list.GetValue("x"), nullptr);
}

TEST(ThreadList, LockIsRecursiveAndSharedAcrossThreads) {
  TqelThreadList list;
  int x = 0;
  auto& items = list.LockList();
  list.Add(&x);  // same thread re-enters
  EXPECT_EQ(items.size(), 1u);
  std::atomic<bool> added{false};
  std::thread other([&] {
    int y = 0;
    list.Add(&y);  // blocks until the list is unlocked
    added = true;
    list.Remove(&y);
  });
  std::this_thread::yield();
  EXPECT_FALSE(added.load());  // the other thread cannot get in while we hold the lock
  list.UnlockList();
  other.join();
  EXPECT_TRUE(added.load());
}

TEST(Queue, LookupsIndexesAndOwnership) {
  std::set<const void*> destroyed;
  TqelQueue q;
  q.SetOwnObjects(true);
  auto* first = new TTrackedItem("A", &destroyed);
  auto* second = new TTrackedItem("A", &destroyed);
  q.AddItem(first);
  q.AddItem(second);
  q.AddItem(std::make_unique<TTrackedItem>("b", &destroyed));
  EXPECT_EQ(q.Count(), 3);
  EXPECT_EQ(q.GetItem("A"), first);  // first added wins
  EXPECT_EQ(q.GetItem("a"), nullptr);  // IDs are case-sensitive
  EXPECT_EQ(q.GetItem(3), nullptr);
  EXPECT_FALSE(q.DeleteItem(3));
  EXPECT_EQ(q.Count(), 3);
  EXPECT_TRUE(q.DeleteItem("A"));
  EXPECT_EQ(destroyed, (std::set<const void*>{first}));  // exactly that item
  EXPECT_EQ(q.GetItem("A"), second);
  EXPECT_FALSE(q.DeleteItem("zzz"));
  auto extracted = q.ExtractItem(0);
  EXPECT_EQ(extracted.get(), second);
  EXPECT_EQ(destroyed.size(), 1u);
  EXPECT_EQ(q.Count(), 1);
}

TEST(Queue, NonOwningQueueOnlyUnlinksAndClearDestroysOwnedItems) {
  std::set<const void*> destroyed;
  TTrackedItem kept("k", &destroyed);
  {
    TqelQueue q;
    q.AddItem(&kept);
    EXPECT_TRUE(q.DeleteItem(0));
    EXPECT_TRUE(destroyed.empty());
    q.AddItem(&kept);
  }  // destroying a non-owning queue leaves the item alone
  EXPECT_TRUE(destroyed.empty());
  EXPECT_EQ(kept.ID(), "k");
  {
    TqelQueue owning;
    owning.SetOwnObjects(true);
    for (int i = 0; i < 3; ++i) owning.AddItem(std::make_unique<TTrackedItem>("x", &destroyed));
  }
  EXPECT_EQ(destroyed.size(), 3u);
  kept.FDestroyed = nullptr;
}

TEST(Queue, ConcurrentProducersAndConsumerLoseNothing) {
  TqelQueue q;
  q.SetOwnObjects(true);
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) {
        auto item = std::make_unique<TqelQueueItemBase>();
        item->SetID(std::to_string(p) + ":" + std::to_string(i));
        q.AddItem(std::move(item));
      }
    });
  std::set<std::string> taken;
  while (taken.size() < static_cast<size_t>(kProducers * kEach)) {
    if (auto item = q.ExtractItem(0)) {
      ASSERT_TRUE(taken.insert(item->ID()).second) << "taken twice: " << item->ID();
    } else {
      std::this_thread::yield();
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(q.IsEmpty());
}

TEST(Helpers, GuidBase64AndBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string g = NewGuid();
    ASSERT_EQ(g.size(), 32u);
    ASSERT_EQ(g.find_first_not_of("0123456789ABCDEF"), std::string::npos) << g;
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(EncodeBase64(""), "");
  EXPECT_EQ(EncodeBase64("a"), "YQ==");
  EXPECT_EQ(EncodeBase64("user:p\xC3\xA4ss"), "dXNlcjpw5HNz");  // ä goes out as one Latin-1 octet
  TIdBytes dest{1, 2};
  ExtendBytes({3, 4}, dest);
  ExtendBytes({}, dest);
  EXPECT_EQ(dest, (TIdBytes{1, 2, 3, 4}));
  TqelBytesStream s({7, 8, 9});
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.Size(), 3);
  TqelDelimitedStringList l;
  l.SetDelimitedText("h2, http/1.1");
  EXPECT_EQ(l.Lines(), (std::vector<std::string>{"h2", " http/1.1"}));
}

// Look-ups by ID stay right when an item changes its ID after being queued and when the list
// was edited directly under LockList.
TEST(Queue, LookupFollowsIDChangesAndDirectEdits) {
  TqelQueue q;
  q.SetOwnObjects(true);
  for (const char* id : {"a", "b", "a"}) {
    auto item = std::make_unique<TqelQueueItemBase>();
    item->SetID(id);
    q.AddItem(std::move(item));
  }
  TqelQueueItemBase* b = q.GetItem("b");
  ASSERT_NE(b, nullptr);
  b->SetID("c");
  EXPECT_EQ(q.GetItem("b"), nullptr);
  EXPECT_EQ(q.GetItem("c"), b);
  TqelQueueItemBase* first_a = q.GetItem(0);
  {
    TqelListLock<TqelQueue> lock(q);
    lock.Items().pop_front();  // the caller takes the head itself
  }
  delete first_a;
  EXPECT_EQ(q.GetItem("a"), q.GetItem(1));  // the later "a" now
  EXPECT_TRUE(q.DeleteItem("a"));
  EXPECT_EQ(q.GetItem("a"), nullptr);
  EXPECT_EQ(q.Count(), 1);
}

TEST(Queue, ExtractByIDAndLookupsAfterClear) {
  std::set<const void*> destroyed;
  TqelQueue q;
  q.SetOwnObjects(true);
  q.AddItem(new TTrackedItem("x", &destroyed));
  q.Clear();
  // Items added after a Clear are found by ID, before and after the first look-up.
  auto* a = new TTrackedItem("a", &destroyed);
  q.AddItem(a);
  EXPECT_EQ(a->QueueCount(), 1);
  EXPECT_EQ(q.GetItem("a"), a);
  auto* b = new TTrackedItem("b", &destroyed);
  auto* c = new TTrackedItem("c", &destroyed);
  q.AddItem(b);
  q.AddItem(c);
  EXPECT_EQ(q.GetItem("c"), c);
  std::unique_ptr<TqelQueueItemBase> taken = q.ExtractItem("b");  // from the middle
  EXPECT_EQ(taken.get(), b);
  EXPECT_EQ(b->QueueCount(), 0);
  EXPECT_EQ(q.ExtractItem("b"), nullptr);
  EXPECT_TRUE(q.DeleteItem("c"));  // the tail
  EXPECT_EQ(q.Count(), 1);
  EXPECT_EQ(q.GetItem(0), a);
  EXPECT_EQ(destroyed.size(), 2u);  // "x" and "c"; "b" belongs to the caller now

  // Added once by ID: a second item with a queued ID stays out, the first one stays found,
  // and the ID can be added again once its item has left.
  TTrackedItem a2("a", nullptr), d("d", nullptr);
  EXPECT_FALSE(q.AddItemOnce(&a2));
  EXPECT_TRUE(q.AddItemOnce(&d));
  EXPECT_EQ(q.Count(), 2);
  EXPECT_EQ(a2.QueueCount(), 0);
  EXPECT_EQ(q.GetItem("a"), a);
  EXPECT_EQ(q.ExtractItem("d").release(), &d);
  EXPECT_TRUE(q.AddItemOnce(&d));
  EXPECT_EQ(q.ExtractItem(1).release(), &d);

  // The same in a queue that has no freed index nodes to use again.
  TqelQueue fresh;
  TTrackedItem e("e", nullptr), e2("e", nullptr), f("f", nullptr);
  EXPECT_TRUE(fresh.AddItemOnce(&e));
  EXPECT_FALSE(fresh.AddItemOnce(&e2));
  EXPECT_TRUE(fresh.AddItemOnce(&f));
  EXPECT_EQ(fresh.GetItem("e"), &e);
  EXPECT_EQ(fresh.GetItem("f"), &f);
  EXPECT_EQ(fresh.Count(), 2);
  EXPECT_EQ(e2.QueueCount(), 0);
  EXPECT_EQ(fresh.ExtractItem("e").release(), &e);
  EXPECT_EQ(fresh.ExtractItem("f").release(), &f);
}

// Items passing through, as requests do: the index finds each by ID while nodes of
// items taken out are used again, including IDs that come back and IDs held twice.
TEST(Queue, LookupsStayRightWhileItemsPassThrough) {
  TqelQueue q;
  q.SetOwnObjects(true);
  q.AddItem(new TTrackedItem("first", nullptr));
  ASSERT_NE(q.GetItem("first"), nullptr);  // the index is built and kept from here on
  for (int i = 0; i < 300; ++i) {
    const std::string id = "r" + std::to_string(i % 70);
    auto* a = new TTrackedItem(id, nullptr);
    auto* twin = new TTrackedItem(id, nullptr);
    q.AddItem(a);
    q.AddItem(twin);
    ASSERT_EQ(q.GetItem(id), a) << i;
    ASSERT_EQ(q.ExtractItem(id).get(), a) << i;
    ASSERT_EQ(q.GetItem(id), twin) << i;
    ASSERT_TRUE(q.DeleteItem(id)) << i;
    ASSERT_EQ(q.GetItem(id), nullptr) << i;
  }
  EXPECT_EQ(q.Count(), 1);
  EXPECT_NE(q.GetItem("first"), nullptr);
}

// Taking given objects out by a match, from anywhere in the list, keeps the rest (and a
// built index) right.
TEST(Queue, ExtractMatchTakesTheObjectWhereverItSits) {
  TqelQueue q;
  q.SetOwnObjects(true);
  std::vector<TqelQueueItemBase*> items;
  for (int i = 0; i < 7; ++i) {
    items.push_back(new TTrackedItem("i" + std::to_string(i), nullptr));
    q.AddItem(items.back());
  }
  ASSERT_NE(q.GetItem("i3"), nullptr);  // the index is built
  auto is = [](TqelQueueItemBase* aWanted) {
    return [aWanted](TqelQueueItemBase* aItem) { return aItem == aWanted; };
  };
  for (int taken : {6, 0, 3, 4}) {  // tail, head, middle, next to where one was
    auto item = q.ExtractMatch(is(items[taken]));
    ASSERT_EQ(item.get(), items[taken]) << taken;
    EXPECT_EQ(q.GetItem("i" + std::to_string(taken)), nullptr) << taken;
  }
  TTrackedItem stranger("x", nullptr);
  EXPECT_EQ(q.ExtractMatch(is(&stranger)), nullptr);
  ASSERT_EQ(q.Count(), 3);
  for (int kept : {1, 2, 5}) EXPECT_EQ(q.GetItem("i" + std::to_string(kept)), items[kept]);
  EXPECT_EQ(q.GetItem(0), items[1]);
  EXPECT_EQ(q.GetItem(2), items[5]);
}

// Small writes join the write waiting at the end of the command queue, never across another
// command, another connection or the size limit; the octets keep their order.
TEST(CommandQueue, SmallWritesJoinTheWaitingWrite) {
  TqelQueueCommands q;
  q.AddBytesJoined({1, 2}, 7, 4);
  q.AddBytesJoined({3}, 7, 4);        // joined
  q.AddBytesJoined({4}, 8, 4);        // another connection
  q.AddCommand(tcmNotActive, 8);
  q.AddBytesJoined({5}, 8, 4);        // not across the disconnect
  q.AddBytesJoined({6, 7, 8}, 8, 4);  // joined: 1 octet waited
  q.AddBytesJoined({9}, 8, 4);        // the waiting write holds 4: a new one
  std::vector<std::pair<int, TIdBytes>> got;
  while (auto item = q.ExtractItem(0)) {
    auto* c = static_cast<TqelQueueCommand*>(item.get());
    got.emplace_back(static_cast<int>(c->Command()) * 100 + static_cast<int>(c->Connection()),
                     c->Bytes());
  }
  const int w = static_cast<int>(tcmWriteBytes) * 100, d = static_cast<int>(tcmNotActive) * 100;
  EXPECT_EQ(got, (std::vector<std::pair<int, TIdBytes>>{{w + 7, {1, 2, 3}},
                                                       {w + 8, {4}},
                                                       {d + 8, {}},
                                                       {w + 8, {5, 6, 7, 8}},
                                                       {w + 8, {9}}}));
}

TEST(WakeBatch, WakesEachTargetOnceWhenTheOutermostBatchEnds) {
  std::vector<int> woken;
  int first = 1, second = 2;
  auto wake = [](void* p) { WakeLog()->push_back(*static_cast<int*>(p)); };
  WakeLog() = &woken;
  TqelWakeBatch::Wake(&first, wake);  // no batch: at once
  EXPECT_EQ(woken, std::vector<int>{1});
  {
    TqelWakeBatch outer;
    TqelWakeBatch::Wake(&first, wake);
    {
      TqelWakeBatch inner;
      TqelWakeBatch::Wake(&second, wake);
      TqelWakeBatch::Wake(&first, wake);
    }
    EXPECT_EQ(woken, std::vector<int>{1});  // held back until the outer one ends
    // Another thread's wake-ups are not held by this thread's batch.
    std::thread([&] { TqelWakeBatch::Wake(&second, wake); }).join();
    EXPECT_EQ(woken, (std::vector<int>{1, 2}));
    TqelWakeBatch::Flush();  // a thread about to wait sends what it holds
    EXPECT_EQ(woken, (std::vector<int>{1, 2, 1, 2}));
    TqelWakeBatch::Wake(&first, wake);
  }
  EXPECT_EQ(woken, (std::vector<int>{1, 2, 1, 2, 1}));
}
