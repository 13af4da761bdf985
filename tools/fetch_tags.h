#pragma once
// Request identifiers and the tags a command gave their requests, in one open-addressed table:
// a look-up reads one short run of slots, and a slot given up keeps its string's room for the
// next identifier (a load run assigns and takes a tag for every request).
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/SysUtils.h"

class TTagTable {
 public:
  // The tag of aID, or -1.
  int Find(std::string_view aID) const { return FSlots.empty() ? -1 : FSlots[Position(aID)].Tag; }
  // Gives aID the tag aTag (replacing a tag it had).
  void Insert(std::string_view aID, int aTag) {
    bool fresh;
    Claim(aID, fresh).Tag = aTag;
  }
  // Gives aID the tag aTag unless it has one; true when it had none (one search either way).
  bool InsertNew(std::string_view aID, int aTag) {
    bool fresh;
    TSlot& s = Claim(aID, fresh);
    if (fresh) s.Tag = aTag;
    return fresh;
  }
  // Removes aID; its tag, or -1 when it had none.
  int Take(std::string_view aID) {
    if (FSlots.empty()) return -1;
    const size_t mask = FSlots.size() - 1;
    size_t gap = Position(aID);
    const int tag = FSlots[gap].Tag;
    if (tag < 0) return -1;
    FSlots[gap].Tag = -1;
    --FCount;
    // The entries after it in the run move back into the gap where their home slot allows, so
    // that every entry stays reachable from its home without markers of removed ones.
    for (size_t j = (gap + 1) & mask; FSlots[j].Tag >= 0; j = (j + 1) & mask) {
      const size_t home = Home(FSlots[j].ID);
      if (((j - home) & mask) >= ((j - gap) & mask)) {
        std::swap(FSlots[gap], FSlots[j]);
        gap = j;
      }
    }
    return tag;
  }
  size_t Count() const { return FCount; }

 private:
  struct TSlot {
    std::string ID;
    int Tag = -1;  // -1: empty (the string keeps its room)
  };

  // The slot of aID, taken for it when it had none (aFresh; the caller then sets its tag).
  TSlot& Claim(std::string_view aID, bool& aFresh) {
    if ((FCount + 1) * 2 > FSlots.size()) Grow();
    TSlot& s = FSlots[Position(aID)];
    aFresh = s.Tag < 0;
    if (aFresh) {
      ++FCount;
      s.ID.assign(aID);
    }
    return s;
  }
  size_t Home(std::string_view aID) const { return TIdentifierHash()(aID) & (FSlots.size() - 1); }
  // The slot holding aID, or the empty slot that ends its run.
  size_t Position(std::string_view aID) const {
    const size_t mask = FSlots.size() - 1;
    size_t i = Home(aID);
    while (FSlots[i].Tag >= 0 && FSlots[i].ID != aID) i = (i + 1) & mask;
    return i;
  }
  void Grow() {
    std::vector<TSlot> old;
    old.swap(FSlots);
    FSlots.resize(old.empty() ? 64 : old.size() * 2);  // a power of two, at most half full
    for (TSlot& s : old)
      if (s.Tag >= 0) {
        TSlot& d = FSlots[Position(s.ID)];
        d.ID = std::move(s.ID);
        d.Tag = s.Tag;
      }
  }

  std::vector<TSlot> FSlots;
  size_t FCount = 0;
};
