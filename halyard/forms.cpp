// Query strings, url-encoded forms and multipart/form-data bodies whose file parts are read
// from disk as they are sent.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

#include "halyard/halyard.hpp"

namespace halyard {

// Keeps only the unreserved characters letters, digits, '-', '.', '_' and '~'. Every other octet
// becomes %XX in upper-case hex, so "a b/" gives "a%20b%2F" (a space is not turned into '+').
std::string url_encode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto o = static_cast<unsigned char>(ch);
    const bool unreserved = (o >= 'a' && o <= 'z') || (o >= 'A' && o <= 'Z') ||
                            (o >= '0' && o <= '9') || ch == '-' || ch == '.' || ch == '_' ||
                            ch == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      // High nibble, then low nibble: '/' is 0x2F, giving '2' then 'F'.
      out += kHex[o >> 4];
      out += kHex[o & 15];
    }
  }
  return out;
}

std::string form_urlencoded(const Params& fields) {
  std::string out;
  for (const auto& [name, value] : fields)
    out += (out.empty() ? "" : "&") + url_encode(name) + "=" + url_encode(value);
  return out;
}

// Text of the body (delimiters, part heads, values) or one file's content.
struct Multipart::Piece {
  // Sent exactly as it is, with CRLFs and delimiters already in place.
  std::string Text;
  std::filesystem::path File;  // empty: Text
  long long Size = 0;          // the file's size, or -1 when it is not a regular file
};

namespace {

// A name, filename or type goes between quotes in a part's head: it must not end them.
void CheckPartText(const std::string& aWhat, const std::string& aText) {
  // The string is built with an explicit length of 4 because a plain literal would end at the NUL
  // and leave it out of the set.
  if (aText.find_first_of(std::string("\r\n\"\0", 4)) != std::string::npos)
    throw Error(errc::bad_argument, "Form part " + aWhat + " \"" + aText +
                                        "\" refused: it holds CR, LF, NUL or a double quote.");
}

std::string RandomBoundary() {
  static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::random_device seed;
  std::mt19937 random(seed());
  // sizeof counts the terminating NUL, so the top index is 61, the last letter.
  std::uniform_int_distribution<int> pick(0, sizeof(kChars) - 2);
  std::string b(24, '-');
  // 24 dashes followed by 22 random letters and digits: a boundary of 46 characters.
  for (int i = 0; i < 22; ++i) b += kChars[pick(random)];
  return b;
}

// Reading a Multipart's pieces in order; the open file is closed at the end or a rewind.
struct TPartReader {
  // Shared with the Multipart, so each reader made by body() walks the same pieces without copying
  // them.
  std::shared_ptr<const std::vector<Multipart::Piece>> Pieces;
  size_t Index = 0;
  long long Offset = 0;  // within the current piece
  FILE* File = nullptr;
  ~TPartReader() { Close(); }
  void Close() {
    if (File) std::fclose(File);
    File = nullptr;
  }
  size_t Read(char* aBuffer, size_t aSize);
};

// Fills the buffer across as many pieces as it needs. It returns less than aSize only once every
// piece is read, and 0 after that.
size_t TPartReader::Read(char* aBuffer, size_t aSize) {
  size_t got = 0;
  while (got < aSize && Index < Pieces->size()) {
    const Multipart::Piece& p = (*Pieces)[Index];
    if (p.File.empty()) {
      const size_t n = std::min(aSize - got, p.Text.size() - static_cast<size_t>(Offset));
      std::memcpy(aBuffer + got, p.Text.data() + Offset, n);
      got += n;
      Offset += static_cast<long long>(n);
      // The text piece is not finished only when the buffer filled, and then the loop condition
      // ends the call.
      if (static_cast<size_t>(Offset) < p.Text.size()) continue;
    } else {
      // The file is opened on the first read of its piece and stays open across calls until the
      // piece ends.
      if (!File && !(File = std::fopen(p.File.c_str(), "rb")))
        throw std::runtime_error("Failed to open/read local data from file " + p.File.string());
      size_t want = aSize - got;
      // A regular file is read only up to its stat size, so the body matches the size announced.
      // With Size 10, Offset 6 and room for 100, want becomes 4.
      if (p.Size >= 0) want = static_cast<size_t>(std::min<long long>(want, p.Size - Offset));
      const size_t n = want ? std::fread(aBuffer + got, 1, want, File) : 0;
      got += n;
      Offset += static_cast<long long>(n);
      // A file of unknown size (a pipe) ends at the first short read.
      const bool atEnd = p.Size >= 0 ? Offset == p.Size : n < want;
      if (p.Size >= 0 && n < want)
        throw std::runtime_error("The file " + p.File.string() +
                                 " became shorter while it was sent.");
      if (!atEnd) continue;
      // One more octet past the stat size shows whether the file grew while it was sent.
      if (p.Size >= 0 && std::fgetc(File) != EOF)
        throw std::runtime_error("The file " + p.File.string() + " grew while it was sent.");
      if (std::ferror(File)) throw std::runtime_error("Failed to read the file " + p.File.string());
      Close();
    }
    ++Index;
    Offset = 0;
  }
  return got;
}

}  // namespace

Multipart::Multipart(std::vector<FormPart> parts, std::string boundary)
    : FBoundary(boundary.empty() ? RandomBoundary() : std::move(boundary)) {
  CheckPartText("boundary", FBoundary);
  auto pieces = std::make_shared<std::vector<Piece>>();
  std::string text;
  // Text accumulates across parts, so consecutive value parts and the delimiters around them share
  // one text piece. Only file parts split it.
  for (FormPart& part : parts) {
    CheckPartText("name", part.name);
    CheckPartText("type", part.content_type);
    const bool file = !part.file.empty();
    std::string filename =
        part.filename.empty() && file ? part.file.filename().string() : part.filename;
    CheckPartText("filename", filename);
    text += "--" + FBoundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (!filename.empty()) text += "; filename=\"" + filename + "\"";
    text += "\r\n";
    std::string type =
        part.content_type.empty() && file ? "application/octet-stream" : part.content_type;
    if (!type.empty()) text += "Content-Type: " + type + "\r\n";
    text += "\r\n";
    if (!file) {
      text += part.value + "\r\n";
      continue;
    }
    // Looked at, not opened: a pipe opened and closed here would lose its writer.
    struct stat st {};
    if (::stat(part.file.c_str(), &st) != 0 || S_ISDIR(st.st_mode) ||
        ::access(part.file.c_str(), R_OK) != 0)
      throw Error(errc::read_error,
                  "Failed to open/read local data from file " + part.file.string());
    // The text so far is closed off as a piece, then the file becomes its own piece. The CRLF
    // after the file's content starts the next text piece.
    pieces->push_back({std::move(text), {}, 0});
    text.clear();
    pieces->push_back(
        {{}, part.file, S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -1});
    text = "\r\n";
  }
  text += "--" + FBoundary + "--\r\n";
  pieces->push_back({std::move(text), {}, 0});
  for (const Piece& p : *pieces) {
    const long long n = p.File.empty() ? static_cast<long long>(p.Text.size()) : p.Size;
    // Once any piece has size -1, FSize stays -1 for good: the body's total size is then unknown.
    FSize = n < 0 || FSize < 0 ? -1 : FSize + n;
  }
  FPieces = std::move(pieces);
}

std::string Multipart::content_type() const {
  return "multipart/form-data; boundary=" + FBoundary;
}

const std::string& Multipart::boundary() const {
  return FBoundary;
}

long long Multipart::size() const {
  return FSize;
}

// Each call makes a fresh reader, so producers from one Multipart read independently.
Producer Multipart::body() const {
  auto reader = std::make_shared<TPartReader>();
  reader->Pieces = FPieces;
  Producer p;
  p.size = FSize;
  p.read = [reader](char* aBuffer, std::size_t aSize) { return reader->Read(aBuffer, aSize); };
  p.rewind = [reader, streamed = FSize < 0] {
    // A body of unknown size can be rewound only before its first octet is read. Otherwise the
    // open file is closed and reading restarts at piece 0.
    if (streamed && (reader->Index > 0 || reader->Offset > 0)) return false;  // a pipe is read once
    reader->Close();
    reader->Index = 0;
    reader->Offset = 0;
    return true;
  };
  return p;
}

}  // namespace halyard
