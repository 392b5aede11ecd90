// JSON documents: a value type with ordered object members, a lenient reader
// (comments, trailing commas, numbers beyond their type kept as text) and a
// compact and an indented writer whose text is always UTF-8 JSON.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "errors.hpp"

namespace velmarond {

// A parse failure: "input(line, col) Error: <token> expected".
class JsonParsingError : public ValueError {
 public:
  using ValueError::ValueError;
};

enum class JsonKind : uint8_t { Null, Bool, Int, Float, String, Array, Object, RawNumber };

class Json;
class JsonTextWriter;
using JsonArray = std::vector<Json>;
using JsonMember = std::pair<std::string, Json>;
using JsonObject = std::vector<JsonMember>;

// Makes the members of an object that waits in a smaller form of its own
// (see Json::deferredObject). Every call of make() gives the same members.
class JsonObjectMaker {
 public:
  virtual ~JsonObjectMaker() = default;
  virtual JsonObject make() const = 0;
  virtual std::unique_ptr<JsonObjectMaker> clone() const = 0;
};

// A JSON value. Copies are deep: a value is never shared between two owners.
class Json {
 public:
  Json() noexcept : v_(nullptr) {}
  Json(std::nullptr_t) noexcept : v_(nullptr) {}
  Json(bool b) noexcept : v_(b) {}
  Json(int i) noexcept : v_(int64_t{i}) {}
  Json(long i) noexcept : v_(int64_t{i}) {}
  Json(long long i) noexcept : v_(int64_t{i}) {}
  Json(unsigned i) noexcept : v_(int64_t{i}) {}
  Json(unsigned long i) noexcept : v_(static_cast<int64_t>(i)) {}
  Json(unsigned long long i) noexcept : v_(static_cast<int64_t>(i)) {}
  Json(double f) noexcept : v_(f) {}
  Json(float f) noexcept : v_(static_cast<double>(f)) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(std::string s) noexcept : v_(std::move(s)) {}
  Json(std::string_view s) : v_(std::string(s)) {}
  Json(JsonArray a) noexcept : v_(std::move(a)) {}
  Json(JsonObject o) noexcept : v_(std::move(o)) {}

  static Json array() { return Json(JsonArray{}); }
  static Json object() { return Json(JsonObject{}); }
  static Json object(std::initializer_list<JsonMember> members);
  // An array of integers, one per byte. It is kept as bytes (one byte per
  // element instead of a whole value) until an element is reached through
  // elems() or [], so that records carrying byte arrays stay small while
  // they wait in a channel.
  static Json bytes(std::span<const uint8_t> data);
  // The elements as bytes, when this is an array made by bytes() and not yet
  // expanded; nullptr otherwise.
  const std::vector<uint8_t>* compactBytes() const noexcept;
  // An object whose members the maker makes when the object is first
  // reached (a member, its size, its text, a comparison); until then it costs
  // what the maker holds, so that a record waiting in a channel stays small.
  // It is an object like any other to everyone who reads it.
  static Json deferredObject(std::unique_ptr<JsonObjectMaker> maker);
  // The maker, when this is an object made by deferredObject() and not yet
  // reached; nullptr otherwise.
  const JsonObjectMaker* objectMaker() const noexcept;
  // A number kept as its text (an integer beyond 64 bits, a float beyond a
  // double); ValueError for a text that is not a JSON number.
  static Json rawNumber(std::string text);

  JsonKind kind() const noexcept {
    if (v_.index() == kBytesIndex) return JsonKind::Array;
    if (v_.index() == kDeferredIndex) return JsonKind::Object;
    return static_cast<JsonKind>(v_.index());
  }
  bool isNull() const noexcept { return kind() == JsonKind::Null; }
  bool isBool() const noexcept { return kind() == JsonKind::Bool; }
  bool isInt() const noexcept { return kind() == JsonKind::Int; }
  bool isFloat() const noexcept { return kind() == JsonKind::Float; }
  bool isString() const noexcept { return kind() == JsonKind::String; }
  bool isArray() const noexcept { return kind() == JsonKind::Array; }
  bool isObject() const noexcept { return kind() == JsonKind::Object; }

  // Defaulting readers: the default for another kind. A number beyond the
  // reader's type (kept as text) is a RangeError, never the default.
  std::string getStr(std::string_view def = "") const;
  // A signed 32-bit integer; RangeError beyond it.
  int32_t getInt(int32_t def = 0) const;
  int64_t getBiggestInt(int64_t def = 0) const;
  bool getBool(bool def = false) const;
  // Takes an integer too.
  double getFloat(double def = 0.0) const;

  // Direct access to the stored alternatives; a Defect for another kind.
  bool asBool() const;
  int64_t asInt() const;
  double asFloat() const;
  const std::string& asString() const;
  const std::string& rawText() const;
  const JsonArray& elems() const;
  JsonArray& elems();
  const JsonObject& members() const;
  JsonObject& members();

  // Member with default: no value (nullptr) for an absent member or when
  // this value is not an object.
  const Json* find(std::string_view key) const;
  Json* find(std::string_view key);
  // Required member: KeyError "key not found: <key>"; a Defect on a value
  // that is not an object.
  const Json& at(std::string_view key) const;
  Json& at(std::string_view key);
  bool contains(std::string_view key) const;
  // Replaces an existing member in place, or appends it.
  void set(std::string_view key, Json value);
  // Removes a member; true when it was present.
  bool erase(std::string_view key);

  // Array access.
  void push(Json value);
  size_t size() const;  // elements or members; 0 for scalars
  const Json& operator[](size_t i) const;
  Json& operator[](size_t i);

  // Text forms.
  std::string toCompact() const;
  std::string toPretty() const;
  void appendCompact(std::string& out) const;

  static Json parse(std::string_view text);

  friend bool operator==(const Json& a, const Json& b);

 private:
  struct Raw {
    std::string text;
    bool operator==(const Raw&) const = default;
  };
  struct Bytes {
    std::vector<uint8_t> data;
    bool operator==(const Bytes&) const = default;
  };
  struct Deferred {
    std::unique_ptr<JsonObjectMaker> maker;
    explicit Deferred(std::unique_ptr<JsonObjectMaker> m) : maker(std::move(m)) {}
    Deferred(const Deferred& o) : maker(o.maker->clone()) {}
    Deferred(Deferred&&) noexcept = default;
    Deferred& operator=(const Deferred& o) {
      maker = o.maker->clone();
      return *this;
    }
    Deferred& operator=(Deferred&&) noexcept = default;
    // Never compared as it is: operator== makes deferred objects first.
    bool operator==(const Deferred&) const { return false; }
  };
  static constexpr size_t kBytesIndex = 8;
  static constexpr size_t kDeferredIndex = 9;
  // Mutable: reaching the elements of a compact byte array or the members of
  // a deferred object expands it in place; the value it stands for does not
  // change.
  mutable std::variant<std::nullptr_t, bool, int64_t, double, std::string, JsonArray, JsonObject, Raw, Bytes,
                       Deferred>
      v_;

  // Turns a compact byte array or a deferred object into its plain form.
  void expand() const;

  void writeCompact(JsonTextWriter& w) const;
  void writePretty(JsonTextWriter& w, int level) const;

  [[noreturn]] void kindDefect(const char* wanted) const;
};

// The name of a kind in messages: "null", "boolean", "integer", "float",
// "string", "array", "object", "number".
const char* jsonKindName(JsonKind k);

// Readers with defaults over an optional member.
std::string getStr(const Json* j, std::string_view def = "");
int32_t getInt(const Json* j, int32_t def = 0);
int64_t getBiggestInt(const Json* j, int64_t def = 0);
bool getBool(const Json* j, bool def = false);
double getFloat(const Json* j, double def = 0.0);

// Appends a JSON string literal (quotes and escapes) to out; bytes that are
// not UTF-8 are written as U+FFFD.
void appendJsonString(std::string& out, std::string_view s);
// The float text of log lines: "%.16g" with ".0" when it has no point and no
// letter; "nan", "inf", "-inf".
void appendFloatText(std::string& out, double f);
// A float in the writer's text: as appendFloatText, but null for NaN and the
// infinities, which JSON cannot carry.
void appendJsonFloat(std::string& out, double f);

}  // namespace velmarond
