#include "threads/web_thread.hpp"

#include <unistd.h>

#include <any>
#include <string>
#include <utility>

#include "log.hpp"
#include "tanvexo/http_server.hpp"
#include "web/api.hpp"
#include "web/ctx.hpp"
#include "web/host_check.hpp"
#include "web/web_service.hpp"

namespace velmarond {

namespace {
constexpr const char* kDbPath = "velmarond.sqlite3";
constexpr const char* kConfigPath = "global_conf.json";
}  // namespace

Future<void> webMainAsync(std::shared_ptr<ThreadProxy> proxy) {
  logLine("Web thread started threadId=" + std::to_string(gettid()));
  Future<Json> asking = proxy->ask("main", "conf");
  Json conf = co_await asking;
  WebListen listen = readWebListen(conf);
  auto ctx = newContext(proxy, kDbPath, kConfigPath, webSettingsFromEnvironment());
  // What a rewrite of the configuration left when the process ended in it.
  if (const size_t removed = removeLeftoverTemporaries(kConfigPath); removed > 0)
    logLine("removed " + std::to_string(removed) + " leftover temporary files of " + kConfigPath);
  ctx->listening = {listen.address, listen.port};
  // The radio and the worker go on without accounts: the store is opened
  // again and again until it can be, and the routes needing it fail meanwhile.
  spawn(keepOpeningAccountStore(ctx));
  auto server = newWebServer(newServiceHosts(readWebHosts(conf)));
  proxy->on("newpkt", [ctx](Json payload) { return onNewPacket(ctx, std::move(payload)); });
  // An address given as a number is bound before serve first waits: the
  // line comes once clients can connect, and a failure to bind still ends
  // the process after it.
  Future<void> serving = server->serve([ctx] { return std::any(ctx); }, listen.port, listen.address);
  logLine("Listening " + listen.address + ":" + std::to_string(listen.port));
  spawn(std::move(serving));
}

void webMain(std::shared_ptr<ThreadProxy> proxy) {
  spawn(proxy->poll());
  spawn(webMainAsync(proxy));
  EventLoop::current().runForever();
}

}  // namespace velmarond
