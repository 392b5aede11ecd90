/*
 * Builds the web thread's context and keeps its account store usable. newContext never throws on a
 * database error: it leaves db empty and records the reason in dbFailure. openAccountStore reopens
 * and inits, clearing dbFailure on success, while accountStore throws for as long as db stays
 * empty. keepOpeningAccountStore repeats openAccountStore until it succeeds.
 */
#include "web/ctx.hpp"

#include <cstdlib>

#include "log.hpp"
#include "morbiq/chachapoly.hpp"

namespace velmarond {

WebSettings webSettingsFromEnvironment() {
  WebSettings s;
  if (const char* u = std::getenv("VELMAROND_INITIAL_USERNAME")) s.initialUsername = u;
  if (const char* p = std::getenv("VELMAROND_INITIAL_PASSWORD")) s.initialPassword = p;
  return s;
}

std::shared_ptr<WebContext> newContext(std::shared_ptr<ThreadProxy> proxy, std::string dbPath,
                                       std::string configPath, WebSettings settings) {
  auto ctx = std::make_shared<WebContext>();
  ctx->dbPath = std::move(dbPath);
  ctx->configPath = std::move(configPath);
  // Made before the database is opened, so a failed open still leaves a usable key.
  ctx->tokenKey = genChachapolyKey();
  try {
    ctx->db = openDatabase(ctx->dbPath);
  } catch (const DatabaseError& e) {
    ctx->dbFailure = e.what();
  }
  ctx->proxy = std::move(proxy);
  ctx->wsManager = newWsManager();
  ctx->settings = std::move(settings);
  return ctx;
}

void init(WebContext& ctx) {
  sqlite3* db = accountStore(ctx);
  createAccountTable(db);
  // Only an empty table gets the initial account, so the environment settings no longer matter
  // once any account exists.
  if (!hasAnyAccount(db)) createAccount(db, ctx.settings.initialUsername, ctx.settings.initialPassword);
}

bool openAccountStore(WebContext& ctx) {
  try {
    if (!ctx.db) ctx.db = openDatabase(ctx.dbPath);
    init(ctx);
    ctx.dbFailure.clear();
    return true;
  } catch (const DatabaseError& e) {
    // Dropped even when the open worked and init failed, so the next try opens afresh.
    ctx.db.reset();
    ctx.dbFailure = e.what();
    return false;
  }
}

sqlite3* accountStore(const WebContext& ctx) {
  if (!ctx.db) throw DatabaseError("account store unavailable: " + ctx.dbFailure);
  return ctx.db.get();
}

Future<void> keepOpeningAccountStore(std::shared_ptr<WebContext> ctx) {
  std::string reported;
  while (!openAccountStore(*ctx)) {
    // Logged only when the reason differs from the last one logged, so a steady failure logs one
    // line.
    if (ctx->dbFailure != reported) {
      reported = ctx->dbFailure;
      logLine("account store unavailable: " + reported);
    }
    Future<void> pause = sleepAsync(kAccountStoreRetryMs);
    co_await pause;
  }
  // Silent when the first try succeeded, since nothing was reported.
  if (!reported.empty()) logLine("account store opened");
}

}  // namespace velmarond
