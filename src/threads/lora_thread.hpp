#pragma once

#include <memory>

#include "threadproxy.hpp"

namespace velmarond {

// The "lora" thread's procedure; never returns.
[[noreturn]] void loraMain(std::shared_ptr<ThreadProxy> proxy);

}  // namespace velmarond
