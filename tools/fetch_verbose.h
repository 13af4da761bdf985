#pragma once
// -v on standard error: the protocol chosen and why, each connection and its TLS outcome,
// every HTTP/2 frame with what its payload says, and over HTTP/1.1 the request and response
// heads as curl prints them. Fed by the Session's trace hooks, from any thread.
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <halyard/halyard.hpp>

#include "tools/fetch_args.h"

class TFetchVerbose {
 public:
  using TClock = std::chrono::steady_clock;
  // Frame times are shown from aStart.
  TFetchVerbose(const TFetchArgs& aArgs, TClock::time_point aStart);
  // The hooks for every connection of the Session (frames).
  halyard::Trace SessionTrace();
  // The hooks for one call to aURL (its connection, TLS and, over HTTP/1.1, its heads).
  halyard::Trace CallTrace(const std::string& aURL);
  // aURL is about to be asked: the protocol the options choose for it, once per server.
  void Starting(const std::string& aURL);

  // A frame as -v shows it: its line at aSeconds, its flags and its payload's lines.
  static std::string FrameText(const halyard::FrameInfo& aFrame, double aSeconds);

 private:
  struct TCall;
  void Print(const std::string& aText);
  void TLSDone(const TCall& aCall, const halyard::TlsInfo& aInfo);

  const TFetchArgs& A;
  const TClock::time_point FStart;
  std::mutex FLock;
  std::set<std::string> FNoted;  // servers whose protocol was named, under FLock
};
