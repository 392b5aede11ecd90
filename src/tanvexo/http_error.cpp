/*
 * Gives each API error code its fixed text by a binary search over a table kept sorted by code. It
 * also builds HttpException values whose message for the client falls back to that text.
 * newHttpException decides both texts, and raiseHttpException throws what it builds.
 */
#include "tanvexo/http_error.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace velmarond {

namespace {

using C = ApiErrorCode;

// Sorted by code.
constexpr std::array<std::pair<ApiErrorCode, std::string_view>, 54> apiErrorTexts{{
    {C::errUnspecified, "Unspecified error"},
    {C::errInternal, "Internal error"},
    {C::errNotImplemented, "Not implemented"},
    {C::errGetMethodRequired, "GET method is required"},
    {C::errPostMethodRequired, "POST method is required"},
    {C::errPutMethodRequired, "PUT method is required"},
    {C::errPatchMethodRequired, "PATCH method is required"},
    {C::errDeleteMethodRequired, "DELETE method is required"},
    {C::errMissingQuery, "Missing query"},
    {C::errMissingHeader, "Missing header"},
    {C::errMissingBody, "Missing body"},
    {C::errMissingField, "Missing field"},
    {C::errUnknown, "Unknown"},
    {C::errUnknownPath, "Unknown path"},
    {C::errUnknownId, "Unknown ID"},
    {C::errUnknownDataSourceKind, "Unknown data source kind"},
    {C::errUnknownUsername, "Unknown username"},
    {C::errUnknownAccountRole, "Unknown account role"},
    {C::errUnknownOwnerToken, "Unknown owner token"},
    {C::errUnknownField, "Unknown field"},
    {C::errUnknownFormat, "Unknown format"},
    {C::errUnknownRequester, "Unknown requester"},
    {C::errInvalid, "Invalid"},
    {C::errInvalidFormat, "Invalid format"},
    {C::errInvalidJsonFormat, "Invalid JSON format"},
    {C::errInvalidDataSourceKind, "Invalid data source kind"},
    {C::errInvalidTimeFormat, "Invalid time format. Time must be in form of 2006-01-02T03:04:05.000Z"},
    {C::errInvalidNonce, "Invalid nonce"},
    {C::errInvalidMessageSize, "Invalid message size"},
    {C::errInvalidLimit, "Invalid limit"},
    {C::errInvalidId, "Invalid ID"},
    {C::errInvalidPassword, "Invalid password"},
    {C::errInvalidAuthToken, "Invalid auth token"},
    {C::errInvalidAccountId, "Invalid account ID"},
    {C::errInvalidUsername, "Invalid username"},
    {C::errInvalidEventPin, "Invalid eventPin"},
    {C::errInvalidFilter, "Invalid filter"},
    {C::errMismatch, "Mismatch"},
    {C::errChecksumsMismatch, "Checksums mismatch"},
    {C::errMacMismatch, "Message Authentication Codes mismatch"},
    {C::errMessageSizesMismatch, "Message sizes mismatch"},
    {C::errPasswordMismatch, "Password mismatch"},
    {C::errExceedLimit, "Exceed limit"},
    {C::errExceedMaxItems, "Exceed maximum number of items"},
    {C::errExceedMaxSubscriptions, "Exceed maximum number of subscriptions"},
    {C::errExceedMaxConnections, "Exceed maximum number of connections"},
    {C::errDuplicated, "Duplicated"},
    {C::errDuplicatedUsername, "Duplicated username"},
    {C::errOldPassword, "Old password"},
    {C::errExpiredAuthToken, "Expired auth token"},
    {C::errForbidden, "Forbidden"},
    {C::errPrivilegedAccountOnly, "Privileged account only"},
    {C::errInsufficientAccessRight, "Insufficient access right"},
    {C::errSessionAlreadyEstablished, "Another session has already established"},
}};

// The lower_bound in apiErrorText relies on this order. The build fails if an entry is put out of
// place, e.g. 21031 placed before 21024.
static_assert(std::is_sorted(apiErrorTexts.begin(), apiErrorTexts.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

}  // namespace

// lower_bound finds the first entry not below code. An absent code such as 21015 lands on 21022,
// or past the end for one above 28003, and the equality check then gives an empty view.
std::string_view apiErrorText(ApiErrorCode code) {
  auto it = std::lower_bound(apiErrorTexts.begin(), apiErrorTexts.end(), code,
                             [](const auto& entry, ApiErrorCode c) { return entry.first < c; });
  if (it == apiErrorTexts.end() || it->first != code) return {};
  // The view points into a string literal, so it stays valid for the whole run.
  return it->second;
}

HttpException::HttpException(int32_t status, ApiErrorCode apiCode, std::string apiMessage, const std::string& msg)
    : CatchableError(msg), httpCode(status), code(apiCode), message(std::move(apiMessage)) {}

HttpException newHttpException(int32_t httpCode, ApiErrorCode code, std::string_view message,
                               std::string_view msg) {
  // The logged text prefers msg and falls back to message. With both empty, what() is empty.
  std::string shown = msg.empty() ? std::string(message) : std::string(msg);
  // The client's text prefers message and falls back to the table. For example,
  // newHttpException(400, errMissingBody) sends "Missing body" and logs an empty text.
  std::string sent = message.empty() ? std::string(apiErrorText(code)) : std::string(message);
  return HttpException(httpCode, code, std::move(sent), shown);
}

void raiseHttpException(int32_t httpCode, ApiErrorCode code, std::string_view message, std::string_view msg) {
  throw newHttpException(httpCode, code, message, msg);
}

}  // namespace velmarond
