// The static table and the dynamic and combined header tables.
#include <string_view>
#include <unordered_map>

#include "http2/engine/qelHTTP2_HPACK.h"

namespace {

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

// Static entries sharing a name are adjacent: name -> (first index, last index).
struct TStaticRange {
  int First;
  int Last;
};

const std::unordered_map<std::string_view, TStaticRange>& StaticNames() {
  static const auto names = [] {
    std::unordered_map<std::string_view, TStaticRange> m;
    for (int i = 1; i <= HPACK_STATIC_TABLE_LENGTH; ++i) {
      auto [it, added] = m.try_emplace(kStaticTable[i].FName, TStaticRange{i, i});
      if (!added) it->second.Last = i;
    }
    return m;
  }();
  return names;
}

// FNV-1a; tells most unequal strings apart before they are compared.
uint32_t Hash(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

uint64_t FieldHash(const std::string& aName, const std::string& aValue) {
  return static_cast<uint64_t>(Hash(aName)) << 32 | Hash(aValue);
}

}  // namespace

const TqelHTTP2_TableEntry& HPACKStaticEntry(int aIndex) {
  return kStaticTable[aIndex];
}

// --- dynamic table ---

void TqelHTTP2_DynamicTable::Grow() {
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
}

void TqelHTTP2_DynamicTable::AddItem(const std::string& aName, const std::string& aValue) {
  const int64_t size = static_cast<int64_t>(aName.size()) + aValue.size() + HPACK_ENTRY_OVERHEAD;
  if (size > FMaxTableSize) {
    EvictItems(0);
    return;
  }
  EvictItems(FMaxTableSize - static_cast<int32_t>(size));
  if (FCount == FRing.size()) Grow();
  FHead = (FHead - 1) & FMask;
  TqelHTTP2_TableEntry& e = FRing[FHead];
  e.FName.assign(aName);
  e.FValue.assign(aValue);
  e.FSensitive = false;
  FHashes[FHead] = FieldHash(aName, aValue);
  ++FCount;
  FUsedSize += static_cast<int32_t>(size);
}

bool TqelHTTP2_DynamicTable::DeleteItem(int aPosition) {
  if (aPosition < 0 || static_cast<size_t>(aPosition) >= FCount) return false;
  FUsedSize -= Slot(aPosition).Size();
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
  aFullMatch = false;
  const uint64_t want = FieldHash(aField.FName, aField.FValue);
  int nameMatch = -1;
  for (size_t i = 0; i < FCount; ++i) {
    const uint64_t h = FHashes[(FHead + i) & FMask];
    if ((h >> 32) != (want >> 32)) continue;
    const TqelHTTP2_TableEntry& e = Slot(i);
    if (e.FName != aField.FName) continue;
    if (h == want && e.FValue == aField.FValue) {
      aFullMatch = true;
      return static_cast<int>(i);
    }
    if (nameMatch < 0) nameMatch = static_cast<int>(i);
  }
  return nameMatch;
}

void TqelHTTP2_DynamicTable::EvictItems(int32_t aLimit) {
  while (FUsedSize > aLimit && FCount > 0) DeleteItem(static_cast<int>(FCount) - 1);
}

void TqelHTTP2_DynamicTable::SetMaxTableSize(int32_t aSize) {
  const bool shrinks = aSize < FMaxTableSize;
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
  aFullMatch = false;
  int staticName = -1;
  const auto& names = StaticNames();
  if (auto it = names.find(aField.FName); it != names.end()) {
    staticName = it->second.First;
    for (int i = it->second.First; i <= it->second.Last; ++i)
      if (kStaticTable[i].FValue == aField.FValue) {
        aFullMatch = true;
        return i;
      }
  }
  bool dynFull = false;
  const int dyn = DynamicTable().GetBestMatchingIndex(aField, dynFull);
  if (dynFull) {
    aFullMatch = true;
    return dyn + HPACK_STATIC_TABLE_LENGTH + 1;
  }
  if (staticName > 0) return staticName;
  return dyn >= 0 ? dyn + HPACK_STATIC_TABLE_LENGTH + 1 : -1;
}
