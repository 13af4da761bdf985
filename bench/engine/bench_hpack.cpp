// HPACK decoding and encoding over the hpack-test-case corpus, with libnghttp2's inflater and
// deflater run on the same blocks in the same run. After the run the ratios of the
// wire-input rates (halyard / nghttp2) are printed; with --benchmark_repetitions the
// medians are used.
#include <benchmark/benchmark.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "http2/engine/qelHTTP2_HPACK.h"

namespace {

// One corpus case: an optional table-size change applied before decoding, the encoded header
// block, and the header list that block should decode to.
struct TCase {
  std::optional<int32_t> TableSize;
  TIdBytes Wire;
  std::vector<std::pair<std::string, std::string>> Headers;
};
using TStory = std::vector<TCase>;

TIdBytes FromHex(const std::string& hex) {
  // Two hex digits make one output byte, and an odd trailing digit is dropped. For example, "0a1"
  // gives the single byte 0x0a.
  TIdBytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::stoi(hex.substr(2 * i, 2), nullptr, 16);
  return out;
}

// Every story of the given corpus folders (all folders with wire data when empty).
std::vector<TStory> LoadStories(const std::vector<std::string>& folders) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  const fs::path root(HALYARD_HPACK_CORPUS);
  // With no corpus directory every loader returns no stories, and each benchmark then ends with
  // SkipWithError instead of timing nothing.
  if (!fs::is_directory(root)) return {};
  for (const auto& dir : fs::directory_iterator(root)) {
    const std::string name = dir.path().filename().string();
    // raw-data is left out even when folders is empty.
    if (!dir.is_directory() || name == "raw-data") continue;
    if (!folders.empty() && std::find(folders.begin(), folders.end(), name) == folders.end())
      continue;
    for (const auto& f : fs::directory_iterator(dir.path()))
      if (f.path().extension() == ".json") files.push_back(f.path());
  }
  // directory_iterator order is unspecified, so the files are sorted to run the stories in the
  // same order on every machine.
  std::sort(files.begin(), files.end());
  std::vector<TStory> stories;
  for (const auto& file : files) {
    std::ifstream in(file);
    const auto doc = nlohmann::json::parse(in);
    TStory story;
    for (const auto& c : doc["cases"]) {
      TCase tc;
      // A null table size counts the same as a missing one.
      if (c.contains("header_table_size") && !c["header_table_size"].is_null())
        tc.TableSize = c["header_table_size"].get<int32_t>();
      tc.Wire = FromHex(c["wire"].get<std::string>());
      for (const auto& h : c["headers"])
        tc.Headers.emplace_back(h.begin().key(), h.begin().value().get<std::string>());
      story.push_back(std::move(tc));
    }
    stories.push_back(std::move(story));
  }
  return stories;
}

const std::vector<TStory>& AllStories() {
  // The stories are loaded once, on first use. Each benchmark fetches them before its timed loop,
  // so JSON parsing is never timed.
  static const auto s = LoadStories({});
  return s;
}
const std::vector<TStory>& HuffmanStories() {
  static const auto s = LoadStories({"go-hpack"});
  return s;
}

int64_t WireOctets(const std::vector<TStory>& stories) {
  int64_t n = 0;
  for (const auto& s : stories)
    for (const auto& c : s) n += static_cast<int64_t>(c.Wire.size());
  return n;
}

void DecodeHalyard(benchmark::State& state, const std::vector<TStory>& stories) {
  if (stories.empty()) return state.SkipWithError("hpack-test-case corpus not found");
  // One output list is reused by every Decode call instead of being built per case.
  TStringList lines;
  for (auto _ : state)
    for (const TStory& story : stories) {
      // Each story gets a new decoder because its cases share one dynamic table in order. Carrying
      // a decoder over would decode the next story against the wrong table.
      TqelHTTP2_HPACK hpack;
      for (const TCase& c : story) {
        // The table-size change is applied before the block of the same case is decoded.
        if (c.TableSize) hpack.SetDynamicTableSizeLimit(*c.TableSize);
        hpack.Decode(c.Wire, 0, static_cast<int>(c.Wire.size()), lines);
        benchmark::DoNotOptimize(lines.Count());
      }
    }
  // The rate is in wire octets, the same count that DecodeNghttp2 uses, so the two rates can be
  // compared.
  state.SetBytesProcessed(state.iterations() * WireOctets(stories));
}

void DecodeNghttp2(benchmark::State& state, const std::vector<TStory>& stories) {
  if (stories.empty()) return state.SkipWithError("hpack-test-case corpus not found");
  for (auto _ : state)
    for (const TStory& story : stories) {
      nghttp2_hd_inflater* inflater = nullptr;
      nghttp2_hd_inflate_new(&inflater);
      for (const TCase& c : story) {
        if (c.TableSize) nghttp2_hd_inflate_change_table_size(inflater, *c.TableSize);
        const uint8_t* in = c.Wire.data();
        size_t left = c.Wire.size();
        for (;;) {
          nghttp2_nv nv;
          int flags = 0;
          // The final argument 1 marks the block as complete. The call returns the bytes it
          // consumed, which the next two lines use to advance through the input.
          const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
          if (used < 0) return state.SkipWithError("nghttp2 inflate failed");
          in += used;
          left -= used;
          if (flags & NGHTTP2_HD_INFLATE_EMIT) benchmark::DoNotOptimize(nv.valuelen);
          if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
          // Stops when nothing was emitted and no input is left, so a call that neither emits nor
          // finishes cannot loop forever.
          if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) break;
        }
        // Ends this header block before the next case's block is fed in; the inflater stays alive
        // across the whole story.
        nghttp2_hd_inflate_end_headers(inflater);
      }
      nghttp2_hd_inflate_del(inflater);
    }
  state.SetBytesProcessed(state.iterations() * WireOctets(stories));
}

void BM_DecodeCorpus_Halyard(benchmark::State& s) {
  DecodeHalyard(s, AllStories());
}
void BM_DecodeCorpus_Nghttp2(benchmark::State& s) {
  DecodeNghttp2(s, AllStories());
}
void BM_DecodeHuffmanStories_Halyard(benchmark::State& s) {
  DecodeHalyard(s, HuffmanStories());
}
void BM_DecodeHuffmanStories_Nghttp2(benchmark::State& s) {
  DecodeNghttp2(s, HuffmanStories());
}
BENCHMARK(BM_DecodeCorpus_Halyard);
BENCHMARK(BM_DecodeCorpus_Nghttp2);
BENCHMARK(BM_DecodeHuffmanStories_Halyard);
BENCHMARK(BM_DecodeHuffmanStories_Nghttp2);

// Encoding the header lists of one corpus folder's stories; rate in header octets (names and
// values) per second.
int64_t HeaderOctets(const std::vector<TStory>& stories) {
  int64_t n = 0;
  for (const auto& s : stories)
    for (const auto& c : s)
      for (const auto& [name, value] : c.Headers) n += name.size() + value.size();
  return n;
}

void BM_EncodeCorpus_Halyard(benchmark::State& state) {
  const auto& stories = HuffmanStories();
  if (stories.empty()) return state.SkipWithError("hpack-test-case corpus not found");
  // Header lists are converted into table entries before the timed loop, so only encoding is
  // measured.
  std::vector<std::vector<std::vector<TqelHTTP2_TableEntry>>> lists;
  for (const auto& s : stories) {
    lists.emplace_back();
    for (const auto& c : s) {
      lists.back().emplace_back();
      for (const auto& [n, v] : c.Headers) lists.back().back().emplace_back(n, v);
    }
  }
  TIdBytes out;
  for (auto _ : state)
    for (const auto& story : lists) {
      TqelHTTP2_HPACK hpack;
      int used = 0, count = 0;
      for (const auto& fields : story) hpack.Encode(out, 0, fields, used, count);
      benchmark::DoNotOptimize(used);
    }
  // The rate is in header name and value octets, not in encoded output, so it is not comparable
  // with the decode rates.
  state.SetBytesProcessed(state.iterations() * HeaderOctets(stories));
}
BENCHMARK(BM_EncodeCorpus_Halyard);

void BM_EncodeCorpus_Nghttp2(benchmark::State& state) {
  const auto& stories = HuffmanStories();
  if (stories.empty()) return state.SkipWithError("hpack-test-case corpus not found");
  std::vector<std::vector<std::vector<nghttp2_nv>>> lists;
  for (const auto& s : stories) {
    lists.emplace_back();
    for (const auto& c : s) {
      lists.back().emplace_back();
      for (const auto& [n, v] : c.Headers)
        lists.back().back().push_back(
            {(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
  }
  // A single 1 MiB output buffer is reused by every deflate call.
  std::vector<uint8_t> out(1 << 20);
  for (auto _ : state)
    for (const auto& story : lists) {
      nghttp2_hd_deflater* deflater = nullptr;
      // Each story gets a new deflater with a 4096-octet dynamic table limit, the HPACK default.
      nghttp2_hd_deflate_new(&deflater, 4096);
      for (const auto& nva : story)
        benchmark::DoNotOptimize(
            nghttp2_hd_deflate_hd(deflater, out.data(), out.size(), nva.data(), nva.size()));
      nghttp2_hd_deflate_del(deflater);
    }
  state.SetBytesProcessed(state.iterations() * HeaderOctets(stories));
}
BENCHMARK(BM_EncodeCorpus_Nghttp2);

// Huffman coding alone, over every header name and value of the corpus.
std::vector<std::string> CorpusStrings() {
  std::vector<std::string> out;
  for (const auto& s : HuffmanStories())
    for (const auto& c : s)
      for (const auto& [n, v] : c.Headers) out.push_back(n), out.push_back(v);
  return out;
}

void BM_HuffmanEncode(benchmark::State& state) {
  const auto strings = CorpusStrings();
  int64_t octets = 0;
  for (const auto& s : strings) octets += s.size();
  // One 64 KiB output buffer is reused for every string.
  std::vector<uint8_t> out(1 << 16);
  for (auto _ : state)
    for (const auto& s : strings)
      benchmark::DoNotOptimize(
          HuffmanEncode(out.data(), reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  state.SetBytesProcessed(state.iterations() * octets);
}
BENCHMARK(BM_HuffmanEncode);

// Rate in coded octets per second.
void BM_HuffmanDecode(benchmark::State& state) {
  std::vector<TIdBytes> coded;
  int64_t octets = 0;
  for (const auto& s : CorpusStrings()) {
    // GetHuffmanLength sizes each buffer exactly. The rate here therefore counts coded octets,
    // which differ from BM_HuffmanEncode's plain octets.
    TIdBytes c(GetHuffmanLength(s));
    HuffmanEncode(c.data(), reinterpret_cast<const uint8_t*>(s.data()), s.size());
    octets += c.size();
    coded.push_back(std::move(c));
  }
  std::string out;
  for (auto _ : state)
    for (const auto& c : coded) {
      out.clear();
      HuffmanDecode(c.data(), c.size(), out);
      benchmark::DoNotOptimize(out.data());
    }
  state.SetBytesProcessed(state.iterations() * octets);
}
BENCHMARK(BM_HuffmanDecode);

// Keeps the bytes-per-second of every run (the median when repetitions are aggregated).
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      // Runs that errored, such as a skipped benchmark, or that report no bytes rate are left out.
      if (it == r.counters.end() || r.error_occurred) continue;
      const std::string name = r.run_name.function_name;
      // With repetitions, each repetition overwrites Last and the aggregated median goes to
      // Median. Only the median aggregate is kept.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        Median[name] = it->second.value;
      else if (r.run_type == Run::RT_Iteration)
        Last[name] = it->second.value;
    }
    // The usual console table is still printed after the rates are recorded.
    ConsoleReporter::ReportRuns(runs);
  }
  double Rate(const std::string& name) const {
    // Prefers the median, then the last iteration run, and falls back to 0 when the benchmark
    // never reported.
    if (auto it = Median.find(name); it != Median.end()) return it->second;
    auto it = Last.find(name);
    return it == Last.end() ? 0 : it->second;
  }
  std::map<std::string, double> Median, Last;
};

void PrintRatio(const TRatioReporter& r, const char* what, const std::string& ours,
                const std::string& peer) {
  const double a = r.Rate(ours), b = r.Rate(peer);
  // If either side has no rate (skipped, errored or filtered out), no line is printed.
  if (a <= 0 || b <= 0) return;
  // A ratio above 1 means halyard processed more octets per second. For example, 300 MB/s against
  // 200 MB/s prints 1.50.
  std::printf("%s: halyard %.1f MB/s, nghttp2 %.1f MB/s, ratio %.2f\n", what, a / 1e6, b / 1e6,
              a / b);
}

}  // namespace

int main(int argc, char** argv) {
  // Consumes the benchmark flags such as --benchmark_repetitions and --benchmark_filter before any
  // run starts.
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "decode corpus (wire octets)", "BM_DecodeCorpus_Halyard",
             "BM_DecodeCorpus_Nghttp2");
  PrintRatio(reporter, "decode go-hpack, all Huffman (wire octets)",
             "BM_DecodeHuffmanStories_Halyard", "BM_DecodeHuffmanStories_Nghttp2");
  PrintRatio(reporter, "encode go-hpack header lists (header octets)", "BM_EncodeCorpus_Halyard",
             "BM_EncodeCorpus_Nghttp2");
  benchmark::Shutdown();
  return 0;
}
