#include "web/ctx.hpp"

#include <cstdlib>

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
  ctx->tokenKey = genChachapolyKey();
  ctx->db = openDatabase(ctx->dbPath);
  ctx->proxy = std::move(proxy);
  ctx->wsManager = newWsManager();
  ctx->settings = std::move(settings);
  return ctx;
}

void init(WebContext& ctx) {
  createAccountTable(ctx.db.get());
  if (!hasAnyAccount(ctx.db.get()))
    createAccount(ctx.db.get(), ctx.settings.initialUsername, ctx.settings.initialPassword);
}

}  // namespace velmarond
