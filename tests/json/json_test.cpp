/*
 * Tests the reading side of Json values once they exist. The defaulting readers getStr, getInt,
 * getBiggestInt, getFloat and getBool take the pointer that find returns and fall back on a
 * default when it is null or of another kind, but throw RangeError for a number beyond their type.
 * at, set and contains throw on a missing key or on a value that is not an object. The tests also
 * cover copies that do not share state, byte arrays built by Json::bytes, and deferred objects
 * whose maker runs only when the object is first reached.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using velmarond::Json;
using velmarond::KeyError;
using velmarond::RangeError;

TEST(JsonAccess, DefaultingReaders) {
  // "big" is 4294967296, which is 2^32; the test shows getInt refuses it with RangeError while
  // getBiggestInt takes it.
  Json j = Json::parse(R"({"s":"x","i":7,"f":2.5,"b":true,"big":4294967296,"n":null})");
  EXPECT_EQ(velmarond::getStr(j.find("s")), "x");
  // A member of the wrong kind gives the default rather than an error, just as a missing member
  // does.
  EXPECT_EQ(velmarond::getStr(j.find("i"), "dflt"), "dflt");
  EXPECT_EQ(velmarond::getStr(j.find("missing"), "dflt"), "dflt");
  EXPECT_EQ(velmarond::getInt(j.find("i")), 7);
  EXPECT_EQ(velmarond::getInt(j.find("s"), 42), 42);
  EXPECT_THROW(velmarond::getInt(j.find("big")), RangeError);
  EXPECT_EQ(velmarond::getBiggestInt(j.find("big")), 4294967296);
  EXPECT_DOUBLE_EQ(velmarond::getFloat(j.find("f")), 2.5);
  EXPECT_DOUBLE_EQ(velmarond::getFloat(j.find("i")), 7.0);  // takes an integer too
  EXPECT_TRUE(velmarond::getBool(j.find("b")));
  // A null member reads as false.
  EXPECT_FALSE(velmarond::getBool(j.find("n")));
  EXPECT_EQ(velmarond::getInt(j.find("f"), 5), 5);  // a float is another kind
  // A member of a value that is not an object gives no value.
  EXPECT_EQ(j.at("s").find("x"), nullptr);
  // find on any value that is not an object returns nullptr and does not throw, unlike at,
  // contains and set below.
  EXPECT_EQ(Json(3).find("a"), nullptr);
}

// A number kept as text because it does not fit is never read as the
// default where a number is wanted.
TEST(JsonAccess, NumbersBeyondTheirTypeAreRangeErrors) {
  // The two 20-digit integers do not fit a 64-bit integer and are kept as raw text; 1e999
  // overflows a double and 1e-999 underflows it.
  Json j = Json::parse(R"({"port":99999999999999999999,"neg":-99999999999999999999,"huge":1e999,"tiny":1e-999})");
  try {
    velmarond::getInt(j.find("port"), 9992);
    FAIL();
  } catch (const RangeError& e) {
    // The message carries the number exactly as it was written in the input.
    EXPECT_STREQ(e.what(), "value out of range: 99999999999999999999");
  }
  for (const char* key : {"port", "neg"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(velmarond::getInt(j.find(key)), RangeError);
    EXPECT_THROW(velmarond::getBiggestInt(j.find(key)), RangeError);
  }
  // The float reader takes an integer, however long; a float beyond a
  // double has no value.
  EXPECT_DOUBLE_EQ(velmarond::getFloat(j.find("port")), 1e20);
  EXPECT_DOUBLE_EQ(velmarond::getFloat(j.find("neg")), -1e20);
  for (const char* key : {"huge", "tiny"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(velmarond::getFloat(j.find(key)), RangeError);
    // A raw number with an exponent is not an integer, so getInt falls back on its default instead
    // of throwing RangeError.
    EXPECT_EQ(velmarond::getInt(j.find(key), 3), 3);  // not an integer: another kind
  }
}

TEST(JsonAccess, RequiredMemberAndSetting) {
  Json j = Json::object({{"a", 1}, {"b", 2}});
  try {
    (void)j.at("zz");
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "key not found: zz");
  }
  // Setting an existing key replaces its value where it stands, so "a" stays first; a new key is
  // appended at the end.
  j.set("a", "replaced");
  j.set("c", Json::array());
  EXPECT_EQ(j.toCompact(), R"({"a":"replaced","b":2,"c":[]})");
  // at, contains and set throw Defect when called on a value that is not an object.
  EXPECT_THROW((void)Json(1).at("a"), velmarond::Defect);
  EXPECT_THROW((void)Json(1).contains("a"), velmarond::Defect);
  EXPECT_THROW(Json("s").set("a", 1), velmarond::Defect);
}

TEST(JsonAccess, CopiesAreIndependent) {
  Json a = Json::object({{"list", Json::array()}});
  // The copy is deep: pushing into b's nested array leaves a's array empty.
  Json b = a;
  b.at("list").push(1);
  EXPECT_EQ(a.toCompact(), R"({"list":[]})");
  EXPECT_EQ(b.toCompact(), R"({"list":[1]})");
  EXPECT_FALSE(a == b);
}

TEST(JsonAccess, BytesConstructor) {
  const uint8_t data[] = {0, 127, 255};
  // Each byte is written as an integer from 0 to 255.
  EXPECT_EQ(Json::bytes(data).toCompact(), "[0,127,255]");
}

TEST(JsonAccess, ByteArraysBehaveAsIntegerArrays) {
  const uint8_t data[] = {1, 200, 0};
  Json compact = Json::bytes(data);
  Json parsed = Json::parse("[1,200,0]");
  EXPECT_TRUE(compact.isArray());
  EXPECT_EQ(compact.size(), 3u);
  EXPECT_EQ(compact.toCompact(), "[1,200,0]");
  // Equality is checked in both directions because a byte array and a parsed integer array are
  // held in different forms.
  EXPECT_TRUE(compact == parsed);
  EXPECT_TRUE(parsed == compact);
  EXPECT_FALSE(compact == Json::parse("[1,200]"));
  EXPECT_FALSE(compact == Json::parse("[1,200,\"0\"]"));
  // Reaching an element expands the array in place; the value stays the same.
  Json copy = compact;
  // compactBytes is non-null only while the array is still in byte form. Indexing expands the
  // copy, and only the copy: compact keeps its byte form and its text.
  ASSERT_NE(copy.compactBytes(), nullptr);
  EXPECT_EQ(copy[1].asInt(), 200);
  EXPECT_EQ(copy.compactBytes(), nullptr);
  copy.push(7);
  EXPECT_EQ(copy.toCompact(), "[1,200,0,7]");
  EXPECT_EQ(compact.toCompact(), "[1,200,0]");
  const Json constant = Json::bytes(data);
  // Calling elems() on a const value still yields all three elements.
  EXPECT_EQ(constant.elems().size(), 3u);
  EXPECT_EQ(Json::object({{"p", compact}}).toPretty(), "{\n  \"p\": [\n    1,\n    200,\n    0\n  ]\n}");
}

namespace {

// Counts the objects it makes, so a test sees when a deferred object is made.
class CountingMaker : public velmarond::JsonObjectMaker {
 public:
  // made_ points to a counter owned by the test, so that counter must outlive this maker and all
  // of its clones.
  explicit CountingMaker(int* made) : made_(made) {}
  velmarond::JsonObject make() const override {
    ++*made_;
    return Json::parse(R"({"a": 1, "b": [2, 3], "c": "x"})").members();
  }
  // A clone shares the same counter, so any object made for a copy is counted as well.
  std::unique_ptr<velmarond::JsonObjectMaker> clone() const override { return std::make_unique<CountingMaker>(made_); }

 private:
  int* made_;
};

}  // namespace

TEST(JsonAccess, DeferredObjectsAreMadeWhenFirstReachedAndReadAsTheirObject) {
  const Json plain = Json::parse(R"({"a": 1, "b": [2, 3], "c": "x"})");
  int made = 0;
  // Each way of reaching the object makes it once and gives what the plain
  // object gives.
  const std::vector<std::pair<const char*, std::function<void(const Json&)>>> reads = {
      {"text", [&](const Json& j) { EXPECT_EQ(j.toCompact(), plain.toCompact()); }},
      {"pretty", [&](const Json& j) { EXPECT_EQ(j.toPretty(), plain.toPretty()); }},
      {"size", [&](const Json& j) { EXPECT_EQ(j.size(), 3u); }},
      {"find", [&](const Json& j) { EXPECT_EQ(j.find("c")->asString(), "x"); }},
      {"absent", [&](const Json& j) { EXPECT_EQ(j.find("z"), nullptr); }},
      {"at", [&](const Json& j) { EXPECT_EQ(j.at("b")[1].asInt(), 3); }},
      {"equal", [&](const Json& j) { EXPECT_TRUE(j == plain && plain == j); }},
      {"unequal", [&](const Json& j) { EXPECT_FALSE(j == Json::parse(R"({"a": 1})")); }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    made = 0;
    // A new deferred object is built for each read, so every read is the first one to reach it.
    const Json j = Json::deferredObject(std::make_unique<CountingMaker>(&made));
    EXPECT_TRUE(j.isObject());
    ASSERT_NE(j.objectMaker(), nullptr);
    EXPECT_EQ(made, 0);
    // The read is done twice, and the second must not make the object again; made has to end at 1.
    read(j);
    read(j);
    EXPECT_EQ(made, 1);
    // Once the object is made, the maker is dropped and the value behaves as a plain object.
    EXPECT_EQ(j.objectMaker(), nullptr);
  }
  // A null maker is refused at construction.
  EXPECT_THROW(Json::deferredObject(nullptr), velmarond::Defect);
}

TEST(JsonAccess, DeferredObjectCopiesAreIndependent) {
  int made = 0;
  Json original = Json::deferredObject(std::make_unique<CountingMaker>(&made));
  Json copy = original;  // copies the maker, makes nothing
  EXPECT_EQ(made, 0);
  ASSERT_NE(copy.objectMaker(), nullptr);
  EXPECT_NE(copy.objectMaker(), original.objectMaker());
  // Changing the copy makes the copy's own object; original keeps its maker, and its text below is
  // still the maker's full object.
  copy.set("a", Json(9));
  copy.erase("c");
  EXPECT_EQ(copy.toCompact(), R"({"a":9,"b":[2,3]})");
  EXPECT_NE(original.objectMaker(), nullptr);
  EXPECT_EQ(original.toCompact(), R"({"a":1,"b":[2,3],"c":"x"})");
  Json assigned;
  assigned = original;
  // Assignment copies the deferred object, and the comparison that follows makes both sides.
  EXPECT_TRUE(assigned == original);
}
