#pragma once
// The command line of halyard fetch and what it shares with halyard load: URLs, request
// options and how they are set on the client component.
#include <functional>
#include <string>
#include <vector>

#include "http2/engine/qelHTTP2_Types.h"

class TFetchClient;

struct TFetchArgs {
  std::vector<std::string> URLs;
  std::string MethodName;  // as given with -X (upper-cased), or the default
  Th2Methods Method = h2meGet;
  bool CustomMethod = false;  // -X names a method the component does not know
  std::vector<std::string> Headers;  // "name: value"
  std::string Body;
  bool HasBody = false;
  // -T FILE: the body is streamed from FILE (PUT unless -X); Body stays empty. -T - reads
  // standard input into Body instead.
  std::string UploadFile;
  bool Upload = false;  // -T given (no form content type)
  bool Json = false;    // --json: the body is JSON, and JSON is asked for
  // Outputs in URL order: a file name, or "\x01" for "the URL's own file name" (-O).
  std::vector<std::string> Outputs;
  bool Include = false, Silent = false, ShowError = false, Fail = false, Follow = false;
  bool Insecure = false, Compressed = false, Verbose = false, Http11 = false;
  bool ProgressBar = false;
  // -L: at most MaxRedirs hops; credentials go to other origins only with --location-trusted.
  bool LocationTrusted = false;
  int MaxRedirs = 20;
  std::string CAFile, UserAgent, User, Bearer, Cookies, WriteOut;
  bool UserAgentSet = false;
  long MaxTimeMs = 0, ConnectTimeoutMs = 0;
  std::string TLSProvider = "openssl";
  // proxies and intercepts
  std::string Proxy, ProxyUser, Socks4, Socks5Hostname;
  bool Socks4A = false;
  long LimitRate = 0;  // octets per second
  std::string TraceFile;
};

// Parses the arguments after "fetch"; raises EUsageError.
TFetchArgs ParseFetchArgs(const std::vector<std::string>& aArgs);

struct TParsedURL {
  std::string Scheme, Host, Path;  // Host without brackets; Path with query, at least "/"
  int Port = 0;
};
// Splits an http or https URL (no scheme: http); raises EUsageError for anything else.
TParsedURL ParseFetchURL(const std::string& aURL);
// "scheme://host:port" of a parsed URL, the host in lower case: what one connection serves.
std::string OriginOf(const TParsedURL& aURL);
// The URL as the component needs it: scheme, host, explicit port, path.
std::string ToComponentURL(const std::string& aURL);
// aLocation (absolute, scheme-relative, absolute path or relative path) against aBase.
std::string ResolveURL(const std::string& aBase, const std::string& aLocation);
// The file the n-th URL's body goes to ("" for standard output).
std::string OutputFileFor(const TFetchArgs& aArgs, size_t aIndex);
// Request options, TLS, time-outs, proxy and intercepts for a client going to aURL.
void ConfigureClient(TFetchClient& aClient, const TFetchArgs& aArgs, const TParsedURL& aURL);
// Parses a SECONDS value (fractions allowed) into milliseconds.
long ParseSecondsMs(const std::string& aOption, const std::string& aText);

// A -w format with its variables replaced: aLookup sets the value of a %{name} it knows and
// says whether it did (an unknown one stays as written); \n, \r, \t and %% as curl has them.
std::string ExpandWriteOut(const std::string& aFormat,
                           const std::function<bool(const std::string&, std::string&)>& aLookup);

// --http1.1: the same transfers with the HTTP/1.1 client, one after another.
int RunFetchHttp11(const TFetchArgs& aArgs);
