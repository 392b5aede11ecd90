#include "async/event_loop.hpp"

#include <fcntl.h>
#include <sys/timerfd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace velmarond {

EventLoop::EventLoop() : work_(boost::asio::make_work_guard(io_)) {
  coroutines_.prev_ = &coroutines_;
  coroutines_.next_ = &coroutines_;
}

EventLoop::~EventLoop() {
  // Before the loop's queue and sockets go: the coroutines' locals may
  // still close a socket or queue a callback as they are destroyed, and a
  // coroutine may start another as it ends, which ends next.
  while (coroutines_.prev_ != &coroutines_) coroutines_.prev_->frame_.destroy();
  coroutines_.prev_ = nullptr;
  coroutines_.next_ = nullptr;
}

namespace detail {

void FrameLink::attach(std::coroutine_handle<> frame) noexcept {
  EventLoop& loop = EventLoop::current();
  FrameLink& ring = loop.coroutines_;
  frame_ = frame;
  loop_ = &loop;
  prev_ = ring.prev_;
  next_ = &ring;
  ring.prev_->next_ = this;
  ring.prev_ = this;
}

void FrameLink::detach() noexcept {
  if (loop_ == nullptr) return;
  prev_->next_ = next_;
  next_->prev_ = prev_;
  loop_ = nullptr;
}

}  // namespace detail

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

void closeOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

Future<void> sleepAsync(int64_t ms) {
  Future<void> f;
  auto timer = std::make_shared<boost::asio::steady_timer>(EventLoop::current().io());
  timer->expires_after(std::chrono::milliseconds(ms < 0 ? 0 : ms));
  timer->async_wait([f, timer](const boost::system::error_code&) { f.complete(); });
  return f;
}

PollTimer::PollTimer(boost::asio::io_context& io, std::chrono::microseconds period)
    : period_(period), fd_(io), fallback_(io) {
  int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd >= 0) fd_.assign(fd);
}

PollTimer::~PollTimer() = default;

void PollTimer::start(std::coroutine_handle<> h) {
  // Either handler sees operation_aborted only when the timer is destroyed,
  // and then the coroutine that owned it is gone too.
  auto resume = [h](const boost::system::error_code& ec) {
    if (ec != boost::asio::error::operation_aborted) h.resume();
  };
  if (fd_.is_open()) {
    itimerspec spec{};
    spec.it_value.tv_sec = period_.count() / 1000000;
    spec.it_value.tv_nsec = (period_.count() % 1000000) * 1000;
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    // Setting the timer also clears its expiry count, so the descriptor turns
    // readable again only when this wait's period has passed: the edge the
    // loop waits for, with no read needed to reset it.
    if (::timerfd_settime(fd_.native_handle(), 0, &spec, nullptr) == 0) {
      fd_.async_wait(boost::asio::posix::stream_descriptor::wait_read, resume);
      return;
    }
  }
  fallback_.expires_after(period_);
  fallback_.async_wait(resume);
}

}  // namespace velmarond
