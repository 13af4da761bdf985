#pragma once
// What the client component's notifications carry on their way to the handlers (shared by
// the files of the component, not part of its interface).
#include <condition_variable>
#include <memory>
#include <mutex>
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

// A synchronous caller's wait: the body as received, and whether the request has ended.
struct TqelHTTP2_Waited {
  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;
  bool MainThread = false;  // the caller runs posted calls while it waits
  TIdBytes Body;
};

// The request methods are the submit call with this observer: it raises the per-request
// events (OnHTTP2Response, OnHTTP2ResponseFragment, OnHTTP2Authorization, OnHTTP2Exception)
// as NotifyEvents says. Beyond the observer's calls it is handed the stream itself, so the
// events carry the header lines, kept body and options as they are read (nothing is copied
// for them), and the request item, which a 401 sends again with credentials.
class TqelHTTP2_EventObserver final : public TqelHTTP2RequestObserver {
 public:
  using TWaited = TqelHTTP2_Waited;

  TqelHTTP2_EventObserver(TqelHTTP2CLient_Base* aClient, Th2Methods aMethod, std::string aURL,
                          std::shared_ptr<TWaited> aWaited)
      : FClient(aClient), FMethod(aMethod), FURL(std::move(aURL)), FWaited(std::move(aWaited)) {}
  TNeeds Needs() const override { return {false, false, false}; }
  // The endings come through the calls below, which carry the connection and the stream.
  void OnComplete(TqelHTTP2RequestId, const TqelHTTP2Fields&) override {}
  void OnFailure(TqelHTTP2RequestId aId, TqelHTTP2RequestFailure aFailure,
                 const std::string& aMessage, std::exception_ptr, bool) override {
    Failed(nullptr, std::to_string(aId), aFailure, aMessage);
  }

  // A piece of the body (reader thread): kept as KeepResponseData says (a synchronous caller's
  // always), and raised as a fragment.
  void Fragment(TqelHTTP2ConnectionClient* aConnection, TqelHTTP2_StreamResponse* aStream,
                const TIdBytes& aBytes);
  // The response (reader thread); aItem: the request, null when it ended already.
  void Answered(TqelHTTP2ConnectionClient* aConnection, TqelHTTP2_StreamResponse* aStream,
                std::unique_ptr<TqelHTTP2_Request> aItem);
  // The request failed (once ended by its record): OnHTTP2Exception naming it.
  void Failed(TqelHTTP2ConnectionClient* aConnection, const std::string& aID,
              TqelHTTP2RequestFailure aFailure, const std::string& aMessage);
  // A synchronous caller waits for it: its body is kept as received, decoded at delivery.
  bool Waited() const { return FWaited != nullptr; }
  const std::string& URL() const { return FURL; }
  // Keeps aBody as the synchronous caller's answer (a later answer replaces it).
  void KeepForCaller(const TIdBytes& aBody);
  // Lets the synchronous caller go on.
  void Finish();

 private:
  TqelHTTP2CLient_Base* const FClient;
  const Th2Methods FMethod;
  const std::string FURL;
  const std::shared_ptr<TWaited> FWaited;
};
