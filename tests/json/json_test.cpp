#include <gtest/gtest.h>
#include <pthread.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <memory>
#include <vector>
#include <limits>

#include "json/json.hpp"
#include "support/test_support.hpp"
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

TEST(JsonWrite, StringEscapesAndControlBytes) {
  std::string s = "q\"b\\";
  for (int c = 0; c < 32; ++c) s.push_back(static_cast<char>(c));
  s += "\x7f\xc3\xa9/";
  EXPECT_EQ(Json(s).toCompact(),
            "\"q\\\"b\\\\\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000E\\u000F\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001A"
            "\\u001B\\u001C\\u001D\\u001E\\u001F\x7f\xc3\xa9/\"");
}

TEST(JsonWrite, BytesThatAreNotUtf8AreWrittenAsReplacementCharacters) {
  EXPECT_EQ(Json(std::string("a\xFF\xC3\xA9\xC3")).toCompact(), "\"a\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD\"");
  Json o = Json::object({{std::string("\xFE"), Json(std::string("\xED\xA0\x80"))}});
  EXPECT_EQ(o.toCompact(), "{\"\xEF\xBF\xBD\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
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
      {static_cast<double>(8.3f), "8.300000190734863"},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(c.v).toCompact(), c.out);
}

// The float text as "%.16g" writes it ("%.17g" for the few doubles whose
// sixteen digits round beyond the largest double), with ".0" when it has no
// point and no letter.
std::string printfFloatText(double f) {
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[40];
  std::snprintf(buf, sizeof buf, std::fabs(f) > 1.797693134862315e308 ? "%.17g" : "%.16g", f);
  std::string text = buf;
  if (text.find_first_of(".abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos) text += ".0";
  return text;
}

std::string floatText(double f) {
  std::string out;
  velmarond::appendFloatText(out, f);
  return out;
}

TEST(JsonWrite, FloatTextOfTrickyValues) {
  struct Case {
    double v;
    const char* out;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-57.0, "-57.0"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {9007199254740993.0, "9007199254740992.0"},
      {123456789012345678.0, "1.234567890123457e+17"},
      {1e21, "1e+21"},
      {1e300, "1e+300"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {1.0 / 3, "0.3333333333333333"},
      {2.0 / 3, "0.6666666666666666"},
      {9.1, "9.1"},
      {-118.25, "-118.25"},
      {-12.5, "-12.5"},
      {0.5, "0.5"},
      {static_cast<double>(7.3f), "7.300000190734863"},
      {static_cast<double>(-9.8f), "-9.800000190734863"},
      {static_cast<double>(1013.2f), "1013.200012207031"},
      {922.4, "922.4"},
      {868.1, "868.1"},
      {923200000.0, "923200000.0"},
      {21.36, "21.36"},
      {0.0001, "0.0001"},
      {0.0001220703125, "0.0001220703125"},  // 2^-13: fixed down to 10^-4
      {0.00006103515625, "6.103515625e-05"},  // 2^-14
      {1e-5, "1e-05"},
      {4503599627370496.5, "4503599627370496.0"},  // halfway: to even
      {4503599627370497.5, "4503599627370498.0"},
      {1125899906842624.125, "1125899906842624.0"},
      {0.000244140625 + 1024, "1024.000244140625"},
      {5e-324, "4.940656458412465e-324"},
      {2.2250738585072014e-308, "2.225073858507201e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {1.797693134862315e308, "1.797693134862315e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(floatText(c.v), c.out);
    EXPECT_EQ(floatText(c.v), printfFloatText(c.v));
  }
}

// The same text as printf's for doubles of every kind: any bit pattern,
// readings of a radio (quarters and tenths, some widened from a float),
// numbers with a few binary fraction digits, whole numbers.
TEST(JsonWrite, FloatTextMatchesPrintf) {
  std::mt19937_64 rng(20261215);
  std::vector<double> values;
  for (int i = 0; i < 100000; ++i) {
    double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) values.push_back(d);
  }
  for (int i = 0; i < 50000; ++i) {
    const auto k = static_cast<int64_t>(rng() % 4000000) - 2000000;
    values.push_back(static_cast<double>(k) / 4);
    values.push_back(static_cast<double>(k) / 10);
    values.push_back(static_cast<double>(static_cast<float>(static_cast<double>(k) / 10)));
    values.push_back(static_cast<double>(k) * 1000);
    values.push_back(std::ldexp(static_cast<double>(rng() >> (rng() % 64)), -static_cast<int>(rng() % 80)));
  }
  int mismatches = 0;
  for (double v : values) {
    if (floatText(v) != printfFloatText(v) && ++mismatches <= 5)
      ADD_FAILURE() << std::hexfloat << v << ": " << floatText(v) << " against " << printfFloatText(v);
  }
  EXPECT_EQ(mismatches, 0);
}

// JSON has no text for them; log lines keep theirs.
TEST(JsonWrite, NonFiniteFloatsAreNull) {
  struct Case {
    double v;
    const char* log;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json(c.v).toCompact(), "null");
    EXPECT_EQ(Json::object({{"vcc", c.v}}).toPretty(), "{\n  \"vcc\": null\n}");
    std::string log;
    velmarond::appendFloatText(log, c.v);
    EXPECT_EQ(log, c.log);
  }
}

// Sixteen digits would round these beyond the largest double.
TEST(JsonWrite, LargestFloatsReadBack) {
  for (double v : {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                   std::nextafter(std::numeric_limits<double>::max(), 0.0), 1.797693134862315e308,
                   std::numeric_limits<double>::denorm_min()}) {
    Json back = Json::parse(Json(v).toCompact());
    ASSERT_TRUE(back.isFloat()) << Json(v).toCompact();
    EXPECT_EQ(back.asFloat(), v);
  }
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
  Json j = Json::parse(R"({"s":"x","i":7,"f":2.5,"b":true,"big":4294967296,"n":null})");
  EXPECT_EQ(velmarond::getStr(j.find("s")), "x");
  EXPECT_EQ(velmarond::getStr(j.find("i"), "dflt"), "dflt");
  EXPECT_EQ(velmarond::getStr(j.find("missing"), "dflt"), "dflt");
  EXPECT_EQ(velmarond::getInt(j.find("i")), 7);
  EXPECT_EQ(velmarond::getInt(j.find("s"), 42), 42);
  EXPECT_THROW(velmarond::getInt(j.find("big")), RangeError);
  EXPECT_EQ(velmarond::getBiggestInt(j.find("big")), 4294967296);
  EXPECT_DOUBLE_EQ(velmarond::getFloat(j.find("f")), 2.5);
  EXPECT_DOUBLE_EQ(velmarond::getFloat(j.find("i")), 7.0);  // takes an integer too
  EXPECT_TRUE(velmarond::getBool(j.find("b")));
  EXPECT_FALSE(velmarond::getBool(j.find("n")));
  EXPECT_EQ(velmarond::getInt(j.find("f"), 5), 5);  // a float is another kind
  // A member of a value that is not an object gives no value.
  EXPECT_EQ(j.at("s").find("x"), nullptr);
  EXPECT_EQ(Json(3).find("a"), nullptr);
}

// A number kept as text because it does not fit is never read as the
// default where a number is wanted.
TEST(JsonAccess, NumbersBeyondTheirTypeAreRangeErrors) {
  Json j = Json::parse(R"({"port":99999999999999999999,"neg":-99999999999999999999,"huge":1e999,"tiny":1e-999})");
  try {
    velmarond::getInt(j.find("port"), 9992);
    FAIL();
  } catch (const RangeError& e) {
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
  EXPECT_TRUE(compact == parsed);
  EXPECT_TRUE(parsed == compact);
  EXPECT_FALSE(compact == Json::parse("[1,200]"));
  EXPECT_FALSE(compact == Json::parse("[1,200,\"0\"]"));
  // Reaching an element expands the array in place; the value stays the same.
  Json copy = compact;
  ASSERT_NE(copy.compactBytes(), nullptr);
  EXPECT_EQ(copy[1].asInt(), 200);
  EXPECT_EQ(copy.compactBytes(), nullptr);
  copy.push(7);
  EXPECT_EQ(copy.toCompact(), "[1,200,0,7]");
  EXPECT_EQ(compact.toCompact(), "[1,200,0]");
  const Json constant = Json::bytes(data);
  EXPECT_EQ(constant.elems().size(), 3u);
  EXPECT_EQ(Json::object({{"p", compact}}).toPretty(), "{\n  \"p\": [\n    1,\n    200,\n    0\n  ]\n}");
}

namespace {

// Counts the objects it makes, so a test sees when a deferred object is made.
class CountingMaker : public velmarond::JsonObjectMaker {
 public:
  explicit CountingMaker(int* made) : made_(made) {}
  velmarond::JsonObject make() const override {
    ++*made_;
    return Json::parse(R"({"a": 1, "b": [2, 3], "c": "x"})").members();
  }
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
    const Json j = Json::deferredObject(std::make_unique<CountingMaker>(&made));
    EXPECT_TRUE(j.isObject());
    ASSERT_NE(j.objectMaker(), nullptr);
    EXPECT_EQ(made, 0);
    read(j);
    read(j);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(j.objectMaker(), nullptr);
  }
  EXPECT_THROW(Json::deferredObject(nullptr), velmarond::Defect);
}

TEST(JsonAccess, DeferredObjectCopiesAreIndependent) {
  int made = 0;
  Json original = Json::deferredObject(std::make_unique<CountingMaker>(&made));
  Json copy = original;  // copies the maker, makes nothing
  EXPECT_EQ(made, 0);
  ASSERT_NE(copy.objectMaker(), nullptr);
  EXPECT_NE(copy.objectMaker(), original.objectMaker());
  copy.set("a", Json(9));
  copy.erase("c");
  EXPECT_EQ(copy.toCompact(), R"({"a":9,"b":[2,3]})");
  EXPECT_NE(original.objectMaker(), nullptr);
  EXPECT_EQ(original.toCompact(), R"({"a":1,"b":[2,3],"c":"x"})");
  Json assigned;
  assigned = original;
  EXPECT_TRUE(assigned == original);
}
