/*
 * Checks that merge folds a patch into a JSON document across a table of cases, and that both
 * inputs are left unchanged. In the first case, the patched key "b" ends up after the untouched
 * "c".
 */
#include "utils/json_merge.hpp"

#include <gtest/gtest.h>

namespace velmarond {
namespace {

TEST(JsonMerge, Cases) {
  struct Case {
    const char* doc;
    const char* patch;
    const char* merged;
  } cases[] = {
      {R"({"a":1,"b":{"x":1,"y":2},"c":3})", R"({"b":{"x":5}})", R"({"a":1,"c":3,"b":{"y":2,"x":5}})"},
      {R"({"a":1})", R"({"a":null})", R"({"a":null})"},
      {R"({"a":[1,2,3]})", R"({"a":[4]})", R"({"a":[4]})"},
      {R"({"a":{"x":1}})", R"({"a":7})", R"({"a":7})"},
      {R"({"a":7})", R"({"a":{"x":1}})", R"({"a":{"x":1}})"},
      {R"({"a":1,"b":2})", R"({})", R"({"a":1,"b":2})"},
      {R"({"a":1})", R"({"z":{"k":1}})", R"({"a":1,"z":{"k":1}})"},
      {R"({"A":1})", R"({"a":2})", R"({"A":1,"a":2})"},
      {R"([1])", R"({"a":2})", R"({"a":2})"},
  };
  for (const auto& c : cases) {
    Json doc = Json::parse(c.doc), patch = Json::parse(c.patch);
    EXPECT_EQ(merge(doc, patch).toCompact(), c.merged) << c.doc << " + " << c.patch;
    // Comparing against a fresh parse of the same text catches any in-place change merge makes to
    // its inputs.
    EXPECT_EQ(doc.toCompact(), Json::parse(c.doc).toCompact()) << "doc changed";
    EXPECT_EQ(patch.toCompact(), Json::parse(c.patch).toCompact()) << "patch changed";
  }
  // A null patch as a whole returns the document unchanged. A null value inside a patch object is
  // stored as null, as the second case shows.
  EXPECT_EQ(merge(Json::parse(R"({"a":1})"), nullptr).toCompact(), R"({"a":1})");
}

}  // namespace
}  // namespace velmarond
