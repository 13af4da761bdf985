#pragma once
// What the client component's notifications carry on their way to the handlers (shared by
// the files of the component, not part of its interface).
#include <memory>
#include <string>

#include "http2/qelHTTP2_Client.h"
#include "tcp/qelTCP_Events.h"

// The data of one notification, owned by it until the handler has run. Everything a queued
// handler needs is copied or referenced here, so nothing points into the reading engine.
class TqelHTTP2_EventData : public TObject {
  HALYARD_RECYCLED(TqelHTTP2_EventData)
 public:
  TqelTCPConnectionRef Connection;
  // The request an answer, fragment or failure belongs to.
  Th2Methods Method = h2meGet;
  std::string URL;      // the path as sent
  std::string FullURL;  // the URL the application gave, for naming the request
  std::unique_ptr<TqelHTTP2Request> Options;
  // A response: its header lines, a promise's lines, its body, its status.
  std::unique_ptr<TStringList> Headers;
  std::unique_ptr<TStringList> PushPromise;
  TIdBytes Body;
  bool HasBody = false;
  bool DecodeWhole = false;  // decoded at delivery (a synchronous request's); else final
  // The queued request a 401 answered (null for a synchronous one).
  std::unique_ptr<TqelHTTP2_Request> Item;
  // A failure.
  std::string Text;
  std::exception_ptr E;
  std::unique_ptr<TqelHTTP2GoAwayProperty> GoAway;
  std::unique_ptr<TqelHTTP2RSTStreamProperty> RSTStream;
  // Kinds whose raiser waits for the handler: the objects stay valid meanwhile.
  TqelHTTP2_Frame_PushPromise* PushPromiseFrame = nullptr;
  TStringList* HeaderLines = nullptr;
  // Raised in posted delivery: a handler's failure goes to the drain's caller afterwards.
  bool Posted = false;
  // Set (on the main thread) once a notification whose raiser waits has been handed to its
  // handler: it may be delivered ahead of its turn (see Deliver), and is then skipped in it.
  std::shared_ptr<bool> Delivered;
};

// The pending notifications of one kind.
class TqelHTTP2_NotifyList : public TqelEventList<TqelHTTP2_EventData> {};

// The order the component raised its notifications in, across the kinds, and whose drain a
// wake-up at the end of a batch posts.
class TqelHTTP2_EventOrder : public TqelEventOrder {
 public:
  explicit TqelHTTP2_EventOrder(TqelHTTP2CLient_Base* aClient) : FClient(aClient) {}
  TqelHTTP2CLient_Base* const FClient;
};
