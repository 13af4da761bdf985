/*
 * Drives HTTP/2 requests for fetch on top of the component's client and reports them to the caller
 * through Hooks, by the caller's integer tags. Queue records each tag with its URL, and DoRequest
 * ties it to the component's request identifier when the request is written; the event overrides
 * look the tag up again to call Headers, Body, Done, Failed or NotSent. TFrameTracer is chained in
 * as a connection intercept: with -v it prints every frame, and it records the heads of redirects
 * the component follows so HiddenHeadSize can count them. DoConnectedEvent checks certificates
 * against a caller's CA file, throws EFetchChoseHttp1 when ALPN did not pick h2 and fallback is
 * on, and resets the per-connection state that Traffic and Peer read. The free functions at the
 * end turn failures into curl-style exit statuses and messages.
 */
#include "tools/fetch_client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "halyard/failures.h"
#include "http2/engine/qelHTTP2_HPACK.h"
#include "net/IdException.h"
#include "net/IdIntercept.h"
#include "net/IdSocks.h"
#include "net/IdStack.h"
#include "tcp/qelTCP_ClientTLS.h"
#include "tls/IdSSLOpenSSL.h"
#include "tls/IdSSLOpenSSLHeaders.h"
#include "tools/fetch_args.h"
#include "tools/fetch_frames.h"
#ifdef HALYARD_HAVE_GNUTLS
#include "tls/qelSSL_SChannel.h"
#include "tls/qelSSL_SChannel_Tarn.h"
#endif

// Elapsed time as fractional seconds, used for the "[%8.3f]" stamp of each traced frame.
double SecondsSince(TFetchClock::time_point aStart) {
  return std::chrono::duration<double>(TFetchClock::now() - aStart).count();
}

// ------------------------------------------------------------------ frame tracing

// Sees the octets of the connection in clear: with -v prints one line per frame, in both
// directions, with the decoded fields of header blocks; always notes each stream's request
// path and response head, which the 302s the connection follows by itself leave nowhere else.
class TFrameTracer : public TIdConnectionIntercept {
 public:
  // Reset gives a fresh tracer the same state as a new connection: unlimited header tables, and
  // the send side set to skip the preface.
  TFrameTracer(TFetchClock::time_point aStart, bool aPrint) : FStart(aStart), FPrint(aPrint) {
    Reset();
  }
  // The base call runs before Feed here and after it in Send, so both directions are read on the
  // same side of whatever the base does with the buffer.
  void Receive(TIdBytes& ABuffer) override {
    TIdConnectionIntercept::Receive(ABuffer);
    Feed(1, ABuffer);
  }
  void Send(TIdBytes& ABuffer) override {
    Feed(0, ABuffer);
    TIdConnectionIntercept::Send(ABuffer);
  }
  // A new connection: new header tables, our preface first.
  void Reset() {
    std::lock_guard<std::mutex> lock(FLock);
    for (auto& d : FDirections) {
      d = TDirection();
      // A size update in a header block above the decoder's limit would fail decoding, so the
      // limit is set far above anything a peer announces.
      d.HPACK.SetDynamicTableSizeLimit(1 << 30);
    }
    // The client connection preface is 24 octets and not a frame, so the send side passes over it
    // before reading frame headers; the receive side starts with a frame.
    FDirections[0].Skip = 24;
    FStreams.clear();
  }
  // The head size (as curl counts it) of the aHops 302s that led to stream aStream, walking
  // back from its path; streams aCounted says were reported already, and those counted by an
  // earlier call, add nothing.
  int64_t HopsHeadSize(uint32_t aStream, int aHops, const std::function<bool(uint32_t)>& aCounted) {
    std::lock_guard<std::mutex> lock(FLock);
    int64_t size = 0;
    auto it = FStreams.find(aStream);
    // Each hop looks for the redirect that led to the current stream and then continues from that
    // one. Example: stream 5 has path /c, stream 3 answered 302 with Location /c from path /b,
    // stream 1 answered 302 with Location /b; with aHops 2 the sizes of 3 and 1 are summed, unless
    // aCounted says they were reported.
    for (int hop = 0; hop < aHops && it != FStreams.end(); ++hop) {
      const std::string path = it->second.Path;
      auto from = FStreams.end();
      // Only streams before the current one in the map are searched; when several match, the last
      // one found wins.
      for (auto j = FStreams.begin(); j != it; ++j) {
        const TStream& h = j->second;
        if (h.Status != 302 || h.Location.empty()) continue;
        try {
          // Only the Path of the result is compared, so a relative Location is resolved against
          // the redirecting stream's own path; a Location that fails to parse just does not match.
          if (ParseFetchURL(ResolveURL("http://h" + h.Path, h.Location)).Path == path) from = j;
        } catch (const std::exception&) {
        }
      }
      // No redirect leads here: the walk stops with fewer hops counted than aHops.
      if (from == FStreams.end()) break;
      if (!aCounted(from->first)) size += from->second.HeadSize;
      from->second.HeadSize = 0;  // counted once, whichever later hop walks past it
      it = from;
    }
    return size;
  }

 private:
  // Per direction: Pending holds a frame header and payload still being gathered across calls,
  // Skip counts octets to pass over unread, and Broken stops all parsing once a header block could
  // not be decoded.
  struct TDirection {
    TIdBytes Pending;
    size_t Skip = 0;
    TqelHTTP2_HPACK HPACK;
    TIdBytes Block;  // header block being joined from CONTINUATION frames
    bool Broken = false;
  };
  struct TStream {
    std::string Path, Location;
    int Status = 0;
    int64_t HeadSize = 0;
  };

  // The 24-bit big-endian payload length in a frame header's first three octets: 00 01 00 gives
  // 256.
  static uint32_t Length(const TIdBytes& aHeader) {
    return (aHeader[0] << 16) | (aHeader[1] << 8) | aHeader[2];
  }

  // Frame by frame; without -v the DATA payloads are passed over unread.
  void Feed(int aDir, const TIdBytes& aBytes) {
    std::lock_guard<std::mutex> lock(FLock);
    TDirection& d = FDirections[aDir];
    const size_t size = aBytes.size();
    size_t pos = 0;
    // Appends octets until Pending holds aWanted of them and reports whether it does; a frame
    // split across buffers resumes on the next call from what Pending kept.
    auto take = [&](size_t aWanted) {
      const size_t n = std::min(aWanted - d.Pending.size(), size - pos);
      d.Pending.insert(d.Pending.end(), aBytes.begin() + pos, aBytes.begin() + pos + n);
      pos += n;
      return d.Pending.size() == aWanted;
    };
    // The loop leaves by returning once the buffer is used up, or for good once the direction is
    // marked broken.
    while (!d.Broken) {
      if (d.Skip > 0) {
        if (pos == size) return;
        const size_t n = std::min(d.Skip, size - pos);
        d.Skip -= n;
        pos += n;
        continue;
      }
      if (d.Pending.size() < 9) {
        if (!take(9)) return;
        // Without printing, a DATA frame (type 0) needs only its length: the payload is skipped
        // instead of copied into Pending.
        if (!FPrint && d.Pending[3] == 0) {
          d.Skip = Length(d.Pending);
          d.Pending.clear();
          continue;
        }
      }
      if (!take(9 + Length(d.Pending))) return;
      const uint8_t* h = d.Pending.data();
      // The stream identifier is the last four header octets with the reserved top bit masked off.
      Frame(aDir, d, h[3], h[4], ((h[5] & 0x7F) << 24) | (h[6] << 16) | (h[7] << 8) | h[8], h + 9,
            Length(d.Pending));
      d.Pending.clear();
    }
  }

  void Frame(int aDir, TDirection& d, uint8_t aType, uint8_t aFlags, uint32_t aStream,
             const uint8_t* aPayload, uint32_t aLength) {
    // Indexed by frame type 0 to 9; any higher type is printed as UNKNOWN with its number.
    static const char* const kNames[] = {"DATA",          "HEADERS",      "PRIORITY", "RST_STREAM",
                                         "SETTINGS",      "PUSH_PROMISE", "PING",     "GOAWAY",
                                         "WINDOW_UPDATE", "CONTINUATION"};
    if (FPrint) {
      const std::string name =
          aType < 10 ? kNames[aType] : "UNKNOWN(" + std::to_string(aType) + ")";
      std::fprintf(stderr, "[%8.3f] %s %s frame <length=%u, flags=0x%02x, stream_id=%u>\n",
                   SecondsSince(FStart), aDir == 0 ? "send" : "recv", name.c_str(), aLength, aFlags,
                   aStream);
      const std::string flags = FrameFlagNames(aType, aFlags);
      if (!flags.empty()) std::fprintf(stderr, "          ; %s\n", flags.c_str());
      const std::string payload = FramePayloadText(aType, aFlags, aPayload, aLength);
      if (!payload.empty()) std::fputs(payload.c_str(), stderr);
    }
    // Only HEADERS (1), PUSH_PROMISE (5) and CONTINUATION (9) carry header block fragments; every
    // other type ends here.
    if (aType != 1 && aType != 5 && aType != 9) return;
    // The header block fragment: without padding, priority and promised stream.
    size_t begin = 0, end = aLength;
    if ((aType == 1 || aType == 5) && (aFlags & 0x08)) {  // PADDED
      if (aLength < 1) return;
      begin = 1;
      // The first octet is the pad length and the padding sits at the end: length 10 with pad 3
      // leaves octets 1 to 7. A pad length larger than the frame leaves an empty fragment.
      end = aLength >= aPayload[0] + 1u ? aLength - aPayload[0] : 1;
    }
    if (aType == 1 && (aFlags & 0x20)) begin += 5;  // PRIORITY
    if (aType == 5) begin += 4;                     // promised stream
    if (begin > end) return;
    // HEADERS and PUSH_PROMISE open a new block; CONTINUATION frames add to the open one.
    if (aType != 9) d.Block.clear();
    d.Block.insert(d.Block.end(), aPayload + begin, aPayload + end);
    if (!(aFlags & 0x04)) return;  // END_HEADERS yet to come
    TStringList fields;
    try {
      // Decoding also updates this direction's dynamic table, so every block must be decoded in
      // order even when nothing is printed; skipping one would corrupt later ones.
      d.HPACK.Decode(d.Block.data(), 0, static_cast<int>(d.Block.size()), fields);
    } catch (const std::exception& e) {
      if (FPrint) std::fprintf(stderr, "          (header block not decodable: %s)\n", e.what());
      // After a failed decode the table no longer matches the peer's, so no later frame in this
      // direction is parsed.
      d.Broken = true;
      return;
    }
    d.Block.clear();
    if (FPrint)
      for (int i = 0; i < fields.Count(); ++i)
        std::fprintf(stderr, "          %s: %s\n", fields.Names(i).c_str(),
                     fields.ValueFromIndex(i).c_str());
    // The fields of a PUSH_PROMISE describe a promised request, not this stream's exchange, so
    // they are not noted.
    if (aType != 5) Note(aDir, aStream, fields);
  }

  // A request's path, or a response's status, location and head size: "HTTP/2 302 " and
  // CR LF, each field as "name: value" and CR LF, the closing CR LF.
  void Note(int aDir, uint32_t aStream, const TStringList& aFields) {
    TStream& s = FStreams[aStream];
    if (aDir == 0) {
      const int i = aFields.IndexOfName(":path");
      if (i >= 0) s.Path = aFields.ValueFromIndex(i);
      return;
    }
    // A second header block on a stream that already has a status is a trailer block and does not
    // change the recorded head.
    if (s.Status != 0) return;  // trailers
    // "HTTP/2 302 " is 11 octets, plus CR LF makes 13; the 2 is the closing CR LF. Each regular
    // field adds name, ": ", value and CR LF; "location: /b" adds 8 + 2 + 4 = 14, giving 29 for a
    // head holding only that field, since pseudo-fields count nothing.
    int64_t size = 13 + 2;
    for (int i = 0; i < aFields.Count(); ++i) {
      const std::string name = aFields.Names(i);
      if (name == ":status")
        s.Status = std::atoi(aFields.ValueFromIndex(i).c_str());
      else if (name == "location")
        s.Location = aFields.ValueFromIndex(i);
      if (!name.empty() && name[0] != ':')
        size += static_cast<int64_t>(name.size() + aFields.ValueFromIndex(i).size()) + 4;
    }
    s.HeadSize = size;
  }

  // Feed runs for both directions of the connection, and Reset and HopsHeadSize run from the
  // client, so every access to the tables and streams takes this lock.
  std::mutex FLock;
  TFetchClock::time_point FStart;
  bool FPrint;
  TDirection FDirections[2];
  std::map<uint32_t, TStream> FStreams;  // by stream, in stream order
};

// ------------------------------------------------------------------ client

TFetchClient::TFetchClient() {
  SetNotifyEvents(neNoSync);  // every event on the thread that raises it: no main-thread hops
  SetKeepResponseData(false);
  Settings().SetEnablePush(false);
  // ConnectedAt is taken when the OpenSSL handler starts its connect; DoConnectedEvent takes
  // AppConnectedAt after the handshake, so the two times bracket the TLS setup.
  OnSSLAfterCreateHandler = [this](TObject*, TwsSSLHandler, TIdSSLIOHandlerSocketBase* aHandler) {
    if (auto* h = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(aHandler)) {
      h->OnBeforeConnect = [this](TObject*) { ConnectedAt = TFetchClock::now(); };
      if (TLSOptions()->VerifyCertificate())
        h->OnVerifyPeer = [this](TIdX509*, bool AOk, int, int AError) {
          if (!AOk && FCertificateProblem.empty())
            FCertificateProblem = CertificateErrorText(AError);
          return AOk;
        };
    }
  };
  OnHTTP2Exception = [this](TObject*, TqelHTTP2ConnectionClient* aConnection, Exception& E) {
    if (auto* r = dynamic_cast<TqelHTTP2RequestException*>(&E)) {
      // A request exception is tied to its caller's tag through the identifier recorded in
      // DoRequest.
      int tag = TagOf(r->ID());
      if (tag < 0) {
        // Never written (no identifier was tied to a tag yet): the server never saw it.
        if (!Hooks.NotSent) return;
        // A request never written has no identifier in the table, so the oldest queued entry with
        // the same URL is taken instead.
        tag = TakeUnsentTag(r->URL());
        if (tag < 0) return;
        // A connection that closed before the request was written goes to NotSent rather than
        // Failed.
        if (r->Failure() == rfConnectionClosed) {
          Hooks.NotSent(tag, E.Message(), RequestFailureExit(r->Failure()));
          return;
        }
      }
      if (!Hooks.Failed) return;
      // An HTTP/1.x status line where the server's SETTINGS belonged: curl names it an empty
      // reply (52), the cause is said here.
      if (r->Failure() == rfNotHTTP2 && E.Message().find("answered \"HTTP/1") != std::string::npos)
        Hooks.Failed(tag, "the server does not speak HTTP/2 (it answered in HTTP/1.1)", 52);
      else
        Hooks.Failed(tag, E.Message(), RequestFailureExit(r->Failure()));
      return;
    }
    // A failure of the connection itself: each request on it ends with an exception of its
    // own at the disconnection, naming this cause or what its stream had received. After a
    // GOAWAY without error the server closes the connection as it said.
    if (Hooks.ConnectionFailed && !EndedByServer(aConnection))
      Hooks.ConnectionFailed("HTTP/2 connection ended: " + E.Message());
  };
}

TFetchClient::~TFetchClient() {
  // The shutdown happens here, in the derived destructor, before this class's members that the
  // event handlers use are destroyed.
  DoShutdown();
}

void TFetchClient::SetOwnTrust(const std::string& aCAFile) {
  // FOwnTrust also makes TraceTLS report the handshake's verify result instead of "off".
  FOwnTrust = true;
  TLSOptions()->SetRootCertFile(aCAFile);
  TLSOptions()->SetVerifyCertificate(false);  // no system store; checked in DoConnectedEvent
}

void TFetchClient::SetTrace(TFetchClock::time_point aStart) {
  // Takes effect in DoAssignIntercepts, which reads FTraceOn and FTraceStart when the next
  // connection is set up.
  FTraceOn = true;
  FTraceStart = aStart;
}

void TFetchClient::Queue(int aTag, Th2Methods aMethod, const std::string& aURL,
                         std::shared_ptr<TStream> aSource) {
  {
    std::lock_guard<std::mutex> lock(FTagLock);
    // The tag is queued before the request is issued, so DoRequest, which may run on another
    // thread, finds it at the front; the URL lets TakeUnsentTag find it if the request is never
    // written.
    FUnassigned.emplace_back(aTag, aURL);
  }
  switch (aMethod) {
    case h2meHead:
      Head(aURL);
      break;
    case h2meGet:
      Get(aURL);
      break;
    case h2mePost:
      Post(aURL, aSource);
      break;
    case h2mePut:
      Put(aURL, aSource);
      break;
    case h2mePatch:
      Patch(aURL, aSource);
      break;
    case h2meDelete:
      Delete(aURL);
      break;
    case h2meOptions:
      Options(aURL);
      break;
    case h2meTrace:
      Trace(aURL);
      break;
    case h2meConnect:
      Connect(aURL);
      break;
  }
}

int TFetchClient::TakeTag(const std::string& aID) {
  // FTags is also read and changed from the component's event threads, so each access takes
  // FTagLock.
  std::lock_guard<std::mutex> lock(FTagLock);
  return FTags.Take(aID);
}

int TFetchClient::TakeUnsentTag(const std::string& aURL) {
  std::lock_guard<std::mutex> lock(FTagLock);
  // Finds the first entry with that URL, so several queued requests for one URL give up their tags
  // oldest first; -1 when none is queued.
  for (auto it = FUnassigned.begin(); it != FUnassigned.end(); ++it)
    if (it->second == aURL) {
      const int tag = it->first;
      FUnassigned.erase(it);
      return tag;
    }
  return -1;
}

int TFetchClient::TagOf(const std::string& aID) {
  // Callers treat a negative result as no tag for that identifier.
  std::lock_guard<std::mutex> lock(FTagLock);
  return FTags.Find(aID);
}

bool TFetchClient::DoRequest(Th2Methods aMethod, const TqelHTTP2Target& aTarget,
                             const std::shared_ptr<TStream>& aSource, TStream* aResponseContent,
                             const std::string& aID, const TqelHTTP2Request& aOptions) {
  int sent = -1, connected = -1;
  {
    // Queued requests are written in queue order: a new identifier belongs to
    // the oldest tag not yet written. Requests written again keep theirs.
    std::lock_guard<std::mutex> lock(FTagLock);
    // InsertNew fails for an identifier already in the table, so a request written again does not
    // take a second tag from the queue.
    if (!aID.empty() && !FUnassigned.empty() &&
        FTags.InsertNew(aID, FUnassigned.front().first)) {
      sent = FUnassigned.front().first;
      FUnassigned.pop_front();
    }
    // Only a ready connection takes requests: the first one written since it was made owns it.
    const int connects = FConnects.load();
    // FConnects rises once per connection in DoConnectedEvent and FConnectsClaimed remembers the
    // last count taken. After the second connect, 2 > 1: this request's tag is reported as opening
    // the connection and the claim becomes 2, so later requests are not.
    if (connects > FConnectsClaimed) {
      connected = sent >= 0 ? sent : FTags.Find(aID);
      if (connected >= 0) FConnectsClaimed = connects;
    }
  }
  // The hooks are called after the lock is released, so a hook that calls TagOf or TakeTag does
  // not block on the same mutex.
  if (connected >= 0 && Hooks.NewConnection) Hooks.NewConnection(connected);
  if (sent >= 0 && Hooks.Sent) Hooks.Sent(sent);
  return TqelHTTP2Client::DoRequest(aMethod, aTarget, aSource, aResponseContent, aID, aOptions);
}

int64_t TFetchClient::HiddenHeadSize(TqelHTTP2_StreamResponse* aStream) {
  // Without a tracer (neither -v nor head measurement) the redirect heads were never seen, so they
  // count zero.
  if (!FTracer || !aStream || !aStream->HasRequest() || aStream->Request().Redirects() <= 0)
    return 0;
  return FTracer->HopsHeadSize(
      static_cast<uint32_t>(aStream->StreamIdentifier()), aStream->Request().Redirects(),
      [this](uint32_t aHop) { return FStarted.count(static_cast<int32_t>(aHop)) > 0; });
}

int TFetchClient::StreamTag(TqelHTTP2_StreamResponse* aStream) {
  // Pushed streams and streams without a request belong to no tag.
  if (!aStream || !aStream->HasRequest() || aStream->Frame_PushPromise()) return -1;
  return TagOf(aStream->Request().ID());
}

void TFetchClient::DoConnectionStreamResponseFragment(TqelHTTP2ConnectionClient* Connection,
                                                      TqelHTTP2_StreamResponse* aStream,
                                                      const TIdBytes& aBytes) {
  const int tag = Hooks.Body ? StreamTag(aStream) : -1;
  if (tag >= 0) {
    const int32_t id = aStream->StreamIdentifier();
    // The first fragment of a stream fires Headers once, so the caller always gets the head before
    // any body octets.
    if (!FStarted[id]) {
      FStarted[id] = true;
      if (Hooks.Headers) Hooks.Headers(tag, aStream);
    }
    if (Hooks.Body) Hooks.Body(tag, aBytes);
  }
  TqelHTTP2Client::DoConnectionStreamResponseFragment(Connection, aStream, aBytes);
}

void TFetchClient::DoConnectionStreamResponse(TqelHTTP2ConnectionClient* Connection,
                                              TqelHTTP2_StreamResponse* aStream) {
  // Octets of every stream are summed, tagged or not, for the Data field of Traffic.
  if (aStream) FResponseBytes.fetch_add(aStream->DataReceived(), std::memory_order_relaxed);
  const int tag = Hooks.Done ? StreamTag(aStream) : -1;
  if (tag < 0 || !aStream) {
    TqelHTTP2Client::DoConnectionStreamResponse(Connection, aStream);
    return;
  }
  const int32_t id = aStream->StreamIdentifier();
  // A response that ended without any body fragment still gets its Headers call before Done.
  if (!FStarted[id] && Hooks.Headers) Hooks.Headers(tag, aStream);
  FStarted.erase(id);
  // When Done declines, the component handles the response as it normally would.
  if (!Hooks.Done(tag, aStream)) {
    TqelHTTP2Client::DoConnectionStreamResponse(Connection, aStream);
    return;
  }
  // Answered here: the component only forgets the request and the stream.
  DoRemovePendingRequest(aStream->Request().ID());
  Connection->DoReleaseStream(id);
}

void TFetchClient::DoConnectionRSTStream(TqelHTTP2ConnectionClient* Connection,
                                         TqelHTTP2RSTStreamProperty* aRSTStream) {
  // A REFUSED_STREAM reset is passed to the component alone, without a Failed report.
  if (aRSTStream && aRSTStream->ErrorCode() != h2erREFUSED_STREAM) {
    TqelHTTP2_StreamResponse* s = Connection->StreamResponse(aRSTStream->StreamIdentifier());
    const int tag = StreamTag(s);
    if (tag >= 0 && Hooks.Failed) {
      FStarted.erase(aRSTStream->StreamIdentifier());
      // 92 is curl's exit status for an HTTP/2 stream error.
      Hooks.Failed(tag,
                   "HTTP/2 stream " + std::to_string(aRSTStream->StreamIdentifier()) +
                       " was reset: " + aRSTStream->ErrorDescription(),
                   92);
    }
  }
  TqelHTTP2Client::DoConnectionRSTStream(Connection, aRSTStream);
}

void TFetchClient::DoConnectionGoAway(TqelHTTP2ConnectionClient* Connection,
                                      TqelHTTP2GoAwayProperty* aGoAway) {
  // Only a GOAWAY with an error code counts as a failure; one without error passes through, and
  // EndedByServer then keeps the later close from being reported.
  if (aGoAway && aGoAway->ErrorCode() != 0) {
    FGoAwayError = true;
    // Tag -1 because the failure belongs to the connection, not to one request; 16 is curl's
    // status for an HTTP/2 error.
    if (Hooks.Failed)
      Hooks.Failed(-1,
                   "HTTP/2 connection closed by the server: GOAWAY " + aGoAway->ErrorDescription() +
                       (aGoAway->AdditionalDebugData().empty()
                            ? std::string()
                            : " (" + aGoAway->AdditionalDebugData() + ")"),
                   16);
  }
  TqelHTTP2Client::DoConnectionGoAway(Connection, aGoAway);
}

void TFetchClient::DoConnectedEvent(TObject* Sender) {
  if (FOwnTrust && TLS()) {
    auto* h = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(FHandlerSSLInUse);
    auto socket = h ? h->SSLSocket() : nullptr;
    // With verification off in the component, the handshake's verify result against the caller's
    // CA file is read here instead; without a socket the result is a failure.
    X509* cert = socket ? SSL_get0_peer_certificate(socket->fSSL) : nullptr;
    long result = socket ? socket->VerifyResult() : X509_V_ERR_UNSPECIFIED;
    if (result == X509_V_OK) {
      // The handshake checks only the chain, so the name is checked here: an IP literal against
      // the certificate's addresses, any other host against its names; 1 means a match.
      const bool literal = TIdStack::IsIP(Host()) || TIdStack::IsIPv6(Host());
      const int named = !cert ? 0
                        : literal
                            ? X509_check_ip_asc(cert, Host().c_str(), 0)
                            : X509_check_host(cert, Host().c_str(), Host().size(), 0, nullptr);
      if (named != 1) result = X509_V_ERR_HOSTNAME_MISMATCH;
    }
    if (result != X509_V_OK) {
      FCertificateProblem = CertificateErrorText(result);
      // Throwing here aborts the connection before the HTTP/2 preface is written.
      throw EIdException("Error connecting with SSL. certificate verify failed (" +
                         FCertificateProblem + ")");
    }
  }
  if (TLS()) {
    std::string alpn;
    if (auto* h = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(FHandlerSSLInUse))
      alpn = h->GetALPNProtocol();
    else if (FHandlerSSLInUse)
      alpn = qelOtherTLSALPNProtocol(FHandlerSSLInUse);
    // Any ALPN answer other than h2, including none, takes the HTTP/1.1 path when fallback is
    // enabled.
    if (alpn != "h2" && FHttp1Fallback) {
      if (FTraceOn) {
        TraceTLS();
        std::fprintf(stderr, "* ALPN: server %s, using HTTP/1.1\n",
                     alpn.empty() ? "did not agree to a protocol" : ("accepted " + alpn).c_str());
      }
      // Its requests go over HTTP/1.1: none is left to connect again for, and the connects
      // that later requests queued before this one stood are dropped.
      DoClearRequests(false);
      // Removes queued connect commands one by one until ExtractFirstIf finds none left.
      while (Commands()->ExtractFirstIf([](TqelQueueItemBase* aItem) {
        return static_cast<TqelQueueCommand*>(aItem)->Command() == tcmActive;
      })) {
      }
      // The caller catches this exception and carries the requests over HTTP/1.1 with the chosen
      // protocol in hand.
      throw EFetchChoseHttp1(alpn);
    }
    // The note is printed after TraceTLS below, so it follows the connection and TLS lines.
    if (FTraceOn && alpn == "h2") FALPNNote = true;
  }
  {
    std::lock_guard<std::mutex> lock(FTrafficLock);
    // A new connection object can sit at the address of the one already folded in, so the marker
    // is cleared or its counts would be skipped.
    FTrafficFolded = nullptr;  // a new connection, wherever it lies
  }
  const TFetchClock::time_point previous = AppConnectedAt;
  AppConnectedAt = TFetchClock::now();
  // Without TLS (or without a handler that noted the TCP connect) both times are one.
  if (!TLS() || ConnectedAt <= previous) ConnectedAt = AppConnectedAt;
  {
    // FPeerIP and FPeerPort are read by Peer from other threads, under the same lock.
    std::lock_guard<std::mutex> lock(FTagLock);
    TqelIdTCPClient* client = TCPClientIfAny();
    if (client && client->Socket() && client->Socket()->Binding()) {
      FPeerIP = DisplayIP(client->Socket()->Binding()->PeerIP());
      FPeerPort = client->Socket()->Binding()->PeerPort();
    }
  }
  // Incremented after the peer is stored, so the request that claims this connection in DoRequest
  // sees its address.
  ++FConnects;
  if (FTraceOn) TraceTLS();
  if (FALPNNote) std::fputs("* ALPN: server accepted h2\n", stderr);
  TqelHTTP2Client::DoConnectedEvent(Sender);
  // The connection window as large as the stream windows (the preface is out by now).
  if (auto* c = HTTP2Connection(); c && Settings().InitialWindowSize() > 65535)
    c->OpenConnectionWindow(Settings().InitialWindowSize());
}

void TFetchClient::Peer(std::string& aIP, int& aPort) {
  std::lock_guard<std::mutex> lock(FTagLock);
  aIP = FPeerIP;
  aPort = FPeerPort;
}

bool TFetchClient::EndedByServer(TqelHTTP2ConnectionClient* aConnection) {
  return aConnection && aConnection->FrameRead().GoAwayReceived() &&
         aConnection->FrameRead().GoAwayErrorCode() == 0;
}

bool TFetchClient::AddConnectionTraffic(TTraffic& aTraffic, TqelTCPConnection* aConnection) {
  TqelHTTP2ConnectionClient* c = AsHTTP2(aConnection);
  // Non-HTTP/2 connections and the one already folded into FTrafficGone add nothing, so no
  // connection is counted twice.
  if (!c || c == FTrafficFolded) return false;
  aTraffic.Total += c->RecBytes();
  aTraffic.HeaderBlocks += c->FrameRead().HeaderBlockOctets();
  aTraffic.HeaderFields += c->FrameRead().HeaderFieldOctets();
  return true;
}

TFetchClient::TTraffic TFetchClient::Traffic() {
  std::lock_guard<std::mutex> lock(FTrafficLock);
  // Counts of closed connections plus those of the live one; Data comes from the stream totals,
  // not the connection.
  TTraffic t = FTrafficGone;
  const TqelTCPConnectionRef ref = ReadyConnection();
  AddConnectionTraffic(t, ref.get());
  t.Data = FResponseBytes.load(std::memory_order_relaxed);
  return t;
}

void TFetchClient::DoNotifyTCPDisconnect(TqelTCPConnection* Connection) {
  {
    // The connection's counts outlive it; it is still the component's until the call below.
    std::lock_guard<std::mutex> lock(FTrafficLock);
    const TqelTCPConnectionRef ref = ReadyConnection();
    // Folded in before the base call releases the connection; FTrafficFolded then keeps Traffic
    // from adding it again until the next connect clears it.
    if ((!Connection || Connection == ref.get()) && AddConnectionTraffic(FTrafficGone, ref.get()))
      FTrafficFolded = ref.get();
  }
  TqelHTTP2Client::DoNotifyTCPDisconnect(Connection);
}

void TFetchClient::TraceTLS() {
  TqelIdTCPClient* client = TCPClientIfAny();
  if (client && client->Socket() && client->Socket()->Binding()) {
    auto* b = client->Socket()->Binding();
    std::fprintf(stderr, "* Connected to %s (%s) port %d\n", Host().c_str(),
                 DisplayIP(b->PeerIP()).c_str(), b->PeerPort());
  }
  if (!TLS() || !FHandlerSSLInUse) return;
  if (auto* h = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(FHandlerSSLInUse)) {
    auto socket = h->SSLSocket();
    std::string cipher = socket && socket->Cipher() ? socket->Cipher()->Name() : "?";
    const std::string alpn = h->GetALPNProtocol();
    std::fprintf(stderr, "* TLS: %s, cipher %s, ALPN %s\n", h->SSLVersion().c_str(), cipher.c_str(),
                 alpn.empty() ? "none" : alpn.c_str());
    if (socket && socket->PeerCert())
      std::fprintf(stderr, "* Server certificate: subject %s\n",
                   socket->PeerCert()->SubjectOneLine().c_str());
    // With a caller's CA file the component's own verification is off too, but the result is still
    // read from the handshake.
    if (!TLSOptions()->VerifyCertificate() && !FOwnTrust)
      std::fprintf(stderr, "* Certificate verification: off (--insecure)\n");
    else
      std::fprintf(stderr, "* Certificate verification: %s\n",
                   socket && socket->VerifyResult() == X509_V_OK
                       ? "ok"
                       : X509_verify_cert_error_string(socket ? socket->VerifyResult() : 0));
    return;
  }
#ifdef HALYARD_HAVE_GNUTLS
  if (auto* h = dynamic_cast<TqelIdSSLIOHandlerSocketSChannel*>(FHandlerSSLInUse)) {
    int bits = 0;
    auto session = h->Session();
    const std::string cipher = SChannelCipher(session.get(), bits);
    const std::string alpn = h->GetALPNProtocol();
    std::fprintf(stderr, "* TLS (GnuTLS): %s, cipher %s, ALPN %s\n", h->SSLVersion().c_str(),
                 cipher.c_str(), alpn.empty() ? "none" : alpn.c_str());
    std::fprintf(stderr, "* Certificate verification: %s\n",
                 TLSOptions()->VerifyCertificate() ? "ok" : "off (--insecure)");
  }
#endif
}

void TFetchClient::DoAssignIntercepts() {
  TqelHTTP2Client::DoAssignIntercepts();
  // The tracer is needed for printing and also for measuring redirect heads; with neither, no
  // intercept is added.
  if (!FTraceOn && !FMeasureHeads) return;
  TqelIdTCPClient* client = TCPClient();
  if (!FTracer) FTracer = std::make_unique<TFrameTracer>(FTraceStart, FTraceOn);
  // One tracer serves every connection of the client and is reset each time, since header tables
  // and streams are per connection.
  FTracer->Reset();
  // Chained in front of the existing intercept only once, so a later connection does not make the
  // tracer its own inner intercept.
  if (client->Intercept() != FTracer.get()) {
    FTracer->SetIntercept(client->Intercept());
    client->SetIntercept(FTracer.get());
  }
}

void TFetchClient::DoAssignProxy() {
  TqelHTTP2Client::DoAssignProxy();
  // 4 selects SOCKS4 and 41 SOCKS4A; other versions keep what the base set.
  if (FProxySocks && Proxy()->Enabled() && (FSocksVersion == 4 || FSocksVersion == 41))
    FProxySocks->SetVersion(FSocksVersion == 4 ? svSocks4 : svSocks4A);
}

// ------------------------------------------------------------------ failures

std::string DisplayIP(const std::string& aIP) {
  in6_addr address{};
  char text[INET6_ADDRSTRLEN];
  // Only text with a colon that parses as IPv6 is rewritten in canonical form, e.g.
  // "2001:0db8:0000::1" becomes "2001:db8::1"; anything else comes back as given.
  if (aIP.find(':') == std::string::npos || inet_pton(AF_INET6, aIP.c_str(), &address) != 1 ||
      !inet_ntop(AF_INET6, &address, text, sizeof(text)))
    return aIP;
  return text;
}

int RequestFailureExit(TqelHTTP2RequestFailure aFailure) {
  // One table for the tool and the C++ interface: its codes are the tool's exit statuses.
  return static_cast<int>(halyard::detail::RequestFailureCode(aFailure));
}

std::string CertificateErrorText(int aError) {
  const char* text = X509_verify_cert_error_string(aError);
  // OpenSSL can give no text for a code, hence the fixed wording.
  return text && *text ? text : "certificate not accepted";
}

namespace {

// Whether aFile opens and holds a PEM certificate.
bool CAFileUsable(const std::string& aFile) {
  // Only the first PEM certificate is read; the error queue is cleared so these failures are not
  // seen by later OpenSSL calls.
  BIO* bio = BIO_new_file(aFile.c_str(), "r");
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  const bool usable = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  ERR_clear_error();
  return usable;
}

}  // namespace

int ConnectFailureExit(const std::exception& E, const std::string& aCertificateProblem,
                       std::string& aMessage, const std::string& aCAFile) {
  const int code =
      static_cast<int>(halyard::detail::ConnectFailureCode(E, aCertificateProblem, aMessage));
  // A certificate failure (77) with a caller's CA file is reported as a problem setting that file.
  if (code == 77 && !aCAFile.empty()) {
    aMessage = "error setting certificate file: " + aCAFile;  // curl's words
    return code;
  }
  // Past the TCP connect (not a socket's failure), as curl loads the file then.
  if ((code == 7 || code == 35) && !aCAFile.empty() &&
      !dynamic_cast<const EIdSocketError*>(&E) && !CAFileUsable(aCAFile)) {
    aMessage = "error setting certificate file: " + aCAFile;
    return 77;
  }
  return code;
}
