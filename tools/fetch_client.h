#pragma once
// The client component as the fetch and load commands drive it: responses are taken straight
// from the reading thread (headers, body pieces, end) and tied to the caller's own request
// numbers, so bodies stream to their sinks without being kept; optional frame tracing for -v.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http2/qelHTTP2_Client.h"
#include "net/IdException.h"
#include "tools/fetch_tags.h"

using TFetchClock = std::chrono::steady_clock;

// Seconds since aStart.
double SecondsSince(TFetchClock::time_point aStart);

class TFrameTracer;

// The server chose aProtocol (http/1.1, or "" for none) by ALPN: the origin goes over HTTP/1.1.
// Raised from the connected event before anything is written on the connection.
class EFetchChoseHttp1 : public EIdException {
 public:
  explicit EFetchChoseHttp1(const std::string& aProtocol)
      : EIdException("the server chose " + (aProtocol.empty() ? "no protocol" : aProtocol) +
                     " by ALPN"),
        Protocol(aProtocol) {}
  std::string Protocol;
};

class TFetchClient : public TqelHTTP2Client {
 public:
  // Hooks run on the reading thread (Sent: on the thread writing the request). aTag is the
  // number passed to Queue. Without Done, responses go through the component's events.
  struct THooks {
    // First sign of a response on its stream (status and header lines "name=value").
    std::function<void(int aTag, TqelHTTP2_StreamResponse* aStream)> Headers;
    // A piece of the body.
    std::function<void(int aTag, const TIdBytes& aBytes)> Body;
    // The response is complete. Return false to hand it to the component (a 401 that the
    // authorization event will answer): nothing more is reported for this stream then.
    std::function<bool(int aTag, TqelHTTP2_StreamResponse* aStream)> Done;
    // The request failed (message, and the curl-style exit status it stands for).
    std::function<void(int aTag, const std::string& aMessage, int aExit)> Failed;
    // The request ended before it was written: its connection closed (a server ending it
    // gracefully, say) before the request's turn came, so the server never saw it. The caller
    // may queue it again; without this hook such an ending is not reported.
    std::function<void(int aTag, const std::string& aMessage, int aExit)> NotSent;
    // The request was handed to the connection (first time only).
    std::function<void(int aTag)> Sent;
    // The request is the first written on a connection made since the last such request:
    // the connection was made for it (curl's num_connects and connect times belong to it).
    // Runs before Sent.
    std::function<void(int aTag)> NewConnection;
    // The connection failed (its requests end one by one through Failed afterwards).
    std::function<void(const std::string& aMessage)> ConnectionFailed;
  };

  TFetchClient();
  ~TFetchClient() override;

  THooks Hooks;
  // Times of the latest connect: TCP established, TLS established.
  TFetchClock::time_point ConnectedAt{}, AppConnectedAt{};
  int Connects() const { return FConnects; }
  // The address and port the latest connection went to (a proxy's, through one).
  void Peer(std::string& aIP, int& aPort);
  // What the connections so far received, as h2load counts it: every HTTP/2 octet (after
  // TLS), the response header blocks as encoded and the names and values they decoded to,
  // and the body octets of completed responses (counted on the reading thread whether or not
  // the component keeps the bodies).
  struct TTraffic {
    int64_t Total = 0, HeaderBlocks = 0, HeaderFields = 0, Data = 0;
    TTraffic& operator+=(const TTraffic& aOther) {
      Total += aOther.Total;
      HeaderBlocks += aOther.HeaderBlocks;
      HeaderFields += aOther.HeaderFields;
      Data += aOther.Data;
      return *this;
    }
  };
  TTraffic Traffic();
  // Traces frames and the TLS outcome to standard error, times relative to aStart.
  void SetTrace(TFetchClock::time_point aStart);
  // Reads the response heads of the 302s the connection follows by itself (HiddenHeadSize).
  void SetMeasureHeads(bool aOn) { FMeasureHeads = aOn; }
  // The heads of the same-server 302s followed for aStream's request and not reported, as
  // curl counts them in size_header (on the reading thread, before the stream's end).
  int64_t HiddenHeadSize(TqelHTTP2_StreamResponse* aStream);
  // Set by the verification when the server's certificate was not accepted: why, in
  // OpenSSL's words ("" while it was not refused).
  const std::string& CertificateProblem() const { return FCertificateProblem; }
  // A GOAWAY with an error code arrived.
  bool GoAwayError() const { return FGoAwayError; }
  // The server announced the end of aConnection with a GOAWAY without error (as servers do
  // after so many requests on a connection, or when idle).
  static bool EndedByServer(TqelHTTP2ConnectionClient* aConnection);

  // Verifies the server against aCAFile alone (not the system's certificates), as curl's
  // --cacert does: the chain and the name are checked once the handshake is done, before
  // anything is sent.
  void SetOwnTrust(const std::string& aCAFile);

  // Whether a TLS server that does not choose h2 is left for HTTP/1.1 (EFetchChoseHttp1)
  // rather than failing as not speaking HTTP/2.
  void SetHttp1Fallback(bool aOn) { FHttp1Fallback = aOn; }

  // SOCKS through the proxy options: 4, 41 (4A) or 5; 0 leaves the proxy type alone.
  void SetSocksVersion(int aVersion) { FSocksVersion = aVersion; }

  // Queues a request whose events carry aTag.
  void Queue(int aTag, Th2Methods aMethod, const std::string& aURL,
             std::shared_ptr<TStream> aSource);
  // The tag of a request identifier (-1: unknown).
  int TagOf(const std::string& aID);
  // The same, forgetting the identifier (its request is over).
  int TakeTag(const std::string& aID);

 protected:
  bool DoRequest(Th2Methods aMethod, const TqelHTTP2Target& aTarget,
                 const std::shared_ptr<TStream>& aSource, TStream* aResponseContent,
                 const std::string& aID, const TqelHTTP2Request& aOptions) override;
  void DoConnectionStreamResponse(TqelHTTP2ConnectionClient* Connection,
                                  TqelHTTP2_StreamResponse* aStream) override;
  void DoConnectionStreamResponseFragment(TqelHTTP2ConnectionClient* Connection,
                                          TqelHTTP2_StreamResponse* aStream,
                                          const TIdBytes& aBytes) override;
  void DoConnectionRSTStream(TqelHTTP2ConnectionClient* Connection,
                             TqelHTTP2RSTStreamProperty* aRSTStream) override;
  void DoConnectionGoAway(TqelHTTP2ConnectionClient* Connection,
                          TqelHTTP2GoAwayProperty* aGoAway) override;
  void DoConnectedEvent(TObject* Sender) override;
  void DoNotifyTCPDisconnect(TqelTCPConnection* Connection) override;
  void DoAssignIntercepts() override;
  void DoAssignProxy() override;

 private:
  int StreamTag(TqelHTTP2_StreamResponse* aStream);
  // The tag of a request that ended before it was written: the oldest one queued with aURL
  // and not written (requests are written and ended in queue order), forgotten; -1 if none.
  int TakeUnsentTag(const std::string& aURL);
  void TraceTLS();
  // Adds the counts of aConnection (the ready connection, or null) to aTraffic unless they
  // were folded in already; whether it did (under FTrafficLock).
  bool AddConnectionTraffic(TTraffic& aTraffic, TqelTCPConnection* aConnection);

  std::mutex FTagLock;
  // tags queued, in queue order, not yet written, with the URL each was queued with
  std::deque<std::pair<int, std::string>> FUnassigned;
  TTagTable FTags;               // request identifier -> tag
  std::map<int32_t, bool> FStarted;  // streams whose headers were reported
  std::atomic<int> FConnects{0};
  int FConnectsClaimed = 0;  // connects a request was written on (under FTagLock)
  std::string FPeerIP;       // under FTagLock
  int FPeerPort = 0;
  std::atomic<int64_t> FResponseBytes{0};
  std::mutex FTrafficLock;
  TTraffic FTrafficGone;                 // of connections that have closed
  const void* FTrafficFolded = nullptr;  // the connection counted there last
  std::string FCertificateProblem;
  bool FGoAwayError = false;
  bool FTraceOn = false;
  bool FMeasureHeads = false;
  int FSocksVersion = 0;
  bool FOwnTrust = false;
  bool FHttp1Fallback = false;
  bool FALPNNote = false;  // -v names the protocol the server chose
  TFetchClock::time_point FTraceStart{};
  std::unique_ptr<TFrameTracer> FTracer;
};

// X509_verify_cert_error_string's text of an OpenSSL verification error.
std::string CertificateErrorText(int aError);
// An address as curl prints it: IPv6 in its shortest form ("::1"), anything else as given.
std::string DisplayIP(const std::string& aIP);
// The curl exit status of a request that ended without its response, by its cause.
int RequestFailureExit(TqelHTTP2RequestFailure aFailure);
// Exit status (curl's numbering) and a one-line message for a failure to connect;
// aCertificateProblem: why the certificate was refused, "" when it was not; aCAFile: the
// --cacert file the server was to be verified against ("" for none or -k), named as curl
// names it (77) when it cannot be used, whatever words the TLS layer found for that.
int ConnectFailureExit(const std::exception& E, const std::string& aCertificateProblem,
                       std::string& aMessage, const std::string& aCAFile = "");
