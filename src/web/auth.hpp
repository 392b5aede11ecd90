// Authentication tokens: the sealed compact JSON text of a small payload
// under the web service's token key, written as Base64.
#pragma once

#include <string>

#include "errors.hpp"
#include "json/json.hpp"
#include "morbiq/buffer.hpp"
#include "tanvexo/http_handler.hpp"
#include "web/ctx.hpp"

namespace velmarond {

// "Invalid size: <token>" or "Invalid MAC: <token>"
class InvalidTokenError : public CatchableError {
 public:
  using CatchableError::CatchableError;
};

// Base64 of a fresh 12-byte nonce, the ChaCha20-Poly1305 ciphertext of the
// payload's compact text and the 16-byte tag.
std::string encodeAuthToken(const Buffer& key, const Json& payload);
// The payload of a token sealed under key. Text that is not padded Base64
// fails with the buffer's BufferValueError.
Json decodeAuthToken(const Buffer& key, const std::string& token);

// The count of username's password changes since the start, to be read
// when a login begins (before its password is checked) and given to
// issueAuthToken: a login checked against the old password then never
// yields a token that outlives the change.
int64_t passwordChangesOf(const WebContext& ctx, const std::string& username);
// Ends every token of username issued so far.
void notePasswordChange(WebContext& ctx, const std::string& username);
// A token naming username, with its account's count of password changes.
std::string issueAuthToken(const WebContext& ctx, const std::string& username, int64_t passwordChanges);

// The token check of every guarded API route, on the whole request body:
// "auth" must be a string (HttpException 400/21031 or 400/23001), must open
// under the context's token key (403/23010; 403/28002 when it is not padded
// Base64), must name a user (403/28002) and must not be older than that
// account's last password change (403/27002). A token without a count of
// changes counts none.
void checkAuthToken(const WebContext& ctx, const Json& body);

// handler behind the token check, with the WebContext of the session.
JsonApiHandler loginOnly(JsonApiHandler handler);

}  // namespace velmarond
