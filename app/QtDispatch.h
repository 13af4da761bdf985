#pragma once
// Main-thread dispatch through Qt's event loop. Each posted call is kept in one first-in
// first-out queue and announced by an event to an object living on the main thread; the
// event runs the oldest call. While the main thread waits for a worker (CheckSynchronize)
// it runs the queued calls itself, so a worker blocked in Synchronize is never stuck behind
// an event loop that is not turning. Nothing polls: the event loop sleeps until an event
// arrives, and Pump sleeps on a condition variable.
#include <QObject>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "platform/Dispatch.h"

class TQtDispatch : public QObject, public TDispatchBackend {
  Q_OBJECT
 public:
  // Must be created on the main thread, after the QCoreApplication. Install() makes it the
  // process's backend; the destructor removes it again (calls still queued are dropped).
  explicit TQtDispatch(QObject* Parent = nullptr);
  ~TQtDispatch() override;
  void Install();

  void Post(TThreadProcedure Proc) override;
  bool Pump(int TimeoutMs) override;

  // Calls waiting to run (for tests).
  size_t PendingCount();

 protected:
  bool event(QEvent* E) override;

 private:
  // Takes the oldest call, or an empty function when none is left.
  TThreadProcedure TakeOne();

  std::mutex FLock;
  std::condition_variable FPosted;
  std::deque<TThreadProcedure> FCalls;
  bool FInstalled = false;
};
