#include "http2/engine/qelHTTP2_Huffman.h"

#include <array>
#include <unordered_map>
#include <vector>

#include "http2/engine/qelHTTP2_Types.h"
#include "platform/Exception.h"

// RFC 7541 Appendix B, indexed by symbol.
const TqelHTTP2_HuffmanCode HuffmanCodes[257] = {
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

int HuffmanEncode(uint8_t* Output, const uint8_t* Data, size_t Len) {
  uint64_t acc = 0;  // pending bits, right-aligned
  int pending = 0;
  uint8_t* out = Output;
  for (size_t i = 0; i < Len; ++i) {
    const TqelHTTP2_HuffmanCode& c = HuffmanCodes[Data[i]];
    acc = (acc << c.Bits) | c.Code;
    pending += c.Bits;
    while (pending >= 8) {
      pending -= 8;
      *out++ = static_cast<uint8_t>(acc >> pending);
    }
  }
  if (pending > 0) *out++ = static_cast<uint8_t>((acc << (8 - pending)) | (0xFF >> pending));
  return static_cast<int>(out - Output);
}

namespace {

// Malformed codes are HPACK compression errors of the connection.
[[noreturn]] void Malformed(const char* aMsg) {
  RaiseHTTP2Exception(h2erCOMPRESSION_ERROR, aMsg, h2errGO_AWAY, 0);
}

// Decoding by whole octets. States are the inner nodes of the tree (256 of them, the root
// is state 0). Each table entry tells, for a state and an input octet, the state reached,
// the symbols completed on the way (at most two) and whether EOS was met.
constexpr uint32_t kEntryEOS = 1u << 26;

struct TDecodeTables {
  std::vector<uint32_t> Step;          // [state * 256 + octet]
  std::array<uint8_t, 256> EndStatus;  // 0 complete, 1 padding too long, 2 padding not all 1
};

void NumberInnerNodes(const TqelHTTP2_Huffman_TreeNode* node, int depth, bool allOnes,
                      std::vector<const TqelHTTP2_Huffman_TreeNode*>& nodes,
                      std::vector<uint8_t>& status) {
  if (node->FValue >= 0) return;
  nodes.push_back(node);
  status.push_back(depth > 7 ? 1 : (allOnes ? 0 : 2));
  NumberInnerNodes(node->FChild0.get(), depth + 1, false, nodes, status);
  NumberInnerNodes(node->FChild1.get(), depth + 1, allOnes, nodes, status);
}

TDecodeTables BuildDecodeTables() {
  const TqelHTTP2_Huffman_TreeNode* root = GetHuffmanRoot();
  std::vector<const TqelHTTP2_Huffman_TreeNode*> nodes;
  std::vector<uint8_t> status;
  NumberInnerNodes(root, 0, true, nodes, status);
  // Looked up by pointer: a linear search per entry made the first decode of every process
  // cost milliseconds.
  std::unordered_map<const TqelHTTP2_Huffman_TreeNode*, uint32_t> numbers;
  for (size_t i = 0; i < nodes.size(); ++i) numbers.emplace(nodes[i], static_cast<uint32_t>(i));
  auto indexOf = [&](const TqelHTTP2_Huffman_TreeNode* n) {
    const auto it = numbers.find(n);
    return it == numbers.end() ? 0u : it->second;
  };
  TDecodeTables t;
  t.Step.assign(nodes.size() * 256, 0);
  for (size_t s = 0; s < nodes.size(); ++s) {
    t.EndStatus[s] = status[s];
    for (uint32_t octet = 0; octet < 256; ++octet) {
      const TqelHTTP2_Huffman_TreeNode* n = nodes[s];
      uint32_t syms[2] = {0, 0}, count = 0, flags = 0;
      for (int bit = 7; bit >= 0 && !flags; --bit) {
        n = (octet >> bit) & 1 ? n->FChild1.get() : n->FChild0.get();
        if (n->FValue == HUFFMAN_EOS) {
          flags = kEntryEOS;
        } else if (n->FValue >= 0) {
          syms[count++] = static_cast<uint32_t>(n->FValue);
          n = root;
        }
      }
      uint32_t next = flags ? 0 : indexOf(n);
      t.Step[s * 256 + octet] = next | (syms[0] << 8) | (syms[1] << 16) | (count << 24) | flags;
    }
  }
  return t;
}

const TDecodeTables& DecodeTables() {
  static const TDecodeTables tables = BuildDecodeTables();
  return tables;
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
  const uint32_t* step = t.Step.data();
  uint32_t state = 0;
  for (size_t i = 0; i < Len; ++i) {
    const uint32_t e = step[state * 256 + Data[i]];
    if (e & kEntryEOS) Malformed("Encountered EOS in huffman code");
    out[0] = static_cast<char>(e >> 8);
    out[1] = static_cast<char>(e >> 16);
    out += (e >> 24) & 3;
    state = e & 0xFF;
  }
  if (t.EndStatus[state] != 0) FailEndStatus(t.EndStatus[state]);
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
