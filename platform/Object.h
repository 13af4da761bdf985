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

// dynamic_cast for the paths run once or more per request: an object whose class is exactly T
// is recognised by its type alone (one comparison); any other goes through dynamic_cast.
template <class T, class S>
T* FastCast(S* aObject) {
  if (!aObject) return nullptr;
  if (typeid(*aObject) == typeid(T)) return static_cast<T*>(aObject);
  return dynamic_cast<T*>(aObject);
}

// Demangled, namespace-free name of a dynamic type.
std::string ClassNameOf(const std::type_info& info);
