// The JSON error envelope of API replies, and required members of JSON
// request bodies.
#pragma once

#include <string>
#include <string_view>

#include "json/json.hpp"
#include "tanvexo/http_error.hpp"

namespace velmarond {

// {"error":{"code":<code>,"message":<message>}}
Json newJsonError(const HttpException& e);
// The envelope of a code with the code's text (empty outside the table).
Json newJsonError(ApiErrorCode code);

// The member key of an object node, itself (not a copy); a member holding
// null counts as present. HttpException 400/23001 "Cannot get field <key>
// from an non-object" when node is not an object, 400/21031 "Missing field
// <key>" when the member is absent (names are case-sensitive).
const Json& httpJsonMustGet(const Json& node, std::string_view key);
Json& httpJsonMustGet(Json& node, std::string_view key);
// The text of a member that must be a JSON string; HttpException 400/23001
// "Field <key> is not a string" otherwise.
const std::string& httpJsonMustGetString(const Json& node, std::string_view key);

}  // namespace velmarond
