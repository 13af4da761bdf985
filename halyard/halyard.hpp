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
  ssl_certproblem = 58,          ///< Options::client_cert or client_key cannot be used (a missing
                                 ///< file, a wrong password, a key that does not fit)
  peer_failed_verification = 60, ///< the server's certificate was not accepted
  bad_content_encoding = 61,     ///< the compressed body could not be decoded
  ssl_cacert_badfile = 77,       ///< Options::ca_file is missing or cannot be read
  ssl_pinnedpubkeynotmatch = 90, ///< the server's public key is not Options::pinned_public_key
  http2_stream = 92,             ///< the server reset the request's stream
  recursive_api_call = 93,       ///< a blocking call (get, send) made on one of the Session's own
                                 ///< threads (in a callback), which would wait for itself
  too_large = 100,               ///< a status or header line too long (HTTP/1.1), or a decoded
                                 ///< body beyond Options::max_decoded_size
  session_closed = 200,          ///< the Session was destroyed with the call in flight
};

/// The category of errc values ("halyard").
const std::error_category& category() noexcept;
/// errc as a std::error_code of category().
std::error_code make_error_code(errc e) noexcept;

struct Response;

/// A failed call: code() is an errc, what() the message the component gave, on one line.
class Error : public std::system_error {
 public:
  /// An Error of `code` with the component's `message`.
  Error(errc code, const std::string& message) : std::system_error(make_error_code(code), message) {}
  /// The failure as an errc.
  errc value() const noexcept { return static_cast<errc>(code().value()); }
  /// An Error that carries what was known of the call when it failed.
  Error(errc code, const std::string& message, std::shared_ptr<const Response> partial)
      : std::system_error(make_error_code(code), message), FPartial(std::move(partial)) {}
  /// What was known of the call when it failed (its timings, info and URL; the status and
  /// headers of a response that had begun), or null.
  const Response* partial() const noexcept { return FPartial.get(); }

 private:
  std::shared_ptr<const Response> FPartial;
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

/// What a connection is, as Trace::got_connection reports it.
struct ConnectionInfo {
  std::string remote_ip;      ///< the address connected to (a proxy's, through one)
  int remote_port = 0;        ///< its port
  std::string local_ip;       ///< the local end
  int local_port = 0;         ///< its port
  std::string http_version;   ///< "2" or "1.1"
  bool reused = false;        ///< it carried an earlier call
  int id = 0;                 ///< the Session's number for it (1, 2, ... in the order made)
};

/// The outcome of a TLS handshake, as Trace::tls_done reports it.
struct TlsInfo {
  std::string provider;       ///< "openssl" or "gnutls"
  std::string version;        ///< "TLSv1.3", ...
  std::string cipher;         ///< the cipher suite's name
  std::string alpn;           ///< the protocol agreed by ALPN ("" for none)
  bool verify = true;         ///< whether the server's certificate was checked (Options::verify)
  bool verified = false;      ///< it was checked and accepted
  std::string verify_result;  ///< "ok", or why it was not accepted (the TLS library's words)
  std::vector<std::string> chain;  ///< the subjects of the server's chain, its own first
};

/// One HTTP/2 frame, as Trace::frame reports it: what `halyard fetch -v` prints for it.
struct FrameInfo {
  bool sent = false;          ///< sent by the client (false: received)
  int type = 0;               ///< the frame type (0 DATA, 1 HEADERS, ...)
  int flags = 0;              ///< its flags octet
  unsigned stream = 0;        ///< its stream identifier
  unsigned length = 0;        ///< its payload length
  int connection = 0;         ///< the ConnectionInfo::id of the connection it went over
  std::string type_name;      ///< "DATA", "HEADERS", ..., "UNKNOWN(12)"
  std::string flag_names;     ///< "END_STREAM | END_HEADERS", "ACK", ... ("" when none is set)
  /// The lines `halyard fetch -v` prints under the frame's own line, each ending in "\n" and
  /// indented by ten spaces: "; " and flag_names when a flag is set, then what its payload
  /// says (settings, increments, error codes, GOAWAY's last stream and debug data, PING data,
  /// priorities and, for a complete header block, its decoded fields as "name: value"). "" for
  /// a DATA frame without flags.
  std::string summary;
};

/// One response head: an interim (1xx) one, a redirect hop's or the final one.
struct ResponseHead {
  int status = 0;            ///< its status
  std::string reason;        ///< its reason phrase ("OK"; "" over HTTP/2, which has none)
  /// Its fields, without pseudo-headers; names as received (lower case over HTTP/2).
  Headers headers;
  std::string http_version;  ///< "2" or "1.1"
  std::string url;           ///< the URL that answered with it
  long long size = 0;        ///< its size as curl counts size_header (status line, fields, CR LFs)
  bool final = false;        ///< the head of the response the call returns
};

/// Hooks into a call's progress, modelled on Go's httptrace.ClientTrace. Every member is
/// optional. They run on the Session's own threads, as callbacks do (see Session), must not
/// block and must not throw. Options::trace sees every call's events and every connection's;
/// Request::trace sees its own call's, and those of the connection made for it (the connect
/// hooks and, over HTTP/2, every frame of that connection while the call is in flight). For
/// one call the hooks run in this order: resolve_start, resolve_done (not for an address
/// literal), connect_start and connect_done for each attempt, tls_start, tls_done (new
/// connections only), got_connection, wrote_headers, wrote_request, first_response_byte,
/// response_head for each head, and for a redirect followed redirect, then the next hop's.
struct Trace {
  /// A name lookup starts (through a proxy: the proxy's name).
  std::function<void(const std::string& host)> resolve_start;
  /// A name lookup ended with these addresses, or `error` (empty on success).
  std::function<void(const std::string& host, const std::vector<std::string>& addresses,
                     const std::string& error)>
      resolve_done;
  /// A TCP connect to `address` (family 4 or 6) starts; over Options::unix_socket, the connect
  /// to that path (family 0, port 0).
  std::function<void(const std::string& address, int port, int family)> connect_start;
  /// A TCP connect to `address` ended (`error` empty on success).
  std::function<void(const std::string& address, int port, const std::string& error)> connect_done;
  /// The TLS handshake starts.
  std::function<void(const std::string& host)> tls_start;
  /// The TLS handshake ended (`error` empty on success; `info` says how far it came).
  std::function<void(const TlsInfo& info, const std::string& error)> tls_done;
  /// The call has a connection (new or reused) and is about to be written on it.
  std::function<void(const ConnectionInfo& info)> got_connection;
  /// The request head was written: method, URL and the fields as they went out, names as
  /// sent (over HTTP/2 the pseudo-headers first; over HTTP/1.1 Host and the client's own too).
  std::function<void(const std::string& method, const std::string& url, const Headers& fields)>
      wrote_headers;
  /// The whole request, body included, was written.
  std::function<void()> wrote_request;
  /// The first octet of the response arrived.
  std::function<void()> first_response_byte;
  /// Each response head: interim, redirect hop, final.
  std::function<void(const ResponseHead& head)> response_head;
  /// A redirect is followed: from the head that asked for it to `next` (method after the hop).
  std::function<void(const ResponseHead& head, const std::string& method, const std::string& next)>
      redirect;
  /// Each HTTP/2 frame sent or received, on any connection the trace covers (see above). The
  /// frames are read from a connection's octets only when Options::trace has this hook, or the
  /// call the connection is made for has it in Request::trace.
  std::function<void(const FrameInfo& frame)> frame;
  /// The call is tried again (Options::retry) in `delay`, `left` retries left after this one;
  /// `why` says what failed ("connection refused", "timeout", "HTTP error", or the message).
  /// What the call received of its failed try (on_data) is not part of the response.
  std::function<void(const std::string& why, std::chrono::milliseconds delay, int left)> retry;
};

/// How far a call has come: octets of the request body sent and of the response body received,
/// with their totals when known (-1 when not).
struct Progress {
  long long uploaded = 0;        ///< request body octets sent
  long long upload_total = -1;   ///< the request body's size
  long long downloaded = 0;      ///< response body octets received (as they came)
  long long download_total = -1; ///< the response's content-length
};

/// Name and value pairs, in order: query parameters (Request::params) and url-encoded forms.
using Params = std::vector<std::pair<std::string, std::string>>;

/// `text` percent-encoded: every octet but the unreserved ones (letters, digits, "-", ".", "_",
/// "~") becomes "%XX", as in a query parameter or a url-encoded form (a space is "%20").
std::string url_encode(std::string_view text);
/// "name=value&..." with each name and value url_encode()d: a query string, or the body of an
/// `application/x-www-form-urlencoded` form (curl's --data-urlencode).
std::string form_urlencoded(const Params& fields);

/// One part of a multipart/form-data body (see Multipart): a field whose content is `value`,
/// or, when `file` is set, a file part whose content is read from that file as it is sent.
struct FormPart {
  std::string name;             ///< the field's name
  std::string value;            ///< its content (when `file` is empty)
  std::filesystem::path file;   ///< a file sent as the content, read as it goes (never whole)
  /// The filename given to the server; empty: the file's own name (for a file part), none for
  /// a value.
  std::string filename;
  /// The part's content-type; empty: none for a value, "application/octet-stream" for a file
  /// part.
  std::string content_type;
};

/// A multipart/form-data body (curl's -F): its parts in order, separated by a random boundary.
/// File parts stream from disk (memory flat whatever their size); the body's size, and so the
/// request's content-length, is known when every file's size is (regular files), else it goes
/// streamed. A file that cannot be opened, or a name, filename or type with CR, LF, NUL or '"',
/// makes the constructor throw Error(errc::read_error, resp. errc::bad_argument): nothing is sent.
/// @code
/// halyard::Multipart form({{.name = "title", .value = "x"}, {.name = "f", .file = "a.png"}});
/// session.send({.method = "POST", .url = u, .headers = {{"content-type", form.content_type()}},
///               .body = form.body()});
/// @endcode
/// A file that shrinks or grows between the constructor and the sending ends the call with
/// errc::read_error.
class Multipart {
 public:
  /// The body of `parts`; `boundary` empty: a random one.
  explicit Multipart(std::vector<FormPart> parts, std::string boundary = {});
  /// "multipart/form-data; boundary=...": the request's content-type.
  std::string content_type() const;
  /// The boundary between the parts (for a content-type of the caller's own, multipart/mixed).
  const std::string& boundary() const;
  /// The body of one request, to be read as it is sent (each body() reads the files anew, so
  /// concurrent requests take one each; it can rewind, so a redirect, a Digest answer or a
  /// retry sends it again).
  Producer body() const;
  /// Its size in octets, or -1 when a file's size is not known (a pipe).
  long long size() const;
  /// One piece of the body: text, or a file's content (internal).
  struct Piece;

 private:
  std::shared_ptr<const std::vector<Piece>> FPieces;
  std::string FBoundary;
  long long FSize = 0;
};

/// Credentials of a request (Request::auth, Options::auth). Basic and Bearer go with the
/// request as its `authorization` field (in place of one in the headers); Digest is answered
/// once after a 401 whose `www-authenticate` offers it (algorithms MD5, MD5-sess, SHA-256,
/// SHA-256-sess; qop "auth" or none; userhash), as another hop of the call, the body sent again.
/// Credentials go only to the origin first asked unless Options::keep_credentials_on_redirect.
/// A user with ':' (Basic), or any value with CR, LF or NUL, ends the call with
/// errc::bad_argument before anything is sent.
struct Auth {
  /// How the credentials are sent.
  enum class Scheme { none, basic, bearer, digest };
  Scheme scheme = Scheme::none;  ///< none: no credentials
  std::string user;              ///< Basic and Digest
  std::string password;          ///< Basic and Digest
  std::string token;             ///< Bearer
  /// Basic credentials.
  static Auth basic(std::string user, std::string password) {
    return {Scheme::basic, std::move(user), std::move(password), {}};
  }
  /// A Bearer token.
  static Auth bearer(std::string token) { return {Scheme::bearer, {}, {}, std::move(token)}; }
  /// Digest credentials.
  static Auth digest(std::string user, std::string password) {
    return {Scheme::digest, std::move(user), std::move(password), {}};
  }
};

/// When a call is tried again (Options::retry). Off by default (count 0). A call is tried again
/// after a connection that could not be made (errc::couldnt_connect: nothing was sent, so any
/// method), a time-out (errc::operation_timedout), or a final status in
/// `statuses`; after a time-out or a status only for idempotent methods (GET, HEAD, OPTIONS,
/// PUT, DELETE, TRACE) unless `non_idempotent`. A body that cannot be read again (a Producer
/// without rewind) is never sent twice: that call is not tried again. The retried response's
/// body is dropped (its head still reaches Trace::response_head, not final). A call's
/// Request::timeout bounds all its tries together. Requests a connection never wrote (GOAWAY,
/// REFUSED_STREAM) are sent again whatever this says, and do not count.
struct Retry {
  int count = 0;  ///< tries after the first at most; 0 (the default): none
  /// The wait before the first retry (1 s by default), doubled for each next one up to
  /// max_delay.
  std::chrono::milliseconds delay{1000};
  std::chrono::milliseconds max_delay{std::chrono::minutes(10)};  ///< the longest wait (10 min)
  /// Each wait is taken at random between half of it and all of it, so that many clients do
  /// not come back at once (the default).
  bool jitter = true;
  /// The same wait before every retry (curl's --retry-delay): no doubling. Off by default.
  bool fixed_delay = false;
  /// No retry starts later than this after the call was made (curl's --retry-max-time); 0: no
  /// bound (the default).
  std::chrono::milliseconds max_time{0};
  /// Final statuses tried again (by default curl's: 408, 429, 500, 502, 503, 504, 522, 524). A
  /// `retry-after` field (seconds or an HTTP date) in a 429 or 503 sets the wait instead (at
  /// most max_delay).
  std::vector<int> statuses{408, 429, 500, 502, 503, 504, 522, 524};
  /// Every failure is tried again, for every method (curl's --retry-all-errors), except those
  /// of the caller's own making (cancelled, a closed Session, a bad argument or URL, a body
  /// that could not be read, on_data that threw). Off by default.
  bool all_errors = false;
  /// Time-outs and statuses are tried again for every method, not only idempotent ones. Off
  /// by default.
  bool non_idempotent = false;
};

/// One request. Only `url` is needed. A method, header field (name or value) or URL that
/// could split the request apart is refused before anything is sent: a method or field name
/// with a space or control character (or ':' in a name), a field value with CR, LF or NUL
/// (errc::bad_argument), a URL with a space or control character (errc::url_malformed).
/// @code
/// session.send({.method = "POST", .url = u, .headers = {{"content-type", "application/json"}},
///               .body = std::string(R"({"a":1})")});
/// @endcode
struct Request {
  /// GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, TRACE, CONNECT, or any other token
  /// (PROPFIND, ...), sent as it is named (upper case).
  std::string method = "GET";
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
  /// Hooks for this call alone (Options::trace sees it too).
  Trace trace;
  /// Called as the request body goes out and the response body comes in (at most every 20
  /// milliseconds, and once at the end, failed or not), on a Session thread, never twice at
  /// once; must not block. A redirect's hop starts the counts again.
  std::function<void(const Progress& progress)> on_progress;
  /// Query parameters, url_encode()d and appended to `url` ("?" or "&", before a fragment);
  /// none by default. A parameter with an empty name ends the call with errc::bad_argument.
  Params params;
  /// Credentials for this call, in place of Options::auth (see Auth); nullopt: the options'.
  std::optional<Auth> auth;
};

/// Times of one call, from the moment it was made, as curl's -w names them (time_namelookup,
/// time_connect, ...). name_lookup, connect and tls are those of the last connection made for the
/// call (a hop that reuses a connection keeps them, as curl does after redirects), pretransfer
/// and first_byte those of the last hop. A phase that did not happen (a call on a reused
/// connection has no connect, an address literal no lookup, http:// no TLS) stays 0.
struct Timings {
  std::chrono::microseconds name_lookup{0};  ///< the host's addresses were known (new connection only)
  std::chrono::microseconds connect{0};      ///< TCP connected (a new connection only)
  std::chrono::microseconds tls{0};          ///< TLS established (a new connection only)
  std::chrono::microseconds pretransfer{0};  ///< the request was about to be written
  std::chrono::microseconds first_byte{0};   ///< the response's first octets arrived
  std::chrono::microseconds total{0};        ///< the response was complete (or the call failed)
  std::chrono::microseconds redirect{0};     ///< when the last hop started (0 without redirects)
};

/// Where a call went and what it moved, as curl's -w knows it.
struct TransferInfo {
  int num_connects = 0;           ///< connections made for this call (curl's num_connects)
  std::string remote_ip;          ///< the address the last hop went to (a proxy's, through one)
  int remote_port = 0;            ///< its port
  std::string local_ip;           ///< the local end of that connection
  int local_port = 0;             ///< its port
  long long header_size = 0;      ///< octets of every response head, as curl counts size_header
  long long upload_size = 0;      ///< request body octets sent (every hop that sent it)
  long long download_size = 0;    ///< response body octets received, as they came (before decoding)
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
  TransferInfo info;         ///< connections, addresses and sizes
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

/// Which HTTP version a Session speaks to an origin.
enum class HttpVersion {
  /// HTTP/2 where the server takes it: chosen by ALPN over TLS; for http:// HTTP/2 is tried
  /// without asking and HTTP/1.1 taken when the server answers in it.
  automatic,
  /// curl's default: HTTP/2 by ALPN over TLS, HTTP/1.1 for http://.
  http2_tls,
  /// HTTP/2 without asking for http:// too (curl's --http2-prior-knowledge); over TLS still
  /// chosen by ALPN.
  http2_prior_knowledge,
  /// HTTP/1.1 only (curl's --http1.1).
  http1_1,
};

/// The lowest TLS version a Session accepts (Options::tls_min_version).
enum class TlsVersion {
  any,     ///< the TLS library's default versions
  tls1_2,  ///< TLS 1.2 or later (curl's --tlsv1.2)
  tls1_3,  ///< TLS 1.3 only (curl's --tlsv1.3)
};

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
  /// needed. An empty string: none. Not set (the default): taken from the environment as curl
  /// does (see no_proxy): `http_proxy` (lower case only) for http:// URLs, `https_proxy` or
  /// `HTTPS_PROXY` for https:// ones, else `all_proxy` or `ALL_PROXY`.
  std::optional<std::string> proxy;
  TlsProvider tls_provider = TlsProvider::openssl;  ///< the TLS library
  /// Connections (client components) per origin; requests are spread over them in turn.
  int max_connections_per_origin = 1;
  /// Kept-alive connections at most to an origin that answers only HTTP/1.1 (default 6, as
  /// browsers): each carries one call at a time, so concurrent calls are spread over up to this
  /// many, opened as calls wait for one and never more, however many calls are made at once.
  int max_http1_connections_per_origin = 6;
  /// How long a connection (HTTP/2 or HTTP/1.1) may stay idle, with no call in flight, before
  /// it is closed, an HTTP/1.1 one with its thread (default 90 s, as Go's transport); the next
  /// call to its origin connects again. 0: kept until the Session goes.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(90)};
  /// I/O threads that own this Session's HTTP/2 connections, shared by all its origins: each
  /// runs a loop that reads, writes and times out any number of connections, so connections
  /// cost no thread each. New connections take the loops in turn; a connect (name lookup,
  /// TCP, proxy, TLS handshake) runs on a small pool of threads meanwhile, so that one that
  /// hangs holds up no other connection. 0 (the default): one per core.
  int io_threads = 0;
  /// Follow 301, 302, 303, 307 and 308 as curl's -L does (303, and 301/302 after POST, become
  /// GET), at most max_redirects hops, across HTTP/2 and HTTP/1.1 origins alike; every hop is
  /// the Session's own, so each head reaches Trace::response_head. Without it a redirect is
  /// the response. A hop to another origin (scheme, host or port) than the URL asked first
  /// goes without the `authorization` and `cookie` fields (the request's and
  /// Options::headers'), unless keep_credentials_on_redirect, and without a `host` field; a
  /// hop back to that origin sends them again. A redirect to a scheme other than http or https
  /// ends the call with errc::unsupported_protocol.
  ///
  /// Cookies: the `cookie` fields of a hop go out as one field, followed by the cookies of the
  /// Session's jar (Options::cookies) for that URL, which include those its earlier hops were
  /// given (set-cookie), as curl's -L does. Those go where their domain and path say, to any
  /// origin.
  bool follow_redirects = true;
  int max_redirects = 50;  ///< redirects followed at most (then errc::too_many_redirects)
  /// Send `authorization` and `cookie` on redirects to other origins too (curl's
  /// --location-trusted). Only for origins you trust with them.
  bool keep_credentials_on_redirect = false;
  HttpVersion http_version = HttpVersion::automatic;  ///< see HttpVersion
  /// Hooks for every call and connection of this Session (see Trace).
  Trace trace;
  /// Octets per second at most received on each connection (curl's --limit-rate); 0: no
  /// limit.
  long long max_recv_speed = 0;
  /// Octets per second at most sent on each connection; 0: no limit.
  long long max_send_speed = 0;
  /// A file every connection's raw traffic is logged to, in clear (what `halyard fetch
  /// --trace-file` writes: "Stat Connected.", "Sent ...", "Recv ..." entries), appended to;
  /// empty: none. A file that cannot be opened makes the Session's constructor throw
  /// Error(errc::write_error).
  std::string trace_file;
  /// Ask for gzip, deflate, brotli and zstd (`accept-encoding: gzip, deflate, br, zstd`) and
  /// hand back the decoded body, unless the request (or Options::headers) sets accept-encoding
  /// itself, as Go and Python's requests do; on_data receives the decoded octets too, as they
  /// are decoded. A body that cannot be decoded ends the call with errc::bad_content_encoding.
  /// On by default; `halyard fetch` turns it on with --compressed only, as curl.
  bool decompress = true;
  /// Octets a decoded body kept in Response::body may reach (default 1 GiB; 0: no bound). A
  /// body that decodes to more (a "zip bomb") ends the call with errc::too_large instead of
  /// filling memory; decoding stops at the bound. A body streamed to Request::on_data is not
  /// bounded (it is never held whole), nor one that was not coded.
  std::size_t max_decoded_size = std::size_t{1} << 30;
  /// Keep the cookies servers set in the Session's jar (Session::cookies()), shared by all its
  /// calls, and send them back where they belong (on by default, as a requests.Session). Off:
  /// a call keeps the cookies of its own redirect hops only, and the jar is not used.
  bool cookies = true;

  /// A client certificate (PEM file, its chain may follow it) offered to a server that asks for
  /// one, with either TLS provider (curl's --cert). Empty (the default): none. A certificate or
  /// key that cannot be used ends every call with errc::ssl_certproblem before anything is sent.
  std::string client_cert;
  /// The private key of client_cert (PEM file; curl's --key). Empty (the default): the key is
  /// in the client_cert file.
  std::string client_key;
  /// The password of an encrypted client_key (curl's --pass). Empty (the default): the key is
  /// not encrypted. A wrong one ends every call with errc::ssl_certproblem.
  std::string client_key_password;
  /// The lowest TLS version accepted (curl's --tlsv1.2, --tlsv1.3); TlsVersion::any (the
  /// default): the TLS library's own choice. A server that offers less fails the handshake
  /// (errc::ssl_connect_error).
  TlsVersion tls_min_version = TlsVersion::any;
  /// Public keys the server's certificate must have one of (curl's --pinnedpubkey):
  /// "sha256//" and the Base64 SHA-256 hash of the key (SubjectPublicKeyInfo), several joined
  /// by ";", or the name of a file holding the public key (PEM or DER). A key that is not
  /// pinned fails the handshake with errc::ssl_pinnedpubkeynotmatch, before anything is sent;
  /// a value not in either form (a bad hash, an unreadable file) ends every call with
  /// errc::bad_argument. Empty (the default): no pin. Checked with verify off too.
  std::string pinned_public_key;
  /// Addresses to connect to instead of looking names up (curl's --resolve):
  /// "host:port:address[,address...]" (an IPv6 address in brackets or not); the host field,
  /// TLS SNI and the certificate check keep the name. "*" as host stands for any; an entry
  /// not in this form ends every call with errc::bad_argument. Empty (the default): none.
  std::vector<std::string> resolve;
  /// Hosts reached without a proxy (curl's --noproxy): a list separated by commas or spaces
  /// of host names (a name matches itself and its subdomains; a leading dot is ignored),
  /// IP addresses or networks ("10.0.0.0/8"), each with an optional ":port", or "*" for every
  /// host. It applies to any proxy, set or from the environment. Not set (the default): the
  /// environment's `no_proxy` or `NO_PROXY` when the proxy comes from the environment.
  std::optional<std::string> no_proxy;
  /// A Unix domain socket every connection is made to instead of the URL's host (curl's
  /// --unix-socket), the way programs talk to local daemons: the URL still gives the scheme,
  /// the host field and, for https://, the TLS server name and the name the certificate is
  /// checked against. No proxy is used. A path where nothing listens ends the call with
  /// errc::couldnt_connect. Empty (the default): TCP.
  std::string unix_socket;
  /// Credentials for every call (a request's Request::auth replaces them); none by default.
  Auth auth;
  /// When a call is tried again; by default never (see Retry).
  Retry retry;
};

/// One cookie of a CookieJar, as a server set it or a cookie file holds it.
struct Cookie {
  std::string name;    ///< its name
  std::string value;   ///< its value
  std::string domain;  ///< the host or domain it goes to, lower case, without a leading dot
  std::string path = "/";  ///< the path prefix it goes to
  bool host_only = true;   ///< to `domain` alone; false: to its sub-domains too
  bool secure = false;     ///< over https only
  bool http_only = false;  ///< not for scripts (kept and written to files as such)
  /// When it expires; the epoch (the default) for a session cookie, kept until it is cleared.
  std::chrono::system_clock::time_point expires{};
};

/// The cookies a Session keeps (Session::cookies()), after RFC 6265: a cookie goes to the hosts
/// its domain covers (no domain that is a public suffix or another site's; an IP address only
/// to itself), below its path, over https only when `Secure`, until it expires. At most 50 per
/// domain and 3000 in all (the least recently used go first). Any thread may use it at once.
class CookieJar {
 public:
  CookieJar();
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  /// Adds the cookies of a cookie file in the Netscape format curl reads and writes (`-b FILE`,
  /// `-c FILE`): per line domain, include-subdomains (TRUE/FALSE), path, secure (TRUE/FALSE),
  /// expiry (Unix seconds, 0 for a session cookie), name and value, separated by tabs; lines
  /// starting with "#HttpOnly_" are HttpOnly cookies, other "#" lines and empty ones are
  /// skipped. A file that cannot be read throws Error(errc::read_error); a line that does not
  /// parse throws Error(errc::bad_argument) naming the file and line, and nothing of the file
  /// is added then. Expired cookies are skipped.
  void load(const std::filesystem::path& path);
  /// Writes every cookie not expired to `path` (replacing it) in that format, with curl's
  /// header lines; throws Error(errc::write_error) when it cannot be written.
  void save(const std::filesystem::path& path) const;
  /// Stores the cookie of `set_cookie` (a set-cookie field's value) as if `url` had answered
  /// with it; false when it was refused (malformed, for another domain, for a public suffix).
  bool set(const std::string& url, const std::string& set_cookie);
  /// Stores `cookie` as it is, replacing the one of the same name, domain and path (an
  /// expired one only removes that one).
  void set(const Cookie& cookie);
  /// Every cookie stored and not expired, in the order they were stored.
  std::vector<Cookie> get() const;
  /// The value of the `cookie` field a request to `url` carries ("" for none).
  std::string get(const std::string& url) const;
  /// Forgets every cookie.
  void clear();

  /// Internal state.
  struct Impl;
  /// \cond
  Impl& impl() const { return *FImpl; }
  /// \endcond

 private:
  std::unique_ptr<Impl> FImpl;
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
/// thread may call any member at once. Unless Options::http_version sends it to HTTP/1.1
/// outright, the first call to an origin learns its protocol with one connection; calls made
/// meanwhile wait for that connection (at most their time-outs) instead of connecting
/// themselves, then go out over HTTP/2 or to the HTTP/1.1 pool. That connection counts in
/// connections() also when its server chose HTTP/1.1 (not in the call's
/// TransferInfo::num_connects, which counts the connection that carried it, as curl does).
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
  /// same connection, and of the other connections of its I/O thread (Options::io_threads),
  /// wait for it.
  void send(Request request, Callback done);

  /// Send `request` from a coroutine: `Response r = co_await session.async_send(req);`.
  /// Resumes on a client thread, or through `executor` when one is given.
  SendAwaitable async_send(Request request, Executor executor = {});

  /// The Session's cookie jar (see Options::cookies): load a file into it before the calls,
  /// save it after them, look at or change it at any time.
  CookieJar& cookies();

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
