#pragma once
// The platform thread class: a native thread running Execute, with terminate, wait,
// suspended creation, self-suspension and resume, and freeing itself on termination.
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Dispatch.h"
#include "platform/Exception.h"
#include "platform/Object.h"

class TThread : public TObject {
 public:
  // The native thread starts at AfterConstruction (or Start) unless CreateSuspended.
  explicit TThread(bool CreateSuspended);
  // Terminates, wakes and waits for the thread. Subclasses whose Execute uses their own
  // members must call TerminateAndJoin() in their destructor, before those members go.
  ~TThread() override;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Called once the object is fully built: starts the native thread unless it was created
  // suspended. Idempotent.
  void AfterConstruction();
  // Starts a thread created suspended, or resumes one that suspended itself.
  void Start();
  void Resume() { Start(); }
  // Sets Terminated and wakes a suspended thread so it can see the request.
  virtual void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  // True before the native thread starts and while it is parked by Suspend().
  bool Suspended() const;
  bool Started() const;
  bool Finished() const;
  // Waits until Execute has returned; on the main thread it keeps running posted calls
  // meanwhile so that a Synchronize from the worker cannot deadlock. Raises EThread for a
  // thread that frees itself on termination. Returns ReturnValue.
  int WaitFor();
  bool FreeOnTerminate() const { return FFreeOnTerminate.load(); }
  void SetFreeOnTerminate(bool value) { FFreeOnTerminate.store(value); }
  std::thread::id ThreadID() const;
  int ReturnValue() const { return FReturnValue; }
  // An exception that escaped Execute, or null.
  std::exception_ptr FatalException() const { return FFatalException; }

  static void Synchronize(TThreadProcedure Proc) { ::Synchronize(std::move(Proc)); }
  static void Queue(TThreadProcedure Proc) { ::Queue(std::move(Proc)); }
  // Names the calling thread for debuggers (at most 15 characters reach the system).
  static void NameThreadForDebugging(const std::string& Name);

 protected:
  virtual void Execute() = 0;
  // Parks the calling thread, which must be this thread, until Start/Resume, Terminate, or
  // WakeWhen (checked under the thread's lock, so a Start that changes what it reads just
  // before the thread parks is not lost) returns true.
  void Suspend(const std::function<bool()>& WakeWhen = nullptr);
  // Terminate, wake and join; safe to call more than once and from the destructor.
  void TerminateAndJoin();
  void SetReturnValue(int value) { FReturnValue = value; }

 private:
  void Launch();
  void ThreadProc();

  mutable std::mutex FMutex;
  std::condition_variable FCond;
  std::thread FThread;
  bool FCreateSuspended;
  bool FLaunched = false;
  bool FParked = false;
  bool FResumeSignal = false;
  bool FFinished = false;
  bool FMainWaiting = false;  // the main thread is pumping posted calls in WaitFor
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFreeOnTerminate{false};
  int FReturnValue = 0;
  std::exception_ptr FFatalException;
};
