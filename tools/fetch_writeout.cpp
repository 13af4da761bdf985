/*
 * Turns a -w format into the text for one URL. ExpandWriteOut scans the format once, handling
 * backslash escapes, %% and %{name} variables through a lookup callback. WriteOut supplies that
 * lookup from a TFetchResult and its response, falling back to an empty Response when none is
 * known. Phase times are shifted by r.Started so they count from the start of the run.
 */
#include "tools/fetch_writeout.h"

#include <chrono>
#include <cstdio>

std::string ExpandWriteOut(const std::string& aFormat,
                           const std::function<bool(const std::string&, std::string&)>& aLookup) {
  std::string out;
  const std::string& f = aFormat;
  for (size_t i = 0; i < f.size(); ++i) {
    // A backslash as the last character fails this test and is copied as it is; "\q" stays "\q".
    if (f[i] == '\\' && i + 1 < f.size()) {
      const char c = f[++i];
      if (c == 'n' || c == 't' || c == 'r')
        out += c == 'n' ? '\n' : c == 't' ? '\t' : '\r';
      else
        out += std::string("\\") + c;  // curl keeps other backslashes as they are
      continue;
    }
    if (f[i] == '%' && i + 1 < f.size() && f[i + 1] == '{') {
      // Without a closing brace the '%' is copied literally. An unknown name is written back as
      // %{name}, braces included.
      const size_t close = f.find('}', i);
      if (close != std::string::npos) {
        const std::string name = f.substr(i + 2, close - i - 2);
        std::string value;
        out += aLookup(name, value) ? value : "%{" + name + "}";
        i = close;
        continue;
      }
    }
    // "%%" yields one '%'; a lone '%' is copied.
    if (f[i] == '%' && i + 1 < f.size() && f[i + 1] == '%') ++i;
    out += f[i];
  }
  return out;
}

namespace {

std::string Seconds(std::chrono::microseconds aTime) {
  char number[32];
  // Microseconds to seconds with six decimals: 1500000 gives "1.500000".
  std::snprintf(number, sizeof(number), "%.6f", aTime.count() / 1e6);
  return number;
}

// A phase of the call, from the start of the run; 0 for one that did not happen.
std::string Since(const TFetchResult& r, std::chrono::microseconds aPhase) {
  // A zero phase stays 0 instead of becoming Started. With Started 200000 and connect 30000
  // microseconds the result is "0.230000".
  return Seconds(aPhase.count() == 0 ? aPhase : r.Started + aPhase);
}

// The status as curl shows it: once the answer stood (over HTTP/1.1, once its status line
// arrived), else 000.
std::string HttpCode(const TFetchResult& r) {
  const halyard::Response* p = r.Response.get();
  // Exit 0 or 22 (curl's -f status) means a status arrived. Otherwise only an HTTP/1.1 response
  // counts, and the rest show 000.
  const bool stood = r.Exit == 0 || r.Exit == 22 || (p && p->http_version == "1.1");
  char number[16];
  std::snprintf(number, sizeof(number), "%03d", p && stood ? p->status : 0);
  return number;
}

}  // namespace

std::string WriteOut(const std::string& aFormat, const TFetchResult& r) {
  // Static, so the reference stays valid; a missing response reads as zeros and empty strings.
  static const halyard::Response kNone;
  const halyard::Response& p = r.Response ? *r.Response : kNone;
  const auto total = r.Ended.count() / 1e6;
  return ExpandWriteOut(aFormat, [&](const std::string& name, std::string& out) {
    if (name == "http_code" || name == "response_code") out = HttpCode(r);
    else if (name == "size_download") out = std::to_string(r.Written);
    else if (name == "size_header") out = std::to_string(p.info.header_size);
    else if (name == "size_upload") out = std::to_string(p.info.upload_size);
    else if (name == "speed_download")
      out = std::to_string(total > 0 ? static_cast<long long>(r.Written / total) : 0);
    else if (name == "num_connects") out = std::to_string(p.info.num_connects);
    else if (name == "num_redirects") out = std::to_string(p.redirects);
    else if (name == "time_namelookup") out = Since(r, p.timings.name_lookup);
    else if (name == "time_connect") out = Since(r, p.timings.connect);
    else if (name == "time_appconnect") out = Since(r, p.timings.tls);
    else if (name == "time_pretransfer") out = Since(r, p.timings.pretransfer);
    else if (name == "time_starttransfer") out = Since(r, p.timings.first_byte);
    else if (name == "time_redirect") out = Seconds(p.timings.redirect);
    else if (name == "time_total") out = Seconds(r.Ended);
    else if (name == "url") out = r.URL;
    else if (name == "url_effective") out = p.url.empty() ? r.URL : p.url;
    else if (name == "exitcode") out = std::to_string(r.Exit);
    else if (name == "errormsg") out = r.Error;
    else if (name == "content_type") out = p.header("content-type");
    else if (name == "http_version") out = p.status == 0 ? "0" : p.http_version;
    else if (name == "remote_ip") out = p.info.remote_ip;
    else if (name == "remote_port")
      out = p.info.remote_port > 0 ? std::to_string(p.info.remote_port) : "";
    else if (name == "local_ip") out = p.info.local_ip;
    else if (name == "local_port")
      out = p.info.local_port > 0 ? std::to_string(p.info.local_port) : "";
    else return false;
    // Tells ExpandWriteOut to put out in place of the variable.
    return true;
  });
}
