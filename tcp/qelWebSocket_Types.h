#pragma once
// How a component's events reach the application: on the raising thread, posted to the
// main thread without waiting, or run on the main thread while the raising thread waits.
enum TwsNotifyEvent { neNoSync, neAsynchronous, neSynchronous };
