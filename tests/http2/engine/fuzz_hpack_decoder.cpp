// libFuzzer target for HPACK: the input is one header block. Decoded whole, and step by step
// (one field per call), it must give the same fields and table; the fields must survive an
// encode/decode round trip with every Huffman strategy. Only compression errors (and the
// list bound) may stop decoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http2/engine/qelHTTP2_HPACK.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TqelHTTP2_HPACK whole;
  std::vector<TqelHTTP2_TableEntry> fields;
  try {
    whole.DecodeBlock(data, static_cast<int>(size),
                      [&](const std::string& n, const std::string& v, int32_t) {
                        fields.emplace_back(n, v);
                      });
  } catch (const TqelHTTP2Exception&) {
    return 0;
  }
  TqelHTTP2_HPACK step;
  std::vector<TqelHTTP2_TableEntry> stepped;
  for (int pos = 0; pos < static_cast<int>(size);) {
    const int n = step.Decode(data, pos, static_cast<int>(size));
    if (n <= 0) std::abort();
    pos += n;
    if (step.DecoderDone()) stepped.push_back(step.DecoderHeaderField());
  }
  if (stepped.size() != fields.size()) std::abort();
  for (size_t i = 0; i < fields.size(); ++i)
    if (stepped[i].Name() != fields[i].Name() || stepped[i].Value() != fields[i].Value())
      std::abort();
  if (step.DynamicTableUsedSize() != whole.DynamicTableUsedSize()) std::abort();

  for (auto strategy : {h2huNever, h2huAlways, h2huIfSmaller}) {
    TqelHTTP2_HPACK enc, dec;
    enc.SetHuffmanStrategy(strategy);
    TIdBytes block;
    int used = 0, count = 0;
    enc.Encode(block, 0, fields, used, count);
    std::vector<TqelHTTP2_TableEntry> back;
    dec.DecodeBlock(block.data(), static_cast<int>(block.size()),
                    [&](const std::string& n, const std::string& v, int32_t) {
                      back.emplace_back(n, v);
                    });
    if (back.size() != fields.size()) std::abort();
    for (size_t i = 0; i < fields.size(); ++i)
      if (back[i].Name() != fields[i].Name() || back[i].Value() != fields[i].Value()) std::abort();
  }
  return 0;
}
