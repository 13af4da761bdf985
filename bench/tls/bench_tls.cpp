// Cost of building a client context with peer verification on, as every connect does: the
// handler (system trust store loaded once per process and shared) against a plain OpenSSL
// context that loads the default certificate paths each time. And a whole TLS 1.3 handshake
// over loopback through the handler, for scale.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net/IdTCPClient.h"
#include "tests/tls/TlsTestPeer.h"
#include "tls/qelIdSSLIOHandlerSocketOpenSSL.h"

static void BM_ContextSharedStore(benchmark::State& state) {
  TIdSSLOptions options;
  options.SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
  options.SetVerifyMode({sslvrfPeer});
  for (auto _ : state) {
    TIdSSLContext context;
    context.Assign(options, nullptr);
    context.InitContext(sslCtxClient);
    benchmark::DoNotOptimize(context.Context());
  }
}
BENCHMARK(BM_ContextSharedStore)->Unit(benchmark::kMicrosecond);

static void BM_ContextDefaultPathsEachTime(benchmark::State& state) {
  for (auto _ : state) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    benchmark::DoNotOptimize(ctx);
    SSL_CTX_free(ctx);
  }
}
BENCHMARK(BM_ContextDefaultPathsEachTime)->Unit(benchmark::kMicrosecond);

static void BM_HandshakeLoopback(benchmark::State& state) {
  static TTestPKI pki;
  const int count = static_cast<int>(state.max_iterations);
  TTlsTestServer server({&pki, "h2", false, count, nullptr});
  TqelIdSSLIOHandlerSocketOpenSSL handler;
  handler.SetPassThrough(false);
  handler.SSLOptions().SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
  handler.SSLOptions().SetRootCertFile(pki.CAFile);
  handler.SSLOptions().SetVerifyMode({sslvrfPeer});
  handler.ALPNProtocols().Add("h2");
  TIdTCPClient client;
  client.SetIOHandler(&handler);
  for (auto _ : state) {
    client.Connect("localhost", server.Port());
    client.Disconnect();
  }
}
BENCHMARK(BM_HandshakeLoopback)->Unit(benchmark::kMicrosecond)->Iterations(200);
