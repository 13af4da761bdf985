// Reading a synthetic server stream of many responses (HEADERS + DATA each) in 16 KiB reads,
// as the connection does: requests registered first, each stream released once delivered.
#include <benchmark/benchmark.h>

#include "http2/engine/qelHTTP2_Frame.h"
#include "tests/http2/engine/FakePeer.h"

namespace {

constexpr int kResponses = 1000;

TIdBytes ServerStream(int bodySize) {
  TFakePeer peer;
  for (int i = 0; i < kResponses; ++i) {
    // Response i goes on the odd, client-initiated stream 2i+1, so 0 maps to 1 and 999 to 1999.
    // BM_ReadResponses registers exactly these numbers.
    const uint32_t stream = 2 * i + 1;
    peer.Headers(stream,
                 {{":status", "200"},
                  {"content-type", "image/jpeg"},
                  {"content-length", std::to_string(bodySize)},
                  {"date", "Sat, 12 Dec 2026 19:20:00 GMT"},
                  {"server", "bench"},
                  {"x-tile", std::to_string(i)}},
                 false);
    // Every body byte is the response index cut down to a byte. Bodies of the same size therefore
    // differ from one response to the next.
    peer.Data(stream, TIdBytes(bodySize, static_cast<uint8_t>(i)), true);
  }
  return peer.Bytes();
}

void BM_ReadResponses(benchmark::State& state) {
  const TIdBytes input = ServerStream(static_cast<int>(state.range(0)));
  const TqelHTTP2Request request;
  constexpr size_t kRead = 16384;
  int64_t responses = 0;
  for (auto _ : state) {
    // A fresh engine is built on each iteration, so it starts with no registered streams. Its
    // setup and the 1000 registrations are timed together with the reads.
    TqelHTTP2_Frame engine;
    engine.SetFrameRole(h2frServer);
    for (int i = 0; i < kResponses; ++i) engine.AddStreamRequest(2 * i + 1, request);
    size_t sent = 0;
    // Bytes the engine writes back are only counted; nothing is sent anywhere.
    engine.OnWriteBytes = [&](TObject*, const TIdBytes& b) { sent += b.size(); };
    engine.OnReadStreamResponse = [&](TObject*, TqelHTTP2_StreamResponse* s) {
      const int32_t id = s->StreamIdentifier();
      benchmark::DoNotOptimize(s->Frame_Data()->FData.data());
      // Each stream is released inside the very callback that delivers it, matching the
      // connection's order: deliver first, then release.
      engine.ReleaseStream(id);
      ++responses;
    };
    // The input is cut into 16 KiB slices with no regard for frame boundaries, so frames are split
    // across reads. The last slice is whatever remains: input.size() modulo 16384 bytes, or a full
    // slice when the size divides evenly.
    for (size_t at = 0; at < input.size(); at += kRead)
      engine.ReadBytes(input.data() + at, std::min(kRead, input.size() - at));
    benchmark::DoNotOptimize(sent);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
  // responses adds up over all iterations. kIsRate divides it by the elapsed time, which gives
  // responses per second.
  state.counters["responses/s"] =
      benchmark::Counter(static_cast<double>(responses), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadResponses)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
