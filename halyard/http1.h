#pragma once
// Origins that answer only HTTP/1.1: their calls go through the HTTP/1.1 client over a pool of
// kept-alive connections per origin (at most Options::max_http1_connections_per_origin), each
// with a thread of its own that takes the next queued call. A connection idle for
// Options::idle_timeout is closed and its thread ends; the next call opens a new one. A call's
// time-out bounds the whole call, from its start: a watchdog closes the socket of an exchange
// past it (or whose call was cancelled) and ends queued calls past it.
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halyard/session_impl.h"

class TIdCookieManager;

namespace halyard::detail {

class THTTP1Origin {
 public:
  explicit THTTP1Origin(Session::Impl* aSession);
  // Stops the threads: calls waiting end with session_closed (the Session has ended them
  // already); exchanges under way are cut by closing their sockets.
  ~THTTP1Origin();
  void Queue(std::shared_ptr<TCall> aCall);

 private:
  struct TConnection;
  void Run(TConnection& aConnection);
  void Exchange(TConnection& aConnection, const std::shared_ptr<TCall>& aCall);
  // Starts the watchdog unless it runs.
  void Watchdog();
  // The watchdog: closes the sockets of exchanges past their deadline or whose calls ended
  // elsewhere, and ends queued calls past their deadline. It leaves with the last connection.
  void Watch();
  // Under FLock: joins (outside the lock, through aDone) connections whose threads have left.
  void Reap(std::list<std::unique_ptr<TConnection>>& aDone);

  Session::Impl* FSession;
  int FLimit;
  std::unique_ptr<TIdCookieManager> FCookies;  // shared by the connections of the origin
  // FLock guards everything below.
  std::mutex FLock;
  std::condition_variable FWake;       // a call was queued, or stop
  std::condition_variable FWatchWake;  // a deadline was set, or stop
  std::deque<std::shared_ptr<TCall>> FCalls;
  std::list<std::unique_ptr<TConnection>> FConnections;
  int FIdle = 0;  // connections waiting for a call (or about to)
  bool FStop = false;
  bool FWatching = false;
  std::thread FWatchdog;
};

}  // namespace halyard::detail
