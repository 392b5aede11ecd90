// The state of the "web" thread that every request of the management web
// service reaches.
#pragma once

#include <memory>
#include <string>

#include "morbiq/buffer.hpp"
#include "threadproxy.hpp"
#include "web/model/account_model.hpp"
#include "web/ws_manager.hpp"

namespace velmarond {

// The account that the web service creates in an empty account table, and
// whose password the password route changes.
struct WebSettings {
  std::string initialUsername = "admin";
  std::string initialPassword = "plumx";
};

// The settings from the environment: VELMAROND_INITIAL_USERNAME and
// VELMAROND_INITIAL_PASSWORD, each taking the default above when unset.
WebSettings webSettingsFromEnvironment();

struct WebContext {
  std::string dbPath;
  std::string configPath;
  // Key of the authentication tokens: fresh at every start, memory only.
  Buffer tokenKey;
  DbConnection db;
  std::shared_ptr<ThreadProxy> proxy;
  // The open websocket connections of the live packet feed.
  std::shared_ptr<WsManager> wsManager;
  WebSettings settings;
};

// Copies the paths, makes a fresh token key, opens (creating) the database
// and makes an empty websocket registry; DatabaseError when the database
// cannot be opened.
std::shared_ptr<WebContext> newContext(std::shared_ptr<ThreadProxy> proxy, std::string dbPath,
                                       std::string configPath, WebSettings settings = {});

// Creates the account table if missing, and the initial account when the
// table is empty.
void init(WebContext& ctx);

}  // namespace velmarond
