#include "app/AppSupport.h"

#include "tcp/qelTCP_Client.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

extern "C" {
#include <jpeglib.h>
}

// ------------------------------------------------------------------ configuration

namespace {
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
  std::vector<bool> given(std::size(kOptions), false);
  for (size_t i = 0; i < Args.size(); ++i) {
    std::string arg = Args[i], value;
    bool hasValue = false;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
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
    for (size_t k = 0; k < std::size(kOptions); ++k)
      if (arg == kOptions[k].Option) {
        c.*kOptions[k].Field = next();
        given[k] = known = true;
      }
    if (!known) throw std::invalid_argument("unknown option " + arg);
  }
  for (size_t k = 0; k < std::size(kOptions); ++k)
    if (!given[k])
      if (const char* v = std::getenv(kOptions[k].Variable)) c.*kOptions[k].Field = v;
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
  if (!a.empty() && a[0] == '[') {
    auto close = a.find(']');
    return close == std::string::npos ? a.substr(1) : a.substr(1, close - 1);
  }
  return a.substr(0, a.find(':'));
}

// ------------------------------------------------------------------ percent-encoding

namespace {
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

std::string Encode(const std::string& Value, const char* Keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Value.size());
  for (unsigned char c : Value) {
    if (Unreserved(c) || (c != 0 && std::strchr(Keep, c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
}  // namespace

std::string EncodePathSegment(const std::string& Value) { return Encode(Value, "!$&'()*+,;=:@"); }

std::string EncodeQueryValue(const std::string& Value) { return Encode(Value, "!$'()*,;:@/?"); }

// ------------------------------------------------------------------ JPEG

namespace {

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back to the
// decode call. Only trivially destructible objects live between setjmp and the jump.
struct TJpegError {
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
  if (msg_level < 0) JpegErrorExit(cinfo);
}

// Fills *aImage; false with aErr->Message set on failure.
bool DecodeInto(jpeg_decompress_struct* cinfo, TJpegError* aErr, const uint8_t* aData,
                size_t aSize, int aScaleDenom, QImage* aImage) {
  if (setjmp(aErr->Jump)) return false;
  jpeg_mem_src(cinfo, aData, static_cast<unsigned long>(aSize));
  jpeg_read_header(cinfo, TRUE);
  if (cinfo->image_width > static_cast<JDIMENSION>(MaxJpegSide) ||
      cinfo->image_height > static_cast<JDIMENSION>(MaxJpegSide)) {
    std::snprintf(aErr->Message, sizeof aErr->Message, "Picture too large (%ux%u)",
                  cinfo->image_width, cinfo->image_height);
    return false;
  }
  cinfo->scale_num = 1;
  cinfo->scale_denom = static_cast<unsigned>(aScaleDenom);
  cinfo->out_color_space = JCS_RGB;
  jpeg_start_decompress(cinfo);
  *aImage = QImage(static_cast<int>(cinfo->output_width), static_cast<int>(cinfo->output_height),
                   QImage::Format_RGB888);
  if (aImage->isNull()) {
    std::snprintf(aErr->Message, sizeof aErr->Message, "Out of memory for the picture");
    return false;
  }
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = aImage->scanLine(static_cast<int>(cinfo->output_scanline));
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

}  // namespace

QImage DecodeJpeg(const uint8_t* aData, size_t aSize, int aScaleDenom) {
  if (aScaleDenom != 1 && aScaleDenom != 2 && aScaleDenom != 4 && aScaleDenom != 8)
    throw EJpegError("Unsupported JPEG scale 1/" + std::to_string(aScaleDenom));
  if (!aData || aSize == 0) throw EJpegError("Empty picture");
  jpeg_decompress_struct cinfo;
  TJpegError err;
  err.Message[0] = '\0';
  cinfo.err = jpeg_std_error(&err.Pub);
  err.Pub.error_exit = JpegErrorExit;
  err.Pub.emit_message = JpegEmitMessage;
  jpeg_create_decompress(&cinfo);
  QImage image;
  const bool ok = DecodeInto(&cinfo, &err, aData, aSize, aScaleDenom, &image);
  jpeg_destroy_decompress(&cinfo);
  if (!ok) throw EJpegError(std::string("JPEG: ") + err.Message);
  return image;
}
