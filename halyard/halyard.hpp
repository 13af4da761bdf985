#pragma once
/// @file halyard.hpp
/// @brief Halyard's C++ interface: a Session that sends HTTP requests over HTTP/2 and hands
/// back plain responses, blocking, as futures, through callbacks or to coroutines.
///
/// @code
/// halyard::Session session;
/// halyard::Response r = session.get("https://example.org/");
/// std::cout << r.status << " " << r.body << "\n";
/// @endcode
///
/// Every request goes through the HTTP/2 client component (TqelHTTP2Client), one per origin,
/// and its connection is reused by every later request to that origin. Nothing has to be
/// pumped on the calling thread: answers are delivered on the component's own threads.
/// This header includes the standard library only.
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace halyard {

/// Why a call failed. The values are the exit statuses of `halyard fetch` (curl's numbering)
/// for the same failure, so a script and a program read the same numbers.
enum class errc {
  unsupported_protocol = 1,      ///< a scheme other than http or https
  failed_init = 2,               ///< the call could not be set up (fetch: bad usage)
  url_malformed = 3,             ///< the URL could not be split, or holds a space or control character
  couldnt_resolve_host = 6,      ///< the host name has no address
  couldnt_connect = 7,           ///< the TCP connection was refused or failed
  weird_server_reply = 8,        ///< the answer was not HTTP (HTTP/1.1)
  http2 = 16,                    ///< the HTTP/2 connection failed (protocol error, GOAWAY)
  partial_file = 18,             ///< the connection was cut inside the response
  http_returned_error = 22,      ///< status >= 400 with Request::raise_for_status
  write_error = 23,              ///< Request::on_data threw: the body could not be taken
  read_error = 26,               ///< the request body could not be read (a missing file)
  out_of_memory = 27,            ///< memory ran out
  operation_timedout = 28,       ///< a time-out passed (connect or request)
  ssl_connect_error = 35,        ///< the TLS handshake failed
  cancelled = 42,                ///< cancelled through Request::stop
  bad_argument = 43,             ///< a method the component does not send, or a header field or
                                 ///< method with CR, LF, NUL or (method) a space or control character
  too_many_redirects = 47,       ///< more than Options::max_redirects hops
  got_nothing = 52,              ///< the server closed without answering (HTTP/1.1)
  recv_error = 56,               ///< the connection closed with the request unanswered
  peer_failed_verification = 60, ///< the server's certificate was not accepted
  bad_content_encoding = 61,     ///< the compressed body could not be decoded
  ssl_cacert_badfile = 77,       ///< Options::ca_file is missing or cannot be read
  http2_stream = 92,             ///< the server reset the request's stream
  recursive_api_call = 93,       ///< a blocking call (get, send) made on one of the Session's own
                                 ///< threads (in a callback), which would wait for itself
  too_large = 100,               ///< a status or header line too long (HTTP/1.1)
  session_closed = 200,          ///< the Session was destroyed with the call in flight
};

/// The category of errc values ("halyard").
const std::error_category& category() noexcept;
/// errc as a std::error_code of category().
std::error_code make_error_code(errc e) noexcept;

/// A failed call: code() is an errc, what() the message the component gave.
class Error : public std::system_error {
 public:
  /// An Error of `code` with the component's `message`.
  Error(errc code, const std::string& message) : std::system_error(make_error_code(code), message) {}
  /// The failure as an errc.
  errc value() const noexcept { return static_cast<errc>(code().value()); }
};

/// Header fields in the order they were sent or received; names as given (received ones are
/// lower case, as HTTP/2 carries them).
using Headers = std::vector<std::pair<std::string, std::string>>;

/// The first value of the field `name` (compared without regard to case), or nullopt.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

/// A request body read from a file as it is sent (never whole in memory).
struct File {
  std::filesystem::path path;  ///< the file to send
};

/// A request body produced in pieces: each call fills `buffer` with at most `size` octets and
/// returns how many it wrote, 0 at the end (after which it is not called again). It is called
/// again from the start only after `rewind`, when the request has to be sent again (a 307 or
/// 308 redirect, a server that did not process it); a producer without rewind, or whose
/// rewind returns false, ends the call with errc::read_error instead. A `read` that throws
/// ends the call with errc::read_error carrying the exception's message. It runs on one of
/// the Session's own threads, as callbacks do.
struct Producer {
  std::function<std::size_t(char* buffer, std::size_t size)> read;  ///< the next piece
  std::function<bool()> rewind;  ///< back to the start; false when it cannot
  /// The whole body's size when known (sent as content-length), or -1: then the body is
  /// streamed as it is produced (HTTP/2 DATA frames until read returns 0), memory flat.
  long long size = -1;
};

/// A request body: none, text in memory, a file, or a producer.
using Body = std::variant<std::monostate, std::string, File, Producer>;

/// One request. Only `url` is needed. A method, header field (name or value) or URL that
/// could split the request apart is refused before anything is sent: a method or field name
/// with a space or control character (or ':' in a name), a field value with CR, LF or NUL
/// (errc::bad_argument), a URL with a space or control character (errc::url_malformed).
/// @code
/// session.send({.method = "POST", .url = u, .headers = {{"content-type", "application/json"}},
///               .body = std::string(R"({"a":1})")});
/// @endcode
struct Request {
  std::string method = "GET";  ///< GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, TRACE, CONNECT
  std::string url;             ///< absolute http:// or https:// URL
  Headers headers;             ///< added to (and replacing by name) the Session's own
  Body body;                   ///< the request body
  /// Longest the call may take, from when it is made to the response's last octet (waiting
  /// for a connection included), on either protocol; 0: Options::timeout. Ends with errc 28.
  std::chrono::milliseconds timeout{0};
  /// Receives the body piece by piece as it arrives (on a client thread) instead of
  /// Response::body, which then stays empty: memory stays flat whatever the size. If it
  /// throws, the call ends with errc::write_error carrying the exception's message, and the
  /// rest of the response is refused (its HTTP/2 stream is reset).
  std::function<void(std::string_view piece)> on_data;
  /// A stop request cancels the call: its stream is reset and it ends with errc::cancelled.
  std::stop_token stop;
  /// A final status >= 400 ends the call with errc::http_returned_error instead of a response.
  bool raise_for_status = false;
};

/// Times of one call, from the moment it was made.
struct Timings {
  std::chrono::microseconds connect{0};  ///< TCP connected (a new connection only)
  std::chrono::microseconds tls{0};      ///< TLS established (a new connection only)
  std::chrono::microseconds first_byte{0};  ///< the response's first octets arrived
  std::chrono::microseconds total{0};       ///< the response was complete
};

/// A complete response. A status >= 400 is a response too (see Request::raise_for_status).
struct Response {
  int status = 0;            ///< the final response's status
  Headers headers;           ///< its fields, without pseudo-headers
  std::string body;          ///< its body (empty when Request::on_data took it)
  std::string http_version;  ///< "2", or "1.1" for a server that offered only HTTP/1.1
  std::string url;           ///< the URL that answered, after any redirects
  int redirects = 0;         ///< redirects followed to get here (every hop, either protocol)
  Timings timings;           ///< when its parts arrived
  /// The first value of the field `name`, any case ("" when there is none).
  std::string header(std::string_view name) const { return find_header(headers, name).value_or(""); }
  /// True for a 2xx status.
  bool ok() const { return status >= 200 && status < 300; }
};

/// A response or the Error that ended its call.
template <class T>
class Result {
 public:
  /// A result holding `value`.
  Result(T value) : FValue(std::move(value)) {}
  /// A result holding `error`.
  Result(Error error) : FError(std::move(error)) {}
  /// True when it holds a value.
  bool ok() const noexcept { return FValue.has_value(); }
  /// ok().
  explicit operator bool() const noexcept { return ok(); }
  /// The value; throws the Error when there is none.
  T& value() & {
    if (!FValue) throw *FError;
    return *FValue;
  }
  /// The value moved out; throws the Error when there is none.
  T&& value() && {
    if (!FValue) throw *FError;
    return std::move(*FValue);
  }
  /// The Error; only when !ok().
  const Error& error() const { return *FError; }

 private:
  std::optional<T> FValue;
  std::optional<Error> FError;
};

/// The TLS library a Session's connections use.
enum class TlsProvider { openssl, gnutls };

/// A Session's settings, fixed when it is made:
/// @code
/// halyard::Session s({.ca_file = "ca.pem", .timeout = std::chrono::seconds(10)});
/// @endcode
struct Options {
  /// CA certificates to trust (PEM), instead of the system's store (as curl's --cacert); a
  /// file that is missing or holds no certificate ends the call with errc 77. Empty: the
  /// system's trust store through OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR
  /// apply as they do for curl.
  std::string ca_file;
  bool verify = true;  ///< check the server's certificate and name
  /// Bounds the whole connect: name lookup, TCP, proxy and TLS handshake (errc 28, naming the
  /// phase); 0: no bound of our own. 30 s by default, as Go's dialer.
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds timeout{0};          ///< per request (Request::timeout); 0: none
  std::string user_agent;  ///< the user-agent field; empty: "halyard/" and the library's version
  Headers headers;  ///< sent with every request
  /// A proxy: "http://host:port" (CONNECT), "socks5://host:port", with "user:password@" if
  /// needed. Empty: none.
  std::string proxy;
  TlsProvider tls_provider = TlsProvider::openssl;  ///< the TLS library
  /// Connections (client components) per origin; requests are spread over them in turn.
  int max_connections_per_origin = 1;
  /// Kept-alive connections at most to an origin that answers only HTTP/1.1 (default 6, as
  /// browsers): each carries one call at a time, so concurrent calls are spread over up to this
  /// many, opened as calls wait for one and never more, however many calls are made at once.
  int max_http1_connections_per_origin = 6;
  /// How long a connection (HTTP/2 or HTTP/1.1) may stay idle, with no call in flight, before
  /// it is closed and its threads end (default 90 s, as Go's transport); the next call to its
  /// origin connects again. 0: kept until the Session goes.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(90)};
  /// Follow 301, 302, 303, 307 and 308 as curl's -L does (303, and 301/302 after POST, become
  /// GET), at most max_redirects hops, across HTTP/2 and HTTP/1.1 origins alike. Without it a
  /// redirect is the response. A hop to another origin (scheme, host or port) than the URL
  /// asked first goes without the `authorization` and `cookie` fields (the request's and
  /// Options::headers'), unless keep_credentials_on_redirect; a hop back to that origin sends
  /// them again.
  bool follow_redirects = true;
  int max_redirects = 50;  ///< hops at most, the connection's own included
  /// Send `authorization` and `cookie` on redirects to other origins too (curl's
  /// --location-trusted). Only for origins you trust with them.
  bool keep_credentials_on_redirect = false;
};

/// What a call hands to a callback: the response or the Error that ended the call.
using Callback = std::function<void(Result<Response>)>;
/// Where a coroutine resumes: the function runs the task it is given (a thread pool's post,
/// an event loop's queue). Without one the coroutine resumes on a client thread.
using Executor = std::function<void(std::function<void()>)>;

class Session;

/// The awaitable of Session::async_send. Await it once.
class SendAwaitable {
 public:
  /// Always suspends: the call is made in await_suspend.
  bool await_ready() const noexcept { return false; }
  /// Sends the request; `handle` resumes when it ends.
  void await_suspend(std::coroutine_handle<> handle);
  /// The response; throws the Error that ended the call.
  Response await_resume();

 private:
  friend class Session;
  struct State;
  SendAwaitable(Session& session, Request request, Executor executor);
  Session* FSession;
  Request FRequest;
  Executor FExecutor;
  std::shared_ptr<State> FState;
};

/// A pool of HTTP/2 connections, one client component per origin (scheme, host, port), made on
/// first use and closed when idle for Options::idle_timeout or when the Session goes. Any
/// thread may call any member at once. The first call to an origin learns its protocol with one
/// connection; calls made meanwhile wait for that connection (at most their time-outs) instead
/// of connecting themselves, then go out over HTTP/2 or to the HTTP/1.1 pool. That connection
/// counts in connections() also when its server chose HTTP/1.1.
///
/// An origin that answers only HTTP/1.1 (its server chose http/1.1 by ALPN, or answered the
/// HTTP/2 preface in HTTP/1.1) is asked through the HTTP/1.1 client from then on: one call at a
/// time on each of up to Options::max_http1_connections_per_origin kept-alive connections
/// (default 6), opened as calls wait and closed after Options::idle_timeout without a call, all
/// through the Session's proxy and TLS provider. A Producer body without a size goes there with
/// chunked transfer coding. Request::timeout bounds such a call from the moment it is made,
/// waiting for a free connection included.
///
/// Every call ends exactly once: with its Response or with an Error. Destroying the Session
/// ends the calls still in flight with errc::session_closed and returns within a second.
///
/// Callbacks (the completion function of send, Request::on_data, Producer::read, and a
/// coroutine resumed without an executor) run on one of the Session's own threads, or on the
/// calling thread when a call ends at once. On those threads:
/// - A blocking call on the same Session (get, send without a callback) would wait for the
///   thread it runs on: it throws Error(errc::recursive_api_call) at once instead. Use send
///   with a callback, send_async (without waiting on its future there) or co_await. Waiting
///   on a future of the same Session there is not detected and never ends.
/// - The Session may be deleted: the other calls end with errc::session_closed (possibly on
///   this thread, before the delete returns), the delete returns at once, and the connections
///   are closed on another thread once the callback has returned.
/// - An exception escaping the completion function has nobody to go to: as with one leaving a
///   std::thread's function, the program ends through std::terminate, after the exception's
///   what() is written to standard error. Exceptions of on_data and Producer::read end their
///   call instead (errc::write_error, errc::read_error).
///
/// Time-outs: Options::connect_timeout (30 s by default) bounds making a connection, name
/// lookup, TCP, proxy and TLS handshake together; Request::timeout (or Options::timeout) bounds
/// a whole call, none by default; Options::idle_timeout (90 s by default) closes a connection of
/// either protocol without calls. Redirects: see Options::follow_redirects.
class Session {
 public:
  /// A Session with these settings (none connects before its first request).
  explicit Session(Options options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// GET `url` and wait for the response; throws Error.
  Response get(const std::string& url);
  /// Send `request` and wait for the response; throws Error.
  Response send(Request request);

  /// GET `url`; the future holds the response or the Error.
  std::future<Response> get_async(const std::string& url);
  /// Send `request`; the future holds the response or the Error.
  std::future<Response> send_async(Request request);

  /// Send `request`; `done` runs once with the result, on a client thread (or on the calling
  /// thread when the call ends at once). It must not block for long: other responses of the
  /// same connection wait for it.
  void send(Request request, Callback done);

  /// Send `request` from a coroutine: `Response r = co_await session.async_send(req);`.
  /// Resumes on a client thread, or through `executor` when one is given.
  SendAwaitable async_send(Request request, Executor executor = {});

  /// Connections made so far (all origins).
  int connections() const;
  /// Calls not yet ended.
  std::size_t in_flight() const;

  /// Internal state, shared with the clients' threads.
  struct Impl;

 private:
  std::shared_ptr<Impl> FImpl;
};

/// GET `url` with a Session of its own (for scripts); throws Error.
Response get(const std::string& url, Options options = {});

}  // namespace halyard

/// \cond
template <>
struct std::is_error_code_enum<halyard::errc> : std::true_type {};
/// \endcond
