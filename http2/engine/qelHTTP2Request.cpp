#include "http2/engine/qelHTTP2Request.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/CodePage.h"

TqelHTTP2Request::TFields* TqelHTTP2Request::Defaults() {
  static TFields* const fields = new TFields;  // held once, by itself
  return fields;
}

void TqelHTTP2Request::Hold(TFields* aFields) {
  aFields->Holders.N.fetch_add(1, std::memory_order_relaxed);
}

void TqelHTTP2Request::Drop(TFields* aFields) {
  if (aFields->Holders.N.fetch_sub(1, std::memory_order_acq_rel) == 1) delete aFields;
}

TqelHTTP2Request::TqelHTTP2Request() : FFields(Defaults()) {
  Hold(FFields);
}

TqelHTTP2Request::TqelHTTP2Request(const TqelHTTP2Request& aOther)
    : TPersistent(aOther),
      FHost(aOther.FHost),
      FID(aOther.FID),
      FMethod(aOther.FMethod),
      FURL(aOther.FURL),
      FRedirects(aOther.FRedirects),
      FFieldsOnly(aOther.FFieldsOnly),
      FScheme(aOther.FScheme),
      FOwnerState(aOther.FOwnerState),
      FNotes(aOther.FNotes),
      FFields(aOther.FFields) {
  Hold(FFields);
  CopyList(FCustomHeaders, aOther.FCustomHeaders);
  CopyList(FCookies, aOther.FCookies);
}

TStringList& TqelHTTP2Request::List(std::unique_ptr<TStringList>& aList) {
  if (!aList) aList = std::make_unique<TStringList>();
  return *aList;
}

const TStringList& TqelHTTP2Request::List(const std::unique_ptr<TStringList>& aList) {
  static const TStringList empty;
  return aList ? *aList : empty;
}

void TqelHTTP2Request::CopyList(std::unique_ptr<TStringList>& aTo,
                                const std::unique_ptr<TStringList>& aFrom) {
  if (aFrom)
    List(aTo) = *aFrom;
  else if (aTo)
    *aTo = List(aFrom);  // the defaults of a list, as the other request has none
}

TqelHTTP2Request& TqelHTTP2Request::operator=(const TqelHTTP2Request& aOther) {
  Assign(&aOther);
  return *this;
}

TqelHTTP2Request::~TqelHTTP2Request() {
  Drop(FFields);
}

uint64_t TqelHTTP2Request::TFields::TSerial::Next() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

TqelHTTP2Request::TFields& TqelHTTP2Request::Own() {
  if (FFields->Holders.N.load(std::memory_order_acquire) != 1) {
    // The copy is held once, by this request; the old block stays with its other holders.
    auto* own = new TFields(*FFields);
    Drop(FFields);
    FFields = own;
  } else {
    FFields->Serial.N = TFields::TSerial::Next();  // about to change
  }
  return *FFields;
}

void TqelHTTP2Request::AddCookie(const std::string& aName, const std::string& aValue) {
  List(FCookies).Add(aName + "=" + aValue);
}

void TqelHTTP2Request::ClearCookies() {
  if (FCookies) FCookies->Clear();
}

std::string TqelHTTP2Request::GetCookiesHeader() const {
  std::string out;
  if (!FCookies) return out;
  for (int i = 0; i < FCookies->Count(); ++i) {
    if (i > 0) out += ";";
    out += FCookies->Names(i) + "=" + FCookies->ValueFromIndex(i);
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
  FRedirects = s->FRedirects;
  FHost = s->FHost;
  FFieldsOnly = s->FFieldsOnly;
  FScheme = s->FScheme;
  FOwnerState = s->FOwnerState;
  FNotes = s->FNotes;
  CopyList(FCustomHeaders, s->FCustomHeaders);
  CopyList(FCookies, s->FCookies);
  if (FFields != s->FFields) {
    Hold(s->FFields);
    Drop(FFields);
    FFields = s->FFields;
  }
}

void TqelHTTP2Settings::Assign(const TPersistent* Source) {
  auto* s = dynamic_cast<const TqelHTTP2Settings*>(Source);
  if (!s) return TPersistent::Assign(Source);
  CopyHTTP2Settings(*this, *s);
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

namespace {

bool SplitHTTP2URL(const std::string& aURL, std::string& aProtocol, std::string& aHost,
                   std::string& aPath, int& aPort);

// The last URL split on this thread: a request's URL is split when it is queued, when it is
// taken from the queue and when it is written, usually on one thread in a row.
struct TLastSplit {
  std::string URL, Protocol, Host, Path;
  int Port = 0;
  bool Result = false;
  bool Valid = false;
};
thread_local TLastSplit tLastSplit;

}  // namespace

bool ParseHTTP2URL(const std::string& aURL, std::string& aProtocol, std::string& aHost,
                   std::string& aPath, int& aPort) {
  TLastSplit& last = tLastSplit;
  if (!last.Valid || last.URL != aURL) {
    last.Valid = false;  // stays so when the split throws
    last.Result = SplitHTTP2URL(aURL, last.Protocol, last.Host, last.Path, last.Port);
    last.URL = aURL;
    last.Valid = true;
  }
  aProtocol = last.Protocol;
  if (last.Result) aHost = last.Host;  // without an authority the host is left as it was
  aPath = last.Path;
  aPort = last.Port;
  return last.Result;
}

namespace {

// '/' or ASCII white space, whatever the process's locale says.
bool IsURLSeparator(char c) {
  return c == '/' || c == ' ' || (c >= '\t' && c <= '\r');
}

// host[:port] of an authority, split at every ':'; a port only when there are exactly two
// parts. A port that is not a decimal number raises EConvertError.
void SplitAuthority(std::string_view aAuthority, std::string& aHost, int& aPort) {
  std::string host;
  std::string_view text = aAuthority;
  size_t parts = 0;  // parts before those of text
  // An IPv6 literal keeps its colons: the host is what the brackets hold.
  if (const size_t close = aAuthority.find(']');
      !aAuthority.empty() && aAuthority[0] == '[' && close != std::string_view::npos) {
    host.assign(aAuthority.substr(1, close - 1));
    text = aAuthority.substr(close + 1);
    if (!text.empty() && text[0] == ':') {
      text.remove_prefix(1);
      parts = 1;  // the bracketed host is a part of its own
    }
  }
  const size_t colon = text.find(':');
  const std::string_view first = text.substr(0, colon);
  const size_t total = parts + 1 + static_cast<size_t>(std::count(text.begin(), text.end(), ':'));
  std::string_view port;
  if (parts == 0) {
    host.append(first);
    if (total == 2) port = text.substr(colon + 1);
  } else if (total == 2) {
    port = text;
  }
  const bool hasPort = total == 2;
  aHost = std::move(host);
  if (hasPort) {
    if (port.empty() || port.size() > 9 ||
        port.find_first_not_of("0123456789") != std::string_view::npos)
      throw EConvertError(Format("'%s' is not a valid integer value", std::string(port).c_str()));
    int value = 0;  // at most 9 digits: no overflow
    for (char c : port) value = value * 10 + (c - '0');
    aPort = value;
  }
}

bool SplitHTTP2URL(const std::string& aURL, std::string& aProtocol, std::string& aHost,
                   std::string& aPath, int& aPort) {
  // Pieces between '/' (white space also separates; a doubled "//" leaves an empty piece):
  // the first is the scheme, the third the authority, the fourth on the path. Every request
  // is split this way, so nothing is allocated beyond the results.
  aPort = 443;
  size_t bounds[4] = {0, std::string::npos, std::string::npos, std::string::npos};
  int found = 0;  // separators seen, up to 3
  for (size_t i = 0; i < aURL.size() && found < 3; ++i)
    if (IsURLSeparator(aURL[i])) bounds[++found] = i + 1;
  const std::string_view url(aURL);
  auto piece = [&](int n) {
    const size_t b = bounds[n];
    const size_t e = n < found ? bounds[n + 1] - 1 : url.size();
    return url.substr(b, e - b);
  };
  std::string scheme;
  for (char c : piece(0))
    if (c != ':') scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  aProtocol = std::move(scheme);
  bool result = false;
  if (found >= 2) {
    SplitAuthority(piece(2), aHost, aPort);
    result = true;
  }
  aPath.assign(1, '/');
  if (found == 3) {
    aPath.append(url.substr(bounds[3]));
    for (size_t i = 1; i < aPath.size(); ++i)
      if (IsURLSeparator(aPath[i])) aPath[i] = '/';
  }
  return result;
}

}  // namespace
