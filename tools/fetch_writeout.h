#pragma once
// -w: the format with curl's variables replaced by one URL's figures.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <halyard/halyard.hpp>

// What one URL came to, as -w reads it.
struct TFetchResult {
  std::string URL;  // as given
  int Exit = 0;     // the exit status it stands for (0: an answer)
  std::string Error;
  long long Written = 0;  // body octets written out (after decoding)
  // Times are shown from the start of the run: when its (last) try started, and when it ended.
  std::chrono::microseconds Started{0}, Ended{0};
  // The response, or what was known of it when the call failed (may be null).
  std::shared_ptr<const halyard::Response> Response;
};

// aFormat with its variables replaced: aLookup sets the value of a %{name} it knows and says
// whether it did (an unknown one stays as written); \n, \r, \t and %% as curl has them.
std::string ExpandWriteOut(const std::string& aFormat,
                           const std::function<bool(const std::string&, std::string&)>& aLookup);

// aFormat for aResult: %{http_code}, %{time_total}, ... as curl has them.
std::string WriteOut(const std::string& aFormat, const TFetchResult& aResult);
