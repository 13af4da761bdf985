/*
 * Tests TStringList's name=value lookups, its conversion to and from text and delimited text, and
 * Assign between TPersistent objects.
 */
#include <gtest/gtest.h>

#include "platform/StringList.h"

TEST(StringList, NameValueLookupIgnoresCaseOfNames) {
  TStringList l;
  l.Add(":status=200");
  l.Add("Content-Type=text/html; q=1");
  l.Add("no separator here");
  EXPECT_EQ(l.Values("content-type"), "text/html; q=1");  // first '=' splits
  EXPECT_EQ(l.Values(":STATUS"), "200");
  EXPECT_EQ(l.Values("missing"), "");
  EXPECT_EQ(l.IndexOfName("CONTENT-TYPE"), 1);
  EXPECT_EQ(l.IndexOfName("content"), -1);        // a name is matched whole
  EXPECT_EQ(l.IndexOfName("content-type=text"), -1);  // names end at the first '='
  // A line with no '=' has an empty name.
  EXPECT_EQ(l.Names(2), "");
  l.SetValues("content-type", "a=b");
  // The line is rewritten with the name as passed, so its case changes too, and the new value's
  // '=' is kept.
  EXPECT_EQ(l.Strings(1), "content-type=a=b");
  l.SetValues("x", "1");
  // A name that is not found is added as a new line.
  EXPECT_EQ(l.Count(), 4);
  l.SetValues("X", "");  // empty value removes the line
  // Removal matches "x" case-insensitively.
  EXPECT_EQ(l.Count(), 3);
  // Index 3 is past the three remaining lines.
  EXPECT_THROW(l.Strings(3), EListError);
}

TEST(StringList, TextJoinsWithCRLFAndSplitsAnyLineBreak) {
  TStringList l;
  l.SetText("a\r\nb\nc\rd");
  ASSERT_EQ(l.Count(), 4);
  // Every line ends with CRLF, the last one included, whatever break it had on input.
  EXPECT_EQ(l.Text(), "a\r\nb\r\nc\r\nd\r\n");
  l.SetTrailingLineBreak(false);
  EXPECT_EQ(l.Text(), "a\r\nb\r\nc\r\nd");
  l.SetText("");
  EXPECT_EQ(l.Count(), 0);
  l.SetText("x\r\n\r\ny\r\n");  // empty line kept, final break ends the last line
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(l.Strings(1), "");
}

TEST(StringList, DelimitedTextModes) {
  struct Case {
    bool strict;
    const char* in;
    std::vector<std::string> items;
  } cases[] = {
      {true, "a,b c,d", {"a", "b c", "d"}},
      {false, "a,b c,d", {"a", "b", "c", "d"}},
      {true, "\"x,y\",z", {"x,y", "z"}},
      {true, "\"say \"\"hi\"\"\",q", {"say \"hi\"", "q"}},
      {true, "a,,b", {"a", "", "b"}},
      {true, "a,", {"a", ""}},
      {true, "", {}},
  };
  for (const auto& c : cases) {
    TStringList l;
    // Strict splits only at the delimiter; otherwise spaces split as well.
    l.SetStrictDelimiter(c.strict);
    l.SetDelimitedText(c.in);
    EXPECT_EQ(l.Lines(), c.items) << c.in;
    // What comes out parses back to the same items.
    TStringList back;
    back.SetStrictDelimiter(c.strict);
    // DelimitedText must quote items holding the delimiter or quotes for this round trip to hold.
    back.SetDelimitedText(l.DelimitedText());
    EXPECT_EQ(back.Lines(), c.items) << c.in;
  }
}

namespace {
// A TPersistent with no relation to TStringList, for the refused assignments.
class TOther : public TPersistent {};
}  // namespace

TEST(Persistent, AssignCopiesListsAndRefusesOtherSources) {
  TStringList a, b;
  a.Add("x=1");
  b.Add("old");
  b.Assign(&a);
  EXPECT_EQ(b.Lines(), a.Lines());
  TOther other;
  try {
    b.Assign(&other);
    FAIL() << "assign from an unrelated class must fail";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign a TOther to a TStringList.");
  }
  EXPECT_EQ(b.Lines(), a.Lines());  // unchanged by the refused copy
  // The base class refuses a list as its source too.
  EXPECT_THROW(other.Assign(&a), EConvertError);
  EXPECT_THROW(b.Assign(nullptr), EConvertError);
}
