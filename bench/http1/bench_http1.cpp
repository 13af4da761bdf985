// Content decoding against zlib's own loops: inflating an 8 MiB gzip body from memory to memory,
// and deflating it. The anchors use zlib directly: a gunzip loop appending 64 KiB pieces to a
// growing buffer, and a one-shot inflate into a buffer of the known final size (a lower bound).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>

#include "http1/IdCompressorZLib.h"

namespace {
// A JSON-like body: repeated structure with varying numbers and names.
const TIdBytes& Body() {
  // Built once, on first use, and shared by every benchmark below, so producing the 8 MiB body is
  // never inside a timed loop.
  static const TIdBytes body = [] {
    std::string s;
    uint32_t state = 7;
    // Whole records are appended until the size reaches 8 MiB, so the body ends a little past 8
    // MiB, on a record boundary.
    while (s.size() < 8u * 1024 * 1024) {
      // A fixed update from seed 7 makes the body identical on every run; `state % 100000` and
      // `state >> 20` give each record a different id and name, so the data is not trivially
      // compressible.
      state = state * 1664525u + 1013904223u;
      s += "{\"id\":" + std::to_string(state % 100000) + ",\"name\":\"item-" +
           std::to_string(state >> 20) + "\",\"tags\":[\"a\",\"b\"],\"ok\":true},\n";
    }
    return TIdBytes(s.begin(), s.end());
  }();
  return body;
}

const TIdBytes& GZipBody() {
  // Compressed once and then reused, both as input to the inflate benchmarks and for the "packed"
  // counter in Report.
  static const TIdBytes packed = [] {
    TBytesStream in(Body()), out;
    TIdCompressorZLib().CompressStream(in, out, 6, 31, 8, Z_DEFAULT_STRATEGY);
    return out.Bytes();
  }();
  return packed;
}

void Report(benchmark::State& AState) {
  // Throughput always counts the uncompressed size, for inflating and deflating alike, so the MB/s
  // figures compare directly; for example, 3 iterations report 3 * Body().size() bytes.
  AState.SetBytesProcessed(AState.iterations() * static_cast<int64_t>(Body().size()));
  AState.counters["packed"] = static_cast<double>(GZipBody().size());
}
}  // namespace

static void BM_Halyard_DecompressGZipStream(benchmark::State& state) {
  for (auto _ : state) {
    // New streams on every iteration, so each pass reads the gzip data from its start into an
    // empty output.
    TBytesStream in(GZipBody());
    TMemoryStream out;
    TIdCompressorZLib().DecompressGZipStream(in, out);
    benchmark::DoNotOptimize(out.Memory());
  }
  Report(state);
}
BENCHMARK(BM_Halyard_DecompressGZipStream)->Unit(benchmark::kMillisecond);

static void BM_Halyard_InflateStream(benchmark::State& state) {
  for (auto _ : state) {
    TBytesStream in(GZipBody());
    TMemoryStream out;
    TIdCompressorZLib().InflateStream(in, out);
    benchmark::DoNotOptimize(out.Memory());
  }
  Report(state);
}
BENCHMARK(BM_Halyard_InflateStream)->Unit(benchmark::kMillisecond);

static void BM_Zlib_GunzipAppendLoop(benchmark::State& state) {
  const TIdBytes& packed = GZipBody();
  for (auto _ : state) {
    z_stream z{};
    // A window value of 31 is 15 plus 16, which tells zlib to expect a gzip header and trailer
    // rather than a raw zlib stream.
    inflateInit2(&z, 31);
    z.next_in = const_cast<Bytef*>(packed.data());
    z.avail_in = static_cast<uInt>(packed.size());
    TIdBytes out;
    uint8_t buf[65536];
    int r = Z_OK;
    // inflate returns Z_OK while it is still making progress; Z_STREAM_END or an error ends the
    // loop. Each pass appends only the bytes written, from buf up to z.next_out.
    while (r == Z_OK) {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      r = inflate(&z, Z_NO_FLUSH);
      out.insert(out.end(), buf, z.next_out);
    }
    inflateEnd(&z);
    // Any result other than Z_STREAM_END means the stream was not fully inflated, so the figure is
    // dropped.
    if (r != Z_STREAM_END) state.SkipWithError("inflate failed");
    benchmark::DoNotOptimize(out.data());
  }
  Report(state);
}
BENCHMARK(BM_Zlib_GunzipAppendLoop)->Unit(benchmark::kMillisecond);

static void BM_Zlib_GunzipKnownSize(benchmark::State& state) {
  const TIdBytes& packed = GZipBody();
  for (auto _ : state) {
    // The output is sized to the exact uncompressed length, so a single Z_FINISH call inflates
    // everything with no growth or copying: the lower bound.
    TIdBytes out(Body().size());
    z_stream z{};
    inflateInit2(&z, 31);
    z.next_in = const_cast<Bytef*>(packed.data());
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate failed");
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  Report(state);
}
BENCHMARK(BM_Zlib_GunzipKnownSize)->Unit(benchmark::kMillisecond);

static void BM_Halyard_DeflateStream(benchmark::State& state) {
  for (auto _ : state) {
    TBytesStream in(Body());
    TMemoryStream out;
    TIdCompressorZLib().DeflateStream(in, out, 6);
    benchmark::DoNotOptimize(out.Memory());
  }
  Report(state);
}
BENCHMARK(BM_Halyard_DeflateStream)->Unit(benchmark::kMillisecond);

static void BM_Zlib_Compress2(benchmark::State& state) {
  const TIdBytes& body = Body();
  for (auto _ : state) {
    // compressBound is zlib's worst-case size, so compress2 cannot run out of room; it overwrites
    // `size` with the real length, which the resize then keeps.
    uLongf size = compressBound(body.size());
    TIdBytes out(size);
    compress2(out.data(), &size, body.data(), body.size(), 6);
    out.resize(size);
    benchmark::DoNotOptimize(out.data());
  }
  Report(state);
}
BENCHMARK(BM_Zlib_Compress2)->Unit(benchmark::kMillisecond);
