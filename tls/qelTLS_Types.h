#pragma once
// TLS enumerations shared by the TLS handlers and the TCP client's TLS options. Kept free of
// any TLS library header, so that option classes can name them cheaply.

// The TLS version a session asks for (tlsUndefined: the library's choice).
enum TwsTLSVersions { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };

// Which TLS provider a connection uses: OpenSSL, or the second provider (GnuTLS).
enum TwsTLSIOHandler { iohOpenSSL, iohSChannel };

// Which side asks for a TLS handler; the client always asks as sslClient.
enum TwsSSLHandler { sslClient, sslServer, sslSession, sslProxy, sslLoadBalancer };

// The OpenSSL API generation a caller asks for. Carried by the TCP client's TLS options and the
// OpenSSL handler; OpenSSL 3 is used either way.
enum TwsOpenSSLAPI { oslAPI_1_0, oslAPI_1_1 };
