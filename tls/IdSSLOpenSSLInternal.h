#pragma once
// Pieces shared by the OpenSSL handler's units: the process-wide trust store, the session's
// slot for its TIdSSLSocket, and the OpenSSL callbacks that reach the handler.
#include <openssl/ssl.h>

// The system's trusted certificates, loaded once per process.
X509_STORE* IdSSLSystemCertStore();
// Adds the system's trusted certificates to AStore, looked up as chains need them.
void IdSSLAddSystemCertLookup(X509_STORE* AStore);
// The ex-data index where a session keeps its TIdSSLSocket.
int IdSSLSocketExIndex();
// OpenSSL callbacks; they find the handler through the session or the context.
int IdSSLPasswordCallback(char* ABuf, int ASize, int ARWFlag, void* AUserData);
int IdSSLVerifyCallback(int AOk, X509_STORE_CTX* AStore);
void IdSSLInfoCallback(const SSL* ASSL, int AWhere, int ARet);
