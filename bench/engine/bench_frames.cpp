// Reading a synthetic server stream of many responses (HEADERS + DATA each) in 16 KiB reads,
// as the connection does: requests registered first, each stream released once delivered.
#include <benchmark/benchmark.h>

#include "http2/engine/qelHTTP2_Frame.h"
#include "http2/engine/qelHTTP2_Helpers.h"

namespace {

constexpr int kResponses = 1000;

void AppendFrame(TIdBytes& out, Th2FrameType type, uint8_t flags, int32_t stream,
                 const TIdBytes& payload) {
  const size_t at = out.size();
  out.resize(at + 9);
  SetBigEndianValue(static_cast<uint32_t>(payload.size()), at, 3, out);
  out[at + 3] = static_cast<uint8_t>(type);
  out[at + 4] = flags;
  SetBigEndianValue(stream, at + 5, 4, out);
  out.insert(out.end(), payload.begin(), payload.end());
}

TIdBytes ServerStream(int bodySize) {
  TqelHTTP2_HPACK hpack;
  TqelHTTP2_FrameTypes types(&hpack, h2frServer);
  TIdBytes out;
  for (int i = 0; i < kResponses; ++i) {
    const int32_t stream = 2 * i + 1;
    TIdBytes block;
    int used, count;
    hpack.Encode(block, 0,
                 {{":status", "200"},
                  {"content-type", "image/jpeg"},
                  {"content-length", std::to_string(bodySize)},
                  {"date", "Sat, 12 Dec 2026 19:20:00 GMT"},
                  {"server", "bench"},
                  {"x-tile", std::to_string(i)}},
                 used, count);
    AppendFrame(out, h2ftHEADERS, HTTP2_FLAG_END_HEADERS, stream, block);
    TqelHTTP2_Frame_Data* d = types.Data();
    d->SetStreamIdentifier(stream);
    d->FData.assign(bodySize, static_cast<uint8_t>(i));
    d->FEndStream = true;
    d->WriteBytes(out);
  }
  return out;
}

void BM_ReadResponses(benchmark::State& state) {
  const TIdBytes input = ServerStream(static_cast<int>(state.range(0)));
  const TqelHTTP2Request request;
  constexpr size_t kRead = 16384;
  int64_t responses = 0;
  for (auto _ : state) {
    TqelHTTP2_Frame engine;
    engine.SetFrameRole(h2frServer);
    for (int i = 0; i < kResponses; ++i) engine.AddStreamRequest(2 * i + 1, request);
    size_t sent = 0;
    engine.OnWriteBytes = [&](TObject*, const TIdBytes& b) { sent += b.size(); };
    engine.OnReadStreamResponse = [&](TObject*, TqelHTTP2_StreamResponse* s) {
      const int32_t id = s->StreamIdentifier();
      benchmark::DoNotOptimize(s->Frame_Data()->FData.data());
      engine.ReleaseStream(id);
      ++responses;
    };
    for (size_t at = 0; at < input.size(); at += kRead)
      engine.ReadBytes(input.data() + at, std::min(kRead, input.size() - at));
    benchmark::DoNotOptimize(sent);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
  state.counters["responses/s"] =
      benchmark::Counter(static_cast<double>(responses), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadResponses)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
