// API errors: the HTTP status, the numeric API error code and the message
// that the server turns into a JSON error reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors.hpp"

namespace velmarond {

// The API error codes. The leading digits group them: 1xxxx general, 21xxx
// request shape, 22xxx unknown things, 23xxx invalid values, 24xxx
// mismatches, 25xxx limits, 26xxx duplicates, 27xxx outdated values, 28xxx
// access.
enum class ApiErrorCode : int32_t {
  errUnspecified = 10000,
  errInternal = 10001,
  errNotImplemented = 10002,
  errGetMethodRequired = 21010,
  errPostMethodRequired = 21011,
  errPutMethodRequired = 21012,
  errPatchMethodRequired = 21013,
  errDeleteMethodRequired = 21014,
  errMissingQuery = 21022,
  errMissingHeader = 21023,
  errMissingBody = 21024,
  errMissingField = 21031,
  errUnknown = 22000,
  errUnknownPath = 22001,
  errUnknownId = 22002,
  errUnknownDataSourceKind = 22003,
  errUnknownUsername = 22004,
  errUnknownAccountRole = 22005,
  errUnknownOwnerToken = 22006,
  errUnknownField = 22007,
  errUnknownFormat = 22008,
  errUnknownRequester = 22009,
  errInvalid = 23000,
  errInvalidFormat = 23001,
  errInvalidJsonFormat = 23002,
  errInvalidDataSourceKind = 23003,
  errInvalidTimeFormat = 23004,
  errInvalidNonce = 23005,
  errInvalidMessageSize = 23006,
  errInvalidLimit = 23007,
  errInvalidId = 23008,
  errInvalidPassword = 23009,
  errInvalidAuthToken = 23010,
  errInvalidAccountId = 23011,
  errInvalidUsername = 23012,
  errInvalidEventPin = 23013,
  errInvalidFilter = 23014,
  errMismatch = 24000,
  errChecksumsMismatch = 24001,
  errMacMismatch = 24002,
  errMessageSizesMismatch = 24003,
  errPasswordMismatch = 24004,
  errExceedLimit = 25000,
  errExceedMaxItems = 25001,
  errExceedMaxSubscriptions = 25002,
  errExceedMaxConnections = 25003,
  errDuplicated = 26000,
  errDuplicatedUsername = 26001,
  errOldPassword = 27001,
  errExpiredAuthToken = 27002,
  errForbidden = 28000,
  errPrivilegedAccountOnly = 28001,
  errInsufficientAccessRight = 28002,
  errSessionAlreadyEstablished = 28003,
};

// The fixed text of a code; empty for a value outside the table.
std::string_view apiErrorText(ApiErrorCode code);

// An API failure. message is what the client is sent as "message"; what()
// is the text that logs show.
class HttpException : public CatchableError {
 public:
  HttpException(int32_t status, ApiErrorCode apiCode, std::string apiMessage, const std::string& msg);

  int32_t httpCode;
  ApiErrorCode code;
  std::string message;
};

// A refusal that the client may try again after retryAfterS seconds; its
// reply carries the header Retry-After.
class HttpRetryLater : public HttpException {
 public:
  HttpRetryLater(int32_t status, ApiErrorCode apiCode, const std::string& text, int64_t seconds)
      : HttpException(status, apiCode, text, text), retryAfterS(seconds) {}

  int64_t retryAfterS;
};

// message defaults to the code's text; the exception's own text is msg, or
// else the message as given (so it may be empty).
HttpException newHttpException(int32_t httpCode, ApiErrorCode code, std::string_view message = "",
                               std::string_view msg = "");
[[noreturn]] void raiseHttpException(int32_t httpCode, ApiErrorCode code, std::string_view message = "",
                                     std::string_view msg = "");

}  // namespace velmarond
