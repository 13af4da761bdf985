#pragma once
// What the socket stack's tests share: holding the process-wide stack for a test, and a name
// lookup of the test's own in place of the system's.
#include <utility>

#include "net/IdStack.h"
#include "net/IdStackLinux.h"

// Holds the stack (its usage count) while it lives.
struct TStackUser {
  TStackUser() { TIdStack::IncUsage(); }
  ~TStackUser() { TIdStack::DecUsage(); }
};

// Puts a name lookup in place for one test and restores the system's afterwards.
struct TLookupOverride {
  explicit TLookupOverride(TIdStackLinux::TIdNameLookup ALookup) {
    TIdStackLinux::SetNameLookup(std::move(ALookup));
  }
  ~TLookupOverride() { TIdStackLinux::SetNameLookup(nullptr); }
};
