#pragma once
#include <exception>
#include <functional>
#include <string>

#include "platform/Object.h"

// Root of every exception the system raises. Carries a message.
class Exception : public std::exception, public TObject {
 public:
  explicit Exception(std::string msg) : FMessage(std::move(msg)) {}
  const std::string& Message() const noexcept { return FMessage; }
  void SetMessage(const std::string& value) { FMessage = value; }
  const char* what() const noexcept override { return FMessage.c_str(); }

 private:
  std::string FMessage;
};

// Reading back a failure caught as an exception_ptr, in one place for every layer.
// Its message: what() of a std::exception, "unknown failure" for anything else, "" for none.
std::string ExceptionMessage(const std::exception_ptr& E);
// The class name of the std::exception it holds, or "".
std::string ExceptionClassName(const std::exception_ptr& E);
// Hands the failure E holds to a handler: an Exception goes to aHandle with its message set to
// aText where it has none; another std::exception goes to aOther as it is when aOther is given,
// otherwise to aHandle as an Exception carrying aText (or, aText empty, its own message);
// anything else, or no failure at all, goes to aHandle as an Exception carrying aText.
void HandleException(const std::exception_ptr& E, const std::string& aText,
                     const std::function<void(Exception&)>& aHandle,
                     const std::function<void(const std::exception&)>& aOther = nullptr);

// printf-style formatting for message templates ("%s", "%d", "%x").
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#define HALYARD_DECLARE_EXCEPTION(Name, Base)  \
  class Name : public Base {                   \
   public:                                     \
    using Base::Base;                          \
  }

HALYARD_DECLARE_EXCEPTION(EListError, Exception);
HALYARD_DECLARE_EXCEPTION(EConvertError, Exception);
HALYARD_DECLARE_EXCEPTION(EStreamError, Exception);
HALYARD_DECLARE_EXCEPTION(EReadError, EStreamError);
HALYARD_DECLARE_EXCEPTION(EWriteError, EStreamError);
HALYARD_DECLARE_EXCEPTION(EFCreateError, EStreamError);
HALYARD_DECLARE_EXCEPTION(EFOpenError, EStreamError);
HALYARD_DECLARE_EXCEPTION(EThread, Exception);
HALYARD_DECLARE_EXCEPTION(EOSError, Exception);
