#pragma once
#include <string>
#include <typeinfo>

// Root of the class tree where a sender or a run-time class name is needed.
class TObject {
 public:
  virtual ~TObject() = default;
  // The class name without namespaces, e.g. "TMemoryStream".
  std::string ClassName() const;
};

// Demangled, namespace-free name of a dynamic type.
std::string ClassNameOf(const std::type_info& info);
