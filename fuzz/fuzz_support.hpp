// Helpers shared by the fuzz targets: reading fields from fuzz bytes, the
// document comparison of the JSON round trip, and a UTF-8 check.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace velmarond::fuzz {

// Takes fields from the front of the input; past its end every field is 0.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}
  uint8_t byte() { return pos_ < data_.size() ? data_[pos_++] : 0; }
  bool flag() { return byte() & 1; }
  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> out;
    while (out.size() < n && pos_ < data_.size()) out.push_back(data_[pos_++]);
    out.resize(n);
    return out;
  }
  // The rest of the input, at most n bytes.
  std::vector<uint8_t> rest(size_t n = SIZE_MAX) {
    std::vector<uint8_t> out;
    while (out.size() < n && pos_ < data_.size()) out.push_back(data_[pos_++]);
    return out;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// True when the two documents are equal, floats allowed to differ in their
// last bits: the writer gives floats sixteen significant digits, one fewer
// than a double may need to read back exactly.
bool sameDocument(const Json& a, const Json& b);

// True when text is well-formed UTF-8.
bool isUtf8(std::string_view text);

}  // namespace velmarond::fuzz
