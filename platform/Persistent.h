#pragma once
#include "platform/Exception.h"
#include "platform/Object.h"

// Base of option objects and frame objects: Assign copies from another object.
class TPersistent : public TObject {
 public:
  // Copies from Source. The default asks Source to AssignTo this object; a source that
  // cannot be copied raises EConvertError "Cannot assign a <source class> to a <class>."
  virtual void Assign(const TPersistent* Source);

 protected:
  // Copies this object into Dest; the default refuses with EConvertError.
  virtual void AssignTo(TPersistent* Dest) const;
  [[noreturn]] void AssignError(const TPersistent* Source) const;
};
