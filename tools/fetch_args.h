#pragma once
// The command line of halyard fetch and what it shares with halyard load: URLs and request
// options as plain data.
#include <cctype>
#include <memory>
#include <string>
#include <vector>

struct TFetchArgs {
  std::vector<std::string> URLs;
  std::string MethodName;  // as given with -X (upper-cased), or the default
  std::vector<std::string> Headers;  // "name: value"
  // The body, shared by every copy of the options (a large file is held once).
  std::shared_ptr<const std::string> Body = std::make_shared<const std::string>();
  bool HasBody = false;
  // -T FILE: the body is streamed from FILE (PUT unless -X); Body stays empty. -T - reads
  // standard input into Body instead.
  std::string UploadFile;
  bool Upload = false;  // -T given (no form content type)
  bool Json = false;    // --json: the body is JSON, and JSON is asked for
  // Outputs in URL order: a file name, or "\x01" for "the URL's own file name" (-O).
  std::vector<std::string> Outputs;
  std::string DumpHeader;  // -D: every response head goes to this file ("-": standard output)
  bool Include = false, Silent = false, ShowError = false, Fail = false, Follow = false;
  bool Insecure = false, Compressed = false, Verbose = false;
  // The protocol: --http1.1 forces HTTP/1.1; --http2-prior-knowledge makes http:// HTTP/2
  // without asking; over TLS ALPN chooses (as in curl, also with prior knowledge) unless
  // Http2Only (halyard load) offers h2 alone.
  bool Http11 = false, PriorKnowledge = false, Http2Only = false;
  // -Z: origins at once (they are anyway); --parallel-max: at most this many at a time.
  bool Parallel = false;
  int ParallelMax = 50;
  // --retry: tries after a transient failure (refused, time-out, 5xx on idempotent methods).
  int Retry = 0;
  long RetryDelayMs = 0;  // --retry-delay; 0: one second, doubling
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
  // -b FILE (a -b without '='; a missing file is skipped, as curl does) and -c FILE: the
  // Session's cookie jar is used, loaded from those files and written to -c's after the
  // transfers.
  std::vector<std::string> CookieFiles;
  std::string CookieJar;
  // client certificates, TLS controls, given addresses, proxies from the environment
  std::string Cert, Key, KeyPassword, PinnedPubKey;  // --cert FILE[:PASSWORD], --key, --pass
  std::string TLSMin;                 // --tlsv1.2, --tlsv1.3: "1.2", "1.3" ("" for any)
  std::vector<std::string> Resolve;   // --resolve HOST:PORT:ADDRESS (repeatable)
  bool ProxySet = false;              // -x given (-x "": no proxy, not the environment's)
  std::string NoProxy;                // --noproxy LIST
  bool NoProxySet = false;
  std::string UnixSocket;             // --unix-socket PATH
  // -G, -F, --digest and the retry options beyond --retry and --retry-delay.
  bool Get = false;  // -G: the -d data goes into each URL's query, sent with GET
  // -F parts: a value (Value), a file sent as it is read (File), with their ;type= and
  // ;filename= (name=<file was read into Value).
  struct TFormPart {
    std::string Name, Value, File, Type, Filename;
  };
  std::vector<TFormPart> Form;
  bool Digest = false;          // -u's credentials answer a Digest challenge
  bool RetryAllErrors = false;  // --retry-all-errors
  long RetryMaxTimeMs = 0;      // --retry-max-time; 0: no bound
};

// Parses the arguments after "fetch"; raises EUsageError.
TFetchArgs ParseFetchArgs(const std::vector<std::string>& aArgs);

struct TParsedURL {
  std::string Scheme, Host, Path;  // Host without brackets; Path with query, at least "/"
  int Port = 0;
};
// Splits an http or https URL (no scheme: http); raises EUsageError for anything else.
TParsedURL ParseFetchURL(const std::string& aURL);
// aText in lower case (ASCII).
inline std::string Lower(std::string aText) {
  for (char& c : aText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return aText;
}
// "scheme://host:port" of a parsed URL, the host in lower case: what one connection serves.
std::string OriginOf(const TParsedURL& aURL);
// The URL as the component needs it: scheme, host, explicit port, path.
std::string ToComponentURL(const std::string& aURL);
// The file the n-th URL's body goes to ("" for standard output).
std::string OutputFileFor(const TFetchArgs& aArgs, size_t aIndex);
// Whether aURL holds an octet no URL carries as it is (a control character, a space, DEL):
// such a URL is refused as malformed (3, as curl), not sent with the caller's lines in it.
bool URLHasBadOctets(const std::string& aURL);
// Parses a SECONDS value (fractions allowed) into milliseconds.
long ParseSecondsMs(const std::string& aOption, const std::string& aText);
