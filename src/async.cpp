/*
 * Runs one event loop per thread on a Boost.Asio io_context. callSoon queues callbacks and keeps
 * at most one drain posted, which runs them in the order they were queued. runForever, runUntil
 * and runPending drive the io_context in different ways, and sleepAsync completes a Future from a
 * steady timer on the current loop.
 */
#include "async.hpp"

#include <fcntl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace velmarond {

// The work guard keeps io_.run() from returning when no handlers are pending.
EventLoop::EventLoop() : work_(boost::asio::make_work_guard(io_)) {}

EventLoop& EventLoop::current() {
  thread_local EventLoop loop;
  return loop;
}

void EventLoop::callSoon(std::function<void()> fn) {
  queue_.push_back(std::move(fn));
  if (!drainPosted_) {
    drainPosted_ = true;
    boost::asio::post(io_, [this] { drain(); });
  }
}

void EventLoop::drain() {
  drainPosted_ = false;
  // Work off the queue, callbacks queued meanwhile included, before the
  // loop looks at sockets and timers again.
  while (!queue_.empty()) {
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    try {
      fn();
    } catch (...) {
      // Before the exception leaves, the callbacks still queued get a drain of their own, so they
      // run on a later pass.
      if (!queue_.empty() && !drainPosted_) {
        drainPosted_ = true;
        boost::asio::post(io_, [this] { drain(); });
      }
      throw;
    }
  }
}

void EventLoop::runForever() {
  try {
    for (;;) {
      io_.run();
      io_.restart();
    }
  } catch (...) {
    reportUnhandledAndExit(std::current_exception());
  }
}

bool EventLoop::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (pred()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    // Runs in slices of at most 20 ms, so pred is checked again at least that often.
    auto slice = std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20));
    if (io_.stopped()) io_.restart();
    io_.run_one_for(slice);
  }
}

void EventLoop::runPending() {
  if (io_.stopped()) io_.restart();
  while (io_.poll() > 0) {
  }
}

void closeOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

Future<void> sleepAsync(int64_t ms) {
  Future<void> f;
  auto timer = std::make_shared<boost::asio::steady_timer>(EventLoop::current().io());
  timer->expires_after(std::chrono::milliseconds(ms < 0 ? 0 : ms));
  // The handler holds the timer, keeping it alive until the wait ends. The Future completes on any
  // error code, cancellation included.
  timer->async_wait([f, timer](const boost::system::error_code&) { f.complete(); });
  return f;
}

}  // namespace velmarond
