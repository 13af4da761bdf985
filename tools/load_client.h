#pragma once
// The client component as halyard load drives it: set up for HTTP/2 alone (TLS provider, CA
// file or -k, ALPN h2, large windows), requests submitted whole, and what arrives counted as
// h2load counts it.
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "http2/qelHTTP2_Client.h"

// What the set-up needs to know.
struct TLoadSetup {
  bool TLS = false;
  bool IPv6 = false;  // the host is an IPv6 literal
  bool Insecure = false;
  std::string CAFile;
  std::string TLSProvider = "openssl";
};

class TLoadClient : public TqelHTTP2Client {
 public:
  explicit TLoadClient(const TLoadSetup& aSetup);
  ~TLoadClient() override;

  // What the connections so far received, as h2load counts it: every HTTP/2 octet (after
  // TLS), the response header blocks as encoded and the names and values they decoded to,
  // and the body octets (added by the caller as they arrive: CountData).
  struct TTraffic {
    int64_t Total = 0, HeaderBlocks = 0, HeaderFields = 0, Data = 0;
    TTraffic& operator+=(const TTraffic& aOther);
  };
  TTraffic Traffic();
  void CountData(int64_t aOctets) { FData.fetch_add(aOctets, std::memory_order_relaxed); }

  // The server announced the end of aConnection with a GOAWAY without error (as servers do
  // after so many requests on a connection, or when idle).
  static bool EndedByServer(TqelHTTP2ConnectionClient* aConnection);

 protected:
  void DoConnectedEvent(TObject* Sender) override;
  void DoNotifyTCPDisconnect(TqelTCPConnection* Connection) override;

 private:
  // Adds the counts of aConnection to aTraffic unless they were folded in already; whether it
  // did (under FTrafficLock).
  bool AddConnectionTraffic(TTraffic& aTraffic, TqelTCPConnection* aConnection);

  std::atomic<int64_t> FData{0};
  // FTrafficLock guards the two below (any thread: the reader at a disconnect, the caller).
  std::mutex FTrafficLock;
  TTraffic FTrafficGone;                 // of connections that have closed
  const void* FTrafficFolded = nullptr;  // the connection counted there last
};

// The header fields a load request carries, as fetch sends them for the same options:
// accept and user-agent (replaced by -H lines of those names), a form content type for a
// body, then the other -H lines ("name: value"; host is left to :authority).
TqelHTTP2Fields LoadFields(const std::vector<std::string>& aHeaders, bool aHasBody);

// One line, in curl's words, for a connect that failed with aCause.
std::string LoadConnectFailure(std::exception_ptr aCause, const std::string& aMessage);
