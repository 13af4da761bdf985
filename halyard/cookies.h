#pragma once
// Inside the Session: the cookie jar's state, the HTTP/1.1 library's cookie manager (its
// matching and storage rules), shared with the calls that use it. Not installed.
#include <memory>

#include "halyard/halyard.hpp"
#include "http1/IdCookieManager.h"

struct halyard::CookieJar::Impl {
  std::shared_ptr<TIdCookieManager> Manager = std::make_shared<TIdCookieManager>();
};
