#include "app/QtDispatch.h"

#include <QCoreApplication>
#include <QEvent>
#include <chrono>

#include "app/AppErrors.h"

namespace {
const QEvent::Type kRunCallEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
}

TQtDispatch::TQtDispatch(QObject* Parent) : QObject(Parent) {}

TQtDispatch::~TQtDispatch() {
  if (FInstalled) SetDispatchBackend(nullptr);
  std::deque<TThreadProcedure> dropped;
  {
    std::lock_guard<std::mutex> lock(FLock);
    dropped.swap(FCalls);
  }
}

void TQtDispatch::Install() {
  SetMainThreadID(std::this_thread::get_id());
  SetDispatchBackend(this);
  FInstalled = true;
}

void TQtDispatch::Post(TThreadProcedure Proc) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FCalls.push_back(std::move(Proc));
  }
  FPosted.notify_all();
  // One event per call; an event that finds the queue already emptied by Pump does nothing.
  QCoreApplication::postEvent(this, new QEvent(kRunCallEvent));
}

TThreadProcedure TQtDispatch::TakeOne() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FCalls.empty()) return {};
  TThreadProcedure proc = std::move(FCalls.front());
  FCalls.pop_front();
  return proc;
}

bool TQtDispatch::event(QEvent* E) {
  if (E->type() != kRunCallEvent) return QObject::event(E);
  if (TThreadProcedure proc = TakeOne()) {
    // Nothing may leave an event handler by exception: report it and carry on.
    try {
      proc();
    } catch (...) {
      ReportAppError(std::current_exception());
    }
  }
  return true;
}

bool TQtDispatch::Pump(int TimeoutMs) {
  size_t n;
  {
    std::unique_lock<std::mutex> lock(FLock);
    if (FCalls.empty() && TimeoutMs > 0)
      FPosted.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [&] { return !FCalls.empty(); });
    n = FCalls.size();
  }
  if (n == 0) return false;
  // Only what is queued now: a call that posts again cannot hold the waiting thread here.
  for (size_t i = 0; i < n; ++i) {
    TThreadProcedure proc = TakeOne();
    if (!proc) break;
    proc();
  }
  return true;
}

size_t TQtDispatch::PendingCount() {
  std::lock_guard<std::mutex> lock(FLock);
  return FCalls.size();
}
