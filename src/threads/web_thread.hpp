// The "web" thread: the management web service (JSON API, console, health
// check, live feed) on its own event loop, fed packet reports by the worker.
#pragma once

#include <memory>

#include "async/event_loop.hpp"
#include "threadproxy.hpp"

namespace velmarond {

// The "web" thread's start-up task, and its procedure (never returns).
Future<void> webMainAsync(std::shared_ptr<ThreadProxy> proxy);
[[noreturn]] void webMain(std::shared_ptr<ThreadProxy> proxy);

}  // namespace velmarond
