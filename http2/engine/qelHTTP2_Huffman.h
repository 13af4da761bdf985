#pragma once
// The HPACK Huffman code: code table, decoding tree, table-driven decoder and encoder.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Object.h"
#include "platform/Types.h"

// One code of the static Huffman code, most significant bit first in the low Bits bits.
struct TqelHTTP2_HuffmanCode {
  uint32_t Code;
  uint8_t Bits;
};

// The 257 codes, indexed by symbol (octets 0 to 255, EOS = 256).
extern const TqelHTTP2_HuffmanCode HuffmanCodes[257];
inline constexpr int HUFFMAN_EOS = 256;

// A node of the decoding tree: an inner node (FValue -1) owns both children; a leaf holds
// its symbol.
class TqelHTTP2_Huffman_TreeNode : public TObject {
 public:
  std::unique_ptr<TqelHTTP2_Huffman_TreeNode> FChild0;
  std::unique_ptr<TqelHTTP2_Huffman_TreeNode> FChild1;
  int32_t FValue = -1;
};

// The decoding tree, built once on first use and shared (it is constant). Building fails
// with "TreeNode alreay occupied" when a code ends on an existing node.
const TqelHTTP2_Huffman_TreeNode* GetHuffmanRoot();
// Builds a tree from any code table (the routine GetHuffmanRoot uses).
std::unique_ptr<TqelHTTP2_Huffman_TreeNode> BuildHuffmanTree(const TqelHTTP2_HuffmanCode* Codes,
                                                             int Count);

// Octets the Huffman-coded form of the data takes.
int GetHuffmanLength(const uint8_t* Data, size_t Len);
int GetHuffmanLength(const std::string& Data);
// Writes the coded form at Output (GetHuffmanLength octets of room needed), padding the last
// octet with 1 bits. Returns the octets written (0 for empty input).
int HuffmanEncode(uint8_t* Output, const uint8_t* Data, size_t Len);
// Writes the coded form at Output only when it takes fewer than aLimit octets and returns
// its length; otherwise returns -1, having used up to aLimit + 7 octets of Output as scratch.
// Saves the separate length pass when the shorter form is wanted.
int HuffmanEncodeShorter(uint8_t* Output, const uint8_t* Data, size_t Len, size_t aLimit);
// Appends the decoded octets of Len coded octets to Output. Reads 8 bits per step; results
// and errors are those of the bit-per-step tree walk. Fails with TqelHTTP2Exception
// (h2erCOMPRESSION_ERROR, connection error): "Encountered EOS in huffman code", "Padding
// exceeds 7 bits" or "Invalid padding".
void HuffmanDecode(const uint8_t* Data, size_t Len, std::string& Output);
std::string HuffmanDecode(const TIdBytes& Data);
// The same decoding one bit at a time through the tree; kept as the reference the fast
// decoder is tested against. Also fails with "Invalid huffman code" on a missing child.
std::string HuffmanDecodeTree(const uint8_t* Data, size_t Len);
