/*
 * Tests Json end to end. Reading covers comments, trailing commas, repeated members, numbers kept
 * as raw text when they do not fit, string escapes, error messages with their position, and a
 * nesting limit that must fit in a thread stack of kThreadStackSize. Writing covers escapes, float
 * text and pretty output. Access covers defaulting readers, at and set errors, copies that do not
 * share state, and compact byte arrays.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>

#include "json.hpp"
#include "threadproxy.hpp"

using velmarond::Json;
using velmarond::JsonParsingError;
using velmarond::KeyError;
using velmarond::RangeError;

TEST(JsonRead, LenientSyntaxAndOrder) {
  const char* text = R"(
    /* block
       comment */ {
      "b": 1, // line comment
      "a": [1, 2, 3,],
      "b": "last",
      "c": {"x": null,},
    } // trailing comment)";
  // The input has block and line comments, trailing commas in an array and in objects, and "b"
  // repeated.
  Json j = Json::parse(text);
  // A repeated member keeps its first place and its last value.
  EXPECT_EQ(j.toCompact(), R"({"b":"last","a":[1,2,3],"c":{"x":null}})");
}

TEST(JsonRead, NumbersKeptAsTextWhenTheyDoNotFit) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9223372036854775808"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"1e999", "1e999"},
      {"-", "-"},
      {"1.5", "1.5"},
      {"-0.25e2", "-25.0"},
      {"3", "3"},
      // The same numbers as array elements, where integers take a shorter road.
      {"[-7, 0012,1.5e1 ,123456789012345678,1234567890123456789,-9223372036854775809,-,]",
       "[-7,12,15.0,123456789012345678,1234567890123456789,-9223372036854775809,-]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The input is parsed and written again, and the text must match the expected form; floats
    // always carry a point, so -0.25e2 comes back as -25.0.
    EXPECT_EQ(Json::parse(c.in).toCompact(), c.out);
  }
  // 9223372036854775807 is the largest 64-bit integer and stays Int; one more no longer fits and
  // is held as RawNumber.
  EXPECT_EQ(Json::parse("9223372036854775808").kind(), velmarond::JsonKind::RawNumber);
  EXPECT_EQ(Json::parse("9223372036854775807").kind(), velmarond::JsonKind::Int);
}

TEST(JsonRead, StringEscapes) {
  Json j = Json::parse(R"(["a\"b\\c\/\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00"])");
  EXPECT_EQ(j[0].asString(), "a\"b\\c/\b\f\n\r\t");
  EXPECT_EQ(j[1].asString(), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(JsonRead, ErrorsNameTheExpectedToken) {
  struct Case {
    const char* in;
    const char* expected;
  } cases[] = {
      {"{\"a\": 1", "} expected"},
      {"[1, 2", "] expected"},
      {"{1: 2}", "string literal expected"},
      {"{\"a\" 1}", ": expected"},
      {"{} x", "EOF expected"},
      {"", "{ expected"},
      {"{\"a\": tru}", "{ expected"},
      {"\"abc", "\" expected"},
      {"/* open", "*/ expected"},
      {"\"\\q\"", "escape sequence expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    try {
      Json::parse(c.in);
      FAIL() << "no error";
    } catch (const JsonParsingError& e) {
      std::string msg = e.what();
      // Each message starts with "input(" and the position, then ") Error: ", and ends with the
      // token the reader expected.
      EXPECT_EQ(msg.rfind("input(", 0), 0u) << msg;
      EXPECT_NE(msg.find(") Error: "), std::string::npos) << msg;
      EXPECT_EQ(msg.substr(msg.size() - std::string(c.expected).size()), c.expected) << msg;
    }
  }
}

TEST(JsonRead, ErrorPositionCountsLines) {
  try {
    Json::parse("{\n  \"a\": 1\n  \"b\": 2\n}");
    FAIL();
  } catch (const JsonParsingError& e) {
    EXPECT_EQ(std::string(e.what()), "input(3, 2) Error: } expected");
  }
}

TEST(JsonRead, DeepNestingFailsInsteadOfCrashing) {
  // 100000 unopened arrays must hit the depth limit and throw instead of exhausting the stack.
  std::string deep(100000, '[');
  EXPECT_THROW(Json::parse(deep), JsonParsingError);
}

// The deepest document the reader takes is parsed, copied, written and
// compared within the stack of a created thread, even in a debug build with
// sanitizers; one level more is a parse error.
TEST(JsonRead, DeepestDocumentFitsAThreadStack) {
  // Two levels per pair: {"a":[{"a":[ ... 1 ... ]}]}
  auto nested = [](int pairs) {
    std::string s;
    // Each pair adds two levels, so 128 pairs make 256 levels and 129 pairs make 258.
    for (int i = 0; i < pairs; ++i) s += "{\"a\":[";
    s += "1";
    for (int i = 0; i < pairs; ++i) s += "]}";
    return s;
  };
  struct Run {
    std::string text;
    bool parsed = false, failed = false, same = false;
  };
  // Results go back through Run's flags because an exception cannot leave the thread; only
  // JsonParsingError is caught.
  auto work = [](void* arg) -> void* {
    auto* r = static_cast<Run*>(arg);
    try {
      Json j = Json::parse(r->text);
      r->parsed = true;
      Json copy = j;
      // Copying, comparing, writing pretty text and parsing it again each recurse through every
      // level, so all of them must fit in the same stack.
      r->same = copy == j && Json::parse(copy.toPretty()) == j;
    } catch (const JsonParsingError&) {
      r->failed = true;
    }
    return nullptr;
  };
  Run deepest{nested(128)}, tooDeep{nested(129)};
  for (Run* r : {&deepest, &tooDeep}) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The stack size is the one in kThreadStackSize, not the default for a new thread.
    pthread_attr_setstacksize(&attr, velmarond::kThreadStackSize);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, work, r), 0);
    // The thread is joined before its Run flags are read.
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
  }
  EXPECT_TRUE(deepest.parsed);
  EXPECT_TRUE(deepest.same);
  EXPECT_TRUE(tooDeep.failed);
}

TEST(JsonWrite, StringEscapesAndControlBytes) {
  std::string s = "q\"b\\";
  // Every byte from 0 to 31 is appended, so each control character is escaped.
  for (int c = 0; c < 32; ++c) s.push_back(static_cast<char>(c));
  s += "\x7f\xc3\xa9/";
  EXPECT_EQ(Json(s).toCompact(),
            "\"q\\\"b\\\\\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000E\\u000F\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001A"
            "\\u001B\\u001C\\u001D\\u001E\\u001F\x7f\xc3\xa9/\"");
}

TEST(JsonWrite, Floats) {
  struct Case {
    double v;
    const char* out;
  } cases[] = {
      {1.0, "1.0"},
      {-57.0, "-57.0"},
      {9.5, "9.5"},
      {0.1, "0.1"},
      {1e20, "1e+20"},
      {1.5e-7, "1.5e-07"},
      {123456789012345680.0, "1.234567890123457e+17"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {static_cast<double>(8.3f), "8.300000190734863"},
  };
  // Whole floats get ".0"; 8.3f widened to double shows the float's error in its sixteen digits.
  for (const auto& c : cases) EXPECT_EQ(Json(c.v).toCompact(), c.out);
}

TEST(JsonWrite, Pretty) {
  Json j = Json::parse(R"({"a":1,"b":[1,{"c":"d"}],"e":{},"f":[]})");
  EXPECT_EQ(j.toPretty(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": \"d\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": []\n"
            "}");
  EXPECT_EQ(Json::object().toPretty(), "{}");
  EXPECT_EQ(Json(3).toPretty(), "3");
}

TEST(JsonAccess, DefaultingReaders) {
  // "big" is 2^32: too large for getInt but within getBiggestInt.
  Json j = Json::parse(R"({"s":"x","i":7,"f":2.5,"b":true,"big":4294967296,"n":null})");
  EXPECT_EQ(velmarond::getStr(j.find("s")), "x");
  // A member of another kind gives the default, just as a missing one does.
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
  // A member of a value that is not an object gives no value.
  EXPECT_EQ(j.at("s").find("x"), nullptr);
  // find returns nullptr on a value that is not an object, while at and contains throw Defect.
  EXPECT_EQ(Json(3).find("a"), nullptr);
}

TEST(JsonAccess, RequiredMemberAndSetting) {
  Json j = Json::object({{"a", 1}, {"b", 2}});
  try {
    (void)j.at("zz");
    FAIL();
  } catch (const KeyError& e) {
    // The message names the missing key.
    EXPECT_STREQ(e.what(), "key not found: zz");
  }
  // Replacing "a" keeps it in its first place; "c" is appended last.
  j.set("a", "replaced");
  j.set("c", Json::array());
  EXPECT_EQ(j.toCompact(), R"({"a":"replaced","b":2,"c":[]})");
  EXPECT_THROW((void)Json(1).at("a"), velmarond::Defect);
  EXPECT_THROW((void)Json(1).contains("a"), velmarond::Defect);
  EXPECT_THROW(Json("s").set("a", 1), velmarond::Defect);
}

TEST(JsonAccess, CopiesAreIndependent) {
  Json a = Json::object({{"list", Json::array()}});
  Json b = a;
  // The copy is deep, so the push changes only b.
  b.at("list").push(1);
  EXPECT_EQ(a.toCompact(), R"({"list":[]})");
  EXPECT_EQ(b.toCompact(), R"({"list":[1]})");
  EXPECT_FALSE(a == b);
}

TEST(JsonAccess, BytesConstructor) {
  const uint8_t data[] = {0, 127, 255};
  EXPECT_EQ(Json::bytes(data).toCompact(), "[0,127,255]");
}

TEST(JsonAccess, ByteArraysBehaveAsIntegerArrays) {
  const uint8_t data[] = {1, 200, 0};
  Json compact = Json::bytes(data);
  Json parsed = Json::parse("[1,200,0]");
  EXPECT_TRUE(compact.isArray());
  EXPECT_EQ(compact.size(), 3u);
  EXPECT_EQ(compact.toCompact(), "[1,200,0]");
  // A byte array and a parsed array of the same integers compare equal from either side.
  EXPECT_TRUE(compact == parsed);
  EXPECT_TRUE(parsed == compact);
  EXPECT_FALSE(compact == Json::parse("[1,200]"));
  EXPECT_FALSE(compact == Json::parse("[1,200,\"0\"]"));
  // Reaching an element expands the array in place; the value stays the same.
  Json copy = compact;
  // Indexing expands only the copy from its byte form; compact keeps its bytes and its text.
  ASSERT_NE(copy.compactBytes(), nullptr);
  EXPECT_EQ(copy[1].asInt(), 200);
  EXPECT_EQ(copy.compactBytes(), nullptr);
  copy.push(7);
  EXPECT_EQ(copy.toCompact(), "[1,200,0,7]");
  EXPECT_EQ(compact.toCompact(), "[1,200,0]");
  const Json constant = Json::bytes(data);
  // Calling elems() on a const byte array still gives its three elements.
  EXPECT_EQ(constant.elems().size(), 3u);
  EXPECT_EQ(Json::object({{"p", compact}}).toPretty(), "{\n  \"p\": [\n    1,\n    200,\n    0\n  ]\n}");
}
