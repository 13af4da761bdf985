// libFuzzer target for the HPACK encoder: the input is a script of header fields (from a
// small set of names and values, so that the dynamic table fills, matches and evicts, or
// octets of the input), table size changes and strategy changes, cut into blocks. One
// encoder and one decoder run the whole script. After each block: the decoder gives the
// block's fields, both dynamic tables hold the same entries, and before each field the
// encoder's indexed search found what a linear scan of the table finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http2/engine/qelHTTP2_HPACK.h"

namespace {

const char* const kNames[] = {":path",  ":status", "accept-encoding", "cookie",
                              "authorization", "x-a", "x-b", "x-long-custom-header-name"};
const char* const kValues[] = {"", "/", "200", "gzip, deflate", "a", "b", "0123456789abcdefghij",
                               "a value long enough to take several words of the hash"};

struct TReader {
  const uint8_t* P;
  size_t Left;
  uint8_t Next() {
    if (Left == 0) return 0;
    --Left;
    return *P++;
  }
  // A string: one of the set, or up to 63 octets of the input.
  std::string Text(const char* const* aSet, size_t aCount) {
    const uint8_t b = Next();
    if (b < 0xC0) return aSet[b % aCount];
    std::string s;
    for (size_t n = b & 0x3F; n > 0 && Left > 0; --n) s.push_back(static_cast<char>(Next()));
    return s;
  }
};

int LinearBestMatch(TqelHTTP2_HeaderTable& t, const TqelHTTP2_TableEntry& f, bool& full) {
  const int last = HPACK_STATIC_TABLE_LENGTH + t.DynamicTableLength();
  int name = -1;
  full = false;
  for (int i = 1; i <= last; ++i) {
    const TqelHTTP2_TableEntry* e = t.GetItem(i);
    if (e->Name() != f.Name()) continue;
    if (e->Value() == f.Value()) return full = true, i;
    if (name < 0) name = i;
  }
  return name;
}

void Flush(TqelHTTP2_HPACK& enc, TqelHTTP2_HPACK& dec, std::vector<TqelHTTP2_TableEntry>& block) {
  for (const auto& f : block) {
    bool full = false, linearFull = false;
    if (enc.HeaderTable().GetBestMatchingIndex(f, full) !=
            LinearBestMatch(enc.HeaderTable(), f, linearFull) ||
        full != linearFull)
      std::abort();
  }
  TIdBytes wire;
  int used = 0, count = 0;
  enc.Encode(wire, 0, block, used, count);
  if (used != static_cast<int>(wire.size()) || count != static_cast<int>(block.size()))
    std::abort();
  size_t i = 0;
  dec.DecodeBlock(wire.data(), static_cast<int>(wire.size()),
                  [&](const std::string& n, const std::string& v, int32_t) {
                    if (i >= block.size() || block[i].Name() != n || block[i].Value() != v)
                      std::abort();
                    ++i;
                  });
  if (i != block.size()) std::abort();
  auto& te = enc.HeaderTable().DynamicTable();
  auto& td = dec.HeaderTable().DynamicTable();
  if (te.Count() != td.Count() || te.UsedSize() != td.UsedSize()) std::abort();
  for (int k = 0; k < te.Count(); ++k)
    if (te.GetItem(k)->Name() != td.GetItem(k)->Name() ||
        te.GetItem(k)->Value() != td.GetItem(k)->Value())
      std::abort();
  block.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TReader in{data, size};
  TqelHTTP2_HPACK enc, dec;
  dec.SetDynamicTableSizeLimit(65535);
  std::vector<TqelHTTP2_TableEntry> block;
  while (in.Left > 0) {
    const uint8_t op = in.Next();
    switch (op & 7) {
      case 0: {  // table size change, announced with the next block
        const int hi = in.Next();
        enc.SetDynamicTableSize(((hi << 8) | in.Next()) % (op & 8 ? 65536 : 600));
        break;
      }
      case 1:
        enc.SetHuffmanStrategy(static_cast<TqelHPackHuffmanStrategy>((op >> 3) % 3));
        break;
      case 2:
        Flush(enc, dec, block);
        break;
      default: {
        std::string name = in.Text(kNames, std::size(kNames));
        if (name.empty()) name = "x";  // an empty name is not a field
        block.emplace_back(std::move(name), in.Text(kValues, std::size(kValues)),
                           (op & 0xF8) == 0xF8);
      }
    }
  }
  Flush(enc, dec, block);
  return 0;
}
