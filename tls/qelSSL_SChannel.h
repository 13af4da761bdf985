#pragma once
// The session layer of the second TLS provider: one TLS client session (TSSLInfo) over a
// connected socket, run by GnuTLS. Opening runs the handshake (SNI, ALPN offer, version choice,
// certificate and host-name verification unless turned off); reads and writes move whole records.
//
// One thread may read while another writes: reads touch only the receive side of the session,
// writes (and the closing alert) only the send side, and no call waits for the socket while it
// holds a lock.
//
// Failure reasons are kept per session (TSSLInfo::LastError) and per thread
// (SChannelLastError), so that two connections failing at once never see each other's reason.
#include <gnutls/gnutls.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/IdSocketHandle.h"
#include "platform/StringList.h"
#include "tls/qelTLS_Types.h"

enum TSSLInitItem { iCredentials, iContext };
using TSSLInit = std::set<TSSLInitItem>;

struct TSSLInfo;
// Called when the server asks for a client certificate, before the certificate is looked for;
// it may fill CertFile and KeyFile of the session.
using TCredentialsCallBack = void (*)(TSSLInfo* ASSL, void* AUserData);

struct TSSLInfo {
  TSSLInit Init;  // which GnuTLS objects exist and must be released
  // Last GnuTLS result (negative) or Winsock-style socket error code of a failed call.
  std::atomic<int> Error{0};
  std::atomic<TCredentialsCallBack> CredentialsCallBack{nullptr};
  std::atomic<void*> UserData{nullptr};
  TIdSocketHandle* Socket = nullptr;  // the connected socket (not owned)
  std::string Servername;             // for SNI and the host-name check
  TwsTLSVersions TLSVersion = tlsUndefined;
  bool TLSVersionMinimum = false;  // TLSVersion and later ones
  bool VerifyCertificate = true;
  // CA certificates trusted instead of the system's store (PEM file; empty: the system's).
  std::string RootCertFile;
  // Client certificate chain and key (PEM or DER files) offered when the server asks; empty:
  // none. The credentials callback may set them.
  std::string CertFile, KeyFile;
  std::string KeyPassword;  // of an encrypted key; empty: none
  gnutls_certificate_credentials_t Credentials = nullptr;  // shared, see SChannelOpen
  gnutls_session_t Context = nullptr;
  const TStringList* ALPNProtocols = nullptr;  // the handler's list (not owned)
  std::string alpn_result;                     // the protocol the server chose
  // Milliseconds a blocking read or write waits for the socket (negative: no limit).
  std::atomic<int> ReadWait{-2};
  int WriteWait = 30000;
  int HandshakeTimeout = 30000;
  // The failure reason of this session and the certificate status of its verification.
  std::string LastError;
  unsigned LastCertStatus = 0;
  // Set when a read failed for a reason of TLS (not of the socket), so the caller can tell a
  // broken session from a broken connection.
  std::atomic<bool> TLSFailure{false};
  // The peer ended the session with close_notify (otherwise it just closed the connection).
  std::atomic<bool> PeerClosedCleanly{false};

  // Internal state.
  std::mutex ErrorLock;  // guards LastError and LastCertStatus
  std::mutex SendLock;   // the send side: writes and the closing alert; never held while waiting
  size_t PendingSend = 0;  // plain octets of a record that is encrypted but not yet all sent
  bool Closing = false;    // close_notify sent (under SendLock)
};

// The reason of the calling thread's last failure, and the certificate status of its last
// verification (0: accepted).
std::string SChannelLastError();
// The version of the GnuTLS library, which is loaded by this call if no session has loaded it
// yet; empty when it cannot be loaded.
std::string SChannelLibraryVersion();
unsigned SChannelLastCertStatus();
// Why the calling thread's last verification refused the certificate, in GnuTLS's words ("":
// none was refused).
std::string SChannelLastCertReason();
// True when the calling thread's last open failed on the CA file (missing, unreadable, or
// holding no certificate).
bool SChannelLastTrustFileFailed();
// The certificates (DER, the server's own first) of the calling thread's last refused chain.
std::vector<TIdBytes> SChannelLastCertChain();

// Opens a client session on the connected socket and runs the handshake within AHandshakeTimeout
// ms. Returns the session, or null after a failure (SChannelLastError and SChannelLastCertStatus
// tell why). ACallBack/AUserData are attached before the handshake, so a server that asks for a
// client certificate at once reaches them. The first open initialises GnuTLS; when that fails,
// a later open tries again.
TSSLInfo* SChannelOpen(TIdSocketHandle* ASocket, const std::string& AServerName,
                       TwsTLSVersions ATLSVersion, const TStringList* AALPNProtocols,
                       bool AVerifyCertificate, const std::string& ARootCertFile = "",
                       int AHandshakeTimeout = 30000, TCredentialsCallBack ACallBack = nullptr,
                       void* AUserData = nullptr, bool ATLSVersionMinimum = false);
// Up to ALength decrypted octets, waiting at most ReadWait ms for them: the count, 0 when the
// peer closed (with or without close_notify), negative on failure or time-out (Error holds
// 10060 then).
int SChannelRead(TSSLInfo* ASSL, uint8_t* ABuffer, int ALength);
// Non-blocking read: the count, 0 when the peer closed, -1 when nothing is there now, -2 on
// failure.
int SChannelReadNow(TSSLInfo* ASSL, uint8_t* ABuffer, int ALength);
// Encrypts and sends all ALength octets (waiting at most WriteWait ms at a time for the
// socket); returns ALength, or 0 / negative on failure.
int SChannelWrite(TSSLInfo* ASSL, const uint8_t* AData, int ALength);
// Non-blocking write: the plain octets taken now (0: the socket is full), -1 on failure. After
// a record was blocked, the same unsent octets must be offered again first.
int SChannelWriteNow(TSSLInfo* ASSL, const uint8_t* AData, int ALength);
// Decrypted octets waiting in the session (a read returns them without the socket).
size_t SChannelPending(TSSLInfo* ASSL);
// True while a record is encrypted but not all of it has reached the socket.
bool SChannelSendPending(TSSLInfo* ASSL);
std::string SChannelGetALPNProtocol(TSSLInfo* ASSL);
// The negotiated protocol version ("TLS1.3"), or "".
std::string SChannelVersion(TSSLInfo* ASSL);
void SChannelSetCredentialsCallback(TSSLInfo* ASSL, TCredentialsCallBack ACallBack,
                                    void* AUserData);
// Sends close_notify when the send side is free and the socket takes it now; never waits.
void SChannelShutdown(TSSLInfo* ASSL);
// Releases the session and the record.
void SChannelClose(TSSLInfo* ASSL);

// Facts of an open session for diagnostics: the server's certificate (DER, empty when none)
// and the cipher's name and key size in bits.
TIdBytes SChannelPeerCertificate(TSSLInfo* ASSL);
// Every certificate the server sent (DER), its own first.
std::vector<TIdBytes> SChannelPeerCertificates(TSSLInfo* ASSL);
std::string SChannelCipher(TSSLInfo* ASSL, int& VBits);
