#pragma once
// TLS peers for the tests: certificates made in a temporary directory (a CA, a server
// certificate for "localhost" signed by it, and an unrelated CA), and an in-process OpenSSL
// server on loopback that records what the client offered.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/NetTestServer.h"

// Send and receive buffers of ASize bytes (the kernel doubles the value).
inline void SetSocketBuffers(int AFd, int ASize) {
  ::setsockopt(AFd, SOL_SOCKET, SO_SNDBUF, &ASize, sizeof(ASize));
  ::setsockopt(AFd, SOL_SOCKET, SO_RCVBUF, &ASize, sizeof(ASize));
}

struct TTestPKI {
  std::filesystem::path Dir;
  std::string CAFile, OtherCAFile, CertFile, KeyFile;

  TTestPKI() {
    char tmpl[] = "/tmp/halyard-tls-XXXXXX";
    Dir = ::mkdtemp(tmpl);
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    X509* ca = MakeCert("Halyard Test CA", caKey, nullptr, caKey, true, "");
    EVP_PKEY* otherKey = EVP_EC_gen("P-256");
    X509* other = MakeCert("Other Test CA", otherKey, nullptr, otherKey, true, "");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = MakeCert("localhost", key, ca, caKey, false, "DNS:localhost");
    CAFile = Write("ca.pem", [&](FILE* f) { PEM_write_X509(f, ca); });
    OtherCAFile = Write("other.pem", [&](FILE* f) { PEM_write_X509(f, other); });
    CertFile = Write("cert.pem", [&](FILE* f) { PEM_write_X509(f, cert); });
    KeyFile = Write("key.pem", [&](FILE* f) {
      PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    for (X509* x : {ca, other, cert}) X509_free(x);
    for (EVP_PKEY* k : {caKey, otherKey, key}) EVP_PKEY_free(k);
  }
  ~TTestPKI() { std::filesystem::remove_all(Dir); }

 private:
  static X509* MakeCert(const char* ACommonName, EVP_PKEY* AKey, X509* AIssuer,
                        EVP_PKEY* AIssuerKey, bool ACA, const char* ASAN) {
    static long serial = 1;
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, AKey);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(ACommonName), -1, -1, 0);
    X509_set_issuer_name(x, AIssuer ? X509_get_subject_name(AIssuer) : X509_get_subject_name(x));
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, AIssuer ? AIssuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    };
    add(NID_basic_constraints, ACA ? "critical,CA:TRUE" : "CA:FALSE");
    if (ACA) add(NID_key_usage, "critical,keyCertSign,cRLSign");
    if (*ASAN) add(NID_subject_alt_name, ASAN);
    X509_sign(x, AIssuerKey, EVP_sha256());
    return x;
  }
  std::string Write(const char* AName, const std::function<void(FILE*)>& AWriter) {
    std::string path = (Dir / AName).string();
    FILE* f = std::fopen(path.c_str(), "w");
    AWriter(f);
    std::fclose(f);
    return path;
  }
};

// What the server saw of one client.
struct TTlsSeen {
  std::string ServerName;
  std::string ALPNOffer;  // the raw offer bytes
};

// An OpenSSL server on 127.0.0.1 that serves AConnections clients one after the other: each
// handshake (unless ACloseMidHandshake), then AScript on the session.
class TTlsTestServer {
 public:
  struct TOptions {
    const TTestPKI* PKI = nullptr;
    std::string SelectALPN;  // protocol to choose when offered; "" answers no ALPN at all
    bool CloseMidHandshake = false;
    int Connections = 1;
    std::function<void(SSL*, int)> Script;  // session, connection number
    int SocketBuffer = 0;                   // > 0: send and receive buffer size of each socket
    int MaxVersion = 0;  // > 0: the highest TLS version the server allows (1.0 and 1.1 spoken)
  };

  explicit TTlsTestServer(TOptions AOptions) : FOptions(std::move(AOptions)) {
    FCtx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(FCtx, FOptions.PKI->CertFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(FCtx, FOptions.PKI->KeyFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_client_hello_cb(FCtx, ClientHello, this);
    if (FOptions.MaxVersion > 0) SSL_CTX_set_max_proto_version(FCtx, FOptions.MaxVersion);
    if (FOptions.MaxVersion > 0 && FOptions.MaxVersion < TLS1_2_VERSION) {
      // TLS 1.0 and 1.1 are only spoken at security level 0: a server limited to them.
      SSL_CTX_set_security_level(FCtx, 0);
      SSL_CTX_set_min_proto_version(FCtx, TLS1_VERSION);
    }
    if (FOptions.SocketBuffer > 0) SetSocketBuffers(FListener.Fd(), FOptions.SocketBuffer);
    if (!FOptions.SelectALPN.empty()) SSL_CTX_set_alpn_select_cb(FCtx, SelectALPN, this);
    FThread = std::thread([this] { Run(); });
  }
  ~TTlsTestServer() {
    Join();
    SSL_CTX_free(FCtx);
  }
  uint16_t Port() const { return FListener.Port(); }
  void Join() {
    if (FThread.joinable()) FThread.join();
  }
  // What each client offered, in order (read after Join).
  std::vector<TTlsSeen> Seen;
  std::atomic<int> Handshakes{0};

 private:
  static int ClientHello(SSL* ASSL, int*, void* AArg) {
    auto* self = static_cast<TTlsTestServer*>(AArg);
    TTlsSeen seen;
    const unsigned char* data = nullptr;
    size_t len = 0;
    if (SSL_client_hello_get0_ext(ASSL, TLSEXT_TYPE_application_layer_protocol_negotiation, &data,
                                  &len) &&
        len >= 2)
      seen.ALPNOffer.assign(reinterpret_cast<const char*>(data) + 2, len - 2);
    if (SSL_client_hello_get0_ext(ASSL, TLSEXT_TYPE_server_name, &data, &len) && len > 5)
      seen.ServerName.assign(reinterpret_cast<const char*>(data) + 5, len - 5);
    self->Seen.push_back(seen);
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  static int SelectALPN(SSL*, const unsigned char** AOut, unsigned char* AOutLen,
                        const unsigned char* AIn, unsigned int AInLen, void* AArg) {
    auto* self = static_cast<TTlsTestServer*>(AArg);
    for (unsigned int i = 0; i < AInLen;) {
      unsigned int n = AIn[i];
      if (std::string(reinterpret_cast<const char*>(AIn) + i + 1, n) == self->FOptions.SelectALPN) {
        *AOut = AIn + i + 1;
        *AOutLen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += n + 1;
    }
    return SSL_TLSEXT_ERR_NOACK;
  }
  void Run() {
    // OpenSSL writes with write(): a client that has already gone must not end the test
    // process from this thread (the client side is tested for exactly that).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (int i = 0; i < FOptions.Connections; ++i) {
      int fd = FListener.Accept();
      if (fd < 0) return;
      if (FOptions.CloseMidHandshake) {
        // The whole ClientHello, then hang up (unread bytes would turn the close into a reset).
        std::string header = RecvCount(fd, 5);
        if (header.size() == 5)
          RecvCount(fd, static_cast<uint8_t>(header[3]) << 8 | static_cast<uint8_t>(header[4]));
        ::close(fd);
        continue;
      }
      SSL* ssl = SSL_new(FCtx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        ++Handshakes;
        if (FOptions.Script) FOptions.Script(ssl, i);
      }
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
    }
  }

  TOptions FOptions;
  TTestListener FListener;
  SSL_CTX* FCtx = nullptr;
  std::thread FThread;
};

// Reads exactly ACount bytes from the session (fewer when it ends).
inline std::string SSLReadCount(SSL* ASSL, size_t ACount) {
  std::string data;
  char buf[16384];
  while (data.size() < ACount) {
    int n = SSL_read(ASSL, buf, static_cast<int>(std::min(sizeof(buf), ACount - data.size())));
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

inline void SSLWriteAll(SSL* ASSL, const std::string& AData) {
  size_t done = 0;
  while (done < AData.size()) {
    int n = SSL_write(ASSL, AData.data() + done, static_cast<int>(AData.size() - done));
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}
