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
  EXPECT_EQ(l.Names(2), "");
  l.SetValues("content-type", "a=b");
  EXPECT_EQ(l.Strings(1), "content-type=a=b");
  l.SetValues("x", "1");
  EXPECT_EQ(l.Count(), 4);
  l.SetValues("X", "");  // empty value removes the line
  EXPECT_EQ(l.Count(), 3);
  EXPECT_THROW(l.Strings(3), EListError);
}
