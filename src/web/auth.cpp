/*
 * Seals small JSON payloads into Base64 tokens under a key, opens them again, and guards API
 * routes with them. A token carries a username and, when it is not zero, the account's count of
 * password changes. The context keeps the current counts, so raising one makes every older token
 * fail the check as expired.
 */
#include "web/auth.hpp"

#include "morbiq/chachapoly.hpp"
#include "tanvexo/http_json.hpp"

namespace velmarond {

namespace {
constexpr Buffer::Size kNonceSize = 12;
// The member of a token's payload that holds its account's count of
// password changes.
constexpr const char* kChangesMember = "passwordChanges";
}  // namespace

std::string encodeAuthToken(const Buffer& key, const Json& payload) {
  Buffer nonce = genChachapolyNonce();
  Buffer sealed = chachapolyEncrypt(key, nonce, newBuffer(payload.toCompact()));
  // The nonce goes first, so decodeAuthToken splits its 12 bytes off before opening the rest.
  return base64(nonce & sealed);
}

Json decodeAuthToken(const Buffer& key, const std::string& token) {
  Buffer data = decodeBase64(token);
  if (data.len() - kNonceSize <= 0) throw InvalidTokenError("Invalid size: " + token);
  Buffer plain;
  try {
    plain = chachapolyDecrypt(key, data.slice(0, kNonceSize), data.slice(kNonceSize, data.len()));
  } catch (const ChaChaPolyException&) {
    throw InvalidTokenError("Invalid MAC: " + token);
  }
  try {
    return Json::parse(plain.toString());
  } catch (const CatchableError&) {
    throw InvalidTokenError("Invalid MAC: " + token);
  }
}

int64_t passwordChangesOf(const WebContext& ctx, const std::string& username) {
  auto it = ctx.passwordChanges.find(username);
  return it == ctx.passwordChanges.end() ? 0 : it->second;
}

// A missing name starts at zero, so a first change gives 1, and tokens carrying 0 or no count then
// fail as expired.
void notePasswordChange(WebContext& ctx, const std::string& username) { ctx.passwordChanges[username]++; }

std::string issueAuthToken(const WebContext& ctx, const std::string& username, int64_t passwordChanges) {
  Json payload = Json::object({{"username", username}});
  // A count of zero is left out: checkAuthToken reads a missing count as zero, so the token checks
  // the same.
  if (passwordChanges != 0) payload.set(kChangesMember, passwordChanges);
  return encodeAuthToken(ctx.tokenKey, payload);
}

void checkAuthToken(const WebContext& ctx, const Json& body) {
  const std::string& token = httpJsonMustGetString(body, "auth");
  Json payload;
  try {
    payload = decodeAuthToken(ctx.tokenKey, token);
  } catch (const InvalidTokenError&) {
    raiseHttpException(403, ApiErrorCode::errInvalidAuthToken);
  } catch (const CatchableError&) {
    raiseHttpException(403, ApiErrorCode::errInsufficientAccessRight);
  }
  const Json* username = payload.find("username");
  if (username == nullptr) raiseHttpException(403, ApiErrorCode::errInsufficientAccessRight);
  if (!username->isString()) return;
  const Json* changes = payload.find(kChangesMember);
  // Example: a token issued at 1 change, with the account now at 2, gives 1 < 2 and is refused as
  // expired.
  const int64_t issuedAfter = changes != nullptr && changes->isInt() ? changes->asInt() : 0;
  if (issuedAfter < passwordChangesOf(ctx, username->asString()))
    raiseHttpException(403, ApiErrorCode::errExpiredAuthToken);
}

JsonApiHandler loginOnly(JsonApiHandler handler) {
  return [handler = std::move(handler)](HttpSessionRef session, Json body) {
    // The check raises before the handler runs, so a refused request never reaches it.
    checkAuthToken(*session->contextAs<WebContext>(), body);
    return handler(std::move(session), std::move(body));
  };
}

}  // namespace velmarond
