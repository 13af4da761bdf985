#include "http2/engine/qelHTTP2Request.h"

#include <cctype>
#include <vector>

#include "platform/CodePage.h"

TqelHTTP2Request::TqelHTTP2Request() = default;

void TqelHTTP2Request::AddCookie(const std::string& aName, const std::string& aValue) {
  FCookies.Add(aName + "=" + aValue);
}

void TqelHTTP2Request::ClearCookies() {
  FCookies.Clear();
}

std::string TqelHTTP2Request::GetCookiesHeader() const {
  std::string out;
  for (int i = 0; i < FCookies.Count(); ++i) {
    if (i > 0) out += ";";
    out += FCookies.Names(i) + "=" + FCookies.ValueFromIndex(i);
  }
  return out;
}

void TqelHTTP2Request::Assign(const TPersistent* Source) {
  auto* s = dynamic_cast<const TqelHTTP2Request*>(Source);
  if (!s) return TPersistent::Assign(Source);
  if (s == this) return;
  FID = s->FID;
  FMethod = s->FMethod;
  FURL = s->FURL;
  FAccept = s->FAccept;
  FAcceptCharSet = s->FAcceptCharSet;
  FAcceptEncoding = s->FAcceptEncoding;
  FAcceptLanguage = s->FAcceptLanguage;
  FBasicAuthentication = s->FBasicAuthentication;
  FBearerAuthentication = s->FBearerAuthentication;
  FBearerToken = s->FBearerToken;
  FCacheControl = s->FCacheControl;
  FCharSet = s->FCharSet;
  FConnection = s->FConnection;
  FContentDisposition = s->FContentDisposition;
  FContentType = s->FContentType;
  FContentVersion = s->FContentVersion;
  FDate = s->FDate;
  FExpires = s->FExpires;
  FLastModified = s->FLastModified;
  FETag = s->FETag;
  FFrom = s->FFrom;
  FHost = s->FHost;
  FReferer = s->FReferer;
  FTransferEncoding = s->FTransferEncoding;
  FUserAgent = s->FUserAgent;
  FUsername = s->FUsername;
  FPassword = s->FPassword;
  FCustomHeaders = s->FCustomHeaders;
  FCookies = s->FCookies;
}

void TqelHTTP2Settings::Assign(const TPersistent* Source) {
  auto* s = dynamic_cast<const TqelHTTP2Settings*>(Source);
  if (!s) return TPersistent::Assign(Source);
  FEnableConnectProtocol = s->FEnableConnectProtocol;
  FEnablePush = s->FEnablePush;
  FHeaderTableSize = s->FHeaderTableSize;
  FInitialWindowSize = s->FInitialWindowSize;
  FMaxConcurrentStreams = s->FMaxConcurrentStreams;
  FMaxFrameSize = s->FMaxFrameSize;
  FMaxHeaderListSize = s->FMaxHeaderListSize;
}

// ---------------------------------------------------------------- notify objects

TqelHTTP2NotifyObject* TqelHTTP2ObjectList::Append(std::unique_ptr<TqelHTTP2NotifyObject> aObject) {
  TqelHTTP2NotifyObject* p = aObject.release();
  std::lock_guard<TqelCriticalSection> guard(FLock);
  FList.push_back(p);
  Changed();
  return p;
}

TqelHTTP2NotifyObject* TqelHTTP2ObjectList::AddNotifyObject(TqelTCPConnection* aConnection) {
  auto o = std::make_unique<TqelHTTP2NotifyObject>();
  o->FConnection = aConnection;
  return Append(std::move(o));
}

TqelHTTP2NotifyObject* TqelHTTP2ObjectList::AddNotifyObject(TqelTCPConnection* aConnection,
                                                            const std::string& aParam,
                                                            std::exception_ptr aException) {
  auto o = std::make_unique<TqelHTTP2NotifyObject>();
  o->FConnection = aConnection;
  o->FText = aParam;
  o->FRawException = std::move(aException);
  return Append(std::move(o));
}

TqelHTTP2NotifyObject* TqelHTTP2ObjectList::AddNotifyObject(TqelTCPConnection* aConnection,
                                                            TObject* aRawObject) {
  auto o = std::make_unique<TqelHTTP2NotifyObject>();
  o->FConnection = aConnection;
  o->FRawObject = aRawObject;
  return Append(std::move(o));
}

TqelHTTP2NotifyObject* TqelHTTP2ObjectList::AddNotifyObject(TqelTCPConnection* aConnection,
                                                            TObject* aRawObject,
                                                            const TIdBytes& aBytes) {
  auto o = std::make_unique<TqelHTTP2NotifyObject>();
  o->FConnection = aConnection;
  o->FRawObject = aRawObject;
  o->FBytes = aBytes;
  return Append(std::move(o));
}

void TqelHTTP2ObjectList::DeleteAll() {
  std::lock_guard<TqelCriticalSection> guard(FLock);
  for (TqelHTTP2NotifyObject* p : FList) delete p;
  FList.clear();
  Changed();
}

// ---------------------------------------------------------------- URL splitting

bool ParseHTTP2URL(const std::string& aURL, std::string& aProtocol, std::string& aHost,
                   std::string& aPath, int& aPort) {
  aPath.clear();
  aPort = 443;
  bool result = false;
  // Pieces between '/' (white space also separates; a doubled "//" leaves an empty piece).
  std::vector<std::string> pieces(1);
  for (char c : aURL) {
    if (c == '/' || std::isspace(static_cast<unsigned char>(c)))
      pieces.emplace_back();
    else
      pieces.back().push_back(c);
  }
  std::string scheme;
  for (char c : pieces[0])
    if (c != ':') scheme.push_back(c);
  aProtocol = LowerCase(scheme);
  if (pieces.size() > 2) {
    std::string authority = pieces[2];
    std::vector<std::string> parts(1);
    // An IPv6 literal keeps its colons: the host is what the brackets hold.
    if (const size_t close = authority.find(']'); !authority.empty() && authority[0] == '[' &&
                                                  close != std::string::npos) {
      parts[0] = authority.substr(1, close - 1);
      authority = authority.substr(close + 1);
      if (!authority.empty() && authority[0] == ':') {
        authority.erase(0, 1);
        parts.emplace_back();
      }
    }
    for (char c : authority) {
      if (c == ':')
        parts.emplace_back();
      else
        parts.back().push_back(c);
    }
    aHost = parts[0];
    if (parts.size() == 2) {
      const std::string& p = parts[1];
      if (p.empty() || p.size() > 9 || p.find_first_not_of("0123456789") != std::string::npos)
        throw EConvertError(Format("'%s' is not a valid integer value", p.c_str()));
      aPort = std::stoi(p);
    }
    result = true;
  }
  for (size_t i = 3; i < pieces.size(); ++i) aPath += "/" + pieces[i];
  if (aPath.empty()) aPath = "/";
  return result;
}
