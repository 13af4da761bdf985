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
  if (Config.CAFile.empty()) return;
  Client.TLSOptions()->SetRootCertFile(Config.CAFile);
  Client.TLSOptions()->SetVerifyCertificate(true);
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
struct TJpegError {
  jpeg_error_mgr Manager;
  std::jmp_buf Jump;
  char Message[JMSG_LENGTH_MAX];
};

void JpegErrorExit(j_common_ptr Info) {
  auto* e = reinterpret_cast<TJpegError*>(Info->err);
  (*Info->err->format_message)(Info, e->Message);
  std::longjmp(e->Jump, 1);
}

void JpegSilence(j_common_ptr) {}

// Everything the decoder touches lives here, on the heap, so that nothing on the stack
// changes between setjmp and a longjmp back to it.
struct TJpegJob {
  jpeg_decompress_struct Info;
  TJpegError Error;
  unsigned char* Pixels = nullptr;
  int Width = 0, Height = 0;
};

// False with Job.Error.Message filled when libjpeg gave up.
bool RunJpegDecoder(TJpegJob& Job, const uint8_t* Data, size_t Size, int ScaleDenom) {
  Job.Info.err = jpeg_std_error(&Job.Error.Manager);
  Job.Error.Manager.error_exit = JpegErrorExit;
  Job.Error.Manager.output_message = JpegSilence;
  if (setjmp(Job.Error.Jump)) {
    jpeg_destroy_decompress(&Job.Info);
    return false;
  }
  jpeg_create_decompress(&Job.Info);
  jpeg_mem_src(&Job.Info, Data, static_cast<unsigned long>(Size));
  jpeg_read_header(&Job.Info, TRUE);
  Job.Info.out_color_space = JCS_RGB;
  Job.Info.scale_num = 1;
  Job.Info.scale_denom = static_cast<unsigned>(ScaleDenom);
  jpeg_start_decompress(&Job.Info);
  Job.Width = static_cast<int>(Job.Info.output_width);
  Job.Height = static_cast<int>(Job.Info.output_height);
  const size_t stride = static_cast<size_t>(Job.Width) * 3;
  Job.Pixels = static_cast<unsigned char*>(std::malloc(stride * static_cast<size_t>(Job.Height) + 1));
  if (!Job.Pixels) {
    std::snprintf(Job.Error.Message, sizeof Job.Error.Message, "Out of memory for the picture");
    jpeg_destroy_decompress(&Job.Info);
    return false;
  }
  while (Job.Info.output_scanline < Job.Info.output_height) {
    JSAMPROW row = Job.Pixels + stride * Job.Info.output_scanline;
    jpeg_read_scanlines(&Job.Info, &row, 1);
  }
  jpeg_finish_decompress(&Job.Info);
  jpeg_destroy_decompress(&Job.Info);
  return true;
}
}  // namespace

QImage DecodeJpeg(const uint8_t* Data, size_t Size, int ScaleDenom) {
  if (ScaleDenom != 1 && ScaleDenom != 2 && ScaleDenom != 4 && ScaleDenom != 8)
    throw std::invalid_argument("JPEG scale must be 1, 2, 4 or 8");
  if (!Data || Size == 0) throw std::runtime_error("Empty JPEG data");
  auto job = std::make_unique<TJpegJob>();
  const bool ok = RunJpegDecoder(*job, Data, Size, ScaleDenom);
  std::unique_ptr<unsigned char, decltype(&std::free)> pixels(job->Pixels, &std::free);
  if (!ok) throw std::runtime_error(std::string("JPEG: ") + job->Error.Message);
  QImage image(job->Width, job->Height, QImage::Format_RGB888);
  const size_t stride = static_cast<size_t>(job->Width) * 3;
  for (int y = 0; y < job->Height; ++y)
    std::memcpy(image.scanLine(y), pixels.get() + stride * static_cast<size_t>(y), stride);
  return image;
}
