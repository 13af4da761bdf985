#pragma once
// Delivery of a component's method to the main thread.
#include <functional>

#include "platform/Object.h"

using TNotifyEvent = std::function<void(TObject* Sender)>;

// Posts Method(Sender) to the main thread and returns at once; posted calls run in order.
// On the main thread it runs at once.
void NotifyQueue(const TNotifyEvent& Method, TObject* Sender);
// Runs Method(Sender) on the main thread and waits for it. On the main thread it runs at once.
void NotifySynchronize(const TNotifyEvent& Method, TObject* Sender);
