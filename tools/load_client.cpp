// The client component set up for halyard load, its traffic counts and its request fields.
#include "tools/load_client.h"

#include "net/IdException.h"
#include "net/IdStack.h"
#include "platform/CodePage.h"
#include "platform/SysUtils.h"
#include "tls/IdTLSFailure.h"
#include "tools/Command.h"

TLoadClient::TTraffic& TLoadClient::TTraffic::operator+=(const TTraffic& aOther) {
  Total += aOther.Total;
  HeaderBlocks += aOther.HeaderBlocks;
  HeaderFields += aOther.HeaderFields;
  Data += aOther.Data;
  return *this;
}

TLoadClient::TLoadClient(const TLoadSetup& aSetup) {
  SetTLS(aSetup.TLS);
  if (aSetup.IPv6) SetIPVersion(Id_IPv6);
  TqelTCPTLS_Options* tls = TLSOptions();
  tls->SetVerifyCertificate(!aSetup.Insecure);
  if (!aSetup.Insecure) tls->SetRootCertFile(aSetup.CAFile);  // -k: the file is not needed
  tls->SetIOHandler(aSetup.TLSProvider == "gnutls" ? iohSChannel : iohOpenSSL);
  // h2 alone, as h2load offers it.
  TStringList* alpn = tls->ALPNProtocols();
  alpn->Clear();
  alpn->Add("h2");
  // Large windows, so that one stream can fill a fast link (bodies are counted and dropped
  // as they arrive, so this is not memory held).
  Settings().SetInitialWindowSize(16 << 20);
}

TLoadClient::~TLoadClient() {
  DoShutdown();
}

bool TLoadClient::EndedByServer(TqelHTTP2ConnectionClient* aConnection) {
  return aConnection && aConnection->FrameRead().GoAwayReceived() &&
         aConnection->FrameRead().GoAwayErrorCode() == 0;
}

void TLoadClient::DoConnectedEvent(TObject* Sender) {
  {
    std::lock_guard<std::mutex> lock(FTrafficLock);
    FTrafficFolded = nullptr;  // a new connection, wherever it lies
  }
  TqelHTTP2Client::DoConnectedEvent(Sender);
  // The connection window as large as the stream windows (the preface is out by now).
  if (auto* c = HTTP2Connection(); c && Settings().InitialWindowSize() > 65535)
    c->OpenConnectionWindow(Settings().InitialWindowSize());
}

void TLoadClient::DoNotifyTCPDisconnect(TqelTCPConnection* Connection) {
  {
    // The connection's counts outlive it; it is still the component's until the call below.
    std::lock_guard<std::mutex> lock(FTrafficLock);
    const TqelTCPConnectionRef ref = ReadyConnection();
    if ((!Connection || Connection == ref.get()) && AddConnectionTraffic(FTrafficGone, ref.get()))
      FTrafficFolded = ref.get();
  }
  TqelHTTP2Client::DoNotifyTCPDisconnect(Connection);
}

bool TLoadClient::AddConnectionTraffic(TTraffic& aTraffic, TqelTCPConnection* aConnection) {
  TqelHTTP2ConnectionClient* c = AsHTTP2(aConnection);
  if (!c || c == FTrafficFolded) return false;
  aTraffic.Total += c->RecBytes();
  aTraffic.HeaderBlocks += c->FrameRead().HeaderBlockOctets();
  aTraffic.HeaderFields += c->FrameRead().HeaderFieldOctets();
  return true;
}

TLoadClient::TTraffic TLoadClient::Traffic() {
  std::lock_guard<std::mutex> lock(FTrafficLock);
  TTraffic t = FTrafficGone;
  const TqelTCPConnectionRef ref = ReadyConnection();
  AddConnectionTraffic(t, ref.get());
  t.Data = FData.load(std::memory_order_relaxed);
  return t;
}

TqelHTTP2Fields LoadFields(const std::vector<std::string>& aHeaders, bool aHasBody) {
  std::string accept = "*/*", agent = HalyardUserAgent();
  std::string type = aHasBody ? "application/x-www-form-urlencoded" : "";
  TqelHTTP2Fields custom;
  for (const std::string& line : aHeaders) {
    const size_t colon = line.find(':');
    const std::string name = LowerCase(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    if (name == "accept")
      accept = value;
    else if (name == "user-agent")
      agent = value;
    else if (name == "content-type")
      type = value;
    else if (name != "host")
      custom.emplace_back(name, value);  // host: :authority says it
  }
  TqelHTTP2Fields fields;
  if (!accept.empty()) fields.emplace_back("accept", accept);
  if (!type.empty()) fields.emplace_back("content-type", type);
  if (!agent.empty()) fields.emplace_back("user-agent", agent);
  fields.insert(fields.end(), custom.begin(), custom.end());
  return fields;
}

std::string LoadConnectFailure(std::exception_ptr aCause, const std::string& aMessage) {
  try {
    if (aCause) std::rethrow_exception(aCause);
  } catch (const EIdSocketError& S) {
    // The cause in the platform's words; a name that was not found is said as curl says it.
    if (auto* h = dynamic_cast<const EIdHostNotFound*>(&S))
      return "Could not resolve host: " + h->Host();
    return "Failed to connect: " +
           (GStack ? GStack->PlatformErrorText(S.LastError()) : S.Message());
  } catch (const std::exception& E) {
    // TLS failures by their kind, never by their text.
    const std::string what = OneLineText(E.what());
    switch (ClassifyTLSFailure(E)) {
      case tfkNone:
        return "Failed to connect: " + what;
      case tfkCertificateRejected:
        return "SSL certificate problem: " + what;
      default:
        return "TLS handshake failed: " + what;
    }
  } catch (...) {
  }
  return aMessage;
}
