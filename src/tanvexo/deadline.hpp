// A time limit on whatever a connection is waiting for, cheap to move: a
// connection sets one for every phase of every request, and most are met
// long before they pass.
#pragma once

#include <utility>  // before Asio

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace velmarond {

// One timer behind a limit that may be set and cleared any number of times.
// The timer is re-armed only when a nearer limit is set than the one it
// waits for, or when it wakes before the current limit (which then moved
// later): setting or clearing a limit makes no system call in the common
// case. Destroying a Deadline disarms it; it never throws.
class Deadline {
 public:
  explicit Deadline(boost::asio::io_context& io);
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() noexcept;

  // onExpiry runs once, from the loop, when limit passes before the next
  // set or clear. What it captures is released at the next set or clear,
  // or when the Deadline is destroyed.
  void set(std::chrono::milliseconds limit, std::function<void()> onExpiry);
  void clear();
  // Whether the last limit set passed (and its onExpiry ran).
  bool fired() const { return state_->fired; }

 private:
  struct State {
    explicit State(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
    int64_t due = 0;  // steadyMs
    int64_t waitingFor = 0;
    bool active = false;
    bool fired = false;
    bool waiting = false;
    unsigned generation = 0;
    std::function<void()> onExpiry;
  };
  static void arm(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace velmarond
