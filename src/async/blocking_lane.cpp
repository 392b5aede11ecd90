/*
 * Runs blocking work one piece at a time on a separate thread and reports each piece's end back on
 * the event loop that started it. enqueue numbers each piece and caps the queue at kMaxWaiting.
 * When the queue is full, it refuses the new piece or pushes out the one that sorts last by
 * before(). It starts a piece when idle. startNext first fails pieces that have waited longer than
 * kMaxWaitMs. It then hands the first piece by before() to startThread. The completion posted back
 * calls startNext again. State sits behind a shared pointer, so a pending completion keeps it
 * alive.
 */
#include "async/blocking_lane.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <iterator>
#include <thread>
#include <utility>

#include "log.hpp"

namespace velmarond {

namespace {

void detachedThread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace

// By default the lane uses the steady millisecond clock and a detached thread for each piece.
BlockingLane::BlockingLane(std::string purpose) : BlockingLane(steadyMs, detachedThread, std::move(purpose)) {}

BlockingLane::BlockingLane(Clock now, StartThread startThread, std::string purpose)
    : state_(std::make_shared<State>()) {
  state_->now = std::move(now);
  state_->startThread = std::move(startThread);
  state_->purpose = std::move(purpose);
}

size_t BlockingLane::waiting() const { return state_->waiting.size(); }

bool BlockingLane::busy() const { return state_->running; }

void BlockingLane::State::enqueue(Piece piece) {
  piece.order = arrivals++;
  if (waiting.size() >= kMaxWaiting) {
    auto worst = std::max_element(waiting.begin(), waiting.end(),
                                  [](const Piece& a, const Piece& b) { return a.before(b); });
    // The new piece is refused when no waiting piece sorts after it; otherwise it takes the place
    // of the last one.
    if (!piece.before(*worst)) {
      piece.finish(std::make_exception_ptr(LaneBusyError("too many waiting")));
      return;
    }
    Piece pushedOut = std::move(*worst);
    waiting.erase(worst);
    pushedOut.finish(std::make_exception_ptr(LaneBusyError("too many waiting")));
  }
  piece.queuedAtMs = now();
  waiting.push_back(std::move(piece));
  if (!running) startNext();
}

void BlockingLane::State::startNext() {
  const int64_t nowMs = now();
  // stable_partition keeps the fresh pieces at the front in their order, and the stale ones end up
  // at the back.
  auto staleBegin = std::stable_partition(waiting.begin(), waiting.end(), [nowMs](const Piece& piece) {
    return nowMs - piece.queuedAtMs <= kMaxWaitMs;
  });
  std::vector<Piece> stale(std::make_move_iterator(staleBegin), std::make_move_iterator(waiting.end()));
  waiting.erase(staleBegin, waiting.end());
  for (Piece& piece : stale) piece.finish(std::make_exception_ptr(LaneBusyError("waited too long")));
  std::optional<Piece> next;
  auto best =
      std::min_element(waiting.begin(), waiting.end(), [](const Piece& a, const Piece& b) { return a.before(b); });
  if (best != waiting.end()) {
    next = std::move(*best);
    waiting.erase(best);
  }
  running = next.has_value();
  if (!next) return;

  boost::asio::io_context& io = EventLoop::current().io();
  std::function<void(std::exception_ptr)> finish = std::move(next->finish);
  try {
    // The thread gets the work only; the completion travels back to the
    // loop, where the future and this state live.
    startThread([&io, self = shared_from_this(), work = std::move(next->work), finish]() mutable {
      work();
      // The work is released on the worker thread, before the completion is posted.
      work = nullptr;
      boost::asio::post(io, [self = std::move(self), finish = std::move(finish)] {
        finish(nullptr);
        self->running = false;
        self->startNext();
      });
    });
  } catch (...) {
    // Without a thread nothing waiting here would ever run: every piece is
    // answered now, and the next piece queued tries for a thread again.
    auto error = std::make_exception_ptr(
        ResourceExhaustedError("cannot start the " + purpose + " thread: " + errorMessage(std::current_exception())));
    // Nothing is running, so the next enqueue calls startNext and tries for a thread again.
    running = false;
    finish(error);
    std::vector<Piece> failed = std::move(waiting);
    waiting.clear();
    for (Piece& piece : failed) piece.finish(error);
  }
}

}  // namespace velmarond
