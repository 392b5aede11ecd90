/*
 * Tests how Json writes text. Strings get their escapes, and bytes that are not UTF-8 become
 * replacement characters, in names as well as in values. Float text is checked against
 * printfFloatText, a reference built on snprintf, both on hand-picked edge values and on large
 * random sets. Non-finite floats are written as null in JSON but keep a name in log text through
 * appendFloatText. Pretty output is checked with its two-space indent.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

using velmarond::Json;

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
  // Each invalid byte, including a lead byte cut off at the end of the string, becomes one
  // replacement character; a valid sequence between them is kept.
  EXPECT_EQ(Json(std::string("a\xFF\xC3\xA9\xC3")).toCompact(), "\"a\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD\"");
  Json o = Json::object({{std::string("\xFE"), Json(std::string("\xED\xA0\x80"))}});
  // A surrogate encoded in three bytes gives one replacement character per byte, which makes three
  // here.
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
  // Above 1.797693134862315e308, sixteen digits round upward: the largest double,
  // 1.7976931348623157e308, becomes 1.797693134862316e308, which exceeds the largest double.
  // "%.17g" keeps the digit that lets the text read back.
  std::snprintf(buf, sizeof buf, std::fabs(f) > 1.797693134862315e308 ? "%.17g" : "%.16g", f);
  std::string text = buf;
  // Any letter covers the 'e' of an exponent. For example, "1e+20" is left as it is, while "-57"
  // becomes "-57.0".
  if (text.find_first_of(".abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos) text += ".0";
  return text;
}

// floatText runs appendFloatText into an empty string, so the result holds only the float's text.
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
    // Each case is checked against the expected literal and against the printf reference.
    EXPECT_EQ(floatText(c.v), c.out);
    EXPECT_EQ(floatText(c.v), printfFloatText(c.v));
  }
}

// The same text as printf's for doubles of every kind: any bit pattern,
// readings of a radio (quarters and tenths, some widened from a float),
// numbers with a few binary fraction digits, whole numbers.
TEST(JsonWrite, FloatTextMatchesPrintf) {
  // The fixed seed makes a failing value come back on every run.
  std::mt19937_64 rng(20261215);
  std::vector<double> values;
  for (int i = 0; i < 100000; ++i) {
    // Random bit patterns reach every exponent, subnormals included; only finite values are kept.
    double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) values.push_back(d);
  }
  for (int i = 0; i < 50000; ++i) {
    // k runs from -2000000 to 1999999, which gives quarters, tenths and thousands around
    // radio-sized magnitudes.
    const auto k = static_cast<int64_t>(rng() % 4000000) - 2000000;
    values.push_back(static_cast<double>(k) / 4);
    values.push_back(static_cast<double>(k) / 10);
    // The tenth is narrowed to float and widened back, the way a reading stored as float reaches
    // this code.
    values.push_back(static_cast<double>(static_cast<float>(static_cast<double>(k) / 10)));
    values.push_back(static_cast<double>(k) * 1000);
    // An integer of up to 64 bits is scaled by 2^0 down to 2^-79, so the values carry only a few
    // binary fraction digits.
    values.push_back(std::ldexp(static_cast<double>(rng() >> (rng() % 64)), -static_cast<int>(rng() % 80)));
  }
  int mismatches = 0;
  for (double v : values) {
    // Every mismatch is counted, but only the first five are reported.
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
    // null is written both at the top level and as a member in pretty output.
    EXPECT_EQ(Json(c.v).toCompact(), "null");
    EXPECT_EQ(Json::object({{"vcc", c.v}}).toPretty(), "{\n  \"vcc\": null\n}");
    std::string log;
    // Log text uses appendFloatText directly, which writes nan, inf and -inf.
    velmarond::appendFloatText(log, c.v);
    EXPECT_EQ(log, c.log);
  }
}

// Sixteen digits would round these beyond the largest double.
TEST(JsonWrite, LargestFloatsReadBack) {
  for (double v : {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                   std::nextafter(std::numeric_limits<double>::max(), 0.0), 1.797693134862315e308,
                   std::numeric_limits<double>::denorm_min()}) {
    // Each value must come back as a float with the same value. That includes denorm_min, the
    // smallest positive double.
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
  // An empty object stays on one line.
  EXPECT_EQ(Json::object().toPretty(), "{}");
  EXPECT_EQ(Json(3).toPretty(), "3");
}
