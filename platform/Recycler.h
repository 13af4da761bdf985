#pragma once
// Reuse of freed blocks of one size, for objects of which many live at once (one per request in
// flight): made and freed in runs of a hundred, they overflow the general allocator's
// per-thread cache, a few blocks deep, and every one of them then takes its slow path. Each
// thread keeps up to Depth blocks; a thread that frees more than it makes (the one that delivers
// what another thread reads) passes half of them, in one step, to a shared depot (four times
// Depth at most; beyond that blocks go back to the allocator), where a thread that makes more
// than it frees finds them. A class opts in with HALYARD_RECYCLED(Class) in its body; blocks
// of other sizes (a derived class that does not opt in itself) go to the general allocator as
// before.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>

template <std::size_t Size, std::size_t Depth = 128>
class TRecycler {
 public:
  static void* Take() {
    TStore* s = Store();
    if (!s) return ::operator new(Size);
    if (s->Count == 0) Refill(*s);
    if (s->Count > 0) return s->Items[--s->Count];
    return ::operator new(Size);
  }
  static void Give(void* aBlock) {
    TStore* s = Store();
    if (!s) {
      ::operator delete(aBlock);
      return;
    }
    if (s->Count == Depth) Spill(*s);
    s->Items[s->Count++] = aBlock;
  }

 private:
  static constexpr std::size_t kBatch = Depth / 2;
  static constexpr std::size_t kDepotDepth = 4 * Depth;
  struct TStore {
    void* Items[Depth];
    std::size_t Count;
  };
  struct TCleaner {
    ~TCleaner() {
      if (TStore* s = tStore) {
        while (s->Count > 0) ::operator delete(s->Items[--s->Count]);
        delete s;
      }
      tStore = nullptr;
      tGone = true;  // objects freed after this go straight to the allocator
    }
  };
  // This thread's store, made on its first use: a thread that recycles nothing (most of a
  // client's threads, one pair per connection) carries none of it, where a store held in
  // thread-local storage itself would cost every thread its pages. Null once the thread's
  // cleaner has run.
  static TStore* Store() {
    if (TStore* s = tStore) return s;
    if (tGone) return nullptr;
    (void)&tCleaner;  // made now, so the store goes when the thread does
    tStore = new TStore{};
    return tStore;
  }
  struct TDepot {
    std::mutex Lock;
    void* Items[kDepotDepth];
    // Changed under Lock; read without it to skip an empty depot.
    std::atomic<std::size_t> Count{0};
  };
  static TDepot& Depot() {
    static TDepot* depot = new TDepot;  // never freed: threads may spill into it at exit
    return *depot;
  }
  static void Refill(TStore& s) {
    TDepot& d = Depot();
    if (d.Count.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> lock(d.Lock);
    std::size_t n = d.Count.load(std::memory_order_relaxed);
    while (n > 0 && s.Count < kBatch) s.Items[s.Count++] = d.Items[--n];
    d.Count.store(n, std::memory_order_relaxed);
  }
  static void Spill(TStore& s) {
    TDepot& d = Depot();
    std::lock_guard<std::mutex> lock(d.Lock);
    std::size_t n = d.Count.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < kBatch; ++i) {
      void* block = s.Items[--s.Count];
      if (n < kDepotDepth)
        d.Items[n++] = block;
      else
        ::operator delete(block);
    }
    d.Count.store(n, std::memory_order_relaxed);
  }
  // Trivially destructible: still readable by objects freed after the cleaner has run.
  static thread_local TStore* tStore;
  static thread_local bool tGone;
  static thread_local TCleaner tCleaner;
};

template <std::size_t Size, std::size_t Depth>
thread_local typename TRecycler<Size, Depth>::TStore* TRecycler<Size, Depth>::tStore = nullptr;
template <std::size_t Size, std::size_t Depth>
thread_local bool TRecycler<Size, Depth>::tGone = false;
template <std::size_t Size, std::size_t Depth>
thread_local typename TRecycler<Size, Depth>::TCleaner TRecycler<Size, Depth>::tCleaner;

// Under the address and thread sanitizers every block goes back to the general allocator, so
// that they still see each use of a freed object.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kRecycling = false;
#define HALYARD_RECYCLED(Class)
#else
inline constexpr bool kRecycling = true;
#define HALYARD_RECYCLED(Class)                                                               \
 public:                                                                                      \
  static void* operator new(std::size_t aSize) {                                              \
    return aSize == sizeof(Class) ? TRecycler<sizeof(Class)>::Take() : ::operator new(aSize); \
  }                                                                                           \
  static void operator delete(void* aBlock, std::size_t aSize) {                              \
    if (aSize == sizeof(Class))                                                               \
      TRecycler<sizeof(Class)>::Give(aBlock);                                                 \
    else                                                                                      \
      ::operator delete(aBlock);                                                              \
  }                                                                                           \
                                                                                              \
 private:
#endif

// An allocator for node containers (maps and sets keyed by stream or request) whose nodes come
// and go with each request: single nodes are recycled like the classes above, arrays (a hash
// table's buckets) come from the general allocator.
template <class T>
struct TRecyclingAllocator {
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned nodes");
  TRecyclingAllocator() noexcept = default;
  template <class U>
  TRecyclingAllocator(const TRecyclingAllocator<U>&) noexcept {}
  T* allocate(std::size_t aCount) {
    if (kRecycling && aCount == 1) return static_cast<T*>(TRecycler<sizeof(T)>::Take());
    return static_cast<T*>(::operator new(aCount * sizeof(T)));
  }
  void deallocate(T* aBlock, std::size_t aCount) noexcept {
    if (kRecycling && aCount == 1)
      TRecycler<sizeof(T)>::Give(aBlock);
    else
      ::operator delete(aBlock);
  }
  template <class U>
  bool operator==(const TRecyclingAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const TRecyclingAllocator<U>&) const noexcept {
    return false;
  }
};
