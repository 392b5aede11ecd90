// Work too slow for the event loop (password hashing) on a thread of its
// own, one piece at a time, its result delivered back to the loop.
#pragma once

#include <boost/asio/post.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "async.hpp"

namespace velmarond {

class BlockingLane {
 public:
  // Runs work on a thread of its own once the work queued before it on
  // this lane has ended, so that at most one piece runs at a time (one
  // password hash holds its memory at a time). The future completes, or
  // fails with work's error, on the calling thread's loop; the loop goes on
  // meanwhile.
  template <class T>
  Future<T> run(std::function<T()> work) {
    Future<void> previous = tail_;
    Future<void> done;
    tail_ = done;
    return runAfter<T>(std::move(previous), std::move(done), std::move(work));
  }

 private:
  template <class T>
  static Future<T> runAfter(Future<void> previous, Future<void> done, std::function<T()> work) {
    co_await previous;
    Future<T> result;
    boost::asio::io_context& io = EventLoop::current().io();
    // The thread touches only work and its own result; the future is
    // finished by the loop's own thread.
    std::thread([&io, result, work = std::move(work)]() mutable {
      std::optional<T> value;
      std::exception_ptr error;
      try {
        value.emplace(work());
      } catch (...) {
        error = std::current_exception();
      }
      boost::asio::post(io, [result, value = std::move(value), error]() mutable {
        if (error)
          result.fail(error);
        else
          result.complete(std::move(*value));
      });
    }).detach();
    std::exception_ptr failure;
    std::optional<T> value;
    try {
      value.emplace(co_await result);
    } catch (...) {
      failure = std::current_exception();
    }
    done.complete();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*value);
  }

  Future<void> tail_ = readyFuture();
};

}  // namespace velmarond
