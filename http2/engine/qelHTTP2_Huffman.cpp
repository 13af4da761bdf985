#include "http2/engine/qelHTTP2_Huffman.h"

#include <array>
#include <cstdint>
#include <vector>

#include "http2/engine/qelHTTP2_Types.h"
#include "platform/Exception.h"

// RFC 7541 Appendix B, indexed by symbol.
constexpr TqelHTTP2_HuffmanCode HuffmanCodes[257] = {
    {0x1ff8, 13},     {0x7fffd8, 23},  {0xfffffe2, 28},  {0xfffffe3, 28},  {0xfffffe4, 28},
    {0xfffffe5, 28},  {0xfffffe6, 28}, {0xfffffe7, 28},  {0xfffffe8, 28},  {0xffffea, 24},
    {0x3ffffffc, 30}, {0xfffffe9, 28}, {0xfffffea, 28},  {0x3ffffffd, 30}, {0xfffffeb, 28},
    {0xfffffec, 28},  {0xfffffed, 28}, {0xfffffee, 28},  {0xfffffef, 28},  {0xffffff0, 28},
    {0xffffff1, 28},  {0xffffff2, 28}, {0x3ffffffe, 30}, {0xffffff3, 28},  {0xffffff4, 28},
    {0xffffff5, 28},  {0xffffff6, 28}, {0xffffff7, 28},  {0xffffff8, 28},  {0xffffff9, 28},
    {0xffffffa, 28},  {0xffffffb, 28}, {0x14, 6},        {0x3f8, 10},      {0x3f9, 10},
    {0xffa, 12},      {0x1ff9, 13},    {0x15, 6},        {0xf8, 8},        {0x7fa, 11},
    {0x3fa, 10},      {0x3fb, 10},     {0xf9, 8},        {0x7fb, 11},      {0xfa, 8},
    {0x16, 6},        {0x17, 6},       {0x18, 6},        {0x0, 5},         {0x1, 5},
    {0x2, 5},         {0x19, 6},       {0x1a, 6},        {0x1b, 6},        {0x1c, 6},
    {0x1d, 6},        {0x1e, 6},       {0x1f, 6},        {0x5c, 7},        {0xfb, 8},
    {0x7ffc, 15},     {0x20, 6},       {0xffb, 12},      {0x3fc, 10},      {0x1ffa, 13},
    {0x21, 6},        {0x5d, 7},       {0x5e, 7},        {0x5f, 7},        {0x60, 7},
    {0x61, 7},        {0x62, 7},       {0x63, 7},        {0x64, 7},        {0x65, 7},
    {0x66, 7},        {0x67, 7},       {0x68, 7},        {0x69, 7},        {0x6a, 7},
    {0x6b, 7},        {0x6c, 7},       {0x6d, 7},        {0x6e, 7},        {0x6f, 7},
    {0x70, 7},        {0x71, 7},       {0x72, 7},        {0xfc, 8},        {0x73, 7},
    {0xfd, 8},        {0x1ffb, 13},    {0x7fff0, 19},    {0x1ffc, 13},     {0x3ffc, 14},
    {0x22, 6},        {0x7ffd, 15},    {0x3, 5},         {0x23, 6},        {0x4, 5},
    {0x24, 6},        {0x5, 5},        {0x25, 6},        {0x26, 6},        {0x27, 6},
    {0x6, 5},         {0x74, 7},       {0x75, 7},        {0x28, 6},        {0x29, 6},
    {0x2a, 6},        {0x7, 5},        {0x2b, 6},        {0x76, 7},        {0x2c, 6},
    {0x8, 5},         {0x9, 5},        {0x2d, 6},        {0x77, 7},        {0x78, 7},
    {0x79, 7},        {0x7a, 7},       {0x7b, 7},        {0x7ffe, 15},     {0x7fc, 11},
    {0x3ffd, 14},     {0x1ffd, 13},    {0xffffffc, 28},  {0xfffe6, 20},    {0x3fffd2, 22},
    {0xfffe7, 20},    {0xfffe8, 20},   {0x3fffd3, 22},   {0x3fffd4, 22},   {0x3fffd5, 22},
    {0x7fffd9, 23},   {0x3fffd6, 22},  {0x7fffda, 23},   {0x7fffdb, 23},   {0x7fffdc, 23},
    {0x7fffdd, 23},   {0x7fffde, 23},  {0xffffeb, 24},   {0x7fffdf, 23},   {0xffffec, 24},
    {0xffffed, 24},   {0x3fffd7, 22},  {0x7fffe0, 23},   {0xffffee, 24},   {0x7fffe1, 23},
    {0x7fffe2, 23},   {0x7fffe3, 23},  {0x7fffe4, 23},   {0x1fffdc, 21},   {0x3fffd8, 22},
    {0x7fffe5, 23},   {0x3fffd9, 22},  {0x7fffe6, 23},   {0x7fffe7, 23},   {0xffffef, 24},
    {0x3fffda, 22},   {0x1fffdd, 21},  {0xfffe9, 20},    {0x3fffdb, 22},   {0x3fffdc, 22},
    {0x7fffe8, 23},   {0x7fffe9, 23},  {0x1fffde, 21},   {0x7fffea, 23},   {0x3fffdd, 22},
    {0x3fffde, 22},   {0xfffff0, 24},  {0x1fffdf, 21},   {0x3fffdf, 22},   {0x7fffeb, 23},
    {0x7fffec, 23},   {0x1fffe0, 21},  {0x1fffe1, 21},   {0x3fffe0, 22},   {0x1fffe2, 21},
    {0x7fffed, 23},   {0x3fffe1, 22},  {0x7fffee, 23},   {0x7fffef, 23},   {0xfffea, 20},
    {0x3fffe2, 22},   {0x3fffe3, 22},  {0x3fffe4, 22},   {0x7ffff0, 23},   {0x3fffe5, 22},
    {0x3fffe6, 22},   {0x7ffff1, 23},  {0x3ffffe0, 26},  {0x3ffffe1, 26},  {0xfffeb, 20},
    {0x7fff1, 19},    {0x3fffe7, 22},  {0x7ffff2, 23},   {0x3fffe8, 22},   {0x1ffffec, 25},
    {0x3ffffe2, 26},  {0x3ffffe3, 26}, {0x3ffffe4, 26},  {0x7ffffde, 27},  {0x7ffffdf, 27},
    {0x3ffffe5, 26},  {0xfffff1, 24},  {0x1ffffed, 25},  {0x7fff2, 19},    {0x1fffe3, 21},
    {0x3ffffe6, 26},  {0x7ffffe0, 27}, {0x7ffffe1, 27},  {0x3ffffe7, 26},  {0x7ffffe2, 27},
    {0xfffff2, 24},   {0x1fffe4, 21},  {0x1fffe5, 21},   {0x3ffffe8, 26},  {0x3ffffe9, 26},
    {0xffffffd, 28},  {0x7ffffe3, 27}, {0x7ffffe4, 27},  {0x7ffffe5, 27},  {0xfffec, 20},
    {0xfffff3, 24},   {0xfffed, 20},   {0x1fffe6, 21},   {0x3fffe9, 22},   {0x1fffe7, 21},
    {0x1fffe8, 21},   {0x7ffff3, 23},  {0x3fffea, 22},   {0x3fffeb, 22},   {0x1ffffee, 25},
    {0x1ffffef, 25},  {0xfffff4, 24},  {0xfffff5, 24},   {0x3ffffea, 26},  {0x7ffff4, 23},
    {0x3ffffeb, 26},  {0x7ffffe6, 27}, {0x3ffffec, 26},  {0x3ffffed, 26},  {0x7ffffe7, 27},
    {0x7ffffe8, 27},  {0x7ffffe9, 27}, {0x7ffffea, 27},  {0x7ffffeb, 27},  {0xffffffe, 28},
    {0x7ffffec, 27},  {0x7ffffed, 27}, {0x7ffffee, 27},  {0x7ffffef, 27},  {0x7fffff0, 27},
    {0x3ffffee, 26},  {0x3fffffff, 30}};

std::unique_ptr<TqelHTTP2_Huffman_TreeNode> BuildHuffmanTree(const TqelHTTP2_HuffmanCode* Codes,
                                                             int Count) {
  auto root = std::make_unique<TqelHTTP2_Huffman_TreeNode>();
  for (int sym = 0; sym < Count; ++sym) {
    TqelHTTP2_Huffman_TreeNode* node = root.get();
    for (int bit = Codes[sym].Bits - 1; bit >= 0; --bit) {
      auto& child = (Codes[sym].Code >> bit) & 1 ? node->FChild1 : node->FChild0;
      if (bit == 0) {
        if (child) throw Exception("TreeNode alreay occupied");
        child = std::make_unique<TqelHTTP2_Huffman_TreeNode>();
        child->FValue = sym;
      } else {
        if (!child) child = std::make_unique<TqelHTTP2_Huffman_TreeNode>();
        node = child.get();
      }
    }
  }
  return root;
}

const TqelHTTP2_Huffman_TreeNode* GetHuffmanRoot() {
  static const std::unique_ptr<TqelHTTP2_Huffman_TreeNode> root =
      BuildHuffmanTree(HuffmanCodes, 257);
  return root.get();
}

int GetHuffmanLength(const uint8_t* Data, size_t Len) {
  uint64_t bits = 0;
  for (size_t i = 0; i < Len; ++i) bits += HuffmanCodes[Data[i]].Bits;
  return static_cast<int>((bits + 7) / 8);
}

int GetHuffmanLength(const std::string& Data) {
  return GetHuffmanLength(reinterpret_cast<const uint8_t*>(Data.data()), Data.size());
}

namespace {

inline void Store32BE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Codes are gathered in a 64-bit accumulator and written 32 bits at a time (fewer than 32
// bits stay pending after a write). Octets go in pairs: when both codes together have at
// most 32 bits (nearly always for text) they are joined first, which halves the chain of
// shifts through the accumulator. With aLimit set, gives up (-1) as soon as the output
// reaches aLimit octets; up to aLimit + 3 octets may have been written by then.
inline int EncodeCodes(uint8_t* Output, const uint8_t* Data, size_t Len, size_t aLimit) {
  uint64_t acc = 0;  // pending bits, right-aligned (bits above them are stale)
  int pending = 0;
  uint8_t* out = Output;
  auto put = [&](uint64_t aCode, int aBits) {
    acc = (acc << aBits) | aCode;
    pending += aBits;
    if (pending < 32) return false;
    pending -= 32;
    Store32BE(out, static_cast<uint32_t>(acc >> pending));
    out += 4;
    return static_cast<size_t>(out - Output) >= aLimit;
  };
  size_t i = 0;
  for (; i + 1 < Len; i += 2) {
    const TqelHTTP2_HuffmanCode& a = HuffmanCodes[Data[i]];
    const TqelHTTP2_HuffmanCode& b = HuffmanCodes[Data[i + 1]];
    if (a.Bits + b.Bits <= 32) {
      if (put((static_cast<uint64_t>(a.Code) << b.Bits) | b.Code, a.Bits + b.Bits)) return -1;
    } else if (put(a.Code, a.Bits) || put(b.Code, b.Bits)) {
      return -1;
    }
  }
  if (i < Len && put(HuffmanCodes[Data[i]].Code, HuffmanCodes[Data[i]].Bits)) return -1;
  while (pending >= 8) {
    pending -= 8;
    *out++ = static_cast<uint8_t>(acc >> pending);
  }
  if (pending > 0) *out++ = static_cast<uint8_t>((acc << (8 - pending)) | (0xFF >> pending));
  if (static_cast<size_t>(out - Output) >= aLimit) return -1;
  return static_cast<int>(out - Output);
}

}  // namespace

int HuffmanEncode(uint8_t* Output, const uint8_t* Data, size_t Len) {
  return EncodeCodes(Output, Data, Len, SIZE_MAX);
}

int HuffmanEncodeShorter(uint8_t* Output, const uint8_t* Data, size_t Len, size_t aLimit) {
  return EncodeCodes(Output, Data, Len, aLimit);
}

namespace {

// Malformed codes are HPACK compression errors of the connection.
[[noreturn]] void Malformed(const char* aMsg) {
  RaiseHTTP2Exception(h2erCOMPRESSION_ERROR, aMsg, h2errGO_AWAY, 0);
}

// Decoding by whole octets. States are the inner nodes of the tree (256 of them, the root
// is state 0). For a state and an input octet, Next gives the state reached (times 256, so
// that adding the next octet gives the next position) and Emit the symbols completed on the
// way (at most two) and whether EOS was met. Next is kept apart from Emit so that the chain
// from one octet to the next is one load and one add.
constexpr uint32_t kEntryEOS = 1u << 26;

struct TDecodeTables {
  std::array<uint16_t, 256 * 256> Next;  // [state * 256 + octet] -> next state * 256
  std::array<uint32_t, 256 * 256> Emit;  // [state * 256 + octet] -> symbols, count, EOS flag
  std::array<uint8_t, 256> EndStatus;    // 0 complete, 1 padding too long, 2 padding not all 1
};

// The code tree as numbered inner nodes, in the order they are created (the root is 0).
struct TCodeTree {
  // Child[i][bit]: an inner node's number (>= 0) or -1 - symbol for a leaf.
  std::array<std::array<int16_t, 2>, 256> Child;
  std::array<uint8_t, 256> Depth;    // bits from the root
  std::array<uint8_t, 256> AllOnes;  // reached by 1 bits alone (valid padding)
};

constexpr TCodeTree BuildCodeTree() {
  constexpr int16_t kNone = INT16_MIN;
  TCodeTree t{};
  for (auto& c : t.Child) c = {kNone, kNone};
  t.AllOnes[0] = 1;
  int inner = 1;
  for (int sym = 0; sym <= HUFFMAN_EOS; ++sym) {
    int node = 0;
    for (int bit = HuffmanCodes[sym].Bits - 1; bit >= 0; --bit) {
      const int b = (HuffmanCodes[sym].Code >> bit) & 1;
      int16_t& c = t.Child[static_cast<size_t>(node)][static_cast<size_t>(b)];
      if (bit == 0) {
        c = static_cast<int16_t>(-1 - sym);
      } else {
        if (c == kNone) {
          c = static_cast<int16_t>(inner);
          t.Depth[static_cast<size_t>(inner)] =
              static_cast<uint8_t>(t.Depth[static_cast<size_t>(node)] + 1);
          t.AllOnes[static_cast<size_t>(inner)] = t.AllOnes[static_cast<size_t>(node)] && b == 1;
          ++inner;
        }
        node = c;
      }
    }
  }
  return t;
}

// One nibble from a state: the state reached, the symbol completed (codes are at least five
// bits long, so at most one), and whether EOS was met.
struct TStep {
  uint16_t Next;
  int16_t Symbol;  // -1: none
  bool EOS;
};
using TNibbleSteps = std::array<TStep, 256 * 16>;  // [state * 16 + nibble]

constexpr TNibbleSteps BuildNibbleSteps(const TCodeTree& aTree) {
  TNibbleSteps steps{};
  for (int s = 0; s < 256; ++s)
    for (int nib = 0; nib < 16; ++nib) {
      int n = s, symbol = -1;
      bool eos = false;
      for (int bit = 3; bit >= 0; --bit) {
        const int16_t c =
            aTree.Child[static_cast<size_t>(n)][static_cast<size_t>((nib >> bit) & 1)];
        if (c >= 0) {
          n = c;
        } else if (-1 - c == HUFFMAN_EOS) {
          eos = true;
          break;
        } else {
          symbol = -1 - c;
          n = 0;
        }
      }
      steps[static_cast<size_t>(s * 16 + nib)] = {static_cast<uint16_t>(eos ? 0 : n),
                                                  static_cast<int16_t>(symbol), eos};
    }
  return steps;
}

// Built by the compiler from the code table alone, with no tree of pointers (a process would
// otherwise spend about a millisecond on it at its first header block): the inner nodes are
// numbered, every state is walked four bits at a time and the octet tables are put together
// from two such steps.
constexpr TDecodeTables BuildDecodeTables() {
  const TCodeTree tree = BuildCodeTree();
  const TNibbleSteps nibble = BuildNibbleSteps(tree);
  TDecodeTables t{};
  for (int s = 0; s < 256; ++s) {
    t.EndStatus[static_cast<size_t>(s)] =
        tree.Depth[static_cast<size_t>(s)] > 7 ? 1 : (tree.AllOnes[static_cast<size_t>(s)] ? 0 : 2);
    for (uint32_t octet = 0; octet < 256; ++octet) {
      uint32_t syms[2] = {0, 0}, count = 0, flags = 0, next = 0;
      const TStep& a = nibble[static_cast<size_t>(s * 16) + (octet >> 4)];
      if (a.Symbol >= 0) syms[count++] = static_cast<uint32_t>(a.Symbol);
      if (a.EOS) {
        flags = kEntryEOS;
      } else {
        const TStep& b = nibble[static_cast<size_t>(a.Next) * 16 + (octet & 15)];
        if (b.Symbol >= 0) syms[count++] = static_cast<uint32_t>(b.Symbol);
        if (b.EOS)
          flags = kEntryEOS;
        else
          next = b.Next;
      }
      const size_t at = static_cast<size_t>(s) * 256 + octet;
      t.Next[at] = static_cast<uint16_t>(next << 8);
      t.Emit[at] = syms[0] | (syms[1] << 8) | (next << 16) | (count << 24) | flags;
    }
  }
  return t;
}

constexpr TDecodeTables kDecodeTables = BuildDecodeTables();

const TDecodeTables& DecodeTables() {
  return kDecodeTables;
}

[[noreturn]] void FailEndStatus(uint8_t status) {
  if (status == 1) Malformed("Padding exceeds 7 bits");
  Malformed("Invalid padding");
}

}  // namespace

void HuffmanDecode(const uint8_t* Data, size_t Len, std::string& Output) {
  const TDecodeTables& t = DecodeTables();
  const size_t start = Output.size();
  // Codes are at least 5 bits long: at most 8 symbols per 5 octets, plus two of slack for
  // the unconditional double store below.
  Output.resize(start + Len * 8 / 5 + 2);
  char* out = Output.data() + start;
  const uint16_t* next = t.Next.data();
  const uint32_t* emit = t.Emit.data();
  uint32_t at = 0;  // state * 256
  for (size_t i = 0; i < Len; ++i) {
    const uint32_t pos = at + Data[i];
    at = next[pos];
    const uint32_t e = emit[pos];
    if (e & kEntryEOS) Malformed("Encountered EOS in huffman code");
    out[0] = static_cast<char>(e);
    out[1] = static_cast<char>(e >> 8);
    out += (e >> 24) & 3;
  }
  if (t.EndStatus[at >> 8] != 0) FailEndStatus(t.EndStatus[at >> 8]);
  Output.resize(static_cast<size_t>(out - Output.data()));
}

std::string HuffmanDecode(const TIdBytes& Data) {
  std::string out;
  HuffmanDecode(Data.data(), Data.size(), out);
  return out;
}

std::string HuffmanDecodeTree(const uint8_t* Data, size_t Len) {
  const TqelHTTP2_Huffman_TreeNode* root = GetHuffmanRoot();
  const TqelHTTP2_Huffman_TreeNode* node = root;
  std::string out;
  int pending = 0;
  bool allOnes = true;
  for (size_t i = 0; i < Len; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool one = (Data[i] >> bit) & 1;
      if (!one) allOnes = false;
      node = one ? node->FChild1.get() : node->FChild0.get();
      if (!node) Malformed("Invalid huffman code");
      if (node->FValue < 0) {
        ++pending;
      } else if (node->FValue == HUFFMAN_EOS) {
        Malformed("Encountered EOS in huffman code");
      } else {
        out.push_back(static_cast<char>(node->FValue));
        node = root;
        allOnes = true;
        pending = 0;
      }
    }
  }
  if (pending > 7) Malformed("Padding exceeds 7 bits");
  if (!allOnes) Malformed("Invalid padding");
  return out;
}
