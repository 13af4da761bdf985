#pragma once
// Request header options and local HTTP/2 settings, the carriers of queued event data, and
// the URL splitter.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "http2/engine/qelHTTP2_Const.h"
#include "http2/engine/qelHTTP2_Types.h"
#include "platform/Persistent.h"
#include "platform/Recycler.h"
#include "platform/StringList.h"
#include "platform/Types.h"
#include "tcp/qelWebSocket_Classes_SyncObjs.h"

class TqelTCPConnection;  // the TCP-level connection object (tcp/); only referenced here

// A property Name backed by the field FName: Name() and SetName(value).
#define HALYARD_H2_PROPERTY(Type, Name, Default) \
 public:                                         \
  const Type& Name() const {                     \
    return F##Name;                              \
  }                                              \
  void Set##Name(const Type& value) {            \
    F##Name = value;                             \
  }                                              \
                                                 \
 private:                                        \
  Type F##Name = Default;

// How a request is sent: header values, authentication, custom headers and cookies.
class TqelHTTP2Request : public TPersistent {
  HALYARD_RECYCLED(TqelHTTP2Request)
  HALYARD_H2_PROPERTY(std::string, Accept,
                      "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8")
  HALYARD_H2_PROPERTY(std::string, AcceptCharSet, "")
  HALYARD_H2_PROPERTY(std::string, AcceptEncoding, "")
  HALYARD_H2_PROPERTY(std::string, AcceptLanguage, "")
  HALYARD_H2_PROPERTY(bool, BasicAuthentication, false)
  HALYARD_H2_PROPERTY(bool, BearerAuthentication, false)
  HALYARD_H2_PROPERTY(std::string, BearerToken, "")
  HALYARD_H2_PROPERTY(std::string, CacheControl, "")
  HALYARD_H2_PROPERTY(std::string, CharSet, "")
  HALYARD_H2_PROPERTY(std::string, Connection, "")
  HALYARD_H2_PROPERTY(std::string, ContentDisposition, "")
  HALYARD_H2_PROPERTY(std::string, ContentType, "")
  HALYARD_H2_PROPERTY(std::string, ContentVersion, "")
  HALYARD_H2_PROPERTY(TDateTime, Date, 0)
  HALYARD_H2_PROPERTY(std::string, ETag, "")
  HALYARD_H2_PROPERTY(TDateTime, Expires, 0)
  HALYARD_H2_PROPERTY(std::string, From, "")
  HALYARD_H2_PROPERTY(std::string, Host, "")
  HALYARD_H2_PROPERTY(TDateTime, LastModified, 0)
  HALYARD_H2_PROPERTY(std::string, Referer, "")
  HALYARD_H2_PROPERTY(std::string, TransferEncoding, "")
  HALYARD_H2_PROPERTY(std::string, UserAgent, "Mozilla/5.0 (Halyard 4.4.3)")
  HALYARD_H2_PROPERTY(std::string, ID, "")
  HALYARD_H2_PROPERTY(Th2Methods, Method, h2meHead)
  HALYARD_H2_PROPERTY(std::string, Password, "")
  HALYARD_H2_PROPERTY(std::string, URL, "")
  HALYARD_H2_PROPERTY(std::string, Username, "")

 public:
  TqelHTTP2Request();
  // Extra header lines "name: value".
  TStringList& CustomHeaders() { return FCustomHeaders; }
  const TStringList& CustomHeaders() const { return FCustomHeaders; }
  // Copies the lines of aValue into the own list.
  void SetCustomHeaders(const TStringList& aValue) { FCustomHeaders = aValue; }
  // Appends the cookie line aName=aValue.
  void AddCookie(const std::string& aName, const std::string& aValue);
  void ClearCookies();
  // "a=1;b=2"; empty when there are none.
  std::string GetCookiesHeader() const;
  TStringList& Cookies() { return FCookies; }
  // From another request: every field and both lists, line for line; otherwise the base
  // refusal. Every request the client sends is a copy: this stays cheap.
  void Assign(const TPersistent* Source) override;

 private:
  TStringList FCustomHeaders;
  TStringList FCookies;
};

// The local HTTP/2 settings.
class TqelHTTP2Settings : public TPersistent {
  HALYARD_H2_PROPERTY(bool, EnableConnectProtocol, DEFAULT_ENABLE_CONNECT_PROTOCOL)
  HALYARD_H2_PROPERTY(bool, EnablePush, DEFAULT_ENABLE_PUSH)
  HALYARD_H2_PROPERTY(int32_t, HeaderTableSize, DEFAULT_HEADER_TABLE_SIZE)
  HALYARD_H2_PROPERTY(int32_t, InitialWindowSize, DEFAULT_INITIAL_WINDOW_SIZE)
  HALYARD_H2_PROPERTY(int32_t, MaxConcurrentStreams, DEFAULT_MAX_CONCURRENT_STREAMS)
  HALYARD_H2_PROPERTY(int32_t, MaxFrameSize, DEFAULT_MAX_FRAME_SIZE)
  HALYARD_H2_PROPERTY(int32_t, MaxHeaderListSize, DEFAULT_MAX_HEADER_LIST_SIZE)

 public:
  void Assign(const TPersistent* Source) override;
};

#undef HALYARD_H2_PROPERTY

// The data of one queued event. Owns only its copy of the octets.
class TqelHTTP2NotifyObject : public TObject {
 public:
  TIdBytes FBytes;
  TqelTCPConnection* FConnection = nullptr;  // referenced
  std::exception_ptr FRawException;          // referenced
  std::string FText;
  TObject* FRawObject = nullptr;    // referenced
  TStringList* FHeaders = nullptr;  // referenced
};

// Owned notify objects under the list's lock.
class TqelHTTP2ObjectList : public TqelThreadListOf<TqelHTTP2NotifyObject> {
 public:
  ~TqelHTTP2ObjectList() override { DeleteAll(); }
  TqelHTTP2NotifyObject* AddNotifyObject(TqelTCPConnection* aConnection);
  TqelHTTP2NotifyObject* AddNotifyObject(TqelTCPConnection* aConnection, const std::string& aParam,
                                         std::exception_ptr aException);
  TqelHTTP2NotifyObject* AddNotifyObject(TqelTCPConnection* aConnection, TObject* aRawObject);
  TqelHTTP2NotifyObject* AddNotifyObject(TqelTCPConnection* aConnection, TObject* aRawObject,
                                         const TIdBytes& aBytes);
  // Frees every notify object and empties the list.
  void DeleteAll();

 private:
  TqelHTTP2NotifyObject* Append(std::unique_ptr<TqelHTTP2NotifyObject> aObject);
};

// Splits an absolute URL into protocol (lower case, without ':'), host, path (at least "/")
// and port (443 unless given). False, with nothing set but the defaults, when the URL has no
// authority. A port that is not a decimal number raises EConvertError.
bool ParseHTTP2URL(const std::string& aURL, std::string& aProtocol, std::string& aHost,
                   std::string& aPath, int& aPort);
