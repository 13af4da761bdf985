// parallel URL [N]: sends N (100) GETs at once as futures over one HTTP/2 connection, waits for
// them all, and prints how many succeeded and how many connections were made (1).
#include <halyard/halyard.hpp>

#include <future>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: parallel URL [N]\n";
    return 2;
  }
  const int n = argc > 2 ? std::stoi(argv[2]) : 100;
  halyard::Session session;  // trusts the system's CAs (or SSL_CERT_FILE)
  std::vector<std::future<halyard::Response>> futures;
  for (int i = 0; i < n; ++i) futures.push_back(session.get_async(argv[1]));
  int ok = 0;
  for (auto& f : futures) {
    try {
      ok += f.get().status == 200;
    } catch (const halyard::Error& e) {
      std::cerr << "parallel: " << e.what() << "\n";
    }
  }
  std::cout << ok << " of " << n << " answered 200 over " << session.connections()
            << " connection(s)\n";
  return ok == n ? 0 : 1;
}
