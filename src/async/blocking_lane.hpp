// Work too slow for the event loop (a password hash, a file written and
// synced) on a thread of its own, one piece at a time, its result delivered back to the loop. The lane
// is a bounded resource: a few pieces wait, and the one of best rank goes
// next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/event_loop.hpp"
#include "errors.hpp"

namespace velmarond {

// The lane's queue is full, or a piece waited longer than the lane allows:
// the work was not run, and may be asked for again later.
class LaneBusyError : public CatchableError {
 public:
  using CatchableError::CatchableError;
};

class BlockingLane {
 public:
  // Pieces that may wait besides the one running. A piece of better rank
  // than the worst one waiting pushes that one out (LaneBusyError);
  // otherwise a piece that finds the lane full fails at once (LaneBusyError).
  static constexpr size_t kMaxWaiting = 8;
  // A piece not started this long after it was queued is given up
  // (LaneBusyError), so that no piece waits for good behind better ones.
  static constexpr int64_t kMaxWaitMs = 10000;

  using Clock = std::function<int64_t()>;  // monotonic milliseconds
  // Starts body on a thread of its own; throws (std::system_error) when no
  // thread can be had.
  using StartThread = std::function<void(std::function<void()> body)>;

  // purpose names the lane's work in its failures ("cannot start the
  // <purpose> thread: ...").
  explicit BlockingLane(std::string purpose);
  BlockingLane(Clock now, StartThread startThread, std::string purpose);

  // Runs work on a thread of its own once the pieces of better rank (lower;
  // the earlier of equal ranks) have ended, so that at most one piece runs
  // at a time (one piece holds its memory at a time). The future
  // completes, or fails with work's error, on the calling thread's loop; the
  // loop goes on meanwhile. It fails with LaneBusyError when the piece finds
  // no room, is pushed out or waited too long, and with
  // ResourceExhaustedError (as does every piece then waiting) when no thread
  // can be started.
  template <class T>
  Future<T> run(int64_t rank, std::function<T()> work) {
    Future<T> result;
    auto outcome = std::make_shared<Outcome<T>>();
    Piece piece;
    // Runs on the lane's thread: touches only work and its outcome.
    piece.work = [outcome, work = std::move(work)] {
      try {
        outcome->value.emplace(work());
      } catch (...) {
        outcome->error = std::current_exception();
      }
    };
    // Runs on the loop: the outcome, or the lane's own error.
    piece.finish = [outcome, result](std::exception_ptr laneError) {
      if (laneError)
        result.fail(laneError);
      else if (outcome->error)
        result.fail(outcome->error);
      else
        result.complete(std::move(*outcome->value));
    };
    piece.rank = rank;
    state_->enqueue(std::move(piece));
    return result;
  }

  size_t waiting() const;
  bool busy() const;

 private:
  template <class T>
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
  };

  struct Piece {
    std::function<void()> work;
    std::function<void(std::exception_ptr)> finish;
    int64_t rank = 0;
    uint64_t order = 0;  // of arrival
    int64_t queuedAtMs = 0;
    bool before(const Piece& other) const { return rank != other.rank ? rank < other.rank : order < other.order; }
  };

  // Shared with the thread's completion, which may arrive after the lane
  // itself is gone.
  struct State : std::enable_shared_from_this<State> {
    Clock now;
    StartThread startThread;
    std::string purpose;
    std::vector<Piece> waiting;
    uint64_t arrivals = 0;
    bool running = false;

    void enqueue(Piece piece);
    void startNext();
  };

  std::shared_ptr<State> state_;
};

}  // namespace velmarond
