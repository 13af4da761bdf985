// trace_frames URL: fetches one URL and prints every HTTP/2 frame of the exchange as
// `halyard fetch -v` prints it: the frame's line (time, direction, type, length, flags,
// stream), its flags by name and what its payload says, decoded header fields included.
// An http:// URL is asked over HTTP/2 without asking first (the Session's default). A CA
// file for a private server comes from SSL_CERT_FILE, as for curl.
#include <halyard/halyard.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: trace_frames URL\n";
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  std::mutex lock;
  bool done = false;  // under lock: frames after the answer (the goodbye) are not shown
  halyard::Options options;
  // The fields `halyard fetch` sends (without --compressed), so that both show the same header
  // block: no accept-encoding.
  options.decompress = false;
  options.trace.frame = [&](const halyard::FrameInfo& f) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard<std::mutex> hold(lock);
    if (done) return;
    std::printf("[%8.3f] %s %s frame <length=%u, flags=0x%02x, stream_id=%u>\n", seconds,
                f.sent ? "send" : "recv", f.type_name.c_str(), f.length, f.flags, f.stream);
    std::fputs(f.summary.c_str(), stdout);  // the flags by name, then what the payload says
  };
  try {
    halyard::Session session(std::move(options));
    halyard::Response r = session.send({.url = argv[1], .headers = {{"accept", "*/*"}}});
    {
      std::lock_guard<std::mutex> hold(lock);
      done = true;
      std::fflush(stdout);
    }
    std::cerr << "status " << r.status << ", " << r.body.size() << " octets\n";
  } catch (const halyard::Error& e) {
    std::cerr << "trace_frames: " << e.what() << " (" << e.code().value() << ")\n";
    return e.code().value();
  }
}
