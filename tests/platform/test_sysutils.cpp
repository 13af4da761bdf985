/*
 * Tests the conversion helpers: Base64 both ways, UTF-8 to Latin-1 and back, GUID text form and
 * uniqueness, a string hash that must tell near-identical keys apart, date-time encoding,
 * formatting, HTTP date parsing, local and UTC conversion, and a millisecond tick count.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/Exception.h"
#include "platform/SysUtils.h"

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="},
  };
  for (const auto& [plain, coded] : cases) {
    TIdBytes bytes(plain.begin(), plain.end());
    EXPECT_EQ(Base64Encode(bytes), coded);
    EXPECT_EQ(Base64Decode(coded), bytes);
  }
  // Line breaks inside the input are skipped.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), (TIdBytes{'f', 'o', 'o', 'b', 'a', 'r'}));
  // Each is refused: a length that is not a multiple of four, padding followed by data, a
  // character outside the alphabet, and too much padding.
  for (const char* bad : {"Zm9", "Zm=v", "Z!9v", "Z==="}) EXPECT_THROW(Base64Decode(bad), EConvertError) << bad;
}

TEST(CodePage, Latin1Conversions) {
  // UTF-8 in, Latin-1 octets out: code points above U+00FF become '?'; stray bytes pass.
  const std::pair<std::string, TIdBytes> cases[] = {
      {"abc", {'a', 'b', 'c'}},
      {"\xC3\xA9\xC3\xBF", {0xE9, 0xFF}},
      {"\xE2\x82\xAC", {'?'}},
      {"\xF0\x9F\x98\x80", {'?'}},
      {"\xE9x", {0xE9, 'x'}},  // not UTF-8: taken as the octet it is
  };
  for (const auto& [text, octets] : cases) EXPECT_EQ(TextToLatin1(text), octets) << text;
  TIdBytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  std::string text = Latin1ToText(all);
  EXPECT_TRUE(IsValidUTF8(text));
  // All 256 octets go through UTF-8 and come back unchanged.
  EXPECT_EQ(TextToLatin1(text), all);  // every octet survives the round trip
  EXPECT_FALSE(IsValidUTF8("\xC0\x80"));  // overlong
  EXPECT_TRUE(SameText("Content-Type", "content-TYPE"));
}

TEST(Guid, RegistryFormAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string g = GUIDToString(CreateGUID());
    // 32 hex digits, four hyphens and two braces make 38.
    ASSERT_EQ(g.size(), 38u);
    EXPECT_EQ(g.front(), '{');
    EXPECT_EQ(g[9], '-');
    // Index 15 is the first digit of the third group: the brace at 0, eight digits, the hyphen at
    // 9, four digits, the hyphen at 14.
    EXPECT_EQ(g[15], '4');  // version 4
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// Every character of a key counts, whatever its length: keys that differ in one place only
// (a middle digit of a GUID, a stream number, a trailing byte) must not share a hash.
TEST(IdentifierHash, EveryCharacterCounts) {
  const TIdentifierHash hash;
  std::set<size_t> seen;
  size_t keys = 0;
  auto add = [&](const std::string& k) {
    seen.insert(hash(k));
    ++keys;
  };
  const std::string guid = GUIDToString(CreateGUID());
  // Each position is set to each hex digit it does not already hold, so every key differs from the
  // GUID in one place.
  for (size_t i = 0; i < guid.size(); ++i)
    for (char c : std::string("0123456789ABCDEF")) {
      std::string k = guid;
      if (k[i] == c) continue;
      k[i] = c;
      add(k);
    }
  // 10000 odd numbers, each with suffix 0 and 1.
  for (int s = 1; s < 20000; s += 2)
    for (int t : {0, 1}) add(std::to_string(s) + "_" + std::to_string(t));
  for (size_t n = 0; n <= 20; ++n) add(std::string(n, 'a'));  // lengths alone
  // The embedded NUL must make this differ from "ab".
  add(std::string("ab\0", 3));
  // Equal counts mean no two of these distinct keys shared a hash.
  EXPECT_EQ(seen.size(), keys);
  EXPECT_EQ(hash(std::string_view(guid)), hash(guid));  // views and strings alike
}

TEST(DateTime, HttpDateAndStamp) {
  // The last argument is milliseconds, shown as 005 by zzz.
  TDateTime t = EncodeDateTime(1994, 11, 6, 8, 49, 37, 5);
  EXPECT_EQ(DateTimeToHttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatDateTime("yyyymmddhhnnsszzz", t), "19941106084937005");
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", EncodeDateTime(2024, 2, 29, 23, 59, 59)),
            "2024-02-29 23:59:59");
  // Day 0 is 30 December 1899 and 1 January 1970 is 25569 days later.
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 30), 0.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime(1970, 1, 1), 25569.0);
  // The same instant in the three HTTP date forms must all be parsed.
  for (const char* form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(DateTimeToHttpDate(HttpDateToDateTime(form)), "Sun, 06 Nov 1994 08:49:37 GMT") << form;
  // Text that is no date gives 0.
  EXPECT_EQ(HttpDateToDateTime("not a date"), 0.0);
  // 4 + 2 + 2 + 2 + 2 + 2 + 3 digits make 17.
  EXPECT_EQ(FormatDateTime("yyyymmddhhnnsszzz", Now()).size(), 17u);
}

TEST(DateTime, LocalAndUtcFollowTheTimeZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "America/New_York", 1);
  // tzset makes the local-time calls see the new TZ.
  tzset();
  TDateTime summerUtc = EncodeDateTime(2024, 7, 1, 12, 0, 0);
  TDateTime winterUtc = EncodeDateTime(2024, 1, 1, 12, 0, 0);
  EXPECT_EQ(FormatDateTime("hh", UTCToLocal(summerUtc)), "08");  // EDT, UTC-4
  EXPECT_EQ(FormatDateTime("hh", UTCToLocal(winterUtc)), "07");  // EST, UTC-5
  EXPECT_EQ(DateTimeToHttpDate(LocalToUTC(UTCToLocal(summerUtc))), DateTimeToHttpDate(summerUtc));
  // 7:00 local on a January day in New York (EST, UTC-5) is 12:00 UTC.
  EXPECT_EQ(LocalDateTimeToHttpDate(EncodeDateTime(2024, 1, 1, 7, 0, 0)),
            "Mon, 01 Jan 2024 12:00:00 GMT");
  // TZ is put back, or removed if it was unset, for the tests that follow.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(Ticks, MonotonicMilliseconds) {
  uint64_t a = GetTickCount64();
  Sleep(2);
  EXPECT_GE(GetTickCount64(), a + 2);
}
