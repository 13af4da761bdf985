// The client component's answer to 401: the application's OnHTTP2Authorization gives
// credentials or a token, and the request is queued again with them.
#include "http2/qelHTTP2_ClientEvents.h"
#include "http2/qelHTTP2_Submitted.h"
#include "tcp/qelBase_Helpers.h"

namespace {

// A request the server answers with 401 again and again is given up after this many retries.
constexpr int kMaxAuthorizations = 3;

}  // namespace

void TqelHTTP2CLient_Base::DoHTTP2Authorization(TqelHTTP2ConnectionClient* Connection,
                                                TqelHTTP2_EventData& aData) {
  // The request the 401 answered, raised only for a request of the request methods.
  std::unique_ptr<TqelHTTP2_Request> item = std::move(aData.Item);
  if (!item) return;
  std::string userName, password, token;
  bool handled = false;
  if (!OnHTTP2Authorization || item->FAuthorizations >= kMaxAuthorizations) {
    DoRequestException(Connection, *item, "Unauthorized");
    return;
  }
  std::string authType;
  std::string authData = aData.Headers ? aData.Headers->Values("www-authenticate") : "";
  if (!authData.empty()) {
    const size_t space = authData.find(' ');
    if (space == std::string::npos) {
      authType = authData;
      authData.clear();
    } else {
      authType = authData.substr(0, space);
      authData = authData.substr(space + 1);
    }
  }
  OnHTTP2Authorization(this, Connection, authType, authData, userName, password, token, handled);
  if (handled) {
    // The application answers it itself: the request ends here without an event, and a
    // synchronous caller goes on.
    if (auto* s = SubmittedOf(item->Request()); s && s->TakeEnd() && s->FEvents)
      s->FEvents->Finish();
    return;
  }
  if (authType == "Basic")
    DoBasicAuthorization(Connection, item.release(), userName, password);
  else if (authType == "Bearer")
    DoBearerAuthorization(Connection, item.release(), token);
  else
    DoRequestException(Connection, *item, "Unauthorized");
}

void TqelHTTP2CLient_Base::DoBasicAuthorization(TqelHTTP2ConnectionClient*,
                                                TqelHTTP2_Request* aItem,
                                                const std::string& aUserName,
                                                const std::string& aPassword) {
  // The same request again (method, body, options as queued) with credentials in its own
  // options; the component's Request object is not touched.
  std::unique_ptr<TqelHTTP2_Request> item(aItem);
  item->Request().SetBasicAuthentication(true);
  item->Request().SetBearerAuthentication(false);
  item->Request().SetUsername(aUserName);
  item->Request().SetPassword(aPassword);
  ++item->FAuthorizations;
  std::lock_guard<std::mutex> lock(FItemLock);
  Requests().AddExisting(item.release());
}

void TqelHTTP2CLient_Base::DoBearerAuthorization(TqelHTTP2ConnectionClient*,
                                                 TqelHTTP2_Request* aItem,
                                                 const std::string& aToken) {
  std::unique_ptr<TqelHTTP2_Request> item(aItem);
  item->Request().SetBearerAuthentication(true);
  item->Request().SetBasicAuthentication(false);
  item->Request().SetBearerToken(aToken);
  ++item->FAuthorizations;
  std::lock_guard<std::mutex> lock(FItemLock);
  Requests().AddExisting(item.release());
}
