#pragma once
// Enumerations shared by the component library.
#include "tls/IdSSLOpenSSLAPI.h"  // TwsOpenSSLAPI

// How a component's events reach the application: on the raising thread, posted to the
// main thread without waiting, or run on the main thread while the raising thread waits.
enum TwsNotifyEvent { neNoSync, neAsynchronous, neSynchronous };

enum TwsTransport {
  trpUndefined,
  trpRFC6455,
  trpHixie76,
  trpFlash,
  trpSSE,
  trpTCP,
  trpHTTP,
  trpRFC8441,
  trpHTTP2
};

// Which side asks for a TLS handler; the client always asks as sslClient.
enum TwsSSLHandler { sslClient, sslServer, sslSession, sslProxy, sslLoadBalancer };

enum TwsProxy { pxyHTTP, pxySOCKS };

enum TwsTLSVersions { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };

enum TwsTLSIOHandler { iohOpenSSL, iohSChannel };


// How received octets are cut into blocks at an end-of-frame marker.
enum TtcpEOFScanBuffer { eofScanNone, eofScanLatestBytes, eofScanAllBytes };

enum TOpcode { opContinuation, opText, opBinary, opClose, opPing, opPong, opNone };
