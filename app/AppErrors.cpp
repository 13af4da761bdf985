/*
 * Sends every failure to one process-wide reporter kept in a function-local static:
 * SetAppErrorReporter replaces it, ReportAppError calls it or falls back to standard error, and
 * THalyardApplication::notify turns any exception escaping event delivery into such a report.
 */
#include "app/AppErrors.h"

#include <cstdio>
#include <utility>

namespace {
TAppErrorReporter& Reporter() {
  static TAppErrorReporter reporter;
  return reporter;
}
}  // namespace

void SetAppErrorReporter(TAppErrorReporter R) { Reporter() = std::move(R); }

void ReportAppError(const std::string& Message) {
  if (Reporter()) {
    try {
      Reporter()(Message);
      return;
    } catch (...) {
    }
  }
  // Reached when no reporter is installed or when the reporter itself threw, so a failing status
  // bar still leaves a trace.
  std::fprintf(stderr, "halyard-demo: %s\n", Message.c_str());
}

std::string ExceptionMessage(std::exception_ptr E) {
  try {
    if (E) std::rethrow_exception(E);
    return "Unknown error";
  } catch (const std::exception& Ex) {
    std::string m = Ex.what();
    return m.empty() ? std::string("Unknown error") : m;
  } catch (...) {
    return "Unknown error";
  }
}

void ReportAppError(std::exception_ptr E) { ReportAppError(ExceptionMessage(E)); }

bool THalyardApplication::notify(QObject* Receiver, QEvent* E) {
  try {
    return QApplication::notify(Receiver, E);
  } catch (...) {
    ReportAppError(std::current_exception());
    return false;
  }
}
