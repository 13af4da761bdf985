/*
 * Adapts notify events to the dispatch layer's Queue and Synchronize calls.
 */
#include "tcp/qelWebSocket_Helpers.h"

#include "platform/Dispatch.h"

void NotifyQueue(const TNotifyEvent& Method, TObject* Sender) {
  // Method is copied, since the posted call may outlive the caller's reference.
  Queue([Method, Sender] { Method(Sender); });
}

void NotifySynchronize(const TNotifyEvent& Method, TObject* Sender) {
  // A reference suffices because Synchronize waits for the call.
  Synchronize([&Method, Sender] { Method(Sender); });
}
