// A clean stop asked for by a signal, seen by every thread at once. The
// stop's own message to a thread waits behind whatever that thread has
// still to work off; a thread that looks here between two messages of a
// backlog can act on the stop at once.
#pragma once

#include <atomic>

namespace velmarond {

namespace detail {
inline std::atomic<bool> stopRequested{false};
}  // namespace detail

// Marks the stop; it is never taken back.
inline void requestStop() { detail::stopRequested.store(true, std::memory_order_release); }
inline bool stopRequested() { return detail::stopRequested.load(std::memory_order_acquire); }

// The one-way message to "main" with which the worker reports the counters
// saved for the stop: JSON null, or the reason they are not.
inline constexpr const char* kStopSavedAction = "stopSaved";

}  // namespace velmarond
