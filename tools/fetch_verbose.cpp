/*
 * Writes curl-style -v text to standard error from the Session's trace hooks, which may run on any
 * thread. SessionTrace installs one frame hook that stamps each frame with seconds since FStart.
 * CallTrace builds per-call hooks that share one TCall, which holds the host being asked (moved
 * along by redirects) and whether the connection is HTTP/1.1. All writing happens under FLock, so
 * lines from different threads do not interleave. FNoted, under the same lock, limits the protocol
 * notes to one per server.
 */
#include "tools/fetch_verbose.h"

#include <cstdio>

// What the hooks of one call know of it: the server it asks now and its protocol.
struct TFetchVerbose::TCall {
  std::mutex Lock;
  std::string Host, Origin;  // under Lock
  bool Http1 = false;        // under Lock

  // Both the redirect hook and the connection hooks reach this state from Session threads, hence
  // Lock; a URL that does not parse becomes both Host and Origin, so "Connected to" still names
  // something.
  void Asking(const std::string& aURL) {
    std::lock_guard<std::mutex> lock(Lock);
    try {
      const TParsedURL u = ParseFetchURL(aURL);
      Host = u.Host;
      Origin = OriginOf(u);
    } catch (...) {
      Host = Origin = aURL;
    }
  }
};

namespace {

// The request target of aURL: its path and query.
std::string Target(const std::string& aURL) {
  // Falls back to the whole URL when it does not parse.
  try {
    return ParseFetchURL(aURL).Path;
  } catch (...) {
    return aURL;
  }
}

// A head as curl's -v shows it: each line after the marker, closed by an empty one.
std::string Head(const char* aMarker, const std::string& aFirst, const halyard::Headers& aFields) {
  std::string out = aMarker + aFirst + "\r\n";
  for (const auto& [name, value] : aFields)
    if (name.empty() || name[0] != ':') out += aMarker + name + ": " + value + "\r\n";
  return out + aMarker + "\r\n";
}

}  // namespace

TFetchVerbose::TFetchVerbose(const TFetchArgs& aArgs, TClock::time_point aStart)
    : A(aArgs), FStart(aStart) {}

void TFetchVerbose::Print(const std::string& aText) {
  std::lock_guard<std::mutex> lock(FLock);
  std::fputs(aText.c_str(), stderr);
}

std::string TFetchVerbose::FrameText(const halyard::FrameInfo& f, double aSeconds) {
  char line[200];
  std::snprintf(line, sizeof(line), "[%8.3f] %s %s frame <length=%u, flags=0x%02x, stream_id=%u>\n",
                aSeconds, f.sent ? "send" : "recv", f.type_name.c_str(), f.length, f.flags,
                f.stream);
  std::string out = line;
  return out + f.summary;  // the flags' line and the payload's, as the trace writes them
}

halyard::Trace TFetchVerbose::SessionTrace() {
  halyard::Trace t;
  t.frame = [this](const halyard::FrameInfo& f) {
    // The time is taken when the hook fires, not when the frame was built.
    Print(FrameText(f, std::chrono::duration<double>(TClock::now() - FStart).count()));
  };
  return t;
}

void TFetchVerbose::Starting(const std::string& aURL) {
  const TParsedURL u = ParseFetchURL(aURL);
  const char* why = A.Http11 ? "* using HTTP/1.1 (--http1.1)\n"
                    : u.Scheme == "http" && !A.PriorKnowledge
                        ? "* using HTTP/1.1 for http:// (use --http2-prior-knowledge for HTTP/2)\n"
                        : nullptr;
  if (!why) return;
  std::lock_guard<std::mutex> lock(FLock);
  // insert().second is true only the first time an origin is seen, so the note appears once per
  // server.
  if (FNoted.insert(OriginOf(u)).second) std::fputs(why, stderr);
}

void TFetchVerbose::TLSDone(const TCall& aCall, const halyard::TlsInfo& i) {
  const std::string alpn = i.alpn.empty() ? "none" : i.alpn;
  std::string out = "* TLS" + std::string(i.provider == "gnutls" ? " (GnuTLS)" : "") + ": " +
                    i.version + ", cipher " + i.cipher + ", ALPN " + alpn + "\n";
  if (i.provider != "gnutls" && !i.chain.empty())
    out += "* Server certificate: subject " + i.chain.front() + "\n";
  out += "* Certificate verification: " +
         (!i.verify ? std::string("off (--insecure)") : i.verified ? "ok" : i.verify_result) + "\n";
  const std::string agreed =
      "* ALPN: server " +
      (i.alpn.empty() ? std::string("did not agree to a protocol") : "accepted " + i.alpn);
  std::lock_guard<std::mutex> lock(FLock);
  // FLock is held already, so this writes with fputs rather than Print, which would lock it again.
  // An h2 agreement, or any agreement under --http1.1, is reported on every connection. The
  // HTTP/1.1 fallback is reported only on the first connection to that origin; later ones print no
  // ALPN line.
  if (i.alpn == "h2" || A.Http11)
    out += agreed + "\n";
  else if (FNoted.insert(aCall.Origin).second)
    out += agreed + ", using HTTP/1.1\n";  // the HTTP/2 attempt and the HTTP/1.1 after it: once
  std::fputs(out.c_str(), stderr);
}

halyard::Trace TFetchVerbose::CallTrace(const std::string& aURL) {
  // Shared so that every hook copy sees and keeps alive the same TCall for as long as the Trace
  // lives.
  auto call = std::make_shared<TCall>();
  call->Asking(aURL);
  halyard::Trace t;
  t.connect_done = [this, call](const std::string& aAddress, int aPort, const std::string& aError) {
    // A failed connect prints nothing here.
    if (!aError.empty()) return;
    std::lock_guard<std::mutex> lock(call->Lock);
    Print("* Connected to " + call->Host + " (" + aAddress + ") port " + std::to_string(aPort) +
          "\n");
  };
  t.tls_done = [this, call](const halyard::TlsInfo& aInfo, const std::string& aError) {
    if (!aError.empty()) return;
    // The lock order is call->Lock, then FLock inside TLSDone or Print; every hook that takes both
    // keeps this order.
    std::lock_guard<std::mutex> lock(call->Lock);
    TLSDone(*call, aInfo);
  };
  t.got_connection = [this, call](const halyard::ConnectionInfo& aInfo) {
    std::lock_guard<std::mutex> lock(call->Lock);
    // Recorded here for wrote_headers, so request heads are printed only on HTTP/1.1 connections.
    // HTTP/2 requests appear through the frame hook instead.
    call->Http1 = aInfo.http_version == "1.1";
    if (call->Http1 && aInfo.reused)
      Print("* Re-using existing connection with host " + call->Host + "\n");
  };
  t.wrote_headers = [this, call](const std::string& aMethod, const std::string& aURL,
                                 const halyard::Headers& aFields) {
    std::lock_guard<std::mutex> lock(call->Lock);
    if (call->Http1) Print(Head("> ", aMethod + " " + Target(aURL) + " HTTP/1.1", aFields));
  };
  t.response_head = [this](const halyard::ResponseHead& aHead) {
    // Judged from the head's own version, so this hook needs no TCall.
    if (aHead.http_version != "1.1") return;
    const std::string reason = aHead.reason.empty() ? "" : " " + aHead.reason;
    Print(Head("< ", "HTTP/1.1 " + std::to_string(aHead.status) + reason, aHead.headers));
  };
  t.redirect = [call](const halyard::ResponseHead&, const std::string&, const std::string& aNext) {
    // Points Host and Origin at the redirect target, so later connection and ALPN lines name the
    // new server.
    call->Asking(aNext);
  };
  return t;
}
