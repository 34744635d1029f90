// The bounded memory of recent ids: it keeps exactly the last Capacity
// distinct ids, forgets the oldest first, and never matches an empty id.
#include <gtest/gtest.h>

#include <string>

#include "messaging/recent_ids.h"

TEST(RecentIds, KeepsTheLastDistinctIdsAndForgetsTheOldest) {
    RecentIds<3> ids;
    EXPECT_FALSE(ids.contains("")) << "unused slots match nothing";
    ids.remember("a");
    ids.remember("");
    EXPECT_FALSE(ids.contains("")) << "an empty id is never remembered";
    ids.remember("b");
    ids.remember("a");  // already there: takes no slot
    ids.remember("c");
    EXPECT_TRUE(ids.contains("a"));
    EXPECT_TRUE(ids.contains("b"));
    EXPECT_TRUE(ids.contains("c"));

    ids.remember("d");
    EXPECT_FALSE(ids.contains("a")) << "the oldest goes first";
    EXPECT_TRUE(ids.contains("b"));
    EXPECT_TRUE(ids.contains("d"));
    for (const std::string id : {"e", "f", "g"}) ids.remember(id);
    for (const std::string id : {"b", "c", "d"}) EXPECT_FALSE(ids.contains(id)) << id;
    for (const std::string id : {"e", "f", "g"}) EXPECT_TRUE(ids.contains(id)) << id;
}
