#include <gtest/gtest.h>

#include "json.hpp"

using velmarond::Json;

TEST(Json, Placeholder) { EXPECT_EQ(Json::parse("[1]").toCompact(), "[1]"); }
