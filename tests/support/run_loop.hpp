// Driving the calling thread's event loop from tests, fuzz targets and
// benchmarks; the program itself only runs its loops forever.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

#include "async/event_loop.hpp"

namespace velmarond::testing {

// Runs the calling thread's event loop until pred() holds; false when the
// deadline passed first. Errors escaping callbacks propagate to the caller.
inline bool runLoopUntil(const std::function<bool()>& pred,
                         std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
  boost::asio::io_context& io = EventLoop::current().io();
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (pred()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    const auto slice = std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20));
    if (io.stopped()) io.restart();
    io.run_one_for(slice);
  }
}

// Runs the calling thread's loop until no callback is queued and no handler
// is ready; never waits.
inline void runLoopPending() {
  boost::asio::io_context& io = EventLoop::current().io();
  if (io.stopped()) io.restart();
  while (io.poll() > 0) {
  }
}

}  // namespace velmarond::testing
