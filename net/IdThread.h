#pragma once
// Base of the long-lived worker threads: a subclass supplies RunStep; the base runs it in a
// loop (or once per start) between set-up and tear-down hooks, lets other threads stop,
// restart and terminate it, and turns an uncaught failure into a recorded terminating
// exception and an OnException event instead of a crash.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/IdException.h"
#include "platform/Thread.h"

using TIdCriticalSection = std::recursive_mutex;

enum TIdThreadStopMode { smTerminate, smSuspend };

class TIdThread;
using TIdExceptionThreadEvent = std::function<void(TIdThread* AThread, const std::exception& AException)>;
using TIdNotifyThreadEvent = std::function<void(TIdThread* AThread)>;

class TIdThread : public TThread {
 public:
  enum TIdThreadOption : unsigned { itoStopped = 1, itoReqCleanup = 2, itoDataOwner = 4 };

  // Not suspended: the native thread starts at AfterConstruction(), which the most derived
  // class calls at the end of its constructor (or the owner right after building it).
  explicit TIdThread(bool ACreateSuspended = true, bool ALoop = true, const std::string& AName = "");
  ~TIdThread() override;

  // Resumes a stopped thread; a terminated thread keeps its stopped flag.
  virtual void Start();
  // Stops after the current step: terminates with smTerminate, parks with smSuspend.
  virtual void Stop();
  void Terminate() override;
  // Terminates, wakes and waits for the thread to end. Raises EIdThreadTerminateAndWaitFor
  // "Cannot call TerminateAndWaitFor on FreeAndTerminate threads" for a self-freeing thread.
  virtual void TerminateAndWaitFor();
  bool Stopped() const;

  TObject* Data() const { return FData.get(); }
  void SetData(std::unique_ptr<TObject> value) { FData = std::move(value); }
  bool Loop() const { return FLoop; }
  void SetLoop(bool value) { FLoop = value; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& value) { FName = value; }
  TIdThreadStopMode StopMode() const { return FStopMode; }
  void SetStopMode(TIdThreadStopMode value) { FStopMode = value; }
  std::string TerminatingException() const;
  std::string TerminatingExceptionClass() const;

  TIdExceptionThreadEvent OnException;
  TIdNotifyThreadEvent OnStopped;

  // Number of live TIdThread objects in the process.
  static int ThreadCount();

 protected:
  virtual void AfterSteps() {}
  virtual void EndingExecution() {}
  virtual void StartingExecution() {}
  virtual void BeforeSteps() {}
  virtual void ReleaseRunData();
  virtual void ReportFailure(const std::exception& AException);
  virtual void NotifyStopped();
  // Offered a failure from RunStep; true keeps the thread going.
  virtual bool RecoverStepFailure(const std::exception&) { return false; }
  virtual void RunStep() = 0;
  void Execute() override;

  std::unique_ptr<TObject> FData;
  mutable TIdCriticalSection FLock;
  bool FLoop;
  std::string FName;
  TIdThreadStopMode FStopMode = smTerminate;
  std::atomic<unsigned> FOptions;
  std::string FTerminatingException;
  std::string FTerminatingExceptionClass;

 private:
  void RunSteps();
};
