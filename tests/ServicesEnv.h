#pragma once
// The local test services' addresses, from the file the services' fixture names in
// HALYARD_TESTSERVERS_ENV (NAME=value lines); empty when the services are not up.
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

inline const std::map<std::string, std::string>& Services() {
  static const std::map<std::string, std::string> values = [] {
    std::map<std::string, std::string> result;
    const char* file = std::getenv("HALYARD_TESTSERVERS_ENV");
    std::ifstream in(file ? file : "");
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) result[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return result;
  }();
  return values;
}
