// The JSON reader and writer: whatever parses is written, the written text
// parses again to an equal document, the compact and indented forms agree,
// and every written text is UTF-8 without a raw control character.
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "json/json.hpp"

using namespace velmarond;

namespace {

bool hasRawControlByte(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n') return true;
  return false;
}

// The defaulting readers give a value or a RangeError, nothing else.
void readEveryMember(const Json& doc) {
  if (!doc.isObject()) return;
  for (const auto& [name, value] : doc.members()) {
    try {
      (void)getInt(&value);
    } catch (const RangeError&) {
    }
    try {
      (void)getBiggestInt(&value);
    } catch (const RangeError&) {
    }
    try {
      (void)getFloat(&value);
    } catch (const RangeError&) {
    }
    (void)getStr(&value);
    (void)getBool(&value);
    FUZZ_CHECK(doc.find(name) != nullptr, name);
  }
}

}  // namespace

FUZZ_TARGET(json) {
  Json doc;
  try {
    doc = Json::parse(fuzz::asText(data));
  } catch (const JsonParsingError&) {
    return;
  }
  const std::string compact = doc.toCompact();
  const std::string pretty = doc.toPretty();
  FUZZ_CHECK(fuzz::isUtf8(compact), compact);
  FUZZ_CHECK(!hasRawControlByte(compact) && compact.find('\n') == std::string::npos, compact);
  FUZZ_CHECK(!hasRawControlByte(pretty), pretty);
  Json fromCompact, fromPretty;
  try {
    fromCompact = Json::parse(compact);
    fromPretty = Json::parse(pretty);
  } catch (const JsonParsingError& e) {
    fuzz::propertyFailed("written text parses", __FILE__, __LINE__, std::string(e.what()) + ": " + compact);
  }
  FUZZ_CHECK(fromCompact == fromPretty, compact);
  FUZZ_CHECK(fuzz::sameDocument(doc, fromCompact), compact);
  Json copy = doc;
  FUZZ_CHECK(copy == doc, compact);
  readEveryMember(doc);
}
