// The OpenSSL callbacks of the handler (password, peer verification, status) and the
// process-wide trust store.
#include <openssl/err.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/CodePage.h"
#include "platform/SysUtils.h"
#include "tls/IdSSLOpenSSL.h"
#include "tls/IdSSLOpenSSLInternal.h"

void IdSSLAddSystemCertLookup(X509_STORE* AStore) {
  // The hashed certificate folder is read one certificate at a time, when a chain needs it;
  // parsing the whole bundle up front would cost more than the handshake itself.
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  // An empty value of the directory variable counts as unset, so the default certificate directory
  // is used instead.
  X509_STORE_load_path(AStore, dir && *dir ? dir : X509_get_default_cert_dir());
  // The file is added only when its variable is set and non-empty; otherwise no default bundle
  // file is loaded.
  if (const char* file = std::getenv(X509_get_default_cert_file_env()); file && *file)
    X509_STORE_load_file(AStore, file);
  // A missing folder or file leaves errors on OpenSSL's thread error queue; clearing them keeps a
  // later, unrelated failure from reporting them.
  ERR_clear_error();
}

// The system's trusted certificates, set up once per process and shared by every context
// that verifies peers.
X509_STORE* IdSSLSystemCertStore() {
  // The lambda runs once, on the first call, even with concurrent callers; every later call
  // returns the same store.
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    IdSSLAddSystemCertLookup(s);
    return s;
  }();
  return store;
}

// Where a session keeps its TIdSSLSocket.
int IdSSLSocketExIndex() {
  // Allocated once per process; every session stores its socket under this index, and the
  // callbacks read it back with SSL_get_ex_data.
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

namespace {

// One lock per kind of callback: calls into handlers of the same kind run one at a time across all
// sessions, while the three kinds do not wait on each other.
std::mutex GStatusLock, GPasswordLock, GVerifyLock;

// Yields null when the session has no socket stored or the socket has no context.
TIdSSLIOHandlerSocketOpenSSL* HandlerOf(const SSL* ASSL) {
  auto* socket = static_cast<TIdSSLSocket*>(SSL_get_ex_data(ASSL, IdSSLSocketExIndex()));
  return socket && socket->fSSLContext ? socket->fSSLContext->Parent.load() : nullptr;
}

}  // namespace

int IdSSLPasswordCallback(char* ABuf, int ASize, int ARWFlag, void* AUserData) {
  std::lock_guard<std::mutex> guard(GPasswordLock);
  // errno is restored before returning, so the handler's own calls do not disturb what OpenSSL's
  // caller sees.
  const int savedErrno = errno;
  auto* context = static_cast<TIdSSLContext*>(AUserData);
  std::string password;
  // A context with no user data, as a shared one has, gets an empty password.
  TIdSSLIOHandlerSocketOpenSSL* parent = context ? context->Parent.load() : nullptr;
  if (parent) {
    // The extended event learns whether the key is being written (ARWFlag non-zero); the plain
    // event is asked only if that gives nothing.
    parent->DoGetPasswordEx(password, ARWFlag != 0);
    if (password.empty()) parent->DoGetPassword(password);
  }
  TIdBytes bytes = TextToLatin1(password);
  std::memset(ABuf, 0, static_cast<size_t>(ASize));
  // One byte is kept for the terminator: with ASize 1024, a 2000-byte password copies 1023 bytes
  // and returns 1023.
  int n = std::min(static_cast<int>(bytes.size()), ASize - 1);
  if (n > 0) std::memcpy(ABuf, bytes.data(), static_cast<size_t>(n));
  ABuf[ASize - 1] = 0;
  errno = savedErrno;
  // Zero tells OpenSSL that no password was given.
  return n;
}

int IdSSLVerifyCallback(int AOk, X509_STORE_CTX* AStore) {
  std::lock_guard<std::mutex> guard(GVerifyLock);
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(AStore, SSL_get_ex_data_X509_STORE_CTX_idx()));
  TIdSSLIOHandlerSocketOpenSSL* handler = ssl ? HandlerOf(ssl) : nullptr;
  // Without a handler, OpenSSL's own verdict stands.
  if (!handler) return AOk;
  auto* socket = static_cast<TIdSSLSocket*>(SSL_get_ex_data(ssl, IdSSLSocketExIndex()));
  try {
    TIdX509 cert(X509_STORE_CTX_get_current_cert(AStore));
    const int error = X509_STORE_CTX_get_error(AStore);
    const int depth = X509_STORE_CTX_get_error_depth(AStore);
    bool ok = AOk != 0;
    const int maxDepth = socket->fSSLContext->VerifyDepth();
    // A depth of 0 disables this check; with 2, a certificate at depth 3 reaches the handler with
    // ok false, though the handler may still accept it.
    if (maxDepth > 0 && depth > maxDepth) ok = false;
    // The handler's answer replaces OpenSSL's verdict.
    return handler->DoVerifyPeer(&cert, ok, depth, error) ? 1 : 0;
  } catch (...) {
    // An exception cannot pass through OpenSSL, so it rejects the certificate.
    return 0;
  }
}

namespace {

std::string WhereText(int AWhere, int ARet, std::string& VMessage, const SSL* ASSL) {
  const std::string state = SSL_state_string_long(ASSL);
  // The long state text is the message unless an alert case replaces it.
  VMessage = state;
  auto exitText = [&](const char* AKind) {
    // A negative ARet reads as Error, a positive one as Exit, and 0 as Failed.
    return std::string(AKind) + (ARet < 0 ? " Error" : ARet > 0 ? " Exit" : " Failed");
  };
  // Values are matched exactly; a combination of flags that is not listed gives an empty type.
  switch (AWhere) {
    case SSL_CB_HANDSHAKE_START:
      return "Handshake Start";
    case SSL_CB_HANDSHAKE_DONE:
      return "Handshake Done";
    case SSL_CB_CONNECT_LOOP:
      return "Connect Loop";
    case SSL_CB_CONNECT_EXIT:
      return exitText("Connect");
    case SSL_CB_ACCEPT_LOOP:
      return "Accept Loop";
    case SSL_CB_ACCEPT_EXIT:
      return exitText("Accept");
    case SSL_CB_ALERT:
      VMessage = SSL_alert_type_string_long(ARet);
      return Format("%s Alert", SSL_alert_type_string_long(ARet));
    case SSL_CB_READ_ALERT:
      VMessage = SSL_alert_desc_string_long(ARet);
      return Format("%s Read Alert", SSL_alert_type_string_long(ARet));
    case SSL_CB_WRITE_ALERT:
      VMessage = SSL_alert_desc_string_long(ARet);
      return Format("%s Write Alert", SSL_alert_type_string_long(ARet));
    default:
      return "";
  }
}

}  // namespace

void IdSSLInfoCallback(const SSL* ASSL, int AWhere, int ARet) {
  std::lock_guard<std::mutex> guard(GStatusLock);
  const int savedErrno = errno;
  TIdSSLIOHandlerSocketOpenSSL* handler = HandlerOf(ASSL);
  if (handler) {
    try {
      // The plain status line goes out first, then the detailed event.
      handler->DoStatusInfo(Format("SSL status: \"%s\"", SSL_state_string_long(ASSL)));
      std::string message;
      std::string type = WhereText(AWhere, ARet, message, ASSL);
      handler->DoStatusInfoEx(ASSL, AWhere, ARet, type, message);
    } catch (...) {
      // Runs inside OpenSSL, which cannot take an exception; status lines are informational,
      // and the handshake reports its own failures.
    }
  }
  errno = savedErrno;
}


