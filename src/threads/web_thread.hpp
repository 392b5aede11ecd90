#pragma once

#include <memory>

#include "threadproxy.hpp"

namespace velmarond {

// The "web" thread's procedure; never returns.
[[noreturn]] void webMain(std::shared_ptr<ThreadProxy> proxy);

}  // namespace velmarond
