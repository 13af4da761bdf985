// The OpenSSL context built from the options: versions, trust, own certificate, ALPN.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/CodePage.h"
#include "platform/SysUtils.h"
#include "tls/IdSSLOpenSSL.h"
#include "tls/IdSSLOpenSSLInternal.h"

namespace {

// Client contexts built from the same options are shared by every handler that asks for one:
// building a context costs more than the handshake it serves (OpenSSL 3 takes global locks
// while it does, so connections made together wait on each other, and the trusted
// certificates are read and parsed each time), and each would hold its own copy of the trust
// store. Contexts are not changed once built, and what a handshake needs of its handler is
// found through the session, so sharing changes nothing else. The last few option sets are
// kept.
class TSharedContexts {
 public:
  static constexpr size_t kKept = 16;
  // Held while a context that will be shared is looked for and built: handlers that start
  // together then build it once.
  std::mutex& BuildLock() { return FBuildLock; }
  // A reference to the context built for aKey, or null.
  SSL_CTX* Find(const std::string& aKey) {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FByKey.find(aKey);
    if (it == FByKey.end()) return nullptr;
    SSL_CTX_up_ref(it->second);
    return it->second;
  }
  // Keeps a reference to aContext for aKey.
  void Keep(const std::string& aKey, SSL_CTX* aContext) {
    std::lock_guard<std::mutex> lock(FLock);
    if (FByKey.count(aKey)) return;
    SSL_CTX_up_ref(aContext);
    FByKey.emplace(aKey, aContext);
    FOrder.push_back(aKey);
    if (FOrder.size() > kKept) {
      SSL_CTX_free(FByKey[FOrder.front()]);
      FByKey.erase(FOrder.front());
      FOrder.pop_front();
    }
  }

 private:
  std::mutex FBuildLock;
  std::mutex FLock;
  std::map<std::string, SSL_CTX*> FByKey;
  std::deque<std::string> FOrder;
};

TSharedContexts& SharedContexts() {
  static auto* shared = new TSharedContexts;  // never freed: handlers may outlive statics
  return *shared;
}

// Names a file's content as far as its size and time tell (empty: none, or unreadable).
std::string FileStamp(const std::string& aPath) {
  if (aPath.empty()) return "";
  std::error_code e;
  const auto size = std::filesystem::file_size(aPath, e);
  if (e) return "";
  const auto time = std::filesystem::last_write_time(aPath, e);
  if (e) return "";
  return std::to_string(size) + "@" + std::to_string(time.time_since_epoch().count());
}

}  // namespace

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
  fContext = nullptr;
  WaitForOpenSSLPreload();
  const std::string key = SharingKey();
  std::unique_lock<std::mutex> building;
  if (!key.empty()) {
    building = std::unique_lock<std::mutex>(SharedContexts().BuildLock());
    fContext = SharedContexts().Find(key);
    if (fContext) return;
  }
  fContext = SSL_CTX_new(method);
  if (!fContext) RaiseCryptoError<EIdOSSLCreatingContextError>("Error creating SSL context.");
  ApplyVersions();
  // Auto-retry stays off: a read returns after a non-application record so that the reader
  // never blocks inside the session while holding its lock.
  SSL_CTX_clear_mode(fContext, SSL_MODE_AUTO_RETRY);
  // An idle connection gives its record buffers back (about 34 KB each): connections that
  // wait between answers, by the hundred, need not hold them.
  SSL_CTX_set_mode(fContext, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_default_passwd_cb(fContext, IdSSLPasswordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(fContext, this);
  LoadTrust();
  LoadOwnCertificate();
  if (fStatusInfoOn) SSL_CTX_set_info_callback(fContext, IdSSLInfoCallback);
  if (!fCipherList.empty() &&
      SSL_CTX_set_cipher_list(fContext, TextToLatin1String(fCipherList).c_str()) < 1)
    throw EIdOSSLSettingCipherError("SetCipher failed.");
  if (!fVerifyMode.empty()) {
    int mode = 0;
    if (fVerifyMode.count(sslvrfPeer)) mode |= SSL_VERIFY_PEER;
    if (fVerifyMode.count(sslvrfFailIfNoPeerCert)) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    if (fVerifyMode.count(sslvrfClientOnce)) mode |= SSL_VERIFY_CLIENT_ONCE;
    SSL_CTX_set_verify(fContext, mode, fVerifyOn ? IdSSLVerifyCallback : nullptr);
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
      throw EIdOSSLSettingALPNError("Error Updating ALPN Protocols");
  }
  if (!key.empty()) {
    // A shared context outlives this object: it must not point back at it (it has no key
    // whose password could be asked for).
    SSL_CTX_set_default_passwd_cb_userdata(fContext, nullptr);
    SharedContexts().Keep(key, fContext);
  }
}

std::string TIdSSLContext::SharingKey() const {
  // Only client contexts without an own certificate: loading one may ask this object for a
  // password, and a server's context names its session.
  if (fCtxMode != sslCtxClient || !fsCertFile.empty() || !fsKeyFile.empty() ||
      !fsDHParamsFile.empty())
    return "";
  const std::string root = FileStamp(fsRootCertFile);
  if (!fsRootCertFile.empty() && root.empty()) return "";  // unreadable: let it fail as before
  std::string key = std::to_string(fMode) + "|" + std::to_string(fMethod) + "|";
  for (TIdSSLVersion v : fSSLVersions) key += std::to_string(v) + ",";
  key += "|";
  for (TIdSSLVerifyMode m : fVerifyMode) key += std::to_string(m) + ",";
  key += "|" + std::to_string(fVerifyDepth) + "|" + (fVerifyOn ? "v" : "-") +
         (fStatusInfoOn ? "s" : "-") + "|" + fCipherList + "|" + fsRootCertFile + "|" + root + "|" +
         fVerifyDirs + "|";
  // The system's trust (used without a root file) follows these, read when it is loaded.
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"})
    if (const char* value = std::getenv(name)) key += std::string(value) + "|";
  const TIdBytes wire = ALPNWireFormat(FALPNProtocols);
  key.append(wire.begin(), wire.end());
  return key;
}

void TIdSSLContext::ApplyVersions() {
  // The versions allowed run from the lowest to the highest listed one.
  auto number = [](TIdSSLVersion AVersion) {
    switch (AVersion) {
      case sslvSSLv3:
        return SSL3_VERSION;
      case sslvTLSv1:
        return TLS1_VERSION;
      case sslvTLSv1_1:
        return TLS1_1_VERSION;
      case sslvTLSv1_2:
        return TLS1_2_VERSION;
      case sslvTLSv1_3:
        return TLS1_3_VERSION;
      default:
        return 0;  // SSL 2 does not exist any more
    }
  };
  int minimum = 0, maximum = 0;
  for (TIdSSLVersion v : fSSLVersions) {
    const int n = number(v);
    if (n == 0) continue;
    if (minimum == 0 || n < minimum) minimum = n;
    maximum = std::max(maximum, n);
  }
  SSL_CTX_clear_options(fContext, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 |
                                      SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3);
  SSL_CTX_set_min_proto_version(fContext, minimum);
  SSL_CTX_set_max_proto_version(fContext, maximum);
}

void TIdSSLContext::LoadTrust() {
  const bool verify = VerifyPeerOn();
  if (!fsRootCertFile.empty() || !fVerifyDirs.empty()) {
    if (SSL_CTX_load_verify_locations(fContext,
                                      fsRootCertFile.empty() ? nullptr : fsRootCertFile.c_str(),
                                      fVerifyDirs.empty() ? nullptr : fVerifyDirs.c_str()) != 1)
      RaiseCryptoError<EIdOSSLLoadingRootCertError>("Could not load root certificate.");
    // The given certificates replace the system's (as curl's --cacert and the second
    // provider do): a server signed by another CA is refused, whatever the system trusts.
  } else if (verify) {
    SSL_CTX_set1_cert_store(fContext, IdSSLSystemCertStore());
  }
}

bool TIdSSLContext::LoadPKCS12(const std::string& AFile, bool ACert) {
  FILE* f = std::fopen(AFile.c_str(), "rb");
  if (!f) return false;
  PKCS12* p12 = d2i_PKCS12_fp(f, nullptr);
  std::fclose(f);
  if (!p12) return false;
  char password[1024];
  int len = IdSSLPasswordCallback(password, sizeof(password), 0, this);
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
