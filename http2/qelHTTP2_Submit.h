#pragma once
/// @file qelHTTP2_Submit.h
/// @brief One request handed to the client component whole (TqelHTTP2Submission), the
/// identifier it is known by, and the observer that hears how it goes.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http2/engine/qelHTTP2_Types.h"
#include "http2/qelHTTP.h"
#include "platform/Classes.h"

/// A request's URL split once, when it is queued: what the connection and the headers need.
struct TqelHTTP2Target {
  bool Valid = false;  ///< an absolute URL with a host
  std::string Scheme;  ///< "http" or "https", as the URL says
  std::string Host;    ///< without brackets
  std::string Path;    ///< path and query, at least "/"
  int Port = 443;      ///< the URL's port, or the scheme's
  /// Splits aURL; Valid stays false when it cannot be split.
  static TqelHTTP2Target Parse(const std::string& aURL);
};

/// The identifier of a submitted request, unique within its component; 0 names none.
using TqelHTTP2RequestId = uint64_t;

/// Header fields in order: lower-case names, values as sent or received.
using TqelHTTP2Fields = std::vector<std::pair<std::string, std::string>>;

/// Everything about one request: the component reads nothing else for it (its shared
/// Request() options are neither read nor changed). The fields that break HTTP/2 (connection,
/// keep-alive, proxy-connection, transfer-encoding, upgrade, te other than "trailers") are
/// left out, as a server would reset a stream carrying them.
struct TqelHTTP2Submission {
  /// The request method (":method", unless MethodName says otherwise). A HEAD request's
  /// response has no body, whatever its content-length says.
  Th2Methods Method = h2meGet;
  /// When not empty, sent as ":method" in place of Method's name (a method the component
  /// does not know, as it is written); Method still says how the response is read.
  std::string MethodName;
  /// The absolute http:// or https:// URL, without fragment.
  std::string URL;
  /// URL split; Submit splits URL itself when this is not Valid.
  TqelHTTP2Target Target;
  /// The header fields after the pseudo-headers, in order, names in lower case. Nothing is
  /// added to them but content-length (from the body's size, when it is known and the fields
  /// carry none).
  TqelHTTP2Fields Fields;
  /// The body, shared: sent from position 0 as the windows open and read again from 0 when
  /// the request is sent again. Size() -1: streamed as read, without content-length. Null:
  /// no body.
  std::shared_ptr<TStream> Body;
  /// Milliseconds from Submit to the response's end; 0: none. Its passing ends the request
  /// with rfTimeout and resets its stream.
  int TimeoutMs = 0;
  /// Follow a 302 to the same server inside the component (each hop's head is still observed).
  bool FollowRedirects = false;
};

/// A response head: an interim (1xx) one, a same-server redirect the component followed, or
/// the final one.
struct TqelHTTP2ResponseHead {
  int Status = 0;          ///< ":status"
  TqelHTTP2Fields Fields;  ///< without pseudo-headers
  std::string URL;         ///< the URL that answered with it
  bool Final = false;      ///< the response's own head: its body and ending follow
};

/// How the writing of a request went, for tracing and timings.
struct TqelHTTP2WriteInfo {
  uint32_t Stream = 0;        ///< the stream it went out on
  /// The first request written on its connection (whichever way it was queued): the
  /// connection was made for it (curl's num_connects and connect times belong to it).
  bool NewConnection = false;
  TqelHTTP2Fields Fields;     ///< the fields written, pseudo-headers first
};

/// What a submitted request hears. The calls run on the component's threads (the reader
/// thread, or the thread writing requests) whatever NotifyEvents says, and must not block;
/// they never run with a lock of the component held, so they may Submit and Cancel. The
/// calls of one request come one at a time and in order (OnWritten, then the heads and body
/// pieces), and end with exactly one OnComplete or OnFailure, after which nothing more is
/// called for that identifier; the only exception is a body the observer refuses (OnData
/// returns false), which ends the request with no further call. An observer may serve
/// several requests (each call names its request).
class TqelHTTP2RequestObserver {
 public:
  virtual ~TqelHTTP2RequestObserver() = default;
  /// What the observer uses beyond the heads' status, the body and the ending: an observer
  /// that leaves some out spares the component the work for each request (a load run).
  struct TNeeds {
    bool Written = true;     ///< OnWritten (its Fields and NewConnection)
    bool Progress = true;    ///< OnUploadProgress
    bool HeadFields = true;  ///< the Fields and URL of each head (else empty)
  };
  /// Asked once per request, when it is submitted.
  virtual TNeeds Needs() const { return {}; }
  /// The request's head went out: told for every write, so again for a 302 the component
  /// follows and for a resend (aInfo.NewConnection says whether that connection is new).
  virtual void OnWritten(TqelHTTP2RequestId, const TqelHTTP2WriteInfo& /*aInfo*/) {}
  /// Octets of the body sent so far, and its size (-1: unknown).
  virtual void OnUploadProgress(TqelHTTP2RequestId, int64_t /*aSent*/, int64_t /*aTotal*/) {}
  /// Each response head, in order; the final one before any of its body.
  virtual void OnHead(TqelHTTP2RequestId, const TqelHTTP2ResponseHead& /*aHead*/) {}
  /// A piece of the final response's body, as received (not decoded; the body of a 302 the
  /// component follows is not handed on). Return false to refuse the rest: the stream is
  /// reset and nothing more is called.
  virtual bool OnData(TqelHTTP2RequestId, const uint8_t* /*aData*/, size_t /*aSize*/) {
    return true;
  }
  /// The response is complete (aTrailers: its trailer fields, if any). One of the two endings.
  virtual void OnComplete(TqelHTTP2RequestId, const TqelHTTP2Fields& aTrailers) = 0;
  /// The request ended without its response. aFailure says why, aMessage in words; aCause is
  /// the exception of a failed connect (rfConnectFailed, or rfConnectionClosed for a
  /// connection cut right after it was made), null otherwise; aWritten: its head reached a
  /// connection (false: the server cannot have seen it, it may be sent again).
  virtual void OnFailure(TqelHTTP2RequestId, TqelHTTP2RequestFailure aFailure,
                         const std::string& aMessage, std::exception_ptr aCause,
                         bool aWritten) = 0;
};
