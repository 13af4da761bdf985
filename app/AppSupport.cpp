/*
 * Holds the window's shared helpers: building the service configuration from arguments and
 * environment variables, percent-encoding typed values, classifying response bodies as text or
 * binary, and decoding JPEG pictures through libjpeg. SetCurrentAppConfig stores a copy in a
 * function-local static that CurrentAppConfig returns. Body classification runs IsBinaryBody, then
 * ContentTypeKind, and looks at the octets with LooksBinary only when the type decides nothing.
 * DecodeJpeg checks its arguments, points libjpeg's error handling at a longjmp and leaves all
 * decoding to DecodeInto, so every failure path ends in the single jpeg_destroy_decompress.
 */
#include "app/AppSupport.h"

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "tcp/qelTCP_Client.h"

extern "C" {
#include <jpeglib.h>
}

// ------------------------------------------------------------------ configuration

namespace {
// One configurable string: its command-line option, the environment variable used when that option
// is absent, and a pointer to the TAppConfig member it fills, so parsing and fallbacks both run
// off the kOptions table.
struct TOptionSlot {
  const char* Option;
  const char* Variable;
  std::string TAppConfig::*Field;
};
const TOptionSlot kOptions[] = {
    {"--httpbin-url", "HALYARD_HTTPBIN_URL", &TAppConfig::HttpbinURL},
    {"--golang-url", "HALYARD_GOLANG_URL", &TAppConfig::GolangURL},
    {"--golang-h1-url", "HALYARD_GOLANG_H1_URL", &TAppConfig::GolangH1URL},
    {"--tiles-url", "HALYARD_TILES_URL", &TAppConfig::TilesURL},
    {"--tiles-h1-url", "HALYARD_TILES_H1_URL", &TAppConfig::TilesH1URL},
    {"--ca-file", "HALYARD_CA_FILE", &TAppConfig::CAFile},
};
}  // namespace

const char* TAppConfig::Usage() {
  return "usage: halyard-demo [--httpbin-url URL] [--golang-url URL] [--golang-h1-url URL]\n"
         "                    [--tiles-url URL] [--tiles-h1-url URL] [--ca-file FILE]\n"
         "                    [--screenshots DIR]\n"
         "Each URL defaults to the matching HALYARD_*_URL variable that testservers/up prints,\n"
         "the CA file to HALYARD_CA_FILE. --screenshots runs the window off-screen, presses one\n"
         "button per page and saves a PNG of each page into DIR.\n";
}

TAppConfig TAppConfig::FromArguments(const std::vector<std::string>& Args) {
  TAppConfig c;
  // given[k] marks options seen on the command line, so their environment variables cannot
  // override them afterwards.
  std::vector<bool> given(std::size(kOptions), false);
  for (size_t i = 0; i < Args.size(); ++i) {
    std::string arg = Args[i], value;
    bool hasValue = false;
    // Splits "--name=value" into name and value. An '=' in an argument not starting with "--"
    // stays in place, so "-h=1" ends up as an unknown option.
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    // Yields the option's value: the text after '=' when there was one, otherwise the next
    // argument, consumed by advancing i. Example: {"--ca-file", "ca.pem"} sets CAFile and leaves i
    // at 1; "--ca-file" as the last argument raises invalid_argument.
    auto next = [&]() {
      if (hasValue) return value;
      if (i + 1 >= Args.size()) throw std::invalid_argument("option " + arg + " needs a value");
      return Args[++i];
    };
    if (arg == "-h" || arg == "--help") {
      c.Help = true;
      continue;
    }
    if (arg == "--screenshots") {
      c.ScreenshotsDir = next();
      continue;
    }
    bool known = false;
    // Every table entry is compared, and a repeated option overwrites the earlier value.
    for (size_t k = 0; k < std::size(kOptions); ++k)
      if (arg == kOptions[k].Option) {
        c.*kOptions[k].Field = next();
        given[k] = known = true;
      }
    // Anything unmatched, positional arguments included, stops parsing with that argument named in
    // the message.
    if (!known) throw std::invalid_argument("unknown option " + arg);
  }
  // Environment variables fill only the options not given; an unset variable leaves the member
  // empty.
  for (size_t k = 0; k < std::size(kOptions); ++k)
    if (!given[k])
      if (const char* v = std::getenv(kOptions[k].Variable)) c.*kOptions[k].Field = v;
  // Only the five URLs are trimmed, so that callers can append paths starting with '/'; CAFile and
  // ScreenshotsDir stay as given.
  for (auto f : {&TAppConfig::HttpbinURL, &TAppConfig::GolangURL, &TAppConfig::GolangH1URL,
                 &TAppConfig::TilesURL, &TAppConfig::TilesH1URL})
    c.*f = TrimBaseURL(c.*f);
  return c;
}

void ConfigureClientTLS(TqelTCPCLient_Base& Client, const TAppConfig& Config) {
  // Verification is on by default; without a CA file the system's certificates are trusted.
  Client.TLSOptions()->SetRootCertFile(Config.CAFile);
}

namespace {
TAppConfig& StoredConfig() {
  static TAppConfig config;
  return config;
}
}  // namespace

const TAppConfig& CurrentAppConfig() { return StoredConfig(); }
void SetCurrentAppConfig(const TAppConfig& Config) { StoredConfig() = Config; }

std::string TrimBaseURL(const std::string& URL) {
  std::string s = URL;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string URLAddress(const std::string& URL) {
  auto start = URL.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = URL.find_first_of("/?#", start);
  return URL.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string URLHostName(const std::string& URL) {
  std::string a = URLAddress(URL);
  // An IPv6 literal "[::1]:8443" gives "::1"; without a closing ']' everything after '[' is kept.
  // Otherwise the host is the text before the first ':'.
  if (!a.empty() && a[0] == '[') {
    auto close = a.find(']');
    return close == std::string::npos ? a.substr(1) : a.substr(1, close - 1);
  }
  return a.substr(0, a.find(':'));
}

// ------------------------------------------------------------------ percent-encoding

namespace {
// The unreserved set of RFC 3986: letters, digits and "-._~", never escaped.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

std::string Encode(const std::string& Value, const char* Keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Value.size());
  for (unsigned char c : Value) {
    // The c != 0 test keeps a NUL octet escaped, since strchr would otherwise match Keep's
    // terminator. Example with the path set: "a b/c" becomes "a%20b%2Fc".
    if (Unreserved(c) || (c != 0 && std::strchr(Keep, c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble then low nibble, upper-case: octet 0xE9 becomes "%E9".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
}  // namespace

// Sub-delimiters, ':' and '@' may stand literally in a segment, so '/', '?', '#', '%', spaces and
// non-ASCII are what get escaped.
std::string EncodePathSegment(const std::string& Value) { return Encode(Value, "!$&'()*+,;=:@"); }

// '&', '=' and '+' are left out of the kept set, so a value can neither split into further
// parameters nor turn into a space; '/' and '?' stay readable.
std::string EncodeQueryValue(const std::string& Value) { return Encode(Value, "!$'()*,;:@/?"); }

// ------------------------------------------------------------------ text or binary bodies

namespace {

// The media type alone: before any ";", without spaces, in lower case.
std::string MediaType(const std::string& ContentType) {
  // Example: "Text/HTML; charset=utf-8" gives "text/html".
  std::string t = ContentType.substr(0, ContentType.find(';'));
  std::string out;
  for (unsigned char c : t)
    if (c != ' ' && c != '\t') out += static_cast<char>(std::tolower(c));
  return out;
}

bool EndsWith(const std::string& Text, const char* Tail) {
  const size_t n = std::strlen(Tail);
  // The size check comes first so the offset Text.size() - n cannot wrap around.
  return Text.size() >= n && Text.compare(Text.size() - n, n, Tail) == 0;
}

// Length of the UTF-8 sequence starting at Data[0] (at most Size octets are there): 0 when it
// is not valid UTF-8, -1 when it is a valid start cut off by the end of the octets.
int UTF8SequenceLength(const uint8_t* Data, size_t Size) {
  // The lead octet fixes the length and, for E0, ED, F0 and F4, narrows the second octet's range.
  // C0, C1, F5 and above, and bare continuation octets (80..BF) are never valid leads and return
  // 0.
  const uint8_t c = Data[0];
  int len;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second octet
  if (c >= 0xC2 && c <= 0xDF)
    len = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (int k = 1; k < len; ++k) {
    // Running out of octets mid-sequence is reported as -1, a cut, not as invalid data.
    if (static_cast<size_t>(k) >= Size) return -1;
    const uint8_t b = Data[k];
    // Octets after the second must all be 80..BF. Example: E2 82 AC gives 3; E2 28 gives 0; E2 82
    // with Size 2 gives -1.
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return len;
}

}  // namespace

TBodyKind ContentTypeKind(const std::string& ContentType) {
  const std::string t = MediaType(ContentType);
  const size_t slash = t.find('/');
  // Needs a non-empty top type and subtype around '/': "text/", "/json" and a value with no slash
  // are all Unknown.
  if (slash == std::string::npos || slash == 0 || slash + 1 == t.size()) return TBodyKind::Unknown;
  const std::string top = t.substr(0, slash), sub = t.substr(slash + 1);
  if (top == "text") return TBodyKind::Text;
  // Structured text under any top-level type, image/svg+xml included.
  if (sub == "json" || sub == "xml" || EndsWith(sub, "+json") || EndsWith(sub, "+xml") ||
      sub.find("javascript") != std::string::npos || sub == "ecmascript" ||
      sub == "x-www-form-urlencoded" || sub == "x-ndjson" || sub == "yaml" || sub == "x-yaml")
    return TBodyKind::Text;
  if (top == "image" || top == "audio" || top == "video" || top == "font") return TBodyKind::Binary;
  if (top == "application") {
    // Spaces around each name make the lookup a whole-word match: " zip " cannot be found inside "
    // gzip ".
    static const std::string kBinary =
        " octet-stream pdf zip gzip x-gzip x-tar x-bzip2 x-xz zstd x-7z-compressed"
        " x-rar-compressed vnd.rar java-archive wasm x-protobuf protobuf cbor msgpack x-msgpack"
        " ogg x-executable x-sharedlib x-sqlite3 vnd.ms-fontobject ";
    if (kBinary.find(" " + sub + " ") != std::string::npos) return TBodyKind::Binary;
    // Covers "+zip" packages and every subtype starting with "grpc", such as "grpc+proto".
    if (EndsWith(sub, "+zip") || sub.rfind("grpc", 0) == 0) return TBodyKind::Binary;
  }
  return TBodyKind::Unknown;
}

bool LooksBinary(const uint8_t* Data, size_t Size) {
  if (!Data || Size == 0) return false;
  // A UTF-8 or UTF-16 byte-order mark means text; UTF-16 text holds NUL octets that would
  // otherwise make it binary at once.
  if ((Size >= 3 && Data[0] == 0xEF && Data[1] == 0xBB && Data[2] == 0xBF) ||
      (Size >= 2 && ((Data[0] == 0xFF && Data[1] == 0xFE) || (Data[0] == 0xFE && Data[1] == 0xFF))))
    return false;
  // At most 4096 octets are examined, so a large body costs no more than a small one.
  const size_t n = std::min<size_t>(Size, 4096);
  size_t odd = 0;
  for (size_t i = 0; i < n;) {
    const uint8_t c = Data[i];
    if (c == 0) return true;
    if (c < 0x80) {
      // Tab, line breaks, vertical tab, form feed and escape count as ordinary; every other C0
      // control and DEL counts as odd.
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r' &&
           c != 0x1B) ||
          c == 0x7F)
        ++odd;
      ++i;
      continue;
    }
    // The check sees only the sample, n - i octets, so a sequence crossing the 4096 boundary comes
    // back as -1.
    const int len = UTF8SequenceLength(Data + i, n - i);
    if (len > 0) {
      i += static_cast<size_t>(len);
    } else if (len < 0 && n < Size) {
      break;  // a character cut by the end of the sample, not by the end of the body
    } else {
      // An invalid lead or continuation, or a sequence cut by the true end of the body, counts as
      // one odd octet and the scan resumes at the next octet.
      ++odd;
      ++i;
    }
  }
  // Binary when odd octets exceed a tenth of the sample: with n = 100, 11 odd octets give binary
  // and 10 give text. An early break still divides by the full n.
  return odd * 10 > n;
}

bool IsBinaryBody(const std::string& ContentType, const uint8_t* Data, size_t Size) {
  // An empty body is text whatever its type says.
  if (!Data || Size == 0) return false;
  switch (ContentTypeKind(ContentType)) {
    case TBodyKind::Text:
      return false;
    case TBodyKind::Binary:
      return true;
    case TBodyKind::Unknown:
      break;
  }
  return LooksBinary(Data, Size);
}

std::string GroupedNumber(uint64_t Value) {
  const std::string digits = std::to_string(Value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit whose remaining count is a multiple of three: "35588" has
    // five digits, so a comma precedes index 2, giving "35,588".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string BinaryBodyLine(uint64_t Size, const std::string& ContentType) {
  const std::string type = MediaType(ContentType);
  // Size 1 takes the singular "octet"; an empty or parameter-only type becomes "binary data".
  return GroupedNumber(Size) + (Size == 1 ? " octet of " : " octets of ") +
         (type.empty() ? std::string("binary data") : type);
}

// ------------------------------------------------------------------ JPEG

namespace {

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back to the
// decode call. Only trivially destructible objects live between setjmp and the jump.
struct TJpegError {
  // Pub comes first so that the jpeg_error_mgr pointer libjpeg holds in cinfo->err can be cast
  // back to the whole TJpegError.
  jpeg_error_mgr Pub;
  std::jmp_buf Jump;
  char Message[JMSG_LENGTH_MAX];
};

void JpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<TJpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->Message);
  std::longjmp(err->Jump, 1);
}

// Warnings (corrupt or truncated data, which libjpeg would paint grey) are fatal here too:
// a damaged tile is reported instead of drawn.
void JpegEmitMessage(j_common_ptr cinfo, int msg_level) {
  // In libjpeg a level of -1 is a warning; levels 0 and above are trace messages and are dropped.
  if (msg_level < 0) JpegErrorExit(cinfo);
}

// Fills *aImage; false with aErr->Message set on failure.
bool DecodeInto(jpeg_decompress_struct* cinfo, TJpegError* aErr, const uint8_t* aData,
                size_t aSize, int aScaleDenom, QImage* aImage) {
  // setjmp returns nonzero when JpegErrorExit jumps back, with Message already filled in.
  if (setjmp(aErr->Jump)) return false;
  jpeg_mem_src(cinfo, aData, static_cast<unsigned long>(aSize));
  jpeg_read_header(cinfo, TRUE);
  // Checked after the header and before jpeg_start_decompress, so an oversized picture is refused
  // before any output buffer exists.
  if (cinfo->image_width > static_cast<JDIMENSION>(MaxJpegSide) ||
      cinfo->image_height > static_cast<JDIMENSION>(MaxJpegSide)) {
    std::snprintf(aErr->Message, sizeof aErr->Message, "Picture too large (%ux%u)",
                  cinfo->image_width, cinfo->image_height);
    return false;
  }
  // libjpeg scales while decoding by scale_num/scale_denom; the denominator was checked to be 1,
  // 2, 4 or 8 by DecodeJpeg.
  cinfo->scale_num = 1;
  cinfo->scale_denom = static_cast<unsigned>(aScaleDenom);
  // RGB output gives three octets per pixel, matching Format_RGB888, so rows can be read straight
  // into the image.
  cinfo->out_color_space = JCS_RGB;
  jpeg_start_decompress(cinfo);
  *aImage = QImage(static_cast<int>(cinfo->output_width), static_cast<int>(cinfo->output_height),
                   QImage::Format_RGB888);
  // A null image means the pixel memory could not be allocated; libjpeg is still cleaned up by the
  // caller.
  if (aImage->isNull()) {
    std::snprintf(aErr->Message, sizeof aErr->Message, "Out of memory for the picture");
    return false;
  }
  while (cinfo->output_scanline < cinfo->output_height) {
    // Each call writes one decoded row directly into the image's own scan line at output_scanline,
    // which libjpeg then advances.
    JSAMPROW row = aImage->scanLine(static_cast<int>(cinfo->output_scanline));
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

}  // namespace

QImage DecodeJpeg(const uint8_t* aData, size_t aSize, int aScaleDenom) {
  // Any other denominator is refused here, before libjpeg is touched.
  if (aScaleDenom != 1 && aScaleDenom != 2 && aScaleDenom != 4 && aScaleDenom != 8)
    throw EJpegError("Unsupported JPEG scale 1/" + std::to_string(aScaleDenom));
  if (!aData || aSize == 0) throw EJpegError("Empty picture");
  jpeg_decompress_struct cinfo;
  TJpegError err;
  err.Message[0] = '\0';
  // The error manager is set before jpeg_create_decompress, as libjpeg requires; the two handlers
  // then replace its exit-the-process and print defaults.
  cinfo.err = jpeg_std_error(&err.Pub);
  err.Pub.error_exit = JpegErrorExit;
  err.Pub.emit_message = JpegEmitMessage;
  jpeg_create_decompress(&cinfo);
  QImage image;
  const bool ok = DecodeInto(&cinfo, &err, aData, aSize, aScaleDenom, &image);
  // Runs on success and failure alike, including after a longjmp out of libjpeg.
  jpeg_destroy_decompress(&cinfo);
  if (!ok) throw EJpegError(std::string("JPEG: ") + err.Message);
  return image;
}
