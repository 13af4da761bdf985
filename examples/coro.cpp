// coro URL...: fetches the URLs one after another inside a C++20 coroutine and prints each
// status and body size. The coroutine type is the smallest that works; a real program would
// use its own task type or library: any coroutine can co_await Session::async_send.
#include <halyard/halyard.hpp>

#include <atomic>
#include <coroutine>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

// Starts at once, runs to its end; the caller waits on `done`.
struct Task {
  struct promise_type {
    Task get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

Task FetchAll(halyard::Session& session, std::vector<std::string> urls, int& failures,
              std::atomic<bool>& done) {
  for (const std::string& url : urls) {
    // A named request: g++ 12 mishandles a braced temporary inside co_await.
    halyard::Request request{.url = url};
    try {
      halyard::Response r = co_await session.async_send(std::move(request));
      std::cout << r.status << " " << r.body.size() << " octets " << r.url << "\n";
    } catch (const halyard::Error& e) {
      std::cout << "failed: " << e.what() << "\n";
      ++failures;
    }
  }
  done = true;
  done.notify_all();
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: coro URL...\n";
    return 2;
  }
  int failures = 0;
  std::atomic<bool> done{false};  // made first: it outlives the session's threads
  halyard::Session session;
  FetchAll(session, std::vector<std::string>(argv + 1, argv + argc), failures, done);
  done.wait(false);  // the coroutine resumes on the client's thread; this one only waits
  return failures == 0 ? 0 : 1;
}
