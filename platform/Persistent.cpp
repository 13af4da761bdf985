/*
 * Assign by default calls the source's AssignTo, whose default calls the destination's
 * AssignError, so the error names the source, then the destination; a null source is named nil.
 */
#include "platform/Persistent.h"

void TPersistent::Assign(const TPersistent* Source) {
  if (Source != nullptr) {
    Source->AssignTo(this);
    return;
  }
  AssignError(nullptr);
}

void TPersistent::AssignTo(TPersistent* Dest) const { Dest->AssignError(this); }

void TPersistent::AssignError(const TPersistent* Source) const {
  std::string from = Source ? Source->ClassName() : std::string("nil");
  throw EConvertError(Format("Cannot assign a %s to a %s.", from.c_str(), ClassName().c_str()));
}
