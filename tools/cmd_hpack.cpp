// halyard hpack inflate|deflate: HPACK over the story files of the hpack-test-case corpus.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "http2/engine/qelHTTP2_HPACK.h"
#include "tools/Command.h"

namespace {

using json = nlohmann::ordered_json;
using THeaderList = std::vector<std::pair<std::string, std::string>>;

// Usage text shown for the hpack command; the inflate and deflate handlers below implement what it
// describes.
const char kUsage[] =
    "usage: halyard hpack inflate [--print] [--repeat N] FILE...\n"
    "       halyard hpack deflate [--huffman never|always|ifsmaller] [--table-size N]\n"
    "                             [-o DIR] FILE...\n"
    "  inflate  decodes each story (one context per story), compares with its headers and\n"
    "           prints one line per story; --print writes the decoded stories as JSON;\n"
    "           --repeat N times N decodings of everything and prints the input rate\n"
    "  deflate  encodes each story's header lists (one context per story) and writes the\n"
    "           story with new wire values: to standard output for one file, or into DIR\n";

// One case of a story. Seqno is the case's position unless the file gives one, TableSize is set
// only by a non-null "header_table_size", Wire holds the encoded block (left empty by deflate) and
// Headers the expected list in order.
struct TCase {
  long Seqno = 0;
  std::optional<int32_t> TableSize;
  TIdBytes Wire;
  THeaderList Headers;
};

struct TStory {
  std::string File;
  std::vector<TCase> Cases;
};

// A story that cannot be used; the message names the file and, where known, the case.
HALYARD_DECLARE_EXCEPTION(EStoryError, Exception);

// Each pair of hex digits becomes one byte, high nibble first, in either letter case: "1F" gives
// 0x1f. An odd length is rejected before any byte is built, and an empty string yields no bytes.
TIdBytes HexToBytes(const std::string& hex, const std::string& where) {
  if (hex.size() % 2 != 0) throw EStoryError(where + ": wire has an odd number of hex digits");
  TIdBytes out(hex.size() / 2);
  auto nibble = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw EStoryError(where + ": wire holds a character that is not a hex digit");
  };
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

// Always writes two lowercase digits per byte, so HexToBytes gives back the same bytes it was
// handed.
std::string BytesToHex(const TIdBytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Returns a reference into the object rather than a copy; a missing member becomes an EStoryError
// that names where.
const json& Field(const json& object, const char* name, const std::string& where) {
  auto it = object.find(name);
  if (it == object.end()) throw EStoryError(where + ": missing field \"" + name + "\"");
  return *it;
}

// Each header must be a JSON object with exactly one member whose value is text. The list keeps
// file order and repeated names, since HPACK output is compared position by position.
THeaderList ParseHeaders(const json& headers, const std::string& where) {
  if (!headers.is_array()) throw EStoryError(where + ": \"headers\" is not a list");
  THeaderList list;
  for (const json& h : headers) {
    if (!h.is_object() || h.size() != 1 || !h.begin().value().is_string())
      throw EStoryError(where + ": a header is not an object with one text value");
    list.emplace_back(h.begin().key(), h.begin().value().get<std::string>());
  }
  return list;
}

// Parses one case. needWire is false for deflate, which re-encodes the headers and never reads the
// old wire.
TCase ParseCase(const json& c, size_t index, const std::string& file, bool needWire) {
  std::string where = file + ": case " + std::to_string(index);
  if (!c.is_object()) throw EStoryError(where + ": not an object");
  TCase result;
  // raw-data stories number their cases only by position
  result.Seqno = static_cast<long>(index);
  if (auto it = c.find("seqno"); it != c.end()) {
    if (!it->is_number_integer()) throw EStoryError(where + ": \"seqno\" is not a number");
    result.Seqno = it->get<long>();
  }
  where = file + ": seqno " + std::to_string(result.Seqno);
  // A null size counts as absent. The size must be a non-negative integer no larger than
  // 2147483647 so that get<int32_t> cannot overflow: 4096 passes, while -1 fails the unsigned
  // test.
  if (auto it = c.find("header_table_size"); it != c.end() && !it->is_null()) {
    if (!it->is_number_unsigned() || it->get<uint64_t>() > 2147483647u)
      throw EStoryError(where + ": \"header_table_size\" is not a valid size");
    result.TableSize = it->get<int32_t>();
  }
  if (needWire) {
    const json& wire = Field(c, "wire", where);
    if (!wire.is_string()) throw EStoryError(where + ": \"wire\" is not text");
    result.Wire = HexToBytes(wire.get<std::string>(), where);
  }
  result.Headers = ParseHeaders(Field(c, "headers", where), where);
  return result;
}

// The first bad case throws and discards the whole story. JSON parse errors are rethrown as
// EStoryError carrying the file name.
TStory LoadStory(const std::string& file, bool needWire) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw EStoryError(file + ": cannot be read");
  json doc;
  try {
    doc = json::parse(in);
  } catch (const json::exception& e) {
    throw EStoryError(file + ": not valid JSON (" + e.what() + ")");
  }
  if (!doc.is_object()) throw EStoryError(file + ": not a JSON object");
  const json& cases = Field(doc, "cases", file);
  if (!cases.is_array()) throw EStoryError(file + ": \"cases\" is not a list");
  TStory story{file, {}};
  for (size_t i = 0; i < cases.size(); ++i)
    story.Cases.push_back(ParseCase(cases[i], i, file, needWire));
  return story;
}

// Decodes one case with the story's context into lines "name=value".
void DecodeCase(TqelHTTP2_HPACK& hpack, const TCase& c, TStringList& lines) {
  // The size limit is applied to the story's shared context before its block is decoded, as HPACK
  // orders a table size update ahead of the fields.
  if (c.TableSize) hpack.SetDynamicTableSizeLimit(*c.TableSize);
  hpack.Decode(c.Wire, 0, static_cast<int>(c.Wire.size()), lines);
}

// Splits at the first '=' only, so ":path=/a=b" shows as ":path: /a=b"; a line without '=' is
// returned unchanged.
std::string Shown(const std::string& line) {
  const size_t eq = line.find('=');
  return eq == std::string::npos ? line : line.substr(0, eq) + ": " + line.substr(eq + 1);
}

// Empty when the decoded lines equal the expected headers, else the first difference.
std::string Compare(const TStringList& lines, const THeaderList& expected) {
  // Walks the longer of the two lists, padding the shorter side with "". With 3 expected and 2
  // decoded headers, i = 2 gives got = "" past the decoded end, so it is reported as missing.
  const size_t n = std::max<size_t>(lines.Count(), expected.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string want =
        i < expected.size() ? expected[i].first + "=" + expected[i].second : std::string();
    const std::string got = i < static_cast<size_t>(lines.Count()) ? lines[i] : std::string();
    if (want == got) continue;
    // Past the expected list, any difference is an extra decoded header.
    if (i >= expected.size())
      return "header " + std::to_string(i) + ": unexpected \"" + Shown(got) + "\"";
    if (got.empty() && i >= static_cast<size_t>(lines.Count()))
      return "header " + std::to_string(i) + ": missing \"" + Shown(want) + "\"";
    return "header " + std::to_string(i) + ": expected \"" + Shown(want) + "\", got \"" +
           Shown(got) + "\"";
  }
  return {};
}

// Checks one story; returns the line to print ("ok" or the first failure).
std::string CheckStory(const TStory& story, json* printed) {
  // One decoder per story: its dynamic table carries over from each case to the next, so the cases
  // must be decoded in file order and cannot be checked on their own.
  TqelHTTP2_HPACK hpack;
  TStringList lines;
  json cases = json::array();
  for (const TCase& c : story.Cases) {
    try {
      DecodeCase(hpack, c, lines);
    } catch (const std::exception& e) {
      return "seqno " + std::to_string(c.Seqno) + ": " + e.what();
    }
    // In print mode no comparison is made; the output holds the decoded headers, not the expected
    // ones.
    if (printed) {
      json headers = json::array();
      for (const std::string& line : lines) {
        const size_t eq = line.find('=');
        headers.push_back({{line.substr(0, eq), line.substr(eq + 1)}});
      }
      json out = {{"seqno", c.Seqno}};
      if (c.TableSize) out["header_table_size"] = *c.TableSize;
      out["wire"] = BytesToHex(c.Wire);
      out["headers"] = std::move(headers);
      cases.push_back(std::move(out));
    } else if (std::string diff = Compare(lines, c.Headers); !diff.empty()) {
      return "seqno " + std::to_string(c.Seqno) + ": " + diff;
    }
  }
  // The JSON is filled in only after every case has decoded, so a story that fails prints nothing.
  if (printed) *printed = {{"cases", std::move(cases)}};
  return "ok";
}

// Octets and blocks are counted once. Each repetition builds a fresh decoder per story, because
// reusing a context would start the next pass with a table the wire does not expect.
void TimeDecoding(const std::vector<TStory>& stories, long repeat) {
  size_t octets = 0, blocks = 0;
  for (const TStory& s : stories)
    for (const TCase& c : s.Cases) octets += c.Wire.size(), ++blocks;
  TStringList lines;
  const auto start = std::chrono::steady_clock::now();
  for (long r = 0; r < repeat; ++r)
    for (const TStory& s : stories) {
      TqelHTTP2_HPACK hpack;
      for (const TCase& c : s.Cases) DecodeCase(hpack, c, lines);
    }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ostringstream line;
  line.precision(3);
  line << std::fixed << "decoded " << blocks << " blocks (" << octets << " octets) " << repeat
       << " times in " << secs
       << " s: " << (secs > 0 ? static_cast<double>(octets) * repeat / secs / 1e6 : 0.0) << " MB/s";
  std::cout << line.str() << "\n";
}

int RunInflate(const std::vector<std::string>& args) {
  bool print = false;
  // Zero means no timing run.
  long repeat = 0;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--print")
      print = true;
    else if (args[i] == "--repeat")
      repeat = ParseCount(args[i], OptionValue(args, i));
    else if (args[i].starts_with("-"))
      throw EUsageError("unknown option " + args[i]);
    else
      files.push_back(args[i]);
  }
  if (files.empty()) throw EUsageError("inflate needs at least one story file");
  int status = 0;
  std::vector<TStory> stories;
  for (const std::string& file : files) {
    try {
      TStory story = LoadStory(file, true);
      json printed;
      const std::string result = CheckStory(story, print ? &printed : nullptr);
      // Any story that is not "ok" makes the exit status 1.
      if (result != "ok") status = 1;
      // With --print, good stories go to stdout as JSON and failures go to stderr. Without it,
      // every story's result line goes to stdout.
      if (print && result == "ok")
        std::cout << printed.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
      else if (!print || result != "ok")
        (print ? std::cerr : std::cout) << file << ": " << result << "\n";
      // Failed stories are kept as well, but timing runs only when every story passed, so a failed
      // story never reaches TimeDecoding.
      stories.push_back(std::move(story));
    } catch (const EStoryError& e) {
      std::cout << e.Message() << "\n";
      status = 1;
    }
  }
  // Timing comes after all checks, so a decode error cannot surface inside the timed loop.
  if (repeat > 0 && status == 0) TimeDecoding(stories, repeat);
  return status;
}

TqelHPackHuffmanStrategy ParseStrategy(const std::string& text) {
  if (text == "never") return h2huNever;
  if (text == "always") return h2huAlways;
  if (text == "ifsmaller") return h2huIfSmaller;
  throw EUsageError("--huffman takes never, always or ifsmaller, not \"" + text + "\"");
}

// The encoder's Huffman strategy and table size are set once, before the first case; the dynamic
// table then carries across the story's cases.
json EncodeStory(const TStory& story, TqelHPackHuffmanStrategy strategy, int32_t tableSize) {
  TqelHTTP2_HPACK hpack;
  hpack.SetHuffmanStrategy(strategy);
  hpack.SetDynamicTableSize(tableSize);
  json cases = json::array();
  std::vector<TqelHTTP2_TableEntry> fields;
  TIdBytes wire;
  for (const TCase& c : story.Cases) {
    fields.clear();
    for (const auto& [name, value] : c.Headers) fields.emplace_back(name, value);
    int used = 0, count = 0;
    hpack.Encode(wire, 0, fields, used, count);
    json out = {{"seqno", c.Seqno}};
    // Only the first case records the table size, which inflate applies to its context before
    // decoding that first block.
    if (cases.empty()) out["header_table_size"] = tableSize;
    out["wire"] = BytesToHex(wire);
    json headers = json::array();
    for (const auto& [name, value] : c.Headers) headers.push_back({{name, value}});
    out["headers"] = std::move(headers);
    cases.push_back(std::move(out));
  }
  // The output story keeps the input's seqnos and headers, replacing only the wire values.
  return {{"description", "Encoded by halyard hpack deflate."}, {"cases", std::move(cases)}};
}

int RunDeflate(const std::vector<std::string>& args) {
  TqelHPackHuffmanStrategy strategy = h2huIfSmaller;
  long tableSize = 4096;
  std::string outDir;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--huffman")
      strategy = ParseStrategy(OptionValue(args, i));
    else if (args[i] == "--table-size")
      tableSize = ParseCount(args[i], OptionValue(args, i));
    else if (args[i] == "-o")
      outDir = OptionValue(args, i);
    else if (args[i].starts_with("-"))
      throw EUsageError("unknown option " + args[i]);
    else
      files.push_back(args[i]);
  }
  if (files.empty()) throw EUsageError("deflate needs at least one story file");
  // Several outputs written to stdout would run together as separate JSON documents, so more than
  // one file requires -o.
  if (files.size() > 1 && outDir.empty())
    throw EUsageError("deflate writes several stories only into a folder given with -o DIR");
  // This bound keeps the later cast to int32_t exact.
  if (tableSize > 2147483647) throw EUsageError("--table-size is too large");
  int status = 0;
  for (const std::string& file : files) {
    try {
      const json out =
          EncodeStory(LoadStory(file, false), strategy, static_cast<int32_t>(tableSize));
      const std::string text = out.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
      if (outDir.empty()) {
        std::cout << text;
        continue;
      }
      // Each output keeps its input's file name inside DIR.
      const auto target = std::filesystem::path(outDir) / std::filesystem::path(file).filename();
      std::ofstream f(target, std::ios::binary);
      // A file that failed to open also fails this write, so both cases are reported through the
      // same error.
      if (!(f << text)) throw EStoryError(target.string() + ": cannot be written");
    } catch (const EStoryError& e) {
      std::cerr << e.Message() << "\n";
      status = 1;
    }
  }
  return status;
}

// The first argument picks the subcommand, and the remaining arguments are passed on to it.
int RunHpack(const std::vector<std::string>& args) {
  if (args.empty()) throw EUsageError("missing subcommand (inflate or deflate)");
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "inflate") return RunInflate(rest);
  if (args[0] == "deflate") return RunDeflate(rest);
  throw EUsageError("unknown subcommand \"" + args[0] + "\"");
}

// Built during static initialisation, which registers the hpack command before any command runs.
const THalyardCommandRegistration registration(
    {"hpack", "HPACK inflate/deflate over hpack-test-case story files", kUsage, RunHpack});

}  // namespace
