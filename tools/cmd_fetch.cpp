// halyard fetch [options] URL...: a curl-like client over the HTTP/2 client component. URLs of
// one origin share one connection as concurrent streams; bodies stream to their files or to
// standard output in the order of the URLs. Exit statuses follow curl's.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "http2/engine/qelHTTP2_Huffman.h"
#include "platform/Dispatch.h"
#include "tls/IdSSLOpenSSLHeaders.h"
#include "tools/Command.h"
#include "tools/fetch_args.h"
#include "tools/fetch_client.h"
#include "tools/fetch_http1.h"

namespace {

const char kUsage[] =
    "usage: halyard fetch [options] URL...\n"
    "  fetches URLs as curl does: https over HTTP/2 when the server chooses h2 by ALPN, else\n"
    "  HTTP/1.1; http over HTTP/1.1. URLs of one server share one connection (concurrent\n"
    "  streams over HTTP/2, one after another over HTTP/1.1); servers are fetched at once.\n"
    "  Bodies go to standard output in URL order unless an -o or -O belongs to the URL (the\n"
    "  n-th -o/-O to the n-th URL).\n"
    "  -X METHOD                request method\n"
    "  -H 'name: value'         extra request header (repeatable)\n"
    "  -d DATA, --data-binary DATA, --data-raw DATA\n"
    "                           request body (POST unless -X); @FILE reads FILE (-d drops\n"
    "                           line breaks); several are joined with '&'\n"
    "  -T FILE, --upload-file FILE\n"
    "                           PUT (unless -X) FILE as the body, read as it is sent (a URL\n"
    "                           ending in '/' gets FILE's name); -T - reads standard input\n"
    "  -I, --head               HEAD request\n"
    "  -o FILE, -O              write the body to FILE / to the URL's file name\n"
    "  -i, --include            response headers before the body\n"
    "  -s, --silent / -S, --show-error\n"
    "                           no progress bar and no error message / errors even with -s\n"
    "  -f, --fail               exit 22 (no body) for status 400 and above\n"
    "  -L, --location           follow 301, 302, 303, 307 and 308, also to other servers (20 "
    "hops)\n"
    "                           to http and https only; -u, --oauth2-bearer, -b and -H\n"
    "                           Authorization/Cookie stay with the first URL's server\n"
    "  --location-trusted       -L, sending those to every server\n"
    "  --max-redirs N           at most N hops with -L (exit 47 past them; -1: no limit)\n"
    "  -k, --insecure           do not verify the server's certificate\n"
    "  --cacert FILE            trust the CA certificates in FILE alone, as curl does\n"
    "  -m, --max-time SECONDS   give up after this long (exit 28)\n"
    "  --connect-timeout SECONDS\n"
    "  -A, --user-agent TEXT    -u, --user USER:PASSWORD (Basic, when the server asks)\n"
    "  --oauth2-bearer TOKEN    -b, --cookie 'name=value; ...'\n"
    "  --compressed             ask for gzip and deflate and decode them\n"
    "  --json DATA              POST DATA (@FILE reads FILE) as JSON, asking for JSON; several\n"
    "                           are joined as they are\n"
    "  -w, --write-out FORMAT   after each transfer (@FILE reads FORMAT from FILE); %{http_code}\n"
    "                           %{http_version} %{size_download} %{size_header} %{size_upload}\n"
    "                           %{speed_download} %{num_connects} %{num_redirects}\n"
    "                           %{time_connect} %{time_appconnect} %{time_starttransfer}\n"
    "                           %{time_total} %{url} %{url_effective} %{remote_ip}\n"
    "                           %{remote_port} %{exitcode} %{errormsg} %{content_type}, \\n\n"
    "  -v, --verbose            the protocol chosen and why, the TLS outcome, and every frame\n"
    "                           with its payload (HTTP/2) or the heads (HTTP/1.1) on stderr\n"
    "  --http1.1                HTTP/1.1 only (one request after another per server)\n"
    "  --http2                  HTTP/2 where the server chooses it by ALPN (the default)\n"
    "  --http2-prior-knowledge  HTTP/2 without asking over http:// (ALPN still asks over TLS)\n"
    "  -Z, --parallel           servers at once (always so)   --parallel-max N (default 50)\n"
    "  --retry N                try again after a refused connection, a time-out or a 5xx\n"
    "                           answer to GET/HEAD/PUT/DELETE/OPTIONS, 1 s later, doubling\n"
    "  --retry-delay SECONDS    wait this long before each retry instead\n"
    "  --tls-provider openssl|gnutls\n"
    "  -x, --proxy [http://|socks5h://|socks4://]HOST:PORT   --socks4 HOST:PORT\n"
    "  --socks5-hostname HOST:PORT   --proxy-user USER:PASSWORD\n"
    "  --limit-rate RATE[k|m|g] (bytes per second)   --trace-file FILE (raw octets)\n"
    "  -h, --help               this text\n"
    "exit status as curl's: 0 a response arrived, 22 -f and status >= 400, 6 host not found,\n"
    "7 connection failed, 28 time-out, 35 TLS handshake, 60 certificate not trusted, 16 HTTP/2\n"
    "connection error, 92 stream reset, 23 writing output failed, 2 bad usage, 47 too many\n"
    "redirects, 1 redirect to another protocol, 52 empty reply (also an answer in HTTP/1.1 to\n"
    "--http2-prior-knowledge); over HTTP/1.1 also 8 not an HTTP answer, 18 body cut short,\n"
    "56 receive failure, 61 bad compressed body.\n";

// ------------------------------------------------------------------ output

ssize_t WriteAll(int aFd, const void* aData, size_t aLength) {
  const char* p = static_cast<const char*>(aData);
  size_t left = aLength;
  while (left > 0) {
    const ssize_t n = ::write(aFd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(aLength);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct THttp1Worker;

// One URL's transfer, from the first request to its last response (after redirects).
struct TTransfer {
  int Index = 0;
  std::string URL, FirstURL;
  Th2Methods Method = h2meGet;
  std::string MethodName;
  bool HasBody = false;
  std::string OutFile;  // empty: standard output
  int Fd = -1;
  TFetchClient* Client = nullptr;
  THttp1Worker* Worker = nullptr;  // over HTTP/1.1: the origin's client that runs it
  bool Http1 = false;
  // --retry: tries left, the wait before the next one, and when it goes out (while waiting
  // the transfer belongs to no client, so the last try's late events find nothing).
  int RetriesLeft = 0;
  long RetryDelayMs = 1000;
  bool RetryWaiting = false;
  TFetchClock::time_point RetryAt{};
  // the response being received
  bool Discard = false;
  bool Redirecting = false;
  int Status = 0;
  std::string Location, ContentType;
  int64_t Expected = -1;
  std::unique_ptr<z_stream> Inflate;
  int AuthTries = 0;
  int NotSentTries = 0;  // queued again because a connection ended before writing it
  // On a server other than the first URL's: the caller's credentials stay behind.
  bool Anonymous = false;
  // results
  bool Started = false, Done = false;
  int64_t Size = 0;
  // Hops before the request in flight: -L's, and those the connection followed within the
  // earlier requests. The request in flight adds the same-server 302s followed for it.
  int Redirects = 0;
  int RequestRedirects = 0;
  int Connects = 0;        // connections made for this transfer
  int64_t HeaderSize = 0;  // the headers of every response, as curl counts them
  int64_t BodySize = 0;    // of the request's body, each time it is sent
  int64_t Uploaded = 0;
  std::string RemoteIP;
  int RemotePort = 0;
  int Exit = 0;
  std::string Error;
  double TimeConnect = 0, TimeAppConnect = 0, TimeStartTransfer = 0, TimeTotal = 0;
  // standard-output text waiting for the transfers before it
  std::string Pending;
  FILE* Spill = nullptr;
  int64_t SpillSize = 0;
};

// An origin fetched over HTTP/1.1: its client, and its transfers waiting for their turn on
// the one connection (run on a thread of its own).
struct THttp1Worker {
  std::unique_ptr<TFetchHttp1Origin> Origin;
  std::deque<int> Waiting;
  bool Running = false;
  std::string PeerIP;  // of its latest connection
  int PeerPort = 0;
};

class TFetch : public TFetchHttp1Events {
 public:
  explicit TFetch(const TFetchArgs& aArgs);
  int Run();

 private:
  // over HTTP/1.1 (under FLock)
  void QueueHttp1(TTransfer& t);
  void RunHttp1(THttp1Worker* aWorker);
  void FallBackToHttp1(TFetchClient* aClient);
  TTransfer* Http1Transfer(int aTag);
  void H1Connected(int aTag, const std::string& aIP, int aPort) override;
  void H1Head(int aTag, int aStatus, const std::string& aHead, const std::string& aContentType,
              int64_t aLength) override;
  bool H1Body(int aTag, const char* aData, size_t aLength) override;
  void H1Done(int aTag, const TFetchHttp1Result& aResult) override;

  TFetchClient* ClientFor(const std::string& aURL, bool aAnonymous = false);
  // The client's events for the transfers' responses, and for its connection.
  void WatchTransfers(TFetchClient* aClient);
  void WatchConnection(TFetchClient* aClient, bool aAnonymous);
  void Queue(TTransfer& t);
  // Run's steps: the transfers, the hops to send, the time-out, stalled clients, the statuses.
  void AddTransfers();
  // Starts the transfers of the next servers while fewer than --parallel-max are busy.
  void StartOrigins(std::unique_lock<std::mutex>& aLock);
  void QueueRedirects(std::unique_lock<std::mutex>& aLock);
  void TimeOut();  // under FLock
  void FailStalled(std::map<TFetchClient*, int>& aIdleTicks, std::unique_lock<std::mutex>& aLock);
  int ReportFailures();  // under FLock
  // hooks (reading threads; under FLock)
  void OnHeaders(TTransfer& t, TqelHTTP2_StreamResponse* aStream);
  // OnHeaders' steps: the response's fields and its head as curl shows it; a same-server 302
  // the component follows, and -L's hops (false: the transfer ended, or its hop is taken).
  std::string ReadHead(TTransfer& t, TqelHTTP2_Frame_Headers* h, std::string& aEncoding,
                       std::string& aAuthenticate);
  bool FollowWithinServer(TTransfer& t, const std::string& aHead, int aRedirects);
  bool FollowLocation(TTransfer& t, int aRedirects);
  void FailRedirects(TTransfer& t);
  void OnBody(TTransfer& t, const uint8_t* aData, size_t aLength);
  bool OnDone(TTransfer& t);
  void Fail(TTransfer& t, const std::string& aMessage, int aExit);
  // --retry: whether a 5xx answer would be tried again; and whether a failure (exit status,
  // message, or an HTTP status) is tried again, which then waits for its turn (under FLock).
  bool RetriesStatus(const TTransfer& t, int aStatus) const;
  bool Retry(TTransfer& t, int aExit, const std::string& aMessage, int aStatus = 0);
  void QueueRetries(std::unique_lock<std::mutex>& aLock);
  void FailClient(TFetchClient* aClient, const std::string& aMessage, int aExit);
  void Finish(TTransfer& t);
  // output in URL order
  void Emit(TTransfer& t, const char* aData, size_t aLength, bool aToStdout);
  void EmitStdout(TTransfer& t, const char* aData, size_t aLength);
  void FlushHead();
  void Progress(TTransfer& t, bool aLast);
  std::string WriteOut(const TTransfer& t);
  void Wake();

  const TFetchArgs& A;
  TFetchClock::time_point FStart;
  std::mutex FLock;
  std::condition_variable FWake;
  std::vector<std::unique_ptr<TTransfer>> FTransfers;
  const TFetchArgs FAnonymous;  // the options for servers the first URL did not name
  std::map<std::string, std::unique_ptr<TFetchClient>> FClients;  // by origin
  std::map<TFetchClient*, std::string> FClientOrigins;
  std::map<std::string, std::unique_ptr<THttp1Worker>> FWorkers;  // by origin
  std::set<std::string> FHttp1Origins;  // servers that chose HTTP/1.1 by ALPN
  std::map<TFetchClient*, bool> FDown;  // clients that connected (true: disconnected now)
  // When each client last showed progress (a request queued, a response's parts, its end).
  std::map<TFetchClient*, TFetchClock::time_point> FLastActivity;
  std::vector<TTransfer*> FRedirects;  // to queue (again) on the main thread
  // The URLs by server, in the order the servers first appear; those before FNextOrigin
  // have started.
  std::vector<std::vector<TTransfer*>> FOrigins;
  size_t FNextOrigin = 0;
  bool FTimedOut = false;  // -m is over: nothing is tried again
  size_t FHead = 0;        // first transfer whose standard output is not complete
  int FOpen = 0;
  bool FProgressShown = false;
  TFetchClock::time_point FLastProgress{};
};

// The options for a server the first URL did not name: no credentials and no cookies of the
// caller's (curl's rule without --location-trusted).
TFetchArgs WithoutCredentials(const TFetchArgs& aArgs) {
  TFetchArgs r = aArgs;
  r.User.clear();
  r.Bearer.clear();
  r.Cookies.clear();
  std::erase_if(r.Headers, [](const std::string& h) {
    const std::string name = Lower(h.substr(0, h.find(':')));
    return name == "authorization" || name == "cookie" || name == "proxy-authorization";
  });
  return r;
}

TFetch::TFetch(const TFetchArgs& aArgs)
    : A(aArgs), FStart(TFetchClock::now()), FAnonymous(WithoutCredentials(aArgs)) {}

TFetchClient* TFetch::ClientFor(const std::string& aURL, bool aAnonymous) {
  const TParsedURL u = ParseFetchURL(aURL);
  const std::string origin = OriginOf(u);
  auto& slot = FClients[aAnonymous ? origin + " anonymous" : origin];
  if (slot) return slot.get();
  auto c = std::make_unique<TFetchClient>();
  TFetchClient* client = c.get();
  ConfigureClient(*client, aAnonymous ? FAnonymous : A, u);
  if (A.Verbose) client->SetTrace(FStart);
  client->SetMeasureHeads(true);
  WatchTransfers(client);
  WatchConnection(client, aAnonymous);
  slot = std::move(c);
  {
    std::lock_guard<std::mutex> lock(FLock);
    FClientOrigins[client] = origin;
  }
  return client;
}

void TFetch::WatchTransfers(TFetchClient* client) {
  client->Hooks.Headers = [this, client](int aTag, TqelHTTP2_StreamResponse* s) {
    std::lock_guard<std::mutex> lock(FLock);
    FLastActivity[client] = TFetchClock::now();
    TTransfer& t = *FTransfers[aTag];
    if (t.Client == client && !t.Done) OnHeaders(t, s);
  };
  client->Hooks.Body = [this, client](int aTag, const TIdBytes& b) {
    std::lock_guard<std::mutex> lock(FLock);
    TTransfer& t = *FTransfers[aTag];
    if (t.Client == client && !t.Done) OnBody(t, b.data(), b.size());
  };
  client->Hooks.Done = [this, client](int aTag, TqelHTTP2_StreamResponse*) {
    std::lock_guard<std::mutex> lock(FLock);
    FLastActivity[client] = TFetchClock::now();
    TTransfer& t = *FTransfers[aTag];
    if (t.Client != client || t.Done) return true;
    return OnDone(t);
  };
  client->Hooks.NewConnection = [this, client](int aTag) {
    std::lock_guard<std::mutex> lock(FLock);
    TTransfer& t = *FTransfers[aTag];
    if (t.Client != client || t.Done) return;
    auto since = [&](TFetchClock::time_point p) {
      return p == TFetchClock::time_point{} ? 0.0
                                            : std::chrono::duration<double>(p - FStart).count();
    };
    ++t.Connects;
    t.TimeConnect = since(client->ConnectedAt);
    t.TimeAppConnect = client->TLS() ? since(client->AppConnectedAt) : 0.0;
  };
  client->Hooks.Sent = [this, client](int aTag) {
    std::lock_guard<std::mutex> lock(FLock);
    TTransfer& t = *FTransfers[aTag];
    if (t.Client == client) t.Uploaded += t.BodySize;
  };
}

void TFetch::WatchConnection(TFetchClient* client, bool aAnonymous) {
  client->Hooks.Failed = [this, client](int aTag, const std::string& m, int e) {
    std::lock_guard<std::mutex> lock(FLock);
    if (aTag < 0) {
      FailClient(client, m, e);
      return;
    }
    TTransfer& t = *FTransfers[aTag];
    if (t.Client == client && !t.Done) Fail(t, m, e);
  };
  // The server never saw it (a connection ended before its turn): it goes on the next
  // connection, as curl sends a request again on a new one, a bounded number of times.
  client->Hooks.NotSent = [this, client](int aTag, const std::string& m, int e) {
    std::lock_guard<std::mutex> lock(FLock);
    TTransfer& t = *FTransfers[aTag];
    if (t.Client != client || t.Done) return;
    if (t.NotSentTries >= TqelHTTP2CLient_Base::kMaxResends) {
      Fail(t, m, e);
      return;
    }
    ++t.NotSentTries;
    FRedirects.push_back(&t);
    Wake();
  };
  client->OnException = [this, client](TqelTCPConnection*, const std::exception& E) {
    if (dynamic_cast<const EFetchChoseHttp1*>(&E)) {
      std::lock_guard<std::mutex> lock(FLock);
      FallBackToHttp1(client);
      return;
    }
    std::string message;
    const int code =
        ConnectFailureExit(E, client->CertificateProblem(), message, A.Insecure ? "" : A.CAFile);
    std::lock_guard<std::mutex> lock(FLock);
    FailClient(client, message, code);
  };
  client->OnHTTP2Disconnect = [this, client](TObject*, TqelHTTP2ConnectionClient*) {
    std::lock_guard<std::mutex> lock(FLock);
    FDown[client] = true;
    Wake();
  };
  client->OnHTTP2Connect = [this, client](TObject*, TqelHTTP2ConnectionClient*) {
    std::lock_guard<std::mutex> lock(FLock);
    FDown[client] = false;
  };
  client->OnHTTP2Authorization = [this, aAnonymous](TObject*, TqelHTTP2ConnectionClient*,
                                                    const std::string&, const std::string&,
                                                    std::string& aUser, std::string& aPassword,
                                                    std::string&, bool&) {
    if (aAnonymous) return;
    const size_t colon = A.User.find(':');
    aUser = A.User.substr(0, colon);
    aPassword = colon == std::string::npos ? "" : A.User.substr(colon + 1);
  };
}

void TFetch::Queue(TTransfer& t) {
  const TParsedURL u = ParseFetchURL(t.URL);
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FetchOverHttp1(A, u) || FHttp1Origins.count(OriginOf(u))) {
      QueueHttp1(t);
      return;
    }
  }
  TFetchClient* client = ClientFor(t.URL, t.Anonymous);
  t.Client = client;
  // The component shares the body: a file is read as the windows open, never whole.
  std::shared_ptr<TStream> body;
  if (t.HasBody && !A.UploadFile.empty()) {
    try {
      body = std::make_shared<TFileStream>(A.UploadFile,
                                           static_cast<uint16_t>(fmOpenRead | fmShareDenyNone));
    } catch (const std::exception& E) {
      std::lock_guard<std::mutex> lock(FLock);
      Fail(t, E.what(), 26);
      Wake();
      return;
    }
  } else if (t.HasBody) {
    body = std::make_shared<TSharedTextStream>(A.Body);  // shared, not copied
  }
  {
    std::lock_guard<std::mutex> lock(FLock);
    t.BodySize = body ? body->Size() : 0;
  }
  client->Queue(t.Index, t.Method, ToComponentURL(t.URL), std::move(body));
}

// --- over HTTP/1.1

void TFetch::QueueHttp1(TTransfer& t) {
  const TParsedURL u = ParseFetchURL(t.URL);
  const std::string origin = OriginOf(u);
  auto& w = FWorkers[t.Anonymous ? origin + " anonymous" : origin];
  if (!w) {
    w = std::make_unique<THttp1Worker>();
    w->Origin = std::make_unique<TFetchHttp1Origin>(t.Anonymous ? FAnonymous : A, *this);
    if (A.Verbose && A.Http11)
      std::fputs("* using HTTP/1.1 (--http1.1)\n", stderr);
    else if (A.Verbose && u.Scheme == "http")
      std::fputs("* using HTTP/1.1 for http:// (use --http2-prior-knowledge for HTTP/2)\n", stderr);
  }
  t.Client = nullptr;
  t.Worker = w.get();
  t.Http1 = true;
  w->Waiting.push_back(t.Index);
  if (w->Running) return;
  w->Running = true;
  std::thread([this, worker = w.get()] { RunHttp1(worker); }).detach();
}

// The origin's transfers one after another over its connection; the thread ends when none
// waits (a later one starts it again).
void TFetch::RunHttp1(THttp1Worker* aWorker) {
  std::unique_lock<std::mutex> lock(FLock);
  while (!aWorker->Waiting.empty()) {
    const int tag = aWorker->Waiting.front();
    aWorker->Waiting.pop_front();
    TTransfer& t = *FTransfers[tag];
    if (t.Done || t.Worker != aWorker) continue;
    const std::string url = t.URL;
    const std::string method =
        !t.MethodName.empty() ? t.MethodName : H2MethodNames[static_cast<size_t>(t.Method)];
    const bool hasBody = t.HasBody;
    t.RemoteIP = aWorker->PeerIP;  // a kept connection's
    t.RemotePort = aWorker->PeerPort;
    lock.unlock();
    aWorker->Origin->Exchange(tag, url, method, hasBody);
    lock.lock();
  }
  aWorker->Running = false;
  Wake();
}

// The server chose HTTP/1.1 by ALPN before any request was written: the client's transfers
// go to the origin's HTTP/1.1 client, as do later ones for that server.
void TFetch::FallBackToHttp1(TFetchClient* aClient) {
  FHttp1Origins.insert(FClientOrigins[aClient]);
  FDown.erase(aClient);
  for (auto& t : FTransfers)
    if (t->Client == aClient && !t->Done) QueueHttp1(*t);
}

TTransfer* TFetch::Http1Transfer(int aTag) {
  TTransfer& t = *FTransfers[aTag];
  return t.Done || !t.Http1 ? nullptr : &t;
}

void TFetch::H1Connected(int aTag, const std::string& aIP, int aPort) {
  std::lock_guard<std::mutex> lock(FLock);
  TTransfer* t = Http1Transfer(aTag);
  if (!t) return;
  ++t->Connects;
  t->TimeConnect = SecondsSince(FStart);
  t->TimeAppConnect = ParseFetchURL(t->URL).Scheme == "https" ? t->TimeConnect : 0.0;
  t->RemoteIP = t->Worker->PeerIP = aIP;
  t->RemotePort = t->Worker->PeerPort = aPort;
}

void TFetch::H1Head(int aTag, int aStatus, const std::string& aHead,
                    const std::string& aContentType, int64_t aLength) {
  std::lock_guard<std::mutex> lock(FLock);
  TTransfer* t = Http1Transfer(aTag);
  if (!t) return;
  if (!t->Started) {
    t->Started = true;
    t->TimeStartTransfer = SecondsSince(FStart);
  }
  t->Status = aStatus;
  t->ContentType = aContentType;
  t->Expected = aLength;  // for the progress bar
  t->HeaderSize += static_cast<int64_t>(aHead.size());
  t->Discard = (A.Fail && aStatus >= 400) || RetriesStatus(*t, aStatus);
  if (A.Include && !t->Discard) Emit(*t, aHead.data(), aHead.size(), t->OutFile.empty());
}

bool TFetch::H1Body(int aTag, const char* aData, size_t aLength) {
  std::lock_guard<std::mutex> lock(FLock);
  TTransfer* t = Http1Transfer(aTag);
  if (!t) return false;  // over (the time limit): the exchange ends
  if (t->Discard) return true;
  Emit(*t, aData, aLength, t->OutFile.empty());
  t->Size += static_cast<int64_t>(aLength);
  Progress(*t, false);
  return !t->Done;
}

void TFetch::H1Done(int aTag, const TFetchHttp1Result& r) {
  std::lock_guard<std::mutex> lock(FLock);
  TTransfer* t = Http1Transfer(aTag);
  if (!t) return;
  t->URL = r.URL;
  t->Redirects += r.Redirects;  // after the hops an HTTP/2 server answered, if any
  t->Uploaded = r.Uploaded;
  if (r.Exit != 0)
    Fail(*t, r.Error, r.Exit);
  else if (Retry(*t, 0, "", t->Status))
    return;
  else if (A.Fail && t->Status >= 400)
    Fail(*t, "The requested URL returned error: " + std::to_string(t->Status), 22);
  else
    Finish(*t);
}

// --- hooks

void TFetch::FailRedirects(TTransfer& t) {
  Fail(t, "Maximum (" + std::to_string(A.MaxRedirs) + ") redirects followed", 47);
}

std::string TFetch::ReadHead(TTransfer& t, TqelHTTP2_Frame_Headers* h, std::string& aEncoding,
                             std::string& aAuthenticate) {
  std::string head = "HTTP/2 " + std::to_string(t.Status) + "\r\n";
  if (h) {
    const TStringList& lines = h->Headers();
    for (int i = 0; i < lines.Count(); ++i) {
      const std::string name = lines.Names(i);
      const std::string value = lines.ValueFromIndex(i);
      if (name == "location")
        t.Location = value;
      else if (name == "content-type")
        t.ContentType = value;
      else if (name == "content-encoding")
        aEncoding = Lower(value);
      else if (name == "www-authenticate")
        aAuthenticate = value;
      else if (name == "content-length")
        t.Expected = std::atoll(value.c_str());
      if (!name.empty() && name[0] != ':') head += name + ": " + value + "\r\n";
    }
  }
  head += "\r\n";
  return head;
}

bool TFetch::FollowWithinServer(TTransfer& t, const std::string& aHead, int aRedirects) {
  if (t.Status != 302 || t.Location.empty()) return false;
  // A 302 within the same server is followed by the component itself: only its headers
  // are shown, and it counts as a redirect.
  const std::string next = ResolveURL(t.URL, t.Location);
  const TParsedURL from = ParseFetchURL(t.URL);
  TParsedURL to;
  try {
    to = ParseFetchURL(next);
  } catch (...) {
  }
  if (to.Host != from.Host || to.Port != from.Port || to.Scheme != from.Scheme) return false;
  if (aRedirects >= A.MaxRedirs) {
    FailRedirects(t);
    return true;
  }
  t.Discard = true;  // the next stream counts this hop
  t.URL = next;
  if (A.Include) Emit(t, aHead.data(), aHead.size(), t.OutFile.empty());
  return true;
}

bool TFetch::FollowLocation(TTransfer& t, int aRedirects) {
  const bool redirect =
      t.Status == 301 || t.Status == 302 || t.Status == 303 || t.Status == 307 || t.Status == 308;
  if (!A.Follow || !redirect || t.Location.empty()) return true;
  // Only http and https are followed; a loop or a long chain ends at the limit.
  const std::string next = ResolveURL(t.URL, t.Location);
  const std::string scheme = Lower(next.substr(0, next.find("://")));
  if (scheme != "http" && scheme != "https") {
    Fail(t, "Unsupported protocol \"" + scheme + "\" in the redirect to " + next, 1);
    return false;
  }
  if (aRedirects >= A.MaxRedirs) {
    FailRedirects(t);
    return false;
  }
  t.Redirecting = true;
  t.Discard = true;
  return true;
}

void TFetch::OnHeaders(TTransfer& t, TqelHTTP2_StreamResponse* aStream) {
  if (!t.Started) {
    t.Started = true;
    t.TimeStartTransfer = SecondsSince(FStart);
  }
  TqelHTTP2_Frame_Headers* h = aStream->Frame_Headers();
  t.Status = h ? h->Status() : 0;
  t.RequestRedirects = aStream->HasRequest() ? aStream->Request().Redirects() : 0;
  const int redirects = t.Redirects + t.RequestRedirects;
  // The connection followed same-server 302s for this request: the answer is the last hop's.
  if (t.RequestRedirects > 0) t.URL = ResolveURL(t.URL, aStream->Request().URL());
  if (redirects > A.MaxRedirs) {
    FailRedirects(t);
    return;
  }
  t.Location.clear();
  t.ContentType.clear();
  t.Expected = -1;
  t.Inflate.reset();
  t.Discard = false;
  t.Redirecting = false;
  std::string encoding, authenticate;
  const std::string head = ReadHead(t, h, encoding, authenticate);
  t.HeaderSize += static_cast<int64_t>(head.size()) + 1;  // curl's status line ends in a space
  t.HeaderSize += t.Client->HiddenHeadSize(aStream);
  if (FollowWithinServer(t, head, redirects) || !FollowLocation(t, redirects)) return;
  if (t.Status == 401 && !A.User.empty() && !t.Anonymous && t.AuthTries == 0 &&
      authenticate.compare(0, 5, "Basic") == 0) {
    t.Discard = true;  // answered by the authorization event with a second request
    return;
  }
  if ((A.Fail && t.Status >= 400) || RetriesStatus(t, t.Status)) {
    t.Discard = true;
    return;
  }
  if (A.Include) Emit(t, head.data(), head.size(), t.OutFile.empty());
  if (!t.Discard && A.Compressed && (encoding == "gzip" || encoding == "deflate")) {
    t.Inflate = std::make_unique<z_stream>();
    std::memset(t.Inflate.get(), 0, sizeof(z_stream));
    inflateInit2(t.Inflate.get(), 15 + 32);  // zlib or gzip wrapper, found by its header
  }
}

void TFetch::OnBody(TTransfer& t, const uint8_t* aData, size_t aLength) {
  if (t.Discard || aLength == 0) return;
  if (!t.Inflate) {
    Emit(t, reinterpret_cast<const char*>(aData), aLength, t.OutFile.empty());
    t.Size += static_cast<int64_t>(aLength);
  } else {
    z_stream& z = *t.Inflate;
    z.next_in = const_cast<Bytef*>(aData);
    z.avail_in = static_cast<uInt>(aLength);
    char out[65536];
    while (z.avail_in > 0) {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof(out);
      const int rc = inflate(&z, Z_NO_FLUSH);
      const size_t produced = sizeof(out) - z.avail_out;
      if (produced) {
        Emit(t, out, produced, t.OutFile.empty());
        t.Size += static_cast<int64_t>(produced);
      }
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        Fail(
            t,
            "Error while processing content unencoding: " + std::string(z.msg ? z.msg : "bad data"),
            61);
        return;
      }
      if (rc == Z_BUF_ERROR && produced == 0) break;
    }
  }
  Progress(t, false);
}

bool TFetch::OnDone(TTransfer& t) {
  if (t.Status == 401 && !A.User.empty() && !t.Anonymous && t.AuthTries == 0 && t.Discard &&
      !t.Redirecting) {
    ++t.AuthTries;
    return false;
  }
  if (t.Inflate) {
    inflateEnd(t.Inflate.get());
    t.Inflate.reset();
  }
  if (t.Redirecting) {
    // The next hop: 303 (and 301/302 after POST) turn into GET, 307 and 308 keep everything.
    t.URL = ResolveURL(t.URL, t.Location);
    t.Anonymous =
        !A.LocationTrusted && OriginOf(ParseFetchURL(t.URL)) != OriginOf(ParseFetchURL(t.FirstURL));
    if (t.Status == 303 || ((t.Status == 301 || t.Status == 302) && t.Method == h2mePost)) {
      if (t.Method != h2meHead) t.Method = h2meGet;
      t.HasBody = false;
      t.MethodName.clear();
    }
    t.Redirects += t.RequestRedirects + 1;
    t.RequestRedirects = 0;
    FRedirects.push_back(&t);
    Wake();
    return true;
  }
  if (Retry(t, 0, "", t.Status)) return true;
  if (A.Fail && t.Status >= 400) {
    Fail(t, "The requested URL returned error: " + std::to_string(t.Status), 22);
    return true;
  }
  Finish(t);
  return true;
}

bool TFetch::RetriesStatus(const TTransfer& t, int aStatus) const {
  const std::string method =
      !t.MethodName.empty() ? t.MethodName : H2MethodNames[static_cast<size_t>(t.Method)];
  const bool idempotent = method == "GET" || method == "HEAD" || method == "PUT" ||
                          method == "DELETE" || method == "OPTIONS" || method == "TRACE";
  return t.RetriesLeft > 0 && !FTimedOut && aStatus >= 500 && aStatus <= 599 && idempotent;
}

bool TFetch::Retry(TTransfer& t, int aExit, const std::string& aMessage, int aStatus) {
  if (t.Done || t.RetriesLeft <= 0 || FTimedOut) return false;
  const char* problem = nullptr;
  if (aStatus != 0)
    problem = RetriesStatus(t, aStatus) ? "HTTP error" : nullptr;
  else if (aExit == 7 && aMessage.find("refused") != std::string::npos)
    problem = "connection refused";  // nothing was sent
  else if (aExit == 28 && RetriesStatus(t, 500))
    problem = "timeout";  // idempotent methods only: the request may have been processed
  if (!problem) return false;
  // curl's words, counting the retry about to be made among those left
  if (!A.Silent)
    std::fprintf(stderr, "Warning: Problem : %s. Will retry in %ld seconds. %d retries left.\n",
                 problem, (t.RetryDelayMs + 999) / 1000, t.RetriesLeft);
  --t.RetriesLeft;
  if (t.Inflate) {
    inflateEnd(t.Inflate.get());
    t.Inflate.reset();
  }
  if (t.Fd >= 0) {  // the next try writes the file afresh
    ::close(t.Fd);
    t.Fd = -1;
  }
  t.RetryAt = TFetchClock::now() + std::chrono::milliseconds(t.RetryDelayMs);
  if (A.RetryDelayMs == 0) t.RetryDelayMs *= 2;
  t.RetryWaiting = true;
  t.Client = nullptr;
  t.Worker = nullptr;
  t.Http1 = false;
  Wake();
  return true;
}

// Transfers whose wait is over start again from their first URL.
void TFetch::QueueRetries(std::unique_lock<std::mutex>& aLock) {
  std::vector<TTransfer*> due;
  const auto now = TFetchClock::now();
  for (auto& t : FTransfers)
    if (t->RetryWaiting && !t->Done && now >= t->RetryAt) due.push_back(t.get());
  for (TTransfer* t : due) {
    t->RetryWaiting = false;
    t->URL = t->FirstURL;
    t->Method = A.Method;
    t->MethodName = A.MethodName;
    t->HasBody = A.HasBody;
    t->Anonymous = false;
    t->Status = 0;
    t->Size = 0;
    t->Redirects = t->RequestRedirects = 0;
    t->Discard = t->Redirecting = false;
    t->AuthTries = 0;
  }
  if (due.empty()) return;
  aLock.unlock();
  for (TTransfer* t : due) Queue(*t);
  aLock.lock();
}

void TFetch::Fail(TTransfer& t, const std::string& aMessage, int aExit) {
  if (t.Done || Retry(t, aExit, aMessage)) return;
  if (t.Inflate) {
    inflateEnd(t.Inflate.get());
    t.Inflate.reset();
  }
  t.Exit = aExit;
  // One line, whatever the layers below put into their messages.
  t.Error.clear();
  for (size_t i = 0; i < aMessage.size(); ++i) {
    if (aMessage[i] == '\r') continue;
    if (aMessage[i] == '\n') {
      if (i + 1 < aMessage.size()) t.Error += t.Error.empty() || t.Error.back() == '.' ? " " : ": ";
      continue;
    }
    t.Error += aMessage[i];
  }
  Finish(t);
}

void TFetch::FailClient(TFetchClient* aClient, const std::string& aMessage, int aExit) {
  for (auto& t : FTransfers)
    if (t->Client == aClient && !t->Done) Fail(*t, aMessage, aExit);
}

void TFetch::Finish(TTransfer& t) {
  t.Done = true;
  t.TimeTotal = SecondsSince(FStart);
  if (t.Client) t.Client->Peer(t.RemoteIP, t.RemotePort);
  Progress(t, true);
  // An answer without a body still leaves its (empty) file, as curl does.
  if (t.Fd < 0 && t.Exit == 0 && !t.OutFile.empty()) {
    t.Fd = ::open(t.OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (t.Fd < 0) {
      t.Exit = 23;
      t.Error = "Failed to open the file " + t.OutFile + ": " + std::strerror(errno);
    }
  }
  if (!A.WriteOut.empty()) {
    const std::string w = WriteOut(t);
    EmitStdout(t, w.data(), w.size());
  }
  if (t.Fd >= 0) {
    ::close(t.Fd);
    t.Fd = -1;
  }
  --FOpen;
  FlushHead();
  Wake();
}

// --- output

void TFetch::Emit(TTransfer& t, const char* aData, size_t aLength, bool aToStdout) {
  if (aToStdout) {
    EmitStdout(t, aData, aLength);
    return;
  }
  if (t.Fd < 0) {
    t.Fd = ::open(t.OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (t.Fd < 0) {
      Fail(t, "Failed to open the file " + t.OutFile + ": " + std::strerror(errno), 23);
      return;
    }
  }
  if (WriteAll(t.Fd, aData, aLength) < 0)
    Fail(t, "Failure writing output to " + t.OutFile + ": " + std::strerror(errno), 23);
}

void TFetch::EmitStdout(TTransfer& t, const char* aData, size_t aLength) {
  if (static_cast<size_t>(t.Index) == FHead) {
    if (WriteAll(1, aData, aLength) < 0 && !t.Done)
      Fail(t, "Failure writing output to destination", 23);
    return;
  }
  // Waits for the transfers before it; large amounts wait in a temporary file.
  if (!t.Spill && t.Pending.size() + aLength > (8u << 20)) {
    t.Spill = std::tmpfile();
    if (t.Spill) {
      std::fwrite(t.Pending.data(), 1, t.Pending.size(), t.Spill);
      t.SpillSize = static_cast<int64_t>(t.Pending.size());
      std::string().swap(t.Pending);
    }
  }
  if (t.Spill) {
    std::fwrite(aData, 1, aLength, t.Spill);
    t.SpillSize += static_cast<int64_t>(aLength);
  } else {
    t.Pending.append(aData, aLength);
  }
}

void TFetch::FlushHead() {
  while (FHead < FTransfers.size()) {
    TTransfer& t = *FTransfers[FHead];
    if (t.Spill) {
      std::rewind(t.Spill);
      char buffer[65536];
      for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), t.Spill)) > 0;)
        WriteAll(1, buffer, n);
      std::fclose(t.Spill);
      t.Spill = nullptr;
    }
    if (!t.Pending.empty()) {
      WriteAll(1, t.Pending.data(), t.Pending.size());
      std::string().swap(t.Pending);
    }
    if (!t.Done) return;
    ++FHead;
  }
}

void TFetch::Progress(TTransfer& t, bool aLast) {
  if (!A.ProgressBar) return;
  if (!aLast) {
    if (t.Size < (1 << 20) && t.Expected <= (1 << 20)) return;
    const auto now = TFetchClock::now();
    if (now - FLastProgress < std::chrono::milliseconds(250)) return;
    FLastProgress = now;
  } else if (!FProgressShown) {
    return;
  }
  FProgressShown = true;
  const double elapsed = std::max(1e-6, SecondsSince(FStart));
  const double rate = t.Size / elapsed;
  char line[160];
  const double mib = 1024.0 * 1024.0;
  if (t.Expected > 0) {
    const double left = rate > 0 ? (t.Expected - t.Size) / rate : 0;
    std::snprintf(line, sizeof(line), "\r%5.1f%% %8.1f MiB of %.1f MiB  %7.1f MiB/s  %ds left ",
                  100.0 * t.Size / t.Expected, t.Size / mib, t.Expected / mib, rate / mib,
                  static_cast<int>(left + 0.5));
  } else {
    std::snprintf(line, sizeof(line), "\r%8.1f MiB  %7.1f MiB/s ", t.Size / mib, rate / mib);
  }
  std::fputs(line, stderr);
  if (aLast) {
    std::fputs("\n", stderr);
    FProgressShown = false;
  }
}

std::string TFetch::WriteOut(const TTransfer& t) {
  auto seconds = [](double v) {
    char number[32];
    std::snprintf(number, sizeof(number), "%.6f", v);
    return std::string(number);
  };
  return ExpandWriteOut(A.WriteOut, [&](const std::string& name, std::string& out) {
    if (name == "http_code" || name == "response_code") {
      char number[16];
      // Over HTTP/1.1 the status stands once its line arrived, as with curl.
      std::snprintf(number, sizeof(number), "%03d",
                    t.Exit == 0 || t.Exit == 22 || t.Http1 ? t.Status : 0);
      out = number;
    } else if (name == "size_download")
      out = std::to_string(t.Size);
    else if (name == "size_header")
      out = std::to_string(t.HeaderSize);
    else if (name == "size_upload")
      out = std::to_string(t.Uploaded);
    else if (name == "speed_download")
      out = std::to_string(t.TimeTotal > 0 ? static_cast<int64_t>(t.Size / t.TimeTotal) : 0);
    else if (name == "num_connects")
      out = std::to_string(t.Connects);
    else if (name == "num_redirects")
      out = std::to_string(t.Redirects + t.RequestRedirects);
    else if (name == "time_connect")
      out = seconds(t.TimeConnect);
    else if (name == "time_appconnect")
      out = seconds(t.TimeAppConnect);
    else if (name == "time_starttransfer")
      out = seconds(t.TimeStartTransfer);
    else if (name == "time_total")
      out = seconds(t.TimeTotal);
    else if (name == "url")
      out = t.FirstURL;
    else if (name == "url_effective")
      out = t.URL;
    else if (name == "exitcode")
      out = std::to_string(t.Exit);
    else if (name == "errormsg")
      out = t.Error;
    else if (name == "content_type")
      out = t.ContentType;
    else if (name == "http_version")
      out = t.Status == 0 ? "0" : t.Http1 ? "1.1" : "2";
    else if (name == "remote_ip")
      out = t.RemoteIP;
    else if (name == "remote_port")
      out = t.RemotePort > 0 ? std::to_string(t.RemotePort) : "";
    else
      return false;
    return true;
  });
}

void TFetch::Wake() {
  FWake.notify_all();
}

void TFetch::AddTransfers() {
  for (size_t i = 0; i < A.URLs.size(); ++i) {
    auto t = std::make_unique<TTransfer>();
    t->Index = static_cast<int>(i);
    t->URL = t->FirstURL = A.URLs[i];
    t->Method = A.Method;
    t->MethodName = A.MethodName;
    t->HasBody = A.HasBody;
    t->OutFile = OutputFileFor(A, i);
    t->RetriesLeft = A.Retry;
    if (A.RetryDelayMs > 0) t->RetryDelayMs = A.RetryDelayMs;
    FTransfers.push_back(std::move(t));
  }
  FOpen = static_cast<int>(FTransfers.size());
  // What must not go out ends its transfers here, before anything is sent: a malformed URL
  // (as curl, each on its own), a method or header that would add lines of the caller's.
  std::string why;
  const int refused = RefusedRequestText(A, why);
  std::map<std::string, size_t> group;
  for (auto& t : FTransfers) {
    if (URLHasBadOctets(t->URL) || refused) {
      std::lock_guard<std::mutex> lock(FLock);
      if (URLHasBadOctets(t->URL))
        Fail(*t, "URL using bad/illegal format or missing URL", 3);
      else
        Fail(*t, why, refused);
      continue;
    }
    const std::string origin = OriginOf(ParseFetchURL(t->URL));
    if (!group.count(origin)) {
      group[origin] = FOrigins.size();
      FOrigins.emplace_back();
    }
    FOrigins[group[origin]].push_back(t.get());
  }
}

void TFetch::StartOrigins(std::unique_lock<std::mutex>& aLock) {
  while (FNextOrigin < FOrigins.size()) {
    int busy = 0;
    for (size_t i = 0; i < FNextOrigin; ++i)
      busy += std::any_of(FOrigins[i].begin(), FOrigins[i].end(),
                          [](const TTransfer* t) { return !t->Done; });
    if (busy >= A.ParallelMax) return;
    const std::vector<TTransfer*>& next = FOrigins[FNextOrigin++];
    aLock.unlock();
    for (TTransfer* t : next) Queue(*t);
    aLock.lock();
  }
}

// The hops the hooks asked for, and requests a connection ended before writing them, go out
// from here, outside the lock.
void TFetch::QueueRedirects(std::unique_lock<std::mutex>& aLock) {
  while (!FRedirects.empty()) {
    std::vector<TTransfer*> hops;
    hops.swap(FRedirects);
    aLock.unlock();
    for (TTransfer* t : hops) Queue(*t);
    aLock.lock();
    for (TTransfer* t : hops) FLastActivity[t->Client] = TFetchClock::now();
  }
}

void TFetch::TimeOut() {
  FTimedOut = true;
  for (auto& t : FTransfers)
    if (!t->Done)
      Fail(*t,
           "Operation timed out after " + std::to_string(A.MaxTimeMs) + " milliseconds with " +
               std::to_string(t->Size) + " bytes received",
           28);
}

// The component ends every request it was given; a transfer it holds no request for
// (one that ended before its tag was known) fails once its client has shown no progress
// for a second. A client is idle for a moment between a redirect's answer and its next
// hop: that alone is no stall.
void TFetch::FailStalled(std::map<TFetchClient*, int>& aIdleTicks,
                         std::unique_lock<std::mutex>& aLock) {
  for (auto& entry : FDown) {
    TFetchClient* client = entry.first;
    aLock.unlock();
    const bool idle = client->RequestsCount() == 0 && client->RequestsPendingCount() == 0;
    aLock.lock();
    bool open = false;
    for (auto& t : FTransfers) open = open || (t->Client == client && !t->Done);
    if (!idle || !open) {
      aIdleTicks[client] = 0;
      continue;
    }
    if (++aIdleTicks[client] < 3 ||
        TFetchClock::now() - FLastActivity[client] < std::chrono::seconds(1))
      continue;
    FailClient(client,
               client->GoAwayError() ? "HTTP/2 connection closed by the server"
                                     : "Connection closed before the response was complete",
               client->GoAwayError() ? 16 : 56);
  }
}

int TFetch::ReportFailures() {
  int status = 0;
  for (auto& t : FTransfers) {
    if (t->Exit == 0) continue;
    status = t->Exit;
    if (!A.Silent || A.ShowError)
      std::fprintf(stderr, "halyard fetch: (%d) %s\n", t->Exit, t->Error.c_str());
  }
  return status;
}

int TFetch::Run() {
  AddTransfers();
  // set up before the first request goes out
  for (auto& t : FTransfers)
    if (!t->Done && !FetchOverHttp1(A, ParseFetchURL(t->URL))) ClientFor(t->URL);
  const auto deadline = A.MaxTimeMs > 0 ? FStart + std::chrono::milliseconds(A.MaxTimeMs)
                                        : TFetchClock::time_point::max();
  std::map<TFetchClient*, int> idleTicks;
  std::unique_lock<std::mutex> lock(FLock);
  while (FOpen > 0) {
    StartOrigins(lock);
    QueueRedirects(lock);
    QueueRetries(lock);
    if (FOpen == 0) break;
    const auto now = TFetchClock::now();
    if (now >= deadline) {
      TimeOut();
      break;
    }
    FWake.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
    FailStalled(idleTicks, lock);
    lock.unlock();
    CheckSynchronize(0);
    lock.lock();
  }
  FlushHead();
  const int status = ReportFailures();
  lock.unlock();
  std::fflush(stderr);
  return status;
}

int RunFetch(const std::vector<std::string>& aArgs) {
  std::signal(SIGPIPE, SIG_IGN);
  TFetchArgs args = ParseFetchArgs(aArgs);
  // Loading the TLS library and building the header decoder's tables cost milliseconds of
  // CPU: one thread does them beside the set-up, the TLS part first (a connection waits for
  // it), the tables while the handshake goes on (the first response needs them).
  const bool tls = args.TLSProvider == "openssl" &&
                   std::any_of(args.URLs.begin(), args.URLs.end(), [](const std::string& u) {
                     return ParseFetchURL(u).Scheme == "https";
                   });
  std::thread preload([tls] {
    if (tls) PreloadOpenSSLClient();
    std::string none;
    HuffmanDecode(nullptr, 0, none);
  });
  struct TJoin {
    std::thread& T;
    ~TJoin() {
      if (T.joinable()) T.join();
    }
  } join{preload};
  TFetch fetch(args);
  const int status = fetch.Run();
  if (preload.joinable()) preload.join();
  // Gone without tearing the connections down politely: the answers are all written, and
  // a process that ends closes its sockets anyway.
  std::fflush(stdout);
  std::_Exit(status);
}

THalyardCommandRegistration GFetchCommand({"fetch", "fetch URLs over HTTP/2, curl style", kUsage,
                                           RunFetch});

}  // namespace
