/*
 * Runs a subclass's RunStep on a native thread, looping or once per start, while other threads
 * control it through option bits in FOptions, read and changed under FLock. itoStopped parks the
 * loop, itoReqCleanup marks run data not yet released, and itoDataOwner lets ReleaseRunData free
 * FData. Execute drives the loop and RunSteps wraps the steps in BeforeSteps and AfterSteps. A
 * failure that escapes is stored as the terminating exception and reported, and then the thread
 * terminates.
 */
#include "net/IdThread.h"

namespace {
std::atomic<int> gThreadCount{0};
}

int TIdThread::ThreadCount() { return gThreadCount.load(); }

// Every thread starts owning its data. One created suspended also starts with itoStopped set, so
// Execute parks until Start clears it.
TIdThread::TIdThread(bool ACreateSuspended, bool ALoop, const std::string& AName)
    : TThread(ACreateSuspended),
      FLoop(ALoop),
      FName(AName),
      FOptions(itoDataOwner | (ACreateSuspended ? itoStopped : 0u)) {
  ++gThreadCount;
}

TIdThread::~TIdThread() {
  TerminateAndJoin();
  if (FOptions.load() & itoReqCleanup) ReleaseRunData();
  // Take and release the lock once, so no other thread is still inside a locked section.
  { std::lock_guard<TIdCriticalSection> lock(FLock); }
  --gThreadCount;
}

void TIdThread::Start() {
  {
    std::lock_guard<TIdCriticalSection> lock(FLock);
    if (!(FOptions.load() & itoStopped)) {
      // Running: only a thread that was never started needs its native thread launched.
      if (!Started()) TThread::Start();
      return;
    }
    // A terminated thread keeps itoStopped, yet TThread::Start below still runs, so a parked
    // thread wakes and Execute can leave its loop.
    if (!Terminated()) FOptions &= ~static_cast<unsigned>(itoStopped);
  }
  TThread::Start();
}

void TIdThread::Stop() {
  std::lock_guard<TIdCriticalSection> lock(FLock);
  if (Stopped()) return;
  // Under smSuspend only the flag is set, and Execute parks at the top of its loop instead of
  // ending.
  if (FStopMode == smTerminate) TThread::Terminate();
  FOptions |= itoStopped;
}

void TIdThread::Terminate() {
  std::lock_guard<TIdCriticalSection> lock(FLock);
  FOptions |= itoStopped;
  TThread::Terminate();
}

void TIdThread::TerminateAndWaitFor() {
  if (FreeOnTerminate())
    throw EIdThreadTerminateAndWaitFor("Cannot call TerminateAndWaitFor on FreeAndTerminate threads");
  Terminate();
  // Start wakes a parked thread; without it WaitFor would wait on a thread that never sees
  // Terminated.
  Start();
  WaitFor();
}

bool TIdThread::Stopped() const {
  std::lock_guard<TIdCriticalSection> lock(FLock);
  return Terminated() || (FOptions.load() & itoStopped) || Suspended();
}

std::string TIdThread::TerminatingException() const {
  std::lock_guard<TIdCriticalSection> lock(FLock);
  return FTerminatingException;
}

std::string TIdThread::TerminatingExceptionClass() const {
  std::lock_guard<TIdCriticalSection> lock(FLock);
  return FTerminatingExceptionClass;
}

void TIdThread::ReleaseRunData() {
  FOptions &= ~static_cast<unsigned>(itoReqCleanup);
  if (FOptions.load() & itoDataOwner) FData.reset();
}

void TIdThread::ReportFailure(const std::exception& AException) {
  if (OnException) OnException(this, AException);
}

void TIdThread::NotifyStopped() {
  if (OnStopped) OnStopped(this);
}

void TIdThread::RunSteps() {
  BeforeSteps();
  try {
    do {
      try {
        RunStep();
      } catch (const std::exception& e) {
        // False terminates the thread and rethrows so Execute records the failure; true goes on to
        // the next step.
        if (!RecoverStepFailure(e)) {
          Terminate();
          throw;
        }
      }
    } while (FLoop && !Stopped());
    // Without looping, one step per start: park until the next Start.
    if (!FLoop) FOptions |= itoStopped;
  } catch (...) {
    AfterSteps();
    throw;
  }
  AfterSteps();
}

void TIdThread::Execute() {
  NameThreadForDebugging(FName.empty() ? "IdThread (unknown)" : FName);
  try {
    StartingExecution();
    try {
      while (!Terminated()) {
        if (Stopped()) {
          NotifyStopped();
          // Checked again because an OnStopped handler may already have restarted the thread.
          if (Stopped()) {
            if (Terminated()) break;
            Suspend([this] { return !(FOptions.load() & itoStopped); });
            if (Terminated()) break;
          }
          continue;  // look at the flags again after waking
        }
        // Set before the steps so that when RunSteps throws, the catch below still frees the run
        // data.
        FOptions |= itoReqCleanup;
        RunSteps();
        ReleaseRunData();
      }
    } catch (...) {
      if (FOptions.load() & itoReqCleanup) ReleaseRunData();
      EndingExecution();
      throw;
    }
    if (FOptions.load() & itoReqCleanup) ReleaseRunData();
    EndingExecution();
  } catch (const std::exception& e) {
    {
      std::lock_guard<TIdCriticalSection> lock(FLock);
      FTerminatingExceptionClass = ClassNameOf(typeid(e));
      FTerminatingException = e.what();
    }
    ReportFailure(e);
    Terminate();
  } catch (...) {
    {
      std::lock_guard<TIdCriticalSection> lock(FLock);
      FTerminatingExceptionClass = "unknown";
      FTerminatingException = "unknown failure";
    }
    Terminate();
  }
}
