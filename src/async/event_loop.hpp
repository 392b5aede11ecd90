// The per-thread event loop and futures.
//
// Every thread runs one EventLoop, a Boost.Asio io_context plus our own queue
// of callbacks. Futures are single-threaded: they are made, finished and
// awaited on one loop. Finishing a future never runs its waiters inside the
// call; each waiter is queued on the loop. A function returning Future<T>
// may be a coroutine: it runs at once up to its first co_await on a pending
// future.
//
// A coroutine makes each future it awaits in a statement of its own and then
// awaits it, never inside the co_await expression: g++ 12 mishandles the
// temporaries that live across a suspension there (by-value arguments,
// aggregates, conditionals), copying them bit by bit or destroying them twice.
#pragma once

#include <utility>  // before Asio: Boost 1.74 needs it in C++20 mode

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "errors.hpp"

namespace velmarond {

class EventLoop;

namespace detail {

// Ties a coroutine to the loop of the thread that started it, from its
// start to its end: the loop ends the coroutines it still holds when it
// ends itself.
class FrameLink {
 public:
  FrameLink() = default;
  FrameLink(const FrameLink&) = delete;
  FrameLink& operator=(const FrameLink&) = delete;
  ~FrameLink() { detach(); }

  // Links the coroutine into the calling thread's loop.
  void attach(std::coroutine_handle<> frame) noexcept;

 private:
  friend class velmarond::EventLoop;
  void detach() noexcept;

  EventLoop* loop_ = nullptr;
  FrameLink* prev_ = nullptr;
  FrameLink* next_ = nullptr;
  std::coroutine_handle<> frame_;
};

}  // namespace detail

class EventLoop {
 public:
  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  // Ends every coroutine still suspended on the loop, newest first, as if
  // each returned where it waits: its locals are destroyed (sockets closed,
  // places given back), its future stays pending for good. Nothing else
  // could resume them once the loop is gone. Their callees, which may hold
  // references to their locals, end before they do.
  ~EventLoop();

  // The calling thread's loop, made at its first use.
  static EventLoop& current();

  boost::asio::io_context& io() { return io_; }

  // Queues a callback: it runs in this turn's drain, after the running
  // callback returns, before the loop waits for sockets and timers again.
  void callSoon(std::function<void()> fn);

  // Runs the loop for the rest of the thread's life. An error that escapes
  // a callback ends the whole process with the unhandled-error report.
  [[noreturn]] void runForever();

  size_t queuedCallbacks() const { return queue_.size(); }

 private:
  friend class detail::FrameLink;
  void drain();

  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::deque<std::function<void()>> queue_;
  bool drainPosted_ = false;
  // The coroutines not ended yet: a ring through this sentinel, the
  // newest last.
  detail::FrameLink coroutines_;
};

inline void callSoon(std::function<void()> fn) { EventLoop::current().callSoon(std::move(fn)); }

namespace detail {

template <class T>
struct FutureState {
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr error;
  bool finished = false;
  std::vector<std::function<void()>> callbacks;

  void finish() {
    finished = true;
    auto cbs = std::move(callbacks);
    callbacks.clear();
    if (cbs.empty()) return;
    EventLoop& loop = EventLoop::current();
    for (auto& cb : cbs) loop.callSoon(std::move(cb));
  }
};

template <class T>
class PromiseCommon;
template <class T>
class PromiseBase;

}  // namespace detail

class FutureError : public Defect {
 public:
  using Defect::Defect;
};

template <class T = void>
class Future {
 public:
  using value_type = T;
  using promise_type = detail::PromiseBase<T>;

  // A new pending future.
  Future() : st_(std::make_shared<detail::FutureState<T>>()) {}

  bool finished() const { return st_->finished; }
  bool failed() const { return st_->finished && st_->error != nullptr; }
  std::exception_ptr error() const { return st_->error; }

  // Finishing a future a second time is a programming error.
  template <class U = T>
    requires(!std::is_void_v<U>)
  void complete(U v) const {
    checkPending();
    st_->value.emplace(std::move(v));
    st_->finish();
  }
  template <class U = T>
    requires std::is_void_v<U>
  void complete() const {
    checkPending();
    st_->value.emplace();
    st_->finish();
  }
  void fail(std::exception_ptr e) const {
    checkPending();
    st_->error = std::move(e);
    st_->finish();
  }
  template <class E>
  void failWith(E e) const {
    fail(std::make_exception_ptr(std::move(e)));
  }

  // The value, or the error raised; a Defect while pending.
  decltype(auto) read() const {
    if (!st_->finished) throw FutureError("future is still pending");
    if (st_->error) std::rethrow_exception(st_->error);
    if constexpr (!std::is_void_v<T>) return static_cast<const T&>(*st_->value);
  }
  // Moves the value out (for a future that has one reader).
  T take() const {
    if (!st_->finished) throw FutureError("future is still pending");
    if (st_->error) std::rethrow_exception(st_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*st_->value);
  }

  // Queues cb when the future finishes; at once if it has.
  void addCallback(std::function<void()> cb) const {
    if (st_->finished)
      EventLoop::current().callSoon(std::move(cb));
    else
      st_->callbacks.push_back(std::move(cb));
  }

  struct Awaiter {
    std::shared_ptr<detail::FutureState<T>> st;
    bool await_ready() const noexcept { return st->finished; }
    void await_suspend(std::coroutine_handle<> h) const { st->callbacks.push_back([h] { h.resume(); }); }
    T await_resume() const {
      if (st->error) std::rethrow_exception(st->error);
      if constexpr (!std::is_void_v<T>) return std::move(*st->value);
    }
  };
  Awaiter operator co_await() const { return Awaiter{st_}; }

 private:
  friend class detail::PromiseCommon<T>;
  void checkPending() const {
    if (st_->finished) throw FutureError("future is already finished");
  }
  std::shared_ptr<detail::FutureState<T>> st_;
};

namespace detail {

template <class T>
class PromiseCommon {
 public:
  PromiseCommon() = default;
  PromiseCommon(const PromiseCommon&) = delete;
  PromiseCommon& operator=(const PromiseCommon&) = delete;
  // Ended before it finished (with its loop): nothing can finish its future
  // now, so what waits on the future is let go. The callbacks are moved
  // out first, while the future still holds its state: one of them may
  // hold the state's last other reference.
  ~PromiseCommon() {
    if (fut_.finished()) return;
    auto waiting = std::move(fut_.st_->callbacks);
    fut_.st_->callbacks.clear();
  }

  Future<T> get_return_object() {
    link_.attach(std::coroutine_handle<PromiseBase<T>>::from_promise(static_cast<PromiseBase<T>&>(*this)));
    return fut_;
  }
  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_never final_suspend() noexcept { return {}; }
  void unhandled_exception() { fut_.fail(std::current_exception()); }

 protected:
  Future<T> fut_;

 private:
  FrameLink link_;
};

template <class T>
class PromiseBase : public PromiseCommon<T> {
 public:
  template <class U>
  void return_value(U&& v) {
    this->fut_.complete(T(std::forward<U>(v)));
  }
};

template <>
class PromiseBase<void> : public PromiseCommon<void> {
 public:
  void return_void() { this->fut_.complete(); }
};

}  // namespace detail

template <class T>
Future<T> readyFuture(T v) {
  Future<T> f;
  f.complete(std::move(v));
  return f;
}
inline Future<void> readyFuture() {
  Future<void> f;
  f.complete();
  return f;
}
template <class T = void>
Future<T> failedFuture(std::exception_ptr e) {
  Future<T> f;
  f.fail(std::move(e));
  return f;
}

// Start without waiting: the result is dropped; a failure is raised inside
// the loop (queued at once if the future failed already), where it ends the
// process.
template <class T>
void spawn(const Future<T>& f) {
  auto st = f;
  f.addCallback([st] {
    if (st.failed()) std::rethrow_exception(st.error());
  });
}

// A future that completes on the first turn after ms milliseconds of
// monotonic time have passed; never inside the call.
Future<void> sleepAsync(int64_t ms);

// The wait of a loop that polls something without a descriptor to wait on
// (the concentrator). Each wait lasts the period from its start. Unlike
// sleepAsync it allocates nothing, re-arms one timer descriptor, and resumes
// the waiting coroutine straight from the loop's handler instead of a turn
// later: an idle poll costs one wake-up and three system calls instead of
// five. Owned by the polling coroutine and awaited by it alone; a wait cut
// short by the timer's destruction never resumes.
class PollTimer {
 public:
  PollTimer(boost::asio::io_context& io, std::chrono::microseconds period);
  PollTimer(const PollTimer&) = delete;
  PollTimer& operator=(const PollTimer&) = delete;
  ~PollTimer();

  struct Awaiter {
    PollTimer& timer;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { timer.start(h); }
    void await_resume() const noexcept {}
  };
  Awaiter operator co_await() { return Awaiter{*this}; }

 private:
  void start(std::coroutine_handle<> h);

  std::chrono::microseconds period_;
  boost::asio::posix::stream_descriptor fd_;
  // Without a timer descriptor (none left when the loop began) the waits
  // fall back to an ordinary Asio timer.
  boost::asio::steady_timer fallback_;
};

// Completion token: Asio operations started with it return a Future. An
// error code becomes an OSError with the code's message.
struct UseFuture {};
inline constexpr UseFuture useFuture{};

// Marks a descriptor close-on-exec. Asio 1.74 opens and accepts sockets
// without the flag: every socket the program opens goes through this, so
// that no command it runs inherits one.
void closeOnExec(int fd);

class AsioError : public OSError {
 public:
  explicit AsioError(const boost::system::error_code& ec) : OSError(ec.message()), code(ec) {}
  // A message that says what was being done: "<what>: <the code's message>".
  AsioError(const boost::system::error_code& ec, const std::string& what)
      : OSError(what + ": " + ec.message()), code(ec) {}
  boost::system::error_code code;
};

}  // namespace velmarond

namespace boost::asio {

template <class... Args>
class async_result<velmarond::UseFuture, void(boost::system::error_code, Args...)> {
 public:
  using value_type = std::conditional_t<sizeof...(Args) == 0, void,
                                        std::tuple_element_t<0, std::tuple<Args..., void>>>;
  using return_type = velmarond::Future<value_type>;
  static_assert(sizeof...(Args) <= 1, "one result value at most");

  template <class Initiation, class... InitArgs>
  static return_type initiate(Initiation&& initiation, velmarond::UseFuture, InitArgs&&... args) {
    return_type f;
    std::move(initiation)(
        [f](boost::system::error_code ec, Args... results) {
          if (ec)
            f.failWith(velmarond::AsioError(ec));
          else
            f.complete(std::move(results)...);
        },
        std::forward<InitArgs>(args)...);
    return f;
  }
};

}  // namespace boost::asio
