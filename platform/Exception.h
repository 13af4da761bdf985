#pragma once
#include <exception>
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
