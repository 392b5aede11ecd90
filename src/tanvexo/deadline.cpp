#include "tanvexo/deadline.hpp"

#include "log.hpp"

namespace velmarond {

Deadline::Deadline(boost::asio::io_context& io) : state_(std::make_shared<State>(io)) {}

Deadline::~Deadline() noexcept {
  // The timer's own destruction cancels its wait without throwing; its
  // handler then finds the state gone. Cancelling first only frees what the
  // handler holds sooner.
  try {
    state_->timer.cancel();
  } catch (const std::exception& e) {
    logLine(std::string("cannot cancel a time limit: ") + e.what());
  }
}

void Deadline::set(std::chrono::milliseconds limit, std::function<void()> onExpiry) {
  State& s = *state_;
  // The clock counts whole milliseconds: one more keeps the limit from
  // passing early when it is read just before the next millisecond.
  s.due = steadyMs() + limit.count() + 1;
  s.onExpiry = std::move(onExpiry);
  s.active = true;
  s.fired = false;
  if (!s.waiting || s.due < s.waitingFor) arm(state_);
}

void Deadline::clear() {
  state_->active = false;
  state_->onExpiry = nullptr;
}

void Deadline::arm(const std::shared_ptr<State>& state) {
  State& s = *state;
  s.waiting = true;
  s.waitingFor = s.due;
  // A wait still pending ends with operation_aborted; one whose time came
  // already but whose handler has not run yet is told apart by generation.
  const unsigned generation = ++s.generation;
  s.timer.expires_after(std::chrono::milliseconds(s.due - steadyMs()));
  s.timer.async_wait([weak = std::weak_ptr<State>(state), generation](const boost::system::error_code& ec) {
    if (ec) return;
    auto live = weak.lock();
    if (!live || live->generation != generation) return;
    State& woken = *live;
    woken.waiting = false;
    if (!woken.active) return;
    if (steadyMs() < woken.due) {
      arm(live);
      return;
    }
    woken.active = false;
    woken.fired = true;
    auto onExpiry = std::move(woken.onExpiry);
    woken.onExpiry = nullptr;
    if (onExpiry) onExpiry();
  });
}

}  // namespace velmarond
