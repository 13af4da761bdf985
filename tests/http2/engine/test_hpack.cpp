// HPACK tables, integer and string representations, the RFC 7541 appendix C examples,
// table size updates and the decoder's failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "FakePeer.h"
#include "TestUtil.h"
#include "http2/engine/qelHTTP2_HPACK.h"

namespace {

using TFields = std::vector<TqelHTTP2_TableEntry>;

// Encodes at offset 0 into an empty buffer. It then checks that every field was written and that
// used equals the buffer size, so nothing else was appended.
TIdBytes EncodeBlock(TqelHTTP2_HPACK& h, const TFields& fields) {
  TIdBytes out;
  int used = 0, count = 0;
  h.Encode(out, 0, fields, used, count);
  EXPECT_EQ(count, static_cast<int>(fields.size()));
  EXPECT_EQ(used, static_cast<int>(out.size()));
  return out;
}

// Decodes the whole block from offset 0 into "name=value" lines, the same form Lines builds for
// comparison.
std::vector<std::string> DecodeBlock(TqelHTTP2_HPACK& h, const TIdBytes& block) {
  TStringList list;
  h.Decode(block, 0, static_cast<int>(block.size()), list);
  return list.Lines();
}

std::vector<std::string> Lines(const TFields& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.Name() + "=" + f.Value());
  return out;
}

// Runs f and returns the exception's message; fails the test when nothing is thrown.
template <class F>
std::string ErrorOf(F&& f) {
  // Only Exception is caught, and only its message is returned. Any other exception type passes
  // out to gtest.
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

}  // namespace

// ------------------------------------------------------------------ tables

TEST(DynamicTable, AccountsSizesAndEvictsOldestFirst) {
  TqelHTTP2_HeaderTable t;
  // Entry size is name + value + 32: 10 + 13 + 32 = 55. The first dynamic index is 62, right after
  // the 61 static entries.
  t.AddItem("custom-key", "custom-header");
  EXPECT_EQ(t.UsedDynamicTableSize(), 55);
  ASSERT_NE(t.GetItem(62), nullptr);
  EXPECT_EQ(t.GetItem(62)->Value(), "custom-header");

  t.SetMaxDynamicTableSize(100);
  // With a maximum of 100, keeping both entries would take 110 octets.
  t.AddItem("custom-key", "custom-heade2");
  EXPECT_EQ(t.DynamicTableLength(), 1);  // the first was evicted before the second went in
  EXPECT_EQ(t.GetItem(62)->Value(), "custom-heade2");
  // Index 63 is empty because only one dynamic entry is left, and index 0 is never valid.
  EXPECT_EQ(t.GetItem(63), nullptr);
  EXPECT_EQ(t.GetItem(0), nullptr);

  t.SetMaxDynamicTableSize(0);
  EXPECT_EQ(t.DynamicTableLength(), 0);
  EXPECT_EQ(t.UsedDynamicTableSize(), 0);
  // Raising the maximum again does not bring back evicted entries.
  t.SetMaxDynamicTableSize(4096);
  EXPECT_EQ(t.DynamicTableLength(), 0);
}

// RFC 7541 section 4.4: an entry larger than the table empties it and is not added; this is
// no error. With a maximum of 0 nothing is ever added.
TEST(DynamicTable, OversizedEntryEmptiesTheTableWithoutError) {
  TqelHTTP2_DynamicTable t;
  t.AddItem("a", "b");
  // An entry of 5000 + 1 + 32 octets cannot fit. The table is emptied, the entry is dropped, and
  // nothing is thrown.
  t.AddItem(std::string(5000, 'n'), "v");
  EXPECT_EQ(t.Count(), 0);
  EXPECT_EQ(t.UsedSize(), 0);
  t.SetMaxTableSize(0);
  t.AddItem("a", "b");
  EXPECT_EQ(t.Count(), 0);
  EXPECT_EQ(t.GetItem(0), nullptr);
}

TEST(DynamicTable, RingKeepsOrderAcrossGrowthAndDeletion) {
  TqelHTTP2_DynamicTable t;
  // Large enough that none of the 100 insertions evicts anything.
  t.SetMaxTableSize(100000);
  for (int i = 0; i < 100; ++i) t.AddItem("n" + std::to_string(i), "v");
  // The bare dynamic table counts from 0 at the newest entry, unlike the combined table, where the
  // newest is 62.
  EXPECT_EQ(t.GetItem(0)->Name(), "n99");
  EXPECT_EQ(t.GetItem(99)->Name(), "n0");
  EXPECT_TRUE(t.DeleteItem(50));
  // Deleting index 50, which held n49, moves the older entries up by one.
  EXPECT_EQ(t.GetItem(50)->Name(), "n48");
  // Only 99 entries remain (indices 0..98), so index 99 is out of range.
  EXPECT_FALSE(t.DeleteItem(99));
  t.EvictItems(36 * 10);  // "nNN" + "v" + 32
  EXPECT_EQ(t.Count(), 10);
  // The ten newest entries are left, n99 down to n90.
  EXPECT_EQ(t.GetItem(9)->Name(), "n90");
}

TEST(HeaderTable, BestMatchPrefersFullThenStaticThenLowerIndex) {
  TqelHTTP2_HeaderTable t;
  t.AddItem(":path", "/api");
  t.AddItem("x-custom", "1");
  struct {
    const char* name;
    const char* value;
    int index;
    bool full;
  } cases[] = {
      {":method", "GET", 2, true},
      {":path", "/other", 4, false},
      {"www-authenticate", "Basic", 61, false},
      {"nowhere", "x", -1, false},
      {":path", "/api", 63, true},
      {"x-custom", "2", 62, false},
      {"x-custom", "1", 62, true},
  };
  for (const auto& c : cases) {
    bool full = !c.full;
    EXPECT_EQ(t.GetBestMatchingIndex(TqelHTTP2_TableEntry(c.name, c.value), full), c.index)
        << c.name << " " << c.value;
    EXPECT_EQ(full, c.full) << c.name;
  }
}

// ------------------------------------------------------------------ integers and strings

TEST(HpackInteger, EncodesWithPrefixes) {
  TqelHTTP2_HPACK h;
  // These are the RFC 7541 C.1 integer examples. With a 5-bit prefix, 1337 needs two continuation
  // octets.
  EXPECT_EQ(ToHex(h.EncodeInteger(10, 0, 5)), "0a");
  EXPECT_EQ(ToHex(h.EncodeInteger(1337, 0, 5)), "1f9a0a");
  EXPECT_EQ(ToHex(h.EncodeInteger(42, 0, 8)), "2a");
  // 31 fills the 5-bit prefix exactly, so a zero continuation octet must follow. The 0xE0 bits are
  // kept above the prefix.
  EXPECT_EQ(ToHex(h.EncodeInteger(31, 0xE0, 5)), "ff00");
  EXPECT_EQ(ToHex(h.EncodeString("/index", h2huNever)), "062f696e646578");
  // IfSmaller picks Huffman here, because 7 octets beat the 8 literal octets.
  EXPECT_EQ(ToHex(h.EncodeString("no-cache", h2huIfSmaller)), "86a8eb10649cbf");
  // Even an empty string gets the Huffman flag under Always, with length 0.
  EXPECT_EQ(ToHex(h.EncodeString("", h2huAlways)), "80");
}

// One step decodes the size updates in front of a field, then the field.
TEST(HpackDecoder, StepReadsSizeUpdatesThenOneField) {
  TqelHTTP2_HPACK h;
  h.SetDynamicTableSizeLimit(100000);
  const TIdBytes block = Hex("3f 9a 0a 82 84");  // size update to 31 + 1306 = 1337, :method GET
  // One step consumes the size update (three octets) and the first field (one octet) and reports
  // 4. The next step starts at offset 4.
  EXPECT_EQ(h.Decode(block.data(), 0, 5), 4);
  EXPECT_TRUE(h.DecoderDone());
  EXPECT_EQ(h.DynamicTableSize(), 1337);
  EXPECT_EQ(h.DecoderHeaderField().Name(), ":method");
  EXPECT_EQ(h.Decode(block.data(), 4, 5), 1);
  EXPECT_EQ(h.DecoderHeaderField().Value(), "/");
}

// Every malformed encoding is a compression error of the connection.
TEST(HpackDecoder, MalformedBlocksAreCompressionErrors) {
  struct {
    const char* block;
    const char* message;
  } cases[] = {
      {"80", "HPACK: invalid index 0."},
      {"be", "HPACK: invalid index 62."},
      {"7f00 01 61", "HPACK: invalid index 63."},
      {"ff ff ff ff ff 0f", "Invalid Integer."},
      {"ff 80 80 80 80 80 80 80 01", "Invalid Integer."},
      {"00 7f e2 ff 3f", "Maximum string length exceeded"},  // 127 + 1048450 = 1048577
      {"82 20", "Table update is not allowed."},
      {"3f e1 3f", "Table size limit exceeded"},  // 8192
      {"40 00 01 61", "HPACK: field name cannot be empty."},
      {"82 41", "HPACK: header block ends inside a representation."},
      {"82 41 05 61 62", "HPACK: header block ends inside a representation."},
      {"82 ff", "HPACK: header block ends inside a representation."},
      {"82 00 01 61 81 06", "Invalid padding"},
      {"82 00 81 ff", "Padding exceeds 7 bits"},
      {"82 00 84 ff ff ff ff", "Encountered EOS in huffman code"},
  };
  for (const auto& c : cases) {
    // A fresh decoder per case, so no table state from one fault reaches the next.
    TqelHTTP2_HPACK h;
    EXPECT_EQ(H2Error([&] { DecodeBlock(h, Hex(c.block)); }),
              std::string("h2erCOMPRESSION_ERROR h2errGO_AWAY 0 ") + c.message)
        << c.block;
  }
}

// After a fault the next block decodes on its own (its representations start clean).
TEST(HpackDecoder, NextBlockStartsClean) {
  for (const char* block : {"80", "c0", "82 41 05 61"}) {
    // Each faulty block goes to its own decoder, which must then decode a good block as if nothing
    // had happened.
    TqelHTTP2_HPACK h;
    EXPECT_NE(H2Error([&] { DecodeBlock(h, Hex(block)); }), "none");
    EXPECT_EQ(DecodeBlock(h, Hex("82 86")),
              (std::vector<std::string>{":method=GET", ":scheme=http"}));
  }
}

// One large table entry referenced over and over: the decoded list is bounded.
TEST(HpackDecoder, DecodedHeaderListIsBounded) {
  TqelHTTP2_HPACK enc, dec;
  enc.SetHuffmanStrategy(h2huNever);
  // h2huNever keeps the 4000 'b' octets literal, and the entry goes into the decoder's table at
  // index 62.
  const TIdBytes first = EncodeBlock(enc, {{"x-big", std::string(4000, 'b')}});
  EXPECT_EQ(DecodeBlock(dec, first).size(), 1u);
  TIdBytes bomb(1100, 0xbe);  // index 62, the 4000-octet entry, 1100 times
  EXPECT_EQ(ErrorOf([&] { DecodeBlock(dec, bomb); }),
            "HPACK: decoded header list larger than 4194304 octets.");
  // With the bound at 100000, 24 references pass and 25 fail. So each reference counts more than
  // 4000 octets and at most 4166, since 100000 / 25 = 4000 and 100000 / 24 ≈ 4166.
  dec.SetMaxHeaderListSize(100000);
  bomb.assign(24, 0xbe);
  EXPECT_EQ(DecodeBlock(dec, bomb).size(), 24u);
  bomb.assign(25, 0xbe);
  EXPECT_EQ(ErrorOf([&] { DecodeBlock(dec, bomb); }),
            "HPACK: decoded header list larger than 100000 octets.");
}

TEST(HpackDecoder, SizeUpdatesOnlyBeforeTheFirstField) {
  TqelHTTP2_HPACK h;
  // Two size updates before the first field are both accepted. The later one sets the table size
  // that is checked below.
  EXPECT_EQ(DecodeBlock(h, Hex("20 3f e1 1f 82")), std::vector<std::string>{":method=GET"});
  EXPECT_EQ(h.DynamicTableSize(), 4096);
  // A block holding only a size update decodes to no fields and still changes the table size.
  EXPECT_EQ(DecodeBlock(h, Hex("30")), std::vector<std::string>{});
  EXPECT_EQ(h.DynamicTableSize(), 16);
}

// ------------------------------------------------------------------ RFC 7541 appendix C

namespace {

struct TExample {
  const char* wire;
  TFields fields;
  // Used dynamic size after the block: entry sizes plus 32 each, minus evictions.
  int tableSize;  // used size afterwards
};

const TFields kRequest1 = {
    {":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const TFields kRequest2 = {{":method", "GET"},
                           {":scheme", "http"},
                           {":path", "/"},
                           {":authority", "www.example.com"},
                           {"cache-control", "no-cache"}};
const TFields kRequest3 = {{":method", "GET"},
                           {":scheme", "https"},
                           {":path", "/index.html"},
                           {":authority", "www.example.com"},
                           {"custom-key", "custom-value"}};
const TFields kResponse1 = {{":status", "302"},
                            {"cache-control", "private"},
                            {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                            {"location", "https://www.example.com"}};
const TFields kResponse2 = {{":status", "307"},
                            {"cache-control", "private"},
                            {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                            {"location", "https://www.example.com"}};
const TFields kResponse3 = {
    {":status", "200"},
    {"cache-control", "private"},
    {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
    {"location", "https://www.example.com"},
    {"content-encoding", "gzip"},
    {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}};

struct TSequence {
  const char* name;
  TqelHPackHuffmanStrategy strategy;
  int maxTableSize;
  std::vector<TExample> blocks;
};

const std::vector<TSequence> kSequences = {
    {"C.3 requests",
     h2huNever,
     4096,
     {{"828684410f7777772e6578616d706c652e636f6d", kRequest1, 57},
      {"828684be58086e6f2d6361636865", kRequest2, 110},
      {"828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565", kRequest3, 164}}},
    {"C.4 requests, Huffman",
     h2huAlways,
     4096,
     {{"828684418cf1e3c2e5f23a6ba0ab90f4ff", kRequest1, 57},
      {"828684be5886a8eb10649cbf", kRequest2, 110},
      {"828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf", kRequest3, 164}}},
    {"C.5 responses",
     h2huNever,
     256,
     {{"4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a323120"
       "474d546e1768747470733a2f2f7777772e6578616d706c652e636f6d",
       kResponse1, 222},
      {"4803333037c1c0bf", kResponse2, 222},
      {"88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a697077"
       "38666f6f3d4153444a4b48514b425a584f5157454f50495541585157454f49553b206d61782d616765"
       "3d333630303b2076657273696f6e3d31",
       kResponse3, 215}}},
    {"C.6 responses, Huffman",
     h2huAlways,
     256,
     {{"488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad17"
       "1863c78f0b97c8e9ae82ae43d3",
       kResponse1, 222},
      {"4883640effc1c0bf", kResponse2, 222},
      {"88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6"
       "c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007",
       kResponse3, 215}}},
};

}  // namespace

// Writes header blocks as seeds for the HPACK fuzz target when HALYARD_HPACK_SEEDS names a
// folder: each example block, each sequence joined into one block, and a few faults.
TEST(HpackExamples, WritesFuzzSeeds) {
  const char* dir = std::getenv("HALYARD_HPACK_SEEDS");
  if (!dir) GTEST_SKIP() << "HALYARD_HPACK_SEEDS not set";
  std::vector<TIdBytes> seeds;
  // A sequence joined into one block also decodes in a single pass, because later blocks only
  // reference entries added earlier.
  for (const TSequence& s : kSequences) {
    TIdBytes joined;
    for (const TExample& e : s.blocks) {
      const TIdBytes b = Hex(e.wire);
      seeds.push_back(b);
      joined.insert(joined.end(), b.begin(), b.end());
    }
    seeds.push_back(joined);
  }
  for (const char* fault : {"3f e1 1f 82 20", "82 00 81 ff", "ff ff ff ff ff 0f", "40 00 01 61",
                            "00 84 ff ff ff ff 01 61", "10 03 61 62 63 01 78"})
    seeds.push_back(Hex(fault));
  {
    TqelHTTP2_HPACK enc;
    enc.SetHuffmanStrategy(h2huNever);
    // 200 references to a 3000-octet entry come to about 600000 octets. That is under the
    // 4194304-octet hard bound, so this seed decodes without a bound error.
    TIdBytes bomb = EncodeBlock(enc, {{"x-big", std::string(3000, 'b')}});
    bomb.insert(bomb.end(), 200, 0xbe);
    seeds.push_back(bomb);
  }
  int n = 0;
  for (const TIdBytes& seed : seeds) {
    std::ofstream out(std::string(dir) + "/block_" + std::to_string(n++), std::ios::binary);
    out.write(reinterpret_cast<const char*>(seed.data()), seed.size());
  }
}

TEST(HpackExamples, EncoderWritesTheSameOctets) {
  for (const TSequence& s : kSequences) {
    TqelHTTP2_HPACK h;
    h.SetHuffmanStrategy(s.strategy);
    // Setting the table directly sends no size update. Going through SetDynamicTableSize would
    // write an update, as the encoder test below shows, and the octets would no longer match the
    // examples.
    h.HeaderTable().SetMaxDynamicTableSize(s.maxTableSize);  // agreed, not announced
    for (const TExample& e : s.blocks) {
      // One encoder handles the whole sequence, so the dynamic table built by each block shapes
      // the next block's octets.
      EXPECT_EQ(ToHex(EncodeBlock(h, e.fields)), e.wire) << s.name;
      EXPECT_EQ(h.DynamicTableUsedSize(), e.tableSize) << s.name;
    }
  }
}

TEST(HpackExamples, DecoderGivesTheListsAndTableSizes) {
  for (const TSequence& s : kSequences) {
    TqelHTTP2_HPACK h;
    h.HeaderTable().SetMaxDynamicTableSize(s.maxTableSize);
    for (const TExample& e : s.blocks) {
      EXPECT_EQ(DecodeBlock(h, Hex(e.wire)), Lines(e.fields)) << s.name;
      EXPECT_EQ(h.DynamicTableUsedSize(), e.tableSize) << s.name;
    }
  }
}

// ------------------------------------------------------------------ encoder behaviour

TEST(HpackEncoder, IndexesAndAnnouncesSizeChanges) {
  TqelHTTP2_HPACK h;
  // With the default strategy, all three fields are found whole in the static table and go out as
  // single index octets.
  EXPECT_EQ(ToHex(EncodeBlock(h, {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}})),
            "828784");
  h.SetHuffmanStrategy(h2huNever);
  // The first time, only the name is found (static :path), so the literal is indexed. The second
  // time, the same field is at 62 and goes out as one octet.
  EXPECT_EQ(ToHex(EncodeBlock(h, {{":path", "/index"}})), "44062f696e646578");
  EXPECT_EQ(ToHex(EncodeBlock(h, {{":path", "/index"}})), "be");

  h.SetDynamicTableSize(1024);
  h.SetDynamicTableSize(2048);
  // Both size changes made between blocks are announced, in order, at the start of the next block.
  // Once announced, they are not sent again.
  EXPECT_EQ(ToHex(EncodeBlock(h, {})), "3fe1073fe10f");
  EXPECT_EQ(ToHex(EncodeBlock(h, {})), "");
  h.SetDynamicTableSize(2048);
  // Setting the size it already has announces nothing.
  EXPECT_EQ(ToHex(EncodeBlock(h, {})), "");
}

TEST(HpackEncoder, SensitiveAndOversizedFieldsAreNotIndexed) {
  TqelHTTP2_HPACK h;
  h.SetHuffmanStrategy(h2huNever);
  // The third argument marks the field sensitive, so it is written never-indexed and stays out of
  // the table.
  TqelHTTP2_TableEntry secret("authorization", "Bearer x", true);
  EXPECT_EQ(ToHex(EncodeBlock(h, {secret})), "1f0808" + ToHex(Hex("4265617265722078")));
  h.SetDynamicTableSize(40);
  // 11 + 26 + 32 = 69 octets cannot fit in a table of 40, so the field is sent without being
  // stored.
  EncodeBlock(h, {{"x-long-name", "a value too long for forty"}});
  EXPECT_EQ(h.DynamicTableLength(), 0);

  // Credentials and short cookies are never indexed, even unmarked: a compression side
  // channel could guess them. Longer cookies are indexed as usual.
  struct {
    TqelHTTP2_TableEntry field;
    bool neverIndexed;
  } cases[] = {
      {{"authorization", "Basic dXNlcjpwYXNz"}, true},
      {{"proxy-authorization", "Basic eDp5"}, true},
      {{"cookie", "sid=1234567890abcd"}, true},  // 18 octets
      {{"cookie", "sid=1234567890abcdefghij"}, false},
      {{"accept", "text/html"}, false},
  };
  for (const auto& c : cases) {
    TqelHTTP2_HPACK enc;
    const TIdBytes block = EncodeBlock(enc, {c.field});
    // A first octet with high nibble 0x10 is the HPACK never-indexed literal form.
    EXPECT_EQ((block[0] & 0xf0) == 0x10, c.neverIndexed) << c.field.Name() << " " << ToHex(block);
    EXPECT_EQ(enc.DynamicTableLength(), c.neverIndexed ? 0 : 1) << c.field.Name();
    TqelHTTP2_HPACK dec;
    // Whichever form the encoder picked, a fresh decoder must give back the same field.
    EXPECT_EQ(DecodeBlock(dec, block), Lines({c.field}));
  }
}

// Names and values are octets: whatever they hold comes back unchanged, with every strategy
// and table size, and a large block is never cut.
TEST(HpackRoundTrip, ArbitraryOctetsAndLargeBlocksSurvive) {
  // The fields include NUL, 0xff and bytes that are not UTF-8. x-big's 70000 octets exceed every
  // table size used here, so it can never be indexed.
  TFields fields = {{"x-bin", std::string("\xff\x80\x00\xc3", 4)},
                    {std::string("n\xe9", 2), std::string("caf\xe9", 4)},
                    {"x-big", std::string(70000, 'z')}};
  for (int i = 0; i < 300; ++i) fields.emplace_back("x-h" + std::to_string(i), "v");
  for (auto strategy : {h2huNever, h2huAlways, h2huIfSmaller})
    for (int size : {4096, 256, 0}) {
      TqelHTTP2_HPACK enc, dec;
      enc.SetHuffmanStrategy(strategy);
      enc.SetDynamicTableSize(size);
      // A second round of the same list reuses entries the first round indexed, so both the
      // literal and the indexed paths are covered.
      for (int round = 0; round < 2; ++round)
        EXPECT_EQ(DecodeBlock(dec, EncodeBlock(enc, fields)), Lines(fields));
    }
}

namespace {

// The header lists of every story in the corpus's raw-data folder.
std::vector<std::vector<TFields>> RawStories() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(HALYARD_HPACK_CORPUS) / "raw-data";
  std::vector<fs::path> files;
  // A missing folder gives no stories, which the corpus test then reports as a failure.
  if (fs::is_directory(dir))
    for (const auto& f : fs::directory_iterator(dir))
      if (f.path().extension() == ".json") files.push_back(f.path());
  // Sorted, so the stories run in the same order every time.
  std::sort(files.begin(), files.end());
  std::vector<std::vector<TFields>> stories;
  for (const auto& file : files) {
    std::ifstream in(file);
    const auto doc = nlohmann::json::parse(in);
    stories.emplace_back();
    for (const auto& c : doc["cases"]) {
      stories.back().emplace_back();
      for (const auto& h : c["headers"])
        stories.back().back().emplace_back(h.begin().key(), h.begin().value().get<std::string>());
    }
  }
  return stories;
}

// The lowest index holding the whole field, else the lowest holding its name, else -1: what
// the encoder's table search must find.
int LinearBestMatch(TqelHTTP2_HeaderTable& t, const TqelHTTP2_TableEntry& f, bool& full) {
  // Combined indices run from 1 to 61 over the static table, then from 62 upward into the dynamic
  // table.
  const int last = HPACK_STATIC_TABLE_LENGTH + t.DynamicTableLength();
  int name = -1;
  for (int i = 1; i <= last; ++i) {
    const TqelHTTP2_TableEntry* e = t.GetItem(i);
    if (e->Name() != f.Name()) continue;
    // The comma operator sets full and then returns i. A full match ends the scan at once, because
    // lower indices were checked first.
    if (e->Value() == f.Value()) return full = true, i;
    if (name < 0) name = i;
  }
  full = false;
  return name;
}

}  // namespace

// Real sites' header lists, story by story through one encoder and one decoder, with every
// strategy, several table sizes and size changes mid-story (eviction and re-indexing): each
// block decodes to its list, the indexed search finds what a linear scan finds, and both
// dynamic tables hold the same entries after every block.
TEST(HpackRoundTrip, CorpusStoriesKeepBothTablesInStep) {
  const auto stories = RawStories();
  ASSERT_FALSE(stories.empty()) << "no stories in " << HALYARD_HPACK_CORPUS << "/raw-data";
  for (auto strategy : {h2huNever, h2huAlways, h2huIfSmaller})
    for (int size : {4096, 512, 100, 0})
      for (const auto& story : stories) {
        TqelHTTP2_HPACK enc, dec;
        enc.SetHuffmanStrategy(strategy);
        // Setting the size here puts an announced update into the first block, which the decoder
        // must follow.
        enc.SetDynamicTableSize(size);
        for (size_t b = 0; b < story.size(); ++b) {
          // The size changes at blocks 3, 10, 17, 24 and so on: odd blocks halve it and even
          // blocks restore it. For a size of 100, that is 50 at block 3 and 100 at block 10. A
          // size of 0 stays 0.
          if (b % 7 == 3) enc.SetDynamicTableSize(b % 2 ? size / 2 : size);
          for (const auto& f : story[b]) {
            bool full = false, linearFull = false;
            // The search is compared before the block is encoded, since encoding changes the table
            // it searches.
            const int found = enc.HeaderTable().GetBestMatchingIndex(f, full);
            ASSERT_EQ(found, LinearBestMatch(enc.HeaderTable(), f, linearFull)) << f.Name();
            ASSERT_EQ(full, linearFull);
          }
          ASSERT_EQ(DecodeBlock(dec, EncodeBlock(enc, story[b])), Lines(story[b]));
          auto& te = enc.HeaderTable().DynamicTable();
          auto& td = dec.HeaderTable().DynamicTable();
          ASSERT_EQ(te.Count(), td.Count());
          ASSERT_EQ(te.UsedSize(), td.UsedSize());
          // Same count, same used size and the same entry at each 0-based position: the decoder's
          // table must mirror the encoder's after every block.
          for (int i = 0; i < te.Count(); ++i) {
            ASSERT_EQ(te.GetItem(i)->Name(), td.GetItem(i)->Name());
            ASSERT_EQ(te.GetItem(i)->Value(), td.GetItem(i)->Value());
          }
        }
      }
}
