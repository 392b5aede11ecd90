/*
 * Builds the {"error":{code,message}} reply body from an exception or a bare code. It also fetches
 * required members of request objects, turning a wrong shape into a 400 HttpException.
 */
#include "tanvexo/http_json.hpp"

namespace velmarond {

namespace {

Json envelope(ApiErrorCode code, std::string_view message) {
  return Json::object(
      {{"error", Json::object({{"code", static_cast<int32_t>(code)}, {"message", std::string(message)}})}});
}

}  // namespace

Json newJsonError(const HttpException& e) { return envelope(e.code, e.message); }

Json newJsonError(ApiErrorCode code) { return envelope(code, apiErrorText(code)); }

const Json& httpJsonMustGet(const Json& node, std::string_view key) {
  if (!node.isObject())
    raiseHttpException(400, ApiErrorCode::errInvalidFormat,
                       "Cannot get field " + std::string(key) + " from an non-object");
  const Json* value = node.find(key);
  if (value == nullptr) raiseHttpException(400, ApiErrorCode::errMissingField, "Missing field " + std::string(key));
  return *value;
}

Json& httpJsonMustGet(Json& node, std::string_view key) {
  // Reuses the const lookup. Casting the constness away is sound here because the node passed in
  // is itself non-const.
  return const_cast<Json&>(httpJsonMustGet(static_cast<const Json&>(node), key));
}

const std::string& httpJsonMustGetString(const Json& node, std::string_view key) {
  const Json& value = httpJsonMustGet(node, key);
  if (!value.isString())
    raiseHttpException(400, ApiErrorCode::errInvalidFormat, "Field " + std::string(key) + " is not a string");
  // asString is reached only after isString, so a member holding a number or null fails with
  // 23001.
  return value.asString();
}

}  // namespace velmarond
