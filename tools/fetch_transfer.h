#pragma once
// The transfer loop of halyard fetch: every URL is a call on one halyard::Session (servers at
// once, at most --parallel-max at a time), its body streamed to its destination as it
// arrives, -f and -m applied (the Session tries calls again for --retry), and each URL's -w line and failure reported in URL
// order. Exit statuses follow curl's.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <halyard/halyard.hpp>

#include "tools/fetch_args.h"
#include "tools/fetch_output.h"
#include "tools/fetch_progress.h"
#include "tools/fetch_verbose.h"
#include "tools/fetch_writeout.h"

class TFetchRun {
 public:
  explicit TFetchRun(const TFetchArgs& aArgs);
  ~TFetchRun();
  // Fetches every URL; the exit status of the last that failed, or 0.
  int Run();

 private:
  using TClock = std::chrono::steady_clock;
  struct TTransfer;

  // The calls, grouped by server in the order the servers first appear; what must not be
  // sent ends here.
  void AddTransfers();
  // Starts the next servers' calls while fewer than --parallel-max servers are busy.
  void StartOrigins(std::unique_lock<std::mutex>& aLock);
  // Sends aTransfer's call (a new try of it); not under FLock.
  void Start(TTransfer& aTransfer);
  // -m is over: every call still open ends with 28.
  void TimeOut(std::unique_lock<std::mutex>& aLock);

  // The call's hooks (Session threads); aTry tells a stale try's reports apart.
  void OnHead(TTransfer& t, int aTry, const halyard::ResponseHead& aHead);
  void OnData(TTransfer& t, int aTry, std::string_view aPiece);
  void OnEnd(TTransfer& t, int aTry, halyard::Result<halyard::Response> aResult);
  // Under FLock: aHead to -D's destination; throws EFetchWrite.
  void DumpHead(const TTransfer& t, const std::string& aHead);

  // -b FILE into the Session's jar (EUsageError for a file that does not parse); the jar to
  // -c's file after the transfers (a warning when it cannot be written, as curl).
  void LoadCookies();
  void SaveCookies();
  // With the cookie jar and without -Z the URLs go one after another, as curl sends them, so
  // that each carries the cookies set by those before it.
  bool OneAtATime() const;
  // The Session tries the call again (--retry): curl's warning, and the output starts anew.
  void OnRetry(TTransfer& t, const std::string& aWhy, std::chrono::milliseconds aWait, int aLeft);
  void Fail(TTransfer& t, const std::string& aMessage, int aExit,
            std::shared_ptr<const halyard::Response> aKnown);
  void Finish(TTransfer& t);
  int ReportFailures();

  const TFetchArgs& A;
  const TClock::time_point FStart;
  std::unique_ptr<TFetchVerbose> FVerbose;  // -v
  TFetchProgress FProgress;
  TFetchOutput FOutput;
  std::unique_ptr<halyard::Session> FSession;

  // FLock guards the transfers' state and the fields below.
  std::mutex FLock;
  std::condition_variable FWake;
  std::vector<std::unique_ptr<TTransfer>> FTransfers;
  std::vector<std::vector<TTransfer*>> FOrigins;
  size_t FNextOrigin = 0;  // the servers before it have started
  int FOpen = 0;           // transfers not done
  FILE* FDump = nullptr;   // -D's file, opened with the first head
};
