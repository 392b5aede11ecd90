#include "json/json.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <random>
#include <string>

#include "support/test_support.hpp"
#include "threadproxy.hpp"

using velmarond::Json;
using velmarond::JsonParsingError;

TEST(JsonRead, LenientSyntaxAndOrder) {
  const char* text = R"(
    /* block
       comment */ {
      "b": 1, // line comment
      "a": [1, 2, 3,],
      "b": "last",
      "c": {"x": null,},
    } // trailing comment)";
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
      {"-1E-400", "-1E-400"},
      {"1.5", "1.5"},
      {"-0.25e2", "-25.0"},
      {"3", "3"},
      // The same numbers as array elements, where integers take a shorter road.
      {"[-7, 0,1.5e1 ,123456789012345678,1234567890123456789,-9223372036854775809,-0,]",
       "[-7,0,15.0,123456789012345678,1234567890123456789,-9223372036854775809,0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Json::parse(c.in).toCompact(), c.out);
  }
  EXPECT_EQ(Json::parse("9223372036854775808").kind(), velmarond::JsonKind::RawNumber);
  EXPECT_EQ(Json::parse("9223372036854775807").kind(), velmarond::JsonKind::Int);
}

// Only JSON's number grammar is a number: whatever is kept as text is
// written back as read, so it must be JSON itself.
TEST(JsonRead, InvalidNumberTokensAreRefused) {
  for (const char* in : {"-", "1e", "1E+", "1.", ".5", "+1", "1.5.5", "01", "-01", "--1", "-a", "0x10", "1e5e5",
                         "[0012]", "[1, -]", "[1.]", R"({"port": 1e})", R"({"a": -})", "[1,2 3]", "Infinity",
                         "NaN", "-Infinity"}) {
    SCOPED_TRACE(in);
    EXPECT_THROW(Json::parse(in), JsonParsingError);
  }
  EXPECT_THROW(Json::rawNumber("1.5.5"), velmarond::ValueError);
  EXPECT_EQ(Json::rawNumber("1e999").toCompact(), "1e999");
}

// A float is the double nearest its text, whichever road the reader takes:
// the same bits as a full conversion, on the edges of the short road (2^53,
// 10^22, digits past 19, zeros) and on random texts around them.
TEST(JsonRead, FloatsAreTheNearestDouble) {
  const auto expectNearest = [](const std::string& text) {
    SCOPED_TRACE(text);
    double want = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), want);
    ASSERT_EQ(r.ec, std::errc());
    const Json j = Json::parse(text);
    ASSERT_TRUE(j.isFloat());
    EXPECT_EQ(std::bit_cast<uint64_t>(j.asFloat()), std::bit_cast<uint64_t>(want));
  };
  for (const char* text :
       {"922.400000", "7.300000190734863", "-57.5", "0.1", "0.3", "-0.0", "0.0", "0e0", "0.000e-999", "1e22",
        "1e23", "1e-22", "1e-23", "9007199254740992.0", "9007199254740993.0", "9007199254740993e-3",
        "18446744073709551615.0", "1234567890123456789.0e-5", "12345678901234567890.0e-5", "4.9406564584124654e-324",
        "2.2250738585072014e-308", "1.7976931348623157e308", "123456.789e3", "1.5E+2", "1.5e-0", "0.0000001",
        "0.00000000000000000000000000001", "3.141592653589793238462643383279", "1e0000000000000000000000001"})
    expectNearest(text);
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t digits = rng() >> (rng() % 64);  // every length up to 20 digits
    std::string text = std::to_string(digits);
    const size_t point = rng() % (text.size() + 1);
    text.insert(point, point == 0 ? "0." : ".");
    if (point == text.size() - 1) text += '0';
    if (rng() % 2) text += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
    if (rng() % 2) text.insert(0, "-");
    expectNearest(text);
  }
}

TEST(JsonRead, StringEscapes) {
  Json j = Json::parse(R"(["a\"b\\c\/\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00"])");
  EXPECT_EQ(j[0].asString(), "a\"b\\c/\b\f\n\r\t");
  EXPECT_EQ(j[1].asString(), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

// Whatever is read is UTF-8: a surrogate without its partner and bytes that
// are not UTF-8 are read as U+FFFD.
TEST(JsonRead, TextThatIsNotUtf8BecomesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"("\uD83D")", r},
      {R"("a\uD83Db")", "a" + r + "b"},
      {R"("\uDE00\uD83D")", r + r},
      {R"("\uD83D\u0041")", r + "A"},
      {R"("\uD83D\uD83D\uDE00")", r + "\xF0\x9F\x98\x80"},
      {"\"a\xFF" "b\"", "a" + r + "b"},
      {"\"\xC3\"", r},                  // cut short
      {"\"\xC0\xAF\"", r + r},          // overlong
      {"\"\xED\xA0\x80\"", r + r + r},  // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", r + r + r + r},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Json j = Json::parse(c.in);
    EXPECT_EQ(j.asString(), c.out);
    EXPECT_EQ(Json::parse(j.toCompact()), j);
  }
  // Names too.
  EXPECT_EQ(Json::parse("{\"\x80\":1}").members()[0].first, r);
}

// Objects are read in time linear in their members: past a few members they
// are found through an index, which must keep a repeated member's meaning.
TEST(JsonRead, RepeatedMembersInLargeObjects) {
  std::string text = "{";
  for (int i = 0; i < 300; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k3":"three","k250":"last","k299":null,"k3":"again"})";
  Json j = Json::parse(text);
  ASSERT_EQ(j.size(), 300u);
  EXPECT_EQ(j.members()[3].first, "k3");
  EXPECT_EQ(j.at("k3").asString(), "again");
  EXPECT_EQ(j.members()[250].second.asString(), "last");
  EXPECT_TRUE(j.members()[299].second.isNull());
  EXPECT_EQ(j.members()[298].second.asInt(), 298);
  // Each size around the point where a large object's names are indexed.
  for (int n = 1; n < 70; ++n) {
    std::string t = "{";
    for (int i = 0; i < n; ++i) t += "\"" + std::to_string(i) + "\":0,";
    for (int i = 0; i < n; ++i) t += "\"" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    Json o = Json::parse(t + "}");
    ASSERT_EQ(o.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(o.members()[static_cast<size_t>(i)].second.asInt(), i);
  }
}

// Objects inside a large object have members of their own, large and small,
// read while the outer one is still open.
TEST(JsonRead, RepeatedMembersInNestedLargeObjects) {
  auto object = [](const std::string& prefix, int n, const std::string& inner) {
    std::string t = "{";
    for (int i = 0; i < n; ++i) t += "\"" + prefix + std::to_string(i) + "\":" + std::to_string(i) + ",";
    t += "\"inner\":" + inner + ",";
    t += "\"" + prefix + "0\":\"again\"}";
    return t;
  };
  Json j = Json::parse(object("a", 100, object("b", 50, object("c", 3, "{}"))));
  ASSERT_EQ(j.size(), 101u);
  EXPECT_EQ(j.at("a0").asString(), "again");
  EXPECT_EQ(j.members()[100].first, "inner");
  const Json& b = j.at("inner");
  ASSERT_EQ(b.size(), 51u);
  EXPECT_EQ(b.members()[0].second.asString(), "again");
  EXPECT_EQ(b.at("b49").asInt(), 49);
  EXPECT_EQ(b.at("inner").toCompact(), R"({"c0":"again","c1":1,"c2":2,"inner":{}})");
}

// A large object is counted ahead and allocated once at its size: commas,
// brackets and quotes inside its strings, comments and nested values are not
// members of its own.
TEST(JsonRead, LargeObjectIsAllocatedAtItsSize) {
  std::string t = "{ // a comment, with {\n";
  for (int i = 0; i < 200; ++i) {
    t += "\"k" + std::to_string(i) + "\": ";
    switch (i % 5) {
      case 0: t += R"("a, \"b\", {c} [d] \\")"; break;
      case 1: t += "[1, 2, {\"x\": [3, 4]}]"; break;
      case 2: t += "{\"y\": \"}, ]\", \"z\": {}}"; break;
      case 3: t += "/* , } */ 7"; break;
      default: t += "\"/* not a comment, */\""; break;
    }
    t += i + 1 < 200 ? ",\n" : "\n}";
  }
  Json j = Json::parse(t);
  ASSERT_EQ(j.size(), 200u);
  EXPECT_EQ(j.members().capacity(), 200u);
  EXPECT_EQ(j.at("k0").asString(), "a, \"b\", {c} [d] \\");
  EXPECT_EQ(j.at("k3").asInt(), 7);
  EXPECT_EQ(j.at("k199").asString(), "/* not a comment, */");
}

// Documents as the program writes them read back and are written again to
// the byte: a packet report as forwarded over HTTP and a radio record.
TEST(JsonRead, ProgramDocumentsWriteBackUnchanged) {
  for (const char* name : {"packet_report.json", "radio_record.json"}) {
    SCOPED_TRACE(name);
    const std::string text = velmarond::testing::readFile(std::string(VELMAROND_SOURCE_DIR) + "/tests/fixtures/json/" + name);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(Json::parse(text).toCompact(), text);
  }
  const std::string pushData =
      velmarond::testing::readFile(std::string(VELMAROND_SOURCE_DIR) + "/tests/fixtures/json/push_data_batch.json");
  Json batch = Json::parse(pushData);
  ASSERT_EQ(batch.at("rxpk").size(), 8u);
  const Json& pk = batch.at("rxpk")[1];
  EXPECT_EQ(pk.at("freq").asFloat(), 923.4);
  EXPECT_EQ(pk.at("lsnr").asFloat(), -9.8);
  EXPECT_EQ(pk.at("tmst").asInt(), 3001234567);
  EXPECT_EQ(pk.at("datr").asString(), "SF8BW125");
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
    for (int i = 0; i < pairs; ++i) s += "{\"a\":[";
    s += "1";
    for (int i = 0; i < pairs; ++i) s += "]}";
    return s;
  };
  struct Run {
    std::string text;
    bool parsed = false, failed = false, same = false;
  };
  auto work = [](void* arg) -> void* {
    auto* r = static_cast<Run*>(arg);
    try {
      Json j = Json::parse(r->text);
      r->parsed = true;
      Json copy = j;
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
    pthread_attr_setstacksize(&attr, velmarond::kThreadStackSize);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, work, r), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
  }
  EXPECT_TRUE(deepest.parsed);
  EXPECT_TRUE(deepest.same);
  EXPECT_TRUE(tooDeep.failed);
}
