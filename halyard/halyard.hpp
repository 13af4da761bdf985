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
  url_malformed = 3,             ///< the URL could not be split
  couldnt_resolve_host = 6,      ///< the host name has no address
  couldnt_connect = 7,           ///< the TCP connection was refused or failed
  http2 = 16,                    ///< the HTTP/2 connection failed (protocol error, GOAWAY)
  partial_file = 18,             ///< the connection was cut inside the response
  http_returned_error = 22,      ///< status >= 400 with Request::raise_for_status
  read_error = 26,               ///< the request body could not be read (a missing file)
  operation_timedout = 28,       ///< a time-out passed (connect or request)
  ssl_connect_error = 35,        ///< the TLS handshake failed
  cancelled = 42,                ///< cancelled through Request::stop
  bad_argument = 43,             ///< a method the component does not send
  too_many_redirects = 47,       ///< more than Options::max_redirects hops
  recv_error = 56,               ///< the connection closed with the request unanswered
  peer_failed_verification = 60, ///< the server's certificate was not accepted
  http2_stream = 92,             ///< the server reset the request's stream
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
/// returns how many it wrote, 0 at the end. It is called again from the start (after `rewind`)
/// when the component has to send the request again; a producer that cannot start over
/// returns false from rewind and the request fails.
struct Producer {
  std::function<std::size_t(char* buffer, std::size_t size)> read;  ///< the next piece
  std::function<bool()> rewind;  ///< back to the start; false when it cannot
  /// The whole body's size when known (content-length), or -1.
  long long size = -1;
};

/// A request body: none, text in memory, a file, or a producer.
using Body = std::variant<std::monostate, std::string, File, Producer>;

/// One request. Only `url` is needed:
/// @code
/// session.send({.method = "POST", .url = u, .headers = {{"content-type", "application/json"}},
///               .body = std::string(R"({"a":1})")});
/// @endcode
struct Request {
  std::string method = "GET";  ///< GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, TRACE, CONNECT
  std::string url;             ///< absolute http:// or https:// URL
  Headers headers;             ///< added to (and replacing by name) the Session's own
  Body body;                   ///< the request body
  /// Longest the request may take, from being sent to its last octet; 0: Options::timeout.
  std::chrono::milliseconds timeout{0};
  /// Receives the body piece by piece as it arrives (on a client thread) instead of
  /// Response::body, which then stays empty: memory stays flat whatever the size.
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
  int redirects = 0;         ///< redirects followed to get here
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
  /// CA certificates to trust (PEM). Empty: the system's trust store through OpenSSL's default
  /// paths, so SSL_CERT_FILE and SSL_CERT_DIR apply as they do for curl.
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
  /// Follow 301, 302, 303, 307 and 308 as curl's -L does (303, and 301/302 after POST, become
  /// GET), at most max_redirects hops. Without it a redirect is the response.
  bool follow_redirects = true;
  int max_redirects = 50;  ///< hops at most, the connection's own included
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
/// first use and kept until the Session goes. Any thread may call any member at once.
///
/// Every call ends exactly once: with its Response or with an Error. Destroying the Session
/// ends the calls still in flight with errc::session_closed and returns within a second.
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
