/*
 * Runs the SOCKS 4, 4A or 5 client handshake on an already connected IO handler, so the traffic
 * that follows reaches AHost:APort through the proxy. PerformHandshake picks the exchange by
 * version. Each request is built completely before it is sent, and each fixed-size reply is read
 * and its status turned into a specific exception. The UDP calls refuse SOCKS 4 and 4A and
 * otherwise defer to the base proxy.
 */
#include "net/IdSocks.h"

#include <arpa/inet.h>

#include "net/IdIOHandlerStack.h"
#include "net/IdStack.h"

namespace {

// Reads exactly ACount octets; a proxy that does not deliver them did not respond.
TIdBytes ReadReply(TIdIOHandler* AIOHandler, int ACount) {
  TIdBytes reply;
  try {
    AIOHandler->ReadBytes(reply, ACount, false);
  } catch (const EIdException&) {
    // Any IO failure, such as a short read or a closed connection, becomes this one error with the
    // original nested.
    throw EIdSocksServerRespondError("Socks server did not respond.", std::current_exception());
  }
  return reply;
}

// Sends one message at once, even while the caller buffers writes.
void SendNow(TIdIOHandler* AIOHandler, const TIdBytes& AMessage) {
  AIOHandler->Write(AMessage);
  // Flushing makes the proxy see the message before the reply is awaited.
  if (AIOHandler->WriteBufferingActive()) AIOHandler->WriteBufferFlush();
}

void AppendText(TIdBytes& VBuffer, const std::string& AText) {
  const TIdBytes octets = IdTextToBytes(AText, encASCII);
  VBuffer.insert(VBuffer.end(), octets.begin(), octets.end());
}

// The length octet and the octets of a field that must fit in 255 octets.
void AppendShortField(TIdBytes& VBuffer, const std::string& AText, const char* AWhat) {
  const TIdBytes octets = IdTextToBytes(AText, encASCII);
  // A 256-octet value raises here instead of being cut.
  if (octets.size() > 255) throw EIdSocksTooLong(Format("%s longer than 255 octets.", AWhat));
  VBuffer.push_back(static_cast<uint8_t>(octets.size()));
  VBuffer.insert(VBuffer.end(), octets.begin(), octets.end());
}

void AppendPort(TIdBytes& VBuffer, uint16_t APort) {
  // Network order, high octet first: 1080 gives 0x04, 0x38.
  VBuffer.push_back(static_cast<uint8_t>(APort >> 8));
  VBuffer.push_back(static_cast<uint8_t>(APort & 0xFF));
}

}  // namespace

TIdSocksInfo::TIdSocksInfo(TObject* AOwner)
    : TIdCustomTransparentProxy(AOwner),
      FUDPSocksAssociation(std::make_unique<TIdIOHandlerStack>(this)) {
  // Replaces the base constructor's port with 1080, the usual SOCKS port.
  FPort = 1080;
}

TIdSocksInfo::~TIdSocksInfo() = default;

bool TIdSocksInfo::Enabled() const {
  return FVersion == svSocks4 || FVersion == svSocks4A || FVersion == svSocks5;
}

void TIdSocksInfo::Assign(const TIdCustomTransparentProxy* ASource) {
  TIdCustomTransparentProxy::Assign(ASource);
  // A source of another proxy type gives only the base fields.
  if (auto* socks = dynamic_cast<const TIdSocksInfo*>(ASource)) {
    FAuthentication = socks->FAuthentication;
    FVersion = socks->FVersion;
  }
}

void TIdSocksInfo::CheckUDPVersion() const {
  // svNoSocks passes and leaves the call to the base proxy.
  if (FVersion == svSocks4 || FVersion == svSocks4A)
    throw EIdSocksUDPNotSupportedBySOCKSVersion("UDP is not support in this SOCKS version.");
}

void TIdSocksInfo::OpenUDP(TIdSocketHandle* ABinding, const std::string& AHost, uint16_t APort,
                           TIdIPVersion AIPVersion) {
  CheckUDPVersion();
  TIdCustomTransparentProxy::OpenUDP(ABinding, AHost, APort, AIPVersion);
}

void TIdSocksInfo::CloseUDP(TIdSocketHandle* ABinding) {
  CheckUDPVersion();
  TIdCustomTransparentProxy::CloseUDP(ABinding);
}

int TIdSocksInfo::RecvFromUDP(TIdSocketHandle* ABinding, TIdBytes& ABuffer, std::string& VPeerIP,
                              uint16_t& VPeerPort, TIdIPVersion& VIPVersion, int ATimeout) {
  CheckUDPVersion();
  return TIdCustomTransparentProxy::RecvFromUDP(ABinding, ABuffer, VPeerIP, VPeerPort, VIPVersion,
                                                ATimeout);
}

void TIdSocksInfo::SendToUDP(TIdSocketHandle* ABinding, const std::string& AHost, uint16_t APort,
                             TIdIPVersion AIPVersion, const TIdBytes& ABuffer) {
  CheckUDPVersion();
  TIdCustomTransparentProxy::SendToUDP(ABinding, AHost, APort, AIPVersion, ABuffer);
}

void TIdSocksInfo::PerformHandshake(TIdIOHandler* AIOHandler, const std::string& AHost,
                                    uint16_t APort, TIdIPVersion) {
  switch (FVersion) {
    case svSocks4:
    case svSocks4A:
      MakeSocks4Request(AIOHandler, AHost, APort);
      break;
    case svSocks5:
      MakeSocks5Request(AIOHandler, AHost, APort);
      break;
    case svNoSocks:
      break;
  }
}

void TIdSocksInfo::MakeSocks4Request(TIdIOHandler* AIOHandler, const std::string& AHost,
                                     uint16_t APort) {
  // Version 4, command 1 (connect), then the port.
  TIdBytes request{4, 1};
  AppendPort(request, APort);
  if (FVersion == svSocks4) {
    in_addr address{};
    // SOCKS 4 carries only an IPv4 address, so the name is resolved here.
    const std::string ip = GStack->ResolveHost(AHost, Id_IPv4);
    if (::inet_pton(AF_INET, ip.c_str(), &address) != 1)
      throw EIdSocksError("SOCKS 4 needs an IPv4 address.");
    const auto* octets = reinterpret_cast<const uint8_t*>(&address.s_addr);
    request.insert(request.end(), octets, octets + 4);
  } else {
    request.insert(request.end(), {0, 0, 0, 1});
  }
  AppendText(request, FUsername);
  request.push_back(0);
  if (FVersion == svSocks4A) {
    AppendText(request, AHost);
    request.push_back(0);
  }

  // Without caller buffering, a temporary buffer sends the request in one write, and a failure
  // cancels what was buffered.
  const bool buffering = AIOHandler->WriteBufferingActive();
  if (!buffering) AIOHandler->WriteBufferOpen();
  try {
    AIOHandler->Write(request);
    if (!buffering) AIOHandler->WriteBufferClose();
  } catch (...) {
    if (!buffering) AIOHandler->WriteBufferCancel();
    throw;
  }

  TIdBytes reply;
  // The reply is 8 octets and octet 1 holds the status, 90 meaning granted. Read errors here are
  // not wrapped.
  AIOHandler->ReadBytes(reply, 8, false);
  switch (reply[1]) {
    case 90:
      return;
    case 91:
      throw EIdSocksRequestFailed("Request rejected or failed.");
    case 92:
      throw EIdSocksRequestServerFailed("Request rejected because SOCKS server cannot connect.");
    case 93:
      throw EIdSocksRequestIdentFailed(
          "Request rejected because the client program and identd report different user-ids.");
    default:
      throw EIdSocksUnknownError("Unknown socks error.");
  }
}

void TIdSocksInfo::MakeSocks5Request(TIdIOHandler* AIOHandler, const std::string& AHost,
                                     uint16_t APort) {
  // Method 2 is user name and password; 0 is no authentication.
  const bool withCredentials = FAuthentication == saUsernamePassword;
  // Everything that cannot be sent as given is refused before the first octet goes out: cut
  // credentials or a cut host name would reach the wrong account or the wrong host.
  TIdBytes auth;
  if (withCredentials) {
    auth.push_back(1);
    AppendShortField(auth, FUsername, "User name");
    AppendShortField(auth, FPassword, "Password");
  }
  // Version 5, command 1 (connect), reserved 0; the address type and address follow.
  TIdBytes request{5, 1, 0};
  in_addr v4{};
  in6_addr v6{};
  // Type 1 is IPv4 (4 octets), 4 is IPv6 (16 octets), and 3 is a name after a length octet.
  if (TIdStack::IsIP(AHost) && ::inet_pton(AF_INET, AHost.c_str(), &v4) == 1) {
    request.push_back(1);
    const auto* octets = reinterpret_cast<const uint8_t*>(&v4.s_addr);
    request.insert(request.end(), octets, octets + 4);
  } else if (TIdStack::IsIPv6(AHost) && ::inet_pton(AF_INET6, AHost.c_str(), &v6) == 1) {
    request.push_back(4);
    request.insert(request.end(), v6.s6_addr, v6.s6_addr + 16);
  } else {
    request.push_back(3);
    AppendShortField(request, AHost, "Host name");
  }
  AppendPort(request, APort);

  const uint8_t method = withCredentials ? 2 : 0;
  SendNow(AIOHandler, TIdBytes{5, 1, method});
  TIdBytes reply = ReadReply(AIOHandler, 2);
  // Only one method is offered, so any other choice from the server, including a refusal of all
  // methods, fails.
  if (reply[1] != method) throw EIdSocksAuthMethodError("Invalid socks authentication method.");

  if (withCredentials) {
    SendNow(AIOHandler, auth);
    reply = ReadReply(AIOHandler, 2);
    // Status 0 from the credential exchange means success.
    if (reply[1] != 0) throw EIdSocksAuthError("Authentication error to socks server.");
  }

  SendNow(AIOHandler, request);
  // Version, status, reserved, address type and the first address octet; the rest is read below.
  reply = ReadReply(AIOHandler, 5);
  switch (reply[1]) {
    case 0:
      break;
    case 1:
      throw EIdSocksServerGeneralError("General SOCKS server failure.");
    case 2:
      throw EIdSocksServerPermissionError("Connection not allowed by ruleset.");
    case 3:
      throw EIdSocksServerNetUnreachableError("Network unreachable.");
    case 4:
      throw EIdSocksServerHostUnreachableError("Host unreachable.");
    case 5:
      throw EIdSocksServerConnectionRefusedError("Connection refused.");
    case 6:
      throw EIdSocksServerTTLExpiredError("TTL expired.");
    case 7:
      throw EIdSocksServerCommandError("Command not supported.");
    case 8:
      throw EIdSocksServerAddressError("Address type not supported.");
    default:
      throw EIdSocksUnknownError("Unknown socks error.");
  }
  // The bound address and port follow; their length depends on the address type.
  int rest;
  // IPv4 leaves 3 address octets plus 2 of port, so 5; IPv6 leaves 15 + 2 = 17. For a name the
  // first octet is its length, so an 11-octet name leaves 11 + 2 = 13.
  switch (reply[3]) {
    case 1:
      rest = 5;
      break;
    case 4:
      rest = 17;
      break;
    case 3:
      rest = reply[4] + 2;
      break;
    default:
      // The end of the reply cannot be found, so nothing after it can be trusted.
      AIOHandler->Close();
      throw EIdSocksUnknownError("Unknown socks error.");
  }
  // The bound address is read only to take the rest of the reply off the stream.
  ReadReply(AIOHandler, rest);
}
