// The state of the "web" thread that every request of the management web
// service reaches.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "async/async_mutex.hpp"
#include "async/blocking_lane.hpp"
#include "log.hpp"
#include "morbiq/buffer.hpp"
#include "threadproxy.hpp"
#include "web/config_check.hpp"
#include "web/login_guard.hpp"
#include "web/model/account_model.hpp"
#include "web/ws_manager.hpp"

namespace velmarond {

// How long a system command (systemctl) may run before it is killed.
inline constexpr int64_t kCommandTimeLimitMs = 30000;
// How long a configuration patch waits, holding the change lock, for the
// worker to take the new document (and for the radio to be handed it).
inline constexpr int64_t kChangeAskLimitMs = 10000;

// The account that the web service creates in an empty account table, and
// whose password the password route changes.
struct WebSettings {
  std::string initialUsername = "admin";
  std::string initialPassword = "plumx";
  // How long a systemctl command may run (shorter in tests).
  int64_t commandTimeLimitMs = kCommandTimeLimitMs;
  // How long a patch waits for each thread it tells (shorter in tests).
  int64_t changeAskLimitMs = kChangeAskLimitMs;
};

// The settings from the environment: VELMAROND_INITIAL_USERNAME and
// VELMAROND_INITIAL_PASSWORD, each taking the default above when unset.
WebSettings webSettingsFromEnvironment();

struct WebContext {
  std::string dbPath;
  std::string configPath;
  // Key of the authentication tokens: fresh at every start, memory only.
  Buffer tokenKey;
  // Password changes of each account since the start: a token carries the
  // count of its account as it was when the login began, and one from
  // before a change is refused. Memory only, as the key is.
  std::map<std::string, int64_t> passwordChanges;
  // The account store; empty while it cannot be opened (dbFailure says why).
  DbConnection db;
  std::string dbFailure;
  std::shared_ptr<ThreadProxy> proxy;
  // The open websocket connections of the live packet feed.
  std::shared_ptr<WsManager> wsManager;
  WebSettings settings;
  // Where the service listens; a configuration patch that keeps it there
  // is not refused for the port it holds itself.
  ServiceAddress listening;
  // Delays the logins of client addresses that keep failing.
  std::shared_ptr<LoginGuard> loginGuard = std::make_shared<LoginGuard>();
  // Password hashes are made and checked here, off the event loop.
  std::shared_ptr<BlockingLane> hashLane = std::make_shared<BlockingLane>("password hash");
  // The configuration file is written and synced here, off the event loop.
  std::shared_ptr<BlockingLane> fileLane = std::make_shared<BlockingLane>("configuration file");
  // Held by a configuration patch from the reading of the file until the
  // worker and the radio have the new document, or kChangeAskLimitMs passed
  // for one of them (not through the radio's restart, which may wait for
  // the concentrator without end), and by a password change to its reply:
  // two changes never interleave, so none is lost.
  std::shared_ptr<AsyncMutex> changeLock = std::make_shared<AsyncMutex>();
  // Lines that any client can cause, one bound for each kind.
  std::shared_ptr<LogThrottle> failedRequestLog = std::make_shared<LogThrottle>("failed requests");
  std::shared_ptr<LogThrottle> websocketRecvLog = std::make_shared<LogThrottle>("websocket messages");
};

// Copies the paths, makes a fresh token key, opens (creating) the database
// and makes an empty websocket registry. A database that cannot be opened
// leaves db empty and the reason in dbFailure.
std::shared_ptr<WebContext> newContext(std::shared_ptr<ThreadProxy> proxy, std::string dbPath,
                                       std::string configPath, WebSettings settings = {});

// Creates the account table if missing, and the initial account when the
// table is empty; DatabaseError when the database is not open or fails.
void init(WebContext& ctx);

// Opens the account store when it is not open yet, and inits it. False when
// that fails: the store is then left closed, with the reason in dbFailure.
bool openAccountStore(WebContext& ctx);

// The open account store; DatabaseError "account store unavailable: " and
// the reason while it cannot be opened.
sqlite3* accountStore(const WebContext& ctx);

// How often the web thread tries again to open an account store that could
// not be opened.
inline constexpr int64_t kAccountStoreRetryMs = 5000;

// Tries openAccountStore every kAccountStoreRetryMs until it succeeds; logs
// "account store unavailable: <reason>" when a try fails for a new reason,
// and "account store opened" at the end.
Future<void> keepOpeningAccountStore(std::shared_ptr<WebContext> ctx);

}  // namespace velmarond
