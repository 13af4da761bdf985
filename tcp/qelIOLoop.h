#pragma once
// An I/O loop: one thread that waits (epoll) on the sockets of any number of sources and on one
// wake-up handle, and runs rounds of: posted tasks, due timers, then the step of each source
// that is ready (its socket is readable or writable as it asked, or it was woken).
//
// A source's step runs on one thread at a time: the loop's, or, for a step that may block (a
// connect: name lookup, TCP, proxy, TLS handshake), a thread of the blocking pool while the
// loop leaves the source alone. A loop that owns one source is what used to be that source's
// own thread; a loop shared by many keeps every blocking step off its thread.
//
// Threads: any thread posts tasks, adds and cancels timers, wakes and detaches sources; a
// source changes what it waits for only from its step.
// Locks: TqelIOLoop::FLock guards the tasks, the ready list, the timers and the source table;
// a source's FStateLock guards its stepping and detached flags. Both are leaves: nothing else
// is taken while one is held, and neither is held while a task, a timer or a step runs.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class TqelIOLoop;

class TqelIOSource : public std::enable_shared_from_this<TqelIOSource> {
 public:
  virtual ~TqelIOSource() = default;

  // Event bits handed to Step (the same values as the networking layer's wait masks).
  static constexpr int kReadable = 1;
  static constexpr int kWritable = 2;

  const std::shared_ptr<TqelIOLoop>& Loop() const { return FLoop; }
  // Runs the step in the loop's next round. Any thread; a run of wakes costs one write of the
  // loop's wake-up handle until the loop has drained it.
  void Wake();
  // This thread is running the source's step.
  bool InStep() const;
  // From the step: the descriptor the transport holds open now (-1: none), which socket it is
  // (a number that changes with each new socket, as a closed socket's descriptor number may be
  // given to the next), and the events to wait for on it (kReadable, kWritable; 0: none).
  void Watch(int aHeldFd, uint64_t aSocket, int aEvents);
  // From the step: wakes the source at aDueTicks (GetTickCount64's clock) unless a sooner
  // round comes; 0 clears it.
  void WakeAt(uint64_t aDueTicks);
  // From the step: the next step runs on a thread of the blocking pool, where it may block;
  // wakes meanwhile are kept for the step after it, which runs on the loop again.
  void StepOffLoop();
  // No step starts after this returns, and one running on another thread has ended (the main
  // thread runs posted calls meanwhile, as a step may wait for one). From the source's own
  // step: the step in progress is the last. Any thread; later calls do nothing.
  void Detach();
  bool Detached() const;

 protected:
  // aEvents: kReadable and/or kWritable from the socket; 0 when only woken.
  virtual void Step(int aEvents) = 0;

 private:
  friend class TqelIOLoop;
  // Sets the loop's timer for aDueTicks; when it fires, a deadline still ahead sets it again.
  void ArmWake(uint64_t aDueTicks);
  std::shared_ptr<TqelIOLoop> FLoop;
  uint64_t FId = 0;
  // Only the thread running the step touches these three.
  int FFd = -1;
  uint64_t FSocket = 0;
  int FEvents = 0;
  std::atomic<uint64_t> FWakeAt{0};     // the deadline asked for (0: none)
  std::atomic<uint64_t> FWakeArmed{0};  // the loop timer set for it (0: none)
  uint64_t FRound = 0;       // the loop's round that last took the source (loop thread)
  std::atomic<bool> FQueued{false};  // in the loop's ready list
  bool FGoAway = false;  // asked by the step in progress
  mutable std::mutex FStateLock;
  std::condition_variable FStateCond;
  bool FStepping = false;
  bool FAway = false;
  bool FDetached = false;
  bool FMainWaits = false;
};

class TqelIOLoop : public std::enable_shared_from_this<TqelIOLoop> {
 public:
  // A running loop; its thread holds a reference until Stop.
  static std::shared_ptr<TqelIOLoop> Start(const std::string& aName);
  ~TqelIOLoop();
  TqelIOLoop(const TqelIOLoop&) = delete;
  TqelIOLoop& operator=(const TqelIOLoop&) = delete;

  // Ends the thread after its current round and waits for it (from the loop's own thread: does
  // not wait). Sources still attached are detached; their steps never run again.
  void Stop();
  bool InLoop() const { return std::this_thread::get_id() == FThreadId.load(); }
  bool Stopped() const { return FStop.load(); }

  // Attaches a source: its first step runs in the next round.
  void Attach(const std::shared_ptr<TqelIOSource>& aSource);
  // Runs aTask on the loop in its next round (any thread).
  void Post(std::function<void()> aTask);
  // Runs aTask on the loop at aDueTicks (GetTickCount64's clock); returns its id.
  uint64_t AddTimer(uint64_t aDueTicks, std::function<void()> aTask);
  // A timer not run yet never runs; false when it ran or is running.
  bool CancelTimer(uint64_t aId);
  // Sources attached now (any thread).
  size_t SourceCount() const;

  // Steps that may block run here: a few threads made as they are needed (at most
  // kMaxBlocking) that end after two seconds idle.
  static void RunBlocking(std::function<void()> aTask);
  static constexpr int kMaxBlocking = 8;

 private:
  friend class TqelIOSource;
  explicit TqelIOLoop(const std::string& aName);
  void Run();
  void Signal();
  void Enqueue(TqelIOSource* aSource);
  void RunStep(const std::shared_ptr<TqelIOSource>& aSource, int aEvents);
  void Unregister(TqelIOSource* aSource);
  void EpollSet(TqelIOSource* aSource, int aFd, uint64_t aSocket, int aEvents);

  std::string FName;
  int FEpoll = -1;
  int FWakeFd = -1;
  std::thread FThread;
  std::atomic<std::thread::id> FThreadId{};
  std::atomic<bool> FStop{false};
  std::atomic<bool> FSignalled{false};
  bool FMoreWork = false;  // loop thread: work was added during the round
  mutable std::mutex FLock;
  std::vector<std::function<void()>> FTasks;
  std::vector<std::shared_ptr<TqelIOSource>> FReady;
  std::unordered_map<uint64_t, std::shared_ptr<TqelIOSource>> FSources;
  uint64_t FNextId = 1;
  struct TTimer {
    uint64_t Due;
    uint64_t Id;
    bool operator>(const TTimer& o) const { return Due != o.Due ? Due > o.Due : Id > o.Id; }
  };
  std::vector<TTimer> FTimerHeap;
  std::unordered_map<uint64_t, std::function<void()>> FTimerTasks;
};
