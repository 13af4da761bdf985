// The I/O loop: epoll over the sources' sockets and one eventfd, posted tasks, a timer heap,
// and the blocking pool for steps that may block.
#include "tcp/qelIOLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>

#include "platform/Dispatch.h"
#include "platform/Thread.h"
#include "platform/SysUtils.h"
#include "tcp/qelBase_Helpers.h"
#include "tls/IdSSL.h"

namespace {

thread_local TqelIOSource* tStepping = nullptr;

struct TSteppingMark {
  TqelIOSource* Saved;
  explicit TSteppingMark(TqelIOSource* aSource) : Saved(tStepping) { tStepping = aSource; }
  ~TSteppingMark() { tStepping = Saved; }
};

// Threads for steps that may block. Made as tasks wait and none is idle; each ends after a
// while without work, so an idle process keeps none. At exit the idle ones end and are joined:
// a thread's state in the libraries it used (the TLS library's error queue) goes with it.
class TBlockingPool {
 public:
  void Run(std::function<void()> aTask) {
    std::vector<std::thread> ended;
    {
      std::lock_guard<std::mutex> lock(FLock);
      ended.swap(FEnded);
      FTasks.push_back(std::move(aTask));
      if (FIdle > 0 || FThreads.size() >= static_cast<size_t>(TqelIOLoop::kMaxBlocking)) {
        FCond.notify_one();
      } else {
        std::thread t([this] { Work(); });
        FThreads.emplace(t.get_id(), std::move(t));
      }
    }
    for (std::thread& t : ended) t.join();
  }

  // Ends the idle threads and joins every thread that ends within a short while; one still
  // blocked in a step (a connect that hangs) is left to the process's end.
  void Shutdown() {
    std::unique_lock<std::mutex> lock(FLock);
    FStop = true;
    FCond.notify_all();
    FDone.wait_for(lock, std::chrono::seconds(2), [this] { return FThreads.empty(); });
    std::vector<std::thread> ended;
    ended.swap(FEnded);
    for (auto& [id, t] : FThreads) t.detach();
    FThreads.clear();
    lock.unlock();
    for (std::thread& t : ended) t.join();
  }

 private:
  void Work() {
    TThread::NameThreadForDebugging("blocking steps");
    std::unique_lock<std::mutex> lock(FLock);
    for (;;) {
      while (FTasks.empty()) {
        ++FIdle;
        const bool woke = FCond.wait_for(lock, std::chrono::seconds(2),
                                         [this] { return !FTasks.empty() || FStop; });
        --FIdle;
        if (!woke || (FStop && FTasks.empty())) {
          // Joined by the next Run or by Shutdown: a thread cannot join itself.
          auto it = FThreads.find(std::this_thread::get_id());
          if (it != FThreads.end()) {
            FEnded.push_back(std::move(it->second));
            FThreads.erase(it);
          }
          FDone.notify_all();
          return;
        }
      }
      std::function<void()> task = std::move(FTasks.front());
      FTasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      if (FTasks.empty()) {
        // Nothing waits: the TLS libraries' state of this thread goes now, not when the thread
        // ends, which may be after those libraries were cleaned up at the process's exit.
        lock.unlock();
        IdSSLThreadRest();
        lock.lock();
      }
    }
  }

  std::mutex FLock;
  std::condition_variable FCond;
  std::condition_variable FDone;
  std::deque<std::function<void()>> FTasks;
  std::unordered_map<std::thread::id, std::thread> FThreads;
  std::vector<std::thread> FEnded;
  int FIdle = 0;
  bool FStop = false;
};

TBlockingPool& BlockingPool() {
  static TBlockingPool* pool = new TBlockingPool;  // never destroyed: a hung step may outlive exit
  return *pool;
}

struct TPoolAtExit {
  ~TPoolAtExit() { BlockingPool().Shutdown(); }
} gPoolAtExit;

uint32_t EpollMask(int aEvents) {
  uint32_t m = 0;
  if (aEvents & TqelIOSource::kReadable) m |= EPOLLIN | EPOLLRDHUP;
  if (aEvents & TqelIOSource::kWritable) m |= EPOLLOUT;
  return m;
}

}  // namespace

// ------------------------------------------------------------------ source

void TqelIOSource::Wake() {
  if (TqelIOLoop* loop = FLoop.get()) loop->Enqueue(this);
}

bool TqelIOSource::InStep() const { return tStepping == this; }

void TqelIOSource::Watch(int aHeldFd, uint64_t aSocket, int aEvents) {
  if (FLoop) FLoop->EpollSet(this, aHeldFd, aSocket, aEvents);
}

void TqelIOSource::WakeAt(uint64_t aDueTicks) {
  FWakeAt.store(aDueTicks);
  if (aDueTicks == 0 || !FLoop) return;
  // One timer at a time: a deadline that moved later (the output made progress) is looked at
  // when the one set fires, so a busy source does not pile timers up.
  const uint64_t armed = FWakeArmed.load();
  if (armed != 0 && armed <= aDueTicks) return;
  ArmWake(aDueTicks);
}

void TqelIOSource::ArmWake(uint64_t aDueTicks) {
  FWakeArmed.store(aDueTicks);
  std::weak_ptr<TqelIOSource> weak = weak_from_this();
  FLoop->AddTimer(aDueTicks, [weak] {
    auto s = weak.lock();
    if (!s) return;
    s->FWakeArmed.store(0);  // before the deadline is read: a WakeAt meanwhile sets another
    const uint64_t due = s->FWakeAt.load();
    if (due == 0) return;
    if (GetTickCount64() >= due) s->Wake();
    else s->ArmWake(due);
  });
}

void TqelIOSource::StepOffLoop() { FGoAway = true; }

bool TqelIOSource::Detached() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FDetached;
}

void TqelIOSource::Detach() {
  std::shared_ptr<TqelIOLoop> loop = FLoop;
  {
    std::unique_lock<std::mutex> lock(FStateLock);
    if (FDetached) return;
    FDetached = true;  // no step starts from now on
    if (FStepping && !InStep()) {
      // A step runs on another thread: wait for its end. The main thread keeps running posted
      // calls, which that step may be waiting for.
      FMainWaits = IsMainThread();
      lock.unlock();
      WaitForAnswer(FStateLock, FStateCond, FMainWaits, INT32_MAX, [this] { return !FStepping; });
    }
  }
  if (loop) loop->Unregister(this);
}

// ------------------------------------------------------------------ loop

std::shared_ptr<TqelIOLoop> TqelIOLoop::Start(const std::string& aName) {
  std::shared_ptr<TqelIOLoop> loop(new TqelIOLoop(aName));
  loop->FThread = std::thread([self = loop] { self->Run(); });
  loop->FThreadId.store(loop->FThread.get_id());
  return loop;
}

TqelIOLoop::TqelIOLoop(const std::string& aName) : FName(aName) {
  FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  FWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FEpoll < 0 || FWakeFd < 0) {
    if (FEpoll >= 0) ::close(FEpoll);
    if (FWakeFd >= 0) ::close(FWakeFd);
    throw std::runtime_error("Cannot create an I/O loop's wait handles.");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // the wake-up handle; sources' ids start at 1
  ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWakeFd, &ev);
}

TqelIOLoop::~TqelIOLoop() {
  if (FThread.joinable()) FThread.detach();  // Stop ran on the loop's own thread
  ::close(FEpoll);
  ::close(FWakeFd);
}

void TqelIOLoop::Stop() {
  if (FStop.exchange(true)) {
    if (!InLoop() && FThread.joinable()) FThread.join();
    return;
  }
  const uint64_t one = 1;
  FSignalled.store(true);
  [[maybe_unused]] ssize_t n = ::write(FWakeFd, &one, sizeof(one));
  if (!InLoop() && FThread.joinable()) FThread.join();
}

void TqelIOLoop::Signal() {
  if (InLoop()) {
    FMoreWork = true;  // the round in progress looks again before it waits
    return;
  }
  if (FSignalled.exchange(true)) return;  // written already, not drained yet
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(FWakeFd, &one, sizeof(one));
}

void TqelIOLoop::Attach(const std::shared_ptr<TqelIOSource>& aSource) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    aSource->FLoop = shared_from_this();
    aSource->FId = FNextId++;
    FSources.emplace(aSource->FId, aSource);
  }
  aSource->Wake();
}

void TqelIOLoop::Enqueue(TqelIOSource* aSource) {
  {
    std::lock_guard<std::mutex> state(aSource->FStateLock);
    if (aSource->FDetached) return;
    if (aSource->FAway) return;  // the source is woken when it comes back
  }
  if (aSource->FQueued.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FSources.find(aSource->FId);
    if (it == FSources.end()) {
      aSource->FQueued.store(false);
      return;
    }
    FReady.push_back(it->second);
  }
  Signal();
}

void TqelIOLoop::Post(std::function<void()> aTask) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FTasks.push_back(std::move(aTask));
  }
  Signal();
}

uint64_t TqelIOLoop::AddTimer(uint64_t aDueTicks, std::function<void()> aTask) {
  uint64_t id;
  bool sooner;
  {
    std::lock_guard<std::mutex> lock(FLock);
    id = FNextId++;
    sooner = FTimerHeap.empty() || aDueTicks < FTimerHeap.front().Due;
    FTimerHeap.push_back({aDueTicks, id});
    std::push_heap(FTimerHeap.begin(), FTimerHeap.end(), std::greater<>());
    FTimerTasks.emplace(id, std::move(aTask));
  }
  if (sooner) Signal();  // the wait in progress was for a later time
  return id;
}

bool TqelIOLoop::CancelTimer(uint64_t aId) {
  std::lock_guard<std::mutex> lock(FLock);
  return FTimerTasks.erase(aId) > 0;  // its heap entry is dropped when it comes due
}

size_t TqelIOLoop::SourceCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FSources.size();
}

void TqelIOLoop::RunBlocking(std::function<void()> aTask) { BlockingPool().Run(std::move(aTask)); }

void TqelIOLoop::Unregister(TqelIOSource* aSource) {
  std::shared_ptr<TqelIOSource> keep;  // released outside the lock
  {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FSources.find(aSource->FId);
    if (it == FSources.end()) return;
    keep = std::move(it->second);
    FSources.erase(it);
  }
  // The descriptor is left in the set: the transport closes it, which takes it out, and an
  // event for a source no longer in the table is dropped.
}

void TqelIOLoop::EpollSet(TqelIOSource* aSource, int aFd, uint64_t aSocket, int aEvents) {
  if (aFd != aSource->FFd || aSocket != aSource->FSocket) {
    // The socket watched so far was closed, which took it out of the set (its number may
    // already belong to another socket, this source's or another's): nothing is watched.
    aSource->FFd = -1;
    aSource->FEvents = 0;
  }
  if (aFd < 0) return;
  if (aFd == aSource->FFd && aEvents == aSource->FEvents) return;
  epoll_event ev{};
  ev.data.u64 = aSource->FId;
  ev.events = EpollMask(aEvents);
  if (aEvents == 0) {
    if (aSource->FFd == aFd) ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, aFd, &ev);
    aSource->FFd = -1;
    aSource->FEvents = 0;
    return;
  }
  const int op = aSource->FFd == aFd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(FEpoll, op, aFd, &ev) != 0) {
    if (errno == ENOENT) ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, aFd, &ev);
    else if (errno == EEXIST) ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, aFd, &ev);
  }
  aSource->FFd = aFd;
  aSource->FSocket = aSocket;
  aSource->FEvents = aEvents;
}

void TqelIOLoop::RunStep(const std::shared_ptr<TqelIOSource>& aSource, int aEvents) {
  TqelIOSource& s = *aSource;
  {
    std::lock_guard<std::mutex> state(s.FStateLock);
    if (s.FDetached || s.FAway || s.FStepping) return;
    s.FStepping = true;
  }
  s.FGoAway = false;
  {
    TSteppingMark mark(&s);
    s.Step(aEvents);
  }
  bool goAway;
  bool mainWaits;
  {
    std::lock_guard<std::mutex> state(s.FStateLock);
    s.FStepping = false;
    goAway = s.FGoAway && !s.FDetached;
    s.FAway = goAway;
    mainWaits = s.FMainWaits;
  }
  WakeWaiter(s.FStateCond, mainWaits);
  if (!goAway) return;
  s.FQueued.store(false);
  // Its socket's readiness would only wake the loop for nothing meanwhile.
  if (s.FFd >= 0) EpollSet(&s, s.FFd, s.FSocket, 0);
  // The next step runs on the pool, then the source comes back to this loop (a step there has
  // no loop to leave: it never asks to go away again).
  RunBlocking([source = aSource] {
    TqelIOSource& a = *source;
    {
      std::lock_guard<std::mutex> state(a.FStateLock);
      if (a.FDetached) return;
      a.FStepping = true;
    }
    {
      TSteppingMark mark(&a);
      a.Step(0);
    }
    bool waits;
    {
      std::lock_guard<std::mutex> state(a.FStateLock);
      a.FStepping = false;
      a.FAway = false;
      waits = a.FMainWaits;
    }
    WakeWaiter(a.FStateCond, waits);
    // Back on the loop: the step that follows waits on the socket it now holds, and serves
    // what was posted meanwhile.
    a.Wake();
  });
}

void TqelIOLoop::Run() {
  TThread::NameThreadForDebugging(FName.empty() ? "io loop" : FName);
  std::vector<epoll_event> events(256);
  std::vector<std::shared_ptr<TqelIOSource>> ready;
  std::vector<std::function<void()>> tasks;
  std::vector<std::pair<std::shared_ptr<TqelIOSource>, int>> round;
  uint64_t roundNo = 0;
  while (!FStop.load()) {
    int timeout = -1;
    {
      std::lock_guard<std::mutex> lock(FLock);
      if (!FTimerHeap.empty()) {
        const uint64_t now = GetTickCount64();
        const uint64_t due = FTimerHeap.front().Due;
        timeout = due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, INT32_MAX));
      }
    }
    if (FMoreWork) timeout = 0;
    FMoreWork = false;
    int n = ::epoll_wait(FEpoll, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      n = 0;
    }
    if (FStop.load()) break;
    ++roundNo;
    round.clear();
    bool woken = false;
    {
      std::lock_guard<std::mutex> lock(FLock);
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[static_cast<size_t>(i)].data.u64;
        if (id == 0) {
          woken = true;
          continue;
        }
        auto it = FSources.find(id);
        if (it == FSources.end()) continue;  // detached meanwhile
        const uint32_t e = events[static_cast<size_t>(i)].events;
        int mask = 0;
        if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) mask |= TqelIOSource::kReadable;
        if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) mask |= TqelIOSource::kWritable;
        it->second->FRound = roundNo;
        round.emplace_back(it->second, mask);
      }
    }
    if (woken) {
      uint64_t value;
      [[maybe_unused]] ssize_t r = ::read(FWakeFd, &value, sizeof(value));
      // Cleared after the read: a wake between the two finds the flag set and writes nothing,
      // and what it posted is taken below.
      FSignalled.store(false);
    }
    {
      std::lock_guard<std::mutex> lock(FLock);
      tasks.swap(FTasks);
      ready.swap(FReady);
    }
    for (auto& task : tasks) task();
    tasks.clear();
    // Due timers, each taken out under the lock and run outside it.
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(FLock);
        if (FTimerHeap.empty() || FTimerHeap.front().Due > GetTickCount64()) break;
        const uint64_t id = FTimerHeap.front().Id;
        std::pop_heap(FTimerHeap.begin(), FTimerHeap.end(), std::greater<>());
        FTimerHeap.pop_back();
        auto it = FTimerTasks.find(id);
        if (it == FTimerTasks.end()) continue;  // cancelled
        task = std::move(it->second);
        FTimerTasks.erase(it);
      }
      task();
    }
    for (auto& s : ready) {
      s->FQueued.store(false);
      if (s->FRound != roundNo) round.emplace_back(std::move(s), 0);
    }
    ready.clear();
    for (auto& [source, mask] : round) RunStep(source, mask);
    round.clear();
  }
  // Stopped: sources still attached never step again.
  std::unordered_map<uint64_t, std::shared_ptr<TqelIOSource>> left;
  {
    std::lock_guard<std::mutex> lock(FLock);
    left.swap(FSources);
    FReady.clear();
    FTasks.clear();
    FTimerTasks.clear();
  }
  for (auto& [id, s] : left) {
    std::lock_guard<std::mutex> state(s->FStateLock);
    s->FDetached = true;
  }
}
