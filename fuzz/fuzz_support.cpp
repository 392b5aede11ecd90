/*
 * Compares two JSON documents value by value with a tolerance for floats, and checks text for
 * well-formed UTF-8 byte by byte.
 */
#include "fuzz_support.hpp"

#include <cmath>

namespace velmarond::fuzz {

bool sameDocument(const Json& a, const Json& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonKind::Float: {
      const double x = a.asFloat(), y = b.asFloat();
      // Equality is tested first because two equal infinities differ by NaN; otherwise 1.0 against
      // 1.0000000000000002 passes, their difference being below 1e-15 of the larger.
      return x == y || std::fabs(x - y) <= 1e-15 * std::fmax(std::fabs(x), std::fabs(y));
    }
    case JsonKind::Array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!sameDocument(a[i], b[i])) return false;
      return true;
    }
    case JsonKind::Object: {
      const JsonObject &x = a.members(), &y = b.members();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (x[i].first != y[i].first || !sameDocument(x[i].second, y[i].second)) return false;
      return true;
    }
    default: return a == b;
  }
}

bool isUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text fails instead of reading past it.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // The smallest code point each length may carry: C0 80 decodes to 0, below 0x80, so overlong
    // forms fail.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace velmarond::fuzz
