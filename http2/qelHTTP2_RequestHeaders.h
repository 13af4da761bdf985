#pragma once
// What the connection sends for a request, without any socket: the header list built from a
// request's options, the ":authority" value, the header fields HTTP/2 forbids, and the
// resolution of a redirect's "location" against the request URL.
#include <cstdint>
#include <string>
#include <string_view>

#include "http2/engine/qelHTTP2Request.h"
#include "http2/engine/qelHTTP2_Types.h"
#include "platform/StringList.h"

// "host" for port 443, otherwise "host:port"; an IPv6 literal is put in brackets.
std::string HTTP2Authority(const std::string& aHost, int aPort);

// Replaces aLines by the request's header lines "name: value": the four pseudo-headers,
// "content-length" when aBodySize >= 0, then the lines the options ask for (or
// "accept: text/html" without options). Options with FieldsOnly (a submitted request) make
// the pseudo-headers (":scheme" from their Scheme), "content-length" unless their lines carry
// one, and their custom lines alone. Dates are written in the IMF-fixdate form, Basic
// credentials as Base64 of their Latin-1 octets. Fields that are specific to one HTTP/1.1
// connection are left out (see RemoveConnectionSpecificHeaders).
void BuildRequestHeaders(Th2Methods aMethod, const std::string& aPath,
                         const std::string& aAuthority, int64_t aBodySize,
                         TqelHTTP2Request* aRequest, TStringList& aLines);

// True for a header field a server must reject in HTTP/2: connection, keep-alive,
// proxy-connection, transfer-encoding, upgrade, and te with a value other than "trailers".
bool IsConnectionSpecificHeader(std::string_view aName, std::string_view aValue);
// Removes such fields from "name: value" lines.
void RemoveConnectionSpecificHeaders(TStringList& aLines);

// Resolves a "location" value against https://aAuthority + aPath (path with query) as
// RFC 3986 section 5 does. True, with the resolved path and query in aTarget, when the
// result has the same scheme, host and port; false for another origin or an unusable
// value.
bool ResolveSameOriginRedirect(const std::string& aAuthority, const std::string& aPath,
                               const std::string& aLocation, std::string& aTarget);
