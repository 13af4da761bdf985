// halyard get1 URL: one HTTP/1.1 request with the blocking client (keep-alive, chunked bodies,
// redirects, cookies, gzip/deflate), the body to standard output or a file.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>

#include "http1/IdCompressorZLib.h"
#include "http1/IdHTTP.h"
#include "tls/IdSSLOpenSSL.h"
#include "tools/Command.h"

namespace {

const char kUsage[] =
    "usage: halyard get1 URL [-X METHOD] [-d DATA] [-H 'Name: value']... [-o FILE] [-i] [-L]\n"
    "                   [--max-redirs N] [--compressed] [--cacert FILE] [--timeout MS]\n"
    "                   [--repeat N]\n"
    "  sends one HTTP/1.1 request (http or https) and writes the response body to standard\n"
    "  output. A status that is not 2xx prints the status line on standard error and exits 1.\n"
    "  -X METHOD        request method (default GET, or POST with -d)\n"
    "  -d DATA          request body, sent as application/x-www-form-urlencoded\n"
    "  -H 'Name: value' an extra request header (repeatable)\n"
    "  -o FILE          write the body to FILE\n"
    "  -i               print the status line and the response headers before the body\n"
    "  -L               follow redirects (at most --max-redirs, default 15)\n"
    "  --compressed     ask for gzip and deflate and decode them\n"
    "  --cacert FILE    verify the server's certificate and name against the CA in FILE\n"
    "                   (without it, against the system's trusted certificates)\n"
    "  --timeout MS     connect and read time-out (default: none for reads)\n"
    "  --repeat N       send the request N times over the kept-alive connection and print\n"
    "                   the time taken on standard error\n";

// Method is settled at the end of parsing: -X wins whenever it is given, otherwise -d makes it
// POST, otherwise it is GET. Timeout 0 leaves the client's own time-outs in place.
struct TGet1Args {
  std::string URL, Method, Data, Output, CAFile;
  std::vector<std::string> Headers;
  bool Include = false, Follow = false, Compressed = false;
  long MaxRedirects = 15, Timeout = 0, Repeat = 1;
};

// Exactly one argument not starting with '-' is taken as the URL. -H values must contain a colon,
// which is checked here so that SetUp can split on it.
TGet1Args ParseArgs(const std::vector<std::string>& AArgs) {
  TGet1Args args;
  for (size_t i = 0; i < AArgs.size(); ++i) {
    const std::string& a = AArgs[i];
    if (a == "-X") {
      args.Method = OptionValue(AArgs, i);
    } else if (a == "-d") {
      args.Data = OptionValue(AArgs, i);
      if (args.Method.empty()) args.Method = "POST";
    } else if (a == "-H") {
      const std::string h = OptionValue(AArgs, i);
      if (h.find(':') == std::string::npos) throw EUsageError("-H needs 'Name: value', not " + h);
      args.Headers.push_back(h);
    } else if (a == "-o") {
      args.Output = OptionValue(AArgs, i);
    } else if (a == "-i") {
      args.Include = true;
    } else if (a == "-L") {
      args.Follow = true;
    } else if (a == "--max-redirs") {
      args.MaxRedirects = ParseCount(a, OptionValue(AArgs, i));
    } else if (a == "--compressed") {
      args.Compressed = true;
    } else if (a == "--cacert") {
      args.CAFile = OptionValue(AArgs, i);
    } else if (a == "--timeout") {
      args.Timeout = ParseCount(a, OptionValue(AArgs, i));
    } else if (a == "--repeat") {
      args.Repeat = ParseCount(a, OptionValue(AArgs, i));
      if (args.Repeat < 1) throw EUsageError("--repeat needs at least 1");
    } else if (!a.empty() && a[0] == '-') {
      throw EUsageError("unknown option " + a);
    } else if (args.URL.empty()) {
      args.URL = a;
    } else {
      throw EUsageError("more than one URL");
    }
  }
  if (args.URL.empty()) throw EUsageError("no URL given");
  if (args.Method.empty()) args.Method = "GET";
  return args;
}

// TLS (with --cacert), compression, redirects, time-outs and the request headers.
void SetUp(TIdHTTP& http, TIdCompressorZLib& aCompressor,
           std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL>& aTLS, const TGet1Args& args) {
  // A TLS handler is created only with --cacert, and it verifies the peer against that file. aTLS
  // belongs to the caller, so the handler stays alive while http points to it.
  if (!args.CAFile.empty()) {
    aTLS = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
    aTLS->SSLOptions().SetRootCertFile(args.CAFile);
    aTLS->SSLOptions().SetVerifyMode({sslvrfPeer});
    http.SetIOHandler(aTLS.get());
  }
  if (args.Compressed) http.SetCompressor(&aCompressor);
  http.SetHandleRedirects(args.Follow);
  http.SetRedirectMaximum(static_cast<int>(args.MaxRedirects));
  if (args.Timeout > 0) {
    http.SetConnectTimeout(static_cast<int>(args.Timeout));
    http.SetReadTimeout(static_cast<int>(args.Timeout));
  }
  // Each header is split at its first colon, and the value loses its leading spaces and tabs.
  // 'Accept:  text/html' therefore adds Accept with the value text/html; trailing spaces stay.
  for (const std::string& h : args.Headers) {
    const size_t colon = h.find(':');
    std::string value = h.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    http.Request().CustomHeaders().AddValue(h.substr(0, colon), value);
  }
  if (!args.Data.empty()) http.Request().SetContentType("application/x-www-form-urlencoded");
}

// The request (--repeat times) and its answer written out; returns the exit status.
int Transfer(TIdHTTP& http, const TGet1Args& args) {
  // Without -o the body is collected in memory and copied to standard output at the end. With -o
  // it goes straight into the file, which out owns.
  std::unique_ptr<TStream> out;
  TMemoryStream memory;
  TStream* target = &memory;
  if (!args.Output.empty()) {
    out = std::make_unique<TFileStream>(args.Output, fmCreate);
    target = out.get();
  }
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < args.Repeat; ++i) {
    // Each repeat empties the target first, so only the last response's body is kept and written.
    if (i > 0) {
      target->SetPosition(0);
      target->SetSize(0);
    }
    // A fresh body stream is made for each request, so every request sends the data from its
    // start.
    TStringStream body(args.Data, seUTF8);
    http.PerformRequest(args.Method, args.URL, args.Data.empty() ? nullptr : &body, target, {});
  }
  // The time covers all repeats, and the rate is Repeat divided by it. For example, 10 requests in
  // 0.5 s print 500 ms (20 per second).
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The status line and the headers come from the last response and are written with CRLF line
  // ends.
  if (args.Include) {
    std::cout << http.ResponseText() << "\r\n";
    for (const std::string& line : http.Response().RawHeaders()) std::cout << line << "\r\n";
    std::cout << "\r\n";
  }
  if (!out) std::cout.write(reinterpret_cast<const char*>(memory.Memory()), memory.Size());
  std::cout.flush();
  if (args.Repeat > 1)
    std::cerr << args.Repeat << " requests in " << seconds * 1000 << " ms ("
              << args.Repeat / seconds << " per second)\n";
  // Any status outside 200 to 299 fails. For example, 304 gives 304/100 = 3 and exit status 1,
  // after the body has already been written.
  if (http.ResponseCode() / 100 != 2) {
    std::cerr << "halyard get1: " << http.ResponseText() << "\n";
    return 1;
  }
  return 0;
}

int RunGet1(const std::vector<std::string>& AArgs) {
  const TGet1Args args = ParseArgs(AArgs);
  TIdHTTP http;
  // http keeps pointers to compressor and tls, which live in this function for the whole transfer.
  TIdCompressorZLib compressor;
  std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> tls;
  SetUp(http, compressor, tls, args);
  try {
    return Transfer(http, args);
  } catch (const EIdHTTPProtocolException& e) {
    // With -i a protocol exception's text and ErrorMessage go to standard output in place of a
    // normal response. Either way the command exits with status 1.
    if (args.Include) std::cout << e.what() << "\r\n\r\n" << e.ErrorMessage();
    std::cerr << "halyard get1: " << e.what() << "\n";
  } catch (const Exception& e) {
    std::cerr << "halyard get1: " << e.what() << "\n";
  }
  return 1;
}

// Registers the command as "get1", with RunGet1 as the function that runs it.
THalyardCommandRegistration GGet1Command({"get1", "fetch a URL with the HTTP/1.1 client", kUsage,
                                          RunGet1});

}  // namespace
