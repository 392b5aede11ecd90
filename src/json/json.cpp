// JSON values: construction, access, comparison and the readers with
// defaults; the text forms are in json_read.cpp and json_write.cpp.
#include "json/json.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "json/json_text.hpp"

namespace velmarond {

namespace jsontext {

// Returns the length of the longest prefix of s that follows the JSON number grammar, or 0 when
// that prefix breaks it. The grammar is an optional minus, then a lone 0 or a run of digits, then
// an optional fraction with at least one digit, then an optional exponent with at least one digit.
// For example, "-12.5e3x" gives 7, "1." gives 0 and "007" gives 1.
size_t numberTokenLength(std::string_view s) {
  size_t p = 0;
  // Moves the shared position p past a run of digits and returns how many it passed, so each part
  // can demand at least one digit.
  auto digits = [&] {
    const size_t from = p;
    while (p < s.size() && isDigit(s[p])) ++p;
    return p - from;
  };
  if (p < s.size() && s[p] == '-') ++p;
  // A leading zero is taken alone, and no digits after it are read.
  if (p < s.size() && s[p] == '0')
    ++p;
  else if (digits() == 0)
    return 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    if (digits() == 0) return 0;
  }
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    if (digits() == 0) return 0;
  }
  return p;
}

}  // namespace jsontext

using jsontext::numberTokenLength;

// Each member goes through set(), so a key that repeats in the list keeps the place where it first
// appears and takes the last value given.
Json Json::object(std::initializer_list<JsonMember> members) {
  Json j = object();
  j.members().reserve(members.size());
  for (const auto& m : members) j.set(m.first, m.second);
  return j;
}

Json Json::bytes(std::span<const uint8_t> data) {
  Json j;
  // The bytes are kept as they are; expand() turns each one into an integer element only when the
  // elements are reached.
  j.v_ = Bytes{std::vector<uint8_t>(data.begin(), data.end())};
  return j;
}

const std::vector<uint8_t>* Json::compactBytes() const noexcept {
  if (auto* b = std::get_if<Bytes>(&v_)) return &b->data;
  return nullptr;
}

Json Json::deferredObject(std::unique_ptr<JsonObjectMaker> maker) {
  if (!maker) throw Defect("deferred object without a maker");
  Json j;
  j.v_ = Deferred{std::move(maker)};
  return j;
}

const JsonObjectMaker* Json::objectMaker() const noexcept {
  if (auto* d = std::get_if<Deferred>(&v_)) return d->maker.get();
  return nullptr;
}

// Any other alternative is left as it is. After expansion, compactBytes() and objectMaker() return
// nullptr. make() runs before the assignment replaces the Deferred, so the maker still exists
// while it runs.
void Json::expand() const {
  if (auto* b = std::get_if<Bytes>(&v_)) {
    JsonArray a;
    a.reserve(b->data.size());
    for (uint8_t x : b->data) a.emplace_back(int64_t{x});
    v_ = std::move(a);
  } else if (auto* d = std::get_if<Deferred>(&v_)) {
    v_ = d->maker->make();
  }
}

Json Json::rawNumber(std::string text) {
  // The whole text must be one number token. The empty check is needed because
  // numberTokenLength("") is 0, which equals its size. For example, "1e400" is accepted, while "12
  // " fails because 2 is not 3.
  if (numberTokenLength(text) != text.size() || text.empty()) throw ValueError("not a JSON number: " + text);
  Json j;
  j.v_ = Raw{std::move(text)};
  return j;
}

// Declared [[noreturn]]: the as* accessors below rely on this when they end after calling it.
void Json::kindDefect(const char* wanted) const {
  throw Defect(std::string("JSON value is not ") + wanted);
}

std::string Json::getStr(std::string_view def) const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  return std::string(def);
}

namespace {

// An integer kept as text did not fit 64 bits: a range error wherever an
// integer is wanted, so that it never passes as the default.
bool isIntegerText(std::string_view text) { return text.find_first_of(".eE") == std::string_view::npos; }

}  // namespace

// A stored integer is narrowed only after a range check, so 3000000000 is a RangeError. A double
// is not converted and falls through to the default.
int32_t Json::getInt(int32_t def) const {
  if (auto* i = std::get_if<int64_t>(&v_)) {
    if (*i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max())
      throw RangeError("value out of range: " + std::to_string(*i));
    return static_cast<int32_t>(*i);
  }
  // Raw float text such as "1e400" is not integer text and gives the default.
  if (auto* r = std::get_if<Raw>(&v_); r && isIntegerText(r->text))
    throw RangeError("value out of range: " + r->text);
  return def;
}

int64_t Json::getBiggestInt(int64_t def) const {
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (auto* r = std::get_if<Raw>(&v_); r && isIntegerText(r->text))
    throw RangeError("value out of range: " + r->text);
  return def;
}

bool Json::getBool(bool def) const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return def;
}

// A double and an int64 are returned as doubles.
double Json::getFloat(double def) const {
  if (auto* f = std::get_if<double>(&v_)) return *f;
  if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* r = std::get_if<Raw>(&v_)) {
    // An integer beyond 64 bits still has a float value; a float beyond the
    // range of a double has none.
    double d = std::strtod(r->text.c_str(), nullptr);
    // Any raw text with '.', 'e' or 'E' is a RangeError. Integer text of any length is accepted
    // unless strtod reaches infinity, as it does for about 310 or more digits.
    if (!isIntegerText(r->text) || !std::isfinite(d)) throw RangeError("value out of range: " + r->text);
    return d;
  }
  return def;
}

bool Json::asBool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  kindDefect("a boolean");
}
int64_t Json::asInt() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  kindDefect("an integer");
}
double Json::asFloat() const {
  if (auto* f = std::get_if<double>(&v_)) return *f;
  kindDefect("a float");
}
const std::string& Json::asString() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  kindDefect("a string");
}
const std::string& Json::rawText() const {
  if (auto* r = std::get_if<Raw>(&v_)) return r->text;
  kindDefect("a raw number");
}
// Expanding first lets a compact byte array appear as a plain array. A deferred object expands
// into an object, which then fails the array check.
const JsonArray& Json::elems() const {
  expand();
  if (auto* a = std::get_if<JsonArray>(&v_)) return *a;
  kindDefect("an array");
}
JsonArray& Json::elems() {
  expand();
  if (auto* a = std::get_if<JsonArray>(&v_)) return *a;
  kindDefect("an array");
}
const JsonObject& Json::members() const {
  expand();
  if (auto* o = std::get_if<JsonObject>(&v_)) return *o;
  kindDefect("an object");
}
JsonObject& Json::members() {
  expand();
  if (auto* o = std::get_if<JsonObject>(&v_)) return *o;
  kindDefect("an object");
}

// The search is linear and returns the first member that matches. A value that is not an object
// gives nullptr, but is still expanded first.
const Json* Json::find(std::string_view key) const {
  expand();
  if (auto* o = std::get_if<JsonObject>(&v_))
    for (const auto& m : *o)
      if (m.first == key) return &m.second;
  return nullptr;
}

Json* Json::find(std::string_view key) {
  return const_cast<Json*>(static_cast<const Json*>(this)->find(key));
}

// members() raises the Defect for a value that is not an object, before any KeyError can arise.
const Json& Json::at(std::string_view key) const {
  const JsonObject& o = members();
  for (const auto& m : o)
    if (m.first == key) return m.second;
  throw KeyError("key not found: " + std::string(key));
}

Json& Json::at(std::string_view key) { return const_cast<Json&>(static_cast<const Json*>(this)->at(key)); }

bool Json::contains(std::string_view key) const {
  for (const auto& m : members())
    if (m.first == key) return true;
  return false;
}

// Replacing a member in place keeps the insertion order and keeps keys unique among members added
// through set().
void Json::set(std::string_view key, Json value) {
  JsonObject& o = members();
  for (auto& m : o)
    if (m.first == key) {
      m.second = std::move(value);
      return;
    }
  o.emplace_back(std::string(key), std::move(value));
}

// Only the first match is removed.
bool Json::erase(std::string_view key) {
  JsonObject& o = members();
  for (auto it = o.begin(); it != o.end(); ++it)
    if (it->first == key) {
      o.erase(it);
      return true;
    }
  return false;
}

void Json::push(Json value) { elems().push_back(std::move(value)); }

// A compact byte array is counted without being expanded. A deferred object must be made, because
// its member count is unknown until then.
size_t Json::size() const {
  if (auto* b = std::get_if<Bytes>(&v_)) return b->data.size();
  if (auto* a = std::get_if<JsonArray>(&v_)) return a->size();
  if (v_.index() == kDeferredIndex) return members().size();
  if (auto* o = std::get_if<JsonObject>(&v_)) return o->size();
  return 0;
}

const Json& Json::operator[](size_t i) const {
  const JsonArray& a = elems();
  if (i >= a.size()) throw RangeError("index out of bounds: " + std::to_string(i));
  return a[i];
}

Json& Json::operator[](size_t i) {
  JsonArray& a = elems();
  if (i >= a.size()) throw RangeError("index out of bounds: " + std::to_string(i));
  return a[i];
}

// Deferred objects are expanded first because Deferred's == is always false. A compact byte array
// then matches a plain array only when each element is an integer equal to its byte, so bytes
// {1,2} equal [1,2] but not [1.0,2].
bool operator==(const Json& a, const Json& b) {
  if (a.objectMaker()) a.expand();
  if (b.objectMaker()) b.expand();
  const auto* ab = a.compactBytes();
  const auto* bb = b.compactBytes();
  // A plain variant comparison: an int 1 and a float 1.0 differ, and raw texts "1.0" and "1.00"
  // differ.
  if (!ab && !bb) return a.v_ == b.v_;
  if (ab && bb) return *ab == *bb;
  const std::vector<uint8_t>& bytes = ab ? *ab : *bb;
  const Json& other = ab ? b : a;
  if (!other.isArray() || other.size() != bytes.size()) return false;
  const JsonArray& elems = other.elems();
  for (size_t i = 0; i < bytes.size(); ++i)
    if (!elems[i].isInt() || elems[i].asInt() != bytes[i]) return false;
  return true;
}

const char* jsonKindName(JsonKind k) {
  switch (k) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return "boolean";
    case JsonKind::Int: return "integer";
    case JsonKind::Float: return "float";
    case JsonKind::String: return "string";
    case JsonKind::Array: return "array";
    case JsonKind::Object: return "object";
    case JsonKind::RawNumber: return "number";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

// A null pointer, as find() gives for an absent member, yields the default.
std::string getStr(const Json* j, std::string_view def) { return j ? j->getStr(def) : std::string(def); }
int32_t getInt(const Json* j, int32_t def) { return j ? j->getInt(def) : def; }
int64_t getBiggestInt(const Json* j, int64_t def) { return j ? j->getBiggestInt(def) : def; }
bool getBool(const Json* j, bool def) { return j ? j->getBool(def) : def; }
double getFloat(const Json* j, double def) { return j ? j->getFloat(def) : def; }

}  // namespace velmarond
