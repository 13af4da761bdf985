/*
 * Gives run-time class names for TObject and for caught failures, and turns an exception_ptr into
 * a message or into a call to a handler that takes an Exception. Format builds strings
 * printf-style.
 */
#include "platform/Object.h"

#include <cxxabi.h>

#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/Exception.h"

std::string ClassNameOf(const std::type_info& info) {
  int status = 0;
  // __cxa_demangle returns malloc'd memory, hence std::free as the deleter; when demangling fails,
  // the mangled name is used as is.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(info.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : info.name();
  // Drop template arguments' tail and namespace qualifiers.
  if (auto lt = name.find('<'); lt != std::string::npos) name.erase(lt);
  // E.g. "ns::TList<ns::TItem>" becomes "ns::TList", then "TList"; cutting at '<' first keeps a
  // "::" inside the arguments from being the one found.
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

std::string TObject::ClassName() const { return ClassNameOf(typeid(*this)); }

std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  // This first pass only measures; it reads from a copy because a va_list cannot be used twice.
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  // A zero length, or a formatting error, gives an empty string.
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

std::string ExceptionMessage(const std::exception_ptr& E) {
  if (!E) return "";
  try {
    std::rethrow_exception(E);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string ExceptionClassName(const std::exception_ptr& E) {
  if (!E) return "";
  try {
    std::rethrow_exception(E);
  } catch (const std::exception& e) {
    return ClassNameOf(typeid(e));
  } catch (...) {
    return "";
  }
}

void HandleException(const std::exception_ptr& E, const std::string& aText,
                     const std::function<void(Exception&)>& aHandle,
                     const std::function<void(const std::exception&)>& aOther) {
  if (!E) {
    Exception plain(aText);
    aHandle(plain);
    return;
  }
  try {
    std::rethrow_exception(E);
  } catch (Exception& x) {
    if (x.Message().empty()) x.SetMessage(aText);
    aHandle(x);
  } catch (const std::exception& x) {
    if (aOther) {
      aOther(x);
    } else {
      Exception plain(aText.empty() ? x.what() : aText);
      aHandle(plain);
    }
  } catch (...) {
    Exception plain(aText);
    aHandle(plain);
  }
}
