#include "platform/Thread.h"

#include <pthread.h>

TThread::TThread(bool CreateSuspended) : FCreateSuspended(CreateSuspended) {}

TThread::~TThread() { TerminateAndJoin(); }

void TThread::AfterConstruction() {
  if (!FCreateSuspended) Launch();
}

void TThread::Launch() {
  std::lock_guard<std::mutex> lock(FMutex);
  if (FLaunched) return;
  FLaunched = true;
  // ThreadProc takes FMutex first, so it sees FThread assigned.
  FThread = std::thread(&TThread::ThreadProc, this);
}

void TThread::Start() {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    if (FLaunched) {
      if (FParked) FResumeSignal = true;
      FCond.notify_all();
      return;
    }
  }
  Launch();
}

void TThread::Terminate() {
  FTerminated.store(true);
  std::lock_guard<std::mutex> lock(FMutex);
  FCond.notify_all();
}

bool TThread::Suspended() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return !FLaunched || FParked;
}

bool TThread::Started() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FLaunched;
}

bool TThread::Finished() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FFinished;
}

std::thread::id TThread::ThreadID() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FThread.get_id();
}

void TThread::Suspend(const std::function<bool()>& WakeWhen) {
  std::unique_lock<std::mutex> lock(FMutex);
  if (std::this_thread::get_id() != FThread.get_id())
    throw EThread("Suspend is only allowed on the thread itself");
  FParked = true;
  FCond.wait(lock, [&] {
    return FResumeSignal || FTerminated.load() || (WakeWhen && WakeWhen());
  });
  FResumeSignal = false;
  FParked = false;
}

int TThread::WaitFor() {
  if (FFreeOnTerminate.load()) throw EThread("Cannot call WaitFor on a FreeOnTerminate thread");
  std::unique_lock<std::mutex> lock(FMutex);
  if (!FLaunched) return FReturnValue;  // never started: nothing to wait for
  if (std::this_thread::get_id() == FThread.get_id())
    throw EThread("A thread cannot wait for itself");
  if (IsMainThread()) {
    // Serve posted calls while waiting; the thread posts an empty call when it ends, so the
    // pump returns at once then.
    FMainWaiting = true;
    while (!FFinished) {
      lock.unlock();
      CheckSynchronize(100);
      lock.lock();
    }
    FMainWaiting = false;
  } else {
    FCond.wait(lock, [&] { return FFinished; });
  }
  if (FThread.joinable()) {
    std::thread t = std::move(FThread);
    lock.unlock();
    t.join();
  }
  return FReturnValue;
}

void TThread::TerminateAndJoin() {
  Terminate();
  bool self;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    if (!FLaunched) return;  // a thread that never started is not started just to end it
    self = std::this_thread::get_id() == FThread.get_id();
  }
  if (self) {
    // Deleted from its own thread (free on terminate): nothing to join.
    std::lock_guard<std::mutex> lock(FMutex);
    if (FThread.joinable()) FThread.detach();
    return;
  }
  if (!FFreeOnTerminate.load()) WaitFor();
}

void TThread::NameThreadForDebugging(const std::string& Name) {
  pthread_setname_np(pthread_self(), Name.substr(0, 15).c_str());
}

void TThread::ThreadProc() {
  { std::lock_guard<std::mutex> lock(FMutex); }
  try {
    Execute();
  } catch (...) {
    FFatalException = std::current_exception();
  }
  bool freeSelf, wakeMain;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FFinished = true;
    freeSelf = FFreeOnTerminate.load();
    wakeMain = FMainWaiting;
    if (freeSelf && FThread.joinable()) FThread.detach();
    FCond.notify_all();
  }
  // No member may be touched from here on unless freeing ourselves: a waiter may delete us.
  if (wakeMain) ::Queue([] {});
  if (freeSelf) delete this;
}
