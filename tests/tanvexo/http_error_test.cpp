/*
 * Pins the API error table and HttpException. Each ApiErrorCode is checked for its numeric value,
 * its text, and the {"error":{"code","message"}} envelope that newJsonError builds from it.
 * newHttpException is checked for how it fills message and what() from its optional texts, and
 * raiseHttpException for what it throws. Codes outside the table have empty text but still yield
 * an envelope with an empty message.
 */
#include "tanvexo/http_error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tanvexo/http_json.hpp"

namespace velmarond {
namespace {

using C = ApiErrorCode;

TEST(ApiErrorCode, EveryCodeHasItsText) {
  struct Entry {
    int32_t code;
    ApiErrorCode member;
    const char* text;
  };
  // Each row ties a member to its wire number and text. The expected envelope is built with the
  // same Json API and compared in compact form.
  const Entry table[] = {
      {10000, C::errUnspecified, "Unspecified error"},
      {10001, C::errInternal, "Internal error"},
      {10002, C::errNotImplemented, "Not implemented"},
      {21010, C::errGetMethodRequired, "GET method is required"},
      {21011, C::errPostMethodRequired, "POST method is required"},
      {21012, C::errPutMethodRequired, "PUT method is required"},
      {21013, C::errPatchMethodRequired, "PATCH method is required"},
      {21014, C::errDeleteMethodRequired, "DELETE method is required"},
      {21022, C::errMissingQuery, "Missing query"},
      {21023, C::errMissingHeader, "Missing header"},
      {21024, C::errMissingBody, "Missing body"},
      {21031, C::errMissingField, "Missing field"},
      {22000, C::errUnknown, "Unknown"},
      {22001, C::errUnknownPath, "Unknown path"},
      {22002, C::errUnknownId, "Unknown ID"},
      {22003, C::errUnknownDataSourceKind, "Unknown data source kind"},
      {22004, C::errUnknownUsername, "Unknown username"},
      {22005, C::errUnknownAccountRole, "Unknown account role"},
      {22006, C::errUnknownOwnerToken, "Unknown owner token"},
      {22007, C::errUnknownField, "Unknown field"},
      {22008, C::errUnknownFormat, "Unknown format"},
      {22009, C::errUnknownRequester, "Unknown requester"},
      {23000, C::errInvalid, "Invalid"},
      {23001, C::errInvalidFormat, "Invalid format"},
      {23002, C::errInvalidJsonFormat, "Invalid JSON format"},
      {23003, C::errInvalidDataSourceKind, "Invalid data source kind"},
      {23004, C::errInvalidTimeFormat, "Invalid time format. Time must be in form of 2006-01-02T03:04:05.000Z"},
      {23005, C::errInvalidNonce, "Invalid nonce"},
      {23006, C::errInvalidMessageSize, "Invalid message size"},
      {23007, C::errInvalidLimit, "Invalid limit"},
      {23008, C::errInvalidId, "Invalid ID"},
      {23009, C::errInvalidPassword, "Invalid password"},
      {23010, C::errInvalidAuthToken, "Invalid auth token"},
      {23011, C::errInvalidAccountId, "Invalid account ID"},
      {23012, C::errInvalidUsername, "Invalid username"},
      {23013, C::errInvalidEventPin, "Invalid eventPin"},
      {23014, C::errInvalidFilter, "Invalid filter"},
      {24000, C::errMismatch, "Mismatch"},
      {24001, C::errChecksumsMismatch, "Checksums mismatch"},
      {24002, C::errMacMismatch, "Message Authentication Codes mismatch"},
      {24003, C::errMessageSizesMismatch, "Message sizes mismatch"},
      {24004, C::errPasswordMismatch, "Password mismatch"},
      {25000, C::errExceedLimit, "Exceed limit"},
      {25001, C::errExceedMaxItems, "Exceed maximum number of items"},
      {25002, C::errExceedMaxSubscriptions, "Exceed maximum number of subscriptions"},
      {25003, C::errExceedMaxConnections, "Exceed maximum number of connections"},
      {26000, C::errDuplicated, "Duplicated"},
      {26001, C::errDuplicatedUsername, "Duplicated username"},
      {27001, C::errOldPassword, "Old password"},
      {27002, C::errExpiredAuthToken, "Expired auth token"},
      {28000, C::errForbidden, "Forbidden"},
      {28001, C::errPrivilegedAccountOnly, "Privileged account only"},
      {28002, C::errInsufficientAccessRight, "Insufficient access right"},
      {28003, C::errSessionAlreadyEstablished, "Another session has already established"},
  };
  // Collecting the numbers in a set lets the size check below prove no code is used twice.
  std::set<int32_t> codes;
  for (const auto& e : table) {
    EXPECT_EQ(static_cast<int32_t>(e.member), e.code);
    EXPECT_EQ(apiErrorText(e.member), e.text) << e.code;
    EXPECT_EQ(newJsonError(e.member).toCompact(), Json::object({{"error", Json::object({{"code", e.code},
                                                                                        {"message", e.text}})}})
                                                      .toCompact());
    codes.insert(e.code);
  }
  // 54 distinct numbers, one for each of the 54 rows.
  EXPECT_EQ(codes.size(), 54u);
  // A separate length check on the longest text, 69 characters, in addition to the equality in the
  // loop.
  EXPECT_EQ(apiErrorText(C::errInvalidTimeFormat).size(), 69u);
  // Nothing else has a text: every five-digit value outside the table is empty.
  int32_t withText = 0;
  // Scans 10000 to 29999, which holds every table code, and counts values with non-empty text. A
  // count of exactly 54 means no value outside the table has a text.
  for (int32_t v = 10000; v < 30000; ++v)
    if (!apiErrorText(static_cast<ApiErrorCode>(v)).empty()) ++withText;
  EXPECT_EQ(withText, 54);
}

TEST(HttpException, MessageAndExceptionText) {
  // With no texts given, message comes from the table and what() stays empty.
  HttpException plain = newHttpException(404, C::errUnknownPath);
  EXPECT_EQ(plain.httpCode, 404);
  EXPECT_EQ(plain.code, C::errUnknownPath);
  EXPECT_EQ(plain.message, "Unknown path");
  EXPECT_STREQ(plain.what(), "");
  // errorTypeName reports the exception's kind under this name.
  EXPECT_EQ(errorTypeName(plain), "HttpException");

  // A given message replaces the table text and also becomes what().
  HttpException given = newHttpException(400, C::errMissingField, "Missing field auth");
  EXPECT_EQ(given.message, "Missing field auth");
  EXPECT_STREQ(given.what(), "Missing field auth");

  // An empty message falls back to the table text, while the fourth argument goes to what() alone.
  HttpException logged = newHttpException(500, C::errUnspecified, "", "disk on fire");
  EXPECT_EQ(logged.message, "Unspecified error");
  EXPECT_STREQ(logged.what(), "disk on fire");

  // With both texts given, the client sees the third argument and what() returns the fourth.
  HttpException both = newHttpException(403, C::errInvalidPassword, "sent", "logged");
  EXPECT_EQ(both.message, "sent");
  EXPECT_STREQ(both.what(), "logged");

  // 27000 sits in a gap between table entries, and 10003 lies just past the first block. Both get
  // an empty message, and newJsonError gives the same envelope from the exception as from the bare
  // code.
  for (int32_t outside : {27000, 10003}) {
    HttpException e = newHttpException(400, static_cast<ApiErrorCode>(outside));
    EXPECT_EQ(e.message, "");
    EXPECT_EQ(newJsonError(e).toCompact(), "{\"error\":{\"code\":" + std::to_string(outside) + ",\"message\":\"\"}}");
    EXPECT_EQ(newJsonError(static_cast<ApiErrorCode>(outside)).toCompact(),
              "{\"error\":{\"code\":" + std::to_string(outside) + ",\"message\":\"\"}}");
  }
}

TEST(HttpException, RaisedAndEnveloped) {
  try {
    // Thrown as an HttpException but caught through its CatchableError base, so the dynamic_cast
    // checks that the concrete type survives.
    raiseHttpException(403, C::errInvalidAuthToken);
    // Reached only if the call returns instead of throwing.
    FAIL() << "nothing raised";
  } catch (const CatchableError& base) {
    const auto* e = dynamic_cast<const HttpException*>(&base);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->httpCode, 403);
    EXPECT_EQ(newJsonError(*e).toCompact(), R"({"error":{"code":23010,"message":"Invalid auth token"}})");
  }
  EXPECT_EQ(newJsonError(C::errUnknownPath).toCompact(), R"({"error":{"code":22001,"message":"Unknown path"}})");
  EXPECT_EQ(newJsonError(C::errPasswordMismatch).toCompact(),
            R"({"error":{"code":24004,"message":"Password mismatch"}})");
}

}  // namespace
}  // namespace velmarond
