/*
 * Turns the fetch command's argument list into a TFetchArgs, using curl's option names and rules.
 * ParseFetchArgs first splits bundled single-letter flags. It then looks each argument up in
 * kFetchOptions, whose handlers fill a TFetchParse holding both the final arguments and the pieces
 * still to be combined: method, -d parts and --json text. FinishFetchArgs then checks the options
 * against each other, joins the body, applies -G and -F, and chooses the method, in an order its
 * checks depend on. The URL helpers at the end parse and normalise http and https URLs for the
 * rest of the command.
 */
#include "tools/fetch_args.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include <halyard/halyard.hpp>

#include "tools/Command.h"

namespace {

// "-" reads all of standard input. Anything else is a path opened at its end, so tellg gives its
// size. A failed open or a bad stream becomes a usage error naming the option.
std::string ReadFileArg(const std::string& aOption, const std::string& aName) {
  if (aName == "-") return std::string(std::istreambuf_iterator<char>(std::cin), {});
  std::ifstream in(aName, std::ios::binary | std::ios::ate);
  if (!in) throw EUsageError(aOption + ": cannot read " + aName);
  // Read into room of the file's size: no growth by doubling for a large body.
  const std::streamoff size = in.tellg();
  std::string text;
  if (size > 0) {
    text.resize(static_cast<size_t>(size));
    in.seekg(0);
    in.read(text.data(), size);
    // Shrinks the text to what was actually read, in case the file got shorter after its size was
    // taken.
    text.resize(static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) throw EUsageError(aOption + ": cannot read " + aName);
  return text;
}

// The last part of a path (curl appends it to a -T URL that ends in "/").
std::string BaseName(const std::string& aPath) {
  // "dir/a.txt" gives "a.txt"; a path without '/' is returned whole.
  const size_t slash = aPath.find_last_of('/');
  return slash == std::string::npos ? aPath : aPath.substr(slash + 1);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Takes BYTES with an optional unit k, m or g, in either case, as powers of 1024: "100k" gives
// 102400 and "1.5m" gives 1572864. A character after the unit (as in "10kb"), an unknown unit, or
// a rate not above zero is refused.
long ParseRate(const std::string& aText) {
  char* end = nullptr;
  const double v = std::strtod(aText.c_str(), &end);
  double scale = 1;
  if (end && *end) {
    const char u = static_cast<char>(std::tolower(static_cast<unsigned char>(*end)));
    scale = u == 'k' ? 1024.0 : u == 'm' ? 1048576.0 : u == 'g' ? 1073741824.0 : 0;
    if (scale == 0 || end[1] != '\0') throw EUsageError("--limit-rate needs BYTES[k|m|g], not " + aText);
  }
  // Checked after the unit, so "k" alone (strtod reads nothing and v is 0) is refused as not
  // positive.
  if (aText.empty() || !(v > 0)) throw EUsageError("--limit-rate needs a positive rate, not " + aText);
  return static_cast<long>(v * scale);
}

}  // namespace

// Converts seconds, given as a decimal number, to milliseconds, rounded up so a small positive
// value never becomes 0: "1.5" gives 1500 and "0.0001" gives 1. Trailing text, negatives, NaN and
// infinity are refused.
long ParseSecondsMs(const std::string& aOption, const std::string& aText) {
  char* end = nullptr;
  const double v = std::strtod(aText.c_str(), &end);
  if (aText.empty() || *end != '\0' || !(v >= 0) || !std::isfinite(v))
    throw EUsageError("option " + aOption + " needs a number of seconds, not \"" + aText + "\"");
  return static_cast<long>(std::ceil(v * 1000));
}

namespace {

// What the options leave for the checks after the last one.
struct TFetchParse {
  TFetchArgs Args;
  std::string Method;  // -X, upper-cased
  // Head and DataGiven record -I and the body options for the combination checks. DataGiven is
  // later also set by -F and --json, and cleared by -G.
  bool Head = false, DataGiven = false;
  std::string Json;               // the --json pieces, joined
  std::vector<std::string> Data;  // the -d pieces, joined with '&' at the end
};

// One option of fetch, as curl keeps them: its long and short name (an alias is a row of its
// own), whether it takes a value, and what it does. aOption is the name as written.
struct TFetchOption {
  const char* Long;
  const char* Short;
  bool TakesValue;
  // Handle gets aOption as the user wrote it (long or short form) for its messages, and an empty
  // aValue when TakesValue is false.
  void (*Handle)(TFetchParse& aParse, const std::string& aOption, const std::string& aValue);
};

// -H: lines split at CR LF (or LF) are fields of their own, as curl sends them.
void AddHeader(TFetchParse& p, const std::string&, const std::string& aLines) {
  // Example: "A: 1\r\nB: 2" adds "A: 1" and "B: 2". Empty lines are skipped, and a line without a
  // colon, or one starting with a colon, stops the parse.
  for (size_t at = 0; at < aLines.size();) {
    size_t end = aLines.find('\n', at);
    if (end == std::string::npos) end = aLines.size();
    std::string h = aLines.substr(at, end - at);
    at = end + 1;
    if (!h.empty() && h.back() == '\r') h.pop_back();
    if (h.empty()) continue;
    const size_t colon = h.find(':');
    if (colon == std::string::npos || colon == 0)
      throw EUsageError("-H needs 'name: value', not \"" + h + "\"");
    p.Args.Headers.push_back(h);
  }
}

// -d: @FILE is read without its line breaks.
void AddData(TFetchParse& p, const std::string& o, const std::string& aValue) {
  // Each -d adds one piece, and FinishFetchArgs joins the pieces with '&'. With @FILE, CR and LF
  // bytes are dropped anywhere in the file, not just at its end.
  std::string v = aValue;
  if (!v.empty() && v[0] == '@') {
    v = ReadFileArg(o, v.substr(1));
    std::string kept;
    for (char c : v)
      if (c != '\r' && c != '\n') kept += c;
    v.swap(kept);
  }
  p.Data.push_back(std::move(v));
  p.DataGiven = true;
}

void AddDataBinary(TFetchParse& p, const std::string& o, const std::string& aValue) {
  std::string v = aValue;
  // Unlike -d, the file's bytes are kept, line breaks included.
  if (!v.empty() && v[0] == '@') v = ReadFileArg(o, v.substr(1));
  p.Data.push_back(std::move(v));
  p.DataGiven = true;
}

// There is no @ handling here: "@x" is sent as those two characters.
void AddDataRaw(TFetchParse& p, const std::string&, const std::string& v) {
  p.Data.push_back(v);
  p.DataGiven = true;
}

// --data-urlencode: "content", "=content", "name=content", "@file" or "name@file", the
// content percent-encoded (the name as given).
void AddDataUrlencode(TFetchParse& p, const std::string& o, const std::string& aValue) {
  // The first '=' or '@' decides the form. "q=a b" sends "q=" plus the encoded "a b"; "=x" has an
  // empty name, so only the encoded x is sent; in "f@n=1" the '@' comes first, so the file "n=1"
  // is read.
  const size_t at = aValue.find_first_of("=@");
  std::string name, content = aValue;
  if (at != std::string::npos) {
    name = aValue.substr(0, at);
    content = aValue[at] == '=' ? aValue.substr(at + 1) : ReadFileArg(o, aValue.substr(at + 1));
  }
  p.Data.push_back((name.empty() ? "" : name + "=") + halyard::url_encode(content));
  p.DataGiven = true;
}

// -F name=value, name=@file[;type=T][;filename=F] (the file sent as it is read) or
// name=<file (its content as the value).
void AddFormPart(TFetchParse& p, const std::string& o, const std::string& aValue) {
  // A missing or leading '=' leaves no field name, so it is refused.
  const size_t eq = aValue.find('=');
  if (eq == std::string::npos || eq == 0)
    throw EUsageError(o + " needs 'name=value', 'name=@file' or 'name=<file', not \"" + aValue +
                      "\"");
  TFetchArgs::TFormPart part;
  part.Name = aValue.substr(0, eq);
  std::string rest = aValue.substr(eq + 1);
  if (!rest.empty() && (rest[0] == '@' || rest[0] == '<')) {
    const char kind = rest[0];
    std::string file = rest.substr(1);
    // ;type= and ;filename= after the file name
    for (size_t semi; (semi = file.rfind(';')) != std::string::npos;) {
      const std::string attr = file.substr(semi + 1);
      if (attr.rfind("type=", 0) == 0) part.Type = attr.substr(5);
      else if (attr.rfind("filename=", 0) == 0) part.Filename = attr.substr(9);
      else break;
      file.resize(semi);
    }
    if (file.empty()) throw EUsageError(o + " needs a file name after " + std::string(1, kind));
    // '<' reads the file now and uses its content as the value; '@' only stores the path in File.
    if (kind == '<') part.Value = ReadFileArg(o, file);
    else part.File = file;
  } else {
    part.Value = rest;
  }
  p.Args.Form.push_back(std::move(part));
}

void SetUploadFile(TFetchParse& p, const std::string&, const std::string& f) {
  // A second -T is refused rather than replacing the first.
  if (f.empty()) throw EUsageError("-T needs a file name");
  if (p.Args.Upload) throw EUsageError("-T can be given once");
  p.Args.Upload = true;
  p.Args.UploadFile = f;
}

// curl's shorthand: the pieces are joined as they are, sent as JSON, JSON asked for.
void AddJson(TFetchParse& p, const std::string& o, const std::string& aValue) {
  std::string v = aValue;
  if (!v.empty() && v[0] == '@') v = ReadFileArg(o, v.substr(1));
  // Pieces are joined with no separator, unlike -d. FinishFetchArgs turns the joined text into a
  // single data piece.
  p.Json += v;
  p.Args.Json = true;
}

void AddOutput(TFetchParse& p, const std::string&, const std::string& f) {
  if (f.empty()) throw EUsageError("-o needs a file name");
  p.Args.Outputs.push_back(f);
}

void SetMaxRedirs(TFetchParse& p, const std::string&, const std::string& v) {
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || n < -1 || n > 1000000)
    throw EUsageError("--max-redirs needs a number (-1 for no limit), not \"" + v + "\"");
  // -1 means no limit and is stored as the upper bound 1000000. Values below -1 or above 1000000
  // were refused above.
  p.Args.MaxRedirs = n < 0 ? 1000000 : static_cast<int>(n);
}

// -b 'name=value; ...' (with '=', as curl tells them apart), or -b FILE.
void AddCookies(TFetchParse& p, const std::string&, const std::string& c) {
  // A value with no '=' is taken as a cookie file name. Cookie strings from several -b options are
  // joined with "; ".
  if (c.find('=') == std::string::npos) {
    p.Args.CookieFiles.push_back(c);
    return;
  }
  p.Args.Cookies += (p.Args.Cookies.empty() ? "" : "; ") + c;
}

void SetWriteOut(TFetchParse& p, const std::string& o, const std::string& v) {
  // "@FILE" reads the format from that file, and "@-" from standard input, through ReadFileArg.
  p.Args.WriteOut = !v.empty() && v[0] == '@' ? ReadFileArg(o, v.substr(1)) : v;
}

// Accepts only a whole decimal number within [aMin, aMax]. Callers pass bounds inside the range of
// int, so the narrowing cast keeps the value.
int ParseCount(const std::string& aOption, const std::string& v, long aMin, long aMax) {
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || n < aMin || n > aMax)
    throw EUsageError(aOption + " needs a number from " + std::to_string(aMin) + " to " +
                      std::to_string(aMax) + ", not \"" + v + "\"");
  return static_cast<int>(n);
}

void SetTLSProvider(TFetchParse& p, const std::string&, const std::string& v) {
  // The value is stored before it is checked; an invalid name ends the parse with the usage error.
  p.Args.TLSProvider = v;
  if (v != "openssl" && v != "gnutls")
    throw EUsageError("--tls-provider is openssl or gnutls, not " + v);
}

using O = const std::string&;
// Every option of fetch; the parser walks this table.
const TFetchOption kFetchOptions[] = {
    {"--request", "-X", true, [](TFetchParse& p, O, O v) { p.Method = Upper(v); }},
    {"--header", "-H", true, AddHeader},
    {"--data", "-d", true, AddData},
    {"--data-ascii", nullptr, true, AddData},
    {"--data-binary", nullptr, true, AddDataBinary},
    {"--upload-file", "-T", true, SetUploadFile},
    {"--json", nullptr, true, AddJson},
    {"--data-raw", nullptr, true, AddDataRaw},
    {"--head", "-I", false, [](TFetchParse& p, O, O) { p.Head = true; }},
    {"--output", "-o", true, AddOutput},
    {"--remote-name", "-O", false, [](TFetchParse& p, O, O) { p.Args.Outputs.push_back("\x01"); }},
    {"--include", "-i", false, [](TFetchParse& p, O, O) { p.Args.Include = true; }},
    {"--dump-header", "-D", true,
     [](TFetchParse& p, O o, O v) {
       // An empty file name is refused, since -D would have nowhere to write.
       if (v.empty()) throw EUsageError(o + " needs a file name");
       p.Args.DumpHeader = v;
     }},
    {"--silent", "-s", false, [](TFetchParse& p, O, O) { p.Args.Silent = true; }},
    {"--show-error", "-S", false, [](TFetchParse& p, O, O) { p.Args.ShowError = true; }},
    {"--fail", "-f", false, [](TFetchParse& p, O, O) { p.Args.Fail = true; }},
    {"--location", "-L", false, [](TFetchParse& p, O, O) { p.Args.Follow = true; }},
    {"--location-trusted", nullptr, false,
     [](TFetchParse& p, O, O) { p.Args.Follow = p.Args.LocationTrusted = true; }},
    {"--max-redirs", nullptr, true, SetMaxRedirs},
    {"--insecure", "-k", false, [](TFetchParse& p, O, O) { p.Args.Insecure = true; }},
    {"--cacert", nullptr, true, [](TFetchParse& p, O, O v) { p.Args.CAFile = v; }},
    {"--max-time", "-m", true,
     [](TFetchParse& p, O o, O v) { p.Args.MaxTimeMs = ParseSecondsMs(o, v); }},
    {"--connect-timeout", nullptr, true,
     [](TFetchParse& p, O o, O v) { p.Args.ConnectTimeoutMs = ParseSecondsMs(o, v); }},
    {"--user-agent", "-A", true,
     [](TFetchParse& p, O, O v) {
       // UserAgentSet tells an explicitly empty -A apart from no -A at all.
       p.Args.UserAgent = v;
       p.Args.UserAgentSet = true;
     }},
    {"--user", "-u", true, [](TFetchParse& p, O, O v) { p.Args.User = v; }},
    {"--oauth2-bearer", nullptr, true, [](TFetchParse& p, O, O v) { p.Args.Bearer = v; }},
    {"--cookie", "-b", true, AddCookies},
    {"--cookie-jar", "-c", true,
     [](TFetchParse& p, O o, O v) {
       if (v.empty()) throw EUsageError(o + " needs a file name");
       p.Args.CookieJar = v;
     }},
    {"--compressed", nullptr, false, [](TFetchParse& p, O, O) { p.Args.Compressed = true; }},
    {"--write-out", "-w", true, SetWriteOut},
    {"--verbose", "-v", false, [](TFetchParse& p, O, O) { p.Args.Verbose = true; }},
    {"--http1.1", nullptr, false,
     [](TFetchParse& p, O, O) {
       // Each of the three --http options sets both flags, so the last one given decides the
       // protocol.
       p.Args.Http11 = true;
       p.Args.PriorKnowledge = false;
     }},
    {"--http2", nullptr, false,
     [](TFetchParse& p, O, O) { p.Args.Http11 = p.Args.PriorKnowledge = false; }},
    {"--http2-prior-knowledge", nullptr, false,
     [](TFetchParse& p, O, O) {
       p.Args.PriorKnowledge = true;
       p.Args.Http11 = false;
     }},
    {"--parallel", "-Z", false, [](TFetchParse& p, O, O) { p.Args.Parallel = true; }},
    {"--parallel-max", nullptr, true,
     [](TFetchParse& p, O o, O v) { p.Args.ParallelMax = ParseCount(o, v, 1, 300); }},
    {"--retry", nullptr, true,
     [](TFetchParse& p, O o, O v) { p.Args.Retry = ParseCount(o, v, 0, 1000); }},
    {"--retry-delay", nullptr, true,
     [](TFetchParse& p, O o, O v) { p.Args.RetryDelayMs = ParseSecondsMs(o, v); }},
    {"--tls-provider", nullptr, true, SetTLSProvider},
    {"--get", "-G", false, [](TFetchParse& p, O, O) { p.Args.Get = true; }},
    {"--data-urlencode", nullptr, true, AddDataUrlencode},
    {"--form", "-F", true, AddFormPart},
    {"--digest", nullptr, false, [](TFetchParse& p, O, O) { p.Args.Digest = true; }},
    {"--retry-all-errors", nullptr, false,
     [](TFetchParse& p, O, O) { p.Args.RetryAllErrors = true; }},
    {"--retry-max-time", nullptr, true,
     [](TFetchParse& p, O o, O v) { p.Args.RetryMaxTimeMs = ParseSecondsMs(o, v); }},
    {"--proxy", "-x", true,
     [](TFetchParse& p, O, O v) {
       p.Args.Proxy = v;
       p.Args.ProxySet = true;
     }},
    {"--proxy-user", "-U", true, [](TFetchParse& p, O, O v) { p.Args.ProxyUser = v; }},
    {"--socks4", nullptr, true, [](TFetchParse& p, O, O v) { p.Args.Socks4 = v; }},
    {"--socks4a", nullptr, true,
     [](TFetchParse& p, O, O v) {
       // --socks4a shares the proxy field with --socks4 and only adds the flag.
       p.Args.Socks4 = v;
       p.Args.Socks4A = true;
     }},
    {"--socks5-hostname", nullptr, true, [](TFetchParse& p, O, O v) { p.Args.Socks5Hostname = v; }},
    {"--socks5", nullptr, true, [](TFetchParse& p, O, O v) { p.Args.Socks5Hostname = v; }},
    {"--limit-rate", nullptr, true,
     [](TFetchParse& p, O, O v) { p.Args.LimitRate = ParseRate(v); }},
    {"--trace-file", nullptr, true, [](TFetchParse& p, O, O v) { p.Args.TraceFile = v; }},
    // client certificates, TLS controls, given addresses, proxies from the environment
    {"--cert", "-E", true,
     [](TFetchParse& p, O, O v) {
       // FILE:PASSWORD as curl takes it ("\\:" for a colon in the name).
       std::string file;
       size_t i = 0;
       // Worked: "a\:b.pem:secret" gives file "a:b.pem" and password "secret". A backslash not
       // followed by ':' is kept as written.
       for (; i < v.size() && v[i] != ':'; ++i) {
         if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == ':') ++i;
         file += v[i];
       }
       p.Args.Cert = file;
       // With no unescaped colon, KeyPassword keeps its earlier value, for example one set by
       // --pass.
       if (i < v.size()) p.Args.KeyPassword = v.substr(i + 1);
     }},
    {"--key", nullptr, true, [](TFetchParse& p, O, O v) { p.Args.Key = v; }},
    {"--pass", nullptr, true, [](TFetchParse& p, O, O v) { p.Args.KeyPassword = v; }},
    {"--tlsv1.2", nullptr, false, [](TFetchParse& p, O, O) { p.Args.TLSMin = "1.2"; }},
    {"--tlsv1.3", nullptr, false, [](TFetchParse& p, O, O) { p.Args.TLSMin = "1.3"; }},
    {"--pinnedpubkey", nullptr, true, [](TFetchParse& p, O, O v) { p.Args.PinnedPubKey = v; }},
    {"--resolve", nullptr, true, [](TFetchParse& p, O, O v) { p.Args.Resolve.push_back(v); }},
    {"--noproxy", nullptr, true,
     [](TFetchParse& p, O, O v) {
       p.Args.NoProxy = v;
       // NoProxySet tells --noproxy '' apart from no --noproxy.
       p.Args.NoProxySet = true;
     }},
    {"--unix-socket", nullptr, true, [](TFetchParse& p, O, O v) { p.Args.UnixSocket = v; }},
};

// A linear search matching either the long name or the short name. Rows without a short name match
// only by their long name.
const TFetchOption* FindFetchOption(const std::string& aName) {
  for (const TFetchOption& o : kFetchOptions)
    if (aName == o.Long || (o.Short && aName == o.Short)) return &o;
  return nullptr;
}

// "-sSfL" as "-s -S -f -L": single-letter options without a value may be bundled.
std::vector<std::string> UnbundleFlags(const std::vector<std::string>& aArgs) {
  std::vector<std::string> args;
  for (const std::string& s : aArgs) {
    // Only an argument of three or more characters that starts with a single '-' can be a bundle,
    // and only when every letter is a valueless option. "-sSfL" becomes four flags, while
    // "-sofile" stays whole because -o takes a value, and is then reported as unknown.
    bool bundle = s.size() > 2 && s[0] == '-' && s[1] != '-';
    for (size_t i = 1; bundle && i < s.size(); ++i) {
      const TFetchOption* o = FindFetchOption(std::string("-") + s[i]);
      bundle = o && !o->TakesValue;
    }
    if (!bundle) {
      args.push_back(s);
      continue;
    }
    for (size_t i = 1; i < s.size(); ++i) args.push_back(std::string("-") + s[i]);
  }
  return args;
}

// A URL ending in "/" names a folder: the file goes there under its own name, as curl.
void AppendUploadName(std::vector<std::string>& aURLs, const std::string& aFile) {
  for (std::string& u : aURLs) {
    const size_t query = u.find('?');
    std::string path = u.substr(0, query);
    const size_t scheme = path.find("://");
    const bool noPath =
        path.find('/', scheme == std::string::npos ? 0 : scheme + 3) == std::string::npos;
    if (noPath) path += '/';
    if (path.back() == '/')
      u = path + BaseName(aFile) + (query == std::string::npos ? "" : u.substr(query));
  }
}

// -T after the options: the combinations it refuses, the URLs it names, the file it reads.
void CheckUpload(TFetchParse& p) {
  TFetchArgs& a = p.Args;
  // Runs after --json has been folded into the data pieces, so -T with --json is refused here as
  // well.
  if (p.DataGiven) throw EUsageError("-T and -d cannot be combined");
  if (p.Head) throw EUsageError("-I and -T cannot be combined");
  // Standard input has no name to append, so URLs are extended only for a real file.
  if (a.UploadFile != "-") AppendUploadName(a.URLs, a.UploadFile);
  if (a.UploadFile == "-") {
    // standard input cannot be read again: kept in memory
    a.Body = std::make_shared<const std::string>(ReadFileArg("-T", "-"));
    a.UploadFile.clear();
  } else {
    struct stat st {};
    // The file must already be a readable regular file, so a missing path or a directory fails as
    // a usage error before any transfer.
    if (::stat(a.UploadFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(a.UploadFile.c_str(), R_OK) != 0)
      throw EUsageError("-T: cannot read " + a.UploadFile);
  }
}

// The method from -X, -I, -T or a body.
void ChooseMethod(TFetchParse& p) {
  TFetchArgs& a = p.Args;
  // Precedence is -X, then -I, then -T, then any body, then GET. For example, -d with -X GET gives
  // GET, which is then refused below because GET is in the list of methods without a body.
  a.MethodName = !p.Method.empty() ? p.Method
                 : p.Head          ? "HEAD"
                 : a.Upload        ? "PUT"
                 : p.DataGiven     ? "POST"
                                   : "GET";
  // A body goes out with the methods that carry one (and with methods of the caller's own).
  static const char* const kWithoutBody[] = {"GET", "HEAD", "DELETE", "OPTIONS", "TRACE", "CONNECT"};
  // Methods not in the list, such as PATCH or any other -X name, may carry a body.
  const bool noBody = std::any_of(std::begin(kWithoutBody), std::end(kWithoutBody),
                                  [&](const char* m) { return a.MethodName == m; });
  if (a.HasBody && noBody)
    throw EUsageError(std::string(a.Upload ? "-T" : "-d") + " cannot be sent with " + a.MethodName);
}

// -G: the data goes into each URL's query instead ('?' or '&', before a fragment). -F: a
// multipart body (POST unless -X), with neither -d nor -T.
void CheckGetAndForm(TFetchParse& p, std::string& aBody) {
  TFetchArgs& a = p.Args;
  // -F cannot be combined with -d, --json, -T or -G. Setting DataGiven makes ChooseMethod pick
  // POST.
  if (!a.Form.empty()) {
    if (p.DataGiven || a.Upload) throw EUsageError("-F cannot be combined with -d, --json or -T");
    if (a.Get) throw EUsageError("-F and -G cannot be combined");
    p.DataGiven = true;  // a body: POST unless -X
  }
  if (!a.Get || !p.DataGiven) return;
  if (a.Upload) throw EUsageError("-G and -T cannot be combined");
  for (std::string& u : a.URLs) {
    const size_t hash = u.find('#');
    std::string fragment = hash == std::string::npos ? "" : u.substr(hash);
    u.resize(std::min(hash, u.size()));
    u += (u.find('?') == std::string::npos ? "?" : "&") + aBody + fragment;
  }
  // Clearing the body and DataGiven makes the request a GET without a body, unless -X says
  // otherwise.
  aBody.clear();
  p.DataGiven = false;
}

// What holds for the options together, once all are read.
void FinishFetchArgs(TFetchParse& p) {
  TFetchArgs& a = p.Args;
  if (a.URLs.empty()) throw EUsageError("no URL given");
  // --json becomes a single data piece here, before the upload and -G checks, which then treat it
  // like -d.
  if (a.Json) {
    if (p.DataGiven) throw EUsageError("--json and -d cannot be combined");
    p.Data.push_back(std::move(p.Json));
    p.DataGiven = true;
  }
  if (a.Upload) CheckUpload(p);
  // refuses what cannot be fetched (a URL with octets no URL carries fails as a transfer)
  for (const std::string& u : a.URLs)
    if (!URLHasBadOctets(u)) ParseFetchURL(u);
  // Outputs pair with URLs by position. With fewer outputs than URLs, the later URLs have no
  // output file.
  if (a.Outputs.size() > a.URLs.size()) throw EUsageError("more -o/-O than URLs");
  for (size_t i = 0; i < a.Outputs.size(); ++i)
    if (OutputFileFor(a, i).empty())
      throw EUsageError("-O: the URL " + a.URLs[i] + " has no file name");
  std::string body;
  // With several pieces, "-d a=1 -d b=2" gives "a=1&b=2".
  if (p.Data.size() == 1)
    body = std::move(p.Data[0]);  // a large file body is not copied
  else
    for (size_t i = 0; i < p.Data.size(); ++i) body += (i ? "&" : "") + p.Data[i];
  CheckGetAndForm(p, body);
  // Checked after -G, so -I -G -d moves the data into the URL and is allowed.
  if (p.Head && p.DataGiven) throw EUsageError("-I and -d cannot be combined");
  a.Body = std::make_shared<const std::string>(std::move(body));
  a.HasBody = p.DataGiven || a.Upload;
  if (p.Head) a.Include = true;  // a HEAD answer is its headers
  ChooseMethod(p);
  if (!a.User.empty() && !a.Bearer.empty())
    throw EUsageError("-u and --oauth2-bearer cannot be combined");
  // The progress bar is shown only when not silent and standard error is a terminal.
  a.ProgressBar = !a.Silent && ::isatty(2);
}

}  // namespace

// Each argument is looked up as an option first. An unknown one starting with '-' is an error, and
// everything else, including "-" alone, is a URL. FinishFetchArgs then checks the result as a
// whole before it is returned.
TFetchArgs ParseFetchArgs(const std::vector<std::string>& aArgs) {
  TFetchParse p;
  const std::vector<std::string> args = UnbundleFlags(aArgs);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& o = args[i];
    if (const TFetchOption* option = FindFetchOption(o))
      option->Handle(p, o, option->TakesValue ? OptionValue(args, i) : std::string());
    else if (o.size() > 1 && o[0] == '-')
      throw EUsageError("unknown option " + o);
    else
      p.Args.URLs.push_back(o);
  }
  FinishFetchArgs(p);
  return std::move(p.Args);
}

std::string OriginOf(const TParsedURL& aURL) {
  return aURL.Scheme + "://" + Lower(aURL.Host) + ":" + std::to_string(aURL.Port);
}

// Worked: "Example.org:8080/a?b#c" gives scheme http, host Example.org, port 8080 and path "/a?b".
// The fragment is dropped, a missing path becomes "/", a query with no path gets a leading '/',
// and user info before the last '@' is discarded.
TParsedURL ParseFetchURL(const std::string& aURL) {
  TParsedURL u;
  std::string rest = aURL;
  const size_t scheme = rest.find("://");
  if (scheme != std::string::npos) {
    u.Scheme = Lower(rest.substr(0, scheme));
    rest = rest.substr(scheme + 3);
  } else {
    u.Scheme = "http";
  }
  if (u.Scheme != "http" && u.Scheme != "https")
    throw EUsageError("unsupported protocol \"" + u.Scheme + "\" in " + aURL);
  const size_t hash = rest.find('#');
  if (hash != std::string::npos) rest.resize(hash);
  const size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  u.Path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (u.Path[0] == '?') u.Path = "/" + u.Path;
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);  // user info: use -u
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) throw EUsageError("bad IPv6 address in " + aURL);
    u.Host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') throw EUsageError("bad URL " + aURL);
      port = authority.substr(close + 2);
    }
  } else {
    // Without brackets, the last ':' separates the port; "h:" leaves the port empty, so the
    // scheme's default applies.
    const size_t colon = authority.rfind(':');
    u.Host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (u.Host.empty()) throw EUsageError("no host in URL " + aURL);
  u.Port = u.Scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    char* end = nullptr;
    const long p = std::strtol(port.c_str(), &end, 10);
    // Port 0, values above 65535 and trailing text are refused.
    if (*end != '\0' || p < 1 || p > 65535) throw EUsageError("bad port in URL " + aURL);
    u.Port = static_cast<int>(p);
  }
  return u;
}

std::string ToComponentURL(const std::string& aURL) {
  const TParsedURL u = ParseFetchURL(aURL);
  const std::string host = u.Host.find(':') != std::string::npos ? "[" + u.Host + "]" : u.Host;
  return u.Scheme + "://" + host + ":" + std::to_string(u.Port) + u.Path;
}

std::string OutputFileFor(const TFetchArgs& aArgs, size_t aIndex) {
  if (aIndex >= aArgs.Outputs.size()) return "";
  if (aArgs.Outputs[aIndex] != "\x01") return aArgs.Outputs[aIndex];
  std::string path = ParseFetchURL(aArgs.URLs[aIndex]).Path;
  path = path.substr(0, path.find('?'));
  return path.substr(path.rfind('/') + 1);
}

// Flags any byte up to and including space, and DEL. Bytes of 0x80 and above are not flagged.
bool URLHasBadOctets(const std::string& aURL) {
  return std::any_of(aURL.begin(), aURL.end(), [](char c) {
    const auto o = static_cast<unsigned char>(c);
    return o <= ' ' || o == 0x7F;
  });
}
