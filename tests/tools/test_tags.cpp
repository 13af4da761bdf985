// The identifier-to-tag table of fetch and load, against a plain map: identifiers come and go
// as requests do (many removed from the middle of runs of colliding slots), and each stays
// found with its own tag until it is taken.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "platform/SysUtils.h"
#include "tools/fetch_tags.h"

TEST(TagTable, FollowsAPlainMapThroughRequestsComingAndGoing) {
  TTagTable table;
  std::map<std::string, int> expected;
  std::mt19937 random(7);
  std::vector<std::string> live;
  for (int step = 0; step < 20000; ++step) {
    // Mostly about a hundred in flight, as in a load run, with swings up to a few hundred.
    const bool add = live.size() < 20 || (live.size() < 400 && random() % 100 < 52);
    if (add) {
      std::string id = step % 3 ? GUIDToString(CreateGUID()) : std::to_string(step);
      // Half go in as new ones; a second try for the same identifier changes nothing.
      if (step % 2) {
        table.Insert(id, step);
      } else {
        ASSERT_TRUE(table.InsertNew(id, step));
        ASSERT_FALSE(table.InsertNew(id, step + 1));
      }
      expected[id] = step;
      live.push_back(id);
    } else {
      const size_t i = random() % live.size();
      ASSERT_EQ(table.Take(live[i]), expected[live[i]]) << live[i];
      ASSERT_EQ(table.Take(live[i]), -1);
      expected.erase(live[i]);
      live[i] = live.back();
      live.pop_back();
    }
    if (step % 997 == 0) {
      for (const auto& [id, tag] : expected) ASSERT_EQ(table.Find(id), tag) << id;
    }
  }
  EXPECT_EQ(table.Count(), expected.size());
  EXPECT_EQ(table.Find("{not-an-identifier}"), -1);
  table.Insert(live.front(), 1);  // a second Insert gives the identifier its new tag
  EXPECT_EQ(table.Find(live.front()), 1);
  EXPECT_EQ(table.Count(), expected.size());
}
