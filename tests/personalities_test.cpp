#include "engine/personalities.h"

#include <gtest/gtest.h>

TEST(Personalities, Placeholder)
{
    EXPECT_EQ(personalities().size(), 10u);
}
