#pragma once
// Origins that answer only HTTP/1.1: their calls go through the HTTP/1.1 client over a pool of
// kept-alive connections per origin (at most Options::max_http1_connections_per_origin), each
// with a thread of its own that takes the next queued call. A connection idle for
// Options::idle_timeout is closed and its thread ends; the next call opens a new one. A call's
// time-out bounds the whole call, from its start: a watchdog closes the socket of an exchange
// past it (or whose call was cancelled) and ends queued calls past it.
#include <memory>

#include "halyard/session_impl.h"

namespace halyard::detail {

class THTTP1Pool;

class THTTP1Origin {
 public:
  explicit THTTP1Origin(Session::Impl* aSession);
  // Stops the threads: calls waiting end with session_closed (the Session has ended them
  // already); exchanges under way are cut by closing their sockets. From one of the pool's own
  // threads (a completion function that ends the Session) that thread is left to finish on its
  // own; the others are waited for.
  ~THTTP1Origin();
  void Queue(std::shared_ptr<TCall> aCall);

 private:
  std::shared_ptr<THTTP1Pool> FPool;  // shared with its threads, which may outlive this
};

}  // namespace halyard::detail
