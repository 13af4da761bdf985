// Costs of the small helpers that sit on every request's path.
#include <benchmark/benchmark.h>

#include "platform/CodePage.h"
#include "platform/SysUtils.h"
#include "tcp/qelBase_Helpers.h"
#include "tcp/qelWebSocket_Classes_Queues.h"

static void BM_NewGuid(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NewGuid());
}
BENCHMARK(BM_NewGuid);

static void BM_Base64Encode(benchmark::State& state) {
  TIdBytes data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(Base64Encode(data));
  // The rate counts input bytes per iteration, so Arg(64) and Arg(16384) compare the cost per byte
  // rather than the cost per call.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(16384);

static void BM_Latin1RoundTrip(benchmark::State& state) {
  std::string text(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(Latin1ToText(TextToLatin1(text)));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Latin1RoundTrip)->Arg(16384);

// A request queue under steady add / look-up / delete by ID.
static void BM_QueueAddFindDelete(benchmark::State& state) {
  TqelQueue queue;
  queue.SetOwnObjects(true);
  // The queue is filled with depth items, each under a fresh GUID, before the timed loop starts.
  const int depth = static_cast<int>(state.range(0));
  std::vector<std::string> ids;
  for (int i = 0; i < depth; ++i) {
    auto item = std::make_unique<TqelQueueItemBase>();
    ids.push_back(NewGuid());
    item->SetID(ids.back());
    queue.AddItem(std::move(item));
  }
  size_t k = 0;
  for (auto _ : state) {
    // IDs are reused round-robin (k modulo depth): with depth 8 the loop goes through IDs 0..7 and
    // repeats. Each iteration times one look-up, one delete and one re-add of that same ID.
    const std::string id = ids[k % ids.size()];
    benchmark::DoNotOptimize(queue.GetItem(id));
    queue.DeleteItem(id);
    // The deleted item is replaced at once under the same ID, so the next pass over the IDs finds
    // every one of them again.
    auto item = std::make_unique<TqelQueueItemBase>();
    item->SetID(id);
    queue.AddItem(std::move(item));
    ++k;
  }
}
BENCHMARK(BM_QueueAddFindDelete)->Arg(8)->Arg(256);
