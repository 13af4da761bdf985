#include "net/IdCustomTransparentProxy.h"

#include "net/IdException.h"

void TIdCustomTransparentProxy::Connect(TIdIOHandler* AIOHandler, const std::string& AHost,
                                        uint16_t APort, TIdIPVersion AIPVersion) {
  if (FChainedProxy && FChainedProxy->Enabled()) {
    PerformHandshake(AIOHandler, FChainedProxy->Host(), FChainedProxy->Port(), Id_IPv4);
    FChainedProxy->Connect(AIOHandler, AHost, APort, AIPVersion);
  } else {
    PerformHandshake(AIOHandler, AHost, APort, AIPVersion);
  }
}

void TIdCustomTransparentProxy::SetChainedProxy(TIdCustomTransparentProxy* value) {
  for (auto* link = value; link; link = link->FChainedProxy)
    if (link == this)
      throw EIdTransparentProxyCircularLink(
          Format("%s: Circular links are not allowed", ClassName().c_str()));
  if (FChainedProxy) FChainedProxy->RemoveFreeNotification(this);
  FChainedProxy = value;
  if (value) value->FreeNotification(this);
}

void TIdCustomTransparentProxy::Notification(TIdInitializerComponent* AComponent) {
  if (AComponent == FChainedProxy) FChainedProxy = nullptr;
}
