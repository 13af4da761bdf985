#include "tls/IdSSLOpenSSL.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "net/IdStackLinux.h"
#include "platform/CodePage.h"
#include "platform/SysUtils.h"

// ---------------------------------------------------------------- socket BIO

namespace {

// The session's transport: reads and writes the handler's socket. Sends never raise SIGPIPE
// (OpenSSL's own socket BIO uses write()); a time-out of the blocking socket reads as
// ETIMEDOUT so it maps to 10060.
int BioWrite(BIO* ABio, const char* AData, int ALength) {
  auto* binding = static_cast<TIdSocketHandle*>(BIO_get_data(ABio));
  BIO_clear_retry_flags(ABio);
  while (true) {
    TIdSocketUse use(*binding);
    ssize_t n = ::send(use.Handle(), AData, static_cast<size_t>(ALength), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) errno = ETIMEDOUT;
    return -1;
  }
}

int BioRead(BIO* ABio, char* AData, int ALength) {
  auto* binding = static_cast<TIdSocketHandle*>(BIO_get_data(ABio));
  BIO_clear_retry_flags(ABio);
  while (true) {
    TIdSocketUse use(*binding);
    ssize_t n = ::recv(use.Handle(), AData, static_cast<size_t>(ALength), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      BIO_set_flags(ABio, BIO_FLAGS_IN_EOF);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) errno = ETIMEDOUT;
    return -1;
  }
}

long BioCtrl(BIO* ABio, int ACmd, long, void*) {
  switch (ACmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(ABio, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* ABio) {
  BIO_set_init(ABio, 1);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "halyard socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// The system's trusted certificates, loaded once per process and shared by every context
// that verifies peers (loading them costs far more than a handshake).
X509_STORE* SystemCertStore() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    ERR_clear_error();
    return s;
  }();
  return store;
}

// Where a session keeps its TIdSSLSocket.
int SocketExIndex() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::mutex GStatusLock, GPasswordLock, GVerifyLock;

TIdSSLIOHandlerSocketOpenSSL* HandlerOf(const SSL* ASSL) {
  auto* socket = static_cast<TIdSSLSocket*>(SSL_get_ex_data(ASSL, SocketExIndex()));
  return socket && socket->fSSLContext ? socket->fSSLContext->Parent.load() : nullptr;
}

int PasswordCallback(char* ABuf, int ASize, int ARWFlag, void* AUserData) {
  std::lock_guard<std::mutex> guard(GPasswordLock);
  const int savedErrno = errno;
  auto* context = static_cast<TIdSSLContext*>(AUserData);
  std::string password;
  TIdSSLIOHandlerSocketOpenSSL* parent = context ? context->Parent.load() : nullptr;
  if (parent) {
    parent->DoGetPasswordEx(password, ARWFlag != 0);
    if (password.empty()) parent->DoGetPassword(password);
  }
  TIdBytes bytes = TextToLatin1(password);
  std::memset(ABuf, 0, static_cast<size_t>(ASize));
  int n = std::min(static_cast<int>(bytes.size()), ASize - 1);
  if (n > 0) std::memcpy(ABuf, bytes.data(), static_cast<size_t>(n));
  ABuf[ASize - 1] = 0;
  errno = savedErrno;
  return n;
}

int VerifyCallback(int AOk, X509_STORE_CTX* AStore) {
  std::lock_guard<std::mutex> guard(GVerifyLock);
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(AStore, SSL_get_ex_data_X509_STORE_CTX_idx()));
  TIdSSLIOHandlerSocketOpenSSL* handler = ssl ? HandlerOf(ssl) : nullptr;
  if (!handler) return AOk;
  auto* socket = static_cast<TIdSSLSocket*>(SSL_get_ex_data(ssl, SocketExIndex()));
  try {
    TIdX509 cert(X509_STORE_CTX_get_current_cert(AStore));
    const int error = X509_STORE_CTX_get_error(AStore);
    const int depth = X509_STORE_CTX_get_error_depth(AStore);
    bool ok = AOk != 0;
    const int maxDepth = socket->fSSLContext->VerifyDepth();
    if (maxDepth > 0 && depth > maxDepth) ok = false;
    return handler->DoVerifyPeer(&cert, ok, depth, error) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

std::string WhereText(int AWhere, int ARet, std::string& VMessage, const SSL* ASSL) {
  const std::string state = SSL_state_string_long(ASSL);
  VMessage = state;
  auto exitText = [&](const char* AKind) {
    return std::string(AKind) + (ARet < 0 ? " Error" : ARet > 0 ? " Exit" : " Failed");
  };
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

void InfoCallback(const SSL* ASSL, int AWhere, int ARet) {
  std::lock_guard<std::mutex> guard(GStatusLock);
  const int savedErrno = errno;
  TIdSSLIOHandlerSocketOpenSSL* handler = HandlerOf(ASSL);
  if (handler) {
    try {
      handler->DoStatusInfo(Format("SSL status: \"%s\"", SSL_state_string_long(ASSL)));
      std::string message;
      std::string type = WhereText(AWhere, ARet, message, ASSL);
      handler->DoStatusInfoEx(ASSL, AWhere, ARet, type, message);
    } catch (...) {
    }
  }
  errno = savedErrno;
}

// The host of a URL ("https://host:port/path"), without brackets around IPv6 literals.
std::string URIHost(const std::string& AURI) {
  size_t start = AURI.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = AURI.find_first_of("/?#", start);
  std::string authority = AURI.substr(start, end == std::string::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority[0] == '[')
    return authority.substr(1, authority.find(']') - 1);
  return authority.substr(0, authority.find(':'));
}

std::string BioToString(BIO* ABio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(ABio, &data);
  return std::string(data ? data : "", static_cast<size_t>(std::max(0L, len)));
}

}  // namespace

// ---------------------------------------------------------------- options

void TIdSSLOptions::SetMethod(TIdSSLVersion value) {
  fMethod = value;
  if (value == sslvSSLv23)
    fSSLVersions = {sslvSSLv2, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3};
  else
    fSSLVersions = {value};
}

void TIdSSLOptions::SetSSLVersions(const TIdSSLVersions& value) {
  if (value.size() == 1 && *value.begin() != sslvSSLv23) {
    fSSLVersions = value;
    fMethod = *value.begin();
    return;
  }
  fMethod = sslvSSLv23;
  fSSLVersions = value;
  fSSLVersions.erase(sslvSSLv23);
  if (fSSLVersions.empty())
    fSSLVersions = {sslvSSLv2, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3};
}

// ---------------------------------------------------------------- certificate and cipher

TIdX509::TIdX509(X509* ACert) : FX509(ACert) {
  if (FX509) X509_up_ref(FX509);
}

TIdX509::~TIdX509() {
  X509_free(FX509);
}

static std::string NameOneLine(const X509_NAME* AName) {
  if (!AName) return "";
  char buf[512];
  X509_NAME_oneline(AName, buf, sizeof(buf));
  return buf;
}

std::string TIdX509::SubjectOneLine() const {
  return NameOneLine(X509_get_subject_name(FX509));
}
std::string TIdX509::IssuerOneLine() const {
  return NameOneLine(X509_get_issuer_name(FX509));
}
std::string TIdX509::SubjectHash() const {
  return Format("%08lx", X509_subject_name_hash(FX509));
}
std::string TIdX509::IssuerHash() const {
  return Format("%08lx", X509_issuer_name_hash(FX509));
}

std::string TIdX509::FingerprintAsString(const EVP_MD* AMD) const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!X509_digest(FX509, AMD, md, &len)) RaiseCryptoError<EIdDigestError>("");
  std::string text;
  for (unsigned int i = 0; i < len; ++i) text += Format(i ? ":%02X" : "%02X", md[i]);
  return text;
}

std::string TIdX509::SerialNumber() const {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(FX509), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string text = hex ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  return text;
}

long TIdX509::Version() const {
  return X509_get_version(FX509);
}

static std::string TimeText(const ASN1_TIME* ATime) {
  BIO* bio = BIO_new(BIO_s_mem());
  ASN1_TIME_print(bio, ATime);
  std::string text = BioToString(bio);
  BIO_free(bio);
  return text;
}

std::string TIdX509::NotBefore() const {
  return TimeText(X509_get0_notBefore(FX509));
}
std::string TIdX509::NotAfter() const {
  return TimeText(X509_get0_notAfter(FX509));
}
std::string TIdX509::SigType() const {
  return OBJ_nid2ln(X509_get_signature_nid(FX509));
}

std::string TIdSSLCipher::Name() const {
  return SSL_CIPHER_get_name(FCipher);
}
std::string TIdSSLCipher::Description() const {
  char buf[256];
  std::string text = SSL_CIPHER_description(FCipher, buf, sizeof(buf));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}
int TIdSSLCipher::Bits() const {
  return SSL_CIPHER_get_bits(FCipher, nullptr);
}
std::string TIdSSLCipher::Version() const {
  return SSL_CIPHER_get_version(FCipher);
}

// ---------------------------------------------------------------- context

TIdSSLContext::TIdSSLContext() {
  if (!LoadOpenSSLLibrary()) throw EIdOSSLCouldNotLoadSSLLibrary("Could not load SSL library.");
}

TIdSSLContext::~TIdSSLContext() {
  SSL_CTX_free(fContext);
}

void TIdSSLContext::Assign(const TIdSSLOptions& AOptions, const TStringList* AALPNProtocols) {
  fsRootCertFile = AOptions.RootCertFile();
  fsCertFile = AOptions.CertFile();
  fsKeyFile = AOptions.KeyFile();
  fsDHParamsFile = AOptions.DHParamsFile();
  fVerifyDepth = AOptions.VerifyDepth();
  fVerifyMode = AOptions.VerifyMode();
  fVerifyDirs = AOptions.VerifyDirs();
  fCipherList = AOptions.CipherList();
  fMethod = AOptions.Method();
  fSSLVersions = AOptions.SSLVersions();
  fMode = AOptions.Mode();
  if (AALPNProtocols)
    FALPNProtocols = *AALPNProtocols;
  else
    FALPNProtocols.Clear();
}

TIdBytes TIdSSLContext::ALPNWireFormat(const TStringList& AProtocols) {
  TIdBytes wire;
  for (const std::string& name : AProtocols) {
    TIdBytes bytes = TextToLatin1(name);
    if (bytes.empty()) continue;
    if (bytes.size() > 255) bytes.resize(255);
    wire.push_back(static_cast<uint8_t>(bytes.size()));
    wire.insert(wire.end(), bytes.begin(), bytes.end());
  }
  return wire;
}

void TIdSSLContext::InitContext(TIdSSLCtxMode ACtxMode) {
  fCtxMode = ACtxMode;
  if (fMode == sslmUnassigned) fMode = ACtxMode == sslCtxServer ? sslmServer : sslmClient;
  // OpenSSL 3 has only version-flexible methods; the versions become option bits and limits.
  const SSL_METHOD* method = fMode == sslmClient   ? TLS_client_method()
                             : fMode == sslmServer ? TLS_server_method()
                                                   : TLS_method();
  if (!method) throw EIdOSSLGetMethodError("Error getting SSL method.");
  SSL_CTX_free(fContext);
  fContext = SSL_CTX_new(method);
  if (!fContext) RaiseCryptoError<EIdOSSLCreatingContextError>("Error creating SSL context.");
  ApplyVersions();
  // Auto-retry stays off: a read returns after a non-application record so that the reader
  // never blocks inside the session while holding its lock.
  SSL_CTX_clear_mode(fContext, SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_default_passwd_cb(fContext, PasswordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(fContext, this);
  LoadTrust();
  LoadOwnCertificate();
  if (fStatusInfoOn) SSL_CTX_set_info_callback(fContext, InfoCallback);
  if (!fCipherList.empty() &&
      SSL_CTX_set_cipher_list(fContext, TextToLatin1String(fCipherList).c_str()) < 1)
    throw EIdOSSLSettingCipherError("SetCipher failed.");
  if (!fVerifyMode.empty()) {
    int mode = 0;
    if (fVerifyMode.count(sslvrfPeer)) mode |= SSL_VERIFY_PEER;
    if (fVerifyMode.count(sslvrfFailIfNoPeerCert)) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    if (fVerifyMode.count(sslvrfClientOnce)) mode |= SSL_VERIFY_CLIENT_ONCE;
    SSL_CTX_set_verify(fContext, mode, fVerifyOn ? VerifyCallback : nullptr);
    // 0 would allow no intermediate certificate at all; it keeps OpenSSL's own limit.
    if (fVerifyDepth > 0) SSL_CTX_set_verify_depth(fContext, fVerifyDepth);
  }
  if (fCtxMode == sslCtxServer) {
    SSL_CTX_set_session_id_context(fContext, reinterpret_cast<const unsigned char*>(&fSessionId),
                                   sizeof(fSessionId));
    if (!fsRootCertFile.empty())
      SSL_CTX_set_client_CA_list(fContext, SSL_load_client_CA_file(fsRootCertFile.c_str()));
  } else {
    const TIdBytes wire = ALPNWireFormat(FALPNProtocols);
    if (!wire.empty() &&
        SSL_CTX_set_alpn_protos(fContext, wire.data(), static_cast<unsigned>(wire.size())) != 0)
      throw Exception("Error Updating ALPN Protocols");
  }
}

void TIdSSLContext::ApplyVersions() {
  struct TVersionOption {
    TIdSSLVersion Version;
    uint64_t Option;
  };
  static constexpr TVersionOption kOptions[] = {
      {sslvSSLv3, SSL_OP_NO_SSLv3},     {sslvTLSv1, SSL_OP_NO_TLSv1},
      {sslvTLSv1_1, SSL_OP_NO_TLSv1_1}, {sslvTLSv1_2, SSL_OP_NO_TLSv1_2},
      {sslvTLSv1_3, SSL_OP_NO_TLSv1_3},
  };
  for (const auto& o : kOptions) {
    if (!fSSLVersions.count(o.Version))
      SSL_CTX_set_options(fContext, o.Option);
    else if (fMethod == sslvSSLv23)
      SSL_CTX_clear_options(fContext, o.Option);
  }
  const int minimum = fSSLVersions.count(sslvTLSv1_2)   ? TLS1_2_VERSION
                      : fSSLVersions.count(sslvTLSv1_1) ? TLS1_1_VERSION
                                                        : TLS1_VERSION;
  SSL_CTX_set_min_proto_version(fContext, minimum);
  SSL_CTX_set_max_proto_version(fContext, TLS1_3_VERSION);
}

void TIdSSLContext::LoadTrust() {
  const bool verify = VerifyPeerOn();
  if (!fsRootCertFile.empty() || !fVerifyDirs.empty()) {
    if (SSL_CTX_load_verify_locations(fContext,
                                      fsRootCertFile.empty() ? nullptr : fsRootCertFile.c_str(),
                                      fVerifyDirs.empty() ? nullptr : fVerifyDirs.c_str()) != 1)
      RaiseCryptoError<EIdOSSLLoadingRootCertError>("Could not load root certificate.");
    if (!verify) return;
    // The context's own store also gets the shared system certificates.
    X509_STORE* own = SSL_CTX_get_cert_store(fContext);
    X509_STORE* system = SystemCertStore();
    X509_STORE_lock(system);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(system);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
      if (cert) X509_STORE_add_cert(own, cert);
    }
    X509_STORE_unlock(system);
    ERR_clear_error();
  } else if (verify) {
    SSL_CTX_set1_cert_store(fContext, SystemCertStore());
  }
}

bool TIdSSLContext::LoadPKCS12(const std::string& AFile, bool ACert) {
  FILE* f = std::fopen(AFile.c_str(), "rb");
  if (!f) return false;
  PKCS12* p12 = d2i_PKCS12_fp(f, nullptr);
  std::fclose(f);
  if (!p12) return false;
  char password[1024];
  int len = PasswordCallback(password, sizeof(password), 0, this);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  bool ok = PKCS12_parse(p12, std::string(password, static_cast<size_t>(len)).c_str(), &key, &cert,
                         &chain) == 1;
  if (ok)
    ok = ACert ? SSL_CTX_use_certificate(fContext, cert) == 1
               : SSL_CTX_use_PrivateKey(fContext, key) == 1;
  if (ok && ACert && chain)
    for (int i = 0; i < sk_X509_num(chain); ++i)
      SSL_CTX_add1_chain_cert(fContext, sk_X509_value(chain, i));
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(chain, X509_free);
  PKCS12_free(p12);
  return ok;
}

void TIdSSLContext::LoadOwnCertificate() {
  auto isP12 = [](const std::string& AName) {
    std::string lower = LowerCase(AName);
    return lower.size() > 4 && (lower.ends_with(".p12") || lower.ends_with(".pfx"));
  };
  if (!fsCertFile.empty()) {
    bool ok = isP12(fsCertFile)
                  ? LoadPKCS12(fsCertFile, true)
                  : SSL_CTX_use_certificate_chain_file(fContext, fsCertFile.c_str()) == 1;
    if (!ok) RaiseCryptoError<EIdOSSLLoadingCertError>("Could not load certificate.");
  }
  if (!fsKeyFile.empty()) {
    bool ok = isP12(fsKeyFile)
                  ? LoadPKCS12(fsKeyFile, false)
                  : SSL_CTX_use_PrivateKey_file(fContext, fsKeyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    if (ok) ok = SSL_CTX_check_private_key(fContext) == 1;
    if (!ok) RaiseCryptoError<EIdOSSLLoadingKeyError>("Could not load key, check password.");
  }
  if (!fsDHParamsFile.empty()) {
    BIO* bio = BIO_new_file(fsDHParamsFile.c_str(), "r");
    EVP_PKEY* dh = bio ? PEM_read_bio_Parameters(bio, nullptr) : nullptr;
    BIO_free(bio);
    if (!dh || SSL_CTX_set0_tmp_dh_pkey(fContext, dh) != 1) {
      EVP_PKEY_free(dh);
      RaiseCryptoError<EIdOSSLLoadingDHParamsError>("Could not load DH Parameters.");
    }
  }
}

// ---------------------------------------------------------------- session

TIdSSLSocket::~TIdSSLSocket() {
  if (fSSL) SSL_free(fSSL);
}

void TIdSSLSocket::Bind(TIdSocketHandle* ABinding) {
  fSSL = SSL_new(fSSLContext->Context());
  if (!fSSL) throw EIdOSSLCreatingSessionError("Error creating SSL session.");
  if (SSL_set_ex_data(fSSL, SocketExIndex(), this) != 1)
    throw EIdOSSLDataBindingError("Error binding data to SSL socket.");
  BIO* bio = BIO_new(SocketBioMethod());
  if (!bio || !ABinding->HandleAllocated()) {
    BIO_free(bio);
    throw EIdOSSLFDSetError("Error setting File Descriptor for SSL");
  }
  BIO_set_data(bio, ABinding);
  SSL_set_bio(fSSL, bio, bio);
  fBinding = ABinding;
}

void TIdSSLSocket::Connect(TIdSocketHandle* ABinding) {
  Bind(ABinding);
  ERR_clear_error();
  if (!fHostName.empty()) {
    SSL_set_tlsext_host_name(fSSL, TextToLatin1String(fHostName).c_str());
    // A valid chain is not enough: the certificate must name the server that was asked for.
    if (fSSLContext->VerifyPeerOn()) {
      if (TIdStack::IsIP(fHostName) || TIdStack::IsIPv6(fHostName))
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(fSSL), fHostName.c_str());
      else
        SSL_set1_host(fSSL, fHostName.c_str());
    }
  }
  while (true) {
    errno = 0;
    int ret = SSL_connect(fSSL);
    if (ret == 1) break;
    int err = SSL_get_error(fSSL, ret);
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && WaitReadable(fTimeout))
      continue;
    RaiseSessionError(fSSL, ret, secConnect, "Error connecting with SSL.");
  }
  TIdSSLIOHandlerSocketOpenSSL* parent = fSSLContext->Parent;
  if (fSSLContext->fStatusInfoOn && parent && Cipher())
    parent->DoStatusInfo("Cipher: name = " + fSSLCipher->Name() +
                         "; description = " + fSSLCipher->Description() +
                         "; bits = " + std::to_string(fSSLCipher->Bits()) +
                         "; version = " + fSSLCipher->Version() + "; ");
}

void TIdSSLSocket::Accept(TIdSocketHandle* ABinding) {
  Bind(ABinding);
  ERR_clear_error();
  while (true) {
    int ret = SSL_accept(fSSL);
    if (ret == 1) return;
    int err = SSL_get_error(fSSL, ret);
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && WaitReadable(fTimeout))
      continue;
    RaiseSessionError(fSSL, ret, secAccept, "Error accepting connection with SSL.");
  }
}

bool TIdSSLSocket::WaitReadable(int ATimeout) {
  if (!fBinding) return false;
  TIdSocketUse use(*fBinding);
  if (use.Handle() == Id_INVALID_SOCKET) return true;  // closed meanwhile: the read reports it
  pollfd p{use.Handle(), POLLIN, 0};
  while (true) {
    int rc = ::poll(&p, 1, ATimeout >= 0 ? ATimeout : -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) errno = ETIMEDOUT;
    return rc > 0;
  }
}

int TIdSSLSocket::Recv(TIdBytes& VBuffer) {
  while (true) {
    int ret, err;
    {
      std::lock_guard<std::mutex> guard(fLock);
      ERR_clear_error();
      errno = 0;
      ret = SSL_read(fSSL, VBuffer.data(), static_cast<int>(VBuffer.size()));
      if (ret > 0) return ret;
      err = SSL_get_error(fSSL, ret);
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      // A peer that closes without close_notify: the end of the connection, as it always was.
      if (err == SSL_ERROR_SSL &&
          ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return 0;
      }
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        fLastError = err;
        fLastSocketError = TIdStackLinux::ErrnoToCode(errno);
        return ret;
      }
    }
    // A record without application data (a session ticket) or part of one: wait outside the
    // lock, so writers can go on, and no longer than the caller was prepared to wait.
    if (!WaitReadable(fReadWait.load())) {
      fLastError = SSL_ERROR_SYSCALL;
      fLastSocketError = Id_WSAETIMEDOUT;
      errno = ETIMEDOUT;
      return -1;
    }
  }
}

int TIdSSLSocket::Send(const TIdBytes& ABuffer, int AOffset, int ALength) {
  std::lock_guard<std::mutex> guard(fLock);
  int total = 0;
  while (total < ALength) {
    ERR_clear_error();
    errno = 0;
    int ret = SSL_write(fSSL, ABuffer.data() + AOffset + total, ALength - total);
    if (ret > 0) {
      total += ret;
      continue;
    }
    int err = SSL_get_error(fSSL, ret);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
    if (err == SSL_ERROR_ZERO_RETURN) return total;
    fLastError = err;
    fLastSocketError = TIdStackLinux::ErrnoToCode(errno);
    return ret;
  }
  return total;
}

void TIdSSLSocket::Shutdown() {
  std::unique_lock<std::mutex> guard(fLock, std::try_to_lock);
  if (!guard.owns_lock() || !fSSL || !SSL_is_init_finished(fSSL)) return;
  if (SSL_shutdown(fSSL) == 0) SSL_shutdown(fSSL);
  ERR_clear_error();
}

int TIdSSLSocket::Pending() {
  std::lock_guard<std::mutex> guard(fLock);
  return fSSL ? SSL_pending(fSSL) : 0;
}

std::string TIdSSLSocket::GetALPNProtocol() {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  if (fSSL) SSL_get0_alpn_selected(fSSL, &data, &len);
  return len > 0 && data ? Latin1ToText(data, len) : "";
}

std::string TIdSSLSocket::SSLVersion() {
  return fSSL ? SSL_get_version(fSSL) : "";
}

TIdX509* TIdSSLSocket::PeerCert() {
  if (!fPeerCert && fSSL) {
    X509* cert = SSL_get1_peer_certificate(fSSL);
    if (cert) {
      fPeerCert = std::make_unique<TIdX509>(cert);
      X509_free(cert);
    }
  }
  return fPeerCert.get();
}

TIdSSLCipher* TIdSSLSocket::Cipher() {
  if (!fSSLCipher && fSSL && SSL_get_current_cipher(fSSL))
    fSSLCipher = std::make_unique<TIdSSLCipher>(SSL_get_current_cipher(fSSL));
  return fSSLCipher.get();
}

long TIdSSLSocket::VerifyResult() {
  return fSSL ? SSL_get_verify_result(fSSL) : X509_V_OK;
}

std::string TIdSSLSocket::GetSessionIDAsString() {
  std::string text;
  SSL_SESSION* session = fSSL ? SSL_get_session(fSSL) : nullptr;
  if (!session) return text;
  unsigned int len = 0;
  const unsigned char* id = SSL_SESSION_get_id(session, &len);
  for (unsigned int i = 0; i < len; ++i) text += Format("%02x", id[i]);
  return text;
}

// ---------------------------------------------------------------- handler

TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL(TObject* AOwner)
    : TIdSSLIOHandlerSocketBase(AOwner) {}

TIdSSLIOHandlerSocketOpenSSL::~TIdSSLIOHandlerSocketOpenSSL() {
  std::shared_ptr<TIdSSLSocket> socket;
  {
    std::lock_guard<std::mutex> guard(fSSLSocketLock);
    socket = std::move(fSSLSocket);
  }
  if (socket && socket->fSSLContext) socket->fSSLContext->Parent = nullptr;
  if (fSSLContext) fSSLContext->Parent = nullptr;
}

TStringList& TIdSSLIOHandlerSocketOpenSSL::ALPNProtocols() {
  if (!FALPNProtocols) FALPNProtocols = std::make_unique<TStringList>();
  return *FALPNProtocols;
}

std::shared_ptr<TIdSSLSocket> TIdSSLIOHandlerSocketOpenSSL::SSLSocket() const {
  std::lock_guard<std::mutex> guard(fSSLSocketLock);
  return fSSLSocket;
}

std::string TIdSSLIOHandlerSocketOpenSSL::GetALPNProtocol() {
  auto socket = SSLSocket();
  return socket ? socket->GetALPNProtocol() : "";
}

std::string TIdSSLIOHandlerSocketOpenSSL::SSLVersion() {
  auto socket = SSLSocket();
  return socket ? socket->SSLVersion() : "";
}

void TIdSSLIOHandlerSocketOpenSSL::InitContext(TIdSSLCtxMode ACtxMode) {
  auto context = std::make_shared<TIdSSLContext>();
  context->Assign(fxSSLOptions, FALPNProtocols.get());
  context->Parent = this;
  context->fVerifyOn = static_cast<bool>(OnVerifyPeer);
  context->fStatusInfoOn = OnStatusInfo || OnStatusInfoEx;
  context->InitContext(ACtxMode);
  std::lock_guard<std::mutex> guard(fSSLSocketLock);
  fSSLContext = std::move(context);
}

TIdSSLContext* TIdSSLIOHandlerSocketOpenSSL::SSLContext() const {
  std::lock_guard<std::mutex> guard(fSSLSocketLock);
  return fSSLContext.get();
}

void TIdSSLIOHandlerSocketOpenSSL::EstablishConnection() {
  if (!SSLContext()) {
    try {
      InitContext(sslCtxClient);
    } catch (const EIdOSSLCouldNotLoadSSLLibrary&) {
      if (!fPassThrough) throw;
    }
  }
  // The TCP connection and any proxy handshake travel in clear.
  const bool passThrough = fPassThrough;
  fPassThrough = true;
  try {
    TIdIOHandlerStack::EstablishConnection();
  } catch (...) {
    fPassThrough = passThrough;
    throw;
  }
  fPassThrough = passThrough;
  DoBeforeConnect();
  StartSSL();
}

void TIdSSLIOHandlerSocketOpenSSL::StartSSL() {
  if (!fPassThrough) StartEncryption();
}

std::string TIdSSLIOHandlerSocketOpenSSL::ServerName() const {
  // Through a proxy tunnel the server is still the target host, never the proxy.
  if (!FURIToCheck.empty()) return URIHost(FURIToCheck);
  return FHost;
}

void TIdSSLIOHandlerSocketOpenSSL::StartEncryption() {
  std::shared_ptr<TIdSSLSocket> socket;
  std::shared_ptr<TIdSSLContext> context;
  {
    std::lock_guard<std::mutex> guard(fSSLSocketLock);
    if (!fSSLSocket) fSSLSocket = std::make_shared<TIdSSLSocket>(this);
    socket = fSSLSocket;
    context = fSSLContext;
  }
  if (!context) throw EIdOSSLCouldNotLoadSSLLibrary("Could not load SSL library.");
  socket->fSSLContext = context;
  // No TLS call may block without limit.
  const int timeout = FReadTimeOut < 1 ? 30000 : FReadTimeOut;
  socket->fTimeout = timeout;
  FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_RCVTIMEO, timeout);
  FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, timeout);
  TIdSSLMode mode = context->Mode();
  if (mode != sslmClient && mode != sslmServer) mode = fIsPeer ? sslmServer : sslmClient;
  if (mode == sslmClient) {
    socket->fHostName = ServerName();
    socket->Connect(FBinding.get());
  } else {
    socket->Accept(FBinding.get());
  }
  fSSLLayerClosed = false;
  fPassThrough = false;
}

void TIdSSLIOHandlerSocketOpenSSL::Close() {
  std::shared_ptr<TIdSSLSocket> socket;
  std::shared_ptr<TIdSSLContext> context;
  {
    std::lock_guard<std::mutex> guard(fSSLSocketLock);
    socket = std::move(fSSLSocket);
    context = std::move(fSSLContext);
  }
  if (socket) socket->Shutdown();
  // A reader still inside keeps the session (and its context) until it leaves.
  socket.reset();
  context.reset();
  fSSLLayerClosed = true;
  TIdSSLIOHandlerSocketBase::Close();
}

bool TIdSSLIOHandlerSocketOpenSSL::Readable(int AMSec) {
  if (!fPassThrough) {
    auto socket = SSLSocket();
    if (socket) {
      socket->fReadWait = AMSec == IdTimeoutDefault ? IdTimeoutInfinite : AMSec;
      if (socket->Pending() > 0) return true;
    }
  }
  return TIdSSLIOHandlerSocketBase::Readable(AMSec);
}

void TIdSSLIOHandlerSocketOpenSSL::SetPassThrough(bool value) {
  if (value == fPassThrough) return;
  if (value) {
    auto socket = SSLSocket();
    if (socket) socket->Shutdown();
    if (FBinding && FBinding->HandleAllocated()) {
      FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_RCVTIMEO, 0);
      FBinding->SetSockOpt(Id_SOL_SOCKET, Id_SO_SNDTIMEO, 0);
    }
    fPassThrough = true;
    return;
  }
  if (FBinding && FBinding->HandleAllocated()) {
    if (!SSLContext()) InitContext(sslCtxClient);
    StartEncryption();
  } else {
    fPassThrough = false;
  }
}

std::unique_ptr<TIdSSLIOHandlerSocketBase> TIdSSLIOHandlerSocketOpenSSL::Clone() {
  auto clone = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>(Owner());
  clone->fxSSLOptions = fxSSLOptions;
  if (FALPNProtocols) clone->ALPNProtocols() = *FALPNProtocols;
  clone->OnStatusInfo = [this](const std::string& m) { DoStatusInfo(m); };
  clone->OnGetPassword = [this](std::string& p) { DoGetPassword(p); };
  clone->OnVerifyPeer = [this](TIdX509* c, bool ok, int d, int e) {
    return DoVerifyPeer(c, ok, d, e);
  };
  return clone;
}

int TIdSSLIOHandlerSocketOpenSSL::ReceiveEncrypted(TIdBytes& VBuffer) {
  auto socket = SSLSocket();
  if (!socket) throw EIdNotConnected("Not Connected");
  return socket->Recv(VBuffer);
}

int TIdSSLIOHandlerSocketOpenSSL::SendEncrypted(const TIdBytes& ABuffer, int AOffset, int ALength) {
  auto socket = SSLSocket();
  if (!socket) throw EIdNotConnected("Not Connected");
  return socket->Send(ABuffer, AOffset, ALength);
}

int TIdSSLIOHandlerSocketOpenSSL::FilterSocketError(int AResult) {
  auto socket = SSLSocket();
  if (fPassThrough || !socket) return TIdSSLIOHandlerSocketBase::FilterSocketError(AResult);
  switch (socket->fLastError) {
    case SSL_ERROR_NONE:
      return 0;
    case SSL_ERROR_SYSCALL:
      GStack->WSSetLastError(socket->fLastSocketError);
      return TIdSSLIOHandlerSocketBase::FilterSocketError(-1);
    default:
      RaiseSessionErrorCode(socket->fLastError, AResult, secGeneric, "", socket->fLastSocketError);
  }
}

void TIdSSLIOHandlerSocketOpenSSL::RaiseSocketFailure(int ACode) {
  auto socket = SSLSocket();
  if (fPassThrough || !socket || ACode == Id_WSAECONNABORTED || ACode == Id_WSAECONNRESET ||
      ACode == Id_WSAESHUTDOWN)
    TIdStack::RaiseSocketError(ACode);
  RaiseSessionErrorCode(socket->fLastError, -1, secGeneric, "", socket->fLastSocketError);
}

void TIdSSLIOHandlerSocketOpenSSL::DoBeforeConnect() {
  if (OnBeforeConnect) OnBeforeConnect(this);
}

void TIdSSLIOHandlerSocketOpenSSL::DoStatusInfo(const std::string& AMsg) {
  if (OnStatusInfo) OnStatusInfo(AMsg);
}

void TIdSSLIOHandlerSocketOpenSSL::DoStatusInfoEx(const SSL* ASSL, int AWhere, int ARet,
                                                  const std::string& AType,
                                                  const std::string& AMsg) {
  if (OnStatusInfoEx) OnStatusInfoEx(this, ASSL, AWhere, ARet, AType, AMsg);
}

void TIdSSLIOHandlerSocketOpenSSL::DoGetPassword(std::string& VPassword) {
  if (OnGetPassword) OnGetPassword(VPassword);
}

void TIdSSLIOHandlerSocketOpenSSL::DoGetPasswordEx(std::string& VPassword, bool AIsWrite) {
  if (OnGetPasswordEx) OnGetPasswordEx(this, VPassword, AIsWrite);
}

bool TIdSSLIOHandlerSocketOpenSSL::DoVerifyPeer(TIdX509* ACertificate, bool AOk, int ADepth,
                                                int AError) {
  if (!OnVerifyPeer) return true;
  return OnVerifyPeer(ACertificate, AOk, ADepth, AError);
}

void RegisterOpenSSLIOHandler() {
  TIdIOHandler::RegisterIOHandler<TIdSSLIOHandlerSocketOpenSSL>();
}

namespace {
const bool GRegistered = (RegisterOpenSSLIOHandler(), true);
}
