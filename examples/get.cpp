// get URL: fetches one URL and prints its status, content type and body. A CA file for a
// private server comes from SSL_CERT_FILE, as for curl.
#include <halyard/halyard.hpp>

#include <iostream>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: get URL\n";
    return 2;
  }
  try {
    halyard::Response r = halyard::get(argv[1]);
    std::cout << r.status << " " << r.header("content-type") << "\n" << r.body << "\n";
  } catch (const halyard::Error& e) {
    std::cerr << "get: " << e.what() << " (" << e.code().value() << ")\n";
    return e.code().value();
  }
}
