#pragma once
// Request header options and local HTTP/2 settings, the carriers of queued event data, and
// the URL splitter.
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "http2/engine/qelHTTP2_Const.h"
#include "http2/engine/qelHTTP2_Settings.h"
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

// A property Name kept in the request's shared field block: Name() reads it, SetName(value)
// writes it into a block of the request's own.
// What the owner of a request keeps with it (the client component's record of a submitted
// request): travels with every copy of the request's options.
class TqelHTTP2OwnerState : public TObject {
 public:
  // Set by the connection (any thread) once the request's HEADERS went out.
  std::atomic<bool> Sent{false};
};

#define HALYARD_H2_SHARED_PROPERTY(Type, Name) \
 public:                                       \
  const Type& Name() const {                   \
    return FFields->Name;                      \
  }                                            \
  void Set##Name(const Type& value) {          \
    Own().Name = value;                        \
  }

// How a request is sent: header values, authentication, custom headers and cookies.
//
// Every request the client sends is a copy of the client's options, made when it is queued
// and again when it is written. The header values, which a program sets once and rarely
// changes, are therefore kept in one block shared by the copies and copied only when a copy
// changes one of them. The values that differ from request to request (ID, method, URL, host)
// and the two lists, which are changed through references, are each request's own.
class TqelHTTP2Request : public TPersistent {
  HALYARD_RECYCLED(TqelHTTP2Request)
  HALYARD_H2_SHARED_PROPERTY(std::string, Accept)
  HALYARD_H2_SHARED_PROPERTY(std::string, AcceptCharSet)
  HALYARD_H2_SHARED_PROPERTY(std::string, AcceptEncoding)
  HALYARD_H2_SHARED_PROPERTY(std::string, AcceptLanguage)
  HALYARD_H2_SHARED_PROPERTY(bool, BasicAuthentication)
  HALYARD_H2_SHARED_PROPERTY(bool, BearerAuthentication)
  HALYARD_H2_SHARED_PROPERTY(std::string, BearerToken)
  HALYARD_H2_SHARED_PROPERTY(std::string, CacheControl)
  HALYARD_H2_SHARED_PROPERTY(std::string, CharSet)
  HALYARD_H2_SHARED_PROPERTY(std::string, Connection)
  HALYARD_H2_SHARED_PROPERTY(std::string, ContentDisposition)
  HALYARD_H2_SHARED_PROPERTY(std::string, ContentType)
  HALYARD_H2_SHARED_PROPERTY(std::string, ContentVersion)
  HALYARD_H2_SHARED_PROPERTY(TDateTime, Date)
  HALYARD_H2_SHARED_PROPERTY(std::string, ETag)
  HALYARD_H2_SHARED_PROPERTY(TDateTime, Expires)
  HALYARD_H2_SHARED_PROPERTY(std::string, From)
  HALYARD_H2_PROPERTY(std::string, Host, "")
  HALYARD_H2_SHARED_PROPERTY(TDateTime, LastModified)
  HALYARD_H2_SHARED_PROPERTY(std::string, Referer)
  // The longest a request may take from being queued to its response, in ms (0: no limit);
  // the client component ends it when the time is up, wherever it waits.
  HALYARD_H2_SHARED_PROPERTY(int, Timeout)
  // Whether the connection follows a same-server 302 on its own (the default); false hands
  // the 302 to the application as any other answer.
  HALYARD_H2_SHARED_PROPERTY(bool, FollowRedirects)
  HALYARD_H2_SHARED_PROPERTY(std::string, TransferEncoding)
  HALYARD_H2_SHARED_PROPERTY(std::string, UserAgent)
  HALYARD_H2_PROPERTY(std::string, ID, "")
  HALYARD_H2_PROPERTY(Th2Methods, Method, h2meHead)
  HALYARD_H2_SHARED_PROPERTY(std::string, Password)
  HALYARD_H2_PROPERTY(std::string, URL, "")
  // Same-server 302s the connection followed on its own to reach this request.
  HALYARD_H2_PROPERTY(int, Redirects, 0)
  HALYARD_H2_SHARED_PROPERTY(std::string, Username)
  // The custom header lines are all the request sends after the pseudo-headers (and
  // content-length): the option values above are not written.
  HALYARD_H2_PROPERTY(bool, FieldsOnly, false)
  // With FieldsOnly: the ":scheme" sent ("https" when empty).
  HALYARD_H2_PROPERTY(std::string, Scheme, "")
  // State of the request's owner that travels with every copy (the client component's
  // record of each request it queues); null for a request written on a connection directly.
  HALYARD_H2_PROPERTY(std::shared_ptr<TqelHTTP2OwnerState>, OwnerState, nullptr)
  // What the connection tells its owner about this request while writing it: a sum of
  // kNoteWritten (with the lines written) and kNoteProgress.
  HALYARD_H2_PROPERTY(int, Notes, 0)

 public:
  static constexpr int kNoteWritten = 1, kNoteProgress = 2;
  TqelHTTP2Request();
  // Extra header lines "name: value".
  TStringList& CustomHeaders() { return List(FCustomHeaders); }
  const TStringList& CustomHeaders() const { return List(FCustomHeaders); }
  // Copies the lines of aValue into the own list.
  void SetCustomHeaders(const TStringList& aValue) { List(FCustomHeaders) = aValue; }
  // Appends the cookie line aName=aValue.
  void AddCookie(const std::string& aName, const std::string& aValue);
  void ClearCookies();
  // "a=1;b=2"; empty when there are none.
  std::string GetCookiesHeader() const;
  TStringList& Cookies() { return List(FCookies); }
  const TStringList& Cookies() const { return List(FCookies); }
  // From another request: every field and both lists, line for line; otherwise the base
  // refusal.
  void Assign(const TPersistent* Source) override;
  // Equal for two requests only while they hold the same header values (the lists, method,
  // URL, ID and host aside): what was built from one serves the other.
  uint64_t HeaderValuesSerial() const { return FFields->Serial.N; }

  TqelHTTP2Request(const TqelHTTP2Request& aOther);
  TqelHTTP2Request& operator=(const TqelHTTP2Request& aOther);
  ~TqelHTTP2Request() override;

 private:
  // The shared part, with the defaults of a new request.
  struct TFields {
    std::string Accept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
    std::string AcceptCharSet, AcceptEncoding, AcceptLanguage;
    bool BasicAuthentication = false;
    bool BearerAuthentication = false;
    std::string BearerToken, CacheControl, CharSet, Connection, ContentDisposition, ContentType,
        ContentVersion;
    TDateTime Date = 0;
    std::string ETag;
    TDateTime Expires = 0;
    std::string From;
    TDateTime LastModified = 0;
    std::string Referer, TransferEncoding;
    int Timeout = 0;
    bool FollowRedirects = true;
    std::string UserAgent = "Mozilla/5.0 (Halyard 4.4.3)";
    std::string Password, Username;
    // The requests holding the block (a copy of a block starts with one). A request that
    // finds itself the only one may change it in place: the acquiring read of the count
    // orders that after every other holder's use.
    struct TCount {
      std::atomic<int> N{1};
      TCount() = default;
      TCount(const TCount&) {}
      TCount& operator=(const TCount&) { return *this; }
    } Holders;
    // Names these values: a block made or changed gets a number no other block had.
    struct TSerial {
      uint64_t N = Next();
      TSerial() = default;
      TSerial(const TSerial&) {}
      TSerial& operator=(const TSerial&) { return *this; }
      static uint64_t Next();
    } Serial;
  };

  // The block of the defaults, shared by every request that has not changed them; it is
  // never freed (its count never falls to zero), so it is never changed in place either.
  static TFields* Defaults();
  // The block, first made the request's own if another request shares it.
  TFields& Own();
  static void Hold(TFields* aFields);
  static void Drop(TFields* aFields);

  // A list, made on first use (most requests never have one).
  static TStringList& List(std::unique_ptr<TStringList>& aList);
  static const TStringList& List(const std::unique_ptr<TStringList>& aList);
  static void CopyList(std::unique_ptr<TStringList>& aTo,
                       const std::unique_ptr<TStringList>& aFrom);

  TFields* FFields;
  // The lists are handed out for changing in place: each request keeps its own, and a list
  // once made stays the same object for the request's life.
  std::unique_ptr<TStringList> FCustomHeaders;
  std::unique_ptr<TStringList> FCookies;
};

#undef HALYARD_H2_SHARED_PROPERTY

// The local HTTP/2 settings.
class TqelHTTP2Settings : public TPersistent {
  HALYARD_H2_PROPERTY(bool, EnableConnectProtocol, DEFAULT_ENABLE_CONNECT_PROTOCOL)
  HALYARD_H2_PROPERTY(bool, EnablePush, DEFAULT_ENABLE_PUSH)
  HALYARD_H2_PROPERTY(int32_t, HeaderTableSize, DEFAULT_HEADER_TABLE_SIZE)
  HALYARD_H2_PROPERTY(int32_t, InitialWindowSize, DEFAULT_INITIAL_WINDOW_SIZE)
  HALYARD_H2_PROPERTY(int32_t, MaxConcurrentStreams, DEFAULT_MAX_CONCURRENT_STREAMS)
  HALYARD_H2_PROPERTY(int32_t, MaxFrameSize, DEFAULT_MAX_FRAME_SIZE)
  HALYARD_H2_PROPERTY(int32_t, MaxHeaderListSize, DEFAULT_MAX_HEADER_LIST_SIZE)
  friend struct TqelHTTP2_SettingsFields<TqelHTTP2Settings>;

 public:
  void Assign(const TPersistent* Source) override;
};

template <>
struct TqelHTTP2_SettingsFields<TqelHTTP2Settings> {
  using S = TqelHTTP2Settings;
  static constexpr auto Fields =
      std::make_tuple(&S::FHeaderTableSize, &S::FEnablePush, &S::FMaxConcurrentStreams,
                      &S::FInitialWindowSize, &S::FMaxFrameSize, &S::FMaxHeaderListSize,
                      &S::FEnableConnectProtocol);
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
