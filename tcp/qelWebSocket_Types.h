#pragma once
// Enumerations shared by the component library.
#include "tls/qelTLS_Types.h"  // TLS versions, providers, handler sides, OpenSSL API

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

enum TwsProxy { pxyHTTP, pxySOCKS };

// How received octets are cut into blocks at an end-of-frame marker.
enum TtcpEOFScanBuffer { eofScanNone, eofScanLatestBytes, eofScanAllBytes };

enum TOpcode { opContinuation, opText, opBinary, opClose, opPing, opPong, opNone };
