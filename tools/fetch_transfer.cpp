#include "tools/fetch_transfer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <map>

#include "tools/Command.h"
#include "tools/fetch_request.h"

// One URL, from its first try to its end.
struct TFetchRun::TTransfer {
  size_t Index = 0;
  std::string URL;  // as given
  // the try in flight
  int Try = 0;
  std::stop_source Stop;
  TClock::time_point StartedAt{};
  bool Discard = false;       // its body is not written (-f)
  std::string WriteProblem;   // writing its head failed: it was cancelled for that
  long long Written = 0;
  // the end
  bool Done = false;
  TFetchResult Result;
};

namespace {

// A head as -i shows it: the status line and the fields, each ending in CR LF, and CR LF.
std::string HeadText(const halyard::ResponseHead& aHead) {
  std::string head = "HTTP/" + aHead.http_version + " " + std::to_string(aHead.status) +
                     (aHead.reason.empty() ? "" : " " + aHead.reason) + "\r\n";
  for (const auto& [name, value] : aHead.headers) head += name + ": " + value + "\r\n";
  return head + "\r\n";
}

// The message the Session gave, without the name of its code that what() appends.
std::string MessageOf(const halyard::Error& aError) {
  std::string m = aError.what();
  const std::string suffix = ": " + aError.code().message();
  if (m.size() >= suffix.size() && m.compare(m.size() - suffix.size(), suffix.size(), suffix) == 0)
    m.resize(m.size() - suffix.size());
  return m;
}

std::chrono::microseconds Micros(std::chrono::steady_clock::duration aTime) {
  return std::chrono::duration_cast<std::chrono::microseconds>(aTime);
}

}  // namespace

TFetchRun::TFetchRun(const TFetchArgs& aArgs)
    : A(aArgs),
      FStart(TClock::now()),
      FProgress(aArgs.ProgressBar, FStart),
      FOutput([&] {
        std::vector<std::string> files;
        for (size_t i = 0; i < aArgs.URLs.size(); ++i) files.push_back(OutputFileFor(aArgs, i));
        return files;
      }()) {
  if (A.Verbose) FVerbose = std::make_unique<TFetchVerbose>(A, FStart);
  halyard::Options options = FetchOptions(A);
  if (FVerbose) options.trace = FVerbose->SessionTrace();
  FSession = std::make_unique<halyard::Session>(std::move(options));
  LoadCookies();
}

bool TFetchRun::OneAtATime() const {
  return (!A.CookieFiles.empty() || !A.CookieJar.empty()) && !A.Parallel;
}

void TFetchRun::LoadCookies() {
  for (const std::string& file : A.CookieFiles) {
    // A file that is not there yet (-b f -c f on a first run) or none (-b ''): nothing to load.
    std::error_code missing;
    if (file.empty() || !std::filesystem::exists(file, missing)) continue;
    try {
      FSession->cookies().load(file);
    } catch (const halyard::Error& e) {
      throw EUsageError("-b: " + MessageOf(e));
    }
  }
}

void TFetchRun::SaveCookies() {
  if (A.CookieJar.empty()) return;
  std::fflush(stdout);  // -c -: after the bodies
  try {
    FSession->cookies().save(A.CookieJar == "-" ? "/dev/stdout" : A.CookieJar);
  } catch (const halyard::Error&) {
    std::fprintf(stderr, "halyard fetch: WARNING: failed to save cookies in %s\n", A.CookieJar.c_str());
  }
}

TFetchRun::~TFetchRun() {
  if (FDump) std::fclose(FDump);
}

void TFetchRun::AddTransfers() {
  std::string why;
  const int refused = RefusedRequestText(A, why);
  std::map<std::string, size_t> group;
  std::lock_guard<std::mutex> lock(FLock);
  for (size_t i = 0; i < A.URLs.size(); ++i) {
    auto t = std::make_unique<TTransfer>();
    t->Index = i;
    t->URL = t->Result.URL = A.URLs[i];
    FTransfers.push_back(std::move(t));
  }
  FOpen = static_cast<int>(FTransfers.size());
  // What must not go out ends here, before anything is sent: a malformed URL (as curl, each
  // on its own), a method or header that would add lines of the caller's.
  for (auto& t : FTransfers) {
    if (URLHasBadOctets(t->URL)) {
      Fail(*t, "URL using bad/illegal format or missing URL", 3, nullptr);
      continue;
    }
    if (refused) {
      Fail(*t, why, refused, nullptr);
      continue;
    }
    // With a cookie jar, each URL is a group of its own: it sees the cookies of those before.
    const std::string origin =
        OneAtATime() ? std::to_string(t->Index) : OriginOf(ParseFetchURL(t->URL));
    if (!group.count(origin)) {
      group[origin] = FOrigins.size();
      FOrigins.emplace_back();
    }
    FOrigins[group[origin]].push_back(t.get());
  }
}

void TFetchRun::StartOrigins(std::unique_lock<std::mutex>& aLock) {
  while (FNextOrigin < FOrigins.size()) {
    int busy = 0;
    for (size_t i = 0; i < FNextOrigin; ++i)
      busy += std::any_of(FOrigins[i].begin(), FOrigins[i].end(),
                          [](const TTransfer* t) { return !t->Done; });
    if (busy >= (OneAtATime() ? 1 : A.ParallelMax)) return;
    const std::vector<TTransfer*> next = FOrigins[FNextOrigin++];
    aLock.unlock();
    for (TTransfer* t : next) Start(*t);
    aLock.lock();
  }
}

void TFetchRun::Start(TTransfer& t) {
  int attempt = 0;
  halyard::Request r;
  try {
    r = FetchRequest(A, t.URL);
  } catch (const halyard::Error& e) {
    // A -F file that cannot be read: nothing is sent.
    std::lock_guard<std::mutex> lock(FLock);
    Fail(t, MessageOf(e), static_cast<int>(e.value()), nullptr);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (t.Done) return;
    attempt = ++t.Try;
    t.Stop = std::stop_source();
    t.StartedAt = TClock::now();
    t.Discard = false;
    t.WriteProblem.clear();
    t.Written = 0;
    r.stop = t.Stop.get_token();
  }
  if (FVerbose) {
    FVerbose->Starting(t.URL);
    r.trace = FVerbose->CallTrace(t.URL);
  }
  r.trace.response_head = [this, &t, attempt, shown = std::move(r.trace.response_head)](
                              const halyard::ResponseHead& aHead) {
    if (shown) shown(aHead);
    OnHead(t, attempt, aHead);
  };
  r.on_data = [this, &t, attempt](std::string_view aPiece) { OnData(t, attempt, aPiece); };
  r.trace.retry = [this, &t](const std::string& aWhy, std::chrono::milliseconds aWait, int aLeft) {
    OnRetry(t, aWhy, aWait, aLeft);
  };
  if (A.ProgressBar)
    r.on_progress = [this](const halyard::Progress& p) {
      FProgress.Show(p.downloaded, p.download_total, false);
    };
  FSession->send(std::move(r), [this, &t, attempt](halyard::Result<halyard::Response> aResult) {
    OnEnd(t, attempt, std::move(aResult));
  });
}

void TFetchRun::OnHead(TTransfer& t, int aTry, const halyard::ResponseHead& aHead) {
  if (aHead.status < 200) return;  // an interim answer
  std::stop_source cancel;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (t.Done || aTry != t.Try) return;
    if (aHead.final) t.Discard = A.Fail && aHead.status >= 400;
    try {
      if (!A.DumpHeader.empty()) DumpHead(t, HeadText(aHead));
      if (A.Include && !(aHead.final && t.Discard)) FOutput.Write(t.Index, HeadText(aHead));
      return;
    } catch (const EFetchWrite& e) {
      t.WriteProblem = e.what();
      cancel = t.Stop;
    }
  }
  cancel.request_stop();  // outside the lock: the call may end on this thread
}

void TFetchRun::DumpHead(const TTransfer& t, const std::string& aHead) {
  if (A.DumpHeader == "-") return FOutput.WriteStdout(t.Index, aHead);
  if (!FDump && !(FDump = std::fopen(A.DumpHeader.c_str(), "wb")))
    throw EFetchWrite("Failed to open the file " + A.DumpHeader + ": " + std::strerror(errno));
  if (std::fwrite(aHead.data(), 1, aHead.size(), FDump) != aHead.size() || std::fflush(FDump) != 0)
    throw EFetchWrite("Failure writing output to " + A.DumpHeader + ": " + std::strerror(errno));
}

void TFetchRun::OnData(TTransfer& t, int aTry, std::string_view aPiece) {
  std::lock_guard<std::mutex> lock(FLock);
  if (t.Done || aTry != t.Try || t.Discard || aPiece.empty()) return;
  FOutput.Write(t.Index, aPiece);  // EFetchWrite ends the call with 23 and its message
  t.Written += static_cast<long long>(aPiece.size());
}

void TFetchRun::OnEnd(TTransfer& t, int aTry, halyard::Result<halyard::Response> aResult) {
  std::lock_guard<std::mutex> lock(FLock);
  if (t.Done || aTry != t.Try) return;
  if (aResult.ok()) {
    auto response = std::make_shared<const halyard::Response>(std::move(aResult.value()));
    const int status = response->status;
    if (A.Fail && status >= 400) {
      Fail(t, "The requested URL returned error: " + std::to_string(status), 22, response);
      return;
    }
    t.Result.Response = std::move(response);
    Finish(t);
    return;
  }
  const halyard::Error& e = aResult.error();
  std::shared_ptr<const halyard::Response> known;
  if (e.partial()) known = std::make_shared<const halyard::Response>(*e.partial());
  if (!t.WriteProblem.empty()) {
    Fail(t, t.WriteProblem, 23, known);
    return;
  }
  Fail(t, MessageOf(e), static_cast<int>(e.value()), known);
}

void TFetchRun::OnRetry(TTransfer& t, const std::string& aWhy, std::chrono::milliseconds aWait,
                        int aLeft) {
  std::lock_guard<std::mutex> lock(FLock);
  if (t.Done) return;
  // curl's words, counting the retry about to be made among those left
  if (!A.Silent)
    std::fprintf(stderr, "Warning: Problem : %s. Will retry in %lld seconds. %d retries left.\n",
                 aWhy.c_str(), static_cast<long long>((aWait.count() + 999) / 1000), aLeft + 1);
  // What the failed try wrote (-i's head, a body cut short) is not part of the output.
  FOutput.Restart(t.Index);
  t.Discard = false;
  t.WriteProblem.clear();
  t.Written = 0;
}

void TFetchRun::Fail(TTransfer& t, const std::string& aMessage, int aExit,
                     std::shared_ptr<const halyard::Response> aKnown) {
  if (t.Done) return;
  t.Result.Exit = aExit;
  t.Result.Error = aMessage;  // one line: the Session's messages are
  t.Result.Response = std::move(aKnown);
  Finish(t);
}

void TFetchRun::Finish(TTransfer& t) {
  t.Done = true;
  t.Result.Written = t.Written;
  if (t.Try > 0) t.Result.Started = Micros(t.StartedAt - FStart);
  t.Result.Ended = Micros(TClock::now() - FStart);
  FProgress.Show(t.Written, -1, true);
  if (t.Result.Exit == 0) {
    const std::string problem = FOutput.MakeFile(t.Index);
    if (!problem.empty()) {
      t.Result.Exit = 23;
      t.Result.Error = problem;
    }
  }
  if (!A.WriteOut.empty()) FOutput.WriteStdout(t.Index, WriteOut(A.WriteOut, t.Result));
  FOutput.Finish(t.Index);
  --FOpen;
  FWake.notify_all();
}

void TFetchRun::TimeOut(std::unique_lock<std::mutex>& aLock) {
  std::vector<std::stop_source> cancel;
  for (auto& t : FTransfers) {
    if (t->Done) continue;
    cancel.push_back(t->Stop);
    Fail(*t,
         "Operation timed out after " + std::to_string(A.MaxTimeMs) + " milliseconds with " +
             std::to_string(t->Written) + " bytes received",
         28, nullptr);
  }
  aLock.unlock();
  for (std::stop_source& s : cancel) s.request_stop();
  aLock.lock();
}

int TFetchRun::ReportFailures() {
  int status = 0;
  for (auto& t : FTransfers) {
    if (t->Result.Exit == 0) continue;
    status = t->Result.Exit;
    if (!A.Silent || A.ShowError)
      std::fprintf(stderr, "halyard fetch: (%d) %s\n", status, t->Result.Error.c_str());
  }
  return status;
}

int TFetchRun::Run() {
  AddTransfers();
  const auto deadline = A.MaxTimeMs > 0 ? FStart + std::chrono::milliseconds(A.MaxTimeMs)
                                        : TClock::time_point::max();
  std::unique_lock<std::mutex> lock(FLock);
  while (FOpen > 0) {
    StartOrigins(lock);
    if (FOpen == 0) break;
    const auto now = TClock::now();
    if (now >= deadline) {
      TimeOut(lock);
      break;
    }
    FWake.wait_until(lock, deadline);  // woken by every end
  }
  const int status = ReportFailures();
  lock.unlock();
  SaveCookies();
  std::fflush(stderr);
  return status;
}
