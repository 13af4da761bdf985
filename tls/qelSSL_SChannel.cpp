// Built when the GnuTLS library is present.
#ifdef HALYARD_HAVE_GNUTLS
#include "tls/qelSSL_SChannel.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <vector>

#include "net/IdStackLinux.h"
#include "platform/Exception.h"

namespace {

// GnuTLS is opened when the first session needs it, not when the program starts: loading it
// and the libraries it pulls in costs every process about a millisecond, which a program
// that never uses this provider should not pay.
#define HALYARD_GNUTLS_FUNCTIONS                  \
  F(gnutls_check_version)                         \
  F(gnutls_alert_get)                             \
  F(gnutls_alert_get_name)                        \
  F(gnutls_alpn_get_selected_protocol)            \
  F(gnutls_alpn_set_protocols)                    \
  F(gnutls_bye)                                   \
  F(gnutls_certificate_allocate_credentials)      \
  F(gnutls_certificate_free_credentials)          \
  F(gnutls_certificate_get_peers)                 \
  F(gnutls_certificate_set_retrieve_function3)    \
  F(gnutls_certificate_set_x509_system_trust)     \
  F(gnutls_certificate_set_x509_trust_file)       \
  F(gnutls_certificate_verification_status_print) \
  F(gnutls_cipher_get)                            \
  F(gnutls_cipher_get_key_size)                   \
  F(gnutls_cipher_get_name)                       \
  F(gnutls_credentials_set)                       \
  F(gnutls_deinit)                                \
  F(gnutls_error_is_fatal)                        \
  F(gnutls_global_init)                           \
  F(gnutls_handshake)                             \
  F(gnutls_init)                                  \
  F(gnutls_load_file)                             \
  F(gnutls_pcert_deinit)                          \
  F(gnutls_pcert_list_import_x509_file)           \
  F(gnutls_priority_set_direct)                   \
  F(gnutls_privkey_deinit)                        \
  F(gnutls_privkey_import_x509_raw)               \
  F(gnutls_privkey_init)                          \
  F(gnutls_protocol_get_name)                     \
  F(gnutls_protocol_get_version)                  \
  F(gnutls_record_check_pending)                  \
  F(gnutls_record_get_direction)                  \
  F(gnutls_record_get_max_size)                   \
  F(gnutls_record_recv)                           \
  F(gnutls_record_send)                           \
  F(gnutls_server_name_set)                       \
  F(gnutls_session_get_ptr)                       \
  F(gnutls_session_get_verify_cert_status)        \
  F(gnutls_session_set_ptr)                       \
  F(gnutls_session_set_verify_cert)               \
  F(gnutls_set_default_priority)                  \
  F(gnutls_strerror)                              \
  F(gnutls_transport_set_errno)                   \
  F(gnutls_transport_set_ptr)                     \
  F(gnutls_transport_set_pull_function)           \
  F(gnutls_transport_set_pull_timeout_function)   \
  F(gnutls_transport_set_vec_push_function)

// One pointer per name in HALYARD_GNUTLS_FUNCTIONS. Each is typed by decltype of the header's
// declaration, so every call through it is checked against the GnuTLS headers the code is built
// with.
struct TGnuTLSApi {
#define F(name) decltype(&::name) name = nullptr;
  HALYARD_GNUTLS_FUNCTIONS
#undef F
  // Variables of the library, not functions.
  gnutls_calloc_function gnutls_calloc = nullptr;
  gnutls_free_function gnutls_free = nullptr;
};

// Every field is set at once by the copy in LoadGnuTLS, so a non-null gnutls_global_init means the
// whole table is usable.
TGnuTLSApi Gnu;  // filled once, under GInitLock, before any session exists

// Opens the library and looks up every entry point; false (with the reason in AError) when
// the library or one of them is missing.
bool LoadGnuTLS(std::string& AError) {
  // Callers hold GInitLock (Initialise and SChannelLibraryVersion), so two threads never load the
  // table at the same time.
  if (Gnu.gnutls_global_init) return true;
  // RTLD_NOW resolves the library's own symbols at open, so a broken installation fails here
  // rather than at the first call. RTLD_LOCAL keeps its symbols out of the global lookup.
  void* lib = ::dlopen("libgnutls.so.30", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    AError =
        std::string("The GnuTLS library could not be loaded: ") + (why ? why : "libgnutls.so.30");
    return false;
  }
  // The table is filled into a local first, so Gnu stays empty unless every lookup succeeds.
  TGnuTLSApi api;
  const char* missing = nullptr;
  auto find = [&](const char* aName) -> void* {
    void* p = ::dlsym(lib, aName);
    // Only the first absent name is kept; that is the one named in the error text.
    if (!p && !missing) missing = aName;
    return p;
  };
#define F(name) api.name = reinterpret_cast<decltype(api.name)>(find(#name));
  HALYARD_GNUTLS_FUNCTIONS
#undef F
  if (auto* p = static_cast<gnutls_calloc_function*>(find("gnutls_calloc"))) api.gnutls_calloc = *p;
  if (auto* p = static_cast<gnutls_free_function*>(find("gnutls_free"))) api.gnutls_free = *p;
  if (missing) {
    AError = std::string("The GnuTLS library lacks ") + missing + ".";
    return false;  // the library stays loaded; nothing of it is used
  }
  Gnu = api;
  return true;
}

// This per-thread state is what the SChannelLast accessors report. SChannelOpen resets it, so it
// must be read on the thread that made the call.
thread_local std::string GLastError;
thread_local unsigned GLastCertStatus = 0;
thread_local std::string GLastCertReason;
thread_local std::vector<TIdBytes> GLastCertChain;
thread_local bool GLastTrustFileFailed = false;

// The text goes to this thread's GLastError and, when there is a session, to its LastError under
// ErrorLock.
void Fail(TSSLInfo* ASSL, const std::string& AText) {
  GLastError = AText;
  if (ASSL) {
    std::lock_guard<std::mutex> guard(ASSL->ErrorLock);
    ASSL->LastError = AText;
  }
}

// Produces, for example, "gnutls_init: " followed by GnuTLS's text for the code. It needs the
// table to be loaded, since gnutls_strerror comes from it.
std::string CallText(const std::string& ACall, int AResult) {
  return ACall + ": " + Gnu.gnutls_strerror(AResult);
}

// The buffer is sized for an IPv6 address, so it holds either form; only the parse result matters.
bool IsIPLiteral(const std::string& AName) {
  unsigned char addr[sizeof(in6_addr)];
  return inet_pton(AF_INET, AName.c_str(), addr) == 1 || inet_pton(AF_INET6, AName.c_str(), addr) == 1;
}

// ---------------------------------------------------------------- transport

// The session's socket I/O never blocks: the callers wait for the socket themselves, outside
// any lock, so that a reader and a writer never wait on each other.
ssize_t Pull(gnutls_transport_ptr_t APtr, void* AData, size_t ALength) {
  // Reads what is there now. It returns the byte count, or 0 at end of stream, to GnuTLS;
  // otherwise it returns -1 with the reason in GnuTLS's errno. An invalid handle is reported as
  // EBADF.
  auto* ssl = static_cast<TSSLInfo*>(APtr);
  TIdSocketUse use(*ssl->Socket);
  int err = EBADF;
  if (use.Handle() != Id_INVALID_SOCKET) {
    while (true) {
      // MSG_DONTWAIT makes this one call non-blocking whatever the socket's mode. EINTR is retried
      // at once.
      ssize_t n = ::recv(use.Handle(), AData, ALength, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EINTR) break;
    }
    // EWOULDBLOCK is folded into EAGAIN, the value GnuTLS treats as "try again".
    err = errno == EWOULDBLOCK ? EAGAIN : errno;
  }
  // Only real failures are stored, as positive stack codes. HandshakeFailure and SChannelReadNow
  // use Error > 0 to tell a socket failure from a GnuTLS one.
  if (err != EAGAIN) ssl->Error = TIdStackLinux::ErrnoToCode(err);
  Gnu.gnutls_transport_set_errno(ssl->Context, err);
  errno = err;
  return -1;
}

// All of GnuTLS's buffers go out in a single sendmsg. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of SIGPIPE.
ssize_t VecPush(gnutls_transport_ptr_t APtr, const giovec_t* AIov, int ACount) {
  auto* ssl = static_cast<TSSLInfo*>(APtr);
  TIdSocketUse use(*ssl->Socket);
  int err = EBADF;
  if (use.Handle() != Id_INVALID_SOCKET) {
    msghdr msg{};
    // giovec_t has the layout of struct iovec.
    msg.msg_iov = const_cast<iovec*>(reinterpret_cast<const iovec*>(AIov));
    msg.msg_iovlen = static_cast<size_t>(ACount);
    while (true) {
      ssize_t n = ::sendmsg(use.Handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno != EINTR) break;
    }
    err = errno == EWOULDBLOCK ? EAGAIN : errno;
  }
  if (err != EAGAIN) ssl->Error = TIdStackLinux::ErrnoToCode(err);
  Gnu.gnutls_transport_set_errno(ssl->Context, err);
  errno = err;
  return -1;
}

// GnuTLS asks whether input arrives within AMSec. The poll result is passed back as is: >0 ready,
// 0 time-out, -1 failure. GNUTLS_INDEFINITE_TIMEOUT becomes poll's -1, no limit.
int PullTimeout(gnutls_transport_ptr_t APtr, unsigned int AMSec) {
  auto* ssl = static_cast<TSSLInfo*>(APtr);
  TIdSocketUse use(*ssl->Socket);
  if (use.Handle() == Id_INVALID_SOCKET) return -1;
  pollfd p{use.Handle(), POLLIN, 0};
  const int timeout = AMSec == GNUTLS_INDEFINITE_TIMEOUT ? -1 : static_cast<int>(AMSec);
  int rc;
  do {
    rc = ::poll(&p, 1, timeout);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

using TClock = std::chrono::steady_clock;

// Waits until the socket can be read (or written); 1 ready, 0 time-out (ATimeout ms, negative:
// no limit), -1 when the socket is gone. A close from another thread shuts the socket down,
// which ends the wait.
int WaitSocket(TSSLInfo* ASSL, bool AWrite, int ATimeout) {
  // The deadline is taken once, so EINTR retries do not lengthen the total wait. With a negative
  // ATimeout it is never consulted.
  TIdSocketUse use(*ASSL->Socket);
  if (use.Handle() == Id_INVALID_SOCKET) return -1;
  pollfd p{use.Handle(), static_cast<short>(AWrite ? POLLOUT : POLLIN), 0};
  const auto deadline = TClock::now() + std::chrono::milliseconds(ATimeout < 0 ? 0 : ATimeout);
  while (true) {
    int wait = -1;
    if (ATimeout >= 0) {
      // Rounded up: the wait never ends before the deadline (a caller bounding a connect by
      // the same deadline finds it passed).
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
      // For example, 0.4 ms left becomes 1 ms, and a deadline already passed gives 0, a poll that
      // only checks.
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int rc = ::poll(&p, 1, wait);
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    // Any poll failure other than EINTR counts as a gone socket.
    if (errno != EINTR) return -1;
  }
}

// ---------------------------------------------------------------- process-wide state

std::mutex GInitLock;
// Set only after gnutls_global_init succeeds; guarded by GInitLock.
bool GInitialised = false;
// Credentials are shared by the sessions that need the same trust (they are only read once
// built): loading the system's store for every handshake would cost more than the handshake.
struct TCredentialsCache {
  // Keyed by "none" (no verification) or "trust|" plus the CA file's stamp. Entries are only
  // added, never replaced, and live until the process ends.
  std::map<std::string, gnutls_certificate_credentials_t> Items;
  ~TCredentialsCache() {
    // Items exist only after Initialise has loaded the table, so Gnu is filled whenever this loop
    // has anything to free.
    for (auto& item : Items) Gnu.gnutls_certificate_free_credentials(item.second);
  }
} GCredentials;

// Declared ahead because GetCredentials installs it on every credentials object it builds.
int RetrieveClientCertificate(gnutls_session_t, const gnutls_cert_retr_st*, gnutls_pcert_st**,
                              unsigned int*, gnutls_ocsp_data_st**, unsigned int*,
                              gnutls_privkey_t*, unsigned int*);

// Loads the library, then runs the global init once per process. The first failure leaves
// GInitialised false, so the next call retries both steps.
bool Initialise() {
  // Called under GInitLock. A failure is not remembered: the next open tries again.
  if (GInitialised) return true;
  std::string why;
  if (!LoadGnuTLS(why)) {
    Fail(nullptr, why);
    return false;
  }
  int rc = Gnu.gnutls_global_init();
  if (rc < 0) {
    Fail(nullptr, CallText("gnutls_global_init", rc));
    return false;
  }
  GInitialised = true;
  return true;
}

// The file's identity, so that a changed file is loaded again.
std::string FileStamp(const std::string& AFile) {
  // For example "ca.pem" with mtime 12.5 s and 900 bytes gives "ca.pem|12.500000000|900"… more
  // precisely "ca.pem|12.500000000|900" is not what it yields: tv_sec and tv_nsec are printed
  // separately, giving "ca.pem|12.500000000|900" only when tv_nsec is 500000000. A stat failure
  // returns the bare name, and an empty path gives "", so system trust is keyed "trust|".
  struct stat st {};
  if (::stat(AFile.c_str(), &st) != 0) return AFile;
  return AFile + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + "|" + std::to_string(st.st_size);
}

gnutls_certificate_credentials_t GetCredentials(bool AVerify, const std::string& ARootCertFile) {
  std::lock_guard<std::mutex> guard(GInitLock);
  if (!Initialise()) return nullptr;
  // Verification off shares one "none" entry whatever ARootCertFile says.
  const std::string key = AVerify ? "trust|" + FileStamp(ARootCertFile) : "none";
  auto found = GCredentials.Items.find(key);
  // A cached entry is returned as it is; sessions only read it.
  if (found != GCredentials.Items.end()) return found->second;
  gnutls_certificate_credentials_t cred = nullptr;
  // Every early return after this point frees cred, so only credentials that built completely ever
  // reach the cache.
  int rc = Gnu.gnutls_certificate_allocate_credentials(&cred);
  if (rc < 0) {
    Fail(nullptr, CallText("gnutls_certificate_allocate_credentials", rc));
    return nullptr;
  }
  if (AVerify) {
    // A CA file given is trusted alone, as by the OpenSSL handler (and curl's --cacert);
    // otherwise the system's store.
    if (ARootCertFile.empty()) {
      rc = Gnu.gnutls_certificate_set_x509_system_trust(cred);
      if (rc < 0) {
        Fail(nullptr, CallText("gnutls_certificate_set_x509_system_trust", rc));
        Gnu.gnutls_certificate_free_credentials(cred);
        return nullptr;
      }
    } else {
      rc = Gnu.gnutls_certificate_set_x509_trust_file(cred, ARootCertFile.c_str(),
                                                      GNUTLS_X509_FMT_PEM);
      // A positive rc is the number of certificates loaded. Zero means the file parsed but held
      // none, and it is refused like a read error.
      if (rc <= 0) {
        // Set for both cases so the caller can tell a bad CA file from other setup failures.
        GLastTrustFileFailed = true;
        Fail(nullptr, rc < 0 ? CallText("gnutls_certificate_set_x509_trust_file(" +
                                            ARootCertFile + ")",
                                        rc)
                             : "gnutls_certificate_set_x509_trust_file(" + ARootCertFile +
                                   "): no certificate found");
        Gnu.gnutls_certificate_free_credentials(cred);
        return nullptr;
      }
    }
  }
  // Installed even on "none" credentials, so a server's request for a client certificate always
  // reaches the session's files.
  Gnu.gnutls_certificate_set_retrieve_function3(cred, RetrieveClientCertificate);
  // Only credentials that built completely are cached; a failure is retried by the next open.
  GCredentials.Items[key] = cred;
  return cred;
}

// ---------------------------------------------------------------- client certificate

// The server asked for a client certificate: tell the callback, then offer the session's
// certificate file. Any failure leaves the handshake without a certificate (the server
// decides whether that is enough).
int RetrieveClientCertificate(gnutls_session_t ASession, const gnutls_cert_retr_st*,
                              gnutls_pcert_st** VCerts, unsigned int* VCertsLength,
                              gnutls_ocsp_data_st** VOcsp, unsigned int* VOcspLength,
                              gnutls_privkey_t* VKey, unsigned int* VFlags) {
  *VCerts = nullptr;
  *VCertsLength = 0;
  *VOcsp = nullptr;
  *VOcspLength = 0;
  *VKey = nullptr;
  *VFlags = 0;
  // The session pointer is the TSSLInfo that Setup stored.
  auto* ssl = static_cast<TSSLInfo*>(Gnu.gnutls_session_get_ptr(ASession));
  if (!ssl) return 0;
  // CertFile and KeyFile are read only after the callback returns.
  if (TCredentialsCallBack callBack = ssl->CredentialsCallBack.load())
    callBack(ssl, ssl->UserData.load());
  if (ssl->CertFile.empty()) {
    Fail(ssl, "no client certificate to offer");
    return 0;
  }
  // With no KeyFile, the key is looked for in the certificate file.
  const std::string keyFile = ssl->KeyFile.empty() ? ssl->CertFile : ssl->KeyFile;
  // Up to 16 certificates of a chain; count is both the room given and the number imported.
  const unsigned maxCerts = 16;
  // Allocated with GnuTLS's own calloc because GNUTLS_CERT_RETR_DEINIT_ALL has GnuTLS release the
  // array.
  auto* certs = static_cast<gnutls_pcert_st*>(Gnu.gnutls_calloc(maxCerts, sizeof(gnutls_pcert_st)));
  unsigned count = maxCerts;
  int rc = Gnu.gnutls_pcert_list_import_x509_file(certs, &count, ssl->CertFile.c_str(),
                                                  GNUTLS_X509_FMT_PEM, nullptr, nullptr, 0);
  if (rc < 0) {
    // Reset because the PEM attempt may have changed count.
    count = maxCerts;
    rc = Gnu.gnutls_pcert_list_import_x509_file(certs, &count, ssl->CertFile.c_str(),
                                                GNUTLS_X509_FMT_DER, nullptr, nullptr, 0);
  }
  if (rc < 0) {
    Gnu.gnutls_free(certs);
    Fail(ssl, CallText("gnutls_pcert_list_import_x509_file(" + ssl->CertFile + ")", rc));
    return 0;
  }
  gnutls_datum_t data{nullptr, 0};
  gnutls_privkey_t key = nullptr;
  rc = Gnu.gnutls_load_file(keyFile.c_str(), &data);
  // Each step runs only if the previous one succeeded; the PEM key format is tried before DER.
  if (rc >= 0) rc = Gnu.gnutls_privkey_init(&key);
  if (rc >= 0) {
    // An empty password is passed as null, meaning an unencrypted key.
    const char* password = ssl->KeyPassword.empty() ? nullptr : ssl->KeyPassword.c_str();
    rc = Gnu.gnutls_privkey_import_x509_raw(key, &data, GNUTLS_X509_FMT_PEM, password, 0);
    if (rc < 0)
      rc = Gnu.gnutls_privkey_import_x509_raw(key, &data, GNUTLS_X509_FMT_DER, password, 0);
  }
  // The file's bytes are no longer needed once the key is imported or has failed.
  Gnu.gnutls_free(data.data);
  if (rc < 0) {
    if (key) Gnu.gnutls_privkey_deinit(key);
    // Each imported certificate is deinitialised before the array itself is freed.
    for (unsigned i = 0; i < count; ++i) Gnu.gnutls_pcert_deinit(&certs[i]);
    Gnu.gnutls_free(certs);
    Fail(ssl, CallText("gnutls_privkey_import_x509_raw(" + keyFile + ")", rc));
    return 0;
  }
  *VCerts = certs;
  *VCertsLength = count;
  *VKey = key;
  *VFlags = GNUTLS_CERT_RETR_DEINIT_ALL;  // GnuTLS releases them after the handshake
  // Success and failure both return 0, so the handshake goes on, with or without a certificate.
  return 0;
}

// ---------------------------------------------------------------- handshake

const char* PriorityFor(TwsTLSVersions AVersion, bool AMinimum) {
  // As a minimum the version and every later one are enabled: tls1_1 gives TLS 1.3, 1.2 and 1.1.
  // Otherwise exactly the one version is enabled.
  if (AMinimum) {
    switch (AVersion) {
      case tls1_0:
        return "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:+VERS-TLS1.1:+VERS-TLS1.0";
      case tls1_1:
        return "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:+VERS-TLS1.1";
      case tls1_2:
        return "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
      case tls1_3:
        return "NORMAL:-VERS-ALL:+VERS-TLS1.3";
      default:
        // Any other value as a minimum also falls back to the system's default priorities.
        return nullptr;
    }
  }
  switch (AVersion) {
    case tls1_0:
      return "NORMAL:-VERS-ALL:+VERS-TLS1.0";
    case tls1_1:
      return "NORMAL:-VERS-ALL:+VERS-TLS1.1";
    case tls1_2:
      return "NORMAL:-VERS-ALL:+VERS-TLS1.2";
    case tls1_3:
      return "NORMAL:-VERS-ALL:+VERS-TLS1.3";
    default:
      return nullptr;  // the system's default priorities
  }
}

// Starts from GnuTLS's text for the code and adds what explains it: the alert's name, the
// verification status with its printed reason, or the socket code that Pull or VecPush stored.
std::string HandshakeFailure(TSSLInfo* ASSL, int AResult) {
  std::string text = CallText("gnutls_handshake", AResult);
  if (AResult == GNUTLS_E_FATAL_ALERT_RECEIVED || AResult == GNUTLS_E_WARNING_ALERT_RECEIVED) {
    const char* alert = Gnu.gnutls_alert_get_name(Gnu.gnutls_alert_get(ASSL->Context));
    if (alert) text += std::string(" (") + alert + ")";
  } else if (AResult == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    const unsigned status = Gnu.gnutls_session_get_verify_cert_status(ASSL->Context);
    {
      std::lock_guard<std::mutex> guard(ASSL->ErrorLock);
      // Kept on the session as well as per thread, since the session may be read from another
      // thread.
      ASSL->LastCertStatus = status;
    }
    GLastCertStatus = status;
    gnutls_datum_t out{nullptr, 0};
    // Eight hex digits, so a status of 0x42 reads "00000042".
    text += " Certificate status = " + Format("%08X", status);
    // The hex form is the fallback reason, replaced below when GnuTLS prints a non-empty one.
    GLastCertReason = "Certificate status = " + Format("%08X", status);
    // Taken now because SChannelOpen closes the session once this handshake fails.
    GLastCertChain = SChannelPeerCertificates(ASSL);
    if (Gnu.gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) >= 0 &&
        out.data) {
      std::string reason(reinterpret_cast<char*>(out.data), out.size);
      Gnu.gnutls_free(out.data);
      while (!reason.empty() && reason.back() == ' ') reason.pop_back();
      text += ": " + reason;
      if (!reason.empty()) GLastCertReason = reason;
    }
  } else if ((AResult == GNUTLS_E_PULL_ERROR || AResult == GNUTLS_E_PUSH_ERROR) &&
             ASSL->Error.load() > 0) {
    text += " (socket error " + std::to_string(ASSL->Error.load()) + ")";
  }
  return text;
}

// Drives the non-blocking handshake to the end within HandshakeTimeout, waiting on the socket
// between steps. A timeout of zero or less still allows 1 ms.
bool Handshake(TSSLInfo* ASSL) {
  gnutls_session_t session = ASSL->Context;
  const auto deadline =
      TClock::now() + std::chrono::milliseconds(std::max(ASSL->HandshakeTimeout, 1));
  while (true) {
    int rc = Gnu.gnutls_handshake(session);
    if (rc == GNUTLS_E_SUCCESS) return true;
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      // Rounded up: the wait never ends before the deadline (a caller bounding a connect by
      // the same deadline finds it passed).
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
      // Direction 1 means GnuTLS stopped on a write, so the wait is for writability; otherwise it
      // is for input. With no time left, ready is 0 and this is a time-out.
      int ready = left.count() > 0 ? WaitSocket(ASSL, Gnu.gnutls_record_get_direction(session) == 1,
                                                static_cast<int>(left.count()))
                                   : 0;
      if (ready == 0) {
        // Stored so callers see a time-out rather than a GnuTLS code.
        ASSL->Error = Id_WSAETIMEDOUT;
        Fail(ASSL, "gnutls_handshake: no answer from the server within " +
                       std::to_string(ASSL->HandshakeTimeout) + " ms");
        return false;
      }
      if (ready < 0) {
        Fail(ASSL, "gnutls_handshake: the socket was closed");
        return false;
      }
      continue;
    }
    // A non-fatal code, such as a warning alert, just runs another step.
    if (!Gnu.gnutls_error_is_fatal(rc)) continue;  // a warning alert
    // A GnuTLS code is negative, unlike the positive socket codes the transport stores; the Error
    // > 0 checks rely on this.
    ASSL->Error = rc;
    Fail(ASSL, HandshakeFailure(ASSL, rc));
    return false;
  }
}

bool Setup(TSSLInfo* ASSL) {
  // GNUTLS_NONBLOCK matches a transport that never waits. GNUTLS_NO_SIGNAL asks GnuTLS not to
  // raise SIGPIPE.
  int rc = Gnu.gnutls_init(&ASSL->Context, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL);
  if (rc < 0) {
    // Cleared so SChannelClose has nothing to deinitialise.
    ASSL->Context = nullptr;
    Fail(ASSL, CallText("gnutls_init", rc));
    return false;
  }
  // Init records what exists; SChannelClose deinitialises the context only when iContext is in it.
  ASSL->Init.insert(iContext);
  gnutls_session_t session = ASSL->Context;
  Gnu.gnutls_session_set_ptr(session, ASSL);
  if (const char* priority = PriorityFor(ASSL->TLSVersion, ASSL->TLSVersionMinimum)) {
    const char* where = nullptr;
    rc = Gnu.gnutls_priority_set_direct(session, priority, &where);
    if (rc < 0) {
      Fail(ASSL, CallText(std::string("gnutls_priority_set_direct(") + priority + ")", rc));
      return false;
    }
  } else if ((rc = Gnu.gnutls_set_default_priority(session)) < 0) {
    Fail(ASSL, CallText("gnutls_set_default_priority", rc));
    return false;
  }
  // On failure GetCredentials has written the reason only to this thread's GLastError, so it is
  // copied to the session here.
  ASSL->Credentials = GetCredentials(ASSL->VerifyCertificate, ASSL->RootCertFile);
  if (!ASSL->Credentials) {
    std::lock_guard<std::mutex> guard(ASSL->ErrorLock);
    ASSL->LastError = GLastError;
    return false;
  }
  rc = Gnu.gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, ASSL->Credentials);
  if (rc < 0) {
    Fail(ASSL, CallText("gnutls_credentials_set", rc));
    return false;
  }
  ASSL->Init.insert(iCredentials);
  // The same TSSLInfo reaches Pull, VecPush and PullTimeout as their transport pointer.
  Gnu.gnutls_transport_set_ptr(session, ASSL);
  Gnu.gnutls_transport_set_pull_function(session, Pull);
  Gnu.gnutls_transport_set_vec_push_function(session, VecPush);
  Gnu.gnutls_transport_set_pull_timeout_function(session, PullTimeout);
  // Server name indication names hosts, never addresses.
  if (!ASSL->Servername.empty() && !IsIPLiteral(ASSL->Servername)) {
    rc = Gnu.gnutls_server_name_set(session, GNUTLS_NAME_DNS, ASSL->Servername.data(),
                                    ASSL->Servername.size());
    if (rc < 0) {
      Fail(ASSL, CallText("gnutls_server_name_set", rc));
      return false;
    }
  }
  if (ASSL->ALPNProtocols) {
    std::vector<gnutls_datum_t> offer;
    for (int i = 0; i < ASSL->ALPNProtocols->Count(); ++i) {
      const std::string& name = ASSL->ALPNProtocols->Strings(i);
      // A list with only empty names offers no ALPN at all.
      if (name.empty()) continue;  // empty entries add nothing
      offer.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                       static_cast<unsigned>(name.size())});
    }
    if (!offer.empty()) {
      rc = Gnu.gnutls_alpn_set_protocols(session, offer.data(), static_cast<unsigned>(offer.size()),
                                         0);
      if (rc < 0) {
        Fail(ASSL, CallText("gnutls_alpn_set_protocols", rc));
        return false;
      }
    }
  }
  // The chain against the trusted roots and the certificate against the name, during the
  // handshake, so the server learns why with an alert.
  if (ASSL->VerifyCertificate)
    Gnu.gnutls_session_set_verify_cert(
        session, ASSL->Servername.empty() ? nullptr : ASSL->Servername.c_str(), 0);
  // Server-name indication is skipped for IP literals. With verification on, an empty Servername
  // passes null, so only the chain is checked.
  return true;
}

}  // namespace

// ---------------------------------------------------------------- public operations

std::string SChannelLibraryVersion() {
  // Needs only the library loaded, not globally initialised. It gives "" when the library cannot
  // be loaded.
  std::lock_guard<std::mutex> guard(GInitLock);
  std::string why;
  if (!LoadGnuTLS(why)) return "";
  const char* v = Gnu.gnutls_check_version(nullptr);
  return v ? v : "";
}

// Also set by every Fail on this thread, including read and write failures after the open.
std::string SChannelLastError() {
  return GLastError;
}

// Set only when a handshake fails certificate verification; otherwise the 0 left by SChannelOpen.
unsigned SChannelLastCertStatus() {
  return GLastCertStatus;
}

std::string SChannelLastCertReason() {
  return GLastCertReason;
}

// A copy of the DER certificates the peer sent, captured at the failed verification.
std::vector<TIdBytes> SChannelLastCertChain() {
  return GLastCertChain;
}

bool SChannelLastTrustFileFailed() {
  return GLastTrustFileFailed;
}

TSSLInfo* SChannelOpen(TIdSocketHandle* ASocket, const std::string& AServerName,
                       TwsTLSVersions ATLSVersion, const TStringList* AALPNProtocols,
                       bool AVerifyCertificate, const std::string& ARootCertFile,
                       int AHandshakeTimeout, TCredentialsCallBack ACallBack, void* AUserData,
                       bool ATLSVersionMinimum) {
  // Cleared so nothing from an earlier open on this thread is reported for this one.
  GLastError.clear();
  GLastCertStatus = 0;
  GLastCertReason.clear();
  GLastCertChain.clear();
  GLastTrustFileFailed = false;
  if (!ASocket || !ASocket->HandleAllocated()) {
    Fail(nullptr, "no connected socket");
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(GInitLock);
    // The lock covers only initialisation, not the handshake, which may wait up to
    // HandshakeTimeout.
    if (!Initialise()) return nullptr;
  }
  // On success the caller owns the session and releases it with SChannelClose; on failure it is
  // closed here.
  auto* ssl = new TSSLInfo;
  ssl->Socket = ASocket;
  ssl->Servername = AServerName;
  ssl->TLSVersion = ATLSVersion;
  ssl->TLSVersionMinimum = ATLSVersionMinimum;
  ssl->ALPNProtocols = AALPNProtocols;
  ssl->VerifyCertificate = AVerifyCertificate;
  ssl->RootCertFile = ARootCertFile;
  ssl->HandshakeTimeout = AHandshakeTimeout;
  ssl->CredentialsCallBack = ACallBack;
  ssl->UserData = AUserData;
  // Setup must come first: Handshake uses the context and transport it installs.
  if (!Setup(ssl) || !Handshake(ssl)) {
    SChannelClose(ssl);
    return nullptr;
  }
  gnutls_datum_t selected{nullptr, 0};
  // Copied once after the handshake, so later reads need no session call.
  if (Gnu.gnutls_alpn_get_selected_protocol(ssl->Context, &selected) == 0 && selected.size > 0)
    ssl->alpn_result.assign(reinterpret_cast<const char*>(selected.data), selected.size);
  return ssl;
}

// Returns >0 bytes, 0 at end of data, -1 when nothing can be read now, or -2 on failure.
int SChannelReadNow(TSSLInfo* ASSL, uint8_t* ABuffer, int ALength) {
  if (!ASSL || !ASSL->Context) return -2;
  while (true) {
    ssize_t rc = Gnu.gnutls_record_recv(ASSL->Context, ABuffer, static_cast<size_t>(ALength));
    if (rc > 0) return static_cast<int>(rc);
    if (rc == 0) {  // close_notify
      ASSL->PeerClosedCleanly = true;
      return 0;
    }
    if (rc == GNUTLS_E_AGAIN) return -1;
    if (rc == GNUTLS_E_INTERRUPTED) continue;
    // A peer that just closes the connection: the end of the data all the same.
    if (rc == GNUTLS_E_PREMATURE_TERMINATION) return 0;
    // A renegotiation request is declined by going on; warnings are not failures.
    if (rc == GNUTLS_E_REHANDSHAKE || !Gnu.gnutls_error_is_fatal(static_cast<int>(rc))) continue;
    // When Pull stored a socket code, Error keeps it and TLSFailure stays false; otherwise the
    // GnuTLS code marks a TLS failure.
    const bool socketFailure = rc == GNUTLS_E_PULL_ERROR && ASSL->Error.load() > 0;
    if (!socketFailure) {
      ASSL->Error = static_cast<int>(rc);
      ASSL->TLSFailure = true;
    }
    std::string text = CallText("gnutls_record_recv", static_cast<int>(rc));
    if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
      const char* alert = Gnu.gnutls_alert_get_name(Gnu.gnutls_alert_get(ASSL->Context));
      if (alert) text += std::string(" (") + alert + ")";
    }
    Fail(ASSL, text);
    return -2;
  }
}

// Waits up to ReadWait for input between attempts; a negative ReadWait waits without limit. Every
// failure becomes -1.
int SChannelRead(TSSLInfo* ASSL, uint8_t* ABuffer, int ALength) {
  while (true) {
    int n = SChannelReadNow(ASSL, ABuffer, ALength);
    if (n >= 0) return n;
    if (n < -1) return -1;
    int ready = WaitSocket(ASSL, false, ASSL->ReadWait.load());
    if (ready == 0) {
      ASSL->Error = Id_WSAETIMEDOUT;
      Fail(ASSL, "gnutls_record_recv: read timed out");
      return -1;
    }
    if (ready < 0) {
      ASSL->Error = Id_WSAESHUTDOWN;
      Fail(ASSL, "gnutls_record_recv: the socket was closed");
      return -1;
    }
  }
}

// SendLock keeps writers and SChannelShutdown from interleaving records. Once Closing is set,
// every write is refused.
int SChannelWriteNow(TSSLInfo* ASSL, const uint8_t* AData, int ALength) {
  if (!ASSL || !ASSL->Context) return -1;
  std::lock_guard<std::mutex> guard(ASSL->SendLock);
  if (ASSL->Closing) {
    ASSL->Error = Id_WSAESHUTDOWN;
    Fail(ASSL, "gnutls_record_send: the session was closed");
    return -1;
  }
  // Returns what was taken before the socket stopped taking more, which can be 0; SChannelWrite
  // then waits.
  int taken = 0;
  while (taken < ALength) {
    // After a blocked record GnuTLS sends the rest of it and answers with its length; the
    // octets offered must be the same, so the length is too.
    ssize_t rc = Gnu.gnutls_record_send(
        ASSL->Context, AData + taken,
        ASSL->PendingSend ? ASSL->PendingSend : static_cast<size_t>(ALength - taken));
    if (rc > 0) {
      // The blocked record is out, so the next offer may be any length again.
      ASSL->PendingSend = 0;
      taken += static_cast<int>(rc);
      continue;
    }
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      // Records the length offered when the send blocked, capped at the record size. For example,
      // 40000 bytes left with a 16384 limit stores 16384, and the retry offers 16384 bytes from
      // the same position.
      if (!ASSL->PendingSend)
        ASSL->PendingSend = std::min(static_cast<size_t>(ALength - taken),
                                     Gnu.gnutls_record_get_max_size(ASSL->Context));
      break;
    }
    // For a push error, Error keeps the socket code VecPush stored.
    if (rc != GNUTLS_E_PUSH_ERROR) ASSL->Error = static_cast<int>(rc);
    Fail(ASSL, CallText("gnutls_record_send", static_cast<int>(rc)));
    // What was sent before the failure counts; the failure shows at the next call.
    return taken > 0 ? taken : -1;
  }
  return taken;
}

// Repeats until all ALength bytes are taken, waiting up to WriteWait for writability between
// attempts. It returns ALength or -1; a failure after a partial write shows at the next pass.
int SChannelWrite(TSSLInfo* ASSL, const uint8_t* AData, int ALength) {
  int done = 0;
  while (done < ALength) {
    int n = SChannelWriteNow(ASSL, AData + done, ALength - done);
    if (n < 0) return n;
    done += n;
    if (done == ALength) break;
    int ready = WaitSocket(ASSL, true, ASSL->WriteWait);
    if (ready <= 0) {
      ASSL->Error = ready == 0 ? Id_WSAETIMEDOUT : Id_WSAESHUTDOWN;
      Fail(ASSL, ready == 0 ? "gnutls_record_send: write timed out"
                            : "gnutls_record_send: the socket was closed");
      return -1;
    }
  }
  return done;
}

// Counts decrypted bytes GnuTLS already holds, which a socket wait would not show.
size_t SChannelPending(TSSLInfo* ASSL) {
  return ASSL && ASSL->Context ? Gnu.gnutls_record_check_pending(ASSL->Context) : 0;
}

// True while a blocked record is still only partly sent.
bool SChannelSendPending(TSSLInfo* ASSL) {
  if (!ASSL) return false;
  std::lock_guard<std::mutex> guard(ASSL->SendLock);
  return ASSL->PendingSend != 0;
}

std::string SChannelGetALPNProtocol(TSSLInfo* ASSL) {
  return ASSL ? ASSL->alpn_result : "";
}

std::string SChannelVersion(TSSLInfo* ASSL) {
  if (!ASSL || !ASSL->Context) return "";
  const char* name = Gnu.gnutls_protocol_get_name(Gnu.gnutls_protocol_get_version(ASSL->Context));
  return name ? name : "";
}

void SChannelSetCredentialsCallback(TSSLInfo* ASSL, TCredentialsCallBack ACallBack,
                                    void* AUserData) {
  if (!ASSL) return;
  // Stored before the callback, so a handshake that loads the new callback also sees its user
  // data.
  ASSL->UserData = AUserData;
  ASSL->CredentialsCallBack = ACallBack;
}

void SChannelShutdown(TSSLInfo* ASSL) {
  if (!ASSL || !ASSL->Context) return;
  // A writer inside the session: no alert rather than a wait (or a torn record).
  std::unique_lock<std::mutex> guard(ASSL->SendLock, std::try_to_lock);
  // The close alert is sent at most once. When a writer holds the lock, nothing is sent and
  // Closing stays false.
  if (!guard.owns_lock() || ASSL->Closing) return;
  ASSL->Closing = true;
  // Sends the rest of a blocked record first, when the socket takes it now.
  Gnu.gnutls_bye(ASSL->Context, GNUTLS_SHUT_WR);
}

// After this call ASSL must not be used; the shared credentials stay cached.
void SChannelClose(TSSLInfo* ASSL) {
  if (!ASSL) return;
  if (ASSL->Init.count(iContext) && ASSL->Context) Gnu.gnutls_deinit(ASSL->Context);
  // The credentials are shared and stay for the next session.
  ASSL->Init.clear();
  delete ASSL;
}

// Returns a copy of the first certificate in the peer's list, or empty bytes when there is no
// session or certificate.
TIdBytes SChannelPeerCertificate(TSSLInfo* ASSL) {
  unsigned count = 0;
  const gnutls_datum_t* certs =
      ASSL && ASSL->Context ? Gnu.gnutls_certificate_get_peers(ASSL->Context, &count) : nullptr;
  if (!certs || count == 0) return {};
  return TIdBytes(certs[0].data, certs[0].data + certs[0].size);
}

// Copies the whole list in the order GnuTLS returns it.
std::vector<TIdBytes> SChannelPeerCertificates(TSSLInfo* ASSL) {
  std::vector<TIdBytes> chain;
  unsigned count = 0;
  const gnutls_datum_t* certs =
      ASSL && ASSL->Context ? Gnu.gnutls_certificate_get_peers(ASSL->Context, &count) : nullptr;
  for (unsigned i = 0; certs && i < count; ++i)
    chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  return chain;
}

std::string SChannelCipher(TSSLInfo* ASSL, int& VBits) {
  VBits = 0;
  if (!ASSL || !ASSL->Context) return "";
  const gnutls_cipher_algorithm_t cipher = Gnu.gnutls_cipher_get(ASSL->Context);
  // The key size in bytes times 8: a 32-byte key gives 256 bits.
  VBits = static_cast<int>(Gnu.gnutls_cipher_get_key_size(cipher) * 8);
  const char* name = Gnu.gnutls_cipher_get_name(cipher);
  return name ? name : "";
}

#endif  // HALYARD_HAVE_GNUTLS
