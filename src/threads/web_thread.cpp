#include "threads/web_thread.hpp"

#include <unistd.h>

#include "log.hpp"

namespace velmarond {

namespace {

Future<void> startUp(std::shared_ptr<ThreadProxy> proxy) {
  logLine("Web thread started threadId=" + std::to_string(gettid()));
  Json conf = co_await proxy->ask("main", "conf");
  (void)conf;
}

}  // namespace

void webMain(std::shared_ptr<ThreadProxy> proxy) {
  spawn(proxy->poll(3));
  spawn(startUp(proxy));
  EventLoop::current().runForever();
}

}  // namespace velmarond
