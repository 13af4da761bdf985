#pragma once
// Failures inside the window never end the process: slots, event handlers and dispatched
// calls catch them and hand the message to the reporter the window installs (its status bar);
// without one the message goes to standard error.
#include <QApplication>
#include <exception>
#include <functional>
#include <string>

using TAppErrorReporter = std::function<void(const std::string& Message)>;

// Installs the reporter (an empty one restores standard error). Main thread only.
void SetAppErrorReporter(TAppErrorReporter Reporter);
void ReportAppError(const std::string& Message);
void ReportAppError(std::exception_ptr E);
// The message an exception carries ("Unknown error" for anything not derived from
// std::exception).
std::string ExceptionMessage(std::exception_ptr E);

// Runs Proc; a failure is reported instead of escaping. True when Proc finished.
template <class F>
bool RunGuarded(F&& Proc) {
  try {
    Proc();
    return true;
  } catch (...) {
    ReportAppError(std::current_exception());
    return false;
  }
}

// A QApplication whose event delivery reports an escaping exception instead of terminating.
class THalyardApplication : public QApplication {
 public:
  THalyardApplication(int& Argc, char** Argv) : QApplication(Argc, Argv) {}
  bool notify(QObject* Receiver, QEvent* E) override;
};
