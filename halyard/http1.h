#pragma once
// Origins that answer only HTTP/1.1: their calls go through the HTTP/1.1 client, one after
// another over one kept-alive connection per origin, on a thread of the origin's own.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "halyard/session_impl.h"

namespace halyard::detail {

class THTTP1Origin {
 public:
  explicit THTTP1Origin(Session::Impl* aSession);
  // Stops the thread: calls waiting end with session_closed (the Session has ended them
  // already); an exchange under way is cut by closing its socket.
  ~THTTP1Origin();
  void Queue(std::shared_ptr<TCall> aCall);

 private:
  struct TState;
  void Run();
  void Exchange(TCall& aCall);

  Session::Impl* FSession;
  std::unique_ptr<TState> FState;
  // FLock guards the following two.
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::shared_ptr<TCall>> FCalls;
  bool FStop = false;
  std::thread FThread;
};

}  // namespace halyard::detail
