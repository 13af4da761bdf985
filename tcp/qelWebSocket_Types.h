#pragma once
// How a component's events reach the application: on the raising thread, posted to the
// main thread without waiting, or run on the main thread while the raising thread waits.
enum TwsNotifyEvent { neNoSync, neAsynchronous, neSynchronous };

enum TwsTLSVersions { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };

enum TwsTLSIOHandler { iohOpenSSL, iohSChannel };
