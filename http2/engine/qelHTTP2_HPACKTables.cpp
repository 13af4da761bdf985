// The static table and the dynamic and combined header tables.
#include "http2/engine/qelHTTP2_HPACK.h"

#include <array>
#include <atomic>
#include <cstring>

namespace {

// Entry 0 is a placeholder, so an HPACK index serves directly as the array index. Entries that
// share a name are adjacent, which StaticNames relies on.
const TqelHTTP2_TableEntry kStaticTable[HPACK_STATIC_TABLE_LENGTH + 1] = {
    {"", ""},
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""}};

// memcpy reads unaligned octets without undefined behaviour. The loaded word depends on the
// machine's byte order, which changes hash values but not the results of Same, since both sides
// load alike.
inline uint64_t Load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline uint64_t Load32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}
// 64x64 -> 128-bit multiply folded to 64 bits: one step mixes 16 octets.
inline uint64_t Mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

constexpr uint64_t kK0 = 0xA0761D6478BD642Full, kK1 = 0xE7037ED1A0B428DBull,
                   kK2 = 0x8EBC6AF09C88C6E3ull;

// Tells most unequal strings apart before they are compared. Short strings (most names and
// many values) take one multiply, longer ones one per 16 octets; no call to memcpy.
uint32_t Hash(const char* p, size_t n) {
  // The length enters the seed: "a" and "aa" both load a = 0x616161 below, and only n tells them
  // apart.
  uint64_t seed = kK0 ^ n;
  uint64_t a = 0, b = 0;
  if (n <= 16) {
    // mid is 0 for 4 to 7 octets and 4 for 8 to 16 octets. Example: 12 octets give a = octets 0-3
    // and 4-7, b = octets 8-11 and 4-7; 6 octets read 0-3 twice and 2-5 twice.
    if (n >= 4) {  // four reads that overlap as needed cover every octet
      const size_t mid = (n >> 3) << 2;
      a = (Load32(p) << 32) | Load32(p + mid);
      b = (Load32(p + n - 4) << 32) | Load32(p + n - 4 - mid);
    } else if (n > 0) {
      a = (static_cast<uint64_t>(static_cast<uint8_t>(p[0])) << 16) |
          (static_cast<uint64_t>(static_cast<uint8_t>(p[n >> 1])) << 8) |
          static_cast<uint8_t>(p[n - 1]);
    }
  } else {
    // Folds 16 octets per step while more than 16 remain, which leaves 1 to 16 octets. The last 16
    // are then read from the end, overlapping the previous block. Example: 40 octets fold 0-15 and
    // 16-31, then a and b read 24-31 and 32-39.
    size_t left = n;
    for (; left > 16; p += 16, left -= 16) seed = Mix(Load64(p) ^ kK1, Load64(p + 8) ^ seed);
    a = Load64(p + left - 16);
    b = Load64(p + left - 8);
  }
  const uint64_t h = Mix(kK1 ^ n, Mix(a ^ kK1, b ^ seed) ^ kK2);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

uint32_t Hash(const std::string& s) {
  return Hash(s.data(), s.size());
}

// String equality inline: names and values are short, and the table search compares one or
// two of them per field, where a call to memcmp costs more than the comparison.
inline bool Same(const std::string& a, const std::string& b) {
  // 8-octet words are compared while more than 8 octets remain, then the last 8 are compared from
  // the end, overlapping; 4 to 7 octets compare the first and last 4. Example: 13 octets compare
  // 0-7, then 5-12.
  size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {
    for (; n > 8; p += 8, q += 8, n -= 8)
      if (Load64(p) != Load64(q)) return false;
    return Load64(p + n - 8) == Load64(q + n - 8);
  }
  if (n >= 4) return Load32(p) == Load32(q) && Load32(p + n - 4) == Load32(q + n - 4);
  for (size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

// Static names by hash (open addressing); entries sharing a name are adjacent, so a slot
// holds the first and last index of its name.
struct TStaticSlot {
  uint32_t Hash;
  uint8_t First;  // 0: empty slot
  uint8_t Last;
};
// 128 slots for at most 61 names keep probing short and always reaching an empty slot. The size
// must be a power of two for the masks.
constexpr size_t kStaticSlots = 128;

const std::array<TStaticSlot, kStaticSlots>& StaticNames() {
  // Built once, on the first call. A name met again is found at its existing slot and only Last
  // moves, which holds only because equal names are adjacent in kStaticTable.
  static const auto slots = [] {
    std::array<TStaticSlot, kStaticSlots> t{};
    for (int i = 1; i <= HPACK_STATIC_TABLE_LENGTH; ++i) {
      const uint32_t h = Hash(kStaticTable[i].FName);
      size_t k = h & (kStaticSlots - 1);
      while (t[k].First != 0 && kStaticTable[t[k].First].FName != kStaticTable[i].FName)
        k = (k + 1) & (kStaticSlots - 1);
      if (t[k].First == 0) t[k] = {h, static_cast<uint8_t>(i), static_cast<uint8_t>(i)};
      t[k].Last = static_cast<uint8_t>(i);
    }
    return t;
  }();
  return slots;
}

const TStaticSlot* FindStaticName(const std::string& aName, uint32_t aHash) {
  const auto& t = StaticNames();
  // Probes from the home slot until an empty one. The stored hash is compared first, so most other
  // names are rejected without reading strings.
  for (size_t k = aHash & (kStaticSlots - 1); t[k].First != 0; k = (k + 1) & (kStaticSlots - 1))
    if (t[k].Hash == aHash && Same(kStaticTable[t[k].First].FName, aName)) return &t[k];
  return nullptr;
}

}  // namespace

uint64_t HPACKFieldHash(const std::string& aName, const std::string& aValue) {
  // The name half is Hash(aName) alone, so aHash >> 32 serves as the name key for FindStaticName
  // and for the dynamic table's name index.
  return static_cast<uint64_t>(Hash(aName)) << 32 | Hash(aValue);
}

const TqelHTTP2_TableEntry& HPACKStaticEntry(int aIndex) {
  return kStaticTable[aIndex];
}

// --- dynamic table ---

void TqelHTTP2_DynamicTable::Grow() {
  // Capacities are powers of two (16, 32, and so on), so FMask can select slots. Entries are
  // copied newest first into slots 0 upward, and FHead restarts at 0. The index maps are sized
  // from the ring's capacity, so they are rebuilt when the ring grows.
  const size_t capacity = FRing.empty() ? 16 : FRing.size() * 2;
  std::vector<TqelHTTP2_TableEntry> ring(capacity);
  std::vector<uint64_t> hashes(capacity);
  for (size_t i = 0; i < FCount; ++i) {
    ring[i] = std::move(Slot(i));
    hashes[i] = FHashes[(FHead + i) & FMask];
  }
  FRing = std::move(ring);
  FHashes = std::move(hashes);
  FHead = 0;
  FMask = capacity - 1;
  if (FIndexed) BuildIndex();
}

namespace {

size_t IndexHome(uint64_t aKey, size_t aMask) {
  // Multiplies the key and takes the bits from 32 upward, masked to the power-of-two map size.
  return static_cast<size_t>((aKey * 0x9E3779B97F4A7C15ull) >> 32) & aMask;
}

}  // namespace

void TqelHTTP2_DynamicTable::IndexPut(std::vector<TIndexSlot>& aMap, uint64_t aKey,
                                      uint32_t aSeq) {
  const size_t mask = aMap.size() - 1;
  size_t i = IndexHome(aKey, mask);
  while (aMap[i].Seq != 0 && aMap[i].Key != aKey) i = (i + 1) & mask;
  aMap[i] = {aKey, aSeq + 1};
}

// Removes the key when it still names entry aSeq (a newer entry with the same key keeps it);
// the slots after it move back so that probing needs no markers.
void TqelHTTP2_DynamicTable::IndexDrop(std::vector<TIndexSlot>& aMap, uint64_t aKey,
                                       uint32_t aSeq) {
  const size_t mask = aMap.size() - 1;
  size_t i = IndexHome(aKey, mask);
  while (aMap[i].Seq != 0 && aMap[i].Key != aKey) i = (i + 1) & mask;
  if (aMap[i].Seq != aSeq + 1) return;
  for (size_t j = i;;) {
    j = (j + 1) & mask;
    if (aMap[j].Seq == 0) break;
    const size_t home = IndexHome(aMap[j].Key, mask);
    // the slot at j may fill the hole at i when its home is not within (i, j]
    const bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (!between) {
      aMap[i] = aMap[j];
      i = j;
    }
  }
  aMap[i].Seq = 0;
}

uint32_t TqelHTTP2_DynamicTable::IndexFind(const std::vector<TIndexSlot>& aMap,
                                           uint64_t aKey) const {
  const size_t mask = aMap.size() - 1;
  for (size_t i = IndexHome(aKey, mask); aMap[i].Seq != 0; i = (i + 1) & mask)
    if (aMap[i].Key == aKey) return aMap[i].Seq;
  return 0;
}

void TqelHTTP2_DynamicTable::BuildIndex() {
  // The map holds at most one key per entry and has at least twice the ring's capacity, so it
  // never fills.
  const size_t capacity = std::max<size_t>(32, 2 * (FMask + 1));
  FFullIndex.assign(capacity, TIndexSlot{0, 0});
  FNameIndex.assign(capacity, TIndexSlot{0, 0});
  FIndexed = true;
  // Every hash is recomputed, since FHashes is kept only while the index exists. With FInserted 10
  // and three entries, positions 0, 1 and 2 get numbers 9, 8 and 7 (stored as 10, 9, 8). A lookup
  // turns stored 9 back into position 10 - 9 = 1, and after one more addition into 11 - 9 = 2.
  for (size_t p = FCount; p-- > 0;) {  // oldest first, so the newest of a key wins
    const TqelHTTP2_TableEntry& e = Slot(p);
    const uint64_t h = HPACKFieldHash(e.FName, e.FValue);
    FHashes[(FHead + p) & FMask] = h;
    const uint32_t seq = FInserted - 1 - static_cast<uint32_t>(p);
    IndexPut(FFullIndex, h, seq);
    IndexPut(FNameIndex, h >> 32, seq);
  }
}

// Each table counts from its own multiple of 2^40.
uint64_t TqelHTTP2_DynamicTable::FirstVersion() {
  static std::atomic<uint64_t> tables{0};
  return tables.fetch_add(1, std::memory_order_relaxed) << 40;
}

void TqelHTTP2_DynamicTable::AddItem(const std::string& aName, const std::string& aValue) {
  AddItem(aName, aValue, FIndexed ? HPACKFieldHash(aName, aValue) : 0);
}

void TqelHTTP2_DynamicTable::AddItem(const std::string& aName, const std::string& aValue,
                                     uint64_t aHash) {
  // Computed in 64 bits so long strings cannot overflow. The version changes even for an oversized
  // entry, because the table is then emptied.
  const int64_t size = static_cast<int64_t>(aName.size()) + aValue.size() + HPACK_ENTRY_OVERHEAD;
  ++FVersion;
  if (size > FMaxTableSize) {
    EvictItems(0);
    return;
  }
  EvictItems(FMaxTableSize - static_cast<int32_t>(size));
  if (FCount == FRing.size()) Grow();
  // The ring grows backwards: the new entry takes the slot before the old head, wrapping through
  // FMask, so position 0 stays the newest. Assigning into the slot reuses its strings' storage.
  FHead = (FHead - 1) & FMask;
  TqelHTTP2_TableEntry& e = FRing[FHead];
  e.FName.assign(aName);
  e.FValue.assign(aValue);
  e.FSensitive = false;
  const uint32_t seq = FInserted++;
  ++FCount;
  FUsedSize += static_cast<int32_t>(size);
  if (FIndexed) {
    FHashes[FHead] = aHash;
    IndexPut(FFullIndex, aHash, seq);
    IndexPut(FNameIndex, aHash >> 32, seq);
  }
}

bool TqelHTTP2_DynamicTable::DeleteItem(int aPosition) {
  if (aPosition < 0 || static_cast<size_t>(aPosition) >= FCount) return false;
  ++FVersion;
  FUsedSize -= Slot(aPosition).Size();
  // The oldest entry's insertion number is FInserted - FCount (7 with 10 inserted and 3 held). Any
  // other deletion breaks the link between position and insertion number.
  if (FIndexed && static_cast<size_t>(aPosition) == FCount - 1) {  // the oldest: eviction
    const uint64_t h = FHashes[(FHead + aPosition) & FMask];
    const uint32_t seq = FInserted - static_cast<uint32_t>(FCount);
    IndexDrop(FFullIndex, h, seq);
    IndexDrop(FNameIndex, h >> 32, seq);
  } else {
    FIndexed = false;  // positions of older entries move: rebuilt on the next search
  }
  // The deleted entry is swapped, with its hash, step by step to the oldest end, where
  // decrementing FCount drops it.
  for (size_t i = aPosition; i + 1 < FCount; ++i) {
    std::swap(Slot(i), Slot(i + 1));
    std::swap(FHashes[(FHead + i) & FMask], FHashes[(FHead + i + 1) & FMask]);
  }
  --FCount;
  if (FCount == 0) FUsedSize = 0;
  return true;
}

const TqelHTTP2_TableEntry* TqelHTTP2_DynamicTable::GetItem(int aPosition) const {
  if (aPosition < 0 || static_cast<size_t>(aPosition) >= FCount) return nullptr;
  return &Slot(aPosition);
}

int TqelHTTP2_DynamicTable::GetBestMatchingIndex(const TqelHTTP2_TableEntry& aField,
                                                 bool& aFullMatch) const {
  return GetBestMatchingIndex(aField.FName, aField.FValue,
                              HPACKFieldHash(aField.FName, aField.FValue), aFullMatch);
}

int TqelHTTP2_DynamicTable::GetBestMatchingIndex(const std::string& aName,
                                                 const std::string& aValue, uint64_t aHash,
                                                 bool& aFullMatch) const {
  // Returns positions counted from 0, not HPACK indexes; FindField adds 62.
  aFullMatch = false;
  if (FCount == 0) return -1;
  if (!FIndexed) const_cast<TqelHTTP2_DynamicTable*>(this)->BuildIndex();
  const uint64_t want = aHash;
  // a different field with the same hash only costs compression: it is checked here
  if (const uint32_t s = IndexFind(FFullIndex, want)) {
    const size_t p = FInserted - s;
    if (p < FCount && Same(Slot(p).FName, aName) && Same(Slot(p).FValue, aValue)) {
      aFullMatch = true;
      return static_cast<int>(p);
    }
  }
  if (const uint32_t s = IndexFind(FNameIndex, want >> 32)) {
    const size_t p = FInserted - s;
    if (p < FCount && Same(Slot(p).FName, aName)) return static_cast<int>(p);
  }
  return -1;
}

// Always removes the oldest entry, the one deletion for which DeleteItem keeps the index.
void TqelHTTP2_DynamicTable::EvictItems(int32_t aLimit) {
  while (FUsedSize > aLimit && FCount > 0) DeleteItem(static_cast<int>(FCount) - 1);
}

void TqelHTTP2_DynamicTable::SetMaxTableSize(int32_t aSize) {
  // A growing maximum leaves every entry fitting, so only a shrink evicts. The version changes
  // only when the size does.
  const bool shrinks = aSize < FMaxTableSize;
  if (aSize != FMaxTableSize) ++FVersion;
  FMaxTableSize = aSize;
  if (shrinks) EvictItems(aSize);
}

// --- header table ---

TqelHTTP2_DynamicTable& TqelHTTP2_HeaderTable::DynamicTable() {
  if (!FDynamicTable) FDynamicTable = std::make_unique<TqelHTTP2_DynamicTable>();
  return *FDynamicTable;
}

const TqelHTTP2_TableEntry* TqelHTTP2_HeaderTable::GetItem(int aIndex) {
  if (aIndex >= 1 && aIndex <= HPACK_STATIC_TABLE_LENGTH) return &kStaticTable[aIndex];
  if (aIndex > HPACK_STATIC_TABLE_LENGTH)
    return DynamicTable().GetItem(aIndex - HPACK_STATIC_TABLE_LENGTH - 1);
  return nullptr;
}

int TqelHTTP2_HeaderTable::GetBestMatchingIndex(const TqelHTTP2_TableEntry& aField,
                                                bool& aFullMatch) {
  return FindField(aField.FName, aField.FValue, HPACKFieldHash(aField.FName, aField.FValue),
                   aFullMatch);
}

// The order of preference is static full match, dynamic full match, first static entry with the
// name, newest dynamic entry with the name, else -1. Example: (":method", "GET") returns 2 as a
// full match. (":method", "PUT") with no dynamic full match returns 2 as a name match.
int TqelHTTP2_HeaderTable::FindField(const std::string& aName, const std::string& aValue,
                                     uint64_t aHash, bool& aFullMatch) {
  aFullMatch = false;
  int staticName = -1;
  if (const TStaticSlot* names = FindStaticName(aName, static_cast<uint32_t>(aHash >> 32))) {
    staticName = names->First;
    for (int i = names->First; i <= names->Last; ++i)
      if (Same(kStaticTable[i].FValue, aValue)) {
        aFullMatch = true;
        return i;
      }
  }
  bool dynFull = false;
  const int dyn = DynamicTable().GetBestMatchingIndex(aName, aValue, aHash, dynFull);
  if (dynFull) {
    aFullMatch = true;
    return dyn + HPACK_STATIC_TABLE_LENGTH + 1;
  }
  if (staticName > 0) return staticName;
  return dyn >= 0 ? dyn + HPACK_STATIC_TABLE_LENGTH + 1 : -1;
}
