// halyard load [options] URL...: an h2load-like load generator over the client component.
// Each connection is one component; each keeps up to -m requests in flight, submitted whole,
// and each ending is handled in the chosen delivery mode (on the reading thread, or posted
// to or run on the main thread), so the cost of main-thread delivery shows in the figures.
// The summary reads like h2load's.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Dispatch.h"
#include "tools/Command.h"
#include "tools/fetch_args.h"
#include "tools/load_client.h"

namespace {

using TLoadClock = std::chrono::steady_clock;

double SecondsSince(TLoadClock::time_point aStart) {
  return std::chrono::duration<double>(TLoadClock::now() - aStart).count();
}

// A SECONDS value (fractions allowed) in milliseconds, rounded up.
long LoadSecondsMs(const std::string& aOption, const std::string& aText) {
  char* end = nullptr;
  const double v = std::strtod(aText.c_str(), &end);
  if (aText.empty() || *end != '\0' || !(v >= 0) || !std::isfinite(v))
    throw EUsageError("option " + aOption + " needs a number of seconds, not \"" + aText + "\"");
  return static_cast<long>(std::ceil(v * 1000));
}

const char kUsage[] =
    "usage: halyard load [options] URL...\n"
    "  sends requests over HTTP/2 and prints a summary in h2load's form. URLs are used in\n"
    "  turn; all must be of one server.\n"
    "  -n N             total requests (default 1)\n"
    "  -c N             connections, one client component each (default 1)\n"
    "  -t N             I/O threads the connections share, as h2load's -t; 0 (default):\n"
    "                   each connection reads on a thread of its own\n"
    "  -m N             concurrent streams per connection (default 1)\n"
    "  -D SECONDS       run this long instead of -n requests\n"
    "  -H 'name: value' extra request header (repeatable)\n"
    "  -d FILE          upload FILE as the body of every request (POST)\n"
    "  -k, --insecure   do not verify the server's certificate\n"
    "  --cacert FILE    trust the CA certificates in FILE\n"
    "  --delivery nosync|async|sync\n"
    "                   how events reach the application: on the reading thread (default),\n"
    "                   posted to the main thread, or run there while the reader waits\n"
    "  --tls-provider openssl|gnutls\n";

struct TLoadArgs {
  std::vector<std::string> URLs;
  long Requests = 1, Clients = 1, Streams = 1, Threads = 0;
  long DurationMs = 0;
  std::vector<std::string> Headers;
  std::string BodyFile, CAFile, TLSProvider = "openssl";
  bool Insecure = false;
  TwsNotifyEvent Delivery = neNoSync;
};

TLoadArgs ParseLoadArgs(const std::vector<std::string>& aArgs) {
  TLoadArgs a;
  for (size_t i = 0; i < aArgs.size(); ++i) {
    const std::string& o = aArgs[i];
    if (o == "-n" || o == "--requests") a.Requests = ParseCount(o, OptionValue(aArgs, i));
    else if (o == "-c" || o == "--clients") a.Clients = ParseCount(o, OptionValue(aArgs, i));
    else if (o == "-t" || o == "--threads") a.Threads = ParseCount(o, OptionValue(aArgs, i));
    else if (o == "-m" || o == "--max-concurrent-streams") a.Streams = ParseCount(o, OptionValue(aArgs, i));
    else if (o == "-D" || o == "--duration") a.DurationMs = LoadSecondsMs(o, OptionValue(aArgs, i));
    else if (o == "-H" || o == "--header") {
      const std::string h = OptionValue(aArgs, i);
      if (h.find(':') == std::string::npos || h[0] == ':')
        throw EUsageError("-H needs 'name: value', not \"" + h + "\"");
      a.Headers.push_back(h);
    } else if (o == "-d" || o == "--data") a.BodyFile = OptionValue(aArgs, i);
    else if (o == "-k" || o == "--insecure") a.Insecure = true;
    else if (o == "--cacert") a.CAFile = OptionValue(aArgs, i);
    else if (o == "--tls-provider") {
      a.TLSProvider = OptionValue(aArgs, i);
      if (a.TLSProvider != "openssl" && a.TLSProvider != "gnutls")
        throw EUsageError("--tls-provider is openssl or gnutls, not " + a.TLSProvider);
    } else if (o == "--delivery") {
      const std::string d = OptionValue(aArgs, i);
      if (d == "nosync") a.Delivery = neNoSync;
      else if (d == "async") a.Delivery = neAsynchronous;
      else if (d == "sync") a.Delivery = neSynchronous;
      else throw EUsageError("--delivery is nosync, async or sync, not " + d);
    } else if (o.size() > 1 && o[0] == '-') throw EUsageError("unknown option " + o);
    else a.URLs.push_back(o);
  }
  if (a.URLs.empty()) throw EUsageError("no URL given");
  if (a.Clients < 1 || a.Streams < 1) throw EUsageError("-c and -m need at least 1");
  if (a.DurationMs == 0 && a.Requests < a.Clients)
    throw EUsageError("-n must be at least -c");
  return a;
}

// h2load's units: B/KB/MB/GB by 1024.
std::string Units(double v) {
  const char* unit[] = {"B", "KB", "MB", "GB"};
  int u = 0;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  char b[32];
  std::snprintf(b, sizeof(b), "%.2f%s", v, unit[u]);
  return b;
}

std::string Duration(double us) {
  char b[32];
  if (us >= 1e6) std::snprintf(b, sizeof(b), "%.2fs", us / 1e6);
  else if (us >= 1e3) std::snprintf(b, sizeof(b), "%.2fms", us / 1e3);
  else std::snprintf(b, sizeof(b), "%.0fus", us);
  return b;
}

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

class TLoad {
 public:
  explicit TLoad(const TLoadArgs& aArgs) : A(aArgs) {}
  int Run();

 private:
  struct TConnection;
  // The observer of the requests in one slot of a connection (one request at a time; a slot
  // is given out again only once its request has ended).
  class TSlot : public TqelHTTP2RequestObserver {
   public:
    TSlot(TLoad& aLoad, TConnection& aConnection, int aIndex)
        : L(aLoad), C(aConnection), Index(aIndex) {}
    TNeeds Needs() const override { return {false, false, false}; }  // the status alone
    void OnHead(TqelHTTP2RequestId, const TqelHTTP2ResponseHead& aHead) override {
      if (aHead.Final) Status = aHead.Status;
    }
    bool OnData(TqelHTTP2RequestId, const uint8_t*, size_t aSize) override;
    void OnComplete(TqelHTTP2RequestId, const TqelHTTP2Fields&) override;
    void OnFailure(TqelHTTP2RequestId, TqelHTTP2RequestFailure aFailure,
                   const std::string& aMessage, std::exception_ptr aCause, bool) override;
    TLoad& L;
    TConnection& C;
    const int Index;
    int Status = 0;  // the final head's (reading thread)
  };
  struct TConnection {
    std::unique_ptr<TLoadClient> Client;
    long Quota = 0;   // requests this connection sends (-n split between connections)
    long Started = 0;
    long InFlight = 0;
    std::vector<TLoadClock::time_point> SentAt;  // by slot
    std::vector<std::shared_ptr<TSlot>> Slots;
    std::vector<int> FreeSlots;
    bool Failed = false;
  };
  // Starts requests up to the stream limit, sent at aNow (the caller's clock reading: one
  // reading serves the request that ended and those it makes room for).
  void Next(TConnection& c, TLoadClock::time_point aNow);  // under FLock
  void Ended(TConnection& c, int aTag, int aStatus, bool aError);
  // A request's ending, handled as the delivery mode says; aMessage: why it failed ("" for
  // an answer), aConnect: its connection could not be made.
  void Deliver(TConnection& c, int aSlot, int aStatus, std::string aMessage, bool aConnect);
  // Set-up: the body, the URLs and one configured client per connection.
  void SetUp();
  void LoadBody();
  TParsedURL CheckURLs();
  void AddConnection(long aIndex, const TLoadSetup& aSetup);
  void WatchFailures(TConnection* c);
  // A connection ends its run: aMessage names why, unless an earlier failure did (under FLock).
  void Fail(TConnection& c, const std::string& aMessage);
  // Sends the requests and waits (delivering events in the async and sync modes) until
  // every connection has done its share or failed.
  void RunRequests();
  bool Finished() const;  // under FLock
  // The summary in h2load's form; the exit status.
  int Report(double aSeconds, double aCPU);  // under FLock
  void PrintTimes();
  // Requests of c are in flight, or some of its share are still to be sent (under FLock).
  bool HasWork(const TConnection& c) const {
    return c.InFlight > 0 || (A.DurationMs == 0 && c.Started < c.Quota);
  }

  const TLoadArgs& A;
  std::vector<TqelHTTP2Submission> FSubmissions;  // one per URL, without body
  std::mutex FLock;
  std::condition_variable FWake;
  std::vector<std::shared_ptr<TqelIOLoop>> FLoops;  // -t: the loops the connections share
  std::vector<std::unique_ptr<TConnection>> FConnections;
  std::shared_ptr<TMemoryStream> FBody;
  TLoadClock::time_point FStart, FDeadline = TLoadClock::time_point::max();
  bool FStopping = false;
  long FStarted = 0, FDone = 0, FSucceeded = 0, FFailed = 0, FErrored = 0;
  long FStatus[6] = {};
  size_t FNextURL = 0;
  std::vector<double> FTimes;  // microseconds
  std::string FFirstError;
};

bool TLoad::TSlot::OnData(TqelHTTP2RequestId, const uint8_t*, size_t aSize) {
  C.Client->CountData(static_cast<int64_t>(aSize));
  return true;
}

void TLoad::TSlot::OnComplete(TqelHTTP2RequestId, const TqelHTTP2Fields&) {
  L.Deliver(C, Index, Status, std::string(), false);
}

void TLoad::TSlot::OnFailure(TqelHTTP2RequestId, TqelHTTP2RequestFailure aFailure,
                             const std::string& aMessage, std::exception_ptr aCause, bool) {
  if (aFailure == rfConnectFailed)
    L.Deliver(C, Index, 0, LoadConnectFailure(aCause, aMessage), true);
  else
    L.Deliver(C, Index, 0, aMessage.empty() ? "the request failed" : aMessage, false);
}

void TLoad::Deliver(TConnection& c, int aSlot, int aStatus, std::string aMessage, bool aConnect) {
  auto run = [this, &c, aSlot, aStatus, message = std::move(aMessage), aConnect] {
    std::lock_guard<std::mutex> lock(FLock);
    // A connection that could not be made ends its run; a connection that has done its
    // share may end as the server likes.
    if (aConnect && HasWork(c)) Fail(c, message);
    if (!message.empty() && FFirstError.empty()) FFirstError = message;
    Ended(c, aSlot, aStatus, !message.empty());
  };
  if (A.Delivery == neNoSync)
    run();
  else if (A.Delivery == neAsynchronous)
    Queue(std::move(run));
  else
    Synchronize(std::move(run));
}

void TLoad::Next(TConnection& c, TLoadClock::time_point aNow) {
  while (!c.Failed && !FStopping && c.InFlight < A.Streams &&
         (A.DurationMs > 0 || c.Started < c.Quota)) {
    int slot;
    if (!c.FreeSlots.empty()) {
      slot = c.FreeSlots.back();
      c.FreeSlots.pop_back();
    } else {
      slot = static_cast<int>(c.SentAt.size());
      c.SentAt.emplace_back();
      c.Slots.push_back(std::make_shared<TSlot>(*this, c, slot));
    }
    c.SentAt[slot] = aNow;
    ++c.Started;
    ++c.InFlight;
    ++FStarted;
    TqelHTTP2Submission submission = FSubmissions[FNextURL++ % FSubmissions.size()];
    // Each request reads its own body (the connections' threads read them at once).
    if (FBody) {
      auto body = std::make_shared<TMemoryStream>();
      body->WriteBuffer(FBody->Memory(), FBody->Size());
      submission.Body = std::move(body);
    }
    c.Slots[static_cast<size_t>(slot)]->Status = 0;
    c.Client->Submit(std::move(submission), c.Slots[static_cast<size_t>(slot)]);
  }
}

void TLoad::Ended(TConnection& c, int aTag, int aStatus, bool aError) {
  if (aTag < 0 || aTag >= static_cast<int>(c.SentAt.size())) return;
  const TLoadClock::time_point now = TLoadClock::now();
  const double us = std::chrono::duration<double, std::micro>(now - c.SentAt[aTag]).count();
  c.FreeSlots.push_back(aTag);
  --c.InFlight;
  ++FDone;
  if (aError) {
    ++FErrored;
  } else {
    FTimes.push_back(us);
    if (aStatus >= 100 && aStatus < 600) ++FStatus[aStatus / 100];
    if (aStatus < 400) ++FSucceeded;
    else ++FFailed;
  }
  if (A.DurationMs > 0 && now >= FDeadline) FStopping = true;
  Next(c, now);
  if (c.InFlight == 0) FWake.notify_all();
}

void TLoad::LoadBody() {
  if (A.BodyFile.empty()) return;
  std::ifstream in(A.BodyFile, std::ios::binary);
  if (!in) throw EUsageError("-d: cannot read " + A.BodyFile);
  const std::string data(std::istreambuf_iterator<char>(in), {});
  FBody = std::make_shared<TMemoryStream>();
  FBody->Write(data.data(), static_cast<int64_t>(data.size()));
}

// All URLs go to one server; returns the first, parsed.
TParsedURL TLoad::CheckURLs() {
  const TParsedURL first = ParseFetchURL(A.URLs[0]);
  for (const std::string& u : A.URLs) {
    const TParsedURL p = ParseFetchURL(u);
    if (p.Host != first.Host || p.Port != first.Port || p.Scheme != first.Scheme)
      throw EUsageError("all URLs must be of one server");
  }
  FSubmissions.clear();
  const TqelHTTP2Fields fields = LoadFields(A.Headers, FBody != nullptr);
  for (const std::string& u : A.URLs) {
    TqelHTTP2Submission submission;
    submission.Method = FBody ? h2mePost : h2meGet;
    submission.URL = ToComponentURL(u);
    submission.Target = TqelHTTP2Target::Parse(submission.URL);
    submission.Fields = fields;
    FSubmissions.push_back(std::move(submission));
  }
  return first;
}

void TLoad::SetUp() {
  LoadBody();
  const TParsedURL first = CheckURLs();
  TLoadSetup setup;
  setup.TLS = first.Scheme == "https";
  setup.IPv6 = first.Host.find(':') != std::string::npos;
  setup.Insecure = A.Insecure;
  setup.CAFile = A.CAFile;
  setup.TLSProvider = A.TLSProvider;
  for (long i = 0; i < std::min(A.Threads, A.Clients); ++i)
    FLoops.push_back(TqelIOLoop::Start("load io"));
  for (long i = 0; i < A.Clients; ++i) AddConnection(i, setup);
}

void TLoad::AddConnection(long aIndex, const TLoadSetup& aSetup) {
  auto c = std::make_unique<TConnection>();
  c->Quota = A.Requests / A.Clients + (aIndex < A.Requests % A.Clients ? 1 : 0);
  c->Client = std::make_unique<TLoadClient>(aSetup);
  c->Client->SetNotifyEvents(A.Delivery);
  if (!FLoops.empty()) c->Client->SetIOLoop(FLoops[static_cast<size_t>(aIndex) % FLoops.size()]);
  WatchFailures(c.get());
  FConnections.push_back(std::move(c));
}

void TLoad::Fail(TConnection& c, const std::string& aMessage) {
  if (FFirstError.empty()) FFirstError = aMessage;
  c.Failed = true;
  FWake.notify_all();
}

void TLoad::WatchFailures(TConnection* conn) {
  // Requests end through their observers (a failed connect among them); the connection's
  // end is heard here.
  TLoadClient& client = *conn->Client;
  client.OnHTTP2Disconnect = [this, conn](TObject*, TqelHTTP2ConnectionClient* aConnection) {
    // As in h2load, a connection's run ends with the connection.
    const bool goAway = TLoadClient::EndedByServer(aConnection);
    std::lock_guard<std::mutex> lock(FLock);
    if (HasWork(*conn)) {
      if (FFirstError.empty())
        FFirstError = goAway ? "the server ended the connection (GOAWAY without error) before "
                               "the run was over; it may serve only so many requests on one"
                             : "the connection closed";
      conn->Failed = true;
    }
    FWake.notify_all();
  };
}

bool TLoad::Finished() const {
  for (auto& c : FConnections)
    if (!c->Failed && HasWork(*c)) return false;
  return true;
}

void TLoad::RunRequests() {
  FStart = TLoadClock::now();
  if (A.DurationMs > 0) FDeadline = FStart + std::chrono::milliseconds(A.DurationMs);
  {
    std::lock_guard<std::mutex> lock(FLock);
    for (auto& c : FConnections) Next(*c, TLoadClock::now());
  }
  // The main thread delivers events in the async and sync modes; in nosync it only waits.
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(FLock);
      if (A.DurationMs > 0 && TLoadClock::now() >= FDeadline) FStopping = true;
      if (Finished()) break;
      if (A.Delivery == neNoSync)
        FWake.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (A.Delivery != neNoSync) CheckSynchronize(20);
    else CheckSynchronize(0);
  }
}

int TLoad::Run() {
  SetUp();
  const double cpu0 = CPUSeconds();
  RunRequests();
  const double seconds = std::max(1e-9, SecondsSince(FStart));
  const double cpu = CPUSeconds() - cpu0;
  std::lock_guard<std::mutex> lock(FLock);
  return Report(seconds, cpu);
}

int TLoad::Report(double aSeconds, double aCPU) {
  TLoadClient::TTraffic traffic;  // bodies are counted as they arrive, not kept (as h2load)
  for (auto& c : FConnections) traffic += c->Client->Traffic();
  std::printf("finished in %.2fs, %.2f req/s, %s/s\n", aSeconds, FDone / aSeconds,
              Units(traffic.Total / aSeconds).c_str());
  // As h2load: a request that never got its answer (not sent, or lost with its connection)
  // counts as errored, and every errored request as failed.
  const long total = A.DurationMs > 0 ? FStarted : A.Requests;
  const long errored = FErrored + (total - FDone);
  std::printf(
      "requests: %ld total, %ld started, %ld done, %ld succeeded, %ld failed, %ld "
      "errored, 0 timeout\n",
      total, FStarted, FDone, FSucceeded, FFailed + errored, errored);
  std::printf("status codes: %ld 2xx, %ld 3xx, %ld 4xx, %ld 5xx\n", FStatus[2], FStatus[3],
              FStatus[4], FStatus[5]);
  const double savings =
      traffic.HeaderFields > 0
          ? 100.0 * (1.0 - static_cast<double>(traffic.HeaderBlocks) / traffic.HeaderFields)
          : 0.0;
  std::printf(
      "traffic: %s (%lld) total, %s (%lld) headers (space savings %.2f%%), %s (%lld) "
      "data\n",
      Units(static_cast<double>(traffic.Total)).c_str(), static_cast<long long>(traffic.Total),
      Units(static_cast<double>(traffic.HeaderBlocks)).c_str(),
      static_cast<long long>(traffic.HeaderBlocks), savings,
      Units(static_cast<double>(traffic.Data)).c_str(), static_cast<long long>(traffic.Data));
  std::printf("                     min         max         mean         sd        +/- sd\n");
  if (!FTimes.empty()) PrintTimes();
  std::printf("cpu time per request: %s (process, user + system, %.2fs in all)\n",
              Duration(FDone ? aCPU * 1e6 / FDone : 0).c_str(), aCPU);
  std::fflush(stdout);
  if (!FFirstError.empty()) std::fprintf(stderr, "halyard load: %s\n", FFirstError.c_str());
  return FDone > 0 && FErrored == 0 && FFirstError.empty() ? 0 : 1;
}

// The request times: spread and percentiles.
void TLoad::PrintTimes() {
  std::vector<double> t = FTimes;
  const auto [lo, hi] = std::minmax_element(t.begin(), t.end());
  const double least = *lo, most = *hi;
  double sum = 0;
  for (double v : t) sum += v;
  const double mean = sum / t.size();
  double var = 0;
  for (double v : t) var += (v - mean) * (v - mean);
  const double sd = std::sqrt(var / t.size());
  size_t within = 0;
  for (double v : t)
    if (std::fabs(v - mean) <= sd) ++within;
  std::printf("time for request: %10s  %10s  %10s  %10s  %8.2f%%\n", Duration(least).c_str(),
              Duration(most).c_str(), Duration(mean).c_str(), Duration(sd).c_str(),
              100.0 * within / t.size());
  // Selected, not sorted: each percentile is picked from what lies above the one before
  // (asked for in increasing order).
  auto from = t.begin();
  auto pct = [&](double p) {
    const auto at = t.begin() + static_cast<std::ptrdiff_t>(
                                    std::min(t.size() - 1, static_cast<size_t>(p * t.size())));
    std::nth_element(from, at, t.end());
    from = at;
    return *at;
  };
  const double p50 = pct(0.5), p90 = pct(0.9), p99 = pct(0.99);
  std::printf("time for request percentiles: p50 %s, p90 %s, p99 %s\n", Duration(p50).c_str(),
              Duration(p90).c_str(), Duration(p99).c_str());
}

int RunLoad(const std::vector<std::string>& aArgs) {
  const TLoadArgs args = ParseLoadArgs(aArgs);
  TLoad load(args);
  const int status = load.Run();
  std::fflush(stdout);
  std::_Exit(status);  // the connections need no polite teardown once the figures are out
}

THalyardCommandRegistration GLoadCommand({"load", "HTTP/2 load generator, h2load style", kUsage,
                                          RunLoad});

}  // namespace
