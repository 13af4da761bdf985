#pragma once
// fetch's options as the Session's values: one Options for the run, one Request per URL.
#include <string>

#include <halyard/halyard.hpp>

#include "tools/fetch_args.h"

// The Session's settings the options make: trust, time-outs, proxy, protocol, redirects,
// limits, the trace file and decoding.
halyard::Options FetchOptions(const TFetchArgs& aArgs);

// The request for aURL: method, the header fields the options make (an -H line of the same
// name replaces them), the caller's cookies and credentials, and the body.
halyard::Request FetchRequest(const TFetchArgs& aArgs, const std::string& aURL);

// The exit status of a request the options must not send, with why, or 0: a CR or LF in the
// method (27, as curl), a CR, LF or NUL in a header name or value (43). Either would put the
// caller's text on the wire as lines of their own.
int RefusedRequestText(const TFetchArgs& aArgs, std::string& aWhy);
