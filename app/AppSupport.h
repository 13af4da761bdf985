#pragma once
// Shared pieces of the demo window: where the services are, escaping of typed values, telling
// text bodies from binary ones, and JPEG decoding with libjpeg.
#include <QImage>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Exception.h"

// The base URLs of the services and the CA the demo trusts for them.
struct TAppConfig {
  std::string HttpbinURL;  // request-inspection service
  std::string GolangURL;   // HTTP/2 test server
  std::string GolangH1URL; // its HTTP/1.1 twin
  std::string TilesURL;    // tile service over HTTP/2
  std::string TilesH1URL;  // tile service over HTTP/1.1
  std::string CAFile;      // empty: the servers are not verified
  std::string ScreenshotsDir;  // non-empty: take the screenshots and quit
  bool Help = false;

  // Command-line options first, then the HALYARD_*_URL / HALYARD_CA_FILE variables. Unknown
  // options raise an exception naming them.
  static TAppConfig FromArguments(const std::vector<std::string>& Args);
  static const char* Usage();
};

class TqelTCPCLient_Base;

// Makes a client trust the configured CA when one is set (it verifies the server either way).
void ConfigureClientTLS(TqelTCPCLient_Base& Client, const TAppConfig& Config);
// The configuration the running window was started with (set once by main).
const TAppConfig& CurrentAppConfig();
void SetCurrentAppConfig(const TAppConfig& Config);

// The base URL without a trailing "/".
std::string TrimBaseURL(const std::string& URL);
// "host:port" of a URL ("host" when it names no port); empty when it has no host.
std::string URLAddress(const std::string& URL);
// The host name alone (brackets of an IPv6 literal removed).
std::string URLHostName(const std::string& URL);

// Percent-encoding (RFC 3986) of a typed value for one path segment: "/", "?", "#", "%",
// spaces, controls and non-ASCII octets are escaped; other reserved characters stay.
std::string EncodePathSegment(const std::string& Value);
// The same for a value inside a query: "&", "=", "+", "#", "%", spaces, controls and
// non-ASCII are escaped; ":", "/", "?" and "@" stay so that a URL value reads as typed.
std::string EncodeQueryValue(const std::string& Value);

// What a "content-type" value says about a body: text, not text, or nothing either way
// (missing, malformed or a type not listed).
enum class TBodyKind { Text, Binary, Unknown };
// Parameters, spaces and case are ignored. Text: text/*, JSON and XML (also "+json", "+xml",
// so image/svg+xml is text), JavaScript, form data, YAML. Binary: image/*, audio/*, video/*,
// font/*, application/octet-stream, PDF, archives and compressed data, and a few other
// octet formats.
TBodyKind ContentTypeKind(const std::string& ContentType);
// Judges the first 4 KiB: a NUL octet makes it binary, and so does a share of more than a
// tenth of octets that are neither valid UTF-8 nor ordinary text controls (tab, line breaks,
// form feed, escape). A leading byte-order mark makes it text. Latin-1 text with a few
// accented letters stays text.
bool LooksBinary(const uint8_t* Data, size_t Size);
// A body not to be shown as characters: its type says so, or, with a missing or unknown
// type, its octets do. An empty body is never binary.
bool IsBinaryBody(const std::string& ContentType, const uint8_t* Data, size_t Size);
// A number with "," between groups of three digits ("35,588").
std::string GroupedNumber(uint64_t Value);
// The line shown in place of a binary body: "35,588 octets of image/jpeg", or "... of binary
// data" without a type (parameters of the type are left out).
std::string BinaryBodyLine(uint64_t Size, const std::string& ContentType);

HALYARD_DECLARE_EXCEPTION(EJpegError, Exception);

// Larger pictures are refused before any pixel memory is taken.
constexpr int MaxJpegSide = 4096;

// Decodes a JPEG picture with libjpeg at 1/ScaleDenom of its size (1, 2, 4 or 8), scaled while
// it decodes, so no separate resampling step runs. Raises EJpegError with libjpeg's reason for
// anything that is not a complete JPEG it can read: damaged data that libjpeg would paint grey
// counts as a failure, so a broken picture is reported instead of drawn.
QImage DecodeJpeg(const uint8_t* Data, size_t Size, int ScaleDenom = 1);
