#pragma once

#include <memory>

#include "threadproxy.hpp"

namespace velmarond {

// The "worker" thread's procedure; never returns.
[[noreturn]] void workerMain(std::shared_ptr<ThreadProxy> proxy);

}  // namespace velmarond
